/*
 * Exercises the command runner at three depths: with real shell processes, with an executor that
 * merely records its call, and against the host state that the HostTest fixture exposes. Each test
 * drives the public functions of cmds and compares the output and the error text exactly, so a
 * changed wording fails here too. The executor and the cancel scope outlive a single call, which
 * is why a swapped executor is put back and scopes are confined to blocks. The process tests fork
 * real children and must end and reap them themselves.
 */
#include "pkg/cmds/cmds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/host.h"
#include "platform/tests/test_host.h"

using namespace std::chrono;

namespace {

// Records what reaches the executor.
class Recorder : public cmds::Executor {
 public:
  // Starts nothing and returns a default Outcome, so Windows paths can be checked on a system that
  // lacks those programs. Each call overwrites the values of the one before.
  cmds::Outcome Run(const std::string& program, const std::vector<std::string>& args,
                    milliseconds limit) override {
    program_ = program;
    args_ = args;
    limit_ = limit;
    return {};
  }
  std::string program_;
  std::vector<std::string> args_;
  milliseconds limit_{0};
};

TEST(CommandRunner, RealProcesses) {
  struct Case {
    const char* name;
    std::string prog;
    std::vector<std::string> args;
    milliseconds limit;
    std::string output;
    std::string err;
  };
  // In the third case exec makes the sleep replace the shell, so the limit has to end that very
  // process. In the fourth the shell exits at once but the background sleep still holds the output
  // pipe, so output does not end before the 400 ms limit does.
  const Case cases[] = {
      {"combined output in the order written",
       "/bin/sh",
       {"-c", "echo one; echo two >&2; echo three"},
       seconds(20),
       "one\ntwo\nthree\n",
       "<nil>"},
      {"non-zero exit names the code",
       "/bin/sh",
       {"-c", "echo failing; exit 3"},
       seconds(20),
       "failing\n",
       "exit status 3"},
      {"killed by the limit keeps the output so far",
       "/bin/sh",
       {"-c", "echo started; exec sleep 30"},
       milliseconds(300),
       "started\n",
       "timed out after 300ms"},
      {"a child keeping the pipe is ended with it",
       "/bin/sh",
       {"-c", "sleep 30 & echo bg"},
       milliseconds(400),
       "bg\n",
       "timed out after 400ms"},
      {"arguments are passed as given",
       "/bin/echo",
       {"a b", "$HOME", "'q'"},
       seconds(20),
       "a b $HOME 'q'\n",
       "<nil>"},
      {"missing program",
       "/nonexistent/prog",
       {},
       seconds(20),
       "",
       "exec: \"/nonexistent/prog\": No such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    auto r = cmds::ExecuteCommandWithTimeout(c.limit, c.prog, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err.Text(), c.err);
    // The bound lies above the 20 s limits and below the 30 s sleeps: a runner that waited for a
    // sleep to finish would fail here.
    EXPECT_LT(steady_clock::now() - start, seconds(25));
  }
}

TEST(CommandRunner, LimitZeroMeansThirtySecondsAndSystemProgramsUseTheirFullPath) {
  auto rec = std::make_shared<Recorder>();
  // SetExecutor hands back the executor it replaces; it has to be kept for the restore at the end.
  auto old = cmds::SetExecutor(rec);
  cmds::ExecuteCommandWithTimeout(milliseconds(0), "netsh", {"interface", "ipv4", "show", "interfaces"});
  EXPECT_EQ(rec->limit_, seconds(30));
  EXPECT_EQ(rec->program_, "C:\\Windows\\System32\\netsh.exe");
  // A negative limit takes the same 30 second default as zero.
  cmds::ExecuteCommandWithTimeout(milliseconds(-5), "powershell", {"-Command", "x"});
  EXPECT_EQ(rec->limit_, seconds(30));
  EXPECT_EQ(rec->program_, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  cmds::ExecuteCommand("taskkill", {"/F"});
  EXPECT_EQ(rec->program_, "C:\\Windows\\System32\\taskkill.exe");
  EXPECT_EQ(rec->limit_, seconds(30));
  cmds::ExecuteCommand("/usr/bin/sing-box", {"run"});
  EXPECT_EQ(rec->program_, "/usr/bin/sing-box");
  // Without this, later commands would still go to the recorder and never run.
  cmds::SetExecutor(old);
}

class RunnerOnHost : public platform_test::HostTest {};

TEST_F(RunnerOnHost, SystemProgramsReachTheHostAndTaskkillEndsOnlyOurProcesses) {
  auto r = cmds::ExecuteCommand("ipconfig", {"/flushdns"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(state().dnsFlushCount, 1u);
  auto bad = cmds::ExecuteCommand("netsh", {"interface", "ipv4", "set", "nonsense"});
  EXPECT_EQ(bad.err.Text(), "exit status 1");
  EXPECT_EQ(bad.output, "The following command was not found: netsh interface ipv4 set nonsense.\r\n");

  // A process tree this program started is ended by taskkill /F /T. The
  // shell reports on a pipe once its child runs; output goes nowhere so no
  // straggler holds the test's own output open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leads a process group of its own, so that the later kill of -child reaches the shell
  // and its sleep but not the test. Descriptor 3 becomes the shell's end of the ready pipe.
  if (child == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(ready[1], 3);
    ::execl("/bin/sh", "sh", "-c", "sleep 60 & echo ready >&3; wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[8];
  // Blocks until the shell has written, by which time its sleep exists and /T has a child to find.
  // The parent's write end is closed first; otherwise a failed exec would leave this read waiting
  // instead of returning 0.
  ASSERT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
  auto k =
      cmds::ExecuteCommandWithTimeout(seconds(3), "taskkill", {"/F", "/T", "/PID", std::to_string(child)});
  EXPECT_FALSE(k.err) << k.output;
  EXPECT_NE(k.output.find("SUCCESS: The process with PID " + std::to_string(child)), std::string::npos)
      << k.output;
  EXPECT_NE(k.output.find("(child process of PID " + std::to_string(child) + ")"), std::string::npos)
      << k.output;
  ::kill(-child, SIGKILL);  // nothing may be left behind, whatever happened above
  int status = 0;
  // Until it is reaped here the child keeps its PID, so the number cannot pass to another process.
  // Afterwards it names nothing of ours, and the second taskkill gets 128.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto again =
      cmds::ExecuteCommandWithTimeout(seconds(3), "taskkill", {"/F", "/T", "/PID", std::to_string(child)});
  EXPECT_EQ(again.err.Text(), "exit status 128");
  // Our parent is not ours to end.
  auto parent =
      cmds::ExecuteCommandWithTimeout(seconds(3), "taskkill", {"/F", "/PID", std::to_string(::getppid())});
  EXPECT_EQ(parent.err.Text(), "exit status 128");
}

// A fired Cancel ends what runs under its scope, a real program or a hung
// host command, inside a limit that would otherwise hold the caller;
// nothing starts under it afterwards, and a scope of nullptr runs to the end.
TEST_F(RunnerOnHost, ACancelEndsTheCommandsOfItsScope) {
  // The PID in the name keeps concurrent test runs from seeing each other's mark.
  std::string mark = ::testing::TempDir() + "cmds_cancel_" + std::to_string(::getpid());
  ::unlink(mark.c_str());
  auto hang = Hang("netsh interface ipv6");
  hang.remaining = 1;  // gone from the host once the command has taken it
  Inject(hang);
  struct Case {
    const char* name;
    std::string prog;
    std::vector<std::string> args;
    // Turns true once the command has started. Firing earlier would test the refusal to start
    // instead of the ending of a running command.
    std::function<bool()> running;
  } cases[] = {
      {"a real program",
       "/bin/sh",
       {"-c", "touch " + mark + "; exec sleep 60"},
       [&] { return ::access(mark.c_str(), F_OK) == 0; }},
      {"a hung host command",
       "netsh",
       {"interface", "ipv6", "set", "teredo", "disabled"},
       [&] { return state().faults.empty(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancel = std::make_shared<cmds::Cancel>();
    cmds::Output r;
    // The call blocks, so it gets its own thread, with the scope opened on that same thread. The
    // result is read only after join, which makes a lock unnecessary.
    std::thread t([&] {
      cmds::CancelScope scope(cancel);
      r = cmds::ExecuteCommandWithTimeout(seconds(60), c.prog, c.args);
    });
    while (!c.running()) std::this_thread::sleep_for(milliseconds(5));
    cancel->Fire();
    t.join();
    EXPECT_EQ(r.err.Text(), "cancelled");
  }
  ::unlink(mark.c_str());
  auto fired = std::make_shared<cmds::Cancel>();
  fired->Fire();
  {
    cmds::CancelScope scope(fired);
    EXPECT_EQ(cmds::ExecuteCommand("ipconfig", {"/flushdns"}).err.Text(), "cancelled");
    cmds::CancelScope none(nullptr);
    EXPECT_FALSE(cmds::ExecuteCommand("ipconfig", {"/flushdns"}).err);
  }
  // Two flushes were requested, but the one under the fired cancel never reached the host.
  EXPECT_EQ(state().dnsFlushCount, 1u);
  EXPECT_EQ(cmds::CurrentCancel(), nullptr);
}

}  // namespace
