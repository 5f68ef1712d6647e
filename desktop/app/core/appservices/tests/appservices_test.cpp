// The real program's database step: an unusable database folder is the
// SQLite boot error and starts nothing else; an openable one configures the
// API facade over the one owner's services.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/appservices/AppServices.h"
#include "app/core/boot/Boot.h"
#include "app/core/services/Api.h"
#include "app/utils/sql/Dbase.h"

namespace {

// Replaces the steps around the database with fixed answers but leaves initDatabase as
// defaultBootSteps() gives it, since that is the step under test.
BootSteps steps() {
  BootSteps s = defaultBootSteps();
  s.loadInstalledChannel = {};
  s.isAdmin = []() -> QCoro::Task<bool> { co_return true; };
  s.repairPreferences = []() -> QCoro::Task<bool> { co_return false; };
  s.registerControllers = [] {};
  s.readServerConf = [] { return std::optional<QString>(); };
  s.getLanguage = [] { return QString("en_US"); };
  s.getTheme = [] { return QString("dark"); };
  s.startService = []() -> QCoro::Task<> { co_return; };
  return s;
}

TEST(BootDatabaseStep, OpensTheDatabaseOrFailsTheBoot) {
  // QCoreApplication keeps referring to argc and argv, so they must outlive it.
  static int argc = 1;
  static char name[] = "appservices_test";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
  ASSERT_TRUE(steps().initDatabase) << "the real program sets the database step";

  // A file where the database folder belongs.
  QFile blocker(dir.path() + "/databases");
  // A plain file with this name keeps a folder of the same name from being made, so opening the
  // database fails.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  sql::Dbase::instance().setAppSupportDir(dir.path());
  sql::Dbase::instance().setDeviceIdSource([] { return QString("device-boot-db-0001"); });
  // The failing boot has to come first: the services are process-wide, and once start() has
  // succeeded it returns at once without opening anything.
  const BootResult failed = QCoro::waitFor(runBoot(steps()));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->type, BootErrorType::sqliteInit);
  // The throw leaves start() before it configures the API facade or sets its started flag, so the
  // next boot can run the whole step again.
  EXPECT_FALSE(AppServices::instance().started());
  EXPECT_FALSE(services::Api::isConfigured());

  ASSERT_TRUE(QFile::remove(dir.path() + "/databases"));
  const BootResult ok = QCoro::waitFor(runBoot(steps()));
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(AppServices::instance().started());
  EXPECT_TRUE(services::Api::isConfigured());
  EXPECT_TRUE(QFile::exists(dir.path() + "/databases/brimo_3.db"));
  // Closed here, before the temporary folder is removed at the end of the scope with the database
  // file in it.
  sql::Dbase::instance().close();
}

}  // namespace
