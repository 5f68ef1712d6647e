// A rule list goes to the host one route per CreateIpForwardEntry2, each a
// transaction that rewrites the state file. Reference: the bare cost of that
// many atomic rewrites of the final state file (write + rename), measured in
// the same run. The ratio shows what the model adds on top of its file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/iphelper.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0 || n > 60000) n = 1000;
  std::string dir = "/tmp/bench_host_" + std::to_string(::getpid());
  std::string path = dir + ".json";
  ::setenv("BRIMO_HOST_STATE", path.c_str(), 1);
  platform::Host& host = platform::Host::Get();
  host.Reset();

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    platform::MibIpForwardRow2 r;
    platform::InitializeIpForwardEntry(&r);
    r.interfaceIndex = 7;
    r.destinationPrefix.prefix = platform::ToSockaddr(
        platform::IpAddr::V4(uint8_t(1 + i / 65536), uint8_t(i / 256), uint8_t(i % 256), 0));
    r.destinationPrefix.prefixLength = 24;
    r.nextHop = platform::ToSockaddr(platform::IpAddr::V4(192, 168, 1, 1));
    r.metric = 256;
    if (platform::CreateIpForwardEntry2(&r) != 0) {
      std::fprintf(stderr, "create failed at %d\n", i);
      return 1;
    }
  }
  double model = std::chrono::duration<double>(Clock::now() - t0).count();

  std::string text = platform::ToJson(host.Snapshot());
  std::string tmp = path + ".ref";
  auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) return 1;
    ::close(fd);
    if (std::rename(tmp.c_str(), (path + ".copy").c_str()) != 0) return 1;
  }
  double ref = std::chrono::duration<double>(Clock::now() - t1).count();

  std::printf("routes=%d model=%.3fs reference(file rewrites)=%.3fs ratio=%.2f\n", n, model, ref,
              model / ref);
  for (const char* suffix : {"", ".lock", ".copy"}) ::unlink((path + suffix).c_str());
  return 0;
}
