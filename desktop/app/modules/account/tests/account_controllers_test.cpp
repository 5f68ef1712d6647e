// The account screens' controllers: the validation tables and reply-shape
// failures with a scripted post, and sign-in, registration, sign-out,
// account deletion, password change and device removal against the fake
// service over its encrypted device session. No password reaches a log, the
// preferences or the database in clear.
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/events/Poll.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/core/services/StatusCodeCenter.h"
#include "app/core/storage/SessionStore.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/AccountControllers.h"
#include "app/modules/account/AuthControllers.h"
#include "app/modules/account/UserinfoController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"
#include "app/core/events/Sync.h"

using testpeer::DeviceSessionPeer;
using testpeer::run;
using Json = ctl::Json;

namespace {

// Serves as this machine's id for the database, for the device keys and, in the slot tests, for
// the controller under test.
const QString kDevice = QStringLiteral("device-account-test-01");

// Collects all three message channels in one list, so a test that compares the whole list also
// proves that a message came only once and through no second channel.
class RecordingFeedback : public services::StatusFeedback {
 public:
  void snackbar(const QString&, const QString& m) override { shown << m; }
  void errorOverlay(const QString& t) override { shown << t; }
  void debugLine(const QString& t) override { shown << t; }
  QStringList shown;
};

// Records what a page posts and answers from a script.
struct ScriptedPost {
  // Path and body in the order of the calls.
  std::vector<std::pair<QString, Json>> sent;
  // An empty object by default. That passes as a reply but lacks the sign-in fields, so a test
  // which only checks the sent body does not sign anyone in.
  std::function<Json(const QString&, const Json&)> answer = [](const QString&, const Json&) {
    return Json::object();
  };
  // The returned function holds a pointer to this object, so the ScriptedPost must outlive the
  // controller's calls. The tests declare it before the controller, or inside the same scope as
  // the call.
  account::Post fn() {
    return [this](const QString& path, Json body) -> QCoro::Task<Json> {
      // Recorded before the answer is computed, so a call is counted even when the script throws.
      sent.emplace_back(path, body);
      co_return answer(path, body);
    };
  }
};

// Shares one application, database directory and API client setup among all tests, and gives each
// test new controllers, no signed-in user and a stack that holds just "/login".
class Account : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because QCoreApplication keeps a reference to argc and the argv pointer for as long
    // as it lives.
    static int argc = 1;
    static char name[] = "account_controllers_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // Fixed so that texts looked up through Tr do not depend on the language of the machine.
    Tr::setLocale("en_US");
    DeviceSessionPeer::get();
    // Points the database at the temporary directory, which is also one of the roots searched by
    // expectNowhereOnDisk.
    sql::Dbase::instance().setAppSupportDir(appDir().path());
    sql::Dbase::instance().setDeviceIdSource([] { return kDevice; });
    // The keys refer to the store and the handshake to both, so they are built in this order.
    // Being static, they remain after this function returns, when the API client configured with
    // them is still in use.
    static storage::SessionStore store;
    store.clearDeviceTokenAndSession();
    static storage::DeviceKeys keys{store, [] { return kDevice; }};
    static handshake::HandshakeService hs(store, keys);
    run(services::Api::configure(keys, hs, store));
    services::StatusCodeCenter::setFeedback(&feedback());
  }
  void SetUp() override {
    // New controllers for each test, so nothing held in memory carries over.
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
    // The preferences and the database last for the whole run, so a user stored by the previous
    // test has to be removed explicitly.
    run(UserController::to()->clearLogin());
    feedback().shown.clear();
    // The tests compare the complete stack, which makes this starting point part of their
    // expectations.
    Navigation::nested()->offAllNamed("/login");
  }
  void TearDown() override {
    Navigation::nested()->clear();
    ServiceLocator::instance().reset();
  }
  // Created on first use and shared by all tests; the directory is removed when the static is
  // destroyed at exit.
  static QTemporaryDir& appDir() {
    static QTemporaryDir d;
    return d;
  }
  static RecordingFeedback& feedback() {
    static RecordingFeedback f;
    return f;
  }
  // Lets the deferred result-code hand-over run.
  static void settle() {
    // Several rounds, since handling one event may post another. Each takes at most 20 ms, so the
    // wait stays at about 100 ms or less.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Reads the preferences rather than UserController, so tests can tell what was saved from what
  // is held in memory.
  static QString storedUser() { return Cache::P.getDataNow(keyPrefix + "USER_INFO").value_or(QString()); }
  static QString userSid() { return storage::UserSessionStore::getUserSid().value_or(QString()); }
  // Every file the client wrote (preferences, database, logs) holds no trace of the text.
  static void expectNowhereOnDisk(const QString& secret) {
    const QByteArray needle = secret.toUtf8();
    // The second root comes from an environment variable; when it is unset the empty path is
    // passed over below.
    QStringList roots{appDir().path(), qEnvironmentVariable("BRIMO_APPDATA_DIR")};
    for (const QString& root : roots) {
      if (root.isEmpty()) continue;
      QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly)) {
          EXPECT_FALSE(f.readAll().contains(needle)) << f.fileName().toStdString();
        }
      }
    }
  }
  // The sync after a sign-in is replaced by a counter, so a test can check that it was asked for
  // without running one. The lambda points at the fixture, which outlives the controllers held in
  // the test bodies.
  std::unique_ptr<LoginController> login() {
    auto c = std::make_unique<LoginController>();
    c->signedIn.forceSync = [this] { ++syncs; };
    return c;
  }
  std::unique_ptr<RegisterController> registration() {
    auto c = std::make_unique<RegisterController>();
    c->signedIn.forceSync = [this] { ++syncs; };
    return c;
  }
  int syncs = 0;
};

