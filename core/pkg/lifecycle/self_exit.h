// Scheduled self-exit after the machine slept: the desktop client restarts
// the core and resumes the connection.
#pragma once

#include <chrono>
#include <functional>

namespace utils {

// Only the first call in the process counts. On a new thread: wait delay
// (negative = 0), run cleanup (if any) on its own thread for at most 8 s
// ("self exit cleanup timeout" at WARN when it overruns), flush the log and
// end the process with exit code 0. Returns at once.
void ScheduleSelfExitWithCleanup(std::chrono::milliseconds delay, std::function<void()> cleanup);

// True once a self-exit has been scheduled in this process.
bool SelfExitScheduled();

}  // namespace utils
