// The desktop client's entry: boot in order, then the application or the
// boot error screen.
#include <QFont>
#include <QApplication>
#include <QLocale>
#include <QQuickStyle>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/config/Conf.h"
#include "app/core/boot/Boot.h"
#include "app/core/net/EndFlows.h"
#include "app/core/net/NetClient.h"
#include "app/global/modules/ShellModules.h"
#include "app/ui/UiShell.h"
#include "app/ui/WindowStatusFeedback.h"
#include "app/utils/log/P.h"

int main(int argc, char** argv) {
  // Widgets for the system tray and its menu.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(Conf::APP_NAME);
  QGuiApplication::setApplicationVersion(Conf::APP_VERSION);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QFont font;
  font.setFamilies({"Segoe UI", "DejaVu Sans", "Noto Sans CJK TC", "Noto Sans CJK SC"});
  QGuiApplication::setFont(font);

  // Result codes met from the boot on are shown by the window's feedback layer.
  services::installWindowFeedback();
  BootSteps steps = defaultBootSteps();
  // The window is made hidden at step 9 and the splash shows it.
  steps.hideWindow = [] {};
  const BootResult result = QCoro::waitFor(runBoot(steps));

  UiShell& shell = UiShell::instance();
  const bool started = result.error ? shell.startBootError(*result.error, QLocale::system().bcp47Name())
                                    : shell.startApplication(result);
  if (!started) {
    P::error("boot: the root view could not be built");
    P::flush();
    return 1;
  }

  // Lets scripted runs (tests, CI) end the program after a while.
  const int quitAfter = qEnvironmentVariableIntValue("BRIMO_DESKTOP_QUIT_AFTER_MS");
  if (quitAfter > 0) QTimer::singleShot(quitAfter, &app, [] { QCoreApplication::exit(0); });

  const int rc = QGuiApplication::exec();
  net::endWaitingFlows();
  // Then the window and the values QML holds (the engine's own heap is not
  // freed by the exit), and what their going leaves.
  ShellModules::instance().shutdown();
  shell.shutdown();
  net::settleEvents();
  net::NetClient::resetInstance();
  P::flush();
  return rc;
}
