// The shared transport against the fake service API: envelope both ways,
// headers, the 401 session refresh, rotation and recycling, error kinds.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/net/AeadCipher.h"
#include "app/core/net/Interceptors.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/testing/FakeServiceProcess.h"
#include "app/utils/log/P.h"

using namespace net;
using nettest::FakeServiceProcess;
using nettest::run;

namespace {

const QString kEcho = "/cli/v2/test/echo";

// Gives each test a reset peer and its own storage, handshake service and client. The service and
// the client are declared after the stores they are built on, so they are destroyed first.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::ensureApp();
    peer().reset();
    // Set before init, because the client takes its base URL from the current domain when it is
    // initialised.
    currentApiDomain() = peer().hosts[0];
    handshake::LaunchReportService::resetForTests();
    hs = std::make_unique<handshake::HandshakeService>(*stores.store, *stores.keys);
    client.init(*stores.keys, *hs, *stores.store);
  }
  // The channel outlives the fixture, so it is emptied here to keep it out of the next test's
  // headers.
  void TearDown() override { setInstalledChannel(QString()); }
  static FakeServiceProcess& peer() { return FakeServiceProcess::instance(); }

  QCoro::Task<Reply> post(const QString& path, Json body, bool enc = true) {
    HttpClient* c = client.transport();
    RequestOptions r = c->request("POST", path);
    r.body = std::move(body);
    // With enc set, the body goes out as an encrypted envelope. Tests that build an envelope by
    // hand set it to false.
    r.extra["enc"] = enc;
    co_return co_await c->send(std::move(r));
  }
  // Counts the handshakes recorded by the peer since its last reset, which shows how often a
  // session was created or refreshed.
  size_t handshakes() { return peer().requests("/cli/v2/device/handshake").size(); }

  nettest::Stores stores;
  std::unique_ptr<handshake::HandshakeService> hs;
  NetClient client;
};

TEST_F(TransportTest, EnvelopeRoundTripWithThePeer) {
  peer().script(kEcho, Json::array({{{"data", {{"answer", "42"}, {"list", {1, 2, 3}}}}}}));
  Json body = Json::object();
  body["b"] = 1;
  body["a"] = "x";
  const Reply reply = run(post(kEcho, body));
  EXPECT_EQ(reply.body["code"], 0);
  EXPECT_EQ(reply.body["data"]["answer"], "42");
  EXPECT_EQ(reply.body["data"]["list"], Json({1, 2, 3}));

  const auto seen = peer().requests(kEcho);
  ASSERT_EQ(seen.size(), 1u);
  // The peer stores the decrypted body under "plain" and the envelope as received under "body".
  EXPECT_EQ(seen[0]["plain"], Json({{"b", 1}, {"a", "x"}}));
  const Json& env = seen[0]["body"];
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  // The order is part of the check and is not alphabetical, so it also relies on Json keeping its
  // keys in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"did", "ts", "rid", "nonce", "cipher"}));
  EXPECT_EQ(env["did"], "test-device-0001");
  EXPECT_TRUE(QString::fromStdString(env["rid"].get<std::string>()).startsWith("r_"));
  // The test never asks for a session, so this one handshake was started by the request itself.
  EXPECT_EQ(handshakes(), 1u);
}

TEST_F(TransportTest, NullAndListBodiesAreWrappedIntoMaps) {
  run(post(kEcho, Json()));
  run(post(kEcho, Json::array({1, 2})));
  const auto seen = peer().requests(kEcho);
  ASSERT_EQ(seen.size(), 2u);
  // A null body arrives as {}, and the list [1,2] arrives as {"data":[1,2]}, so the sealed content
  // is an object in both cases.
  EXPECT_EQ(seen[0]["plain"], Json::object());
  EXPECT_EQ(seen[1]["plain"], Json({{"data", {1, 2}}}));
}

