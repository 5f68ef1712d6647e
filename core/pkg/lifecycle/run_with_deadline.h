// "Run on a thread, wait with a limit": a step that may hang (a command, a
// look-up, a driver call) must not hold its caller past the limit.
//
//   auto r = utils::RunWithDeadline<errs::Error>([&] { return close(); }, 5s);
//   if (!r) ...      // the limit passed; the step runs on, counted
//   else if (*r) ... // the step failed (a throw is a failure too)
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/errs.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/lifecycle/wait_group.h"

namespace utils {

// The owner of steps that outlived their limit. Nothing waits on it before
// the process ends: a step past its limit is stuck in a call that has no
// way to be ended from outside.
WaitGroup& Stragglers();

// Runs step on a thread counted in owner and waits at most limit. nullopt
// when the limit passed. A step that throws is logged by the failure guard
// and gives the error "panic: <what>"; no thread to run it on gives "start
// thread: <why>". R is errs::Error or errs::Result<T>.
// The step may outlive the call: it holds by value what it uses.
template <class R>
std::optional<R> RunWithDeadline(std::function<R()> step, std::chrono::milliseconds limit,
                                 WaitGroup& owner = Stragglers()) {
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  auto run = [step = std::move(step), done] {
    try {
      done->set_value(step());
    } catch (const std::exception& e) {
      PanicHandler();
      done->set_value(R(errs::Error(std::string("panic: ") + e.what())));
    } catch (...) {
      PanicHandler();
      done->set_value(R(errs::Error("panic")));
    }
  };
  try {
    owner.Go(std::move(run));
  } catch (const std::system_error& e) {
    return R(errs::Error(std::string("start thread: ") + e.what()));
  }
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

}  // namespace utils