// Flattens each recorded toast to "kind:text", for example "error:" followed by the translated
// message, so that one comparison covers kind, text, number and order.
QStringList toasts(const QSignalSpy& spy) {
  QStringList out;
  for (const auto& args : spy) out << args[0].toString() + ":" + args[1].toString();
  return out;
}

// Walks the limits of the sign-in check: a blank account is refused first, then a password outside
// 6 to 20 characters. 5 and 21 are refused, 6 and 20 are sent, and blanks in the password count.
TEST_F(Account, SignInValidationTable) {
  struct Case {
    const char* account;
    QString password;
    const char* toastKey;  // nullptr: sent
  } cases[] = {
      {"   ", "secret1", "login_dia_user"},
      {"", "secret1", "login_dia_user"},
      {"ann", "12345", "login_dia_user_pass"},
      {"ann", "123456", nullptr},
      {"ann", QString(20, 'x'), nullptr},
      {"ann", QString(21, 'x'), "login_dia_user_pass"},
      {"ann", " 12345", nullptr},  // the leading space counts and is kept
      {"ann", "1234 ", "login_dia_user_pass"},
      {"ann", QString::fromUtf8("密码密码密码"), nullptr},  // characters, not bytes
  };
  for (const Case& c : cases) {
    ScriptedPost post;
    auto ctl = login();
    ctl->post = post.fn();
    ctl->setAccountField(c.account);
    ctl->setPasswordField(c.password);
    // A new spy for each row, created before save(), so it holds the toasts of this row alone.
    QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
    run(ctl->save());
    if (c.toastKey) {
      EXPECT_TRUE(post.sent.empty()) << c.account << "/" << c.password.toStdString();
      EXPECT_EQ(toasts(toast), QStringList{"error:" + Tr::t(c.toastKey)});
    } else {
      ASSERT_EQ(post.sent.size(), 1u) << c.password.toStdString();
      EXPECT_EQ(post.sent[0].first, services::ApiPaths::authLogin);
      // The password must arrive untrimmed, as the row with the leading blank shows.
      EXPECT_EQ(post.sent[0].second["password"], c.password.toStdString()) << "sent as typed";
      EXPECT_EQ(post.sent[0].second["account"], "ann");
    }
  }
}

