// brimocore: the tunnel core. Parses its flags, repairs the loopback route,
// watches exit signals and serves the control endpoint until it exits.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <vector>
#include <thread>

#include "cmd/controller/http_server.h"
#include "cmd/controller/request_handler.h"
#include "cmd/controller/signals.h"
#include "cmd/sharing/sharing.h"
#include "cmd/socks5tun/service.h"
#include "cmd/socks5tun/winnet.h"
#include "cmd/thirdparty/runtime.h"
#include "cmd/thirdparty/service.h"
#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"
#include "pkg/elog/elog.h"
#include "pkg/encry/gob.h"
#include "pkg/ledger/ledger.h"
#include "base/settings.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/lifecycle/self_exit.h"
#include "pkg/lifecycle/wait_group.h"
#include "platform/tap/tap.h"
#include "pkg/lifecycle/panic_handler.h"

namespace {

// The one place that picks the own tunnel's network manager.
interfaces::NetworkManagerFactory OwnTunnelNetworkManager() {
  return [] { return tun::NewWindowsNetworkManager(); };
}

// The SOCKS5 mode; a self-exit also runs what the caller put behind the
// mode's own stop (the external core's program).
interfaces::Socks5Factory Socks5Runtime() {
  return [](const interfaces::Socks5Params& p) {
    socks5tun::ServiceOptions o;
    if (p.onSelfExit)
      o.selfExit = [extra = p.onSelfExit](std::chrono::milliseconds d, std::function<void()> stop) {
        utils::ScheduleSelfExitWithCleanup(d, [stop = std::move(stop), extra] {
          if (stop) stop();
          extra();
        });
      };
    return socks5tun::NewSocks5Factory(std::move(o))(p);
  };
}

// With the setting, the simulated adapter carries real packets through a
// Linux TUN device of this network namespace; also an adapter the client
// installs anew after this start (its initTap does).
void bindTapToLinuxTun() {
  std::string name = settings::Get(settings::kTapLinuxTun, "");
  if (name.empty()) return;
  if (auto e = platform::tap::AttachLinuxTunToTapAdapters(name))
    elog::Error("tap linux tun ", name, " fail (tried again when the adapter opens),", e);
  else
    elog::Info("tap adapter backed by linux tun ", name);
}

std::mutex& startRepairMu() {
  static std::mutex mu;
  return mu;
}

// Every owner of the ledger whose process is gone (or of this process and
// no longer running), newest first, undone by its own kind. What could not
// be read of it goes to the host-wide residue repair.
void repairLedger(const std::string& stage, bool dropUnknown = false) {
  auto r = ledger::Repair({{tun::kLedgerKind, tun::NetworkUndo()},
                           {socks5tun::kLedgerKind, socks5tun::Socks5Undo()},
                           {sharing::kLedgerKind, sharing::SharingUndo()},
                           {thirdparty::kLedgerKind, thirdparty::ThirdPartyUndo()}},
                          nullptr, ledger::RepairOptions{dropUnknown});
  if (r.err) elog::Warn("ledger repair " + stage + " fail: " + r.err.Text());
  if (r.unreadable) {
    // No tunnel runs while the ledger is repaired: the adapter's routes
    // and the IPv6 blackhole go with the rest.
    utils::RepairWindowsHostResidue();
    if (auto e = utils::RepairWindowsNetworkResidue(std::chrono::seconds(8)))
      elog::Warn("windows residue repair fail: ", e);
  }
  if (r.repaired || r.err || r.unreadable) elog::Infof("ledger repair %s repaired=%d", stage, r.repaired);
}

// Residue of an earlier run: what the ledger recorded first, then the
// route-level repair.
errs::Error repairResidue(std::chrono::milliseconds limit) {
  std::lock_guard lk(startRepairMu());
  repairLedger("before UI connected");
  return utils::RepairWindowsNetworkResidue(limit);
}

// The start-up repair runs beside the control port: "/time" answers at
// once however much a dead core left; a client link waits for it (the
// repair before it takes the same lock).
std::jthread g_startRepair;

// Once the control port is ours: no other core serves, so what the ledger
// holds of a process that is gone is residue. A second core that finds the
// port taken never gets here and leaves the running one alone.
void onListening() {
  bindTapToLinuxTun();
  std::promise<void> locked;
  auto started = locked.get_future();
  g_startRepair = std::jthread([&locked] {
    utils::RunGuarded([&locked] {
      // Held from before the port serves, so no link can slip in first.
      std::unique_lock lk(startRepairMu());
      locked.set_value();
      tun::ImportOldNetJournal();
      socks5tun::ImportOldSocks5Journal();
      repairLedger("start", true);
    });
  });
  started.wait();
}

// Read by the signal path; empty until main has made the handler.
std::atomic<controller::RequestHandler*> g_handler{nullptr};

int g_sigpipe[2] = {-1, -1};

void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_sigpipe[1], &b, 1);
}

int NextSignal() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_sigpipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

void signalHandler() {
  if (::pipe2(g_sigpipe, O_CLOEXEC) != 0) {
    elog::Error("signal pipe fail");
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  utils::GoUntilExit([] {
    controller::WatchSignals({NextSignal,
                              [] {
                                if (auto* h = g_handler.load()) h->Shutdown();
                              },
                              [](int code) {
                                elog::Flush();
                                std::_Exit(code);
                              }});
  });
}

}  // namespace

int main(int argc, char** argv) {
  elog::ParseCommandLine(argc, argv);
  utils::RepairWindowsLoopbackRoute();
  signalHandler();
  auto gob = std::make_shared<encry::Gob>();  // protocol version 1, fresh key pair
  controller::RuntimeDeps deps;
  deps.newNetworkManager = OwnTunnelNetworkManager();
  deps.newSocks5 = Socks5Runtime();
  deps.newThirdParty = thirdparty::NewThirdPartyFactory();
  deps.repairResidue = repairResidue;
  auto handler = controller::NewRequestHandler(gob, std::move(deps));
  g_handler.store(handler.get());
  auto server = controller::NewHttpServer(handler.get());
  server->SetOnListening(onListening);
  int port = settings::GetInt(settings::kControlPort, 35999);
  errs::Error err = server->Listen("127.0.0.1:" + std::to_string(port));
  elog::Fatal("start service fail,", err);
}
