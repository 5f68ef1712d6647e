// Keeps a page controller alive while its flows run. A page's controller is
// removed when its page leaves the navigator, but a flow started from the page
// (a list load, a redeem) may still be waiting for the service; when it
// resumes it reads and writes the controller. A controller that owns a
// FlowKeeper and offers it as flowKeeper() is therefore only closed by the
// service locator while flows run, and deleted after the last one has ended.
// A flow that resumes after the close finds retired() set: its page is gone,
// so it ends without acting on it.
#pragma once

#include <QTimer>
#include <functional>
#include <memory>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "app/core/async/Detached.h"

namespace async {

class FlowKeeper {
  struct State {
    int running = 0;
    bool retired = false;
    std::function<void()> destroy;  // set once the owner was retired
  };

 public:
  FlowKeeper() = default;
  FlowKeeper(const FlowKeeper&) = delete;
  FlowKeeper& operator=(const FlowKeeper&) = delete;

  // Runs t (already started) with the owner kept until it has ended. What t
  // did before its first wait is not covered: start a flow of the owner's
  // own with the form below.
  template <class T>
  QCoro::Task<T> keep(QCoro::Task<T> t) {
    return kept(Hold(st_), std::move(t));
  }

  // Calls start() and runs the flow it returns, the owner kept from before
  // its first step to its end: a flow that closes the page before it ever
  // waits still finds its owner there.
  template <class F>
    requires std::is_invocable_v<F&>
  std::invoke_result_t<F&> keep(F start) {
    return keptCall<F, typename TaskOf<std::invoke_result_t<F&>>::type>(Hold(st_), std::move(start));
  }

  // Like keep(start), not awaited; a failure is logged with the tag.
  template <class F>
  void run(F start, QString what) {
    async::detach(keep(std::move(start)), std::move(what));
  }

  // The owner was closed: true when flows still run, and destroy() is then
  // called on the event loop after the last of them; false: delete it now.
  bool retire(std::function<void()> destroy) {
    st_->retired = true;
    if (st_->running == 0) return false;
    st_->destroy = std::move(destroy);
    return true;
  }

  int running() const { return st_->running; }
  bool retired() const { return st_->retired; }

 private:
  class Hold {
   public:
    explicit Hold(std::shared_ptr<State> st) : st_(std::move(st)) { ++st_->running; }
    Hold(Hold&& o) noexcept : st_(std::move(o.st_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!st_ || --st_->running > 0 || !st_->destroy) return;
      // Not from inside the flow's own frame: after the current turn.
      QTimer::singleShot(0, std::move(st_->destroy));
    }

   private:
    std::shared_ptr<State> st_;
  };

  template <class R>
  struct TaskOf;
  template <class T>
  struct TaskOf<QCoro::Task<T>> {
    using type = T;
  };

  template <class F, class T>
  static QCoro::Task<T> keptCall(Hold param, F start) {
    const Hold hold(std::move(param));
    if constexpr (std::is_void_v<T>) {
      co_await start();
    } else {
      T v = co_await start();
      co_return v;
    }
  }

  // Touches no FlowKeeper after the await: only the shared state in the hold.
  // The hold is a local of the body, so it ends with the flow (also when it
  // throws), not only when the caller drops the task.
  template <class T>
  static QCoro::Task<T> kept(Hold param, QCoro::Task<T> t) {
    const Hold hold(std::move(param));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      T v = co_await std::move(t);
      co_return v;
    }
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A controller whose flows are kept inherits this (after QObject): the
// locator finds flowKeeper(), the controller starts flows with flows_.run().
class KeptFlows {
 public:
  FlowKeeper& flowKeeper() { return flows_; }

 protected:
  FlowKeeper flows_;
};

// The deleter of an owner that keeps flows, for owners outside the locator:
// onClose() now (when it has one), the delete after the last flow.
struct Retire {
  template <class T>
  void operator()(T* p) const {
    if constexpr (requires(T& t) { t.onClose(); }) p->onClose();
    if (!p->flowKeeper().retire([p] { delete p; })) delete p;
  }
};
template <class T>
using KeptPtr = std::unique_ptr<T, Retire>;

}  // namespace async
