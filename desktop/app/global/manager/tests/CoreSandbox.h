// A private world for tests that drive the real core through the run.dll
// stand-in: its own control port (held for the sandbox's whole life, so no
// other program can answer on it), host state file, HOME, trace and pid files,
// all in a temporary folder; every core it started is killed at the end.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <exception>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>
#include <functional>
#include <vector>

#include "reserved_port.h"

struct TraceLine {
  long tid = 0;
  QString what;  // "enter" / "leave"
  QString name;  // the export
  QString rest;  // argument or result
};

class CoreSandbox {
 public:
  CoreSandbox();
  ~CoreSandbox();

  QString dir() const { return tmp_.path(); }
  int port() const { return port_; }
  QString hostStatePath() const { return dir() + "/host-state.json"; }
  QString tracePath() const { return dir() + "/run.dll.trace"; }

  std::vector<TraceLine> trace() const;
  // Export names of the "enter" lines, in order.
  QStringList calls() const;
  void clearTrace() const;
  // The pid of the core the library started last (0: none).
  int corePid() const;
  QString coreLog() const;  // the core's log file of the day

  static QString distDir();
  static bool alive(int pid);
  // SIGSTOP, then waits until every thread of the process has stopped.
  static bool freeze(int pid);

 private:
  QTemporaryDir tmp_;
  brimo_gtest::ReservedPort reserved_;
  int port_;
};

// Runs the event loop until pred holds or ms pass; the result of pred.
bool pumpUntil(const std::function<bool()>& pred, int ms);
void pumpFor(int ms);

// QCoro::waitFor never returns when the task throws; this one rethrows.
template <class T>
T syncWait(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto wrap = [&]() -> QCoro::Task<bool> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        value = true;
      } else {
        value = co_await task;
      }
    } catch (...) {
      error = std::current_exception();
    }
    co_return true;
  };
  QCoro::waitFor(wrap());
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}
