/*
 * Tests the channel file, the stored domain lists and the boot sequence, mainly through tables of
 * cases. The boot cases pass replaceable steps to runBoot() and compare the recorded calls, the
 * error type and the locale; the last test runs the default steps against a real preferences file.
 * Environment variables, Conf and the boot registries are shared by the whole process, so tests
 * that change them put them back or clear them, and main() sets up a temporary data folder before
 * the first one runs.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/config/Conf.h"
#include "app/core/boot/Boot.h"
#include "app/core/boot/Channel.h"
#include "app/core/boot/DomainLists.h"
#include "app/core/locator/Registry.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/log/P.h"

namespace {

// A failed ASSERT here leaves only this helper; the calling test carries on and fails at its own
// checks.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// An unreadable file gives the same empty bytes as an empty one.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(Channel, FileContentsTable) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QByteArray contents;
    QString expected;
  };
  // Two limits are told apart. 51 letters are read but fail the pattern, while 250 spaces plus 7
  // letters would trim to a valid code and are refused only for being 257 bytes long. Blank is the
  // one case that gives an empty code instead of "prev".
  const Case cases[] = {
      {"padded", "  store_01-A \r\n", "store_01-A"},
      {"inner space", "ab cd", "prev"},
      {"blank", " \n\t ", ""},
      {"fifty", QByteArray(50, 'a'), QString(50, 'a')},
      {"fifty-one", QByteArray(51, 'a'), "prev"},
      {"too long", QByteArray(250, ' ') + "abcdefg", "prev"},  // 257 bytes: not read
      {"not utf-8", "ab\xff\xfe", "prev"},
  };
  for (const Case& c : cases) {
    const QString path = dir.path() + "/" + c.name + ".txt";
    writeFile(path, c.contents);
    EXPECT_EQ(readInstalledChannel("prev", path), c.expected) << c.name;
  }
  EXPECT_EQ(readInstalledChannel("prev", dir.path() + "/missing.txt"), "prev");
}

TEST(Channel, CommonDataFolderRule) {
  struct Case {
    const char* programData;
    const char* upper;
    QString expected;
  };
  // Each case sets one variable and removes the other. The last value ends in four separators of
  // both kinds, and all of them must go before the file name is added.
  const Case cases[] = {
      {"/srv/pd", nullptr, "/srv/pd/BrimoVPN/channel.txt"},
      {nullptr, "/srv/upper", "/srv/upper/BrimoVPN/channel.txt"},
      {"/srv/pd\\//\\", nullptr, "/srv/pd/BrimoVPN/channel.txt"},
  };
  for (const Case& c : cases) {
    c.programData ? qputenv("ProgramData", c.programData) : qunsetenv("ProgramData");
    c.upper ? qputenv("PROGRAMDATA", c.upper) : qunsetenv("PROGRAMDATA");
    EXPECT_EQ(installedChannelPath(), c.expected);
  }
  QTemporaryDir dir;
  qputenv("ProgramData", (dir.path() + "/").toUtf8());
  writeFile(dir.path() + "/BrimoVPN/channel.txt", "partner7\n");
  // Starting from an empty code shows that "partner7" really came from the file, by way of the
  // path, the read and the trimming of its line end.
  setInstalledChannel(QString());
  loadInstalledChannel();
  EXPECT_EQ(installedChannel(), "partner7");
  qunsetenv("ProgramData");
  qunsetenv("PROGRAMDATA");
}

TEST(DomainLists, StoredListsAreCleaned) {
  const QStringList builtin = Conf::builtinDomains();
  QJsonObject conf{
      {"domainloca", QJsonArray{"  a.example.net ", "https://b.example.org/path?q=1", "nodot", 5, builtin[1],
                                "a.example.net"}},
      {"domainList", QJsonArray{"https://lists.example.com/d.txt", "ftp://x.example/l", "https://",
                                " http://lists.example.com/e ", "https://lists.example.com/d.txt"}}};
  applyStoredDomainLists(QString::fromUtf8(QJsonDocument(conf).toJson()));
  // Traced from the input: the padded name is trimmed, the URL shrinks to its host, "nodot" and 5
  // are dropped, and the repeated name goes. builtin[1] was stored, so it stands ahead of the
  // other built-in domains, which follow in their own order.
  EXPECT_EQ(Conf::domainloca(),
            QStringList({"a.example.net", "b.example.org", builtin[1], builtin[0], builtin[2], builtin[3]}));
  // Five entries become two: the ftp address and the one without a host are dropped, and the
  // repeat is removed.
  EXPECT_EQ(Conf::domainList(),
            QStringList({"https://lists.example.com/d.txt", "http://lists.example.com/e"}));

  // Empty after cleaning, not JSON, not an object: the lists stay.
  for (const char* bad : {R"({"domainloca":["nodot", 1], "domainList": "x"})", "not json", "[1]"}) {
    applyStoredDomainLists(bad);
    EXPECT_EQ(Conf::domainloca().first(), "a.example.net");
    EXPECT_EQ(Conf::domainList().size(), 2);
  }
  // Conf outlives this test, so both lists are reset for the ones that follow.
  Conf::domainloca() = builtin;
  Conf::domainList().clear();
}

// A boot with every step recorded; each case changes some steps.
struct Recorder {
  QStringList calls;
  // The lambdas hold this recorder's address, so it must outlive the steps. The two locale
  // functions at the end leave no name in the list.
  BootSteps steps() {
    BootSteps s;
    s.loadInstalledChannel = [this] { calls << "channel"; };
    s.isAdmin = [this]() -> QCoro::Task<bool> {
      calls << "admin";
      co_return true;
    };
    s.repairPreferences = [this]() -> QCoro::Task<bool> {
      calls << "repair";
      co_return false;
    };
    s.initDatabase = [this] { calls << "database"; };
    s.registerControllers = [this] { calls << "controllers"; };
    s.readServerConf = [this] {
      calls << "domains";
      return std::optional<QString>();
    };
    s.hideWindow = [this] { calls << "hide"; };
    s.getLanguage = [this] {
      calls << "language";
      return QStringLiteral("en_US");
    };
    s.getTheme = [this] {
      calls << "theme";
      return QStringLiteral("dark");
    };
    s.startService = [this]() -> QCoro::Task<> {
      calls << "core";
      co_return;
    };
    s.platformLocale = [] { return QStringLiteral("ru_RU"); };
    s.localeForLanguage = defaultLocaleForLanguage;
    return s;
  }
};

TEST(BootOrder, StepsAndFailures) {
  const QStringList all = {"channel", "admin", "repair",   "database", "controllers",
                           "domains", "hide",  "language", "theme",    "core"};
  struct Case {
    const char* name;
    std::function<void(BootSteps&)> change;
    QStringList calls;
    // Empty means that the boot is expected to succeed.
    std::optional<BootErrorType> error;
    // Compared only for cases that expect no error.
    QString locale;
  };
  // A changed step replaces the recording one and so leaves no name: "not admin" lists only
  // "channel" although the admin check ran. The list therefore ends just before the failing step
  // and shows that nothing after it was called. The two controller cases fail in the same step,
  // yet "bad state" gives unknown and "Permission denied" gives storageAccess, so there the error
  // text decides.
  const Case cases[] = {
      {"clean", [](BootSteps&) {}, all, std::nullopt, "en_US"},
      {"not admin",
       [](BootSteps& s) { s.isAdmin = []() -> QCoro::Task<bool> { co_return false; }; },
       {"channel"},
       BootErrorType::noAdmin,
       ""},
      {"repair throws",
       [](BootSteps& s) {
         s.repairPreferences = []() -> QCoro::Task<bool> {
           throw std::runtime_error("store timed out");
           // Never reached, but it makes the lambda a coroutine. The exception is then kept in the
           // task and comes out at the co_await, as with a real asynchronous step.
           co_return false;
         };
       },
       {"channel", "admin"},
       BootErrorType::storageAccess,
       ""},
      {"database throws",
       [](BootSteps& s) { s.initDatabase = [] { throw std::runtime_error("cannot load library"); }; },
       {"channel", "admin", "repair"},
       BootErrorType::sqliteInit,
       ""},
      {"controllers throw",
       [](BootSteps& s) { s.registerControllers = [] { throw std::runtime_error("bad state"); }; },
       {"channel", "admin", "repair", "database"},
       BootErrorType::unknown,
       ""},
      {"controllers: permission",
       [](BootSteps& s) { s.registerControllers = [] { throw std::runtime_error("Permission denied"); }; },
       {"channel", "admin", "repair", "database"},
       BootErrorType::storageAccess,
       ""},
      {"hide and language fail",
       [](BootSteps& s) {
         // From here on failures must not stop the boot. With no stored language the locale comes
         // from the platform, "ru_RU", where the clean case has "en_US".
         s.hideWindow = [] { throw std::runtime_error("no window"); };
         s.getLanguage = []() -> QString { throw std::runtime_error("no language"); };
         s.getTheme = []() -> QString { throw std::runtime_error("no theme"); };
         s.startService = []() -> QCoro::Task<> {
           throw std::runtime_error("no core");
           co_return;
         };
       },
       {"channel", "admin", "repair", "database", "controllers", "domains"},
       std::nullopt,
       "ru_RU"},
  };
  for (const Case& c : cases) {
    Recorder r;
    BootSteps steps = r.steps();
    c.change(steps);
    const BootResult result = QCoro::waitFor(runBoot(steps));
    EXPECT_EQ(r.calls, c.calls) << c.name << ": " << r.calls.join(",").toStdString();
    EXPECT_EQ(result.error.has_value(), c.error.has_value()) << c.name;
    // The types are compared only when both exist; the check above has already reported a
    // mismatch.
    if (result.error && c.error) {
      EXPECT_EQ(result.error->type, *c.error) << c.name;
    }
    if (!c.error) {
      EXPECT_EQ(result.locale, c.locale) << c.name;
    }
  }
}

TEST(BootOrder, NoAdminLeavesEverythingUntouched) {
  QTemporaryDir dir;
  const QByteArray oldAppData = qgetenv("BRIMO_APPDATA_DIR");
  qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
  PreferencesFile::forget();
  const QString prefs = PreferencesFile::defaultFilePath();
  // Not valid JSON, so a repair would have to rewrite it. That makes the file a witness of whether
  // the repair step ran.
  writeFile(prefs, "{garbage");
  bool database = false, controller = false;
  BootHooks::instance().initDatabase = [&] { database = true; };
  BootControllers::clear();
  BootControllerRegistrar reg(BootOrder::AppController, "AppController",
                              [&](ServiceLocator&) { controller = true; });

  BootSteps steps = defaultBootSteps();
  steps.isAdmin = []() -> QCoro::Task<bool> { co_return false; };
  steps.initDatabase = BootHooks::instance().initDatabase;
  const BootResult result = QCoro::waitFor(runBoot(steps));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->type, BootErrorType::noAdmin);
  EXPECT_EQ(result.error->message, "Process is not running with administrator privileges");
  EXPECT_FALSE(database);
  EXPECT_FALSE(controller);
  EXPECT_EQ(readFile(prefs), "{garbage");
  // A repair would also have left a ".corrupt." backup beside the file. Only files are listed, so
  // folders do not matter.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"shared_preferences.json"}));

  // The same boot as administrator repairs the file and registers the controller.
  steps.isAdmin = []() -> QCoro::Task<bool> { co_return true; };
  const BootResult ok = QCoro::waitFor(runBoot(steps));
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(database);
  EXPECT_TRUE(controller);
  // The 8 bytes decode as UTF-8 but do not parse, and with no zero among the odd-numbered bytes,
  // where 8 / 6 = 1 is needed, they are not taken for UTF-16. Nothing can be recovered, so the
  // file starts afresh.
  EXPECT_EQ(readFile(prefs), "{}");
  // The registered controller and the database hook refer to local variables of this test, so both
  // must be gone before it returns.
  BootControllers::clear();
  BootHooks::instance().initDatabase = nullptr;
  PreferencesFile::forget();
  qputenv("BRIMO_APPDATA_DIR", oldAppData);
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir logs;
  qputenv("BRIMO_APPDATA_DIR", logs.path().toUtf8());
  // QCoro::waitFor() runs an event loop, which needs an application object.
  QCoreApplication app(argc, argv);
  P::info("boot tests start");  // fixes the log folder before cases change BRIMO_APPDATA_DIR
  P::flush();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
