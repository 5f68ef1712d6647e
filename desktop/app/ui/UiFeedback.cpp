#include "app/ui/UiFeedback.h"

#include <qcoro/qcorosignal.h>

UiFeedback& UiFeedback::instance() {
  static UiFeedback* f = new UiFeedback;
  return *f;
}

void UiFeedback::showBusy(const QString& text) {
  busy_ = true;
  busyText_ = text;
  emit busyChanged();
}

void UiFeedback::closeBusy() {
  busy_ = false;
  busyText_.clear();
  emit busyChanged();
}

void UiFeedback::answer(int id, bool confirmed) { emit answered(id, confirmed); }

QCoro::Task<bool> UiFeedback::confirm(QString title, QString text) {
  const int id = nextId_++;
  emit confirmRequested(id, title, text);
  for (;;) {
    const auto [answeredId, confirmed] = co_await qCoro(this, &UiFeedback::answered);
    if (answeredId == id) co_return confirmed;
  }
}