TEST_F(TransportTest, TamperedEnvelopesAreRejectedBothWays) {
  // The session must exist first, because the envelope below is sealed by hand with the key read
  // from the store.
  run(hs->ensureSession());
  // Request side: the peer refuses an envelope whose sealed fields changed.
  const QString did = stores.keys->getOrCreateDeviceId();
  const QByteArray key = *stores.store->sessionKeyBytes();
  const QByteArray nonce = AeadCipher::randBytes(12);
  const qint64 ts = QDateTime::currentSecsSinceEpoch();
  // The additional data binds did, ts and "r_1" to the ciphertext. The first two cases can
  // therefore reuse this cipher unchanged and fail through the differing outer field alone.
  const QString cipher = AeadCipher().encrypt(AeadCipher::aad(did, ts, "r_1"), key, nonce, Json{{"k", "v"}});
  struct Case {
    const char* name;
    qint64 ts;
    std::string rid;
    QString cipher;
  };
  QByteArray flipped = QByteArray::fromBase64(cipher.toLatin1());
  // Flips the lowest bit of the last byte. Length and base64 form stay valid, so the refusal has
  // to come from authentication and not from parsing.
  flipped[flipped.size() - 1] = char(flipped[flipped.size() - 1] ^ 1);
  const Case cases[] = {{"ts changed", ts + 1, "r_1", cipher},
                        {"rid changed", ts, "r_2", cipher},
                        {"tag changed", ts, "r_1", QString::fromLatin1(flipped.toBase64())}};
  for (const Case& c : cases) {
    HttpClient* http = client.transport();
    RequestOptions r = http->request("POST", kEcho);
    // The body is already an envelope, so encryption is switched off and the session and device
    // headers are set by hand.
    r.extra["enc"] = false;
    setClientHeaders(r);
    r.setHeader("X-SID", stores.store->sid()->toUtf8());
    r.setHeader("X-DID", did.toUtf8());
    r.body = Json{{"did", did.toStdString()},
                  {"ts", c.ts},
                  {"rid", c.rid},
                  {"nonce", nonce.toBase64().toStdString()},
                  {"cipher", c.cipher.toStdString()}};
    try {
      run(http->send(r));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const TransportError& e) {
      ASSERT_TRUE(e.reply) << c.name;
      EXPECT_EQ(e.reply->status, 400) << c.name;
    }
  }
  // Reply side: a changed tag or sealed field fails the call; nothing reaches the caller.
  for (const char* tamper : {"tag", "aad"}) {
    peer().script(kEcho, Json::array({{{"data", {{"x", 1}}}, {"tamper", tamper}}}));
    try {
      run(post(kEcho, Json::object()));
      ADD_FAILURE() << tamper << ": tampered reply accepted";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind, ErrorKind::unknown) << tamper;
      // The missing reply matters as much as the kind: a caller that looks at e.reply must not
      // find content that failed authentication.
      EXPECT_FALSE(e.reply) << tamper;
    }
  }
  // A plain error reply passes undecrypted.
  peer().script(kEcho, Json::array({{{"code", 36502}, {"msg", "busy"}, {"plain", true}}}));
  EXPECT_EQ(run(post(kEcho, Json::object())).body["code"], 36502);
}

TEST_F(TransportTest, ResendAfter401IsEncryptedAnewUnderTheNewSession) {
  run(hs->ensureSession());
  const QString oldSid = *stores.store->sid();
  // Expires the session on the peer only. The client's store still holds the old one, so the next
  // request is sent with it and refused.
  peer().control("/config", {{"expire_all", true}});
  const Reply reply = run(post(kEcho, Json{{"same", "body"}}));
  EXPECT_EQ(reply.body["code"], 0);
  const auto seen = peer().requests(kEcho);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"]["X-SID"], oldSid.toStdString());
  EXPECT_NE(seen[1]["headers"]["X-SID"], oldSid.toStdString());
  // Resending the first envelope unchanged would repeat both nonce and rid. Differing values show
  // that the body was sealed again.
  EXPECT_NE(seen[0]["body"]["nonce"], seen[1]["body"]["nonce"]);
  EXPECT_NE(seen[0]["body"]["rid"], seen[1]["body"]["rid"]);
  EXPECT_EQ(seen[1]["plain"], Json({{"same", "body"}}));
  // One handshake comes from ensureSession above and one from the refresh.
  EXPECT_EQ(handshakes(), 2u);
}

