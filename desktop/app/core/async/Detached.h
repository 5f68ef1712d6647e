// Starting a task without awaiting it. A QCoro task runs on by itself when
// its Task object is dropped, but a failure would then be lost: detach()
// logs it with the caller's tag instead. Use it for every "not awaited" call.
#pragma once

#include <QString>
#include <exception>

#include <qcoro/qcorotask.h>

namespace async {

// The text of a failure as log lines show it.
QString failureText(std::exception_ptr e);

void detach(QCoro::Task<void> task, QString what);

template <class T>
void detach(QCoro::Task<T> task, QString what) {
  detach([](QCoro::Task<T> t) -> QCoro::Task<void> { (void)co_await std::move(t); }(std::move(task)),
         std::move(what));
}

}  // namespace async
