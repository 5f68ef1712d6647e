// The platform channel "brimovpn/tray_lifecycle": the host window program
// calls its methods ("refresh" with a reason) and the client answers. On this
// platform the host is the program's own event loop; the stand-in reports
// "taskbar-created" when a system tray (re)appears.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>

namespace platform {

class TrayChannel {
 public:
  using Handler = std::function<QVariant(const QString& method, const QVariant& argument)>;
  static constexpr const char* kName = "brimovpn/tray_lifecycle";

  static void setHandler(Handler h);  // empty removes it
  static bool hasHandler();
  // What the host does: call a method; no handler answers an empty value.
  static QVariant invoke(const QString& method, const QVariant& argument = {});
};

}  // namespace platform
