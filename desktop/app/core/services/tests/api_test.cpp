// The facade against the fake service API: replies and codes, session retry,
// domain fallback with remote lists, start-up probes, result-code feedback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>

#include "app/config/Conf.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/testing/FakeServiceProcess.h"
#include "app/core/services/Api.h"
#include "app/core/services/Apiurl.h"
#include "app/core/services/StatusCodeCenter.h"
#include "app/ui/WindowStatusFeedback.h"
#include "app/ui/UiFeedback.h"

using namespace services;
using net::ErrorKind;
using net::Reply;
using net::TransportError;
using nettest::FakeServiceProcess;
using nettest::run;

namespace {

// One piece of feedback as a test expects it. The defaulted comparison lets EXPECT_EQ check whole
// vectors, so number, order, kind and text must all match.
struct Shown {
  QString kind, text;
  bool operator==(const Shown&) const = default;
};

// Stands in for the window and keeps each call in order of arrival. It also checks on the way that
// result codes send their snackbars without a title.
class RecordingFeedback : public services::StatusFeedback {
 public:
  void snackbar(const QString& title, const QString& message) override {
    EXPECT_TRUE(title.isEmpty());
    shown.push_back({"snackbar", message});
  }
  void errorOverlay(const QString& text) override { shown.push_back({"overlay", text}); }
  void debugLine(const QString& text) override { shown.push_back({"debug", text}); }
  std::vector<Shown> shown;
};

// Lets the zero-delay status-code timers run.
void flushEvents() {
  // Several passes, because a timer or event queued while one pass runs may only get its turn in a
  // later one.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Gives each test a reset fake service, fresh stores and a configured Api. Much of the state
// involved is static (domain, domain lists, feedback, translator), so SetUp assigns all of it
// again instead of relying on what the test before left behind.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::ensureApp();
    peer().reset();
    Api::resetForTests();
    handshake::LaunchReportService::resetForTests();
    StatusCodeCenter::setFeedback(&feedback);
    // The prefix shows which texts went through the translator: "tr:home_http509" was looked up as
    // a key, while "Login expired" was used as it stands.
    StatusCodeCenter::setTranslator([](const QString& key) { return "tr:" + key; });
    net::currentApiDomain() = peer().hosts[0];
    Conf::domainloca() = Conf::builtinDomains();
    Conf::domainList().clear();
    hs = std::make_unique<handshake::HandshakeService>(*stores.store, *stores.keys);
    run(Api::configure(*stores.keys, *hs, *stores.store));
  }
  void TearDown() override {
    // Pending status-code timers must run while the recorder is still installed. The recorder is a
    // member of the fixture and dies with it, so its pointer is taken out right afterwards.
    flushEvents();
    StatusCodeCenter::setFeedback(nullptr);
    Api::resetForTests();
  }
  static FakeServiceProcess& peer() { return FakeServiceProcess::instance(); }
  static void useDomain(const QString& d) {
    // Assigning the domain alone is not enough here: the shared client is told to take its base
    // URL from it in the next line.
    net::currentApiDomain() = d;
    net::NetClient::instance().updateBaseUrlFromConf();
  }
  size_t handshakes() { return peer().requests("/cli/v2/device/handshake").size(); }

  // A request of the shared transport that counts the domains it was sent to.
  Api::Action countingAction(const QString& path, std::map<QString, int>& calls, int connectMs = 10000) {
    // The coroutine reads its captures through the closure, so the Action has to stay alive until
    // the returned task has finished. The same goes for calls, which is held by reference.
    return [path, &calls, connectMs]() -> QCoro::Task<Reply> {
      // Counted before sending, under the domain current at that moment, so failed attempts count
      // too and the map shows which domains the fallback walked through.
      calls[net::currentApiDomain()]++;
      net::HttpClient* c = net::NetClient::instance().transport();
      net::RequestOptions r = c->request("POST", path);
      r.body = net::Json::object();
      r.extra["enc"] = true;
      r.connectTimeoutMs = connectMs;
      co_return co_await c->send(std::move(r));
    };
  }

  // Declared before hs, which is built from it, so that it is destroyed after it.
  nettest::Stores stores;
  std::unique_ptr<handshake::HandshakeService> hs;
  RecordingFeedback feedback;
};

