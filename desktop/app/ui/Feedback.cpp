/*
 * Signals busy state and confirmation requests, and resumes each waiting confirm() when answer()
 * brings its id.
 */
#include "app/ui/Feedback.h"

#include <qcoro/qcorosignal.h>

Feedback& Feedback::instance() {
  static Feedback* f = new Feedback;
  return *f;
}

void Feedback::showBusy(const QString& text) {
  busy_ = true;
  busyText_ = text;
  emit busyChanged();
}

void Feedback::closeBusy() {
  busy_ = false;
  busyText_.clear();
  emit busyChanged();
}

void Feedback::answer(int id, bool confirmed) { emit answered(id, confirmed); }

QCoro::Task<bool> Feedback::confirm(QString title, QString text) {
  const int id = nextId_++;
  emit confirmRequested(id, title, text);
  // Every waiting confirm() sees each answer, so one with another id is skipped and the wait goes
  // on.
  for (;;) {
    const auto [answeredId, confirmed] = co_await qCoro(this, &Feedback::answered);
    if (answeredId == id) co_return confirmed;
  }
}
