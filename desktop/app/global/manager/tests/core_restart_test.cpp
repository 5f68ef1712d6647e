// The core restart button's flow: which steps run for each answer of the
// exit and the kill, what the user is told, and when the connection status
// is set to idle; once against the real core with nothing to start it again.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "CoreSandbox.h"
#include "app/config/Conf.h"
#include "app/core/async/SharedCompletion.h"
#include "app/global/manager/CoreRestart.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/utils/log/P.h"

namespace {

// What the scripted hooks answer. A default Script leaves exited empty, so a test that uses one
// must replace exitDaemon unless it wants the throw.
struct Script {
  bool confirmed = true;
  std::optional<bool> exited;  // none: the exit request throws
  int killResult = 1;
  bool ready = true;
};

struct Record {
  QStringList steps;   // in order
  QStringList toasts;  // "kind:key"
  int waitAttempts = 0;
};

// Each hook notes its step before it answers, so r.steps shows the order even when the answer is a
// throw. The script is copied into the hooks but the record is held by reference: r must outlive
// the flow that uses them.
CoreRestartFlow::Hooks scripted(const Script& s, Record& r) {
  CoreRestartFlow::Hooks h;
  h.confirm = [&r, s]() -> QCoro::Task<bool> {
    r.steps << "confirm";
    co_return s.confirmed;
  };
  h.markVpnDisconnected = [&r] { r.steps << "idle"; };
  h.showBusy = [&r](const QString& key) { r.steps << "busy:" + key; };
  h.closeBusy = [&r] { r.steps << "busy-closed"; };
  h.toast = [&r](const QString& kind, const QString& key) { r.toasts << kind + ":" + key; };
  h.exitDaemon = [&r, s]() -> QCoro::Task<bool> {
    r.steps << "exit";
    if (!s.exited) throw std::runtime_error("exit request broke");
    co_return *s.exited;
  };
  h.kill = [&r, s]() -> QCoro::Task<int> {
    r.steps << "kill";
    co_return s.killResult;
  };
  h.waitUntilReady = [&r, s](int attempts) -> QCoro::Task<bool> {
    r.steps << "wait";
    r.waitAttempts = attempts;
    co_return s.ready;
  };
  h.refreshApi = [&r]() -> QCoro::Task<> {
    r.steps << "refresh";
    co_return;
  };
  // Returns at once and leaves no step, so the cases run without real delays.
  h.sleep = [](int) -> QCoro::Task<> { co_return; };
  return h;
}

TEST(CoreRestart, StepsAndFeedbackForEachOutcome) {
  const QString exiting = "busy:core_restart_exiting", killing = "busy:core_restart_force_killing";
  // The steps form one chain that stops early. With exited false and killResult 1 the kill follows
  // the exit, and "idle" comes only after one of them took; with killResult 0 the chain goes
  // straight to closing the busy display. A throw from the exit does not lead to the kill.
  struct Case {
    const char* name;
    Script script;
    QStringList steps;
    QStringList toasts;
  } cases[] = {
      {"cancelled", {false, true}, {"confirm"}, {}},
      {"exit ok",
       {true, true, 1, true},
       {"confirm", exiting, "exit", "idle", "wait", "busy-closed", "refresh"},
       {"success:core_restart_success"}},
      {"killed, core back",
       {true, false, 1, true},
       {"confirm", exiting, "exit", killing, "kill", "idle", "wait", "busy-closed", "refresh"},
       {"success:core_restart_success"}},
      {"killed, core not back",
       {true, false, 1, false},
       {"confirm", exiting, "exit", killing, "kill", "idle", "wait", "busy-closed"},
       {"info:core_restart_waiting"}},
      // Neither took: the status is held and nothing waits.
      {"kill failed",
       {true, false, 0, true},
       {"confirm", exiting, "exit", killing, "kill", "busy-closed"},
       {"error:core_restart_failed"}},
      {"exit threw",
       {true, std::nullopt, 1, true},
       {"confirm", exiting, "exit", "busy-closed"},
       {"error:core_restart_failed"}},
  };
  for (const Case& c : cases) {
    Record r;
    CoreRestartFlow flow;
    // r is declared before flow, so the references in the hooks stay valid until the flow is gone.
    flow.setHooks(scripted(c.script, r));
    int busyChanges = 0;
    QObject::connect(&flow, &CoreRestartFlow::busyChanged, [&] { ++busyChanges; });
    syncWait(flow._confirmAndRestart());
    EXPECT_EQ(r.steps, c.steps) << c.name << ": " << r.steps.join(", ").toStdString();
    EXPECT_EQ(r.toasts, c.toasts) << c.name;
    EXPECT_FALSE(flow.busy()) << c.name;
    // Once to busy and once back, also after a throw. A cancelled run never becomes busy, because
    // the question comes first.
    EXPECT_EQ(busyChanges, c.script.confirmed ? 2 : 0) << c.name;
    if (r.steps.contains("wait")) {
      EXPECT_EQ(r.waitAttempts, 20) << c.name;
    }
  }
}

TEST(CoreRestart, BusyButtonIgnoresTaps) {
  Record r;
  CoreRestartFlow flow;
  // The empty script would make the exit throw, hence the replacement below.
  CoreRestartFlow::Hooks h = scripted({}, r);
  auto gate = std::make_shared<CompletionWaiters>();
  // Suspends the first run inside its exit step, which keeps the flow busy for the second tap. A
  // coroutine lambda reads its captures from the lambda object, so the flow must keep its hooks
  // until this one has resumed.
  h.exitDaemon = [&r, gate]() -> QCoro::Task<bool> {
    r.steps << "exit";
    co_await gate->wait();
    co_return true;
  };
  flow.setHooks(h);
  flow.confirmAndRestart();
  ASSERT_TRUE(flow.busy());
  flow.confirmAndRestart();  // a second tap while the first runs
  // No event loop turns between here and the checks, so the first run has to finish inside this
  // call.
  gate->finish();
  EXPECT_EQ(r.steps.count("confirm"), 1);
  EXPECT_EQ(r.steps.count("exit"), 1);
  EXPECT_FALSE(flow.busy());
}

TEST(CoreRestart, DomainIndexIgnoresTheScheme) {
  Conf::domainloca() = {"a.example.test", "https://b.example.test", "c.example.test"};
  struct Case {
    const char* domain;
    int index;
  } cases[] = {{"a.example.test", 0}, {"https://a.example.test", 0}, {"http://b.example.test", 1},
               {"b.example.test", 1}, {"c.example.test", 2},         {"d.example.test", -1}};
  for (const Case& c : cases) EXPECT_EQ(CoreRestartFlow::_domainIndex(c.domain), c.index) << c.domain;
}

// On the splash screen: no control link restarts the core, so the flow waits out its probes.
TEST(CoreRestart, RealCoreExitsAndNothingStartsItAgain) {
  CoreSandbox box;
  ServiceController controller;
  ASSERT_TRUE(syncWait(controller.startService()));
  const int pid = box.corePid();
  Record r;
  // The kill, the wait and the sleep stay the real ones; the hooks that face the user or the API
  // are replaced by recorders. So r.steps holds no "exit", "kill" or "wait" here, and the outcome
  // is read from the toasts, the process and the library's trace.
  CoreRestartFlow::Hooks h = CoreRestartFlow::defaultHooks();
  CoreRestartFlow::Hooks s = scripted({}, r);
  h.confirm = s.confirm;
  h.markVpnDisconnected = s.markVpnDisconnected;
  h.showBusy = s.showBusy;
  h.closeBusy = s.closeBusy;
  h.toast = s.toast;
  h.refreshApi = s.refreshApi;
  // The core answers "/time" until it is gone; the flow probes after it left.
  h.exitDaemon = [&, pid]() -> QCoro::Task<bool> {
    const bool ok = co_await ServiceManager::exitDaemon();
    // Its result is not used; a core that is still there is caught by the alive check at the end.
    pumpUntil([&] { return !CoreSandbox::alive(pid); }, 10000);
    co_return ok;
  };
  CoreRestartFlow flow;
  flow.setHooks(h);
  syncWait(flow._confirmAndRestart());
  // This toast means that the exit took but the readiness wait ran out, as in the "core not back"
  // case above.
  EXPECT_EQ(r.toasts, QStringList({"info:core_restart_waiting"}));
  EXPECT_TRUE(r.steps.contains("idle"));
  EXPECT_FALSE(r.steps.contains("refresh"));
  EXPECT_FALSE(CoreSandbox::alive(pid));
  EXPECT_FALSE(box.calls().contains("KillServiceProcess"));  // it answered "/exit"
}

}  // namespace
