// Crash-matrix driver: runs the own-tunnel set-up (and restore) against the
// simulated host of BRIMO_HOST_STATE and ends itself with SIGKILL when the
// named step begins, leaving what a killed core leaves. "repair" does what
// the next core start does with the network journal.
//
//   netmgr_crash_driver setup STEP | restore STEP | repair
// Exit codes: 0 repair done, 2 usage, 3 the step was never reached.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "repair" && argc == 2) {
    auto r = tun::RepairNetworkJournal();
    std::printf("repaired=%d err=%s\n", r.repaired, r.err ? r.err.Text().c_str() : "<nil>");
    return r.err ? 1 : 0;
  }
  if ((mode == "setup" || mode == "restore") && argc == 3) return SetUp(argv[2], mode == "restore");
  std::fprintf(stderr, "usage: %s setup STEP | restore STEP | repair\n", argv[0]);
  return 2;
}
