/*
 * Checks registration and removal in the locator, the order of boot controllers, the sharing of
 * one coroutine run among several awaiters, and the delayed deletion of controllers with a flow
 * still running. The test controllers write to a log and the tests compare whole logs, so a
 * missing, extra or misplaced call fails. The coroutine tests depend on timers, so main creates
 * the QCoreApplication before the tests run, and QCoro::waitFor turns the event loop until a task
 * ends.
 */
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include <QStringList>
#include "app/core/async/FlowKeeper.h"
#include "app/core/async/SharedCompletion.h"

namespace {

// Shared by Alpha and Beta, so a test that uses them clears it first.
std::vector<std::string> events;

struct Alpha {
  void onInit() { events.push_back("init alpha"); }
  void onClose() { events.push_back("close alpha"); }
};
struct Beta {
  void onInit() { events.push_back("init beta"); }
  void onClose() { events.push_back("close beta"); }
};
struct Plain {
  int value = 7;
};

TEST(ServiceLocator, RegistersFindsAndRemoves) {
  events.clear();
  ServiceLocator loc;
  EXPECT_EQ(loc.find<Alpha>(), nullptr);
  loc.put(std::make_unique<Alpha>(), /*permanent=*/true);
  // The refused put throws before it takes over the object: the second Alpha goes with its
  // unique_ptr, without onInit or onClose, and leaves nothing in the log.
  EXPECT_THROW(loc.put(std::make_unique<Alpha>()), std::logic_error);
  loc.lazyPut<Beta>([] { return std::make_unique<Beta>(); });
  EXPECT_TRUE(loc.isRegistered<Beta>());
  EXPECT_EQ(events, (std::vector<std::string>{"init alpha"}));  // Beta not made yet
  Beta* b = loc.find<Beta>();
  ASSERT_NE(b, nullptr);
  // The object made by the first find is kept, so the factory does not run again and the pointer
  // is the same.
  EXPECT_EQ(loc.find<Beta>(), b);
  loc.put(std::make_unique<Plain>());
  EXPECT_EQ(loc.get<Plain>().value, 7);
  EXPECT_FALSE(loc.remove<Alpha>());  // permanent
  EXPECT_TRUE(loc.remove<Beta>());
  EXPECT_THROW(loc.get<Beta>(), std::logic_error);
  loc.reset();
  // At reset the order is Alpha, Plain. Plain goes first and logs nothing, then Alpha closes
  // although it is permanent, because reset forces removal.
  EXPECT_EQ(events, (std::vector<std::string>{"init alpha", "init beta", "close beta", "close alpha"}));
  EXPECT_EQ(loc.find<Plain>(), nullptr);
}

TEST(Registry, BootControllersRunInOrder) {
  // The list is shared by the whole process, so entries added elsewhere would show up in ran.
  BootControllers::clear();
  QStringList ran;
  BootControllerRegistrar vpn(BootOrder::VpnController, "VpnController",
                              [&](ServiceLocator&) { ran << "vpn"; });
  BootControllerRegistrar app(BootOrder::AppController, "AppController",
                              [&](ServiceLocator&) { ran << "app"; });
  BootControllerRegistrar svc(BootOrder::ServiceController, "ServiceController",
                              [&](ServiceLocator&) { ran << "svc"; });
  BootControllerRegistrar user(BootOrder::UserController, "UserController",
                               [&](ServiceLocator&) { ran << "user"; });
  ServiceLocator loc;
  for (const auto& e : BootControllers::ordered()) e.registerIn(loc);
  // Added as 30, 10, 40, 20 and run as 10, 20, 30, 40.
  EXPECT_EQ(ran, QStringList({"app", "user", "vpn", "svc"}));
  // The stored functions hold a reference to ran, so they must go before it does.
  BootControllers::clear();

  PageRegistrar page(1, "/country", QUrl("qrc:/x/Country.qml"));
  ASSERT_NE(PageRegistry::find(1, "/country"), nullptr);
  EXPECT_EQ(PageRegistry::find(0, "/country"), nullptr);
}

QCoro::Task<int> slowValue(int* runs, bool fail) {
  // Counted before the wait, so runs tells how often the operation was started, not how many
  // callers received its result.
  ++*runs;
  co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  if (fail) throw std::runtime_error("failed once");
  co_return 42;
}

// QCoro::waitFor does not carry exceptions out, so failures are caught inside.
QCoro::Task<bool> failsWithRuntimeError(QCoro::Task<int> t) {
  try {
    co_await t;
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

TEST(SharedCompletion, OneFlightManyAwaiters) {
  SharedCompletion<int> once;
  int runs = 0;
  auto op = [&] { return slowValue(&runs, false); };
  auto a = once.run(op);
  // Asked for while the first run is still waiting, so it joins that run: both awaiters get 42 and
  // runs stays at 1.
  auto b = once.run(op);
  EXPECT_TRUE(once.running());
  EXPECT_EQ(QCoro::waitFor(a), 42);
  EXPECT_EQ(QCoro::waitFor(b), 42);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(once.running());

  // A failure reaches every awaiter; the next run starts afresh.
  auto failing = [&] { return slowValue(&runs, true); };
  auto c = once.run(failing);
  auto d = once.run(failing);
  EXPECT_TRUE(QCoro::waitFor(failsWithRuntimeError(std::move(c))));
  EXPECT_TRUE(QCoro::waitFor(failsWithRuntimeError(std::move(d))));
  EXPECT_EQ(QCoro::waitFor(once.run(op)), 42);
  // One shared success, one shared failure and one fresh run after the failure make 3.
  EXPECT_EQ(runs, 3);
}

// A page controller whose flow is still waiting when its route closes: closed
// at once, deleted only after the flow resumed and ended.
struct Page {
  async::FlowKeeper flows;
  async::FlowKeeper& flowKeeper() { return flows; }
  std::vector<std::string>* log = nullptr;
  int value = 1;
  void onClose() { log->push_back("close"); }
  ~Page() { log->push_back("deleted"); }
  // Uses log and value after the wait, so the controller must still be alive then; with value 1
  // the result is 2.
  QCoro::Task<int> wait(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(std::chrono::milliseconds(ms));
    co_await t;
    log->push_back("resumed");
    co_return value * 2;  // the controller is still there
  }
};

TEST(ServiceLocator, ControllersOutliveTheirRunningFlows) {
  std::vector<std::string> log;
  ServiceLocator loc;
  const int scope = loc.openScope();
  {
    ScopeGuard g(loc, scope);
    loc.lazyPut<Page>([&] {
      auto p = std::make_unique<Page>();
      p->log = &log;
      return p;
    });
  }
  // Made outside the guard, yet it belongs to scope, because the entry took its scope when lazyPut
  // ran.
  Page* page = loc.find<Page>();
  QCoro::Task<int> flow = page->flows.keep(page->wait(30));
  EXPECT_EQ(page->flows.running(), 1);
  loc.closeScope(scope);
  EXPECT_FALSE(loc.isRegistered<Page>());
  // onClose has run and the entry is gone, but the waiting flow holds back the deletion.
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));
  EXPECT_EQ(QCoro::waitFor(flow), 2);
  // Gives events left over from the ended flow a turn before the log is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"close", "resumed", "deleted"}));

  // Without a running flow the controller goes at once.
  {
    // The number of a closed scope can be made current again, since closeScope removes entries and
    // keeps no record of the scope.
    ScopeGuard g(loc, scope);
    loc.lazyPut<Page>([&] {
      auto p = std::make_unique<Page>();
      p->log = &log;
      return p;
    });
  }
  loc.find<Page>();
  // Drops the lines of the first controller, so the next check sees the second alone.
  log.clear();
  loc.closeScope(scope);
  EXPECT_EQ(log, (std::vector<std::string>{"close", "deleted"}));
}

// An owner outside the locator holds it in a KeptPtr: closed at once as well,
// deleted after the flow, which finds it retired when it resumes.
TEST(ServiceLocator, KeptPtrClosesAtOnceAndDeletesAfterTheFlow) {
  std::vector<std::string> log;
  async::KeptPtr<Page> page(new Page);
  page->log = &log;
  // Stays usable after page.reset() because the running flow delays the deletion.
  Page* raw = page.get();
  QCoro::Task<int> flow = raw->flows.keep(raw->wait(30));
  EXPECT_FALSE(raw->flows.retired());
  page.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));
  EXPECT_TRUE(raw->flows.retired());
  EXPECT_EQ(QCoro::waitFor(flow), 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"close", "resumed", "deleted"}));

  async::KeptPtr<Page> idle(new Page);
  idle->log = &log;
  log.clear();
  idle.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"close", "deleted"}));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
