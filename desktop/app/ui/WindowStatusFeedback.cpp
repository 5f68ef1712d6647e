/*
 * Adapts the status code centre's feedback interface to UiFeedback and the debug log.
 */
#include "app/ui/WindowStatusFeedback.h"

#include <QDebug>

#include "app/core/services/StatusCodeCenter.h"
#include "app/ui/UiFeedback.h"

namespace services {

namespace {
class WindowStatusFeedback : public StatusFeedback {
 public:
  void snackbar(const QString& title, const QString& message) override {
    ::UiFeedback::instance().showSnackbar(title, message);
  }
  void errorOverlay(const QString& text) override { ::UiFeedback::instance().toastError(text); }
  void debugLine(const QString& text) override { qDebug().noquote() << text; }
};
}  // namespace

void installWindowFeedback() {
  // Static because the centre is handed only its address, which has to outlive this call; calling
  // again installs the same object.
  static WindowStatusFeedback feedback;
  StatusCodeCenter::setFeedback(&feedback);
}

}  // namespace services