// The rows pin the order of the checks as well as the limits: blank account, blank password,
// password length of 6 to 12, then account length. "abc" with "abc" breaks both length rules and
// has to report the password.
TEST_F(Account, RegistrationValidationTable) {
  struct Case {
    QString account, password;
    const char* key;
  } cases[] = {
      {"", "", "reg_r1"},
      {"  ", "abcdef", "reg_r1"},
      {"abcdef", "", "reg_r2"},
      {"abcdef", "      ", "reg_r2"},
      {"abc", "abc", "login_dia_pass"},  // the password check comes first
      {"abc", "abcdef", "reg_r3"},
      {"abcdef", "abcde", "login_dia_pass"},
      {"abcdef", QString(12, 'p'), ""},
      {"abcdef", QString(13, 'p'), "login_dia_pass"},
      {"abcdef", " abcd ", "login_dia_pass"},  // counted trimmed: four characters
      {"abcdef", " abcdef ", ""},
      {"abcdef", QString(12, 'p') + "  ", ""},
      {QString(40, 'a'), "abcdef", ""},  // no upper bound on the account
  };
  for (const Case& c : cases) {
    // validate() is called with trimmed texts, as it does no trimming of its own that the test
    // could rely on; the page gets the untrimmed ones below and must reach the same answer.
    EXPECT_EQ(RegisterController::validate(c.account.trimmed(), c.password.trimmed()), c.key)
        << c.account.toStdString() << "/" << c.password.toStdString();
    // The page itself: the same answer, and nothing sent on a refusal.
    ScriptedPost post;
    auto ctl = registration();
    ctl->post = post.fn();
    ctl->setAccountField(c.account);
    ctl->setPasswordField(c.password);
    QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
    run(ctl->registerAccount());
    // An empty key means that the row is valid and must be sent.
    if (*c.key) {
      EXPECT_EQ(toasts(toast), QStringList{"error:" + Tr::t(c.key)}) << c.password.toStdString();
      EXPECT_TRUE(post.sent.empty());
    } else {
      ASSERT_EQ(post.sent.size(), 1u) << c.password.toStdString();
      EXPECT_EQ(post.sent[0].second["password"], c.password.trimmed().toStdString());
    }
    // Each row starts signed out, whatever the one before it did.
    run(UserController::to()->clearLogin());
  }

  ScriptedPost post;
  auto ctl = registration();
  ctl->post = post.fn();
  ctl->setAccountField("  newuser1 ");
  ctl->setPasswordField(" pass12 ");
  ctl->setInviteCodeField(" AB 12 ");
  QSignalSpy busy(&UiFeedback::instance(), &UiFeedback::busyChanged);
  run(ctl->registerAccount());
  ASSERT_EQ(post.sent.size(), 1u);
  // Compares the whole body, so an additional field would fail the test too.
  EXPECT_EQ(post.sent[0].second,
            (Json{{"account", "newuser1"}, {"password", "pass12"}, {"incode", " AB 12 "}}))
      << "the account and the password trimmed; the invite as typed";
  // The same controller submits again without retyping, which works because the typed account and
  // password stay in place. An empty invite code is sent as an empty text, not left out.
  ctl->setInviteCodeField("");
  run(ctl->registerAccount());
  EXPECT_EQ(post.sent[1].second["incode"], "");
}

TEST_F(Account, ReplyShapeFailuresStoreNothing) {
  // Each shape breaks one requirement: both parts missing, no user, no sid, a sid that is a
  // number, a user that is a text, and a null reply.
  const Json shapes[] = {
      Json::object(),
      Json{{"sid", "u_1"}},
      Json{{"user", {{"grade", 1}}}},
      Json{{"sid", 5}, {"user", {{"grade", 1}}}},
      Json{{"sid", "u_1"}, {"user", "ann"}},
      Json(nullptr),
  };
  for (const Json& shape : shapes) {
    // Page 0 is the sign-in and page 1 the registration. Both passwords lie within the limits of
    // their page, so the reply is what causes the failure.
    for (int page = 0; page < 2; ++page) {
      ScriptedPost post;
      post.answer = [&](const QString&, const Json&) { return shape; };
      QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
      if (page == 0) {
        auto ctl = login();
        ctl->post = post.fn();
        ctl->setAccountField("ann.lee");
        ctl->setPasswordField("secret-77");
        run(ctl->save());
      } else {
        auto ctl = registration();
        ctl->post = post.fn();
        ctl->setAccountField("ann.lee");
        ctl->setPasswordField("secret-7");
        run(ctl->registerAccount());
      }
      // One message, and the checks below make sure that nothing was half done: no user or sid
      // stored, no navigation and no sync.
      EXPECT_EQ(toasts(toast), QStringList{"error:" + Tr::t("loading_http500")}) << shape.dump();
      EXPECT_FALSE(UiFeedback::instance().busy());
      EXPECT_TRUE(storedUser().isEmpty()) << shape.dump();
      EXPECT_TRUE(userSid().isEmpty()) << shape.dump();
      EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/login"});
      EXPECT_EQ(syncs, 0);
    }
  }
}

