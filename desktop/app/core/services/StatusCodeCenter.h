// What the user sees for a result code of the service: nothing, a debug
// console line, a snackbar or an error overlay.
#pragma once

#include <QString>
#include <functional>

#include "app/core/net/NetErrors.h"

namespace services {

// The window's feedback services as the result codes use them.
class StatusFeedback {
 public:
  virtual ~StatusFeedback() = default;
  virtual void snackbar(const QString& title, const QString& message) = 0;  // 2 s, bottom of the window
  virtual void errorOverlay(const QString& text) = 0;                       // error mark and text, 2 s
  virtual void debugLine(const QString& text) = 0;                          // debug console only
};

class StatusCodeCenter {
 public:
  enum class Behaviour { nothing, debugLine, snackbar, overlay };
  struct Entry {
    Behaviour behaviour;
    QString text;  // fixed text, or a translation key when translated
    bool translated = false;
    bool serverMessage = false;  // show the exception's message
  };

  static void handle(const net::ApiException& e);
  // The behaviour and text a code gets (the last row for unlisted codes).
  static Entry lookup(qint64 code);

  // Installed by the application: feedback (installWindowFeedback), the
  // translation (the current locale's tables unless replaced) and the switch
  // to the automatic node (code 36509). Without feedback lines go to qDebug.
  static void setFeedback(StatusFeedback* feedback);
  static void setTranslator(std::function<QString(const QString& key)> tr);
  static void setSelectAutomaticNode(std::function<void()> select);

  static void _handleAuthExpired();
  static void _showToast(const QString& text);
  static void _logSilent(const QString& text);
};

}  // namespace services
