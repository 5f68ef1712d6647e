#include "pkg/lifecycle/self_exit.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hostutils/tests/host_utils_test_support.h"

using namespace std::chrono_literals;

namespace {

void say(const char* s) { (void)!write(1, s, std::strlen(s)); }

struct Outcome {
  int status = -1;
  std::string output;  // the child's standard output and error
};

struct Case {
  const char* name;
  std::function<void()> child;
  std::vector<std::string> want, unwanted;
  bool timeoutLine;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"cleanup runs after the delay",
       [] {
         utils::ScheduleSelfExitWithCleanup(500ms, [] { say("cleanup A\n"); });
         say(utils::SelfExitScheduled() ? "scheduled\n" : "not scheduled\n");
       },
       {"scheduled", "cleanup A"},
       {},
       false},
      {"only the first request counts",
       [] {
         utils::ScheduleSelfExitWithCleanup(300ms, [] { say("cleanup A\n"); });
         utils::ScheduleSelfExitWithCleanup(0ms, [] { say("cleanup B\n"); });
       },
       {"cleanup A"},
       {"cleanup B"},
       false},
      {"no cleanup, negative delay", [] { utils::ScheduleSelfExitWithCleanup(-5s, nullptr); }, {}, {}, false},
      {"failing cleanup still exits",
       [] { utils::ScheduleSelfExitWithCleanup(0ms, [] { throw std::runtime_error("stop failed"); }); },
       {"Panic Exception:stop failed"},
       {},
       false},
      {"cleanup that never returns is abandoned after 8 s",
       [] {
         utils::ScheduleSelfExitWithCleanup(0ms, [] {
           say("cleanup started\n");
           std::this_thread::sleep_for(300s);
         });
       },
       {"cleanup started"},
       {},
       true},
  };
  return cases;
}

constexpr char kChildCase[] = "BRIMO_SELF_EXIT_TEST_CASE";

// The child is this program started again (the self-exit flag is per
// process). Not a bare fork: a fork of the threaded test can inherit a lock
// another thread held (the sanitizer's allocator) and hang. The child runs
// its case in place of the tests and must end on its own within 60 s.
struct ChildMode : ::testing::Environment {
  void SetUp() override {
    const char* c = std::getenv(kChildCase);
    if (!c) return;
    Cases().at(std::stoul(c)).child();
    std::this_thread::sleep_for(60s);  // the scheduled exit must come first
    _exit(3);
  }
};
[[maybe_unused]] ::testing::Environment* const g_child_mode =
    ::testing::AddGlobalTestEnvironment(new ChildMode);

Outcome runChild(size_t index) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildCase) + "=" + std::to_string(index));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its own name, not "exe": the logger names its file after the program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) o.output.append(buf, size_t(n));
  close(p[0]);
  if (pid > 0) waitpid(pid, &o.status, 0);
  return o;
}

TEST(ScheduleSelfExit, EndsTheProcessWithCodeZero) {
  const auto& cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string logBefore = hutest::ReadFile(hutest::TodayLogFile());
    Outcome o = runChild(i);
    // Log lines are flushed before the exit, to standard error or to the log file.
    const std::string logAfter = hutest::ReadFile(hutest::TodayLogFile());
    o.output += logAfter.size() >= logBefore.size() ? logAfter.substr(logBefore.size()) : logAfter;
    ASSERT_TRUE(WIFEXITED(o.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(o.status), 0) << c.name << "\n" << o.output;
    for (const auto& w : c.want)
      EXPECT_NE(o.output.find(w), std::string::npos) << c.name << ": " << w << "\n" << o.output;
    for (const auto& w : c.unwanted) EXPECT_EQ(o.output.find(w), std::string::npos) << c.name << ": " << w;
    size_t lines = hutest::Count(o.output, "self exit cleanup timeout");
    EXPECT_EQ(lines, c.timeoutLine ? 1u : 0u) << c.name << "\n" << o.output;
  }
}

}  // namespace
