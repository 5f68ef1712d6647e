// Registration, rotation, handshake and launch report against the fake
// service API on loopback.
#include <QCoreApplication>
#include <QDateTime>
#include <QTest>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/SessionCrypto.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/net/AeadCipher.h"
#include "app/core/net/NetClient.h"

using handshake::DeviceRegisterService;
using handshake::HandshakeService;
using handshake::LaunchReportService;
using testpeer::DeviceSessionPeer;
using testpeer::Json;
using testpeer::run;

namespace {

const QString kDid = "device-test-0001";

// Turns the outcome of a task into text that a table of cases can compare: empty for success, else
// the error text of the exception that run() passed on.
QString failureOf(QCoro::Task<void> t) {
  try {
    run(std::move(t));
  } catch (...) {
    return net::errorText(std::current_exception());
  }
  return {};
}

// Gives each test its own store and keys on top of one application object and one peer shared by
// the whole program. SetUp brings the shared parts back to a known state: peer, launch report,
// stored session and verification key.
class DeviceSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because QCoreApplication keeps a reference to argc and uses argv for as long as it
    // lives, which is beyond this function.
    static int argc = 1;
    static char name[] = "handshake_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // The first call starts the peer and sets the current API domain, so it has to come before any
    // client is made.
    DeviceSessionPeer::get();
  }

  void SetUp() override {
    // The last test's report first: arriving after the reset it would count
    // as one of this test's requests.
    ASSERT_TRUE(QTest::qWaitFor([] { return !LaunchReportService::reportInFlight(); }, 30000));
    peer().reset();
    LaunchReportService::resetForTests();
    store.clearDeviceTokenAndSession();
    // The verification key lives in the process environment, and one test below replaces it;
    // without this line the tests after it would refuse genuine answers.
    qputenv("SERVER_SIGN_PK_B64", peer().verifyKeyB64.toUtf8());
  }

  DeviceSessionPeer& peer() { return DeviceSessionPeer::get(); }

  // One registration on a client of its own, without the retries of registerWithRetries, so a
  // failing case shows as exactly one request. Returns the failure text, empty on success.
  QString registerOnce() {
    auto client = handshake::makeDeviceClient();
    DeviceRegisterService reg(*client, store, keys);
    QString err = failureOf(reg.ensureDeviceToken("chan-1"));
    client->close();
    return err;
  }

  // The stored api key opens the peer's envelope: the keys were derived alike.
  int envelopedStatus() {
    auto client = handshake::makeDeviceClient();
    // Dereferenced unchecked, as is the session id below: call this only after a handshake has
    // succeeded.
    const QByteArray key = *store.sessionKeyBytes();
    const qint64 ts = QDateTime::currentSecsSinceEpoch();
    const QString rid = "r_test";
    const QByteArray nonce = net::AeadCipher::randBytes(12);
    net::AeadCipher aead;
    Json body = {
        {"did", kDid.toStdString()},
        {"ts", ts},
        {"rid", rid.toStdString()},
        {"nonce", nonce.toBase64().toStdString()},
        {"cipher",
         aead.encrypt(net::AeadCipher::aad(kDid, ts, rid), key, nonce, Json{{"x", 1}}).toStdString()}};
    net::RequestOptions r = client->request("POST", "/cli/v2/events/poll");
    r.setHeader("X-SID", store.sid()->toUtf8());
    r.setHeader("X-DID", kDid.toUtf8());
    r.body = body;
    r.acceptAnyStatus = true;
    const net::Reply reply = run(client->send(std::move(r)));
    client->close();
    return reply.status;
  }

  storage::SessionStore store;
  // Declared after the store because it is constructed with it; members are built in this order.
  // The callable pins the device id, which lets the tests compare it with what the peer received.
  storage::DeviceKeys keys{store, [] { return kDid; }};
};

