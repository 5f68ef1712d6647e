// Screenshots of the window chrome in a real window (Xvfb) in the four
// languages: the splash walking, a failed step with its two buttons, the
// runtime-missing boot error in its place, the title bar in its states and
// the core restart dialog. Each shot fails on an empty capture, on a text
// that is cut or runs out of its box, and on a text that is still a
// translation key. Run by home_screens_xvfb.py; shots go to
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
    c.setData("import QtQuick\nimport QtQuick.Controls\nimport Brimo\nimport Brimo.Splash\n"
              "ApplicationWindow { width: 960; height: 640; visible: true; flags: Qt.Window | Qt.FramelessWindowHint\n"
              "  color: Theme.splashGround\n"
              "  SplashView { anchors.fill: parent }\n  FeedbackLayer { anchors.fill: parent } }",
              QUrl("qrc:/test/SplashWindow.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(window) << c.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  QList<QQuickItem*> items() {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      out << i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    walk(root);
    return out;
  }
  QQuickItem* find(const char* name) {
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name) && i->isVisible()) return i;
    return nullptr;
  }
  QPoint centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }

  // Shown texts that are cut, run out of their box or of a clipping parent,
  // or are still translation keys.
  QStringList textFaults() {
    static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9]+)+$"));
    QStringList out;
    const QRectF win(0, 0, window->width(), window->height());
    for (QQuickItem* i : items()) {
      if (!i->isVisible() || QByteArray(i->metaObject()->className()) != "QQuickText") continue;
      bool shown = i->opacity() > 0.01;
      for (QQuickItem* p = i->parentItem(); p && shown; p = p->parentItem()) shown = p->opacity() > 0.01;
      const QString text = i->property("text").toString();
      if (!shown || text.trimmed().isEmpty()) continue;
      if (key.match(text).hasMatch()) out << "key on screen: " + text;
      if (i->property("truncated").toBool()) out << "cut: " + text;
      const qreal cw = i->property("contentWidth").toReal(), ch = i->property("contentHeight").toReal();
      const bool wraps = i->property("wrapMode").toInt() != 0;
      if (!wraps && cw > i->width() + 1) out << "wider than its box: " + text;
      // Where the glyphs are: the box, as wide as the content.
      const qreal x0 = i->property("horizontalAlignment").toInt() == Qt::AlignHCenter ? (i->width() - cw) / 2 : 0;
      const QRectF r = i->mapRectToScene(QRectF(std::min<qreal>(0, x0), 0, std::max(cw, i->width()), std::max(ch, i->height())));
      // Inside a page that scrolls, a text below the fold is fine: only its
      // sides are checked there.
      bool scrolls = false;
      for (QQuickItem* p = i->parentItem(); p && !scrolls; p = p->parentItem())
        scrolls = p->inherits("QQuickFlickable") && p->property("contentHeight").toReal() > p->height() + 1;
      auto inside = [scrolls](const QRectF& box, const QRectF& t) {
        const QRectF b = box.adjusted(-1, -1, 1, 1);
        return scrolls ? (t.left() >= b.left() && t.right() <= b.right()) : b.contains(t);
      };
      if (!inside(win, r)) out << "outside the window: " + text;
      for (QQuickItem* p = i->parentItem(); p; p = p->parentItem())
        if (p->clip() && !p->inherits("QQuickFlickable") && !inside(p->mapRectToScene(p->boundingRect()), r)) {
          out << "clipped by its parent: " + text;
          break;
        }
    }
    return out;
  }

  void shot(const QString& name, const QRect& area = {}) {
    QTest::qWait(150);
    QImage img = window->grabWindow();
    ASSERT_FALSE(img.isNull());
    if (area.isValid()) img = img.copy(area);
    QSet<QRgb> colours;
    for (int y = 0; y < img.height() && colours.size() < 4; y += 3)
      for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
    EXPECT_GE(colours.size(), 4) << name.toStdString() << " looks blank";
    const QStringList faults = textFaults();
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
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 closedPort = closed.serverPort();
  closed.close();

  for (const char* locale : kLocales) {
    Tr::setLocale(locale);
    // Walking: the network answers, the runtime-file check is under way.
    qputenv("BRIMO_NET_PROBES", "127.0.0.1:" + QByteArray::number(up.serverPort()));
    SplashController* walking = makeSplash(true, true);
    openWindow(walking);
    walking->onInit();
    ASSERT_TRUE(waitFor([&] { return walking->statusText() == "splash_files_1"; }));
    QTest::qWait(1300);  // the logo animation has run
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
    QTest::qWait(1300);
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
    QTest::qWait(300);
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
    QQuickItem* bell = find("notifyBell");
    EXPECT_EQ(bell, nullptr);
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
    // The disabled maximise mark shows no hover.
    QQuickItem* max = find("maximizeButton");
    QTest::mouseMove(window.get(), centre(max));
    QTest::qWait(100);
    QTest::mouseMove(window.get(), QPoint(480, 300));

    // The restart button asks first; "cancel" answers no and nothing restarts.
    QSignalSpy asked(&UiFeedback::instance(), &UiFeedback::confirmRequested);
    QSignalSpy answered(&UiFeedback::instance(), &UiFeedback::answered);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find("coreRestartButton")));
    ASSERT_TRUE(waitFor([&] { return asked.count() == 1; }, 3000));
    QTest::qWait(300);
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

}  // namespace

#include "splash_screens_test.moc"
