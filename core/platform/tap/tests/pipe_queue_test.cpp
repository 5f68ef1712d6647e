// The in-memory pipe behind the adapter holds a bounded number of packets
// each way, as the driver does, also when nobody holds its far end.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host.h"
#include "platform/tap/tap.h"

namespace {

namespace tap = platform::tap;

std::string TapGuid() {
  return platform::Host::Get().Read(
      [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
}

tap::Handle Open(const std::string& guid) {
  tap::Handle h = tap::kInvalidHandle;
  EXPECT_EQ(tap::CreateFileW("\\\\.\\Global\\" + guid + ".tap", tap::kGenericRead | tap::kGenericWrite, 0,
                             tap::kOpenExisting, 0, &h),
            0u);
  return h;
}

std::vector<uint8_t> Numbered(uint32_t i, size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  std::memcpy(p.data() + 4, &i, sizeof i);
  return p;
}

uint32_t NumberOf(const std::vector<uint8_t>& p) {
  uint32_t i = 0;
  std::memcpy(&i, p.data() + 4, sizeof i);
  return i;
}

class PipeQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Host::Get().Reset(); }
};

TEST_F(PipeQueueTest, AdapterWithoutFarEndDropsToo) {
  // No test attached a pipe and no TUN device backs the adapter (the
  // program run by hand): what the core writes must not pile up. First in
  // this file: the adapter has no backend yet.
  std::string guid = TapGuid();
  tap::Handle h = Open(guid);
  std::vector<uint8_t> big(1400, 0x45);
  for (int i = 0; i < 20000; i++) {
    uint32_t written = 0;
    ASSERT_EQ(tap::WriteFile(h, big, &written), 0u);
  }
  EXPECT_EQ(tap::DroppedPackets(guid), 20000 - tap::kPipeBytes / 1400);
  EXPECT_EQ(tap::CloseHandle(h), 0u);
}

TEST_F(PipeQueueTest, WritesNobodyReadsAreDroppedAndCounted) {
  // (packet size, packets written): the count bound, then the byte bound.
  struct Case {
    size_t size, writes, kept;
  } cases[] = {
      {40, tap::kPipeQueue + 500, tap::kPipeQueue},
      {1400, 20000, tap::kPipeBytes / 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string guid = TapGuid();
    auto pipe = tap::AttachPipe(guid);
    tap::Handle h = Open(guid);
    for (uint32_t i = 0; i < c.writes; i++) {
      uint32_t written = 0;
      // A full queue loses the packet; the write itself succeeds.
      ASSERT_EQ(tap::WriteFile(h, Numbered(i, c.size), &written), 0u);
      ASSERT_EQ(written, c.size);
    }
    EXPECT_EQ(pipe->Dropped(), c.writes - c.kept);
    EXPECT_EQ(tap::DroppedPackets(guid), c.writes - c.kept);
    // The oldest are kept, in order; once read, there is room again.
    for (uint32_t i = 0; i < c.kept; i++) {
      auto p = pipe->Take(std::chrono::milliseconds(0));
      ASSERT_TRUE(p) << i;
      ASSERT_EQ(NumberOf(*p), i);
    }
    EXPECT_FALSE(pipe->Take(std::chrono::milliseconds(0)));
    uint32_t written = 0;
    ASSERT_EQ(tap::WriteFile(h, Numbered(7, c.size), &written), 0u);
    EXPECT_EQ(NumberOf(*pipe->Take(std::chrono::milliseconds(0))), 7u);
    EXPECT_EQ(pipe->Dropped(), c.writes - c.kept);
    EXPECT_EQ(tap::CloseHandle(h), 0u);
  }
}

TEST_F(PipeQueueTest, InjectedPacketsTheCoreDoesNotReadAreBounded) {
  std::string guid = TapGuid();
  auto pipe = tap::AttachPipe(guid);
  tap::Handle h = Open(guid);
  for (uint32_t i = 0; i < tap::kPipeQueue + 10; i++) pipe->Inject(Numbered(i, 40));
  EXPECT_EQ(pipe->Dropped(), 10u);
  std::vector<uint8_t> buf(1504);
  uint32_t n = 0;
  ASSERT_EQ(tap::ReadFile(h, buf, &n), 0u);
  buf.resize(n);
  EXPECT_EQ(NumberOf(buf), 0u);
  EXPECT_EQ(tap::CloseHandle(h), 0u);
}

}  // namespace