// Runs registration through its replies, good and bad, and checks three things for each: the error
// text, the token left in the store and the requests the peer saw.
TEST_F(DeviceSession, RegistrationAndRotation) {
  struct Case {
    const char* name;
    QString storedToken;
    // An empty array here or in rotateReplies scripts nothing, and the peer then gives its own
    // answer, with a token starting with "dt_".
    Json registerReplies;
    Json rotateReplies;
    QString error;  // empty: success
    // True: the store must end with storedToken, which for an empty storedToken means that no
    // token was written. False: a new token from the peer is expected.
    bool keepsStored;
    int rotations;
  };
  // One reply whose data carries an empty token. Its effect depends on the store: with
  // "dt_stored_token_1" present that token stays and nothing is rotated, with none stored one
  // rotation request follows.
  const Json emptyToken = Json::array({{{"data", {{"device_token", ""}}}}});
  const std::vector<Case> cases = {
      {"fresh device", "", Json::array(), Json::array(), "", false, 0},
      {"known device keeps its token", "dt_stored_token_1", emptyToken, Json::array(), "", true, 0},
      {"empty token without one stored rotates", "", emptyToken, Json::array(), "", false, 1},
      {"null token rotates", "", Json::array({{{"data", {{"device_token", nullptr}}}}}), Json::array(), "",
       false, 1},
      {"status", "", Json::array({{{"status", 500}}}), Json::array(),
       "ApiEndpointException(register: http-500)", true, 0},
      {"not json", "", Json::array({{{"raw", "<html>"}}}), Json::array(),
       "ApiEndpointException(register: invalid-json)", true, 0},
      {"not an object", "", Json::array({{{"raw", "[1,2]"}}}), Json::array(),
       "ApiEndpointException(register: invalid-response)", true, 0},
      {"data missing", "", Json::array({{{"code", 0}}}), Json::array(),
       "ApiEndpointException(register: invalid-data)", true, 0},
      {"token of another kind", "", Json::array({{{"data", {{"device_token", 5}}}}}), Json::array(),
       "ApiEndpointException(register: invalid-data)", true, 0},
      {"service refuses", "", Json::array({{{"code", 10002}, {"msg", "denied"}}}), Json::array(),
       "register failed: denied", true, 0},
      {"rotation without token", "", emptyToken, Json::array({{{"data", {{"device_token", ""}}}}}),
       "ApiEndpointException(rotate: invalid-device-token)", true, 1},
      {"rotation status", "", emptyToken, Json::array({{{"status", 503}}}),
       "ApiEndpointException(rotate: http-503)", true, 1},
      {"rotation refused", "", emptyToken, Json::array({{{"code", 7}, {"msg", "no"}}}), "rotate failed: no",
       true, 1},
      {"rotation data", "", emptyToken, Json::array({{{"data", "x"}}}),
       "ApiEndpointException(rotate: invalid-data)", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reset for each case the request counts checked below would add up from case to
    // case.
    peer().reset();
    store.clearDeviceTokenAndSession();
    keys.getOrCreateDeviceId();
    if (!c.storedToken.isEmpty()) store.setDeviceToken(c.storedToken);
    if (!c.registerReplies.empty()) peer().script("/device/register", c.registerReplies);
    if (!c.rotateReplies.empty()) peer().script("/device/token/rotate", c.rotateReplies);

    EXPECT_EQ(registerOnce(), c.error);
    const auto token = store.deviceToken();
    if (c.keepsStored) {
      EXPECT_EQ(token.value_or(""), c.storedToken);
    } else {
      ASSERT_TRUE(token);
      EXPECT_TRUE(token->startsWith("dt_")) << token->toStdString();
    }
    // Counts requests, not successes: a rotation answered with 503 or refused still counts as 1,
    // while a failure of the registration itself must leave it at 0.
    EXPECT_EQ(int(peer().requests("/device/token/rotate").size()), c.rotations);
    const Json reg = peer().requests("/device/register");
    // Holds for the failing cases too, since neither the service nor registerOnce repeats a
    // registration. It also guards the access to the first element below.
    ASSERT_EQ(reg.size(), 1u);
    const Json& body = reg[0]["body"];
    EXPECT_EQ(body["device_id"], kDid.toStdString());
    EXPECT_EQ(body["platform"], "windows");
    EXPECT_EQ(body["channel"], "chan-1");
    // registerOnce passes no system version, and the field is then sent as null.
    EXPECT_TRUE(body["os_ver"].is_null());
    EXPECT_EQ(body["client"], "2");
    EXPECT_EQ(reg[0]["headers"]["X-CLIENT"], "2");
    EXPECT_EQ(reg[0]["headers"]["X-V"], "1.3.20");
  }
}

// Checks the number of tries and the pauses between them on a manual clock, so the seconds are
// recorded and not waited for.
TEST_F(DeviceSession, RegistrationTriesThreeTimesUnlessTheEndpointFails) {
  struct Case {
    const char* name;
    Json replies;
    int tries;
    std::vector<int> pauses;
    bool ok;
  };
  const Json refused = {{"code", 10002}, {"msg", "busy"}};
  const std::vector<Case> cases = {
      {"refused three times", Json::array({refused, refused, refused}), 3, {2000, 4000}, false},
      {"refused once", Json::array({refused}), 2, {2000}, true},
      {"endpoint failure", Json::array({{{"status", 502}}}), 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    store.clearDeviceTokenAndSession();
    peer().script("/device/register", c.replies);
    // Declared before the clock because the callback holds a reference to it; the clock in turn
    // outlives the scope object that installs it.
    std::vector<int> pauses;
    async::ManualClock clock;
    clock.autoAdvance = true;
    clock.onSleep = [&pauses](qint64 ms) { pauses.push_back(int(ms)); };
    async::ScopedClock useClock(clock);
    const QString err = failureOf(handshake::registerWithRetries(store, keys, "", QString("Windows 10")));
    EXPECT_EQ(err.isEmpty(), c.ok) << err.toStdString();
    EXPECT_EQ(int(peer().requests("/device/register").size()), c.tries);
    EXPECT_EQ(pauses, c.pauses);
  }
  // The requests are those of the last case, as each round resets the peer. So the version is
  // already checked on a first try that failed.
  EXPECT_EQ(peer().requests("/device/register")[0]["body"]["os_ver"], "Windows 10");
}

// Starts from an empty store, so one ensureSession call has to register, shake hands and save the
// session. The result is then compared with the peer's own record, and the derived key is tried on
// a real request.
TEST_F(DeviceSession, HandshakeMakesAVerifiedSessionWithWorkingKeys) {
  HandshakeService hs(store, keys);
  ASSERT_EQ(failureOf(hs.ensureSession()), "");
  EXPECT_EQ(peer().requests("/device/register").size(), 1u);  // registered on the way
  const Json hsReq = peer().requests("/device/handshake");
  ASSERT_EQ(hsReq.size(), 1u);
  EXPECT_EQ(hsReq[0]["body"]["device_token"], store.deviceToken()->toStdString());
  EXPECT_TRUE(hsReq[0]["body"]["ts"].is_number_integer());

  const Json sessions = peer().control("GET", "/sessions");
  ASSERT_TRUE(sessions.contains(store.sid()->toStdString()));
  // The expiry must be stored exactly as the peer holds it, in the same unit and without a margin
  // taken off; the margin belongs to the validity check.
  EXPECT_EQ(sessions[store.sid()->toStdString()]["expire_at"].get<qint64>(), *store.expireAt());
  EXPECT_EQ(envelopedStatus(), 200);
}

// Separates the failures that trigger a recovery from those passed on at once. A bad signature or
// a rejected device token drops the token, registers again and repeats the handshake once; a bad
// status or malformed answer does none of this.
TEST_F(DeviceSession, HandshakeFailures) {
  struct Case {
    const char* name;
    Json replies;    // for "/device/handshake"
    QString error;   // empty: success
    int handshakes;  // requests seen
    bool recovered;  // token dropped and registered again
  };
  // Asks the peer for its own answer with the given fields replaced, so each case spoils one field
  // of an otherwise genuine reply.
  auto tamper = [](Json override) { return Json{{"passthrough", true}, {"override", override}}; };
  // The right length of 64 bytes, so it passes the format checks and fails in the verification
  // itself.
  const Json badSig = tamper({{"sig", QByteArray(64, 'x').toBase64().toStdString()}});
  const std::vector<Case> cases = {
      {"404 is passed on", Json::array({{{"status", 404}}}), "ApiEndpointException(handshake: http-404)", 1,
       false},
      {"bad signature then good", Json::array({badSig}), "", 2, true},
      {"bad signature twice", Json::array({badSig, badSig}),
       "[handshake] Ed25519 signature verification failed", 2, true},
      {"service rejects the device", Json::array({{{"code", 10007}, {"msg", "device token invalid"}}}), "", 2,
       true},
      {"empty session id", Json::array({tamper({{"session_id", ""}})}),
       "ApiEndpointException(handshake: invalid-data)", 1, false},
      {"expiry as text", Json::array({tamper({{"expire_at", "soon"}})}),
       "ApiEndpointException(handshake: invalid-data)", 1, false},
      {"server key of another kind", Json::array({tamper({{"server_pub", 5}})}),
       "ApiEndpointException(handshake: invalid-data)", 1, false},
      {"signature missing", Json::array({tamper({{"sig", nullptr}})}),
       "ApiEndpointException(handshake: invalid-data)", 1, false},
      {"data not an object", Json::array({{{"data", "x"}}}), "ApiEndpointException(handshake: invalid-data)",
       1, false},
      {"not json", Json::array({{{"raw", "oops"}}}), "ApiEndpointException(handshake: invalid-json)", 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    store.clearDeviceTokenAndSession();
    // Registers ahead of the handshake so that there is a known token to compare with. This is the
    // first of the registration requests counted below; a second one can come only from the
    // recovery.
    ASSERT_EQ(registerOnce(), "");
    const QString token = *store.deviceToken();
    peer().script("/device/handshake", c.replies);
    HandshakeService hs(store, keys);
    EXPECT_EQ(failureOf(hs.ensureSession()), c.error);
    EXPECT_EQ(int(peer().requests("/device/handshake").size()), c.handshakes);
    EXPECT_EQ(peer().requests("/device/register").size(), c.recovered ? 2u : 1u);
    if (!c.recovered) {
      EXPECT_EQ(store.deviceToken().value_or(""), token);  // untouched
    }
    // A session id may be in the store only after success, so an answer that was refused leaves
    // nothing behind that looks like a session.
    EXPECT_EQ(store.sid().has_value(), c.error.isEmpty());
  }
}

// Covers two stages. A key that is blank, not base64 or too short stops the session before a
// handshake request is sent; a well-formed but different key lets the request go out and fails on
// the answer.
TEST_F(DeviceSession, VerificationKeyMissingOrMalformedFailsClosed) {
  for (const char* key : {"  ", "not base64!", "AAAA"}) {  // blank counts as missing
    SCOPED_TRACE(key);
    peer().reset();
    store.clearDeviceTokenAndSession();
    // Takes effect although the program is already running, because the key is read from the
    // environment when it is needed.
    qputenv("SERVER_SIGN_PK_B64", key);
    HandshakeService hs(store, keys);
    EXPECT_NE(failureOf(hs.ensureSession()), "");
    EXPECT_FALSE(store.sid().has_value());
    EXPECT_TRUE(peer().requests("/device/handshake").empty());
  }
  // A well-formed key of someone else: the answer is refused.
  qputenv("SERVER_SIGN_PK_B64", QByteArray(32, '\x01').toBase64());
  peer().reset();
  HandshakeService hs(store, keys);
  EXPECT_EQ(failureOf(hs.ensureSession()), "[handshake] Ed25519 signature verification failed");
  EXPECT_FALSE(store.sid().has_value());
}

// Ten overlapping calls must lead to one handshake, whichever of the two entry points they use,
// and all of them must succeed.
TEST_F(DeviceSession, ManyCallersShareOneHandshake) {
  HandshakeService hs(store, keys);
  std::vector<QCoro::Task<void>> calls;
  // QCoro tasks start running when created, so all ten are under way before the first is awaited.
  // Calls 2, 5 and 8 are refreshes, the other seven ask for a valid session.
  for (int i = 0; i < 10; ++i) calls.push_back(i % 3 == 2 ? hs.refreshSession() : hs.ensureSession());
  for (auto& t : calls) EXPECT_EQ(failureOf(std::move(t)), "");
  EXPECT_EQ(peer().requests("/device/handshake").size(), 1u);
  // The next attempt after the shared one is a new one.
  ASSERT_EQ(failureOf(hs.refreshSession()), "");
  // The session is still fresh here, yet a refresh makes a new handshake; the finished one must
  // not be handed out again.
  EXPECT_EQ(peer().requests("/device/handshake").size(), 2u);
}

// Fixes the edge of the validity rule: a session with 31 seconds left is used again, one with 30
// is replaced.
TEST_F(DeviceSession, SessionValidityBoundary) {
  HandshakeService hs(store, keys);
  ASSERT_EQ(failureOf(hs.ensureSession()), "");
  const qint64 expire = *store.expireAt();
  const QString sid = *store.sid();
  struct Case {
    qint64 secondsLeft;
    bool reused;
  };
  for (const Case c : {Case{31, true}, Case{30, false}}) {
    SCOPED_TRACE(c.secondsLeft);
    // A handshake overwrites both values, so they are put back to give each case the same session
    // to judge.
    store.setSid(sid);
    store.setExpireAt(expire);
    // The peer is not reset in this test, so the check uses the growth of the count and not the
    // count itself.
    const qint64 before = peer().requests("/device/handshake").size();
    // The clock takes milliseconds and the expiry is in seconds: 31 seconds left means (expire -
    // 31) * 1000. The scope ends with each round, so the code after the loop runs on the normal
    // clock again.
    async::ManualClock clock((expire - c.secondsLeft) * 1000);
    async::ScopedClock useClock(clock);
    ASSERT_EQ(failureOf(hs.ensureSession()), "");
    EXPECT_EQ(qint64(peer().requests("/device/handshake").size()) - before, c.reused ? 0 : 1);
  }
  // A key of the wrong length is no session either.
  store.setSessionKeyBytes(QByteArray(31, 'k'));
  // The 30-second case has just stored a new id and expiry, so the 31-byte key is the one thing
  // wrong. The call must notice it and shake hands again, which brings back a key of 32 bytes.
  ASSERT_EQ(failureOf(hs.ensureSession()), "");
  EXPECT_EQ(store.sessionKeyBytes()->size(), 32);
}

// The report runs beside the session calls: it is waited for separately, and its rejection must
// not make ensureSession fail.
TEST_F(DeviceSession, LaunchReportOncePerProcess) {
  HandshakeService hs(store, keys);
  const QString id = LaunchReportService::launchId();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
  // A rejected report is tried again at the next session call.
  peer().script("/device/launch", Json::array({{{"code", 9}, {"msg", "later"}}}));
  ASSERT_EQ(failureOf(hs.ensureSession()), "");
  ASSERT_TRUE(QTest::qWaitFor([] { return !LaunchReportService::reportInFlight(); }, 30000));
  EXPECT_FALSE(LaunchReportService::reportDone());
  // The rejected report is sent again and accepted in this loop, and the calls after that must
  // send nothing more. That gives two requests in total, one rejected and one accepted, but a
  // single launch recorded by the peer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(failureOf(i == 0 ? hs.ensureSession() : hs.refreshSession()), "");
    ASSERT_TRUE(QTest::qWaitFor([] { return !LaunchReportService::reportInFlight(); }, 30000));
  }
  EXPECT_TRUE(LaunchReportService::reportDone());
  const Json launches = peer().control("GET", "/launches");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["launch_id"], id.toStdString());
  EXPECT_EQ(launches[0]["device_id"], kDid.toStdString());
  EXPECT_EQ(peer().requests("/device/launch").size(), 2u);
  // The id must not change during the process, or a repeated report would look like another
  // launch.
  EXPECT_EQ(LaunchReportService::launchId(), id);
}

// The two sides of the limit: nine characters give the first eight, while exactly eight give
// nothing, since the prefix would then be the whole token.
TEST(DeviceSessionText, TokenPrefix) {
  EXPECT_EQ(handshake::tokenPrefix("123456789"), "12345678");
  EXPECT_EQ(handshake::tokenPrefix("12345678"), "");
}

// Checks the OpenSSL wrappers against published results, independent of the peer, which could
// share a mistake with the client.
TEST(DeviceSessionCrypto, KnownVectors) {
  // RFC 5869 test case 1.
  const QByteArray okm =
      handshake::hkdfSha256(QByteArray(22, '\x0b'), QByteArray::fromHex("000102030405060708090a0b0c"),
                            QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // The 42 bytes asked for are one full SHA-256 block of 32 and 10 bytes of a second, so the
  // expansion over several blocks is covered as well.
  EXPECT_EQ(okm.toHex(),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 7748 section 6.1.
  const QByteArray alice =
      QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const QByteArray bobPub =
      QByteArray::fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(handshake::x25519Shared(alice, bobPub).toHex(),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Keys and signatures one byte short show the two ways of failing: the agreement throws, the
  // signature check returns false.
  EXPECT_THROW(handshake::x25519Shared(alice, QByteArray(31, 'x')), std::runtime_error);
  EXPECT_FALSE(handshake::ed25519Verify(QByteArray(32, 'x'), "m", QByteArray(63, 's')));
}

}  // namespace
