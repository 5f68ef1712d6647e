/*
 * Checks the lookup order and the shipped values against the real settings code, using a settings
 * file in the temporary folder. The file's name is put in the environment during static
 * initialisation, before a test body can read a setting. The shipped values are only seen while
 * the surrounding environment does not set those keys.
 */
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/config/Conf.h"

namespace {

constexpr conf::Key kProbe{"BRIMO_TEST_PROBE_KEY", "shipped"};
constexpr conf::Key kNumber{"BRIMO_TEST_NUMBER_KEY", "35999"};

// A file of this run's own: runs of this test in parallel must not share
// the one beside the program.
[[maybe_unused]] const bool g_own_file = [] {
  qputenv("BRIMO_DESKTOP_SETTINGS_FILE", (QDir::tempPath() + "/brimo-conf-test-" +
                                          QString::number(QCoreApplication::applicationPid()) + ".settings")
                                             .toLocal8Bit());
  return true;
}();

// Puts a settings file in place for one scope. Parsed values are cached, so both writing and
// removing the file need a reload() to take effect.
struct SettingsFile {
  explicit SettingsFile(const QByteArray& text) {
    QFile f(conf::settingsFilePath());
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    conf::reload();
  }
  ~SettingsFile() {
    QFile::remove(conf::settingsFilePath());
    conf::reload();
  }
};

TEST(Conf, EnvironmentThenFileThenShippedDefault) {
  // This lookup already caches the state without a file, so "from-file" below also depends on the
  // reload in SettingsFile.
  EXPECT_EQ(conf::value(kProbe), "shipped");
  // The spaces around the first key and value are trimmed; the comment and the line without '='
  // leave no entry.
  SettingsFile file(
      "# deployment\nBRIMO_TEST_PROBE_KEY = from-file \nBRIMO_TEST_NUMBER_KEY=notanumber\nbroken line\n");
  EXPECT_EQ(conf::value(kProbe), "from-file");
  EXPECT_EQ(conf::intValue(kNumber), 35999);  // unreadable number: the shipped one
  // Set while the file still holds both keys, which shows that the environment wins.
  qputenv("BRIMO_TEST_PROBE_KEY", "from-env");
  qputenv("BRIMO_TEST_NUMBER_KEY", "40001");
  EXPECT_EQ(conf::value(kProbe), "from-env");
  EXPECT_EQ(conf::intValue(kNumber), 40001);
  qunsetenv("BRIMO_TEST_PROBE_KEY");
  qunsetenv("BRIMO_TEST_NUMBER_KEY");
}

TEST(Conf, ShippedDeploymentValues) {
  EXPECT_EQ(Conf::builtinDomains().size(), 4);
  EXPECT_EQ(Conf::domainloca(), Conf::builtinDomains());
  EXPECT_TRUE(Conf::domainList().isEmpty());
  const QString pk = Conf::SERVER_SIGN_PK_B64();
  // 32 bytes make 11 base64 groups of 4 characters, the last one padded: 44.
  EXPECT_EQ(pk.size(), 44);
  EXPECT_EQ(QByteArray::fromBase64(pk.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size(), 32);
  EXPECT_EQ(Conf::networkProbeTargets(),
            QStringList({"223.5.5.5:53", "119.29.29.29:53", "1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(Conf::controlBaseUrl(), "http://127.0.0.1:35999");
  qputenv("BRIMO_CONTROL_PORT", "41234");
  EXPECT_EQ(Conf::controlBaseUrl(), "http://127.0.0.1:41234");
  qunsetenv("BRIMO_CONTROL_PORT");
  EXPECT_EQ(Conf::APP_VERSION, "1.3.20");
}

}  // namespace
