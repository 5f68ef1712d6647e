// Single-flight work: the first caller starts the operation, every caller
// while it runs awaits the same outcome (a QCoro task can be awaited once).
#pragma once

#include <QObject>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

class CompletionSignal : public QObject {
  Q_OBJECT
 signals:
  void finished();
};

// Awaiters of one flight, resumed in order once it ends.
struct CompletionWaiters {
  bool done = false;
  std::vector<std::coroutine_handle<>> handles;

  struct Awaiter {
    CompletionWaiters* w;
    bool await_ready() const noexcept { return w->done; }
    void await_suspend(std::coroutine_handle<> h) { w->handles.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void finish() {
    done = true;
    std::vector<std::coroutine_handle<>> ready;
    ready.swap(handles);
    for (auto h : ready) h.resume();
  }
};

template <class T = void>
class SharedCompletion {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct Flight {
    CompletionWaiters waiters;
    std::optional<Value> value;
    std::exception_ptr error;
  };

 public:
  bool running() const { return bool(slot_->current); }

  // Runs op unless a run is in flight, and awaits that run's outcome.
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> op) {
    std::shared_ptr<Flight> f = slot_->current;
    if (!f) {
      f = std::make_shared<Flight>();
      slot_->current = f;
      start(slot_, f, std::move(op));
    }
    co_await f->waiters.wait();
    if (f->error) std::rethrow_exception(f->error);
    if constexpr (!std::is_void_v<T>) co_return *f->value;
  }

 private:
  // The slot outlives this object while a flight runs.
  struct Slot {
    std::shared_ptr<Flight> current;
  };

  static void start(std::shared_ptr<Slot> slot, std::shared_ptr<Flight> f,
                    std::function<QCoro::Task<T>()> op) {
    [](std::shared_ptr<Slot> slot, std::shared_ptr<Flight> f,
       std::function<QCoro::Task<T>()> op) -> QCoro::Task<> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await op();
          f->value = true;
        } else {
          f->value = co_await op();
        }
      } catch (...) {
        f->error = std::current_exception();
      }
      if (slot->current == f) slot->current.reset();
      f->waiters.finish();
    }(std::move(slot), f, std::move(op));
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};
