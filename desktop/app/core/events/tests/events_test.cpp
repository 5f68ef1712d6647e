// Poll loop, poll answers and sync application with fake service answers,
// fake controllers and the real database and session store.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/AsyncLock.h"
#include "app/core/async/Clock.h"
#include "app/core/events/Poll.h"
#include "app/core/net/testing/FakeServiceProcess.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"
#include "app/utils/log/P.h"

using namespace events;
using async::WaitList;
using nettest::run;

namespace {

// One scripted service answer; a held one completes when release() is called.
struct Answer {
  // Returned to the requester unless failure is set, which then takes precedence over it.
  Json data;
  std::exception_ptr failure;
  bool held = false;
  WaitList waiting;
  // Clears held before waking, so code that checks the flag later passes straight through. The
  // overlap test relies on this: once holdUser is released, the setUser call of the following sync
  // no longer waits.
  void release() {
    held = false;
    waiting.wake();
  }
};

// Answers are served strictly in the order they were added, one per request whatever its path, so
// a test has to script them in the order the code under test will ask.
struct FakeService {
  std::deque<std::shared_ptr<Answer>> queue;
  // Path and body of each request, recorded when it is made and not when it is answered.
  std::vector<std::pair<QString, Json>> calls;

  // The caller keeps a share of the answer, so it can still hold or release it after the request
  // has taken it off the queue.
  std::shared_ptr<Answer> add(Json data) {
    auto a = std::make_shared<Answer>();
    a->data = std::move(data);
    queue.push_back(a);
    return a;
  }
  void fail(const char* text) { add(Json())->failure = std::make_exception_ptr(std::runtime_error(text)); }

  Post post() {
    // A coroutine lambda reads its captures through the closure, so the stored Post and this
    // FakeService must both outlive a held request. The path is a reference and is therefore
    // copied into calls before the first suspension.
    return [this](const QString& path, Json body) -> QCoro::Task<Json> {
      calls.emplace_back(path, body);
      // An unscripted request succeeds with an empty object, so a test only scripts the answers it
      // cares about.
      if (queue.empty()) co_return Json::object();
      std::shared_ptr<Answer> a = queue.front();
      // Taken off before the wait: a second request made while this one is held gets the next
      // answer, which is what lets replies overtake each other.
      queue.pop_front();
      if (a->held) co_await a->waiting.wait();
      if (a->failure) std::rethrow_exception(a->failure);
      co_return a->data;
    };
  }
  // Matches the end of the path, so a prefix in front of it does not matter; each match adds 1
  // through the bool.
  int count(const QString& suffix) const {
    int n = 0;
    for (const auto& c : calls) n += c.first.endsWith(suffix);
    return n;
  }
};

// One object stands in for all four controllers, so log also shows the order of calls across
// different controllers.
struct Controllers : AppSyncTarget, UserSyncTarget, VpnSyncTarget, NotifySyncTarget {
  std::vector<std::string> log;      // "call:json"
  std::shared_ptr<Answer> holdUser;  // setUser waits for it when set
  int feeds = 0;

