// The settings page's operations: the update-check reply table, the legal
// texts' language, the log upload's cap and failures, the invite text and
// the launch-at-log-on switch reading the state back.
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/global/modules/ScreenHooks.h"
#include "app/modules/account/SettingsController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "platform/autostart/LaunchAtStartup.h"
#include "platform/urlopen/UrlOpener.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/i18n/AppTranslation.h"
#include <QDir>
#include <QFile>

using ctltest::run;
using Json = ctl::Json;

namespace {

// Drives a SettingsController through its public calls and judges it by the toasts, signals and
// requests that come out. SetUp rebuilds the service locator for each test and replaces the
// controller's post hook with one that records the call, then throws or answers with reply. A test
// therefore sets reply, failOn and failCode first, runs one operation, and reads sent and toasts()
// afterwards. These fields last for the whole test, so a table test must set or clear what it
// relies on in each row.
class Settings : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
    run(VpnController::to()->_bootstrap());
    s = std::make_unique<SettingsController>();
    s->post = [this](const QString& path, Json body) -> QCoro::Task<Json> {
      sent.emplace_back(path, body);
      // The call is recorded before the throw, so a refused request still shows up in sent with
      // its full body.
      if (failOn == path) throw net::ApiException(failCode, "refused");
      co_return reply;
    };
  }
  void TearDown() override {
    // The locator does not own this controller, so it is destroyed by hand while the controllers
    // it works with are still registered.
    s.reset();
    Navigation::nested()->clear();
    ServiceLocator::instance().reset();
    Fixture::TearDown();
  }
  QStringList toasts() const {
    QStringList out;
    // Joins the toast's kind and its text, as in "error:...", so one comparison checks both, as
    // well as the number and order of toasts.
    for (const auto& a : *toastSpy) out << a[0].toString() + ":" + a[1].toString();
    return out;
  }
  std::unique_ptr<SettingsController> s;
  std::vector<std::pair<QString, Json>> sent;
  Json reply = Json::object();
  QString failOn;
  qint64 failCode = 0;
  // Created with the fixture object, before SetUp runs, so toasts raised during SetUp would be
  // counted too.
  std::unique_ptr<QSignalSpy> toastSpy =
      std::make_unique<QSignalSpy>(&UiFeedback::instance(), &UiFeedback::toast);
};

// Only a JSON boolean true offers an update: the string "true" and the number 1 both count as up
// to date. The build may be text or a number, and an empty one adds no suffix. A missing latest
// still gives an offer, with an empty version text.
TEST_F(Settings, UpdateCheckReplyTable) {
  struct Case {
    Json reply;
    const char* latest;  // nullptr: "已是最新版本"
  } cases[] = {
      {{{"hasUpdate", false}}, nullptr},
      {Json::object(), nullptr},
      {{{"hasUpdate", "true"}, {"latest", "9.0.0"}}, nullptr},
      {{{"hasUpdate", 1}, {"latest", "9.0.0"}}, nullptr},
      {{{"hasUpdate", true}, {"latest", "1.4.0"}, {"build", ""}}, "1.4.0"},
      {{{"hasUpdate", true}, {"latest", "1.4.0"}, {"build", "7"}}, "1.4.0 (build 7)"},
      {{{"hasUpdate", true}, {"latest", "1.4.0"}, {"build", 7}}, "1.4.0 (build 7)"},
      {{{"hasUpdate", true}}, ""},
  };
  for (const Case& c : cases) {
    toastSpy->clear();
    reply = c.reply;
    QSignalSpy offered(s.get(), &SettingsController::updateOffered);
    run(s->checkUpdate());
    // The list of sent calls is not cleared between rows, so the newest entry is the one this row
    // made.
    EXPECT_EQ(sent.back().first, services::ApiPaths::deviceCheckVersion);
    EXPECT_EQ(sent.back().second, Json::object());
    EXPECT_FALSE(UiFeedback::instance().busy());
    // This tests the pointer, not the text: the last row's empty string is not null and so expects
    // an offer.
    if (!c.latest) {
      EXPECT_EQ(offered.count(), 0) << c.reply.dump();
      EXPECT_EQ(toasts(), QStringList{"info:已是最新版本"}) << c.reply.dump();
    } else {
      ASSERT_EQ(offered.count(), 1) << c.reply.dump();
      EXPECT_EQ(offered[0][0].toString(), c.latest);
      EXPECT_EQ(offered[0][1].toString(), "1.3.20 (build 1)");
      EXPECT_TRUE(toasts().isEmpty());
    }
  }
  // A failed check must show its own error and not pass for "up to date".
  failOn = services::ApiPaths::deviceCheckVersion;
  failCode = 10002;
  toastSpy->clear();
  run(s->checkUpdate());
  EXPECT_EQ(toasts(), QStringList{"error:檢查更新失敗"});
}