// The two sets are independent. canRetryPost supplies the retry-safe flag of the domain fallback,
// canRetrySessionPost decides whether a rejected session is refreshed and the call repeated;
// redeemConfirm is in the first set but not in the second.
TEST(ApiPathsTest, CatalogueAndRetrySets) {
  EXPECT_EQ(ApiPaths::_v2("device/launch"), ApiPaths::_v2("/device/launch"));
  EXPECT_EQ(ApiPaths::deviceLaunch, "/cli/v2/device/launch");
  EXPECT_TRUE(canRetryPost(ApiPaths::redeemConfirm));
  EXPECT_FALSE(canRetrySessionPost(ApiPaths::redeemConfirm));
  EXPECT_FALSE(canRetryPost(ApiPaths::payCreate));
  EXPECT_TRUE(canRetrySessionPost(ApiPaths::authLogin));
  EXPECT_FALSE(canRetrySessionPost(ApiPaths::userRenewvip));
  EXPECT_FALSE(canRetryPost("/cli/v2/auth/login/"));  // exact text only
}

TEST(ApiUnwrap, RepliesCodesAndBadBodies) {
  nettest::ensureApp();
  struct Case {
    const char* body;
    qint64 code;  // 0: success
    const char* message;
  };
  // A code of 0 succeeds as number or as text. A code that is no number, or is absent, becomes -1
  // but keeps the server's message, a missing message becomes "unknown error", and a body that is
  // not an object gives "bad response format".
  const Case cases[] = {
      {R"({"code":0,"msg":"ok","data":{"a":1}})", 0, ""}, {R"({"code":"0","data":{"a":1}})", 0, ""},
      {R"({"code":"abc","msg":"odd"})", -1, "odd"},       {R"({"msg":"no code"})", -1, "no code"},
      {R"({"code":36502})", 36502, "unknown error"},      {R"([1,2])", -1, "bad response format"},
      {R"("plain text")", -1, "bad response format"},
  };
  for (const Case& c : cases) {
    Reply r;
    r.status = 200;
    r.body = net::Json::parse(c.body);
    try {
      const net::Json data = Api::_unwrap(r, false);
      // Reached only without an exception, so a case expecting a non-zero code fails here. In the
      // other direction, a success case that throws fails on the code comparison in the handler.
      EXPECT_EQ(c.code, 0) << c.body;
      EXPECT_EQ(data["a"], 1) << c.body;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code, c.code) << c.body;
      EXPECT_EQ(e.message, c.message) << c.body;
    }
  }
}

TEST(ApiFailureClasses, WhichFailuresStartTheFallback) {
  struct Case {
    ErrorKind kind;
    bool withReply;
    QString inner;
    bool retrySafe;
    bool network;
  };
  // Time-outs while connecting or sending, certificate and connection errors start the fallback
  // even when the path is not retry-safe. A receive time-out does so only for retry-safe paths,
  // since the server may already have acted on the request. For the unknown kind the inner text
  // decides: a reset connection counts as network, a missing session key does not, although both
  // rows are retry-safe.
  const Case cases[] = {
      {ErrorKind::connectionTimeout, false, "", false, true},
      {ErrorKind::sendTimeout, false, "", false, true},
      {ErrorKind::badCertificate, false, "", false, true},
      {ErrorKind::connectionError, false, "connection refused", false, true},
      {ErrorKind::receiveTimeout, false, "", true, true},    // redeemConfirm
      {ErrorKind::receiveTimeout, false, "", false, false},  // payCreate
      {ErrorKind::cancelled, false, "", true, false},
      {ErrorKind::badResponse, true, "", true, false},
      {ErrorKind::unknown, false, "Connection reset by peer", true, true},
      {ErrorKind::unknown, false, "envelope failed: session key missing", true, false},
  };
  for (const Case& c : cases) {
    TransportError e(c.kind, "failure", c.inner);
    // A reply, even with status 500, means that the domain was reached, so another domain is not
    // tried.
    if (c.withReply) e.reply = Reply{500, {}, {}};
    EXPECT_EQ(Api::_isNetworkFailure(std::make_exception_ptr(e), c.retrySafe), c.network)
        << net::kindName(c.kind).toStdString() << " " << c.inner.toStdString();
  }
  // A result code comes from an answer of the service, so it is no network failure even with the
  // retry-safe flag set.
  EXPECT_FALSE(Api::_isNetworkFailure(std::make_exception_ptr(ApiException(1, "x")), true));
}