  void note(const char* what, const Json& v) { log.push_back(std::string(what) + ":" + v.dump()); }
  QCoro::Task<void> setConf(const Json& v) override {
    note("setConf", v);
    co_return;
  }
  QCoro::Task<void> setVersion(const Json& v) override {
    note("setVersion", v);
    co_return;
  }
  QCoro::Task<void> setUser(const Json& v) override {
    note("setUser", v);
    // The call is already logged at this point, so a test can see that setUser was entered while
    // the application is still stuck in it.
    if (holdUser && holdUser->held) co_await holdUser->waiting.wait();
  }
  QCoro::Task<void> setTokenList(const Json& v) override {
    note("setTokenList", v);
    co_return;
  }
  QCoro::Task<void> clearLogin() override {
    note("clearLogin", Json());
    co_return;
  }
  QCoro::Task<void> setArealist(const Json& v) override {
    note("setArealist", v);
    co_return;
  }
  QCoro::Task<void> setVersionData(const Json& v) override {
    note("setVersionData", v);
    co_return;
  }
  QCoro::Task<void> feed() override {
    ++feeds;
    co_return;
  }
  // The colon is part of the prefix: without it, counting "setVersion" would also count
  // "setVersionData:..." entries.
  int calls(const std::string& what) const {
    int n = 0;
    for (const auto& l : log) n += l.rfind(what + ":", 0) == 0;
    return n;
  }
};

struct FakeHandshake : net::HandshakeService {
  int calls = 0;
  bool fail = false;
  QCoro::Task<void> ensureSession() override {
    // Counted before the failure is thrown, so refused attempts count too.
    ++calls;
    if (fail) throw std::runtime_error("no session");
    co_return;
  }
  QCoro::Task<void> refreshSession() override { co_return; }
};

class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv for its whole life, hence the statics.
    // The application is left alive for later suites, which the instance check allows for.
    static int argc = 1;
    static char name[] = "events_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    // The database is a singleton that may still be open from an earlier test; it is closed before
    // it is pointed at this fixture's own temporary directory.
    sql::Dbase::instance().close();
    sql::Dbase::instance().setAppSupportDir(dir.path());
    sql::Dbase::instance().setDeviceIdSource([] { return QString("device-test-0001"); });
    store.clearDeviceTokenAndSession();
    store.setEventVersion(0);
    SyncTargets::setApp(&ctl);
    SyncTargets::setUser(&ctl);
    SyncTargets::setVpn(&ctl);
    // Left out by default so that polls do not refresh the feed; the notification test plugs it in
    // itself.
    SyncTargets::setNotify(nullptr);
    PollEvent::clear();
    SyncData::resetForTests();
    poll().resetForTests();
    clock.autoAdvance = true;
    // Records each pause in whole seconds and stops the loop once stopAfter pauses are reached.
    // The clock advances by itself, so without the stop a loop of fake polls would have nothing to
    // end it.
    clock.onSleep = [this](qint64 ms) {
      pauses.push_back(int(ms / 1000));
      if (int(pauses.size()) >= stopAfter) poll().stop();
    };
    poll().configure(keys, handshake, store, service.post());
  }
  void TearDown() override {
    poll().stop();
    poll().resetForTests();
    // The plug-in points are static and hold bare pointers to ctl, which dies with the fixture.
    SyncTargets::clear();
    sql::Dbase::instance().close();
  }

  PollService& poll() { return PollService::instance(); }
  // Yields nullopt for a missing row, so a test can tell a deleted row from one holding an empty
  // value.
  static std::optional<Json> row(const char* name) {
    auto r = sql::Sys::find(name);
    return r ? std::optional<Json>(r->value) : std::nullopt;
  }

  // Order matters from here on: members are destroyed in reverse, so keys goes before the store it
  // was given, and useClock before the clock it installs.
  QTemporaryDir dir;
  storage::SessionStore store;
  storage::DeviceKeys keys{store, [] { return QString("device-test-0001"); }};
  FakeHandshake handshake;
  FakeService service;
  Controllers ctl;
  std::vector<int> pauses;
  int stopAfter = 1;
  async::ManualClock clock{1'000'000};
  async::ScopedClock useClock{clock};
};

TEST_F(Events, LoopPausesAndBackOff) {
  for (int i = 0; i < 10; ++i) service.fail("service down");
  service.add(Json::object());
  service.fail("again");
  stopAfter = 12;
  store.setEventVersion(41);
  run(poll().start());
  run(poll().loopEnded());
  // Failures 1 and 2 pause 5 s, 3 to 5 pause 10 s, 6 to 9 pause 20 s and the 10th 30 s. The
  // success then gives the normal 20 s, and the failure after it is back at 5 s, which proves that
  // a success resets the failure count.
  EXPECT_EQ(pauses, (std::vector<int>{5, 5, 10, 10, 10, 20, 20, 20, 20, 30, 20, 5}));
  // Twelve polls, ten of them failing in a row, still ask for a session only once.
  EXPECT_EQ(handshake.calls, 1);
  EXPECT_EQ(service.calls.front().second["since_ver"], 41);

  // A start that cannot get a session leaves the service stopped.
  poll().resetForTests();
  handshake.fail = true;
  EXPECT_THROW(run(poll().start()), std::runtime_error);
  EXPECT_FALSE(poll().running());
  handshake.fail = false;
  pauses.clear();
  stopAfter = 1;
  run(poll().start());
  run(poll().loopEnded());
  // The queue is empty by now, so the one poll succeeds with an empty object and takes the normal
  // pause.
  EXPECT_EQ(pauses, std::vector<int>{20});
}

