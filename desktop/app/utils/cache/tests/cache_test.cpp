/*
 * Checks the preferences through Cache::P against a real file in a temporary folder. Each test
 * starts with a fresh folder and no loaded store; calling PreferencesFile::forget() in the middle
 * of a test stands for a restart of the application, since the next access reads the file again.
 */
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/utils/cache/Cache.h"
#include "app/utils/cache/PreferencesFile.h"

namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store is dropped, because a store fixes its file path when instance() creates
    // it.
    qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
    PreferencesFile::forget();
  }
  // Otherwise the next user would get a store that points into the deleted folder.
  void TearDown() override { PreferencesFile::forget(); }
  QTemporaryDir dir;
};

TEST_F(CacheTest, AbsentEmptyAndRemovedValues) {
  const QString key = keyPrefix + "APP_LANGUAGE";
  EXPECT_EQ(QCoro::waitFor(Cache::P.getData(key)), std::nullopt);
  QCoro::waitFor(Cache::P.removeData(keyPrefix + "NEVER_STORED"));  // no error
  QCoro::waitFor(Cache::P.saveData(key, ""));
  EXPECT_EQ(QCoro::waitFor(Cache::P.getData(key)), QString(""));
  QCoro::waitFor(Cache::P.saveData(key, "ru"));
  EXPECT_EQ(Cache::P.getDataNow(key), QString("ru"));
  // The session store's keys live beside the prefixed ones without clashing.
  PreferencesFile::instance().setString("device_id", "d1");
  // The stored key is device_id, the one asked for is V_device_id, so nothing is found.
  EXPECT_EQ(Cache::P.getDataNow(keyPrefix + "device_id"), std::nullopt);
  QCoro::waitFor(Cache::P.removeData(key));
  EXPECT_EQ(Cache::P.getDataNow(key), std::nullopt);
}

TEST_F(CacheTest, ValuesSurviveARestart) {
  Cache::P.saveDataNow("V_DD_CONF", R"({"domainloca":["a.example"]})");
  PreferencesFile::forget();
  // The in-memory copy is gone, so this value can only come from disk.
  EXPECT_EQ(Cache::P.getDataNow("V_DD_CONF"), QString(R"({"domainloca":["a.example"]})"));
  QFile f(PreferencesFile::defaultFilePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().startsWith("{"));
}

TEST_F(CacheTest, DamagedFileIsAFormatErrorAndStaysUntouched) {
  // Includes an object that is never closed and valid JSON that is an array: both must be format
  // errors.
  for (const char* content : {"{\"V_A\": \"x\"", "[1,2]", ""}) {
    PreferencesFile::forget();
    QFile f(PreferencesFile::defaultFilePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    try {
      Cache::P.getDataNow("V_A");
      ADD_FAILURE() << "no error for " << content;
    } catch (const PreferencesError& e) {
      EXPECT_TRUE(e.isFormatError()) << e.what();
    }
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The failed read must leave the bytes as they were.
    EXPECT_EQ(f.readAll(), QByteArray(content));
  }
}

}  // namespace

// QCoro::waitFor() may run an event loop, which needs an application object.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
