// Screenshots of the window chrome in a real window (Xvfb) in the four
// languages: the splash walking, a failed step with its two buttons, the
// runtime-missing boot error in its place, the title bar in its states and
// the core restart dialog. Each shot fails on an empty capture, on a text
// that is cut or runs out of its box, and on a text that is still a
// translation key. Run by ui/tests/xvfb_run.py; shots go to
// BRIMO_SCREENSHOT_DIR.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include "app/global/manager/CoreRestart.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/splash/SplashController.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"
#include "app/utils/log/P.h"
#include "reserved_port.h"

namespace {

const char* const kLocales[] = {"zh_TW", "zh_CN", "en_US", "ru_RU"};

// Holds a step of the walk until the test lets it go.
class Gate : public QObject {
  Q_OBJECT
 signals:
  void opened();
};

class Screens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "splash_screens_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
      (void)CoreRestartFlow::defaultHooks();  // registers the title bar's restart type
      new QGuiApplication(argc, argv);
      QCoreApplication::installTranslator(new TableTranslator);
    }
  }
  void TearDown() override {
    window.reset();
    engine.reset();
  }

  // A splash controller whose runtime-file step waits for the gate (or
  // answers `files` at once when not waiting).
  SplashController* makeSplash(bool waitAtFiles, bool files) {
    SplashController::Hooks h = SplashController::defaultHooks();
    Gate* gate = &this->gate;
    h.checkRuntimeFiles = [gate, waitAtFiles, files]() -> QCoro::Task<bool> {
      if (waitAtFiles) co_await qCoro(gate, &Gate::opened);
      co_return files;
    };
    h.checkCoreRunning = []() -> QCoro::Task<bool> { co_return false; };
    h.startService = []() -> QCoro::Task<> { co_return; };
    h.startPolling = [] {};
    h.navigateHome = [] {};
    h.programDir = [this] { return dir.path(); };
    // Outlives the test: a walk step still pending refers to it.
    return new SplashController(h);
  }

  void openWindow(SplashController* ctl, QObject* notifications = nullptr) {
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    engine->rootContext()->setContextProperty("SplashController", ctl);
    if (notifications) engine->rootContext()->setContextProperty("NotificationController", notifications);
    QQmlComponent c(engine.get());
    c.setData(
        "import QtQuick\nimport QtQuick.Controls\nimport Brimo\nimport Brimo.Splash\n"
        "ApplicationWindow { width: 960; height: 640; visible: true; flags: Qt.Window | Qt.FramelessWindowHint\n"
        "  color: Theme.splashGround\n"
        "  SplashView { anchors.fill: parent }\n  FeedbackLayer { anchors.fill: parent } }",
        QUrl("qrc:/test/SplashWindow.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(window) << c.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  QList<QQuickItem*> items() { return screenchecks::allItems(window.get()); }
  QQuickItem* find(const char* name) {
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name) && i->isVisible()) return i;
    return nullptr;
  }
  static QPoint centre(QQuickItem* i) { return screenchecks::middle(i); }

  // grabWindow renders the scene as it is now: no wait for a frame.
  void shot(const QString& name, const QRect& area = {}) {
    QImage img = window->grabWindow();
    ASSERT_FALSE(img.isNull());
    if (area.isValid()) img = img.copy(area);
    EXPECT_TRUE(screenchecks::looksDrawn(img)) << name.toStdString() << " looks blank";
    const QStringList faults = screenchecks::textFaults(window.get());
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ": " << faults.join(" | ").toStdString();
    const QString dir = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(img.save(dir + "/" + name + ".png")) << name.toStdString();
  }

  template <class F>
  bool waitFor(F&& done, int ms = 10000) {
    for (int t = 0; !done(); t += 20) {
      if (t > ms) return false;
      QTest::qWait(20);
    }
    return true;
  }

  QTemporaryDir dir;
  Gate gate;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(Screens, SplashWalkingAndAFailedStep) {
  QTcpServer up;
  ASSERT_TRUE(up.listen(QHostAddress::LocalHost, 0));
  // Held to the end: a port let go could be taken by another program and
  // answer, and the failed step would then walk on.
  const brimo_gtest::ReservedPort closed;
  const quint16 closedPort = closed.port();

  for (const char* locale : kLocales) {
    Tr::setLocale(locale);
    // Walking: the network answers, the runtime-file check is under way.
    qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(up.serverPort()));
    SplashController* walking = makeSplash(true, true);
    openWindow(walking);
    walking->onInit();
    ASSERT_TRUE(waitFor([&] { return walking->statusText() == "splash_files_1"; }));
    ASSERT_TRUE(waitFor([&] { return walking->textOpacity() >= 1.0; }, 5000));  // the logo animation has run
    EXPECT_EQ(find("retryButton"), nullptr);
    shot(QStringLiteral("splash_progress_%1").arg(locale));
    walking->onClose();
    emit gate.opened();

    // A failed step: no network; the error and both buttons show.
    qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(closedPort));
    SplashController* failed = makeSplash(false, true);
    openWindow(failed);
    failed->onInit();
    ASSERT_TRUE(waitFor([&] { return failed->errorText() == "splash_err_1"; }));
    ASSERT_TRUE(waitFor([&] { return failed->textOpacity() >= 1.0; }, 5000));
    ASSERT_NE(find("retryButton"), nullptr);
    ASSERT_NE(find("skipButton"), nullptr);
    shot(QStringLiteral("splash_failed_%1").arg(locale));
    failed->onClose();
  }
}

