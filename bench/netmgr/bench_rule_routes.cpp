// A rule list of N entries (default 10,000) through the own-tunnel manager:
// the set-up (rule routes on the IP Helper path), a rule switch to a second
// list of N, and the set-up with the IP Helper route calls failing (netsh
// on 8 workers). Reference, measured in the same run on the same simulated
// host: the host's own rate for N routes added by AddWindowsIPv4Routes.
// Prints routes per second and the ratio to the reference.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tun/net_journal.h"
#include "cmd/tun/network_manager.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/hostnet/loopback_repair.h"
#include "platform/host.h"

using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> Entries(int n, int base) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int k = 2 * i;  // every other /24, so nothing merges
    out.push_back(std::to_string(base + k / 65536) + "." + std::to_string((k / 256) % 256) + "." +
                  std::to_string(k % 256) + ".0/24");
  }
  return out;
}

std::string RulesJson(const std::vector<std::string>& e) {
  std::string s = "{\"filterIp\":[";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? ",\"" : "\"") + e[i] + "\"";
  return s + "]}";
}

void AdapterUp() {
  platform::Host::Get().Modify([](platform::HostState& s) {
    s.SetIPv4Address(12, *platform::IpAddr::Parse("10.8.0.6"), 30);
    s.SetUp(12, true);
  });
}

double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n <= 0 || n > 60000) n = 10000;
  std::string base = "/tmp/bench_netmgr_" + std::to_string(::getpid());
  ::setenv("BRIMO_HOST_STATE", (base + ".json").c_str(), 1);
  ::setenv("BRIMO_NET_JOURNAL", (base + ".journal").c_str(), 1);
  ::setenv("BRIMO_LEDGER", (base + ".ledger").c_str(), 1);
  auto& host = platform::Host::Get();
  auto list = Entries(n, 1), list2 = Entries(n, 60);

  host.Reset();
  AdapterUp();
  auto t0 = Clock::now();
  utils::RouteList bare;
  {
    platform::HostBatch batch;  // as the manager adds them
    bare = utils::AddWindowsIPv4Routes("Local Area Connection", "10.8.0.4", list, 256);
  }
  double ref = Secs(t0);
  if (!bare.routes.empty()) return 1;

  host.Reset();
  AdapterUp();
  anyvalue::AnyValue req, sw;
  if (req.UnmarshalJSON("{\"rules\":" + RulesJson(list) + "}") ||
      sw.UnmarshalJSON("{\"curr\":" + RulesJson(list2) + "}"))
    return 1;
  auto m = tun::MakeWindowsNetworkManager();
  t0 = Clock::now();
  auto err = m->SetNetwork("Local Area Connection", "10.8.0.6", "198.51.100.7", "", {}, req);
  double setUp = Secs(t0);
  t0 = Clock::now();
  auto swErr = m->SeRules(sw);
  double swTime = Secs(t0);
  m->RestoreNetwork();
  m->WaitBackground();
  if (err || swErr) return 1;

  host.Reset();
  AdapterUp();
  host.Modify([](platform::HostState& s) {
    platform::Fault f;
    f.target = "CreateIpForwardEntry2";
    f.code = 50;
    s.faults.push_back(f);
  });
  int m2n = n / 10;  // the command path costs far more per route
  anyvalue::AnyValue req2;
  if (req2.UnmarshalJSON("{\"rules\":" + RulesJson(Entries(m2n, 1)) + "}")) return 1;
  auto m2 = tun::MakeWindowsNetworkManager();
  t0 = Clock::now();
  auto err2 = m2->SetNetwork("Local Area Connection", "10.8.0.6", "198.51.100.7", "", {}, req2);
  double cmdPath = Secs(t0);
  m2->RestoreNetwork();
  m2->WaitBackground();

  std::printf("routes=%d bare-host=%.0f routes/s (%.2fs)\n", n, n / ref, ref);
  std::printf("set-up         %.0f routes/s (%.2fs) ratio=%.2f\n", (n + 2) / setUp, setUp, ref / setUp);
  std::printf("rule switch    %.0f routes/s (%.2fs) ratio=%.2f\n", n / swTime, swTime, ref / swTime);
  std::printf("command path   %.0f routes/s (%d routes, %.2fs, 8 workers)%s\n", (m2n + 2) / cmdPath, m2n,
              cmdPath, err2 ? " FAILED" : "");
  for (const char* s : {".json", ".json.lock", ".journal"}) ::unlink((base + s).c_str());
  return 0;
}
