/*
 * Keeps the busy state and turns dialogs into coroutines: a request signal carries a fresh id, and
 * answer() or choose() later brings the result back under that id. confirm() and dialog() draw ids
 * from one counter.
 */
#include "app/ui/UiFeedback.h"

#include <qcoro/qcorosignal.h>

#include "app/core/async/Clock.h"

UiFeedback& UiFeedback::instance() {
  static UiFeedback* f = new UiFeedback;
  return *f;
}

void UiFeedback::after(int ms, QObject* context, const QJSValue& work) {
  if (!work.isCallable()) return;
  // Without a context the singleton stands in, so the call is then tied to no page.
  async::Clock::instance().later(ms, context ? context : this, [work] { work.call(); });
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
  // The wait begins after this emit returns, so the answer has to come later, not from inside a
  // handler.
  emit confirmRequested(id, title, text);
  for (;;) {
    const auto [answeredId, confirmed] = co_await qCoro(this, &UiFeedback::answered);
    if (answeredId == id) co_return confirmed;
  }
}

void UiFeedback::choose(int id, int button) { emit chosen(id, button); }

QCoro::Task<int> UiFeedback::dialog(QString title, QString text, QStringList buttons, QList<int> keepOpen,
                                    std::function<void(int)> onKeptOpen) {
  const int id = nextId_++;
  QVariantList keep;
  for (int k : keepOpen) keep << k;
  emit dialogRequested(id, title, text, buttons, keep);
  for (;;) {
    const auto [chosenId, button] = co_await qCoro(this, &UiFeedback::chosen);
    if (chosenId != id) continue;
    if (!keepOpen.contains(button)) co_return button;
    // The dialog stays up and the loop waits again: with keepOpen {1}, button 1 runs the callback
    // and button 0 ends the dialog with 0.
    if (onKeptOpen) onKeptOpen(button);
  }
}
