// The tray on a real system tray (trayer on Xvfb, XEmbed): the icon docks,
// shows the connection state, its menu entries act, Quit sends "stop" only
// when not idle, a restarted tray gets the icon back, and the window hides
// to the tray from its title bar and comes back from the icon. Run by
// ui/tests/xvfb_run.py --tray, which provides the display and the programs.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/global/manager/CoreRestart.h"
#include "app/global/modules/ShellModules.h"
#include "app/global/modules/TrayQuitHooks.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "platform/Platform.h"
#include "platform/traychannel/TrayChannel.h"

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

template <class F>
bool waitFor(F&& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// The tray program, started (and restarted) by the tests.
class Tray {
 public:
  void start() {
    proc_.setProgram(env("BRIMO_TEST_TRAYER"));
    proc_.setArguments({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "true", "--transparent", "false", "--tint", "0x202830"});
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start();
    proc_.waitForStarted(5000);
  }
  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(5000)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  ~Tray() { stop(); }

 private:
  QProcess proc_;
};

// Real pointer input through the X server (XTEST), as a user's mouse. (No
// --sync: xdotool waits for a move that never comes when the pointer is
// already there.)
void xclick(QPoint global, int button) {
  const int rc = QProcess::execute(env("BRIMO_TEST_XDOTOOL"),
                                   {"mousemove", QString::number(global.x()), QString::number(global.y()),
                                    "sleep", "0.1", "click", QString::number(button)});
  ASSERT_EQ(rc, 0) << "xdotool failed";
}

// Mean colour of a screen area.
QColor meanColour(const QRect& r) {
  const QImage img =
      QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
  qint64 red = 0, green = 0, blue = 0, n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      red += c.red();
      green += c.green();
      blue += c.blue();
      ++n;
    }
  if (n == 0) return {};
  return QColor(int(red / n), int(green / n), int(blue / n));
}
bool looksConnected(const QColor& c) { return c.green() > c.red() + 30 && c.green() > c.blue() + 20; }
bool looksIdle(const QColor& c) { return std::abs(c.green() - c.red()) < 25 && c.red() > 55; }

// A blank capture (one colour) means nothing was drawn.
bool varied(const QImage& img) {
  const QColor first = img.pixelColor(0, 0);
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2)
      if (img.pixelColor(x, y) != first) return true;
  return false;
}

void saveShot(const QString& name, const QRect& area) {
  const QString dir = env("BRIMO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  QImage img;
  // Shown is not yet painted: grab until something is drawn.
  const bool drawn = waitFor(
      [&] {
        img = QGuiApplication::primaryScreen()
                  ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                  .toImage();
        return varied(img);
      },
      3000);
  ASSERT_TRUE(img.save(dir + "/" + name + ".png")) << name.toStdString();
  EXPECT_TRUE(drawn) << name.toStdString() << " is blank";
}

// The system clock moved forward by a test (past a dedupe window) without
// waiting; sleeps and timers stay real.
class ShiftedClock : public async::SystemClock {
 public:
  qint64 nowMs() override { return async::SystemClock::nowMs() + shift; }
  qint64 shift = 0;
};

class TrayHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "tray_xvfb_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    (void)CoreRestartFlow::defaultHooks();  // the title bar's restart button type
    QApplication::setQuitOnLastWindowClosed(false);
    tray = new Tray;
    tray->start();
  }
  static void TearDownTestSuite() {
    delete tray;
    tray = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "no system tray appeared";
    P::setRemoteWriter([this](const UILogRecord& r) { lines << r.message; });
    TrayQuitHooks::instance().connectionStatus = [this] { return status; };
    TrayQuitHooks::instance().sendStop = [this] { ++stops; };
    ShellModules::instance().install();
    ShellModules::instance().watchSystemTray();
    TrayHandler::Hooks h = ShellModules::trayHooks();
    h.showWindow = [this] {
      ++shown;
      if (window) platform::showWindow(window.get());
    };
    h.openWebsite = [this] { ++websites; };
    h.exitProcess = [this](int code) { exitCode = code; };
    auto b = std::make_unique<QtTrayBackend>([this](const QString& e) {
      if (handler) handler->runMenuEntry(e);
    });
    backend = b.get();
    handler = std::make_unique<TrayHandler>(std::move(b), h);
    QCoro::waitFor(handler->init());
    ASSERT_TRUE(waitFor([this] { return docked(); })) << "the icon did not dock in the tray";
  }
  void TearDown() override {
    if (handler) handler->dispose();
    handler.reset();
    window.reset();
    engine.reset();
    TrayQuitHooks::instance() = {};
    P::setRemoteWriter({});
  }

  QSystemTrayIcon* icon() const { return backend ? backend->icon() : nullptr; }
  // In the tray: the tray placed it (trayer sits at the top right; before
  // the embedding the icon's window is at the origin).
  bool docked() const {
    QSystemTrayIcon* i = icon();
    if (!i || !i->isVisible()) return false;
    const QRect g = i->geometry();
    return g.width() >= 8 && g.height() >= 8 && g.x() > 0 &&
           QGuiApplication::primaryScreen()->geometry().contains(g);
  }
  QRect iconArea() const {
    const QRect g = icon()->geometry();
    return g.adjusted(g.width() / 4, g.height() / 4, -g.width() / 4, -g.height() / 4);
  }
  QMenu* openMenu() {
    xclick(icon()->geometry().center(), 3);
    QMenu* m = nullptr;
    waitFor(
        [&] {
          m = backend->menu();
          return m && m->isVisible();
        },
        5000);
    return m && m->isVisible() ? m : nullptr;
  }
  void choose(QMenu* menu, const QString& entry) {
    for (QAction* a : menu->actions())
      if (a->text() == entry) {
        xclick(menu->mapToGlobal(menu->actionGeometry(a).center()), 1);
        return;
      }
    FAIL() << "no menu entry " << entry.toStdString();
  }
  int count(const QString& line) const { return int(lines.count(line)); }

  // A window with the client's title bar, handled as the client's one window.
  void openWindow() {
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    windowHandler = std::make_unique<WindowHandler>();
    engine->rootContext()->setContextProperty("WindowHandler", windowHandler.get());
    QQmlComponent c(engine.get());
    c.setData(
        "import QtQuick\nimport QtQuick.Window\nimport Brimo\nimport Brimo.Chrome\n"
        "Window { color: Theme.splashGround\n  TitleBar { objectName: 'bar'; width: parent.width } }",
        QUrl("qrc:/test/TrayWindow.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(window) << c.errorString().toStdString();
    windowHandler->init(window.get());  // sizes, centres and shows it
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  QQuickItem* item(const char* name) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
      if (i->objectName() == QLatin1String(name)) return i;
      for (QQuickItem* c : i->childItems())
        if (QQuickItem* f = walk(c)) return f;
      return nullptr;
    };
    return walk(window->contentItem());
  }

  static inline Tray* tray = nullptr;
  QtTrayBackend* backend = nullptr;
  std::unique_ptr<TrayHandler> handler;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<WindowHandler> windowHandler;
  std::unique_ptr<QQuickWindow> window;
  QStringList lines;
  std::optional<int> status;
  int stops = 0, shown = 0, websites = 0;
  std::optional<int> exitCode;
};

