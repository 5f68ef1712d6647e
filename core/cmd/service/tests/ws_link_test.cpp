// The WebSocket link's own parts: who ends its I/O thread, and the hand-over
// of received messages from that thread to the reader (views into bounded
// blocks, back-pressure when the reader is behind).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "cmd/service/tests/tunnel_peer.h"
#include "cmd/service/websocket_conn.h"
#include "cmd/service/ws_link.h"
#include "pkg/elog/elog.h"
#include "pkg/packet/packet.h"

namespace {

using namespace std::chrono_literals;
using service::HeaderSet;
using service::WebSocketConn;
using Link = WebSocketConn::Link;

const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A handler on a link's own I/O thread drops the last reference to the
// link: a thread of the owner joins that thread, so once the owner's count
// is done the thread is gone, and the context it returned into too.
TEST(WebSocketLink, DroppedOnItsOwnThreadIsJoinedByItsOwner) {
  int before = WebSocketConn::LiveLinks();
  auto owner = std::make_shared<utils::WaitGroup>();
  auto link = std::make_shared<Link>(owner);
  std::weak_ptr<service::net::io_context> ctx = link->iocHold;
  auto& ioc = link->ioc;
  std::promise<pid_t> tid;
  service::net::post(ioc, [&tid] { tid.set_value(static_cast<pid_t>(syscall(SYS_gettid))); });
  pid_t io = tid.get_future().get();
  std::string task = "/proc/self/task/" + std::to_string(io);
  ASSERT_TRUE(std::filesystem::exists(task));
  service::net::post(ioc, [l = std::move(link)]() mutable { l.reset(); });
  // The count drops last in the destructor, after the join was handed on.
  ASSERT_TRUE(WaitUntil([&] { return WebSocketConn::LiveLinks() == before; }, 10s));
  ASSERT_TRUE(owner->WaitFor(10s)) << "nobody joined the I/O thread";
  EXPECT_TRUE(ctx.expired());
  // Joined: the kernel lets go of the task right after the join returns.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(task); }, 5s)) << task;
}

// Dropped from another thread, the link joins its thread itself and leaves
// the owner nothing to do.
TEST(WebSocketLink, DroppedElsewhereJoinsItsThread) {
  auto owner = std::make_shared<utils::WaitGroup>();
  auto link = std::make_shared<Link>(owner);
  std::weak_ptr<service::net::io_context> ctx = link->iocHold;
  link.reset();
  EXPECT_TRUE(ctx.expired());
  EXPECT_TRUE(owner->WaitFor(0ms));
}

// The session's side of a connection whose data handler can be held shut,
// so that the reader falls behind the link's I/O thread.
struct SlowReader {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<packet::Packet> data;
  bool open = false;

  void Attach(WebSocketConn& c) {
    c.SetHandler(packet::kCmdDataDown, [this](packet::Packet p, service::ServeConn&) {
      std::unique_lock lk(mu);
      data.push_back(std::move(p));
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    });
    c.SetHandler(packet::kCmdHeartbeat, [](packet::Packet, service::ServeConn&) {});
    c.SetHandler(packet::kCmdConnClosed, [](packet::Packet, service::ServeConn&) {});
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return data.size();
  }
};

class WebSocketLinkReadTest : public testing::Test {
 protected:
  void SetUp() override {
    elog::Global().SetLogToStderr(true);
    peer =
        std::make_unique<TunnelPeer>(std::vector<std::string>{"--custom-key", kKeyB64, "--user", "alice:pw"});
    gob = std::make_shared<encry::Gob>();
    WebSocketConn::Options o;
    o.serverName = "front.example.test";
    c = WebSocketConn::NewWebSocketConn(gob, o);
  }
  void TearDown() override {
    reader.Open();
    c->Close(false);
    c->Wait();
    c.reset();
    EXPECT_TRUE(WaitUntil([] { return WebSocketConn::LiveTasks() == 0; }, 10s));
    EXPECT_TRUE(WaitUntil([] { return WebSocketConn::LiveLinks() == 0; }, 10s)) << WebSocketConn::LiveLinks();
    // Every block is let go with its link and the reader's holds.
    EXPECT_TRUE(WaitUntil([] { return Link::Block::live.load() == 0; }, 10s)) << Link::Block::live.load();
    peer.reset();
  }
  // Connected, the reader running and held at the first data packet while
  // the server sends n numbered packets (1 B to 300 KB, see the peer); true
  // once the link's I/O thread has stopped reading for want of a block.
  bool BehindWithBlocksHeld(int n) {
    if (c->Connect("wss://127.0.0.1:" + std::to_string(peer->port) + "/tunnel", "alice", "pw", kKeyB64, "tok",
                   "dev-7", "1.0.0.1", HeaderSet{{"Host", "node.example.test"}}))
      return false;
    reader.Attach(*c);
    uint64_t waits = Link::blockWaits.load();
    c->StartProcess();
    if (!peer->Wait("conns", 1)) return false;
    peer->Ask({{"op", "frames"}, {"from", 0}, {"n", n}});
    return WaitUntil([&] { return reader.Count() == 1 && Link::blockWaits.load() > waits; });
  }

  std::unique_ptr<TunnelPeer> peer;
  std::shared_ptr<encry::Gob> gob;
  std::shared_ptr<WebSocketConn> c;
  SlowReader reader;
};

// The reader behind: the I/O thread fills at most its blocks and stops
// reading (the rest waits in TCP); once the reader goes on, every packet
// arrives whole, once and in order across the blocks and the pauses.
TEST_F(WebSocketLinkReadTest, ReaderBehindStopsReadingWithinBoundsAndOrderHolds) {
  const int n = 70;
  ASSERT_TRUE(BehindWithBlocksHeld(n));
  EXPECT_LE(Link::Block::live.load(), static_cast<int>(Link::kBlocks));
  EXPECT_EQ(reader.Count(), 1u);
  reader.Open();
  ASSERT_TRUE(WaitUntil([&] { return reader.Count() >= size_t(n); })) << reader.Count();
  const size_t sizes[] = {1, 100, 1400, 3000, 20000, 70000, 300000};  // the peer's numbered_packet
  std::lock_guard lk(reader.mu);
  ASSERT_EQ(reader.data.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    const auto& p = reader.data[i];
    size_t size = sizes[i % 7];
    ASSERT_EQ(p.size(), 16 + 4 + size) << i;
    uint32_t seq = (uint32_t{p[16]} << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
    ASSERT_EQ(seq, uint32_t(i));
    for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[20 + k], uint8_t(i * 7 + k)) << i << " at " << k;
  }
  EXPECT_FALSE(c->IsClosed());
}

// Closed while the reader is behind and every block is held: the link ends,
// its thread is joined and the blocks are let go (TearDown checks) once the
// reader returns; nothing reaches a handler after it.
TEST_F(WebSocketLinkReadTest, CloseWhileReaderBehindAndBlocksHeld) {
  ASSERT_TRUE(BehindWithBlocksHeld(70));
  c->Close(false);
  EXPECT_TRUE(c->IsClosed());
  reader.Open();
  EXPECT_TRUE(WaitUntil([] { return WebSocketConn::LiveTasks() == 0; }, 10s));
  EXPECT_LT(reader.Count(), 70u);
}

}  // namespace
