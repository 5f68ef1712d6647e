/*
 * Wraps a dropped task in a coroutine that awaits it, so that a failure ends as a warning in the
 * log and a stopped clock ends it silently.
 */
#include "app/core/async/Detached.h"

#include <stdexcept>

#include "app/core/async/Clock.h"
#include "app/utils/log/P.h"

namespace async {

QString failureText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
  return QString();
}

void detach(QCoro::Task<void> task, QString what) {
  // Parameters rather than captures: the coroutine frame keeps its own copies, while the lambda
  // object dies with this statement.
  [](QCoro::Task<void> t, QString what) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const Cancelled&) {
      // Ended at quit, not failed.
    } catch (...) {
      P::warning(what + " failed: " + failureText(std::current_exception()));
    }
  }(std::move(task), std::move(what));
}

}  // namespace async