TEST_F(TrayHost, TheIconDocksAndFollowsTheConnectionState) {
  EXPECT_EQ(icon()->toolTip(), "BrimoVPN");
  EXPECT_EQ(count("tray: icon updated, reason=init connected=false"), 1);
  EXPECT_TRUE(waitFor([this] { return looksIdle(meanColour(iconArea())); }, 5000))
      << meanColour(iconArea()).name().toStdString();
  saveShot("tray_icon_idle", icon()->geometry().adjusted(-40, -4, 40, 4));

  handler->setConnected(true);
  ASSERT_TRUE(waitFor([this] { return handler->appliedConnected() == true; }));
  EXPECT_TRUE(waitFor([this] { return looksConnected(meanColour(iconArea())); }, 5000))
      << meanColour(iconArea()).name().toStdString();
  saveShot("tray_icon_connected", icon()->geometry().adjusted(-40, -4, 40, 4));

  handler->setConnected(false);
  ASSERT_TRUE(waitFor([this] { return handler->appliedConnected() == false; }));
  EXPECT_TRUE(waitFor([this] { return looksIdle(meanColour(iconArea())); }, 5000));
  EXPECT_TRUE(docked());

  // The host's refresh requests: one per reason within 2 s.
  platform::TrayChannel::invoke("refresh", "display-change");
  platform::TrayChannel::invoke("refresh", "display-change");
  platform::TrayChannel::invoke("refresh", "dpi-change");  // handled after both
  ASSERT_TRUE(
      waitFor([this] { return count("tray: icon updated, reason=dpi-change connected=false") == 1; }, 5000));
  EXPECT_EQ(count("tray: icon updated, reason=display-change connected=false"), 1);
}

