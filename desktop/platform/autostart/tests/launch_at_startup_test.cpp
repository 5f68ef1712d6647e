/*
 * Drives LaunchAtStartup against real desktop entry files in a temporary XDG config folder. The
 * tests go through setup() first, because every other operation depends on the name and path it
 * accepts. They then compare what enable() and disable() leave on disk with what isEnabled()
 * reports, and also plant hand-written entries to see how foreign content is judged. Rejected
 * names and paths must leave the object unconfigured and the folder without files.
 */
#include "platform/autostart/LaunchAtStartup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using platform::LaunchAtStartup;

namespace {

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    saved = qEnvironmentVariable("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  }
  void TearDown() override { qputenv("XDG_CONFIG_HOME", saved.toUtf8()); }
  QString read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Creates the parent folder first, since the entry may be planted before enable() has ever run.
  // WriteOnly on its own truncates, so a second call replaces the earlier text completely.
  void write(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
  }
  QTemporaryDir dir;
  QString saved;
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  LaunchAtStartup l;
  ASSERT_TRUE(l.setup("BrimoVPN", "/opt/brimo/desktop"));
  EXPECT_EQ(l.entryPath(), dir.path() + "/autostart/BrimoVPN.desktop");
  EXPECT_FALSE(l.isEnabled());
  EXPECT_TRUE(l.disable());  // nothing to remove is not a failure

  ASSERT_TRUE(l.enable());
  EXPECT_TRUE(l.isEnabled());
  const QString text = read(l.entryPath());
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
  // The newlines on both sides make this match a whole line, so extra text before the key or after
  // the closing quote would fail.
  EXPECT_TRUE(text.contains("\nExec=\"/opt/brimo/desktop\"\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nName=BrimoVPN\n"));

  ASSERT_TRUE(l.disable());
  EXPECT_FALSE(l.isEnabled());
  EXPECT_FALSE(QFile::exists(l.entryPath()));
}

TEST_F(Autostart, AnEntryForAnotherProgramOrHiddenIsOff) {
  LaunchAtStartup l;
  ASSERT_TRUE(l.setup("BrimoVPN", "/opt/brimo/desktop"));
  write(l.entryPath(), "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/other\"\n");
  EXPECT_FALSE(l.isEnabled());
  write(l.entryPath(), "[Desktop Entry]\nExec=\"/opt/brimo/desktop\"\nHidden=true\n");
  EXPECT_FALSE(l.isEnabled());
  // An Exec key in another group does not count.
  write(l.entryPath(), "[Desktop Action x]\nExec=\"/opt/brimo/desktop\"\n");
  EXPECT_FALSE(l.isEnabled());
  // Enabling replaces what was there.
  ASSERT_TRUE(l.enable());
  EXPECT_TRUE(l.isEnabled());
  // The same entry moved to another install is off for this one.
  LaunchAtStartup moved;
  // The same name gives the same entry file, so only the differing Exec path can make this object
  // report off.
  ASSERT_TRUE(moved.setup("BrimoVPN", "/home/u/brimo/desktop"));
  EXPECT_FALSE(moved.isEnabled());
}

TEST_F(Autostart, PathsAreQuotedAsTheEntryFormatNeeds) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/Brimo VPN/desktop", "\"/opt/Brimo VPN/desktop\""},
      {"/opt/a\"b/desktop", "\"/opt/a\\\\\"b/desktop\""},
      {"/opt/$HOME/desktop", "\"/opt/\\\\$HOME/desktop\""},
      {"/opt/a`b`/desktop", "\"/opt/a\\\\`b\\\\`/desktop\""},
      {"/opt/a\\b/desktop", "\"/opt/a\\\\\\\\b/desktop\""},
  };
  for (const Case& c : cases) {
    // One backslash in the path must appear as four in the file. Enabling and reading back
    // afterwards checks that isEnabled() recognises the escaped form that enable() wrote, not just
    // plain paths.
    EXPECT_EQ(LaunchAtStartup::execLine(c.path).toStdString(), c.exec) << c.path;
    LaunchAtStartup l;
    ASSERT_TRUE(l.setup("BrimoVPN", c.path));
    ASSERT_TRUE(l.enable()) << c.path;
    EXPECT_TRUE(l.isEnabled()) << c.path;
  }
}

TEST_F(Autostart, NamesThatAreNoFileNameLeaveItUnconfigured) {
  for (const char* name : {"", " ", "..", ".", "a/b", "../x", "a\nb"}) {
    LaunchAtStartup l;
    EXPECT_FALSE(l.setup(name, "/opt/brimo/desktop")) << name;
    EXPECT_FALSE(l.configured());
    EXPECT_FALSE(l.enable());
    EXPECT_FALSE(l.isEnabled());
    // Unconfigured is a failure here, unlike a configured object with no entry to remove, where
    // disable() answers true.
    EXPECT_FALSE(l.disable());
  }
  LaunchAtStartup l;
  // A line break in the path would end the Exec line and let the rest be read as a key of its own,
  // so setup() must refuse it.
  EXPECT_FALSE(l.setup("BrimoVPN", "/opt/x\nExec=evil"));
  EXPECT_FALSE(l.configured());
  EXPECT_TRUE(QDir(dir.path() + "/autostart").entryList(QDir::Files).isEmpty());
}

}  // namespace