// Both calls leave for the node list, but only the second stores anything, because 1.3.20 build 1
// is not newer than the version in use. Starting from "/settings" shows that the page stack is
// replaced, not added to.
TEST_F(Settings, AcceptingAnUpdateKeepsOnlyANewerVersionAndOpensTheNodeList) {
  VpnController& v = *VpnController::to();
  Navigation::nested()->offAllNamed("/settings");
  s->acceptUpdate({{"ver", "1.3.20"}, {"build", "1"}, {"url", ""}, {"downurl", ""}});
  // acceptUpdate is not awaited here, so pending events are run before its results are read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(v.versionData().empty()) << "not newer: nothing stored";
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/country"});
  s->acceptUpdate(
      {{"ver", "1.4.0"}, {"build", "7"}, {"url", "https://brimo.example.test/dl"}, {"downurl", ""}});
  QCoreApplication::processEvents();
  EXPECT_EQ(v.versionData()["ver"], "1.4.0");
}

TEST_F(Settings, LegalTextsFollowTheStoredLanguage) {
  // The contact address comes from the configuration and has to appear in the privacy text of both
  // languages.
  run(AppController::to()->setConf({{"vpnemail", "help@brimo.example.test"}}));
  struct Case {
    const char* stored;  // nullptr: nothing stored
    bool chinese;
  } cases[] = {{nullptr, true}, {"", true},    {"tw", true},  {"cn", true},
               {"zh_CN", true}, {"us", false}, {"ru", false}, {"ru_RU", false}};
  for (const Case& c : cases) {
    // Removing the key keeps "nothing stored" apart from the next row's stored empty string; both
    // give Chinese.
    if (c.stored)
      Cache::P.saveDataNow(keyPrefix + "APP_LANGUAGE", c.stored);
    else
      Cache::P.removeDataNow(keyPrefix + "APP_LANGUAGE");
    // One controller serves all the rows, so the language has to be looked up at each call and not
    // kept from construction.
    EXPECT_EQ(s->termsText(), c.chinese ? s->termsZh : s->termsEn) << (c.stored ? c.stored : "none");
    const QString privacy = s->privacyText();
    EXPECT_EQ(privacy.startsWith("BrimoVPN 隱私政策"), c.chinese) << (c.stored ? c.stored : "none");
    EXPECT_TRUE(privacy.contains("help@brimo.example.test"));
    EXPECT_FALSE(privacy.contains("zzzzzzzzzz"));
  }
  EXPECT_EQ(s->termsEn.count("\n\n") >= 11, true) << "11 numbered sections";
  EXPECT_TRUE(s->termsEn.contains("11. Contact"));
  EXPECT_TRUE(s->privacyEn.contains("8. Contact"));
}

TEST_F(Settings, LogUploadCapsAndFailures) {
  // Exactly 3,000,000 characters with a marker at the very end: cutting to 2,097,152 drops the
  // first 902,848 and must leave the marker whole.
  const QString big = QString(3'000'000 - 6, 'a') + "THEEND";
  // The boundary case: a log of exactly the cap goes up uncut.
  const QString exact = QString(SettingsController::kMaxLogChars, 'b');
  // A log of nothing but white space counts as empty and is not sent, yet "line\n" goes up with
  // its line break, as 5 characters. Code 20504 gives its own text whichever of the two requests
  // fails; the other codes give the general failure. Where logUpload itself is refused, 4
  // characters are still expected, since the hook records before it throws.
  struct Case {
    QString logs;
    QString failOn;
    qint64 code;
    const char* toast;
    int sentChars;  // -1: nothing sent to logUpload
  } cases[] = {
      {big, "", 0, "log_ok", SettingsController::kMaxLogChars},
      {exact, "", 0, "log_ok", SettingsController::kMaxLogChars},
      {"line\n", "", 0, "log_ok", 5},
      {" \n\t  ", "", 0, "log_no", -1},
      {"", "", 0, "log_no", -1},
      {"line", services::ApiPaths::logAuth, 20504, "log_504", -1},
      {"line", services::ApiPaths::logUpload, 20504, "log_504", 4},
      {"line", services::ApiPaths::logAuth, 10002, "log_no", -1},
      {"line", services::ApiPaths::logUpload, 30001, "log_no", 4},
  };
  for (const Case& c : cases) {
    sent.clear();
    toastSpy->clear();
    failOn = c.failOn;
    failCode = c.code;
    int asked = 0;
    // The hook holds a reference to this row's counter, so it must be replaced before the next
    // upload; the next row, or the step after the loop, does that.
    s->requestLogs = [&asked, logs = c.logs]() -> QCoro::Task<QString> {
      ++asked;
      co_return logs;
    };
    run(s->uploadLogs());
    // Building a std::string makes this compare the text; two char pointers would compare
    // addresses.
    EXPECT_EQ(toasts(),
              QStringList{QString(c.toast == std::string("log_ok") ? "success:" : "error:") + Tr::t(c.toast)})
        << c.toast << " " << c.failOn.toStdString();
    EXPECT_FALSE(UiFeedback::instance().busy());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].first, services::ApiPaths::logAuth);
    EXPECT_EQ(asked, c.failOn == services::ApiPaths::logAuth ? 0 : 1)
        << "the core is asked only after logAuth";
    const auto upload = std::find_if(sent.begin(), sent.end(),
                                     [](const auto& p) { return p.first == services::ApiPaths::logUpload; });
    if (c.sentChars < 0) {
      EXPECT_EQ(upload, sent.end());
    } else {
      ASSERT_NE(upload, sent.end());
      const QString text = QString::fromStdString(upload->second["logs"].get<std::string>());
      EXPECT_EQ(text.size(), c.sentChars);
      if (c.logs == big) {
        EXPECT_TRUE(text.endsWith("THEEND")) << "the newest end is kept";
      }
    }
  }
  // No answer from the core (link down, another request running, time-out).
  failOn.clear();
  toastSpy->clear();
  // The co_return is never reached but makes the lambda a coroutine, so the exception comes out
  // when the task is awaited, not when the hook is called.
  s->requestLogs = []() -> QCoro::Task<QString> {
    throw std::runtime_error("Log request already running");
    co_return QString();
  };
  run(s->uploadLogs());
  EXPECT_EQ(toasts(), QStringList{"error:" + Tr::t("log_no")});
}