TEST_F(Events, PollRequestAndAnswers) {
  // The last six fields are the expected state after one pollOnce() that starts from event version
  // 5.
  struct Case {
    const char* name;
    Json answer;
    qint64 sinceVer;
    bool stillStartup;
    int clearLogin, versionData, syncs, fooEvents;
  };
  const Json syncAll = {{"d", {{"event", "sync.all"}}}};
  const Json foo = {{"d", {{"event", "foo"}, {"n", 1}}}};
  // Only a numeric "ver" or "logout" takes effect; the same value as text is ignored. Any
  // non-empty answer still ends the startup phase, even one whose content is ignored. In the batch
  // foo, sync.all, foo just one foo is delivered, and items without an event name are skipped.
  const std::vector<Case> cases = {
      {"empty", Json::object(), 5, true, 0, 0, 0, 0},
      {"new version", {{"ver", 9}}, 9, false, 0, 0, 0, 0},
      {"version as text", {{"ver", "9"}}, 5, false, 0, 0, 0, 0},
      {"logout as text", {{"logout", "1"}}, 5, false, 0, 0, 0, 0},
      {"logout", {{"logout", 1}}, 5, false, 1, 0, 0, 0},
      {"version info", {{"version", {{"ver", "1.4.0"}, {"url", "u"}}}}, 5, false, 0, 1, 0, 0},
      {"version info without ver", {{"version", {{"url", "u"}}}}, 5, false, 0, 0, 0, 0},
      {"sync.all without pending", {{"events", {foo, syncAll, foo}}}, 5, false, 0, 0, 1, 1},
      {"sync.all with empty pending",
       {{"events", {{{"d", {{"event", "sync.all"}, {"pending", Json::array()}}}}}}},
       5,
       false,
       0,
       0,
       1,
       0},
      {"other events", {{"events", {foo, "junk", {{"x", 1}}, foo}}}, 5, false, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poll().resetForTests();
    store.setEventVersion(5);
    run(poll().start());  // its first poll gets the empty answer
    poll().stop();
    // The start above already polled once; its traces are wiped so that the counts below belong to
    // pollOnce() alone.
    ctl.log.clear();
    service.calls.clear();
    int fooEvents = 0;
    PollEvent::clear();
    PollEvent::on("foo", [&](const Json& d) {
      EXPECT_EQ(d["n"], 1);
      ++fooEvents;
    });
    // A second handler that throws: the "other events" case still expects both foo events, so a
    // failing handler must not stop the rest of the batch.
    PollEvent::on("foo", [](const Json&) { throw std::runtime_error("handler fails"); });
    service.queue.clear();
    service.add(c.answer);
    run(poll().pollOnce());
    ASSERT_GE(service.calls.size(), 1u);
    const Json& body = service.calls[0].second;
    EXPECT_EQ(body["since_ver"], 5);
    EXPECT_EQ(body["max"], 20);
    EXPECT_EQ(body["is_startup"], true);
    EXPECT_TRUE(
        QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(body["instance"])).hasMatch());
    EXPECT_EQ(poll().sinceVer(), c.sinceVer);
    // The new version has to be stored as well as held in memory; -1 makes a missing row fail the
    // check.
    EXPECT_EQ(store.getEventVersion().value_or(-1), c.sinceVer);
    EXPECT_EQ(poll().isStartup(), c.stillStartup);
    EXPECT_EQ(ctl.calls("clearLogin"), c.clearLogin);
    EXPECT_EQ(ctl.calls("setVersionData"), c.versionData);
    EXPECT_EQ(service.count("/events/sync"), c.syncs);
    EXPECT_EQ(fooEvents, c.fooEvents);
  }
}