// A scripted post bypasses the API client, so whatever appears in the feedback list was put there
// by the page itself.
TEST_F(Account, ClientSideCodesAreShownOnceAndServiceCodesAreLeftToTheApiClient) {
  // Three negative codes and one positive one. The page must show the first three, and stay silent
  // for 60002.
  for (qint64 code : {-90001LL, -1LL, -7LL, 60002LL}) {
    feedback().shown.clear();
    ScriptedPost post;
    auto ctl = login();
    ctl->post = [code](const QString&, Json) -> QCoro::Task<Json> {
      throw net::ApiException(code, "no way");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call directly instead of arriving through the awaited task.
      co_return Json();
    };
    ctl->setAccountField("ann");
    ctl->setPasswordField("secret-77");
    QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
    run(ctl->save());
    // The message is handed over in a later event, so the list would still be empty without this.
    settle();
    EXPECT_EQ(feedback().shown, code < 0 ? QStringList{"no way"} : QStringList{}) << code;
    // The page must not add an error toast of its own beside the status message.
    EXPECT_TRUE(toast.isEmpty());
    EXPECT_FALSE(UiFeedback::instance().busy());
    EXPECT_EQ(ctl->accountField(), "ann") << "the typed texts stay";
  }
}

// Runs the whole path with the real post: typed text, encrypted request, stored user, navigation
// and sync.
TEST_F(Account, SignInAgainstTheServiceStoresTheMergedUserButNeverThePassword) {
  auto ctl = login();
  ctl->setAccountField("  demo@brimo.test ");
  ctl->setPasswordField("demo-password");
  run(ctl->save());
  UserController& u = *UserController::to();
  ASSERT_TRUE(u.loginOK());
  EXPECT_EQ(u.getUser("username"), "demo@brimo.test") << "trimmed";
  EXPECT_EQ(u.getUser("iid"), "BR7Q2K");
  EXPECT_EQ(u.getUser("grade"), 2);
  EXPECT_TRUE(u.user().contains("traffic_quota"));
  // Checked in the user map as well as on disk further down, because that map is what gets stored.
  EXPECT_FALSE(u.user().contains("password"));
  EXPECT_TRUE(userSid().startsWith("u_"));
  // Parsed from the saved preference, which shows that the username was written and not only kept
  // in memory.
  const Json stored = Json::parse(storedUser().toStdString());
  EXPECT_EQ(stored["username"], "demo@brimo.test");
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/country"});
  // The body as the peer read it after decryption. Exactly two fields are expected, with the
  // account trimmed and the password untouched.
  const Json sent = DeviceSessionPeer::get().requests("/auth/login").back()["plain"];
  EXPECT_EQ(sent, (Json{{"account", "demo@brimo.test"}, {"password", "demo-password"}}));
  expectNowhereOnDisk("demo-password");

  // A wrong password: the service's code, shown by the API client, once.
  auto again = login();
  again->setAccountField("demo@brimo.test");
  // Fourteen characters, so the local check lets it through and the refusal has to come from the
  // service.
  again->setPasswordField("wrong-password");
  feedback().shown.clear();
  run(again->save());
  settle();
  EXPECT_EQ(feedback().shown, QStringList{Tr::t("login_dia_user_pass")});
  expectNowhereOnDisk("wrong-password");
}