TEST(ApiDomains, NormalisedCandidateList) {
  // Spaces, scheme, port, path and query are removed and the rest is put in lower case. A name
  // without a dot gives an empty string, which the candidate list leaves out.
  EXPECT_EQ(Api::_normalizeDomain(" https://API.Example.com:8443/x?y=1 "), "api.example.com");
  EXPECT_EQ(Api::_normalizeDomain("localhost"), "");
  EXPECT_EQ(Api::_normalizeDomain(""), "");
  Conf::domainloca() = {"b.example", "https://b.example/path", "c.example", "nodot"};
  const QStringList list = Api::_fallbackDomains("a.example");
  QStringList expected{"a.example", "b.example", "c.example"};
  expected << Conf::builtinDomains();
  EXPECT_EQ(list, expected);
}

TEST_F(ApiTest, PostReturnsDataAndNeedsConfigure) {
  const net::Json data =
      run(Api::post(ApiPaths::authLogin, {{"account", "demo@brimo.test"}, {"password", "demo-password"}}));
  EXPECT_EQ(data["user"]["id"], 1001);
  // Data of another type than the caller asked for fails the call.
  EXPECT_THROW(run(Api::postAs<std::string>(ApiPaths::eventsPoll)), nlohmann::json::type_error);
  // Back to the unconfigured state. The call must then fail with a logic_error, which separates a
  // wrong order of calls from the ApiException of a failed request.
  Api::resetForTests();
  try {
    run(Api::post(ApiPaths::eventsPoll));
    ADD_FAILURE() << "post before configure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Api not configured. Call Api.configure(...)");
  }
}

TEST_F(ApiTest, SessionRejectCodesRefreshOnceOnSessionRetryPaths) {
  struct Case {
    QString path;
    std::vector<int> codes;  // scripted answers, then the default success
    bool succeeds;
    size_t refreshes;
    std::vector<Shown> shown;
  };
  // With one 10010 on authLogin, the first answer is rejected, one handshake renews the session
  // and the repeat gets the default success, so nothing is shown. With two, the repeat is rejected
  // as well and the error reaches the caller after that single refresh. Paths outside the
  // session-retry set fail at once without a handshake, and 36509 is no session code, so it only
  // brings its overlay and the node switch.
  const Case cases[] = {
      {ApiPaths::authLogin, {10010}, true, 1, {}},
      {ApiPaths::authLogin, {10010, 10010}, false, 1, {{"snackbar", "Login expired"}}},
      {ApiPaths::redeemConfirm, {10011}, false, 0, {{"snackbar", "Login expired"}}},
      {ApiPaths::userRenewvip, {10010}, false, 0, {{"snackbar", "Login expired"}}},
      {ApiPaths::eventsSync, {36509}, false, 0, {{"overlay", "tr:home_http509"}}},
  };
  bool autoSelected = false;
  StatusCodeCenter::setSelectAutomaticNode([&] { autoSelected = true; });
  for (const Case& c : cases) {
    const std::string name = c.path.toStdString() + " x" + std::to_string(c.codes.size());
    // A rejected case may have cost the session. Renewing it before the count is taken keeps that
    // handshake out of the difference checked below.
    run(hs->ensureSession());
    const size_t before = handshakes();
    net::Json replies = net::Json::array();
    for (int code : c.codes) replies.push_back({{"code", code}, {"msg", "server text"}});
    peer().script(c.path, replies);
    feedback.shown.clear();
    try {
      run(Api::post(c.path, {{"account", "demo@brimo.test"}, {"password", "demo-password"}}));
      EXPECT_TRUE(c.succeeds) << name;
    } catch (const ApiException& e) {
      EXPECT_FALSE(c.succeeds) << name;
      // The caller sees the code of the last scripted answer, the one that no retry followed.
      EXPECT_EQ(e.code, c.codes.back()) << name;
    }
    // Feedback is delivered by zero-delay timers. Without this the list would still be empty here
    // and the entry would turn up in the next case.
    flushEvents();
    EXPECT_EQ(handshakes() - before, c.refreshes) << name;
    EXPECT_EQ(feedback.shown, c.shown) << name;
  }
  EXPECT_TRUE(autoSelected);
  // The installed function refers to the local autoSelected, so it must be removed before that
  // variable goes out of scope.
  StatusCodeCenter::setSelectAutomaticNode({});
}

