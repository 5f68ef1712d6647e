// The settings file and its environment overrides, as the core reads them
// and as a program beside the core (GetFor) reads the same file.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimo-settings-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    unsetenv("BRIMO_CORE_SETTINGS_FILE");
    unsetenv("BRIMO_TEST_KEY");
  }
  void TearDown() override {
    unsetenv("BRIMO_CORE_SETTINGS_FILE");
    unsetenv("BRIMO_TEST_KEY");
    settings::Reload();
    fs::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream(dir_ / "brimocore.settings", std::ios::trunc) << text; }
  fs::path dir_;
};

TEST_F(Settings, FileLinesEnvironmentAndDefaults) {
  Write("# comment\n  BRIMO_TEST_KEY =  from-file \r\nBROKEN LINE\nBRIMO_OTHER=1\nBRIMO_OTHER=2\n");
  EXPECT_EQ(settings::GetFor(dir_.string(), "BRIMO_TEST_KEY", "def"), "from-file");
  EXPECT_EQ(settings::GetFor(dir_.string(), "BRIMO_OTHER", "def"), "2");  // the last line wins
  EXPECT_EQ(settings::GetFor(dir_.string(), "BROKEN LINE", "def"), "def");
  EXPECT_EQ(settings::GetFor(dir_.string(), "BRIMO_MISSING", "def"), "def");
  setenv("BRIMO_TEST_KEY", "from-env", 1);
  EXPECT_EQ(settings::GetFor(dir_.string(), "BRIMO_TEST_KEY", "def"), "from-env");
  EXPECT_EQ(settings::GetFor((dir_ / "nowhere").string(), "BRIMO_TEST_KEY", "def"), "from-env");
  unsetenv("BRIMO_TEST_KEY");
  EXPECT_EQ(settings::GetFor((dir_ / "nowhere").string(), "BRIMO_TEST_KEY", "def"), "def");
}

// The running program's file is read once (until Reload); a program beside
// the core sees every change at once. The file's path can be a setting.
TEST_F(Settings, CachedForTheProgramFreshForTheNeighbour) {
  Write("BRIMO_TEST_KEY=one\n");
  setenv("BRIMO_CORE_SETTINGS_FILE", (dir_ / "brimocore.settings").c_str(), 1);
  settings::Reload();
  EXPECT_EQ(settings::Get("BRIMO_TEST_KEY", "def"), "one");
  EXPECT_EQ(settings::GetFor("/nonexistent", "BRIMO_TEST_KEY", "def"), "one");
  Write("BRIMO_TEST_KEY=two\nBRIMO_PORT_KEY=12x\n");
  EXPECT_EQ(settings::Get("BRIMO_TEST_KEY", "def"), "one");
  EXPECT_EQ(settings::GetFor("/nonexistent", "BRIMO_TEST_KEY", "def"), "two");
  settings::Reload();
  EXPECT_EQ(settings::Get("BRIMO_TEST_KEY", "def"), "two");
  EXPECT_EQ(settings::GetInt("BRIMO_PORT_KEY", 7), 7);  // not a number: the default
}

}  // namespace