TEST_F(TransportTest, ConcurrentUnauthorizedRequestsShareOneRefresh) {
  run(hs->ensureSession());
  peer().control("/config", {{"expire_all", true}});
  // QCoro tasks start running when they are created, so all three requests are under way with the
  // expired session before the first result is awaited.
  auto a = post(kEcho, Json{{"n", 1}});
  auto b = post(kEcho, Json{{"n", 2}});
  auto c = post(kEcho, Json{{"n", 3}});
  for (auto* t : {&a, &b, &c}) EXPECT_EQ(run(std::move(*t)).body["code"], 0);
  EXPECT_EQ(handshakes(), 2u);  // the first session and one refresh
  const auto seen = peer().requests(kEcho);
  // Three refused requests plus three re-sends.
  EXPECT_EQ(seen.size(), 6u);
  int resent = 0;
  // The peer records "plain" just for requests it could decrypt under a live session, so counting
  // that key counts the re-sends.
  for (const Json& r : seen) resent += r.contains("plain") ? 1 : 0;
  EXPECT_EQ(resent, 3);
}

// One of several requests sent under the old session gets its 401 only after
// the shared refresh has finished: it is re-sent under the new session, and
// no second refresh pulls that session away from the other re-sends.
TEST_F(TransportTest, UnauthorizedReplyAfterTheRefreshOnlyResends) {
  run(hs->ensureSession());
  const QString oldSid = *stores.store->sid();
  const QString lateHost = peer().hosts[1];
  // Replies are scripted per host so that each request meets a known one. The "hold" entry keeps
  // the second 401 back until /release names it.
  peer().script(kEcho, Json::array({{{"status", 401}, {"code", 10010}}}), peer().hosts[0]);
  peer().script(kEcho, Json::array({{{"status", 401}, {"code", 10010}, {"hold", "late"}}}), lateHost);
  HttpClient* http = client.transport();
  RequestOptions r = http->request("POST", kEcho);
  r.baseUrl = "https://" + lateHost;
  r.body = Json{{"n", "late"}};
  r.extra["enc"] = true;
  // Started before the other request and while the old session is still stored, so it carries the
  // old X-SID.
  auto late = http->send(std::move(r));
  auto first = post(kEcho, Json{{"n", "first"}});
  EXPECT_EQ(run(std::move(first)).body["code"], 0);  // 401, refresh, re-send
  // The refresh has to be complete before the late 401 is released, otherwise the late request
  // would simply join it.
  ASSERT_EQ(handshakes(), 2u);
  const QString newSid = *stores.store->sid();
  peer().control("/release", {{"name", "late"}});
  EXPECT_EQ(run(std::move(late)).body["code"], 0);
  EXPECT_EQ(handshakes(), 2u);
  // An unchanged sid shows that the late 401 did not replace the session the other request had
  // already obtained.
  EXPECT_EQ(*stores.store->sid(), newSid);
  const auto seen = peer().requests(kEcho);
  std::vector<Json> atLate;
  for (const Json& q : seen)
    if (q["host"] == lateHost.toStdString()) atLate.push_back(q);
  ASSERT_EQ(atLate.size(), 2u);
  EXPECT_EQ(atLate[0]["headers"]["X-SID"], oldSid.toStdString());
  EXPECT_EQ(atLate[1]["headers"]["X-SID"], newSid.toStdString());
  EXPECT_EQ(atLate[1]["plain"], Json({{"n", "late"}}));
}

TEST_F(TransportTest, NonSessionUnauthorizedAndFailedResendReachTheCaller) {
  run(hs->ensureSession());
  struct Case {
    const char* name;
    Json replies;
    // Includes the handshake that sets up the session before each case, so 1 means no refresh and
    // 2 means one refresh.
    size_t expectedHandshakes;
    size_t expectedRequests;
  };
  const Case cases[] = {
      {"401 code 10003 is not a session code", Json::array({{{"status", 401}, {"code", 10003}}}), 1, 1},
      {"401 twice: one refresh only",
       Json::array({{{"status", 401}, {"code", 10010}}, {{"status", 401}, {"code", 10010}}}), 2, 2},
      {"401 with a body that is not JSON", Json::array({{{"status", 401}, {"raw", "nope"}}}), 2, 2},
  };
  size_t handshakesBefore = handshakes();
  for (const Case& c : cases) {
    peer().control("/reset");
    // Drops the client's session along with the peer's records, so ensureSession makes a new
    // handshake and each case starts from the same state.
    stores.store->clearDeviceTokenAndSession();
    run(hs->ensureSession());
    handshakesBefore = handshakes();
    peer().script(kEcho, c.replies);
    bool failed = false;
    try {
      run(post(kEcho, Json::object()));
    } catch (const TransportError& e) {
      failed = true;
      ASSERT_TRUE(e.reply) << c.name;
      EXPECT_EQ(e.reply->status, 401) << c.name;
    }
    // Just one reply is scripted in the non-JSON case, so the re-send gets the peer's default
    // answer and may succeed. That is why a failure is not demanded there.
    if (std::string(c.name).find("not JSON") == std::string::npos) {
      EXPECT_TRUE(failed) << c.name;
    }
    // Adds the set-up handshake back in. With one before the request and two after it, 2 - 1 + 1 =
    // 2, which means one refresh.
    EXPECT_EQ(handshakes() - handshakesBefore + 1, c.expectedHandshakes) << c.name;
    EXPECT_EQ(peer().requests(kEcho).size(), c.expectedRequests) << c.name;
  }
}

