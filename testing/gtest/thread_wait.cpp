/*
 * Polls the thread's /proc syscall entry every millisecond until it names poll or ppoll, or the
 * limit ends.
 */
#include "thread_wait.h"

#include <sys/syscall.h>

#include <fstream>
#include <string>
#include <thread>

namespace brimo_gtest {

bool WaitUntilInPoll(pid_t tid, std::chrono::milliseconds limit) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::ifstream f(path);
    long nr = -1;
    // A thread that is on the CPU shows the word "running", which does not parse as a number.
    if (f >> nr && (nr == SYS_poll || nr == SYS_ppoll)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace brimo_gtest