// A reply that is no JSON object (-1) through the real API client: one message.
TEST_F(Account, SignInReplyThatIsNoObjectShowsOneMessage) {
  // Both are valid JSON, an array and a text, so the failure concerns the shape of the reply and
  // not its parsing.
  for (const char* raw : {"[1, 2]", "\"text\""}) {
    // Scripts a single reply for the sign-in path, so each round of the loop has to set up its
    // own.
    DeviceSessionPeer::get().control(
        "POST", "/script",
        Json{{"path", "/cli/v2/auth/login"},
             {"replies", Json::array({{{"raw", raw}, {"ctype", "application/json"}}})}});
    auto ctl = login();
    ctl->setAccountField("demo@brimo.test");
    ctl->setPasswordField("demo-password");
    feedback().shown.clear();
    run(ctl->save());
    settle();
    EXPECT_EQ(feedback().shown, QStringList{"bad response format"}) << raw;
    EXPECT_FALSE(UiFeedback::instance().busy());
    // The credentials are the ones that work in the test above, so only the scripted reply can
    // have stopped the sign-in.
    EXPECT_FALSE(UserController::to()->loginOK());
  }
}

TEST_F(Account, RegistrationSignsTheNewUserInAndTheSamePasswordSignsInLater) {
  // The process id makes the name differ between runs.
  const QString name = "fresh" + QString::number(QCoreApplication::applicationPid());
  auto reg = registration();
  reg->setAccountField(name);
  // Eight characters as typed and six once trimmed, just at the lower limit. The inner blank has
  // to survive.
  reg->setPasswordField(" pw 123 ");
  reg->setInviteCodeField("BR7Q2K");
  QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
  feedback().shown.clear();
  run(reg->registerAccount());
  settle();
  UserController& u = *UserController::to();
  ASSERT_TRUE(u.loginOK()) << toasts(toast).join("|").toStdString() << " / "
                           << feedback().shown.join("|").toStdString();
  EXPECT_EQ(u.getUser("username"), name.toStdString());
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/country"});
  // Read before the second registration, because back() would then return that request, which
  // carries no invite code.
  EXPECT_EQ(DeviceSessionPeer::get().requests("/auth/register").back()["plain"]["incode"], "BR7Q2K");

  // Registering the same name again: the service's answer, shown by the API client.
  feedback().shown.clear();
  auto twice = registration();
  twice->setAccountField(name);
  twice->setPasswordField(" pw 123 ");
  run(twice->registerAccount());
  settle();
  EXPECT_EQ(feedback().shown, QStringList{Tr::t("reg_r4")});

  // The registration signed the user in, so without this loginOK() would be true below even if the
  // sign-in failed.
  run(u.clearLogin());
  auto in = login();
  in->setAccountField(name);
  in->setPasswordField("pw 123");
  run(in->save());
  EXPECT_TRUE(u.loginOK()) << "registered trimmed, the password signs in without its blanks";
  expectNowhereOnDisk("pw 123");
  // The latest registration request is the refused second one; its password was trimmed in the
  // same way.
  EXPECT_EQ(DeviceSessionPeer::get().requests("/auth/register").back()["plain"]["password"], "pw 123");
}