TEST_F(TransportTest, ClientHeadersWithAndWithoutChannelAndUserSession) {
  struct Case {
    QString channel;
    QString userSid;
  };
  // Covers neither value, each one alone and both together, because an unset value must leave its
  // header out and not send it empty.
  const Case cases[] = {{"", ""}, {"store_cn-1", ""}, {"", "u_abc"}, {"beta", "u_xyz"}};
  for (const Case& c : cases) {
    peer().control("/reset");
    // Without a stored session the post below has to shake hands again, which gives this round a
    // handshake request whose headers can be checked.
    stores.store->clearDeviceTokenAndSession();
    setInstalledChannel(c.channel);
    if (c.userSid.isEmpty())
      storage::UserSessionStore::clear();
    else
      storage::UserSessionStore::saveUserSid(c.userSid);
    run(post(kEcho, Json::object()));
    const auto seen = peer().requests(kEcho);
    ASSERT_EQ(seen.size(), 1u);
    const Json& h = seen[0]["headers"];
    EXPECT_EQ(h["X-CLIENT"], "2");
    EXPECT_EQ(h["X-V"], Conf::APP_VERSION.toStdString());
    EXPECT_EQ(h["X-Build-ID"], "1");
    EXPECT_EQ(h["X-DID"], "test-device-0001");
    EXPECT_EQ(h["X-SID"], stores.store->sid()->toStdString());
    EXPECT_EQ(h.contains("X-Channel"), !c.channel.isEmpty()) << c.channel.toStdString();
    if (!c.channel.isEmpty()) {
      EXPECT_EQ(h["X-Channel"], c.channel.toStdString());
    }
    EXPECT_EQ(h.contains("X-USER-SID"), !c.userSid.isEmpty());
    if (!c.userSid.isEmpty()) {
      EXPECT_EQ(h["X-USER-SID"], c.userSid.toStdString());
    }
    // The device endpoints carry the client headers too, the channel only when set.
    const auto hsReq = peer().requests("/cli/v2/device/handshake");
    ASSERT_FALSE(hsReq.empty());
    EXPECT_EQ(hsReq[0]["headers"].contains("X-Channel"), !c.channel.isEmpty());
  }
  // The user session is stored statically, so the last case's value is removed before other tests
  // run.
  storage::UserSessionStore::clear();
}

TEST_F(TransportTest, FailedRequestsLogOneHttpLineExceptNoisyPaths) {
  run(hs->ensureSession());
  QStringList lines;
  P::setRemoteWriter([&](const UILogRecord& r) {
    if (r.message.startsWith("[HTTP] ")) lines << r.message;
  });
  // The first path is a noisy endpoint and must leave no line, while the second must leave one.
  // With the 401 below that makes two lines in all.
  for (const char* path : {"/cli/v2/events/poll", "/cli/v2/node/candidates"}) {
    peer().script(path, Json::array({{{"status", 500}, {"raw", "boom"}}}));
    EXPECT_THROW(run(post(path, Json::object())), TransportError);
  }
  // A 401 that the refresh resolves still leaves its line.
  peer().control("/config", {{"expire_all", true}});
  EXPECT_EQ(run(post("/cli/v2/node/candidates", Json::object())).body["code"], 0);
  // The writer refers to the local list, so it is removed before the list goes out of scope.
  P::setRemoteWriter({});
  ASSERT_EQ(lines.size(), 2) << lines.join("\n").toStdString();
  EXPECT_TRUE(
      lines[0].startsWith("[HTTP] http_error method=POST endpoint=/cli/*/node/candidates status=500 "
                          "type=badResponse dns=false durationMs="))
      << lines[0].toStdString();
  // The call itself returned code 0, so this line belongs to the first attempt, which the refresh
  // then made good.
  EXPECT_TRUE(lines[1].contains("status=401")) << lines[1].toStdString();
}

