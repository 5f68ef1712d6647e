// A fresh application folder (preferences, database) and empty controllers
// for each test, with the translation tables in en_US.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <optional>

#include <gtest/gtest.h>

#include "app/i18n/AppTranslation.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/sql/Dbase.h"

namespace ctltest {

// The application object lives on after this call, and Qt keeps references to argc and argv for as
// long as it does, so all three are static. When an instance already exists it is reused.
inline void ensureApp() {
  static int argc = 1;
  static char name[] = "controllers_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs a coroutine to its end from plain test code by spinning a local event loop, then hands back
// its result or rethrows its exception in the caller, so EXPECT_THROW works around it.
template <class T>
T run(QCoro::Task<T>&& task) {
  QEventLoop loop;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr failure;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out = true;
      } else {
        out = co_await std::move(task);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto t = body();
  // A task that never suspends has already called quit() on a loop that was not running. Entering
  // exec() then would block for good.
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    // Drops the cached preferences and closes the shared database left by an earlier test before
    // pointing both at fresh storage.
    PreferencesFile::forget();
    QFile::remove(PreferencesFile::defaultFilePath());
    sql::Dbase::instance().close();
    sql::Dbase::instance().setAppSupportDir(dir.path());
    sql::Dbase::instance().setDeviceIdSource([] { return QString("device-ctl-test-0001"); });
    Tr::setLocale("en_US");
  }
  void TearDown() override {
    sql::Dbase::instance().close();
    PreferencesFile::forget();
    QFile::remove(PreferencesFile::defaultFilePath());
  }
  // Destroyed after TearDown, so the database is closed before its folder is deleted.
  QTemporaryDir dir;
};

}  // namespace ctltest