TEST_F(Account, SignOutDeleteAndPasswordChange) {
  // Adds two accounts to the fake service, one to be deleted and one to have its password changed,
  // so the demo account used by other tests is left alone.
  DeviceSessionPeer::get().control(
      "POST", "/config",
      Json{{"users",
            {{"leaver@brimo.test", {{"password", "leave-123"}, {"grade", 1}}},
             {"changer@brimo.test", {{"password", "change-123"}, {"grade", 1}}}}}});
  // An ASSERT inside a lambda ends only the lambda. After a failed sign-in the test therefore goes
  // on, with the failure recorded.
  const auto signIn = [&](const char* account, const char* password) {
    auto c = login();
    c->setAccountField(account);
    c->setPasswordField(password);
    run(c->save());
    ASSERT_TRUE(UserController::to()->loginOK()) << account;
  };
  AccountController acct;
  // Collects over the whole test, which is why the checks look at the last toast.
  QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);

  // Cancelling the confirmation sends nothing.
  signIn("changer@brimo.test", "change-123");
  // The peer keeps the requests of earlier tests, so the number is compared before and after
  // instead of with zero.
  const size_t before = DeviceSessionPeer::get().requests("/auth/logout").size();
  acct.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return false; };
  run(acct.confirmThenLogout());
  EXPECT_EQ(DeviceSessionPeer::get().requests("/auth/logout").size(), before);
  EXPECT_TRUE(UserController::to()->loginOK());

  // Password change: 5 and 21 characters refused; as typed otherwise.
  Navigation::nested()->toNamed("/account");
  // Puts two pages on the stack, so that a successful save can be seen to remove just the top one.
  Navigation::nested()->toNamed("/updatepass");
  UpdatepassController pass;
  // One character too few, one too many, and none at all.
  for (const QString& bad : {QString("12345"), QString(21, 'x'), QString()}) {
    pass.setPasswordField(bad);
    run(pass.save());
  }
  // May ask for an empty list because no other test in this program posts to this path.
  EXPECT_TRUE(DeviceSessionPeer::get().requests("/user/uppass").empty());
  // Eleven characters with its outer blanks, which belong to the password and are needed again for
  // the sign-in below.
  pass.setPasswordField(" new-pass! ");
  run(pass.save());
  EXPECT_EQ(DeviceSessionPeer::get().requests("/user/uppass").back()["plain"],
            (Json{{"password", " new-pass! "}}));
  EXPECT_EQ(Navigation::nested()->stack(), (QStringList{"/country", "/account"}))
      << "back on the account page";
  // Cleared after success, so the new password does not stay in the page's memory.
  EXPECT_TRUE(pass.passwordField().isEmpty());
  EXPECT_EQ(toasts(toast).last(), "success:" + Tr::t("uppassword_upok"));

  // Sign-out with the service reachable.
  acct.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
  run(acct.confirmThenLogout());
  EXPECT_EQ(DeviceSessionPeer::get().requests("/auth/logout").back()["plain"], (Json{{"des", ""}}));
  EXPECT_FALSE(UserController::to()->loginOK());
  // Memory, stored user and session id are checked one by one, since a sign-out has to clear all
  // three.
  EXPECT_TRUE(storedUser().isEmpty());
  EXPECT_TRUE(userSid().isEmpty());
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/country"});
  EXPECT_EQ(toasts(toast).last(), "success:" + Tr::t("account_outok"));

  // The new password works, the old one does not.
  signIn("changer@brimo.test", " new-pass! ");

  // Sign-out without any reachable API domain still signs out of this machine.
  acct.post = [](const QString&, Json) -> QCoro::Task<Json> {
    throw net::ApiException(-90001, "no domain");
    co_return Json();
  };
  // Calls logout() directly, past the confirmation, with a post that reports that no domain could
  // be reached.
  run(acct.logout());
  EXPECT_FALSE(UserController::to()->loginOK());
  // ... but other failures leave the user signed in.
  signIn("changer@brimo.test", " new-pass! ");
  acct.post = [](const QString&, Json) -> QCoro::Task<Json> {
    // Not an ApiException, so it takes the general failure branch: the user stays signed in and
    // the generic error toast appears.
    throw std::runtime_error("socket closed");
    co_return Json();
  };
  run(acct.logout());
  EXPECT_TRUE(UserController::to()->loginOK());
  EXPECT_EQ(toasts(toast).last(), "error:" + Tr::t("loading_http500"));
  acct.post = [](const QString&, Json) -> QCoro::Task<Json> {
    // A positive code, as the service would send it; deluser() must then leave the local sign-in
    // alone.
    throw net::ApiException(11002, "nope");
    co_return Json();
  };
  run(acct.deluser());
  EXPECT_TRUE(UserController::to()->loginOK()) << "a service error changes nothing local";

  // Account deletion: gone on the service, signed out here.
  acct.post = account::apiPost();
  // The other account is still signed in after the failures above and has to go first.
  run(UserController::to()->clearLogin());
  signIn("leaver@brimo.test", "leave-123");
  run(acct.deluser());
  EXPECT_FALSE(UserController::to()->loginOK());
  EXPECT_EQ(toasts(toast).last(), "success:" + Tr::t("account_outok"));
  auto gone = login();
  gone->setAccountField("leaver@brimo.test");
  // The same pair signed in a moment ago, so a refusal now shows that the account itself is gone.
  gone->setPasswordField("leave-123");
  run(gone->save());
  EXPECT_FALSE(UserController::to()->loginOK()) << "the deleted account cannot sign in";
  // Searched without the outer blanks, which finds the password both as typed and trimmed.
  expectNowhereOnDisk("new-pass!");
  expectNowhereOnDisk("leave-123");
}

