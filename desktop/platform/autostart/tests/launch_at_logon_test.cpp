// The launch-at-log-on stand-in: the entry's Exec line, and switching the
// entry on and off in a private XDG config folder.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/autostart/LaunchAtLogon.h"

using platform::LaunchAtLogon;

namespace {

// Each test gets its own temporary folder as the XDG config home, so entries are written there and
// not in the autostart folder of the account running the tests.
class LaunchAtLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    saved = qEnvironmentVariable("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  }
  void TearDown() override { qputenv("XDG_CONFIG_HOME", saved.toUtf8()); }
  // A missing or unreadable entry comes back as an empty array, so a later contains() check simply
  // fails.
  QByteArray entry(const LaunchAtLogon& l) {
    QFile f(l.entryPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QTemporaryDir dir;
  QString saved;
};

// Escaping happens in two layers. A double quote in the path is first escaped for the quoted
// argument, then that backslash is doubled for the string value, so the file holds two backslashes
// before the quote. A backslash in the path therefore ends up as four. A percent sign is doubled
// because a single one starts a field code in Exec.
TEST(LaunchAtLogonExec, PathsAreQuotedAndEscaped) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/BrimoVPN/desktop", "\"/opt/BrimoVPN/desktop\""},
      {"/opt/Brimo VPN/desktop", "\"/opt/Brimo VPN/desktop\""},
      {"/opt/a\"b/$HOME/`x`", "\"/opt/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/100%/app", "\"/opt/100%%/app\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/new\nline", "\"/opt/new line\""},  // a new line would start another key
  };
  for (const Case& c : cases) EXPECT_EQ(LaunchAtLogon::execLine(c.path).toStdString(), c.exec) << c.path;
}

TEST_F(LaunchAtLogonTest, SwitchesOnAndOffAndReadsTheState) {
  QFile exe(dir.path() + "/my app");
  ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.close();
  LaunchAtLogon l;
  // The folder "sub" is never created, so the ".." has to be resolved in the path text; looking it
  // up on disk would fail.
  l.setup("BrimoVPN", dir.path() + "/sub/../my app");
  EXPECT_EQ(l.executable(), dir.path() + "/my app") << "the resolved path";
  EXPECT_EQ(l.entryPath(), dir.path() + "/autostart/BrimoVPN.desktop");
  EXPECT_FALSE(l.isEnabled()) << "setting up switches nothing on";
  EXPECT_FALSE(QFile::exists(l.entryPath()));

  QString error;
  ASSERT_TRUE(l.enable(&error)) << error.toStdString();
  EXPECT_TRUE(l.isEnabled());
  const QByteArray body = entry(l);
  EXPECT_TRUE(body.contains("Name=BrimoVPN\n"));
  EXPECT_TRUE(body.contains(("Exec=\"" + dir.path() + "/my app\"\n").toUtf8())) << body.toStdString();
  ASSERT_TRUE(l.enable(&error)) << "twice is fine";

  ASSERT_TRUE(l.disable(&error));
  EXPECT_FALSE(l.isEnabled());
  EXPECT_TRUE(l.disable(&error)) << "nothing to remove";
}

TEST_F(LaunchAtLogonTest, AnEntryOfAnotherProgramOrSwitchedOffIsNotOn) {
  LaunchAtLogon l;
  l.setup("BrimoVPN", "/opt/brimo/desktop");
  // QFile does not create folders, so the autostart folder must exist before the lambda writes
  // into it.
  QDir().mkpath(dir.path() + "/autostart");
  const auto write = [&](const QByteArray& text) {
    QFile f(l.entryPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  write("[Desktop Entry]\nType=Application\nExec=\"/tmp/other\"\n");
  EXPECT_FALSE(l.isEnabled());
  write("[Desktop Entry]\nExec=\"/opt/brimo/desktop\"\nHidden=true\n");
  EXPECT_FALSE(l.isEnabled());
  // This differs from the text before it only by the missing Hidden key, which shows that
  // Hidden=true alone turned the entry off.
  write("[Desktop Entry]\nExec=\"/opt/brimo/desktop\"\n");
  EXPECT_TRUE(l.isEnabled());

  LaunchAtLogon unset;
  QString error;
  EXPECT_FALSE(unset.enable(&error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
