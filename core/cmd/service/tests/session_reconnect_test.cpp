// The session's timing rules on a scripted transport and an injected clock:
// reconnect back-off, heartbeat limit, sleep detection, a handshake that
// hangs, oversize packets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/service/handshake.h"
#include "cmd/service/service.h"
#include "pkg/elog/elog.h"
#include "pkg/lifecycle/wait_group.h"

namespace {

using namespace std::chrono_literals;
using service::Service;

const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A transport whose handshakes answer from a script.
struct ScriptedConn : service::ServeConn, std::enable_shared_from_this<ScriptedConn> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<errs::Error> answers;  // one per Connect; empty = success
  std::map<uint16_t, service::PacketHandler> handlers;
  std::vector<uint16_t> sent;
  int connects = 0, closesNotify = 0;
  std::map<uint16_t, int> handled;  // dispatches whose handler has returned, by command
  bool hang = false;                // Connect waits until released
  bool closed = true;
  // The close notices; each holds the transport, so it keeps the count too.
  std::shared_ptr<utils::WaitGroup> tasks = std::make_shared<utils::WaitGroup>();

  errs::Error Close(bool notify) override {
    {
      std::lock_guard lk(mu);
      if (closed) return {};
      closed = true;
      if (notify) ++closesNotify;
    }
    if (notify)
      utils::WaitGroup::Go(tasks,
                           [self = shared_from_this()] { self->Dispatch(packet::ConnClosedNotice()); });
    return {};
  }
  errs::Error Connect(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&,
                      const service::HeaderSet&) override {
    std::unique_lock lk(mu);
    ++connects;
    cv.notify_all();
    cv.wait(lk, [&] { return !hang; });
    errs::Error e;
    if (!answers.empty()) {
      e = answers.front();
      answers.pop_front();
    }
    if (!e) closed = false;
    return e;
  }
  std::pair<uint64_t, uint64_t> GetUpDownBytes() override { return {0, 0}; }
  bool IsClosed() override {
    std::lock_guard lk(mu);
    return closed;
  }
  void Send(packet::Packet p) override {
    std::lock_guard lk(mu);
    sent.push_back(packet::GetCmd(p));
    cv.notify_all();
  }
  void SetHandler(uint16_t cmd, service::PacketHandler h) override {
    std::lock_guard lk(mu);
    handlers[cmd] = std::move(h);
  }
  void StartProcess() override {}
  std::string String() override { return "scripted"; }
  void Dispatch(packet::Packet p) {
    service::PacketHandler h;
    {
      std::lock_guard lk(mu);
      h = handlers[packet::GetCmd(p)];
    }
    uint16_t cmd = packet::GetCmd(p);
    if (h) h(std::move(p), *this);
    std::lock_guard lk(mu);
    ++handled[cmd];
    cv.notify_all();
  }
  void Release() {
    std::lock_guard lk(mu);
    hang = false;
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  size_t Sent(uint16_t cmd) {
    std::lock_guard lk(mu);
    return SentLocked(cmd);
  }
  size_t SentLocked(uint16_t cmd) { return std::count(sent.begin(), sent.end(), cmd); }
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  std::vector<std::string> errors;
  service::Session::EventHandler Handler() {
    return [this](int code, service::Session*, std::optional<anyvalue::AnyValue> v) {
      std::lock_guard lk(mu);
      codes.push_back(code);
      if (code == 5 && v) errors.push_back(v->Get("error").AsStr() + "/" + v->Get("type").AsStr());
      cv.notify_all();
    };
  }
  bool WaitCount(int code, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return size_t(std::count(codes.begin(), codes.end(), code)) >= n; });
  }
  size_t Count(int code) {
    std::lock_guard lk(mu);
    return std::count(codes.begin(), codes.end(), code);
  }
};

// Virtual time: waits are recorded, not slept.
struct FakeClock {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::atomic<int64_t> unixNs{1'700'000'000'000'000'000};
  std::atomic<int64_t> bootNs{1'000'000'000};
  // Only the heartbeat loop reads the boot clock, once each tick, before the
  // tick's checks.
  std::condition_variable tickCv;
  uint64_t bootReads = 0;
  std::chrono::nanoseconds ReadBoot() {
    {
      std::lock_guard lk(mu);
      ++bootReads;
    }
    tickCv.notify_all();
    return std::chrono::nanoseconds(bootNs.load());
  }
  // Two more ticks began: the first of them ran all its checks on the
  // clock as it is now. False when the loop stopped ticking.
  bool TicksPassed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    uint64_t want = bootReads + 2;
    return tickCv.wait_for(lk, limit, [&] { return bootReads >= want; });
  }
  void Wait(std::chrono::milliseconds d) {
    {
      std::lock_guard lk(mu);
      waits.push_back(d);
    }
    unixNs += std::chrono::nanoseconds(d).count();
    std::this_thread::yield();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lk(mu);
    return waits;
  }
};

