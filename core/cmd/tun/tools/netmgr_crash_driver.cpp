// Crash-matrix driver: runs the own-tunnel set-up (and restore) against the
// simulated host of BRIMO_HOST_STATE and ends itself with SIGKILL when the
// named step begins, leaving what a killed core leaves. "share" connects and
// turns LAN sharing on, "unshare" also turns it off again, each killed
// before the named sharing command (or "shared" once it is on). "repair"
// does what the next core start does with the ledger.
//
//   netmgr_crash_driver setup STEP | restore STEP | share STEP | unshare STEP | repair
// Exit codes: 0 repair done, 2 usage, 3 the step was never reached.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <map>

#include "cmd/sharing/sharing.h"
#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"
#include "pkg/ledger/ledger.h"
#include "pkg/cmds/cmds.h"

namespace {

const char* kRules = R"({"rules":{"filterIp":["1.0.0.0/8","8.8.8.0/24"],"lesgoIp":["1.2.0.0/16"],
                         "filterDomain":["localhost"],"dnsip":"8.8.8.8"}})";

int SetUp(const std::string& killAt, bool thenRestore) {
  auto o = tun::DefaultManagerOptions();
  bool armed = !thenRestore;
  o.stepHook = [&](const std::string& s) {
    if (armed && s == killAt) ::kill(::getpid(), SIGKILL);
  };
  auto m = tun::MakeWindowsNetworkManager(o);
  anyvalue::AnyValue req;
  if (req.UnmarshalJSON(kRules)) return 2;
  auto err = m->SetNetwork("Local Area Connection", "10.8.0.6", "198.51.100.7", "8.8.8.8", {}, req);
  m->WaitBackground();
  if (err) std::fprintf(stderr, "set-up: %s\n", err.Text().c_str());
  if (!thenRestore) {
    if (killAt == "connected") ::kill(::getpid(), SIGKILL);
    return 3;
  }
  armed = true;
  m->RestoreNetwork();
  return 3;
}

// Kills the process before the first command whose line holds the text.
class KillBefore : public cmds::Executor {
 public:
  KillBefore(std::shared_ptr<cmds::Executor> next, std::string text)
      : next_(std::move(next)), text_(std::move(text)) {}
  cmds::Outcome Run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) override {
    std::string line = program;
    for (auto& a : args) line += " " + a;
    if (!text_.empty() && line.find(text_) != std::string::npos) ::kill(::getpid(), SIGKILL);
    return next_->Run(program, args, limit);
  }

 private:
  std::shared_ptr<cmds::Executor> next_;
  std::string text_;
};

int Share(const std::string& killAt, bool thenDisable) {
  static const std::map<std::string, std::string> kCommand = {
      {"router", "IPEnableRouter /t REG_DWORD /d 1"},
      {"nat-install", "routing ip nat install"},
      {"nat-full", "\" full"},
      {"nat-private", "\" private"},
      {"unshare-nat", "routing ip nat uninstall"},
      {"unshare-router", "IPEnableRouter /t REG_DWORD /d 0"},
      {"shared", ""}};
  auto it = kCommand.find(killAt);
  if (it == kCommand.end()) return 2;
  auto m = tun::MakeWindowsNetworkManager(tun::DefaultManagerOptions());
  anyvalue::AnyValue req;
  if (req.UnmarshalJSON(kRules)) return 2;
  if (auto e = m->SetNetwork("Local Area Connection", "10.8.0.6", "198.51.100.7", "8.8.8.8", {}, req)) {
    std::fprintf(stderr, "set-up: %s\n", e.Text().c_str());
    return 3;
  }
  m->WaitBackground();
  cmds::SetExecutor(std::make_shared<KillBefore>(cmds::DefaultExecutor(), it->second));
  auto sharing = sharing::NewManager(sharing::NewPlatformSharer());
  if (auto e = sharing->Enable("Local Area Connection"))
    std::fprintf(stderr, "sharing: %s\n", e.Text().c_str());
  if (killAt == "shared") ::kill(::getpid(), SIGKILL);
  if (thenDisable) sharing->Disable();
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "share" || mode == "unshare") && argc == 3) return Share(argv[2], mode == "unshare");
  if (mode == "repair" && argc == 2) {
    auto r = ledger::Repair(
        {{tun::kLedgerKind, tun::NetworkUndo()}, {sharing::kLedgerKind, sharing::SharingUndo()}});
    std::printf("repaired=%d err=%s\n", r.repaired, r.err ? r.err.Text().c_str() : "<nil>");
    return r.err ? 1 : 0;
  }
  if ((mode == "setup" || mode == "restore") && argc == 3) return SetUp(argv[2], mode == "restore");
  std::fprintf(stderr, "usage: %s setup STEP | restore STEP | share STEP | unshare STEP | repair\n", argv[0]);
  return 2;
}
