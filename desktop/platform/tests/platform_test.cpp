/*
 * Checks the platform functions against the real system: the effective user, the entries of /proc
 * and the environment. The folder test changes variables of the whole process and unsets them at
 * its end, so values set beforehand are not restored.
 */
#include "platform/Platform.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Platform, AdministratorMatchesEffectiveUser) {
  QString error;
  const bool admin = platform::isAdministrator(&error);
  if (geteuid() == 0) {
    EXPECT_TRUE(admin);
  }
  if (!admin) {
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();  // the check itself ran
  }
}

TEST(Platform, ProcessListNamesThisProgram) {
  // The kernel keeps only 15 characters of a process name, so a longer program name must be cut to
  // match.
  const QString self = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).fileName().left(15);
  EXPECT_TRUE(platform::processNames().contains(self));
  const platform::ProcessQuery q = platform::queryProcesses(self);
  EXPECT_EQ(q.exitCode, 0);
  EXPECT_TRUE(q.output.startsWith("\"" + self + "\",\"")) << q.output.toStdString();
  EXPECT_TRUE(platform::queryProcesses("no-such-program.exe").output.isEmpty());
}

TEST(Platform, FoldersFollowEnvironment) {
  QTemporaryDir tmp;
  // Neither level exists yet, so the isDir check below proves that the call creates the whole
  // path.
  const QString app = tmp.path() + "/app/data";
  qputenv("BRIMO_APPDATA_DIR", app.toUtf8());
  EXPECT_EQ(platform::appDataDir(), app);
  EXPECT_TRUE(QFileInfo(app).isDir());
  qunsetenv("BRIMO_APPDATA_DIR");

  struct Case {
    const char* programData;
    const char* upper;
    const char* expected;
  };
  // In order: ProgramData wins over PROGRAMDATA, which wins over the fixed default.
  const Case cases[] = {
      {"/pd", "/other", "/pd"},
      {nullptr, "/upper", "/upper"},
      {nullptr, nullptr, "/var/lib"},
  };
  for (const Case& c : cases) {
    c.programData ? qputenv("ProgramData", c.programData) : qunsetenv("ProgramData");
    c.upper ? qputenv("PROGRAMDATA", c.upper) : qunsetenv("PROGRAMDATA");
    EXPECT_EQ(platform::commonAppDataRoot(), QString(c.expected));
  }
  qunsetenv("ProgramData");
  qunsetenv("PROGRAMDATA");
}