// ---- rotation and recycling, on an injected clock and timer

class FakeHandshake : public HandshakeService {
 public:
  // Both operations finish at once without network traffic, so the tests below depend on the clock
  // and the use count alone.
  QCoro::Task<void> ensureSession() override { co_return; }
  QCoro::Task<void> refreshSession() override { co_return; }
};

TEST(NetClientRotation, UseAgeAndRecycleRules) {
  nettest::ensureApp();
  nettest::Stores stores;
  FakeHandshake hs;
  async::ManualClock clock;
  async::ScopedClock useClock(clock);
  NetClient nc;
  EXPECT_THROW(nc.transport(), std::logic_error);
  nc.init(*stores.keys, hs, *stores.store);

  HttpClient* first = nc.transport();
  // Starts at 2 because the call above was the first use. The same client must be handed out up to
  // and including kMaxRequests.
  for (int i = 2; i <= NetClient::kMaxRequests; ++i) ASSERT_EQ(nc.transport(), first) << "request " << i;
  HttpClient* second = nc.transport();  // the 2001st
  EXPECT_NE(second, first);
  // The one pending timer closes the replaced client. It stays open for 60 s, so it is checked at
  // 59 999 ms and again 1 ms later.
  ASSERT_EQ(clock.pending(), 1);
  clock.advance(59'999);
  EXPECT_FALSE(first->isClosed());
  clock.advance(1);
  EXPECT_TRUE(first->isClosed());

  // The second client is already 60 000 ms old. This step brings its age to kMaxAgeMs - 1, where
  // it is still reused, and the next millisecond reaches the limit.
  clock.advance(NetClient::kMaxAgeMs - 60'000 - 1);
  EXPECT_EQ(nc.transport(), second);
  clock.advance(1);
  HttpClient* third = nc.transport();
  EXPECT_NE(third, second);

  // Recycling: at most once per 30 s; replacements by age or use do not count.
  nc.recycleTransport("network_failure");
  // Read through current(), because transport() may itself replace the client and would blur which
  // call caused the change.
  HttpClient* fourth = nc.current();
  EXPECT_NE(fourth, third);
  // 10 s after the last recycling the next one is ignored. A further 21 s makes 31 s, which is
  // past the 30 s limit.
  clock.advance(10'000);
  nc.recycleTransport("network_failure");
  EXPECT_EQ(nc.current(), fourth);
  clock.advance(21'000);
  nc.recycleTransport("dns_failure");
  EXPECT_NE(nc.current(), fourth);
}

TEST(NetClientRotation, BaseUrlFollowsTheCurrentDomain) {
  nettest::ensureApp();
  nettest::Stores stores;
  FakeHandshake hs;
  NetClient nc;
  nc.updateBaseUrlFromConf();  // nothing before init
  currentApiDomain() = "127.0.0.9";
  nc.init(*stores.keys, hs, *stores.store);
  EXPECT_EQ(nc.current()->baseUrl(), "https://127.0.0.9");
  currentApiDomain() = "127.0.0.10";
  nc.updateBaseUrlFromConf();
  EXPECT_EQ(nc.current()->baseUrl(), "https://127.0.0.10");
}

// ---- error kinds

class ErrorKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::ensureApp();
    FakeServiceProcess::instance().reset();
  }
  // Sends a request that is expected to fail and returns its error kind. The status is written
  // when the error carries a reply, and an unexpected success is recorded as a test failure.
  static ErrorKind kindOf(HttpClient& c, RequestOptions r, std::optional<int>* status = nullptr) {
    try {
      run(c.send(std::move(r)));
    } catch (const TransportError& e) {
      if (status && e.reply) *status = e.reply->status;
      return e.kind;
    }
    ADD_FAILURE() << "no failure";
    return ErrorKind::unknown;
  }
};

TEST_F(ErrorKinds, EachFailureIsToldApart) {
  FakeServiceProcess& peer = FakeServiceProcess::instance();
  const QString host = peer.hosts[1];
  // A bare client without NetClient's set-up, so the requests go out plain and need no session.
  HttpClient c(ClientOptions{});

  // Receive time-out: the peer holds the answer past the limit.
  peer.script("/cli/v2/ping", Json::array({{{"raw", "ok"}, {"delay", 3}}}), host);
  RequestOptions slow = c.request("GET", "/cli/v2/ping");
  slow.baseUrl = "https://" + host;
  // Well below the peer's delay of 3 s, so the limit expires after the connection is made and
  // before the answer comes.
  slow.receiveTimeoutMs = 500;
  EXPECT_EQ(kindOf(c, slow), ErrorKind::receiveTimeout);

  // Connection time-out: a TCP listener that never speaks TLS.
  QTcpServer silent;
  // Port 0 lets the system choose a free one. The system accepts the TCP connection but nobody
  // answers the TLS handshake, so the connect limit has to cover that handshake too.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  RequestOptions mute = c.request("GET", "/");
  mute.baseUrl = "https://127.0.0.1:" + QString::number(silent.serverPort());
  mute.connectTimeoutMs = 500;
  EXPECT_EQ(kindOf(c, mute), ErrorKind::connectionTimeout);

  // Connection refused: an address nobody serves.
  RequestOptions dead = c.request("GET", "/");
  dead.baseUrl = "https://" + nettest::randomLoopback();
  try {
    run(c.send(dead));
    ADD_FAILURE() << "dead address answered";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, ErrorKind::connectionError);
    // The fallback code reads error texts as well: a network phrase can mark an unknown error as a
    // network failure, while DNS wording leads to an extra attempt on the same domain. A refused
    // connection must match the first and not the second.
    EXPECT_TRUE(hasNetworkPhrase(e.text())) << e.text().toStdString();
    EXPECT_FALSE(looksLikeDnsText(e.text()));
  }

  // Bad response keeps the reply.
  peer.script("/cli/v2/ping", Json::array({{{"status", 503}, {"raw", "down"}}}), host);
  RequestOptions down = c.request("GET", "/cli/v2/ping");
  down.baseUrl = "https://" + host;
  std::optional<int> status;
  EXPECT_EQ(kindOf(c, down, &status), ErrorKind::badResponse);
  EXPECT_EQ(status, 503);

  // Cancelled through its token.
  peer.script("/cli/v2/ping", Json::array({{{"raw", "ok"}, {"delay", 3}}}), host);
  CancelToken token;
  // The token is the timer's context object, so the callback cannot run after the token is gone.
  // 100 ms falls well inside the 3 s delay.
  QTimer::singleShot(100, &token, [&] { token.cancel("user left"); });
  RequestOptions cancelled = c.request("GET", "/cli/v2/ping");
  cancelled.baseUrl = "https://" + host;
  cancelled.cancel = &token;
  EXPECT_EQ(kindOf(c, cancelled), ErrorKind::cancelled);
}

TEST_F(ErrorKinds, UntrustedCertificateIsABadCertificate) {
  QTemporaryDir dir;
  const QString key = dir.filePath("k.pem"), cert = dir.filePath("c.pem");
  ASSERT_EQ(
      QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
      0);
  // Listens briefly to learn a free port, then closes so that the openssl server can bind it.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  QProcess server;
  server.start("openssl", {"s_server", "-quiet", "-accept", "127.0.0.1:" + QString::number(port), "-cert",
                           cert, "-key", key, "-www"});
  ASSERT_TRUE(server.waitForStarted());
  HttpClient c(ClientOptions{});
  RequestOptions r = c.request("GET", "/");
  r.baseUrl = "https://127.0.0.1:" + QString::number(port);
  // Starts as connectionError so that the loop is entered. If a request succeeds, the value stays
  // and the final check fails.
  ErrorKind kind = ErrorKind::connectionError;
  // Retries while the server is not accepting yet, for up to 50 pauses of 100 ms, about 5 s. Any
  // other error kind ends the loop and is the one checked.
  for (int attempt = 0; attempt < 50 && kind == ErrorKind::connectionError; ++attempt) {
    try {
      run(c.send(r));
      break;
    } catch (const TransportError& e) {
      kind = e.kind;
      if (kind == ErrorKind::connectionError) QThread::msleep(100);  // s_server still starting
    }
  }
  EXPECT_EQ(kind, ErrorKind::badCertificate);
  server.kill();
  server.waitForFinished();
}

}  // namespace
