// The packet pump over the simulated adapter (in-memory pipe): routing of
// each packet, the write queue, the LAN-address watcher and the ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "cmd/packetpath/tunio.h"
#include "pkg/geoip/geoip.h"
#include "pkg/hostnet/loopback_repair.h"
#include "platform/host.h"
#include "base/ipaddr.h"

namespace {

using tun::Packet;
using tun::Route;

Packet Ip(uint8_t proto, std::array<uint8_t, 4> dst, size_t len = 40, uint8_t verIhl = 0x45,
          uint16_t dport = 80) {
  Packet p(len);
  if (len > 0) p[0] = verIhl;
  if (len > 9) p[9] = proto;
  uint8_t src[4] = {10, 8, 0, 2};
  for (int i = 0; i < 4; i++) {
    if (len > 12 + size_t(i)) p[12 + i] = src[i];
    if (len > 16 + size_t(i)) p[16 + i] = dst[i];
  }
  size_t ihl = (verIhl & 0xf) * 4u;
  if (len >= ihl + 4) {
    p[ihl + 2] = static_cast<uint8_t>(dport >> 8);
    p[ihl + 3] = static_cast<uint8_t>(dport);
  }
  return p;
}

std::shared_ptr<ip::Ipaatr> Geo() {
  auto a = ip::NewIpaatr();
  EXPECT_FALSE(a->InitGeoIP(BRIMO_TEST_MMDB));
  return a;
}

struct Pump {
  std::shared_ptr<tun::TunIO> io;
  std::shared_ptr<platform::tap::Pipe> pipe;
  std::shared_ptr<tun::Device> dev;
  std::mutex mu;
  std::vector<std::optional<Packet>> toHandler;
  std::atomic<int> closeConnects{0};

  Pump(std::function<std::optional<tun::IPv4>()> lan, std::shared_ptr<ip::Ipaatr> geo, bool over,
       std::chrono::milliseconds every = std::chrono::seconds(3)) {
    std::string guid = platform::Host::Get().Read(
        [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
    pipe = platform::tap::AttachPipe(guid);
    auto d = tun::NewTunDevice();
    EXPECT_TRUE(d.ok()) << d.error().Text();
    dev = *d;
    io = tun::TunIO::NewTunIO(4096, {}, {});
    io->SetPacketHandler([this](std::optional<Packet> p) {
      std::lock_guard lk(mu);
      toHandler.push_back(std::move(p));
    });
    io->SetCloseConnect([this](bool b) {
      if (b) closeConnects++;
    });
    io->SetLocalIPSource(std::move(lan), every);
    io->AttachDevice(dev, std::move(geo), over);
  }
  template <class P>
  bool Wait(P pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
};

class PumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string path = ::testing::TempDir() + "pump_host_" + std::to_string(getpid()) + ".json";
    setenv("BRIMO_HOST_STATE", path.c_str(), 1);
  }
  void SetUp() override { platform::Host::Get().Reset(); }
};

TEST_F(PumpTest, ClassificationTable) {
  auto geo = Geo();
  Pump lan([] { return tun::IPv4{192, 168, 1, 100}; }, geo, false);
  Pump over([] { return tun::IPv4{192, 168, 1, 100}; }, geo, true);
  Pump noLan([] { return std::nullopt; }, geo, false);
  Pump noGeo([] { return tun::IPv4{192, 168, 1, 100}; }, nullptr, false);
  for (auto* p : {&lan, &over, &noLan, &noGeo}) {
    p->io->StartProcess();
    if (p != &noLan) {
      ASSERT_TRUE(p->Wait([&] { return p->io->CurrentIP().has_value(); }));
    }
  }
  const std::array<uint8_t, 4> cn = {192, 0, 2, 7}, us = {198, 51, 100, 7};
  struct Case {
    const char* what;
    Packet pkt;
    Route lan, over, noLan, noGeo;
  } cases[] = {
      {"19 bytes", Ip(6, cn, 19), Route::kDrop, Route::kDrop, Route::kDrop, Route::kDrop},
      {"IPv6", Ip(6, cn, 60, 0x60), Route::kDrop, Route::kDrop, Route::kDrop, Route::kDrop},
      {"TCP to CN", Ip(6, cn), Route::kDirect, Route::kHandler, Route::kHandler, Route::kHandler},
      {"UDP to CN", Ip(17, cn), Route::kDirect, Route::kHandler, Route::kHandler, Route::kHandler},
      {"ICMP to CN", Ip(1, cn, 28), Route::kDirect, Route::kHandler, Route::kHandler, Route::kHandler},
      {"UDP to US", Ip(17, us), Route::kHandler, Route::kHandler, Route::kHandler, Route::kHandler},
      {"GRE to CN", Ip(47, cn), Route::kHandler, Route::kHandler, Route::kHandler, Route::kHandler},
      {"TCP header past the end", Ip(6, cn, 40, 0x4f), Route::kHandler, Route::kHandler, Route::kHandler,
       Route::kHandler},
      {"link-local", Ip(6, {169, 254, 1, 1}), Route::kHandler, Route::kHandler, Route::kHandler,
       Route::kHandler},
      {"240/4", Ip(17, {240, 0, 0, 1}), Route::kHandler, Route::kHandler, Route::kHandler, Route::kHandler},
      {"broadcast", Ip(17, {255, 255, 255, 255}), Route::kHandler, Route::kHandler, Route::kHandler,
       Route::kHandler},
      {"multicast", Ip(17, {224, 0, 0, 251}), Route::kHandler, Route::kHandler, Route::kHandler,
       Route::kHandler},
      {"loopback", Ip(6, {127, 0, 0, 1}), Route::kHandler, Route::kHandler, Route::kHandler, Route::kHandler},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan.io->Classify(c.pkt), c.lan) << c.what;
    EXPECT_EQ(over.io->Classify(c.pkt), c.over) << c.what;
    EXPECT_EQ(noLan.io->Classify(c.pkt), c.noLan) << c.what;
    EXPECT_EQ(noGeo.io->Classify(c.pkt), c.noGeo) << c.what;
  }

