// Waits on what the kernel reports of a thread, so a test acts on a thread
// that already sleeps instead of trusting a fixed delay.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace brimo_gtest {

// True once thread tid (of this process) sleeps in poll or ppoll, false when
// limit passes first.
bool WaitUntilInPoll(pid_t tid, std::chrono::milliseconds limit);

}  // namespace brimo_gtest
