// The screen controllers' start-up hooks: the settings hook fixes the theme
// and reads launch at log-on; the sign-in hooks write their log lines.
#include <QCoreApplication>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/global/modules/ScreenHooks.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/log/P.h"
#include "platform/autostart/LaunchAtStartup.h"

namespace {

void ensureApp() {
  // QCoreApplication keeps references to argc and argv, so they are static and outlive this call.
  // The application is created once and shared by the tests.
  static int argc = 1;
  static char name[] = "screen_hooks_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir.isValid());
    // Both variables point into this test's own temporary directory and are set before the test
    // body uses the cache or the launch facility.
    qputenv("BRIMO_APPDATA_DIR", (dir.path() + "/appdata").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    PreferencesFile::forget();
    P::setRemoteWriter([this](const UILogRecord& r) { lines << r.level + " " + r.message; });
  }
  void TearDown() override {
    // The writer captures this fixture, so it is removed before the fixture is destroyed.
    P::setRemoteWriter({});
    PreferencesFile::forget();
  }
  QTemporaryDir dir;
  QStringList lines;
};

TEST_F(Hooks, SettingsReplacesAStoredLightThemeWithDark) {
  const QString key = keyPrefix + "APP_THEME";
  // Covers a wrong, an empty, an unknown and an already correct value; the stored text is printed
  // when a check fails.
  for (const char* stored : {"light", "", "system", "dark"}) {
    Cache::P.saveDataNow(key, stored);
    EXPECT_EQ(ScreenHooks::getTheme(), "dark");
    EXPECT_EQ(Cache::P.getDataNow(key), QString("dark")) << stored;
  }
  // With the key gone, getTheme has to create it and not merely replace a value.
  Cache::P.removeDataNow(key);
  EXPECT_EQ(ScreenHooks::getTheme(), "dark");
  EXPECT_EQ(Cache::P.getDataNow(key), QString("dark"));
}

TEST_F(Hooks, SettingsOnInitSetsBothFieldsOnTheNextTurn) {
  Cache::P.saveDataNow(keyPrefix + "APP_THEME", "light");
  // Launch at log-on already on for this executable.
  platform::LaunchAtStartup& l = ScreenHooks::launchAtStartup();
  ASSERT_TRUE(l.setup("BrimoVPN", QCoreApplication::applicationFilePath()));
  // Turned on beforehand, so the true expected below comes from the facility's state.
  ASSERT_TRUE(l.enable());

  QObject controller;
  QString theme = "unset";
  // Empty means the setter has not been called, which a plain bool could not tell from false.
  std::optional<bool> autoStart;
  ScreenHooks::settingsOnInit(
      &controller, [&](const QString& t) { theme = t; }, [&](bool on) { autoStart = on; });
  EXPECT_EQ(theme, "unset");  // not waited for
  // Waiting for autoStart is enough, since the same job sets the theme before it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return autoStart.has_value(); }, 5000));
  EXPECT_EQ(theme, "dark");
  EXPECT_EQ(autoStart, true);
  EXPECT_EQ(Cache::P.getDataNow(keyPrefix + "APP_THEME"), QString("dark"));
  // The facility now names this program; the settings switch uses it.
  EXPECT_EQ(l.appName(), "BrimoVPN");
  EXPECT_EQ(l.appPath(), QCoreApplication::applicationFilePath());

  ASSERT_TRUE(l.disable());
  // Without this reset the next wait would end at once on the earlier true.
  autoStart.reset();
  // Also shows that an empty theme setter is skipped and the auto-start step still runs.
  ScreenHooks::settingsOnInit(&controller, {}, [&](bool on) { autoStart = on; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return autoStart.has_value(); }, 5000));
  EXPECT_EQ(autoStart, false);
}

TEST_F(Hooks, AClosedSettingsControllerGetsNothing) {
  auto controller = std::make_unique<QObject>();
  bool called = false;
  ScreenHooks::settingsOnInit(
      controller.get(), [&](const QString&) { called = true; }, [&](bool) { called = true; });
  // Destroyed before the event loop turns, so the queued job loses its context object and is
  // dropped.
  controller.reset();
  // Hooks run in the order they were set: once a later one ran, the first had its turn.
  QObject later;
  bool laterCalled = false;
  ScreenHooks::settingsOnInit(&later, {}, [&](bool) { laterCalled = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return laterCalled; }, 5000));
  EXPECT_FALSE(called);
}

TEST_F(Hooks, SignInWritesItsLines) {
  ScreenHooks::loginOnInit();
  ScreenHooks::loginOnClose();
  ScreenHooks::userinfoOnInit();
  ScreenHooks::webOnInit();
  // The user info and web hooks are empty, so two lines are expected from four calls. Each entry
  // is the record's level, a space and the message, as the writer in SetUp joins them.
  EXPECT_EQ(lines, QStringList({"INFO loginnnnnn", "INFO loginnnnnnonCloseonCloseonCloseonClose"}));
}

}  // namespace