  // Through the adapter: handler packets arrive once, drops nowhere.
  lan.pipe->Inject(Ip(17, us));
  lan.pipe->Inject(Ip(6, cn, 19));
  lan.pipe->Inject(Ip(17, {224, 0, 0, 251}));
  ASSERT_TRUE(lan.Wait([&] {
    std::lock_guard lk(lan.mu);
    return lan.toHandler.size() == 2;
  }));
  std::lock_guard lk(lan.mu);
  EXPECT_EQ(*lan.toHandler[0], Ip(17, us));
  EXPECT_EQ(*lan.toHandler[1], Ip(17, {224, 0, 0, 251}));
}

// Bounded random input into the classifier (runs under ASan).
TEST_F(PumpTest, RandomPacketsClassifyWithoutFaults) {
  Pump p([] { return tun::IPv4{192, 168, 1, 100}; }, Geo(), false);
  p.io->StartProcess();
  ASSERT_TRUE(p.Wait([&] { return p.io->CurrentIP().has_value(); }));
  std::mt19937 rng(99);
  for (int i = 0; i < 50000; i++) {
    Packet pkt(rng() % 70);
    for (auto& b : pkt) b = static_cast<uint8_t>(rng());
    if (!pkt.empty() && rng() % 2) pkt[0] = static_cast<uint8_t>(0x40 | (pkt[0] & 0x0f));
    if (pkt.size() > 9 && rng() % 2) pkt[9] = std::array<uint8_t, 3>{1, 6, 17}[rng() % 3];
    (void)p.io->Classify(pkt);
    (void)tun::TunIO::IsDNSQuery(pkt);
  }
}

TEST_F(PumpTest, WriteQueueDropsWhenFullAndNeverBlocks) {
  Pump p([] { return std::nullopt; }, nullptr, false);
  // The writer is not running yet: the queue fills up.
  for (int i = 0; i < 4096 + 250; i++) {
    Packet pkt = Ip(17, {198, 51, 100, uint8_t(i)}, i % 2 ? 40 : 10);
    pkt[4] = uint8_t(i >> 8);
    pkt[5] = uint8_t(i);
    p.io->Enqueue(std::move(pkt));
  }
  EXPECT_EQ(p.io->DropCount(), 250);
  p.io->StartProcess();
  for (int i = 0; i < 4096; i++) {
    auto got = p.pipe->Take(std::chrono::seconds(10));
    ASSERT_TRUE(got) << i;
    if (got->size() >= 6) {
      ASSERT_EQ((*got)[4], uint8_t(i >> 8));
      ASSERT_EQ((*got)[5], uint8_t(i));
    }
  }
  EXPECT_FALSE(p.pipe->Take(std::chrono::milliseconds(50)));

  EXPECT_FALSE(p.io->Close());
  EXPECT_FALSE(p.io->Close());          // a second close does nothing
  p.io->Enqueue(Ip(17, {1, 2, 3, 4}));  // after close: no effect
  EXPECT_EQ(p.io->DropCount(), 250);

  auto never = tun::TunIO::NewTunIO(4096, {}, {});
  EXPECT_FALSE(never->Close());
  never->Enqueue(Ip(17, {1, 2, 3, 4}));
  EXPECT_TRUE(tun::TunIO::IsDNSQuery(Ip(17, {11, 11, 11, 53}, 28, 0x45, 53)));
  EXPECT_FALSE(tun::TunIO::IsDNSQuery(Ip(17, {11, 11, 11, 53}, 27, 0x45, 53)));
  EXPECT_FALSE(tun::TunIO::IsDNSQuery(Ip(17, {224, 0, 0, 251}, 40, 0x45, 5353)));
  EXPECT_FALSE(tun::TunIO::IsDNSQuery(Ip(6, {11, 11, 11, 53}, 40, 0x45, 53)));
  EXPECT_TRUE(tun::TunIO::IsDNSQuery(Ip(17, {11, 11, 11, 53}, 40, 0x46, 53)));
}

// Held packets wait for the producer's Kick, or for a full turn, and the
// writer then gets them as one batch.
TEST(AdapterWriterTest, HeldPacketsWaitForKickOrAFullTurn) {
  tun::AdapterWriter w(4096, 1500);
  w.Open();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> batches;
  std::thread writer([&] {
    w.Run(
        [&](std::span<const std::span<const uint8_t>> b, const tun::AdapterWriter::ErrorFn&) {
          std::lock_guard lk(mu);
          batches.push_back(b.size());
          cv.notify_all();
        },
        [] { return false; }, [](const errs::Error&) {});
  });
  auto waitIdle = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!w.Waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return w.Waiting();
  };
  auto nextBatch = [&](size_t i) -> size_t {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return batches.size() > i; })) return 0;
    return batches[i];
  };
  Packet pkt = Ip(6, {192, 0, 2, 1}, 1500);
  ASSERT_TRUE(waitIdle());
  for (int i = 0; i < 3; i++) ASSERT_EQ(w.Hold(pkt), tun::AdapterWriter::Put::kQueued);
  EXPECT_TRUE(w.Waiting());  // nobody woke it
  w.Kick();
  EXPECT_EQ(nextBatch(0), 3u);
  ASSERT_TRUE(waitIdle());
  w.Kick();  // nothing held: stays asleep
  EXPECT_TRUE(w.Waiting());
  for (int i = 0; i < 64; i++) ASSERT_EQ(w.Hold(pkt), tun::AdapterWriter::Put::kQueued);
  EXPECT_EQ(nextBatch(1), 64u);  // a full turn wakes it without a Kick
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(w.Copy(pkt), tun::AdapterWriter::Put::kQueued);  // Copy wakes at once
  EXPECT_EQ(nextBatch(2), 1u);
  w.Close();
  writer.join();
  EXPECT_EQ(w.Hold(pkt), tun::AdapterWriter::Put::kClosed);

  // Held packets count against the queue's bound.
  tun::AdapterWriter small(4, 1500);
  small.Open();
  for (int i = 0; i < 4; i++) EXPECT_EQ(small.Hold(pkt), tun::AdapterWriter::Put::kQueued);
  EXPECT_EQ(small.Hold(pkt), tun::AdapterWriter::Put::kFull);
  small.Kick();
  EXPECT_EQ(small.Copy(pkt), tun::AdapterWriter::Put::kFull);
}