TEST_F(ApiTest, LeaderWalksTheDomainsAndFollowersTryOnceMore) {
  // The first candidate accepts TCP and never answers: the leader spends
  // its connect time-out there while the followers fail and wait.
  run(hs->ensureSession());  // the handshake's own client would wait 10 s at the silent host
  // Both addresses are loopback ones picked at random. This one gets a plain TCP listener on port
  // 443, while nothing is set up to listen on the dead one.
  const QString silentHost = nettest::randomLoopback();
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress(silentHost), 443));
  const QString dead = nettest::randomLoopback();
  useDomain(dead);
  // Together with the current domain the candidates are, in order, dead, silentHost and the
  // working host, followed by the built-in domains.
  Conf::domainloca() = {silentHost, peer().hosts[1]};
  std::map<QString, int> calls;
  // 700 ms instead of the default 10 s: long enough for the followers to fail and queue up behind
  // the leader, short enough for a test.
  auto action = countingAction(ApiPaths::eventsPoll, calls, 700);

  std::vector<QCoro::Task<Reply>> requests;
  // QCoro tasks start running when they are created, so all five requests are under way before the
  // first one is awaited below.
  for (int i = 0; i < 5; ++i) requests.push_back(Api::_requestWithDomainFallback(action, true));
  for (auto& r : requests) EXPECT_EQ(run(std::move(r)).body["code"], 0);

  // Each request finds the dead domain by itself. Only one of them, the leader, then goes on to
  // the silent host; a count of 5 there would mean that the requests walk the list separately.
  EXPECT_EQ(calls[dead], 5);
  EXPECT_EQ(calls[silentHost], 1);
  EXPECT_EQ(calls[peer().hosts[1]], 5);  // the leader, then each follower once
  EXPECT_EQ(net::currentApiDomain(), peer().hosts[1]);
  // The domain that worked is also saved, not just made current.
  EXPECT_EQ(stores.prefs.get("cached_api_domain").value_or(QVariant()).toString(), peer().hosts[1]);
}

TEST_F(ApiTest, NameLookupFailureIsRetriedOnTheSameDomainFirst) {
  std::map<QString, int> calls;
  auto real = countingAction(ApiPaths::eventsPoll, calls);
  int attempts = 0;
  Api::Action action = [&]() -> QCoro::Task<Reply> {
    // Only the first attempt throws, and it does so before real() runs. That is why two attempts
    // leave a count of one for the domain. The exception is raised inside the coroutine, so it
    // reaches the fallback through the awaited task as a transport failure would.
    if (attempts++ == 0) {
      TransportError e(ErrorKind::connectionError, "connection error", "Failed host lookup: 'api.example'");
      e.path = ApiPaths::eventsPoll;
      throw e;
    }
    co_return co_await real();
  };
  net::HttpClient* before = net::NetClient::instance().current();
  EXPECT_EQ(run(Api::_requestWithDomainFallback(action, true)).body["code"], 0);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(calls[peer().hosts[0]], 1);
  // A single key in the map means that no other domain was asked.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(net::NetClient::instance().current(), before);  // recycled for "dns_failure"
}

