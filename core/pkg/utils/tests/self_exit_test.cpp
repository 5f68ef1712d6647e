/*
 * Checks that a scheduled self exit ends the process with code 0, whether the cleanup succeeds,
 * throws, hangs or is absent. Since the exit kills its own process, each case runs in a forked
 * child whose output comes back through a pipe. The test then joins that output with whatever the
 * child added to the day's log file, and searches the combined text.
 */
#include "pkg/utils/self_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "host_utils_test_support.h"

using namespace std::chrono_literals;

namespace {

// Writes straight to descriptor 1, so no text sits in a stdio buffer that a sudden exit could
// drop.
void say(const char* s) { (void)!write(1, s, std::strlen(s)); }

struct Outcome {
  // Holds the raw waitpid status, to be read with WIFEXITED and WEXITSTATUS.
  int status = -1;
  std::string output;  // the child's standard output and error
};

// Runs child in a fresh process (the self-exit flag is per process) with its
// output on a pipe; the child must end on its own within 60 s.
Outcome runChild(const std::function<void()>& child) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Without this flush the child would inherit pending buffered output and could print it a second
  // time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    dup2(p[1], 2);
    child();
    std::this_thread::sleep_for(60s);  // the scheduled exit must come first
    // Code 3 differs from the expected 0, so a child whose exit never came fails the test.
    _exit(3);
  }
  // The parent must drop its write end, or the read loop below would never see the end of the
  // pipe.
  close(p[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) o.output.append(buf, size_t(n));
  close(p[0]);
  // Comes after the pipe is drained: a child blocked on a full pipe could not end, and waiting
  // first would deadlock.
  waitpid(pid, &o.status, 0);
  return o;
}

TEST(ScheduleSelfExit, EndsTheProcessWithCodeZero) {
  struct Case {
    const char* name;
    std::function<void()> child;
    std::vector<std::string> want, unwanted;
    bool timeoutLine;
  };
  const std::vector<Case> cases = {
      {"cleanup runs after the delay",
       [] {
         utils::ScheduleSelfExitWithCleanup(500ms, [] { say("cleanup A\n"); });
         say(utils::SelfExitScheduled() ? "scheduled\n" : "not scheduled\n");
       },
       {"scheduled", "cleanup A"}, {}, false},
      {"only the first request counts",
       [] {
         utils::ScheduleSelfExitWithCleanup(300ms, [] { say("cleanup A\n"); });
         // With its delay of 0 ms this request would run before the first one if it were accepted,
         // so the absence of "cleanup B" shows that it was ignored.
         utils::ScheduleSelfExitWithCleanup(0ms, [] { say("cleanup B\n"); });
       },
       {"cleanup A"}, {"cleanup B"}, false},
      {"no cleanup, negative delay", [] { utils::ScheduleSelfExitWithCleanup(-5s, nullptr); }, {}, {}, false},
      {"failing cleanup still exits",
       [] { utils::ScheduleSelfExitWithCleanup(0ms, [] { throw std::runtime_error("stop failed"); }); },
       {"Panic Exception:stop failed"}, {}, false},
      {"cleanup that never returns is abandoned after 8 s",
       [] {
         utils::ScheduleSelfExitWithCleanup(0ms, [] {
           say("cleanup started\n");
           // Far longer than the 60 s fallback in runChild, so the child can't pass by the cleanup
           // simply finishing.
           std::this_thread::sleep_for(300s);
         });
       },
       {"cleanup started"}, {}, true},
  };
  for (const auto& c : cases) {
    const std::string logBefore = hutest::ReadFile(hutest::TodayLogFile());
    Outcome o = runChild(c.child);
    // Log lines are flushed before the exit, to standard error or to the log file.
    const std::string logAfter = hutest::ReadFile(hutest::TodayLogFile());
    // Takes just the part written during this case: 100 bytes before and 140 after give the last
    // 40. A file that is now shorter is a different one, so all of it is taken.
    o.output += logAfter.size() >= logBefore.size() ? logAfter.substr(logBefore.size()) : logAfter;
    ASSERT_TRUE(WIFEXITED(o.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(o.status), 0) << c.name << "\n" << o.output;
    for (const auto& w : c.want) EXPECT_NE(o.output.find(w), std::string::npos) << c.name << ": " << w << "\n" << o.output;
    for (const auto& w : c.unwanted) EXPECT_EQ(o.output.find(w), std::string::npos) << c.name << ": " << w;
    size_t lines = hutest::Count(o.output, "self exit cleanup timeout");
    // Counted rather than searched for, so a timeout line logged twice fails as well.
    EXPECT_EQ(lines, c.timeoutLine ? 1u : 0u) << c.name << "\n" << o.output;
  }
}

}  // namespace
