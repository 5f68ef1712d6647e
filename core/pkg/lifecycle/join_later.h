// The process's joiner: a thread that runs its own owner's end (a job that
// held the owner's last reference) cannot join itself, so the owner hands
// it over here and the joiner joins it once it has ended.
//
//   if (t.get_id() == std::this_thread::get_id()) utils::JoinLater(std::move(t));
//   else t.join();
#pragma once

#include <cstdint>
#include <thread>

namespace utils {

// Takes t (nothing when it is not joinable) and joins it on the joiner's
// thread, which starts with the first hand-over and lives as long as the
// process. Never blocks the caller.
void JoinLater(std::thread t);

struct JoinLaterCounts {
  uint64_t handed = 0, joined = 0;
};
// Threads handed over and joined since the process started.
JoinLaterCounts JoinedLater();

}  // namespace utils
