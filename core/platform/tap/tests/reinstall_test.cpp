// The TAP face backed by a Linux TUN device, in a network namespace of the
// test's own (root): the binding follows the tap0901 adapter when the client
// reinstalls it (a new GUID each time), and the device is opened only once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "platform/host.h"
#include "platform/tap/tap.h"

namespace tap = platform::tap;
using namespace std::chrono_literals;

namespace {

std::string TapGuid() {
  return platform::Host::Get().Read([](const platform::HostState& s) {
    const auto* i = s.ByAlias("Local Area Connection");
    return i ? i->guid : std::string();
  });
}

// What the client's DelTap + InstallTap do to the host: the adapter and its
// registry keys gone, a new one (new GUID) in its place.
void Reinstall() {
  platform::Host::Get().Modify([](platform::HostState& s) {
    std::string guid = s.ByAlias("Local Area Connection")->guid;
    std::erase_if(s.interfaces, [&](const platform::Interface& i) { return i.guid == guid; });
    std::erase_if(s.registry, [&](const platform::RegKey& k) {
      auto id = k.values.find("NetCfgInstanceId");
      return (id != k.values.end() && id->second.str == guid) || k.path.find(guid) != std::string::npos;
    });
    platform::AddAdapter(s, "Local Area Connection", "TAP-Windows Adapter V9", "tap0901",
                         {0, 0xff, 1, 2, 3, 4}, 35);
  });
}

tap::Handle OpenAdapter(const std::string& guid) {
  tap::Handle h = tap::kInvalidHandle;
  uint32_t rc = tap::CreateFileW("\\\\.\\Global\\" + guid + ".tap", tap::kGenericRead | tap::kGenericWrite, 0,
                                 tap::kOpenExisting, 0, &h);
  EXPECT_EQ(rc, 0u) << guid;
  return h;
}

// A datagram from a local socket to NET.2:7 goes into the TUN device;
// read from the adapter, its addresses and ports swapped (checksums stay
// right) and written back, it must reach the socket as the answer.
std::string EchoThrough(tap::Handle h, const std::string& net = "10.77.0") {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{}, peer{};
  me.sin_family = peer.sin_family = AF_INET;
  inet_pton(AF_INET, (net + ".1").c_str(), &me.sin_addr);
  inet_pton(AF_INET, (net + ".2").c_str(), &peer.sin_addr);
  peer.sin_port = htons(7);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 4) {
    close(s);
    return "socket: " + std::string(std::strerror(errno));
  }
  // A read that never comes back is cut short by closing the handle.
  std::promise<void> done;
  std::thread guard([&, f = done.get_future()] {
    if (f.wait_for(5s) == std::future_status::timeout) tap::CloseHandle(h);
  });
  std::vector<uint8_t> pkt;
  for (int i = 0; i < 20 && pkt.empty(); i++) {
    std::vector<uint8_t> buf(2048);
    uint32_t n = 0;
    if (tap::ReadFile(h, buf, &n) != 0) break;
    if (n >= 28 && buf[0] == 0x45 && buf[9] == IPPROTO_UDP && std::memcmp(&buf[16], &peer.sin_addr, 4) == 0)
      pkt.assign(buf.begin(), buf.begin() + n);
  }
  done.set_value();
  guard.join();
  std::string out;
  if (pkt.empty()) {
    out = "nothing read from the adapter";
  } else {
    for (int i = 0; i < 4; i++) std::swap(pkt[12 + i], pkt[16 + i]);
    for (int i = 0; i < 2; i++) std::swap(pkt[20 + i], pkt[22 + i]);
    uint32_t n = 0;
    if (tap::WriteFile(h, pkt, &n) != 0 || n != pkt.size()) {
      out = "write to the adapter failed";
    } else {
      char buf[16];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      out = r < 0 ? "no answer"
                  : std::string(buf, size_t(r)) + " from port " + std::to_string(ntohs(from.sin_port));
    }
  }
  close(s);
  return out;
}

class LinuxTun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = netns::EnterPrivateNetns();
    if (!why_.empty()) return;
    state_ = "/tmp/brimo-tapfix-host-" + std::to_string(getpid()) + ".json";
    setenv("BRIMO_HOST_STATE", state_.c_str(), 1);
    platform::Host::Get().Reset();
  }
  static void TearDownTestSuite() {
    if (!state_.empty()) unlink(state_.c_str());
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }
  static inline std::string why_, state_;
};

TEST_F(LinuxTun, FollowsTheTapAdapterAcrossReinstall) {
  const std::string dev = "btf" + std::to_string(getpid() % 100000);
  ASSERT_FALSE(tap::AttachLinuxTunToTapAdapters(dev));
  ASSERT_EQ(netns::Sh("ip addr add 10.77.0.1/30 dev " + dev), 0);
  // Binding again, to all or to one adapter, shares the one open.
  EXPECT_FALSE(tap::AttachLinuxTunToTapAdapters(dev));
  EXPECT_FALSE(tap::AttachLinuxTun(TapGuid(), dev));

  std::string old;
  for (int round = 0; round < 3; round++) {
    if (round > 0) Reinstall();
    const std::string guid = TapGuid();
    ASSERT_NE(guid, old);
    old = guid;
    tap::Handle h = OpenAdapter(guid);
    EXPECT_EQ(EchoThrough(h), "ping from port 7") << "round " << round << " adapter " << guid;
    tap::CloseHandle(h);
  }
  EXPECT_EQ(tap::OpenHandles(), 0);
}

// A core started while the one before still holds the device: the open of
// the adapter fails (no silent pipe) until the device is free, then binds it.
TEST_F(LinuxTun, BusyDeviceIsOpenedAtTheAdapterOpen) {
  const std::string dev = "btb" + std::to_string(getpid() % 100000);
  ASSERT_EQ(netns::Sh("ip tuntap add dev " + dev + " mode tun && ip addr add 10.77.1.1/30 dev " + dev), 0);
  std::string why;
  int holder = netns::OpenTun(dev, &why);
  ASSERT_GE(holder, 0) << why;
  auto e = tap::AttachLinuxTunToTapAdapters(dev);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("TUNSETIFF"), std::string::npos) << e.Text();
  Reinstall();
  const std::string path = "\\\\.\\Global\\" + TapGuid() + ".tap";
  tap::Handle h = tap::kInvalidHandle;
  EXPECT_EQ(tap::CreateFileW(path, tap::kGenericRead | tap::kGenericWrite, 0, tap::kOpenExisting, 0, &h),
            tap::kErrorGenFailure);
  close(holder);
  h = OpenAdapter(TapGuid());
  EXPECT_EQ(EchoThrough(h, "10.77.1"), "ping from port 7");
  tap::CloseHandle(h);
  netns::Sh("ip link del " + dev);
}

// An adapter given a pipe keeps it.
TEST_F(LinuxTun, ExplicitPipeStays) {
  Reinstall();
  const std::string guid = TapGuid();
  auto pipe = tap::AttachPipe(guid);
  tap::Handle h = OpenAdapter(guid);
  pipe->Inject({0x45, 1, 2});
  std::vector<uint8_t> buf(64);
  uint32_t n = 0;
  ASSERT_EQ(tap::ReadFile(h, buf, &n), 0u);
  EXPECT_EQ(n, 3u);
  tap::CloseHandle(h);
}

}  // namespace