TEST_F(ApiTest, RemotePhaseAfterTheLocalDomainsFail) {
  peer().control("/domains",
                 {{"name", "list1"}, {"code", 200}, {"data", {peer().hosts[2].toStdString(), "nodot"}}});
  peer().control("/domains",
                 {{"name", "list2"}, {"doc", {{"code", "200"}, {"data", {peer().hosts[1].toStdString()}}}}});
  // Two unreachable domains, one current and one in the local list, make the local phase fail so
  // that the remote lists are fetched.
  const QString dead = nettest::randomLoopback(), dead2 = nettest::randomLoopback();
  useDomain(dead);
  Conf::domainloca() = {dead2};
  // The URLs include one with spaces around it, one for a list that was not set up and an empty
  // one. None of them may stop the usable list1 from being taken.
  Conf::domainList() = {"https://" + peer().hosts[0] + "/domains/list1",
                        " https://" + peer().hosts[0] + "/domains/list2 ",
                        "https://" + peer().hosts[0] + "/domains/missing", ""};
  std::map<QString, int> calls;
  EXPECT_EQ(
      run(Api::_requestWithDomainFallback(countingAction(ApiPaths::eventsPoll, calls), true)).body["code"],
      0);
  EXPECT_EQ(net::currentApiDomain(), peer().hosts[2]);
  // The local list and the built-in domains were each tried once before a remote domain answered;
  // the remote phase does not start them over.
  EXPECT_EQ(calls[dead2], 1);
  for (const QString& b : Conf::builtinDomains()) EXPECT_EQ(calls[b], 1) << b.toStdString();
  ASSERT_FALSE(Conf::domainloca().isEmpty());
  // The remote domain goes in front of the local list and the earlier entry moves to second place.
  // "nodot" from the same list is not between them.
  EXPECT_EQ(Conf::domainloca().first(), peer().hosts[2]);
  EXPECT_FALSE(Conf::domainloca().contains(peer().hosts[1]));  // "code" as text counts for nothing
  EXPECT_EQ(Conf::domainloca().at(1), dead2);
}

TEST_F(ApiTest, NothingAnswersResetsToTheFirstBuiltInDomain) {
  // Saved first, so that the check at the end shows the entry being removed and not merely absent.
  stores.store->setCachedApiDomain(peer().hosts[0]);
  useDomain(nettest::randomLoopback());
  // With the local list cleared here and the remote list URLs cleared by SetUp, only the current
  // domain and the built-in ones remain as candidates.
  Conf::domainloca().clear();
  try {
    run(Api::post(ApiPaths::eventsPoll));
    ADD_FAILURE() << "no domain answers";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code, -90001);
    EXPECT_EQ(e.message, "tr:api_endpoint_unavailable");
  }
  // Gives late timers their chance, so that an empty list really means no feedback.
  // StatusCodeCenter::handle would show a snackbar for -90001.
  flushEvents();
  EXPECT_TRUE(feedback.shown.empty());  // callers show their own message
  EXPECT_EQ(net::currentApiDomain(), Conf::builtinDomains().first());
  EXPECT_EQ(net::NetClient::instance().current()->baseUrl(), "https://" + Conf::builtinDomains().first());
  EXPECT_FALSE(stores.prefs.get("cached_api_domain").has_value());
}

TEST_F(ApiTest, NonNetworkFailuresAreNotRetriedElsewhere) {
  // A receive time-out on a path that is not retry-safe reaches the caller.
  peer().script(ApiPaths::payCreate, net::Json::array({{{"delay", 2}}}));
  std::map<QString, int> calls;
  Api::Action action = [&]() -> QCoro::Task<Reply> {
    calls[net::currentApiDomain()]++;
    net::HttpClient* c = net::NetClient::instance().transport();
    net::RequestOptions r = c->request("POST", ApiPaths::payCreate);
    r.body = net::Json::object();
    r.extra["enc"] = true;
    // The scripted answer takes 2 s, so this 500 ms limit ends the wait after the request has gone
    // out. payCreate is not retry-safe, hence the time-out has to come back unchanged and no
    // second domain may see the request.
    r.receiveTimeoutMs = 500;
    co_return co_await c->send(std::move(r));
  };
  try {
    run(Api::_requestWithDomainFallback(action, canRetryPost(ApiPaths::payCreate)));
    ADD_FAILURE() << "slow answer accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, ErrorKind::receiveTimeout);
  }
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(net::currentApiDomain(), peer().hosts[0]);
}

// ---- start-up probes

class ProbeTest : public ApiTest {
 protected:
  void TearDown() override {
    // The limits are static in Apiurl, so the short ones set by a test would otherwise apply to
    // the tests after it.
    Apiurl::setLimits(7000, 10000, 7000);
    ApiTest::TearDown();
  }
  // Scripts one raw ping body for a single host, sent after delay seconds. The body is plain text,
  // not the usual JSON envelope.
  void ping(const QString& host, const std::string& body, double delay) {
    peer().script(ApiPaths::apiPing, net::Json::array({{{"raw", body}, {"delay", delay}}}), host);
  }
};