TEST_F(TrayHost, TheMenuOpensOnARightClickAndItsEntriesAct) {
  for (const char* locale : {"zh_TW", "zh_CN", "en_US", "ru_RU"}) {
    Tr::setLocale(locale);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr) << "the menu did not open: " << lines.join(" | ").toStdString();
    QStringList texts;
    for (QAction* a : menu->actions()) {
      texts << a->text();
      if (a->isSeparator()) {
        EXPECT_FALSE(a->isEnabled());
      } else {
        EXPECT_TRUE(a->isEnabled() && a->isCheckable() && !a->isChecked()) << a->text().toStdString();
      }
    }
    EXPECT_EQ(texts, QStringList({"Download BrimoVPN", "", "Show Window", "", "Quit"}));
    // A popup closed before the X server has mapped it and taken the
    // pointer grab leaves the tray's next right-click unanswered; Qt shows
    // no sign of either, so this one stays a fixed pause.
    QTest::qWait(150);
    saveShot(QStringLiteral("tray_menu_%1").arg(locale), menu->geometry().adjusted(-60, -40, 20, 20));
    menu->close();
    // The X server lets go of the popup's pointer grab after the unmap, and
    // nothing in Qt reports it: a click sent at once would go to the grab.
    QTest::qWait(100);
  }
  EXPECT_EQ(count("Tray icon right-clicked"), 4);

  choose(openMenu(), "Download BrimoVPN");
  ASSERT_TRUE(waitFor([this] { return websites == 1; }, 5000));
  choose(openMenu(), "Show Window");
  ASSERT_TRUE(waitFor([this] { return shown == 1; }, 5000));
  EXPECT_FALSE(backend->menu()->isVisible());
  EXPECT_FALSE(exitCode);
}

TEST_F(TrayHost, QuitSendsStopOnlyWhenNotIdleAndTakesTheIconAway) {
  struct Case {
    std::optional<int> status;
    int stops;
  } cases[] = {{0, 0}, {std::nullopt, 0}, {2, 1}, {1, 1}};
  for (const Case& c : cases) {
    if (!handler) SetUp();
    status = c.status;
    stops = 0;
    exitCode.reset();
    QElapsedTimer t;
    t.start();
    choose(openMenu(), "Quit");
    ASSERT_TRUE(waitFor([this] { return exitCode.has_value(); }, 5000));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_EQ(stops, c.stops) << (c.status ? *c.status : -1);
    if (c.stops) {
      EXPECT_GE(t.elapsed(), 300);
    }
    EXPECT_EQ(icon(), nullptr);  // gone from the tray; the core is left running
    EXPECT_FALSE(handler->initialised());
    EXPECT_FALSE(platform::TrayChannel::hasHandler());
    TearDown();
  }
}

TEST_F(TrayHost, ARestartedTrayGetsTheIconBack) {
  tray->stop();
  ASSERT_TRUE(waitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  ShiftedClock clock;
  async::ScopedClock useClock(clock);
  clock.shift = 2100;  // past the rebuild dedupe window of the start
  tray->start();
  ASSERT_TRUE(waitFor([this] {
    return count("tray: icon rebuilt, reason=taskbar-created connected=false") == 1;
  })) << lines.join('\n').toStdString();
  ASSERT_TRUE(waitFor([this] { return docked(); }));
  EXPECT_TRUE(waitFor([this] { return looksIdle(meanColour(iconArea())); }, 5000));
}

TEST_F(TrayHost, CloseHidesTheWindowToTheTrayAndTheIconBringsItBack) {
  openWindow();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window->size(), WindowHandler::initialSize(screen.size()));
  EXPECT_EQ(window->minimumSize(), window->size());
  EXPECT_EQ(window->maximumSize(), window->size());
  EXPECT_EQ(window->geometry().center(), screen.center());
  EXPECT_TRUE(window->flags() & Qt::FramelessWindowHint);
  QQuickItem* close = item("closeButton");
  ASSERT_NE(close, nullptr);
  xclick(window->mapToGlobal(close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint()),
         1);
  ASSERT_TRUE(waitFor([this] { return !window->isVisible(); }, 5000));
  EXPECT_TRUE(docked());  // the client still runs in the tray
  EXPECT_FALSE(exitCode);

  xclick(icon()->geometry().center(), 1);
  ASSERT_TRUE(waitFor([this] { return window->isVisible() && window->isExposed(); }, 5000));
  EXPECT_EQ(shown, 1);

  // Minimise hides too; the disabled maximise mark does nothing.
  QQuickItem* minimise = item("minimizeButton");
  ASSERT_NE(minimise, nullptr);
  QQuickItem* maximise = item("maximizeButton");
  xclick(window->mapToGlobal(maximise->mapToScene(QPointF(23, 20)).toPoint()), 1);
  // The pointer on minimise: once its hover shows, the click before it was handled.
  const QPoint onMinimise = window->mapToGlobal(minimise->mapToScene(QPointF(23, 20)).toPoint());
  ASSERT_EQ(QProcess::execute(env("BRIMO_TEST_XDOTOOL"), {"mousemove", QString::number(onMinimise.x()),
                                                          QString::number(onMinimise.y())}),
            0);
  ASSERT_TRUE(waitFor([minimise] { return minimise->property("hovering").toBool(); }, 5000));
  EXPECT_TRUE(window->isVisible());
  EXPECT_NE(window->visibility(), QWindow::Maximized);
  xclick(window->mapToGlobal(minimise->mapToScene(QPointF(23, 20)).toPoint()), 1);
  ASSERT_TRUE(waitFor([this] { return !window->isVisible(); }, 5000));
  xclick(icon()->geometry().center(), 1);
  ASSERT_TRUE(waitFor([this] { return window->isVisible(); }, 5000));
}

}  // namespace
