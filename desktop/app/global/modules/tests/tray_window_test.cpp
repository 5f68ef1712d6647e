// The tray's refresh loop over a recording icon (dedupe, rebuild, retry,
// the last state wins, quit) and the window's size clamp.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/global/modules/TrayHandler.h"
#include "app/global/modules/WindowHandler.h"
#include "platform/traychannel/TrayChannel.h"

namespace {

// Logs the backend calls in order, so tests can check their sequence as well as their number.
struct Icon : TrayIconBackend {
  QStringList calls;
  int failSets = 0;
  void setIcon(const QString& p) override {
    if (failSets > 0) {
      --failSets;
      calls << "fail";
      throw std::runtime_error("no tray");
    }
    calls << p.section('/', -1);
  }
  void setToolTip(const QString& t) override { calls << "tip:" + t; }
  void destroy() override { calls << "destroy"; }
  void popUpMenu() override { calls << "menu"; }
};

// Member order matters: the manual clock is in force and icon is set before tray's initialiser
// takes ownership of it. The raw pointer is good only while tray keeps its backend.
struct Fixture {
  async::ManualClock clock;
  async::ScopedClock use{clock};
  Icon* icon = new Icon;
  std::optional<int> status;
  // exits stays -1 until the exit hook runs, which tells "not yet" from exit code 0.
  int stops = 0, shown = 0, exits = -1;
  TrayHandler tray{std::unique_ptr<TrayIconBackend>(icon), hooks()};
  TrayHandler::Hooks hooks() {
    TrayHandler::Hooks h;
    h.showWindow = [this] { ++shown; };
    h.connectionStatus = [this] { return status; };
    h.sendStop = [this] { ++stops; };
    h.exitProcess = [this](int c) { exits = c; };
    return h;
  }
  Fixture() {
    // Static because the application object keeps using argc and argv after this constructor
    // returns.
    static int argc = 1;
    static char n[] = "t";
    static char* argv[] = {n, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // init does icon work of its own; clearing the log afterwards lets each test count from zero.
    auto t = tray.init();
    icon->calls.clear();
  }
  // A failed try is logged as "fail", without ".ico", so it isn't counted.
  int sets() const { return int(icon->calls.filter(".ico").size()); }
};

TEST(Tray, RefreshIsDedupedPerReasonForTwoSeconds) {
  Fixture f;
  platform::TrayChannel::invoke("refresh", "display-change");
  platform::TrayChannel::invoke("refresh", "display-change");
  EXPECT_EQ(f.sets(), 1);
  platform::TrayChannel::invoke("refresh", "resume");
  EXPECT_EQ(f.sets(), 2);
  f.clock.advance(2000);
  // Exactly 2000 ms after the first "resume" its window is over, so the count goes from 2 to 3.
  platform::TrayChannel::invoke("refresh", "resume");
  EXPECT_EQ(f.sets(), 3);
  // No argument is the reason "windows"; other methods answer nothing.
  platform::TrayChannel::invoke("refresh");
  EXPECT_EQ(f.sets(), 4);
  EXPECT_FALSE(platform::TrayChannel::invoke("other", "x").isValid());
}

TEST(Tray, RebuildDestroysOnceInTwoSeconds) {
  Fixture f;
  platform::TrayChannel::invoke("refresh", "taskbar-created");
  platform::TrayChannel::invoke("refresh", "taskbar-created");
  f.clock.advance(120);
  // The whole list is compared: the second request must leave no entry, and the destroy must
  // precede the new icon.
  EXPECT_EQ(f.icon->calls, QStringList({"destroy", "icon.ico", "tip:BrimoVPN"}));
}

TEST(Tray, TheLastStateReachesTheIcon) {
  Fixture f;
  f.icon->failSets = 1;  // the pass waits 1 s before its second try
  f.tray.setConnected(true);
  EXPECT_TRUE(f.tray.refreshRunning());
  f.tray.setConnected(false);
  // Makes the retry due. It still sets "started.ico" for the older request, and the loop must then
  // go on to the newer false.
  f.clock.advance(1000);
  EXPECT_FALSE(f.tray.refreshRunning());
  EXPECT_EQ(f.tray.appliedConnected(), std::optional<bool>(false));
  EXPECT_EQ(f.icon->calls.last(), "tip:BrimoVPN");
  EXPECT_TRUE(f.icon->calls.contains("started.ico"));
}

TEST(Tray, AnIconThatFailsTwiceStaysAndTheNextRequestTriesAgain) {
  Fixture f;
  f.icon->failSets = 2;
  f.tray.setConnected(true);
  f.clock.advance(1000);
  // Both tries failed, so the applied state is still the one from init.
  EXPECT_EQ(f.tray.appliedConnected(), std::optional<bool>(false));
  // The same value again must not be dropped as a repeat; it succeeds without moving the clock.
  f.tray.setConnected(true);
  EXPECT_EQ(f.tray.appliedConnected(), std::optional<bool>(true));
}

TEST(Tray, QuitSendsStopOnlyWhenNotIdle) {
  struct Case {
    std::optional<int> status;  // none: no home controller
    int stops;
    bool waits;  // 300 ms before the exit
  };
  for (const Case& k : {Case{std::nullopt, 0, false}, Case{0, 0, false}, Case{2, 1, true}}) {
    Fixture f;
    f.status = k.status;
    auto t = f.tray.safeDestroy();
    // With status 2, exits is still -1 here and turns 0 after the 300 ms; otherwise the exit is
    // immediate.
    EXPECT_EQ(f.exits, k.waits ? -1 : 0);
    f.clock.advance(300);
    EXPECT_EQ(f.stops, k.stops);
    EXPECT_EQ(f.exits, 0);
    EXPECT_FALSE(f.tray.initialised());
    EXPECT_TRUE(f.icon->calls.contains("destroy"));
  }
}

TEST(Tray, ClicksAndMenu) {
  Fixture f;
  f.icon->onLeftDown();
  EXPECT_EQ(f.shown, 1);
  f.icon->onRightDown();
  EXPECT_EQ(f.icon->calls.last(), "menu");
  EXPECT_EQ(f.shown, 1);
  EXPECT_EQ(TrayHandler::menuEntries(), QStringList({"Download BrimoVPN", "", "Show Window", "", "Quit"}));
  f.tray.runMenuEntry("Show Window");
  EXPECT_EQ(f.shown, 2);
}

TEST(Window, InitialSizeIsClamped) {
  struct Case {
    std::optional<QSize> area;
    QSize want;
  };
  // The expected sizes fit one rule: the area less 40 each way, held between 850x540 and 960x640.
  // So 930x640 gives 890x600, while 800x560 gives 760x520, raised to 850x540, wider than the area
  // itself. No area gives the upper limit.
  for (const Case& k : {Case{QSize(1920, 1040), QSize(960, 640)}, Case{QSize(1280, 680), QSize(960, 640)},
                        Case{QSize(800, 560), QSize(850, 540)}, Case{QSize(930, 640), QSize(890, 600)},
                        Case{std::nullopt, QSize(960, 640)}}) {
    EXPECT_EQ(WindowHandler::initialSize(k.area), k.want);
  }
}

}  // namespace