// What the service's callbacks reach. Shared with them: the service's own
// threads (its heartbeat loop) may still run a moment after the rig is gone.
struct World {
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  FakeClock clock;
  Events ev;
  std::atomic<int> selfExits{0};
  std::mutex exitMu;
  std::function<void()> selfExitCleanup;
  std::vector<std::string> lookup;  // the host's addresses at reconnect
};

struct Rig {
  std::shared_ptr<encry::Gob> gob = std::make_shared<encry::Gob>();
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<ScriptedConn>& conn = world->conn;
  FakeClock& clock = world->clock;
  Events& ev = world->ev;
  std::atomic<int>& selfExits = world->selfExits;
  std::mutex& exitMu = world->exitMu;
  std::function<void()>& selfExitCleanup = world->selfExitCleanup;
  std::vector<std::string>& lookup = world->lookup;
  std::shared_ptr<Service> s;

  explicit Rig(std::function<void(Service::Options&)> tune = nullptr) {
    Service::Options o;
    o.newConn = [w = world](bool, std::shared_ptr<encry::Gob>) { return w->conn; };
    o.remoteIP = [](std::string_view) -> errs::Result<std::string> { return std::string("127.0.0.1"); };
    o.lookup = [w = world](const std::string&) -> errs::Result<std::vector<std::string>> {
      return w->lookup;
    };
    o.reachable = [] { return true; };
    o.nowNanos = [w = world] { return w->clock.unixNs.load(); };
    o.wait = [w = world](std::chrono::milliseconds d) { w->clock.Wait(d); };
    o.bootClock = [w = world] { return w->clock.ReadBoot(); };
    o.selfExit = [w = world](std::chrono::milliseconds d, std::function<void()> cleanup) {
      EXPECT_EQ(d, 500ms);
      std::lock_guard lk(w->exitMu);
      w->selfExitCleanup = std::move(cleanup);
      ++w->selfExits;
    };
    o.tick = 20ms;
    o.heartbeatBase = 10ms;
    o.heartbeatJitter = 5ms;
    o.stepLimit = 1s;
    if (tune) tune(o);
    s = Service::NewService(gob, false, "8.8.8.8", o);
    s->SetEventHandler([w = world, h = world->ev.Handler()](int code, service::Session* ss,
                                                            std::optional<anyvalue::AnyValue> v) {
      h(code, ss, std::move(v));
    });
  }
  ~Rig() { s->Stop(); }
  errs::Error Start(const std::string& endpoint = "wss://127.0.0.1:443/t") {
    return s->Start(endpoint, "alice", "pw", kKeyB64, "", "dev", "1.3.20.1");
  }
  // After a reconnect reported itself done: the heartbeat loop sends a
  // heartbeat of its own, which it does only once no reconnect runs.
  bool ReconnectOver() {
    size_t before = conn->Sent(packet::kCmdHeartbeat);
    return conn->WaitFor([&] { return conn->SentLocked(packet::kCmdHeartbeat) > before; });
  }
};

errs::Error Err(const errs::Error& e) { return e; }

// Back-off by attempt: 5 s up to the tenth, 10 s up to the thirtieth, 30 s
// after; an expired address retries at once; other failures wait 2 s.
TEST(SessionReconnect, BackoffByAttempt) {
  Rig r;
  r.gob->SetsharedKey(kKeyB64);
  ASSERT_FALSE(r.Start());
  for (int i = 0; i < 33; ++i) r.conn->answers.push_back(Err(service::ErrNetworkError()));
  r.conn->answers.push_back(Err(service::ErrReconnectIPNotExist()));
  r.conn->answers.push_back(Err(service::ErrServerUnknown()));
  r.conn->answers.push_back({});  // the 36th attempt succeeds
  r.conn->Close(true);
  ASSERT_TRUE(r.ev.WaitCount(6, 1, 20s));
  std::vector<std::chrono::milliseconds> want;
  for (int n = 1; n <= 36; ++n) {
    want.push_back(1s);
    want.push_back(1s);
    if (n <= 33) want.push_back(n <= 10 ? 5s : n <= 30 ? 10s : 30s);
    if (n == 35) want.push_back(2s);
  }
  EXPECT_EQ(r.clock.Waits(), want);
  EXPECT_EQ(r.conn->connects, 37);
  EXPECT_EQ(r.ev.Count(2), 37u);  // once at the start and before each attempt
  EXPECT_EQ(r.ev.Count(7), 1u);
  EXPECT_EQ(r.s->GetState(), service::kStateRunning);
  EXPECT_EQ(r.conn->Sent(packet::kCmdAllocAddress), 2u);  // a fresh address after the reconnect
}

