// The ICMP relay of the direct path under a flood of echo requests to
// loopback: a fixed number are sent at once, the rest are dropped and
// counted, and Close returns with every sender ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/packetpath/netmanager/netmanager.h"
#include "pkg/ipv4/ipv4.h"

namespace {

using namespace std::chrono_literals;
using netmanager::icmpRelayFilter;

std::vector<uint8_t> EchoRequest(uint16_t ident, uint16_t seq) {
  std::vector<uint8_t> p(20 + 16);
  ipv4::WriteHeader(
      p.data(),
      ipv4::Header{{10, 8, 0, 2}, {127, 0, 0, 1}, ipv4::kICMP, 64, 0, 0, static_cast<uint16_t>(p.size())});
  uint8_t* m = p.data() + 20;
  m[0] = 8;
  ipv4::Put16(m + 4, ident);
  ipv4::Put16(m + 6, seq);
  ipv4::Put16(m + 2, ipv4::Checksum(std::span<const uint8_t>(m, 16)));
  return p;
}

// Holds every echo sender in its look-up of the local address until let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Pass() {
    std::unique_lock lk(mu);
    waiting++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    waiting--;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return waiting == n; });
  }
};

template <class Pred>
bool WaitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(IcmpRelay, AFloodOfEchoRequestsTakesAFixedNumberOfThreads) {
  Gate gate;
  std::atomic<int> passedOn{0}, looked{0};
  auto relay = netmanager::NewICMPRelayFilter(
      [&](std::span<const uint8_t> p) -> errs::Result<size_t> {
        passedOn++;
        return p.size();
      },
      [](std::span<const uint8_t> p) -> errs::Result<size_t> { return p.size(); },
      [&]() -> std::optional<netstack::Endpoint> {
        looked++;
        gate.Pass();
        return std::nullopt;
      });
  auto first = EchoRequest(0x4b1d, 0);
  ASSERT_TRUE(relay->Write(first).ok());
  if (!relay->HasSocket()) GTEST_SKIP() << "no ICMP socket to be had here";
  ASSERT_TRUE(gate.WaitFor(1));

  constexpr int kFlood = 500;
  for (int i = 1; i <= kFlood; i++) ASSERT_TRUE(relay->Write(EchoRequest(0x4b1d, uint16_t(i))).ok());
  const int cap = icmpRelayFilter::kMaxEchoesInFlight;
  EXPECT_TRUE(gate.WaitFor(cap));
  EXPECT_EQ(relay->EchoesInFlight(), cap);
  EXPECT_EQ(relay->EchoesDropped(), uint64_t(kFlood + 1 - cap));
  EXPECT_EQ(passedOn.load(), 0);  // taken by the relay, dropped or not: never the stack's

  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return relay->EchoesInFlight() == 0; }));
  EXPECT_EQ(looked.load(), cap);
  // Room again once the sends ended.
  ASSERT_TRUE(relay->Write(EchoRequest(0x4b1d, kFlood + 1)).ok());
  EXPECT_TRUE(WaitUntil([&] { return looked.load() == cap + 1; }));
  relay->Close();
  EXPECT_EQ(relay->EchoesInFlight(), 0);
  EXPECT_EQ(relay->EchoesDropped(), uint64_t(kFlood + 1 - cap));
}

// Close waits for the senders still in their send: none runs once it
// returned, even with the filter's last outside reference gone.
TEST(IcmpRelay, CloseWaitsForTheEchoesInFlight) {
  Gate gate;
  std::atomic<bool> closed{false}, sentAfterClose{false};
  auto relay = netmanager::NewICMPRelayFilter(
      [](std::span<const uint8_t> p) -> errs::Result<size_t> { return p.size(); },
      [](std::span<const uint8_t> p) -> errs::Result<size_t> { return p.size(); },
      [&]() -> std::optional<netstack::Endpoint> {
        gate.Pass();
        if (closed) sentAfterClose = true;
        return std::nullopt;
      });
  ASSERT_TRUE(relay->Write(EchoRequest(7, 0)).ok());
  if (!relay->HasSocket()) GTEST_SKIP() << "no ICMP socket to be had here";
  for (int i = 1; i < 4; i++) ASSERT_TRUE(relay->Write(EchoRequest(7, uint16_t(i))).ok());
  ASSERT_TRUE(gate.WaitFor(4));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);  // Close is waiting by now or soon; either way it must wait
    gate.Open();
  });
  relay->Close();
  closed = true;
  EXPECT_EQ(relay->EchoesInFlight(), 0);
  EXPECT_FALSE(sentAfterClose.load());
  opener.join();
}

}  // namespace