// Packets taken by reference come back exactly once: after their write,
// and also when they are never written (closed, reopened, destroyed).
TEST(AdapterWriterTest, ReferencesComeBackOnceWrittenOrDropped) {
  std::mutex mu;
  std::vector<void*> back;
  auto release = [&](std::span<void* const> r) {
    std::lock_guard lk(mu);
    back.insert(back.end(), r.begin(), r.end());
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return back.size();
  };
  Packet pkt = Ip(6, {192, 0, 2, 1}, 1500);
  uint8_t tokens[8];
  std::vector<size_t> writtenAt;  // references back when each batch was written
  {
    tun::AdapterWriter w(64, 1500, release);
    w.Open();
    std::thread writer([&] {
      w.Run(
          [&](std::span<const std::span<const uint8_t>> b, const tun::AdapterWriter::ErrorFn&) {
            for (auto& sp : b) EXPECT_EQ(sp.data(), pkt.data());  // the producer's own bytes
            writtenAt.push_back(count());
          },
          [] { return false; }, [](const errs::Error&) {});
    });
    for (int i = 0; i < 3; i++) ASSERT_EQ(w.HoldRef(pkt, &tokens[i]), tun::AdapterWriter::Put::kQueued);
    w.Kick();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(count(), 3u);
    w.Close();
    writer.join();
    ASSERT_EQ(writtenAt.size(), 1u);
    EXPECT_EQ(writtenAt[0], 0u);  // none came back before its write
    EXPECT_EQ(w.HoldRef(pkt, &tokens[7]), tun::AdapterWriter::Put::kClosed);
    w.Open();  // nobody writes from here on
    ASSERT_EQ(w.HoldRef(pkt, &tokens[3]), tun::AdapterWriter::Put::kQueued);
    w.Kick();
    ASSERT_EQ(w.HoldRef(pkt, &tokens[4]), tun::AdapterWriter::Put::kQueued);
    w.Open();  // drops both
    EXPECT_EQ(count(), 5u);
    ASSERT_EQ(w.HoldRef(pkt, &tokens[5]), tun::AdapterWriter::Put::kQueued);
    w.Kick();
    ASSERT_EQ(w.HoldRef(pkt, &tokens[6]), tun::AdapterWriter::Put::kQueued);
  }  // destroyed with one queued and one held
  std::vector<void*> want;
  for (int i = 0; i < 7; i++) want.push_back(&tokens[i]);
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, want);
}