TEST_F(Screens, RuntimeFilesMissingShowsTheBootErrorScreen) {
  QTcpServer up;
  ASSERT_TRUE(up.listen(QHostAddress::LocalHost, 0));
  qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(up.serverPort()));
  for (const char* locale : kLocales) {
    Tr::setLocale(locale);
    SplashController* ctl = makeSplash(false, false);
    openWindow(ctl);
    ctl->onInit();
    ASSERT_TRUE(waitFor([&] { return ctl->hasBootError(); }, 15000));
    EXPECT_EQ(find("retryButton"), nullptr);  // nothing of the splash shows
    shot(QStringLiteral("splash_boot_error_%1").arg(locale));
    ctl->onClose();
  }
}

TEST_F(Screens, TitleBarStatesAndTheRestartDialog) {
  QQmlPropertyMap notifications;
  notifications.insert("unreadCount", 3);
  QTcpServer up;
  ASSERT_TRUE(up.listen(QHostAddress::LocalHost, 0));
  qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(up.serverPort()));
  for (const char* locale : kLocales) {
    Tr::setLocale(locale);
    // Without a notification controller the bell takes no room.
    SplashController* plain = makeSplash(true, true);
    openWindow(plain);
    EXPECT_EQ(find("notifyBell"), nullptr);
    {
      QQuickItem* restart = find("coreRestartButton");
      QQuickItem* minimise = find("minimizeButton");
      ASSERT_TRUE(restart && minimise);
      EXPECT_DOUBLE_EQ(restart->mapToScene({restart->width(), 0}).x(), minimise->mapToScene({0, 0}).x())
          << "the hidden bell takes no room";
    }
    const QRect bar(0, 0, 960, 40);
    shot(QStringLiteral("titlebar_plain_%1").arg(locale), bar);
    plain->onClose();

    SplashController* ctl = makeSplash(true, true);
    openWindow(ctl, &notifications);
    ASSERT_NE(find("notifyBell"), nullptr);
    ASSERT_NE(find("bellDot"), nullptr);
    shot(QStringLiteral("titlebar_bell_unread_%1").arg(locale), bar);
    for (const char* button : {"closeButton", "minimizeButton", "coreRestartButton"}) {
      QQuickItem* b = find(button);
      ASSERT_NE(b, nullptr) << button;
      QTest::mouseMove(window.get(), centre(b));
      ASSERT_TRUE(waitFor([&] { return b->property("hovering").toBool(); }, 2000)) << button;
      shot(QStringLiteral("titlebar_hover_%1_%2").arg(button, locale), bar);
    }
    // The disabled maximise mark shows no hover: the move that takes the
    // hover off the restart button lands on it.
    QQuickItem* max = find("maximizeButton");
    QQuickItem* restart = find("coreRestartButton");
    QTest::mouseMove(window.get(), centre(max));
    ASSERT_TRUE(waitFor([&] { return !restart->property("hovering").toBool(); }, 2000));
    EXPECT_FALSE(max->property("hovering").toBool());
    QTest::mouseMove(window.get(), QPoint(480, 300));

    // The restart button asks first; "cancel" answers no and nothing restarts.
    QSignalSpy asked(&UiFeedback::instance(), &UiFeedback::confirmRequested);
    QSignalSpy answered(&UiFeedback::instance(), &UiFeedback::answered);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find("coreRestartButton")));
    ASSERT_TRUE(waitFor([&] { return asked.count() == 1; }, 3000));
    shot(QStringLiteral("restart_dialog_%1").arg(locale));
    QQuickItem* cancel = find("confirmCancel");
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(cancel));
    ASSERT_TRUE(waitFor([&] { return answered.count() == 1; }, 3000));
    EXPECT_FALSE(answered.first().at(1).toBool());
    ctl->onClose();
  }
  emit gate.opened();
}

TEST_F(Screens, SizeGuardAndTheFailedStepsButtons) {
  // Held to the end: a port let go could be taken by another program and
  // answer, and the failed step would then walk on.
  const brimo_gtest::ReservedPort closed;
  const quint16 closedPort = closed.port();
  qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(closedPort));
  Tr::setLocale("en_US");
  QStringList lines;
  P::setRemoteWriter([&](const UILogRecord& r) { lines << r.message; });
  SplashController* ctl = makeSplash(false, true);
  openWindow(ctl);
  ctl->onInit();
  ASSERT_TRUE(waitFor([&] { return ctl->errorText() == "splash_err_1"; }));
  QQuickItem* proper = find("splashProper");
  ASSERT_NE(proper, nullptr);

  // Below 120 either way only the dark ground shows; growing back restores it.
  for (const QSize small : {QSize(110, 400), QSize(400, 119)}) {
    window->resize(small);
    ASSERT_TRUE(waitFor([&] { return !proper->isVisible(); }, 3000))
        << small.width() << "x" << small.height();
    window->resize(960, 640);
    ASSERT_TRUE(waitFor([&] { return proper->isVisible() && find("retryButton"); }, 3000));
  }

  // Skip logs and, with no web site configured, opens nothing.
  lines.clear();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find("skipButton")));
  EXPECT_EQ(lines.filter(QRegularExpression("^(skip|next)$")), QStringList({"skip"}));
  // Retry runs the walk again from the network step.
  const int runs = ctl->runsStarted();
  lines.clear();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find("retryButton")));
  EXPECT_EQ(lines.value(0), "next");
  ASSERT_TRUE(waitFor([&] {
    return ctl->runsStarted() > runs ||
           lines.contains("[splash] restart queued; current startup invalidated");
  }));
  ctl->onClose();
  P::setRemoteWriter({});
}

}  // namespace

#include "splash_screens_test.moc"