// The cases build on each other: time, feeds and syncs carry over from one row to the next, so the
// expected numbers are running totals and the rows cannot be reordered.
TEST_F(Events, NotificationsRefreshedAtMostOncePerMinute) {
  SyncTargets::setNotify(&ctl);
  struct Case {
    const char* name;
    qint64 advanceMs;
    Json pending;  // JSON null: no sync.all event
    int feeds, syncs;
  };
  // The refresh at 0 s blocks the one at 59 s, and the one at 60 s goes through. A pending
  // "notify" refreshes at once, 1 s later, without waiting out the minute. A sync is requested
  // only when something besides "notify" is pending, so the totals go 0, 1, 2 over the last three
  // rows.
  const std::vector<Case> cases = {
      {"first poll refreshes", 0, Json(), 1, 0},
      {"59 s later", 59'000, Json(), 1, 0},
      {"60 s later", 1'000, Json(), 2, 0},
      {"sync.all for notify only", 1'000, {"notify"}, 3, 0},
      {"notify and user", 1'000, {"notify", "user"}, 4, 1},
      {"user only", 1'000, {"user"}, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.advanceMs);
    // Without a scripted answer the poll receives an empty object.
    if (!c.pending.is_null())
      service.add({{"events", {{{"d", {{"event", "sync.all"}, {"pending", c.pending}}}}}}});
    run(poll().pollOnce());
    EXPECT_EQ(ctl.feeds, c.feeds);
    EXPECT_EQ(service.count("/events/sync"), c.syncs);
  }
}

TEST_F(Events, SyncAppliesEachPart) {
  service.add({{"conf", {{"a", 1}}},
               {"user", nullptr},
               {"areaList", {{{"langname", "A"}, {"icon", "b"}, {"img", "png"}}}},
               {"tokenList", {{{"id", 1}}, {{"id", 2}}}},
               {"ver", {{"ver", "1.4.0"}}}});
  run(SyncService::instance().syncAll());
  // The stored area has the extension joined on, "b" and "png" giving "b.png", and "name" filled
  // from "langname".
  const Json area = {{"langname", "A"}, {"icon", "b.png"}, {"img", "png"}, {"name", "A"}};
  // The order is part of the contract, because a failing step leaves exactly the earlier ones
  // applied. A "user" that is present but null reaches the controller as an empty object.
  EXPECT_EQ(ctl.log, (std::vector<std::string>{
                         "setConf:{\"a\":1}", "setUser:{}", "setArealist:" + Json::array({area}).dump(),
                         "setTokenList:[{\"id\":1},{\"id\":2}]", "setVersion:{\"ver\":\"1.4.0\"}"}));
  EXPECT_EQ(row("areaList"), Json::array({area}));
  EXPECT_EQ(row("tokenList"), (Json{{{"id", 1}}, {{"id", 2}}}));
  EXPECT_EQ(row("version"), (Json{{"ver", "1.4.0"}}));

  // Without "ver" the stored version goes; null parts are left alone.
  ctl.log.clear();
  service.add({{"conf", nullptr}, {"areaList", nullptr}, {"tokenList", Json::array()}});
  run(SyncService::instance().syncAll());
  // An empty token list is a real value and is applied, unlike null; the missing "user" causes no
  // call at all.
  EXPECT_EQ(ctl.log, (std::vector<std::string>{"setTokenList:[]", "setVersion:{}"}));
  EXPECT_FALSE(row("version"));
  EXPECT_EQ(row("areaList"), Json::array({area}));

  // An area without "icon" ends the application there and fails the sync.
  ctl.log.clear();
  service.add(
      {{"user", {{"id", 7}}}, {"areaList", {{{"langname", "B"}, {"img", "png"}}}}, {"ver", {{"ver", "2"}}}});
  EXPECT_THROW(run(SyncService::instance().syncAll()), std::runtime_error);
  // The user came before the failing area list and stays applied; the version comes after it and
  // is never reached.
  EXPECT_EQ(ctl.log, std::vector<std::string>{"setUser:{\"id\":7}"});
  // Flushed first, since the file is read back straight away.
  P::flush();
  QFile logFile(P::logFilePath());
  ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
  const QString logText = QString::fromUtf8(logFile.readAll());
  // Last positions are compared because the earlier runs logged too: the newest start and the
  // error must both come after the newest "done", so the failed run never logged one.
  EXPECT_GT(logText.lastIndexOf("[SyncService] syncAll error: "),
            logText.lastIndexOf("===== FULL SYNC DONE ====="));
  EXPECT_GT(logText.lastIndexOf("===== FULL SYNC START ====="),
            logText.lastIndexOf("===== FULL SYNC DONE ====="));
  EXPECT_EQ(row("areaList"), Json::array({area}));
  EXPECT_FALSE(row("version"));

  // A request failure reaches the caller; an empty answer changes nothing.
  service.fail("offline");
  EXPECT_THROW(run(SyncService::instance().syncAll()), std::runtime_error);
  ctl.log.clear();
  // A null answer is not the same as an object without "ver", which would have logged
  // setVersion:{}.
  service.add(Json());
  run(SyncService::instance().syncAll());
  EXPECT_TRUE(ctl.log.empty());
}

TEST_F(Events, OverlappingSyncsApplyInRequestOrder) {
  // Answer 2 arrives first; answer 1 arrives later and must not win.
  auto first = service.add({{"user", {{"n", 1}}}});
  auto second = service.add({{"user", {{"n", 2}}}});
  first->held = second->held = true;
  // The tasks start running when called, so both requests are already made here and a holds the
  // older number.
  auto a = SyncService::instance().syncAll();
  auto b = SyncService::instance().syncAll();
  second->release();
  first->release();
  run(std::move(a));
  run(std::move(b));
  // Only answer 2 left traces. Its missing "ver" accounts for the setVersion:{} entry; answer 1
  // added nothing.
  EXPECT_EQ(ctl.log, (std::vector<std::string>{"setUser:{\"n\":2}", "setVersion:{}"}));

  // An answer arriving while another is being applied waits for it.
  ctl.log.clear();
  ctl.holdUser = std::make_shared<Answer>();
  ctl.holdUser->held = true;
  service.add({{"user", {{"n", 3}}}, {"tokenList", Json::array()}});
  service.add({{"user", {{"n", 4}}}});
  auto c = SyncService::instance().syncAll();
  auto d = SyncService::instance().syncAll();
  // Answer 4 is not held and has already arrived, yet nothing of it shows while answer 3 waits
  // inside setUser.
  EXPECT_EQ(ctl.log, std::vector<std::string>{"setUser:{\"n\":3}"});
  ctl.holdUser->release();
  run(std::move(c));
  run(std::move(d));
  // Answer 3 runs to its end before answer 4 begins, so the steps of the two never mix.
  EXPECT_EQ(ctl.log, (std::vector<std::string>{"setUser:{\"n\":3}", "setTokenList:[]", "setVersion:{}",
                                               "setUser:{\"n\":4}", "setVersion:{}"}));
}

TEST_F(Events, ForceSyncOnce) {
  auto held = service.add({{"ver", {{"ver", "3"}}}});
  held->held = true;
  auto first = poll().forceSyncOnce();
  // Returns although the first sync is still held; waiting for it here would hang the test.
  run(poll().forceSyncOnce());  // skipped: syncing
  EXPECT_TRUE(poll().syncing());
  held->release();
  run(std::move(first));
  EXPECT_EQ(service.count("/events/sync"), 1);
  EXPECT_EQ(row("version"), (Json{{"ver", "3"}}));
  run(poll().forceSyncOnce());  // skipped: done
  EXPECT_EQ(service.count("/events/sync"), 1);

  // A failed one may run again, and never throws.
  poll().resetForTests();
  service.fail("offline");
  run(poll().forceSyncOnce());
  // Only a sync applied in full counts as done, so neither a failed request nor a failed
  // application blocks the next try.
  EXPECT_FALSE(poll().forceSyncDone());
  service.add({{"areaList", {{{"langname", "x"}}}}});  // fails inside the application
  run(poll().forceSyncOnce());
  EXPECT_FALSE(poll().forceSyncDone());
  run(poll().forceSyncOnce());
  EXPECT_TRUE(poll().forceSyncDone());
  // One request before the reset and three after it: offline, the area without "icon", and the
  // empty answer that succeeds.
  EXPECT_EQ(service.count("/events/sync"), 4);
}

}  // namespace