// How a reconnect ends other than by success.
TEST(SessionReconnect, AbortTable) {
  struct Case {
    const char* name;
    errs::Error answer;
    std::vector<std::string> lookup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"login", service::ErrLoginVerifyFail(), {}, "user or password invalid/login"},
      {"clock", service::ErrSystemClockIncorrect(), {}, "system clock incorrect/clock"},
      {"server address rotated", {}, {"10.0.0.1", "10.0.0.2"}, "node ip rotated, please reconnect/network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.lookup = c.lookup;
    r.gob->SetsharedKey(kKeyB64);
    ASSERT_FALSE(r.Start("wss://tunnel.test:443/t"));
    if (c.answer) r.conn->answers.push_back(c.answer);
    r.conn->Close(true);
    ASSERT_TRUE(r.ev.WaitCount(4, 1));
    std::lock_guard lk(r.ev.mu);
    EXPECT_EQ(r.ev.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(r.s->GetState(), service::kStateStopped);
  }
  // An address literal skips the address check; a lookup that still holds
  // the address changes nothing.
  for (const char* ep : {"wss://127.0.0.1:443/t", "wss://tunnel.test:443/t"}) {
    SCOPED_TRACE(ep);
    Rig r;
    r.lookup = {"10.0.0.1", "127.0.0.1"};
    r.gob->SetsharedKey(kKeyB64);
    ASSERT_FALSE(r.Start(ep));
    r.conn->Close(true);
    EXPECT_TRUE(r.ev.WaitCount(6, 1));
  }
}

TEST(SessionReconnect, OneReconnectAtATimeAndStopEndsIt) {
  Rig r;
  r.gob->SetsharedKey(kKeyB64);
  ASSERT_FALSE(r.Start());
  r.conn->hang = true;
  r.conn->Close(true);
  std::thread second([&] { r.conn->Dispatch(packet::ConnClosedNotice()); });  // a second command 5 at once
  ASSERT_TRUE(r.conn->WaitFor([&] { return r.conn->connects == 2; }));
  // Whichever thread runs it, the other one returns without a second one.
  ASSERT_TRUE(r.conn->WaitFor([&] { return r.conn->handled[packet::kCmdConnClosed] == 1; }));
  {
    std::lock_guard lk(r.conn->mu);
    EXPECT_EQ(r.conn->connects, 2);
  }
  EXPECT_EQ(r.s->GetState(), service::kStateReconnecting);
  r.s->Stop();
  r.s->Stop();
  r.conn->Release();
  second.join();
  ASSERT_TRUE(r.ev.WaitCount(5, 1));
  EXPECT_EQ(r.conn->connects, 2);
  EXPECT_EQ(r.ev.Count(4), 1u);  // twice stopped, reported once
  EXPECT_EQ(r.ev.Count(6), 0u);
  EXPECT_EQ(r.ev.Count(1), 0u);
  std::lock_guard lk(r.ev.mu);
  EXPECT_EQ(r.ev.errors, std::vector<std::string>{"reconnet failed:stopped/network"});
}

TEST(SessionHeartbeat, SilenceClosesTheLink) {
  Rig r([](Service::Options& o) { o.heartbeatLimit = 30s; });
  r.gob->SetsharedKey(kKeyB64);
  ASSERT_FALSE(r.Start());
  ASSERT_TRUE(r.conn->WaitFor([&] { return r.conn->SentLocked(packet::kCmdHeartbeat) >= 2; }));
  r.clock.unixNs += std::chrono::nanoseconds(29s).count();
  ASSERT_TRUE(r.clock.TicksPassed());
  EXPECT_EQ(r.conn->closesNotify, 0);  // a reply came within the limit
  r.clock.unixNs += std::chrono::nanoseconds(2s).count();
  ASSERT_TRUE(r.ev.WaitCount(6, 1));  // closed with notify: a reconnect
  EXPECT_EQ(r.conn->closesNotify, 1);
  ASSERT_TRUE(r.ReconnectOver());
  // Replies keep it up.
  r.clock.unixNs += std::chrono::nanoseconds(20s).count();
  r.conn->Dispatch(packet::NewRequest(packet::kCmdHeartbeat, false, "8.8.8.8"));
  r.clock.unixNs += std::chrono::nanoseconds(20s).count();
  ASSERT_TRUE(r.clock.TicksPassed());
  EXPECT_EQ(r.conn->closesNotify, 1);
}

TEST(SessionHeartbeat, SleepGapSchedulesSelfExit) {
  Rig r;
  r.gob->SetsharedKey(kKeyB64);
  ASSERT_FALSE(r.Start());
  // Asleep while reconnecting: no self-exit.
  r.conn->hang = true;
  r.conn->Close(true);
  ASSERT_TRUE(r.conn->WaitFor([&] { return r.conn->connects == 2; }));
  r.clock.bootNs += std::chrono::nanoseconds(60s).count();
  EXPECT_TRUE(r.clock.TicksPassed());  // a self-exit ends the ticks
  EXPECT_EQ(r.selfExits, 0);
  r.conn->Release();
  ASSERT_TRUE(r.ev.WaitCount(6, 1));
  ASSERT_TRUE(r.ReconnectOver());
  // Asleep while connected.
  r.clock.bootNs += std::chrono::nanoseconds(11s).count();
  for (int i = 0; i < 200 && r.selfExits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.selfExits, 1);
  std::function<void()> cleanup;
  {
    std::lock_guard lk(r.exitMu);
    cleanup = r.selfExitCleanup;
  }
  ASSERT_TRUE(cleanup);
  cleanup();  // what runs 500 ms later
  EXPECT_EQ(r.s->GetState(), service::kStateStopped);
  EXPECT_EQ(r.ev.Count(4), 1u);
}

// The real self-exit: the WARN line is in the flushed log, exit code 0.
TEST(SessionHeartbeatDeathTest, SleepExitsWithFlushedLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        elog::Global().SetLogToStderr(true);
        auto gob = std::make_shared<encry::Gob>();
        gob->SetsharedKey(kKeyB64);
        auto conn = std::make_shared<ScriptedConn>();
        std::atomic<int64_t> boot{1'000'000'000};
        Service::Options o;
        o.newConn = [conn](bool, std::shared_ptr<encry::Gob>) { return conn; };
        o.remoteIP = [](std::string_view) -> errs::Result<std::string> { return std::string("127.0.0.1"); };
        std::atomic<int> bootReads{0};
        o.bootClock = [&] {
          ++bootReads;
          return std::chrono::nanoseconds(boot.load());
        };
        o.tick = 20ms;
        auto s = Service::NewService(gob, false, "8.8.8.8", o);
        (void)s->Start("wss://127.0.0.1:443/t", "alice", "pw", kKeyB64, "", "dev", "v");
        // The loop's sleep detector runs once it has read the clock twice.
        for (int i = 0; i < 5000 && bootReads < 2; ++i) std::this_thread::sleep_for(1ms);
        boot += std::chrono::nanoseconds(11s).count();
        std::this_thread::sleep_for(30s);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "windows sleep detected, exiting brimocore for clean daemon restart");
}

// State reads never wait for a handshake; a stop during it reports once and
// the late handshake result raises nothing.
TEST(SessionStart, StateReadableDuringHandshake) {
  Rig r;
  r.gob->SetsharedKey(kKeyB64);
  r.conn->hang = true;
  std::thread t([&] { EXPECT_TRUE(r.Start()); });
  ASSERT_TRUE(r.conn->WaitFor([&] { return r.conn->connects == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.s->GetState(), service::kStateNew);
  r.s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r.ev.Count(4), 1u);
  r.conn->Release();
  t.join();
  EXPECT_EQ(r.ev.Count(3), 0u);
  EXPECT_EQ(r.ev.Count(4), 1u);
  EXPECT_TRUE(r.conn->IsClosed());
  // A stopped session never starts again.
  EXPECT_TRUE(r.Start());
  std::lock_guard lk(r.ev.mu);
  EXPECT_EQ(r.ev.errors, std::vector<std::string>{"client stoped or not init/unknown"});
}

// No key, no traffic: a sig nobody can use stops the start before any
// handshake; a packet too long for the 16-bit length is dropped.
TEST(SessionStart, KeyAndPacketGuards) {
  {
    Rig r;
    r.gob->ForPub("not json");
    EXPECT_TRUE(r.s->Start("wss://127.0.0.1:443/t", "", "", "not json", "tk", "dev", "v"));
    EXPECT_EQ(r.conn->connects, 0);
    std::lock_guard lk(r.ev.mu);
    EXPECT_EQ(r.ev.errors, std::vector<std::string>{"no session key: the sig cannot be used/unknown"});
    EXPECT_EQ(r.ev.codes, (std::vector<int>{5, 4}));
  }
  Rig r;
  r.gob->SetsharedKey(kKeyB64);
  ASSERT_FALSE(r.Start());
  std::vector<uint8_t> big(70000, 0);
  big[0] = 0x45;
  r.s->handleTunPacket(big);
  std::vector<uint8_t> small(60, 0);
  small[0] = 0x45;
  r.s->handleTunPacket(small);
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  r.s->handleTunPacket(v6);
  EXPECT_EQ(r.s->Oversize(), 1u);
  EXPECT_EQ(r.conn->Sent(packet::kCmdDataUp), 1u);
}

}  // namespace
