// The adapter through the simulated host's registry and TAP face.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/water/water.h"
#include "platform/host.h"
#include "platform/registry.h"

namespace {

namespace tap = platform::tap;

// The alias must exist in the host state, because the adapter found is dereferenced directly.
std::string TapGuid(std::string_view alias = "Local Area Connection") {
  return platform::Host::Get().Read([&](const platform::HostState& s) { return s.ByAlias(alias)->guid; });
}

// Appends to the fault list, so faults already queued stay there. The count of 1 limits this one
// to a single use.
void AddFault(const std::string& fn, uint32_t code) {
  platform::Host::Get().Modify([&](platform::HostState& s) {
    platform::Fault f;
    f.target = fn;
    f.code = code;
    f.remaining = 1;
    s.faults.push_back(f);
  });
}

// Prints address, network and mask as dotted text, so a failed comparison shows readable values
// instead of twelve bytes.
std::string Rec(const tap::TunConfig& c) {
  auto ip = [](const std::array<uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  };
  return ip(c.local) + " " + ip(c.network) + " " + ip(c.mask);
}

// Each test starts from a reset host. The check at the end fails a test that leaves a registry key
// open, which covers the early returns of the adapter lookup in water::New.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Host::Get().Reset(); }
  void TearDown() override { EXPECT_EQ(platform::reg::OpenKeys(), 0); }
};

TEST_F(AdapterTest, OpensConfiguresAndMovesPackets) {
  std::string guid = TapGuid();
  auto pipe = tap::AttachPipe(guid);
  auto ifce = water::New({});
  ASSERT_TRUE(ifce.ok()) << ifce.error().Text();
  auto& dev = **ifce;
  EXPECT_EQ(dev.Name(), "Local Area Connection");
  EXPECT_FALSE(dev.IsTAP());
  EXPECT_EQ(tap::MediaConnected(guid), true);
  EXPECT_TRUE(platform::Host::Get().Read([&](const platform::HostState& s) { return s.ByGuid(guid)->up; }));
  EXPECT_EQ(Rec(*tap::LastTunConfig(guid)), "10.8.0.0 10.8.0.0 255.255.0.0");

  struct Case {
    std::string cidr, err;
  } cases[] = {
      {"10.88.0.2/30", ""},
      {"fd00::1/64", "Provided network(fd00::1/64) is not a valid IPv4 address"},
      {"10.88.0.9", "Failed to parse network CIDR in config, invalid CIDR address: 10.88.0.9"},
      {"10.88.0.9/33", "Failed to parse network CIDR in config, invalid CIDR address: 10.88.0.9/33"},
  };
  for (const auto& c : cases) {
    auto e = dev.SetTunNetwork(c.cidr);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.cidr;
    // Failures leave the previous configuration in place.
    EXPECT_EQ(Rec(*tap::LastTunConfig(guid)), "10.88.0.2 10.88.0.0 255.255.255.252") << c.cidr;
  }

  pipe->Inject({0x45, 1, 2, 3});
  std::vector<uint8_t> buf(1504);
  auto n = dev.Read(buf);
  ASSERT_TRUE(n.ok());
  // The buffer is larger than the packet, so the comparison covers just the bytes that Read
  // reported.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), (std::vector<uint8_t>{0x45, 1, 2, 3}));
  std::vector<uint8_t> out = {0x45, 9, 9};
  ASSERT_TRUE(dev.Write(out).ok());
  EXPECT_EQ(pipe->Take(std::chrono::seconds(5)), out);

  // A waiting read ends when the device is closed; later calls fail at once.
  auto reading = std::async(std::launch::async, [&] { return dev.Read(buf); });
  // The timeout shows that the read is really waiting before Close is called; otherwise the result
  // below might come from a read that started too late.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(dev.Close());
  auto cut = reading.get();
  ASSERT_TRUE(cut.ok());
  // The interrupted read reports 0 bytes without an error, unlike the reads and writes begun after
  // the close.
  EXPECT_EQ(*cut, 0u);
  EXPECT_EQ(dev.Read(buf).error().Text(), "The handle is invalid.");
  EXPECT_EQ(dev.Write(out).error().Text(), "The handle is invalid.");
  EXPECT_EQ(tap::OpenHandles(), 0);
}

TEST_F(AdapterTest, FindingTheAdapter) {
  platform::Host::Get().Modify([](platform::HostState& s) {
    // Has the same component id as the built-in adapter, so just the connection name can tell the
    // two apart.
    platform::AddAdapter(s, "Second TAP", "TAP-Windows Adapter V9 #2", "tap0901", {0, 0xff, 1, 2, 3, 4}, 25);
  });
  // An empty name means that New must fail, and an empty err beside it means that the error text
  // isn't compared. Type 2 with no parameters still gets the default component id and network,
  // because those depend on the parameters alone. Type 3 gets them too and is then refused.
  struct Case {
    water::Config cfg;
    std::string name, err;
  } cases[] = {
      {{}, "Local Area Connection", ""},
      {{1, {"tap0901", "Second TAP", "10.8.0.0/16"}}, "Second TAP", ""},
      {{2, {}}, "Local Area Connection", ""},
      {{3, {}}, "", "unknown device type"},
      {{1, {"tap9999", "", "10.8.0.0/16"}},
       "",
       "Failed to find the tap device in registry with specified ComponentId 'tap9999', TAP driver may be not "
       "installed"},
      {{1, {"tap0901", "Nope", "10.8.0.0/16"}},
       "",
       "Failed to find the tap device in registry with specified ComponentId 'tap0901' and InterfaceName 'Nope', TAP "
       "driver may be not installed or you may have specified an interface name that doesn't exist"},
      {{1, {"TAP0901", "", "10.8.0.0/16"}}, "", ""},  // component ids compare with case
  };
  // The result lives for one iteration, so its device is closed before the next case opens one.
  for (auto& c : cases) {
    auto r = water::New(c.cfg);
    if (c.name.empty()) {
      ASSERT_FALSE(r.ok());
      if (!c.err.empty()) {
        EXPECT_EQ(r.error().Text(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Name(), c.name);
    // New takes its config by value, so a type of 0 is still 0 here and correctly expects a TUN
    // device.
    EXPECT_EQ((*r)->IsTAP(), c.cfg.DeviceType == 2);
  }
}

TEST_F(AdapterTest, OpenFailuresCloseTheDevice) {
  // The two faults strike on either side of the open: CreateFileW fails before there is a handle,
  // DeviceIoControl when the new interface already owns one that must be closed.
  struct Case {
    std::string fn;
    uint32_t code;
    std::string err;
  } cases[] = {
      {"CreateFileW", 5, "Access is denied."},
      {"DeviceIoControl", 31, "A device attached to the system is not functioning."},
  };
  for (const auto& c : cases) {
    AddFault(c.fn, c.code);
    auto r = water::New({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(tap::OpenHandles(), 0);
  }
  // No interface carries the adapter's MAC.
  platform::Host::Get().Modify([](platform::HostState& s) {
    // Three bytes are fewer than the six that New requires, so the adapter is passed over and New
    // fails at its last step, with the device open and configured.
    s.ByAlias("Local Area Connection")->mac = {1, 2, 3};
  });
  auto r = water::New({});
  ASSERT_FALSE(r.ok());
  // The result is still in scope but holds an error, so a count of 0 shows that New itself
  // released the handle.
  EXPECT_EQ(tap::OpenHandles(), 0);
}

}  // namespace