// The stack's segments are refused for now (kBusy) at three quarters of
// the bound, which leaves the rest to producers that cannot send again;
// once the writer has written a turn, the room function tells the stack.
TEST(AdapterWriterTest, SegmentsRefusedForNowThenRoomAfterTheTurn) {
  std::atomic<int> rooms{0};
  std::vector<void*> back;
  std::mutex mu;
  tun::AdapterWriter w(
      8, 1500,
      [&](std::span<void* const> r) {
        std::lock_guard lk(mu);
        back.insert(back.end(), r.begin(), r.end());
      },
      [&] { rooms++; });
  w.Open();
  Packet pkt = Ip(6, {192, 0, 2, 1}, 1500);
  uint8_t tokens[8];
  for (int i = 0; i < 6; i++) ASSERT_EQ(w.HoldRef(pkt, &tokens[i]), tun::AdapterWriter::Put::kQueued);
  EXPECT_EQ(w.HoldRef(pkt, &tokens[6]), tun::AdapterWriter::Put::kBusy);
  w.Kick();
  EXPECT_EQ(w.Copy(pkt), tun::AdapterWriter::Put::kQueued);  // others still fit
  EXPECT_EQ(w.Copy(pkt), tun::AdapterWriter::Put::kQueued);
  EXPECT_EQ(w.Copy(pkt), tun::AdapterWriter::Put::kFull);
  EXPECT_EQ(rooms.load(), 0);
  std::atomic<int> roomsAtWrite{-1};
  std::thread writer([&] {
    w.Run([&](std::span<const std::span<const uint8_t>>,
              const tun::AdapterWriter::ErrorFn&) { roomsAtWrite = rooms.load(); },
          [] { return false; }, [](const errs::Error&) {});
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rooms.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(rooms.load(), 1);
  EXPECT_EQ(roomsAtWrite.load(), 0);  // after the write, not before
  EXPECT_EQ(w.HoldRef(pkt, &tokens[7]), tun::AdapterWriter::Put::kQueued);
  w.Kick();
  auto released = [&] {
    std::lock_guard lk(mu);
    return back.size();
  };
  while (released() < 7 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  w.Close();
  writer.join();
  EXPECT_EQ(rooms.load(), 1);  // one refusal, one room
  std::lock_guard lk(mu);
  EXPECT_EQ(back.size(), 7u);  // the refused one was never the writer's
  EXPECT_EQ(std::count(back.begin(), back.end(), &tokens[6]), 0);
  EXPECT_EQ(tun::AsHeld(tun::AdapterWriter::Put::kBusy), netstack::Held::kBusy);
  EXPECT_EQ(tun::AsHeld(tun::AdapterWriter::Put::kFull), netstack::Held::kDropped);
}

// The buffers a writer keeps for the next burst go back once it has been
// idle a while, and a burst after that is written as before.
TEST(AdapterWriterTest, SparesGoBackWhenIdle) {
  tun::AdapterWriter w(64, 1500);
  w.Open();
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
  std::thread t([&] {
    w.Run(
        [&](std::span<const std::span<const uint8_t>> batch, const tun::AdapterWriter::ErrorFn&) {
          std::lock_guard lk(mu);
          for (auto p : batch) written.emplace_back(p.begin(), p.end());
        },
        [] { return false; }, nullptr);
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return written.size();
  };
  auto waitFor = [](auto pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 10; i++)
      ASSERT_EQ(w.Copy(Ip(6, {192, 0, 2, 10}, 1200)), tun::AdapterWriter::Put::kQueued);
    ASSERT_TRUE(waitFor([&] { return count() == size_t(10 * (round + 1)) && w.Waiting(); }));
    EXPECT_TRUE(waitFor([&] { return w.Spares() == 0; })) << "round " << round;
  }
  w.Close();
  t.join();
  EXPECT_EQ(count(), 20u);
}

TEST_F(PumpTest, EnqueueRacingCloseNeverFails) {
  for (int round = 0; round < 20; round++) {
    Pump p([] { return std::nullopt; }, nullptr, false);
    p.io->StartProcess();
    std::atomic<bool> go{true};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; t++)
      producers.emplace_back([&] {
        while (go) p.io->Enqueue(Ip(17, {198, 51, 100, 1}));
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(p.io->Close());
    go = false;
    for (auto& t : producers) t.join();
  }
}

TEST_F(PumpTest, LanAddressChangeResetsAndReconnects) {
  std::mutex mu;
  std::vector<std::optional<tun::IPv4>> seq = {std::nullopt,
                                               std::nullopt,
                                               tun::IPv4{192, 168, 1, 5},
                                               tun::IPv4{192, 168, 1, 5},
                                               std::nullopt,
                                               tun::IPv4{192, 168, 1, 9}};
  size_t turn = 0;
  Pump p(
      [&]() -> std::optional<tun::IPv4> {
        std::lock_guard lk(mu);
        auto v = seq[std::min(turn, seq.size() - 1)];
        turn++;
        return v;
      },
      nullptr, false, std::chrono::milliseconds(20));
  p.io->StartProcess();
  ASSERT_TRUE(p.Wait([&] {
    std::lock_guard lk(mu);
    return turn > seq.size() + 3;
  }));
  // none -> .5 and .5 -> .9 are changes; a turn without an address is not.
  EXPECT_EQ(p.closeConnects.load(), 2);
  EXPECT_EQ(p.io->CurrentIP(), (tun::IPv4{192, 168, 1, 9}));
  EXPECT_FALSE(p.io->Close());
}

TEST_F(PumpTest, AdapterEndReachesTheHandler) {
  Pump p([] { return std::nullopt; }, nullptr, false);
  std::atomic<bool> closedFromHandler{false};
  p.io->SetPacketHandler([&](std::optional<Packet> pkt) {
    // As the session does: it closes the pump from a thread it waits for.
    if (!pkt) std::thread([&] { closedFromHandler = !p.io->Close(); }).join();
    std::lock_guard lk(p.mu);
    p.toHandler.push_back(std::move(pkt));
  });
  p.io->StartProcess();
  // The device goes away under the pump: the session hears of it once.
  EXPECT_FALSE(p.dev->Close());
  EXPECT_FALSE(p.dev->Close());
  ASSERT_TRUE(p.Wait([&] {
    std::lock_guard lk(p.mu);
    return !p.toHandler.empty();
  }));
  EXPECT_TRUE(closedFromHandler.load());
  std::lock_guard lk(p.mu);
  ASSERT_EQ(p.toHandler.size(), 1u);
  EXPECT_FALSE(p.toHandler.back().has_value());
}

// Close from outside returns once the pump's threads are done; from one of
// them (the handler runs on the reader) it does not wait for itself.
TEST_F(PumpTest, CloseWaitsForThePumpsThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool inside = false, left = false;
  Pump p(
      [&]() -> std::optional<tun::IPv4> {
        {
          std::lock_guard lk(mu);
          if (++calls < 2) return std::nullopt;
          inside = true;
        }
        cv.notify_all();
        // Long enough for a Close that does not wait to return first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lk(mu);
        left = true;
        return std::nullopt;
      },
      nullptr, false, std::chrono::milliseconds(1));
  p.io->StartProcess();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  EXPECT_FALSE(p.io->Close());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(left);  // the watcher was done before Close returned
  }
  EXPECT_FALSE(p.io->Close());  // again: nothing left to wait for

  Pump q([] { return std::nullopt; }, nullptr, false);
  std::atomic<int> got{0};
  q.io->SetPacketHandler([&](std::optional<Packet> pkt) {
    if (pkt && got++ == 0) {
      EXPECT_FALSE(q.io->Close());  // on the reader
    }
  });
  q.io->StartProcess();
  q.pipe->Inject(Ip(17, {198, 51, 100, 7}));
  ASSERT_TRUE(q.Wait([&] { return got.load() > 0; }));
  EXPECT_FALSE(q.io->Close());
  EXPECT_EQ(got.load(), 1);
}

// The pump's LAN address is the simulated host's, as the rest of the core
// reads it: from the settings' physical adapter, falling back to the
// interface scan when the probe's route leaves through a tunnel-like one.
TEST_F(PumpTest, LanAddressIsTheSimulatedHostsAddress) {
  auto v4 = [](const char* a) {
    auto p = ipaddr::IpAddr::Parse(a);
    return tun::IPv4{p->b[0], p->b[1], p->b[2], p->b[3]};
  };
  setenv("BRIMO_HOST_LAN_ADDR", "10.77.0.5/24", 1);
  platform::Host::Get().Reset();
  unsetenv("BRIMO_HOST_LAN_ADDR");
  auto sys = utils::GetDefaultInterfaceIP();
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->String(), "10.77.0.5");
  EXPECT_EQ(tun::GetLocalPrivateIP(), v4("10.77.0.5"));
  Pump p(tun::GetLocalPrivateIP, nullptr, false);
  p.io->StartProcess();
  ASSERT_TRUE(p.Wait([&] { return p.io->CurrentIP().has_value(); }));
  EXPECT_EQ(p.io->CurrentIP(), v4("10.77.0.5"));
  EXPECT_FALSE(p.io->Close());

  // The probe now leaves through a tunnel-named adapter; the scan skips it,
  // a "Docker" one and the adapter network 10.8/16, and finds the LAN.
  platform::Host::Get().Modify([](platform::HostState& s) {
    auto* tap = s.ByAlias("Local Area Connection");
    tap->alias = "BrimoTap";
    s.SetUp(tap->index, true);
    s.SetIPv4Address(tap->index, *ipaddr::IpAddr::Parse("172.19.0.2"), 24);
    platform::Route r;
    r.dest = *ipaddr::IpPrefix::Parse("128.0.0.0/1");
    r.nextHop = *ipaddr::IpAddr::Parse("172.19.0.1");
    r.ifIndex = tap->index;
    s.routes.push_back(r);
    uint32_t d = platform::AddAdapter(s, "vEthernet (Docker)", "Hyper-V Virtual Ethernet Adapter", "vms_mp",
                                      {0x00, 0x15, 0x5d, 0x09, 0x09, 0x09}, 15);
    uint32_t v = platform::AddAdapter(s, "Ethernet 2", "Realtek USB GbE", "usb\\vid_0bda",
                                      {0x00, 0xe0, 0x4c, 1, 2, 3}, 20);
    for (auto [i, a] : {std::pair{d, "172.30.0.1"}, std::pair{v, "10.8.0.5"}}) {
      s.SetUp(i, true);
      s.SetIPv4Address(i, *ipaddr::IpAddr::Parse(a), 24);
    }
    // Listed before "Ethernet", as a new adapter may be.
    std::rotate(s.interfaces.begin() + 1, s.interfaces.end() - 2, s.interfaces.end());
  });
  EXPECT_EQ(utils::GetDefaultInterfaceIP()->String(), "172.19.0.2");
  EXPECT_EQ(tun::GetLocalPrivateIP(), v4("10.77.0.5"));
}

}  // namespace