TEST_F(Settings, InviteTextAndCopy) {
  QString copied;
  s->copyText = [&](const QString& t) { copied = t; };
  QSignalSpy snack(&UiFeedback::instance(), &UiFeedback::snackbar);
  s->copyInvite();
  // With both values missing only the fixed middle part is left: two spaces and the label.
  EXPECT_EQ(copied, QString::fromUtf8("  Code：")) << "no website, nobody signed in";
  run(AppController::to()->setConf({{"website", "https://brimo.example.test"}}));
  run(UserController::to()->setUser({{"username", "ann"}, {"iid", "BR7Q2K"}}));
  s->copyInvite();
  EXPECT_EQ(copied, QString::fromUtf8("https://brimo.example.test  Code：BR7Q2K"));
  // The first, nearly empty copy raises a snackbar as well, so the second one is at index 1.
  ASSERT_EQ(snack.count(), 2);
  EXPECT_EQ(snack[1][1].toString(), Tr::t("general_copyOk"));
}

TEST_F(Settings, LaunchAtLogonSwitchShowsTheStateReadBack) {
  QTemporaryDir config;
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  // Sends the autostart entry to a temporary folder, so the test leaves the user's own log-on
  // settings alone. It has to be set before onInit, which configures the launcher.
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  QSignalSpy readBack(s.get(), &SettingsController::autoStartChanged);
  s->onInit();
  // The start-up hook runs on a later turn and ends by setting the switch.
  ASSERT_TRUE(QTest::qWaitFor([&] { return readBack.count() == 1; }, 5000));
  EXPECT_FALSE(s->autoStart());
  EXPECT_EQ(s->theme(), "dark");
  EXPECT_EQ(Cache::P.getDataNow(keyPrefix + "APP_THEME").value_or(""), "dark");
  ASSERT_TRUE(ScreenHooks::launchAtStartup().configured()) << "set up by onInit";
  s->toggleAutoStart(true);
  EXPECT_TRUE(s->autoStart()) << ScreenHooks::launchAtStartup().entryPath().toStdString() << " "
                              << ScreenHooks::launchAtStartup().appPath().toStdString();
  EXPECT_TRUE(ScreenHooks::launchAtStartup().isEnabled());
  s->toggleAutoStart(false);
  EXPECT_FALSE(s->autoStart());
  // A change that fails: the switch shows what the system holds.
  QFile::remove(ScreenHooks::launchAtStartup().entryPath());
  // rmdir removes only an empty folder, so any leftover entry is deleted first; the name is then
  // free for the blocking file.
  ASSERT_TRUE(QDir(config.path()).rmdir("autostart"));
  QFile blocker(config.path() + "/autostart");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  s->toggleAutoStart(true);
  // On was asked for, but no entry could be written, so the switch must read false and not echo
  // the request.
  EXPECT_FALSE(s->autoStart());
  s->onClose();
  qputenv("XDG_CONFIG_HOME", saved);
}

// Six attempts are made and two get through: the https website, and the bare "@brimo_help", which
// is turned into an https address ending in that name. The script, file, empty and tg: values
// never reach the opener.
TEST_F(Settings, ServiceLinkOpensOnlyWebAddresses) {
  std::vector<QUrl> opened;
  platform::setUrlOpener([&](const QUrl& u) {
    opened.push_back(u);
    return true;
  });
  for (const char* site :
       {"javascript:alert(1)", "file:///etc/passwd", "", "https://brimo.example.test/help"}) {
    run(AppController::to()->setConf({{"website", site}}));
    s->serviceTo();
  }
  run(AppController::to()->setConf({{"tgservice", "tg://resolve?domain=x"}}));
  s->openMessenger();
  run(AppController::to()->setConf({{"tgservice", "@brimo_help"}}));
  s->openMessenger();
  // The opener is set outside the fixture and refers to the local list, so it is cleared before an
  // assertion can end the test early.
  platform::setUrlOpener({});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), "https://brimo.example.test/help");
  EXPECT_EQ(opened[1].scheme(), "https");
  EXPECT_TRUE(opened[1].path().endsWith("brimo_help"));
}

}  // namespace
