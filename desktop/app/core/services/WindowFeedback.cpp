/*
 * Connects result-code feedback to the window: installWindowFeedback registers an adapter that
 * passes snackbars and error texts to the UI's feedback singleton and debug lines to qDebug.
 */
#include "app/core/services/WindowFeedback.h"

#include <QDebug>

#include "app/core/services/StatusCodeCenter.h"
#include "app/ui/Feedback.h"

namespace services {

namespace {
class WindowFeedback : public Feedback {
 public:
  void snackbar(const QString& title, const QString& message) override { ::Feedback::instance().showSnackbar(title, message); }
  void errorOverlay(const QString& text) override { ::Feedback::instance().toastError(text); }
  void debugLine(const QString& text) override { qDebug().noquote() << text; }
};
}  // namespace

void installWindowFeedback() {
  // Static, because StatusCodeCenter gets its address and uses it after this call returns.
  static WindowFeedback feedback;
  StatusCodeCenter::setFeedback(&feedback);
}

}  // namespace services
