// Throughput of the direct path and packets per second of the pump's
// classification, each printed as a ratio against a reference measured in
// the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "cmd/tun/tunio.h"
#include "netns.h"
#include "pkg/utils/geoip.h"
#include "platform/host.h"

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Receiver-side bits per second from iperf3's JSON ("sum_received").
double Iperf(const std::string& server, int seconds) {
  std::string j = Run("iperf3 -J -c " + server + " -t " + std::to_string(seconds) + " 2>/dev/null");
  auto at = j.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  auto bps = j.find("\"bits_per_second\"", at);
  if (bps == std::string::npos) return 0;
  return std::atof(j.c_str() + j.find(':', bps) + 1);
}

void ClassificationRate(tun::TunIO& io) {
  std::mt19937 rng(1);
  std::vector<tun::Packet> pkts(4096);
  for (auto& p : pkts) {
    p.assign(60, 0);
    p[0] = 0x45;
    p[9] = (rng() % 2) ? 6 : 17;
    uint8_t dst[4] = {static_cast<uint8_t>(rng() % 2 ? 192 : 198), static_cast<uint8_t>(rng() % 2 ? 0 : 51),
                      static_cast<uint8_t>(rng() % 2 ? 2 : 100), static_cast<uint8_t>(rng())};
    memcpy(&p[16], dst, 4);
  }
  const int rounds = 500;
  auto t0 = std::chrono::steady_clock::now();
  size_t direct = 0;
  for (int r = 0; r < rounds; r++)
    for (auto& p : pkts) direct += io.Classify(p) == tun::Route::kDirect;
  auto t1 = std::chrono::steady_clock::now();
  size_t sum = 0;
  for (int r = 0; r < rounds; r++)
    for (auto& p : pkts) {
      tun::Packet copy(p.begin(), p.end());  // what the read loop does per packet anyway
      sum += copy[16];
    }
  auto t2 = std::chrono::steady_clock::now();
  double n = double(rounds) * pkts.size();
  double cls = n / std::chrono::duration<double>(t1 - t0).count();
  double ref = n / std::chrono::duration<double>(t2 - t1).count();
  std::printf("classification: %.2f Mpps (%zu direct), packet copy reference: %.2f Mpps (sum %zu), ratio %.3f\n",
              cls / 1e6, direct, ref / 1e6, sum, cls / ref);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string why = netns::EnterPrivateNetns();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_tun: %s\n", why.c_str());
    return 1;
  }
  netns::Named far("brimo-tapbench-" + std::to_string(getpid()));
  std::string guid;
  if (!far.ok() ||
      netns::Sh("ip link add vlan0 type veth peer name vfar0 && ip link set vfar0 netns " + far.name() +
                " && ip addr add 192.168.77.1/24 dev vlan0 && ip link set vlan0 up") != 0 ||
      far.Exec("sh -c 'ip addr add 192.168.77.2/24 dev vfar0 && ip link set vfar0 up && ip addr add 192.0.2.10/32 dev lo'") !=
          0) {
    std::fprintf(stderr, "bench_tun: cannot wire the namespaces\n");
    return 1;
  }
  setenv("BRIMO_HOST_STATE", ("/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json").c_str(), 1);
  platform::Host::Get().Reset();
  guid = platform::Host::Get().Read([](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
  if (auto e = platform::tap::AttachLinuxTun(guid, "btun0")) {
    std::fprintf(stderr, "bench_tun: %s\n", e.Text().c_str());
    return 1;
  }
  netns::Sh("ip addr add 10.8.0.2/16 dev btun0 && ip link set btun0 up && ip route add 192.0.2.0/24 dev btun0 && "
            "ip rule add from 192.168.77.1 lookup 100 && ip route add 192.0.2.0/24 via 192.168.77.2 dev vlan0 table 100");
  far.Exec("iperf3 -s -D -1 >/dev/null 2>&1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto dev = tun::NewTunDevice();
  auto geo = ip::NewIpaatr();
  if (!dev.ok() || geo->InitGeoIP(BRIMO_BENCH_MMDB)) {
    std::fprintf(stderr, "bench_tun: adapter or GeoIP database missing\n");
    return 1;
  }
  auto io = tun::TunIO::NewTunIO(4096, {}, {});
  io->SetPacketHandler([](std::optional<tun::Packet>) {});
  io->AttachDevice(*dev, geo, false);
  io->StartProcess();
  for (int i = 0; i < 500 && !io->CurrentIP(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  double viaPump = Iperf("192.0.2.10", seconds);  // TUN -> pump -> lwIP -> relay -> veth
  far.Exec("iperf3 -s -D -1 >/dev/null 2>&1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double plain = Iperf("192.168.77.2", seconds);  // the same veth pair, kernel only
  std::printf("direct path: %.2f Gbit/s, plain veth: %.2f Gbit/s, ratio %.3f\n", viaPump / 1e9, plain / 1e9,
              plain > 0 ? viaPump / plain : 0.0);
  ClassificationRate(*io);
  io->Close();
  unlink(("/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json").c_str());
  return viaPump > 0 && plain > 0 ? 0 : 1;
}
