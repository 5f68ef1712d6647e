// The failure guard of long-lived threads. An exception that would leave a
// thread body is stopped here, logged at ERROR ("Panic Exception:" + its
// text, then the stack as one text) and the thread ends normally; the
// process goes on.
//
//   std::thread([] { utils::RunGuarded([] { pumpLoop(); }); });
//
// or, where the body has its own try:
//
//   try { body(); } catch (...) { utils::PanicHandler(); }
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace utils {

// Logs the exception being handled, if any; does nothing when called
// outside a catch handler (the body ended normally). Never throws.
void PanicHandler() noexcept;

// Runs body under the guard.
template <class F>
void RunGuarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    PanicHandler();
  }
}

// An unexpected failure that records the stack where it was raised, so the
// guard can log the failing frames rather than the guard's own.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// The current thread's call stack as one text, one frame a line.
std::string CurrentStack(int skip = 0);

}  // namespace utils