TEST_F(ProbeTest, FirstOkWinsAndTheOthersAreCancelled) {
  const QString dead = nettest::randomLoopback();
  useDomain(dead);
  ping(peer().hosts[1], "ok", 3);
  // Capitals and a line end are accepted: "OK\n" counts as ok. Both hosts give a good answer, so
  // only the delay, 0.3 s against 3 s, decides the winner.
  ping(peer().hosts[2], "OK\n", 0.3);
  std::vector<std::pair<QString, int>> probes;
  QElapsedTimer t;
  t.start();
  const bool ok = run(Apiurl::findLocalDomain({peer().hosts[1], " " + peer().hosts[2], "", "nodot"},
                                              [&](const QString& d, int pos, int total) {
                                                probes.emplace_back(d, pos);
                                                EXPECT_EQ(total, 7);
                                              }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(net::currentApiDomain(), peer().hosts[2]);
  // The empty entry and "nodot" are dropped and the space before the last host is trimmed, which
  // gives 1 + 4 + 2 = 7. Positions count from 1.
  ASSERT_EQ(probes.size(), 7u);  // current, the four built-ins, then the given ones
  EXPECT_EQ(probes[0], std::make_pair(dead, 1));
  EXPECT_EQ(probes[6], std::make_pair(peer().hosts[2], 7));
  // The slow host answers after 3 s at the earliest, so less than 2.9 s shows that its answer was
  // not awaited.
  EXPECT_LT(t.elapsed(), 2900);  // did not wait for the slow domain
  EXPECT_TRUE(Conf::domainloca().contains(peer().hosts[1]));
}

TEST_F(ProbeTest, BudgetAndBadAnswersGiveFalse) {
  const QString before = nettest::randomLoopback();
  useDomain(before);
  // If no given entry is usable the result is false, and no ping reaches the fake service.
  EXPECT_FALSE(run(Apiurl::findLocalDomain({"", "nodot", "  "})));
  EXPECT_TRUE(peer().requests(ApiPaths::apiPing).empty());

  // An answer that arrives at once but is not "ok" does not count as a working domain.
  ping(peer().hosts[1], "pong", 0);
  EXPECT_FALSE(run(Apiurl::findLocalDomain({peer().hosts[1]})));

  // The first two limits, 1500 and 800 ms, are both shorter than the 3 s the good answer takes, so
  // the search gives up before it arrives and the current domain stays as it was.
  Apiurl::setLimits(1500, 800, 7000);
  ping(peer().hosts[2], "ok", 3);
  EXPECT_FALSE(run(Apiurl::findLocalDomain({peer().hosts[2]})));
  EXPECT_EQ(net::currentApiDomain(), before);
  EXPECT_TRUE(Conf::domainloca().contains(peer().hosts[2]));  // merged even without success
}

TEST_F(ProbeTest, RemoteListsThenLocalProbe) {
  peer().control("/domains", {{"name", "good"}, {"code", 200}, {"data", {peer().hosts[1].toStdString()}}});
  // Here data is text and not an array. This list is asked for first below and must be passed over
  // in favour of the good one.
  peer().control("/domains", {{"name", "notalist"}, {"code", 200}, {"data", "x"}});
  useDomain(nettest::randomLoopback());
  QString failure;
  EXPECT_TRUE(run(Apiurl::findAvailableDomain(
      {"https://" + peer().hosts[0] + "/domains/notalist", "https://" + peer().hosts[0] + "/domains/good"},
      [&](const QString& f) { failure = f; })));
  EXPECT_EQ(net::currentApiDomain(), peer().hosts[1]);
  // One unusable list is not reported as long as another leads to a working domain. With no lists
  // at all, as in the next call, the result is false and the callback gets a translated text.
  EXPECT_TRUE(failure.isEmpty());

  EXPECT_FALSE(run(Apiurl::findAvailableDomain({}, [&](const QString& f) { failure = f; })));
  EXPECT_EQ(failure, "tr:splash_err_5");
}

// ---- result codes

TEST(StatusCodes, EachCodeGetsItsFeedback) {
  RecordingFeedback fb;
  StatusCodeCenter::setFeedback(&fb);
  StatusCodeCenter::setTranslator([](const QString& key) { return "tr:" + key; });
  bool autoSelected = false;
  StatusCodeCenter::setSelectAutomaticNode([&] { autoSelected = true; });
  struct Case {
    qint64 code;
    QString message;
    std::vector<Shown> shown;
  };
  // Rows with the message "x" show that a fixed or translated text wins over what the server sent;
  // "server says" marks codes that pass the message on. An empty message stays empty for 111013
  // but becomes "Unknown error" for 111014.
  const Case cases[] = {
      {0, "x", {}},
      {10002, "x", {{"debug", "[StatusCodeCenter] bad request"}}},
      {10003, "x", {{"debug", "[StatusCodeCenter] replay blocked"}}},
      {10004, "x", {{"snackbar", "Device time incorrect"}}},
      {10011, "x", {{"snackbar", "Login expired"}}},
      {11001, "x", {{"overlay", "tr:userinfo_delerr"}}},
      {11101, "server says", {{"overlay", "server says"}}},
      {11103, "server says", {{"snackbar", "server says"}}},
      {11104, "server says", {{"overlay", "server says"}}},
      {13003, "x", {{"overlay", "tr:userinfo_delerr"}}},
      {36506, "x", {{"overlay", "tr:loading_http506"}}},
      {36510, "mid", {{"snackbar", "mid"}}},
      {36513, "x", {{"overlay", "tr:traffic_quota_exhausted"}}},
      {60022, "x", {{"overlay", "tr:login_dia_login_err_user"}}},
      {70020, "x", {{"overlay", "tr:reg_r8"}}},
      {90011, "x", {{"overlay", "tr:redeem_code_required"}}},
      {90029, "x", {{"overlay", "tr:redeem_usage_details_unavailable"}}},
      {111013, "", {{"overlay", ""}}},
      {111014, "", {{"snackbar", "Unknown error"}}},
      {-90001, "tr:api_endpoint_unavailable", {{"snackbar", "tr:api_endpoint_unavailable"}}},
      {-1, "bad response format", {{"snackbar", "bad response format"}}},
  };
  for (const Case& c : cases) {
    fb.shown.clear();
    // Calling handle directly gives its feedback before it returns, so no events have to be
    // flushed as in the Api tests.
    StatusCodeCenter::handle(ApiException(c.code, c.message));
    EXPECT_EQ(fb.shown, c.shown) << c.code;
  }
  // None of the codes above may switch the node, not even the neighbouring 36506 and 36510.
  EXPECT_FALSE(autoSelected);
  StatusCodeCenter::handle(ApiException(36509, ""));
  EXPECT_TRUE(autoSelected);
  // The list still holds the entry of the last table row, so only the newest one is compared.
  EXPECT_EQ(fb.shown.back(), (Shown{"overlay", "tr:home_http509"}));
  StatusCodeCenter::setFeedback(nullptr);
  StatusCodeCenter::setSelectAutomaticNode({});
}

TEST(StatusCodes, WindowFeedbackShowsSnackbarsAndErrorToasts) {
  nettest::ensureApp();
  installWindowFeedback();
  StatusCodeCenter::setTranslator([](const QString& key) { return "tr:" + key; });
  // The spies listen to the signals of the UI singleton, so the whole way from result code through
  // the installed adapter to the window is covered without a window.
  QSignalSpy snack(&::UiFeedback::instance(), &::UiFeedback::snackbar);
  QSignalSpy toast(&::UiFeedback::instance(), &::UiFeedback::toast);
  StatusCodeCenter::handle(ApiException(10004, ""));
  StatusCodeCenter::handle(ApiException(60002, ""));
  // An ASSERT, because at(0) below needs a recorded signal. Argument 1 of snackbar is the message,
  // after the title; toast carries its kind first and then the text.
  ASSERT_EQ(snack.count(), 1);
  EXPECT_EQ(snack.at(0).at(1).toString(), "Device time incorrect");
  ASSERT_EQ(toast.count(), 1);
  EXPECT_EQ(toast.at(0).at(0).toString(), "error");
  EXPECT_EQ(toast.at(0).at(1).toString(), "tr:login_dia_user_pass");
  // The adapter is static and would stay installed for later tests.
  StatusCodeCenter::setFeedback(nullptr);
}

}  // namespace