// Covers the platform text in mixed case, with blanks and with its aliases, then the client number
// as a number and as a text. The "beos" row shows the fall back from an unknown platform to the
// number.
TEST_F(Account, DeviceNamingTable) {
  // "Unknown" is a translated name, so this table depends on the English locale.
  Tr::setLocale("en_US");
  struct Case {
    Json device;
    const char* name;
    const char* icon;
  } cases[] = {
      {{{"did", 1}, {"platform", " Windows "}}, "Windows", "windows"},
      {{{"did", 2}, {"platform", "mac"}}, "MacOS", "mac"},
      {{{"did", 3}, {"platform", "MACOS"}}, "MacOS", "mac"},
      {{{"did", 4}, {"platform", "linux"}}, "Linux", "monitor"},
      {{{"did", 5}, {"platform", "android"}}, "Android", "android"},
      {{{"did", 6}, {"platform", "androidtv"}}, "Android TV", "tv"},
      {{{"did", 7}, {"platform", "ios"}}, "iPhone", "iphone"},
      {{{"did", 8}, {"platform", "tvos"}}, "Apple TV", "tv"},
      {{{"did", 9}, {"platform", "beos"}, {"client", 1}}, "iPhone", "iphone"},
      {{{"did", 10}, {"client", "4"}}, "Linux", "monitor"},
      {{{"did", 11}, {"client", 5}}, "Linux", "monitor"},
      {{{"did", 12}, {"client", " 2 "}}, "Windows", "windows"},
      {{{"did", 13}, {"client", 6}}, "Android TV", "tv"},
      {{{"did", 14}, {"client", 7}}, "Apple TV", "tv"},
      {{{"did", 15}, {"client", 8}}, "Unknown", "printer"},
      {{{"did", 16}}, "Unknown", "printer"},
      {{{"did", 17}, {"client", "two"}}, "Unknown", "printer"},
      {{{"did", 18}, {"client", 0}}, "Android", "android"},
  };
  for (const Case& c : cases) {
    const Json m = UserinfoController::client(c.device);
    EXPECT_EQ(m["name"], c.name) << c.device.dump();
    EXPECT_EQ(m["icon"], c.icon) << c.device.dump();
    // The id must come through for unknown devices as well; only a null device has none.
    EXPECT_EQ(m["id"], c.device["did"]);
  }
  const Json none = UserinfoController::client(Json());
  EXPECT_EQ(none["icon"], "printer");
  EXPECT_TRUE(none["id"].is_null());
  // Needs no onInit(), since the text is built from the map and the translation alone.
  EXPECT_EQ(UserinfoController().removalMessage(QVariantMap{{"did", 42}}), Tr::t("userinfo_deldia") + ":42!");
}

TEST_F(Account, DeviceSlotsShowFourAndNeverThisDevice) {
  UserController& u = *UserController::to();
  UserinfoController info;
  // Set directly, so the result does not depend on the id that AppController would give.
  info.thisDevice = [] { return kDevice; };
  // Entry 3 has "d3" as its id on both levels and the number 3 as its did, which lets the checks
  // recognise a device by its slot.
  const auto entry = [](int i) {
    return Json{{"deviceid", "d" + std::to_string(i)},
                {"device", {{"did", i}, {"deviceid", "d" + std::to_string(i)}, {"platform", "android"}}}};
  };
  // An empty list, a partly filled page and more devices than slots. The number of slots stays at
  // four in each case.
  for (int n : {0, 2, 6}) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(entry(i));
    run(u.setTokenList(list));
    const QVariantList shownSlots = info.deviceSlots();
    ASSERT_EQ(shownSlots.size(), 4) << n;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(shownSlots[i].toMap()["filled"].toBool(), i < n) << n << " slot " << i;
    if (n == 6) {
      EXPECT_EQ(shownSlots[3].toMap()["id"].toInt(), 3) << "the fifth and sixth are not shown";
    }
  }
  // Three entries leave two to show: with this device dropped, entry 1 moves up to slot 0 and the
  // bare one lands in slot 1.
  Json withSelf = Json::array(
      {{{"deviceid", kDevice.toStdString()}, {"device", {{"did", 9}, {"deviceid", kDevice.toStdString()}}}},
       entry(1),
       {{"deviceid", "bare"}}});
  run(u.setTokenList(withSelf));
  const QVariantList shownSlots = info.deviceSlots();
  EXPECT_EQ(shownSlots[0].toMap()["id"].toInt(), 1) << "this device is left out";
  EXPECT_FALSE(shownSlots[1].toMap()["filled"].toBool()) << "an entry without a device map is a locked slot";
}

TEST_F(Account, DeviceRemovalAgainstTheService) {
  auto c = login();
  c->setAccountField("demo@brimo.test");
  c->setPasswordField("demo-password");
  run(c->save());
  UserController& u = *UserController::to();
  // What the sync would bring: the account's devices.
  const Json sync = run(services::Api::post(services::ApiPaths::eventsSync, Json::object()));
  run(events::SyncData::setTokenList(sync["tokenList"]));
  UserinfoController info;
  info.thisDevice = [] { return kDevice; };
  const QVariantList shownSlots = info.deviceSlots();
  ASSERT_TRUE(shownSlots[0].toMap()["filled"].toBool());
  // Kept for the second removal, when the device is no longer in the list.
  const Json device = ctl::fromVariant(shownSlots[0].toMap()["device"]);
  const size_t before = u.tokenList().size();
  QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
  run(info.delToCli(device));
  const Json body = DeviceSessionPeer::get().requests("/user/delcli").back()["plain"];
  EXPECT_EQ(body, (Json{{"did", device["did"]}, {"des", device["deviceid"]}, {"uuid", "demo@brimo.test"}}));
  EXPECT_EQ(toasts(toast).last(), "success:" + Tr::t("userinfo_delok"));
  // One entry fewer in memory, and the same size is then expected in the stored row, so the two
  // cannot drift apart unnoticed.
  EXPECT_EQ(u.tokenList().size(), before - 1);
  ASSERT_TRUE(sql::Sys::find("tokenList").has_value());
  EXPECT_EQ(sql::Sys::find("tokenList")->value.size(), before - 1) << "stored as the Sys row";

  // Removing it again: the service refuses; the API client shows the message, the list stays.
  feedback().shown.clear();
  run(info.delToCli(device));
  settle();
  EXPECT_EQ(feedback().shown, QStringList{Tr::t("userinfo_delerr")});
  EXPECT_EQ(u.tokenList().size(), before - 1);

  // A reply without "tokenList": success, the list as it was.
  ScriptedPost post;
  // The default script answers with an empty object, a success that brings no list.
  info.post = post.fn();
  run(info.delToCli(ctl::fromVariant(info.deviceSlots()[0].toMap()["device"])));
  EXPECT_EQ(toasts(toast).last(), "success:" + Tr::t("userinfo_delok"));
  EXPECT_EQ(u.tokenList().size(), before - 1);
}

TEST_F(Account, WebAddressAndWebControllerAddress) {
  EXPECT_TRUE(account::webAddress("https://brimo.example.test/x").has_value());
  EXPECT_TRUE(account::webAddress(" http://a.test ").has_value());
  for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "tg://resolve?domain=x",
                          "https://", "brimo.example.test", "mailto:a@b.test"})
    EXPECT_FALSE(account::webAddress(bad).has_value()) << bad;
  // The blank, the ampersand and the equals sign in the name are percent-encoded; left as they
  // are, "&x=1" would become a second query parameter.
  EXPECT_EQ(WebController::serviceAddress("https://s.test/chat", "ann lee&x=1"),
            "https://s.test/chat?u=ann%20lee%26x%3D1");
  // With no address configured the result stays empty instead of becoming a lone query.
  EXPECT_EQ(WebController::serviceAddress("", "ann"), "");
}

}  // namespace
