#include "cmd/local/websocket_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/ctlframe/control_frame.h"

namespace {

using namespace std::chrono_literals;

// A transport fed by the test: messages to read, a record of what was written.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<errs::Result<local::WsTransport::Message>> in;
  std::vector<std::string> out;
  bool closed = false;
  bool block_writes = false;

  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, pred);
  }
};

class FakeTransport : public local::WsTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  errs::Result<Message> ReadMessage() override {
    std::unique_lock lk(p_->mu);
    p_->cv.wait(lk, [&] { return !p_->in.empty() || p_->closed; });
    if (p_->in.empty()) return errs::Error("use of closed network connection", errs::kClosed);
    auto m = p_->in.front();
    p_->in.pop_front();
    return m;
  }
  errs::Error WriteBinary(std::string_view d) override {
    std::unique_lock lk(p_->mu);
    p_->cv.wait(lk, [&] { return !p_->block_writes || p_->closed; });
    p_->out.emplace_back(d);
    p_->cv.notify_all();
    return {};
  }
  errs::Error Close() override {
    std::lock_guard lk(p_->mu);
    p_->closed = true;
    p_->cv.notify_all();
    return {};
  }
  std::string RemoteAddr() override { return "127.0.0.1:5000"; }
  std::string LocalAddr() override { return "127.0.0.1:35999"; }

 private:
  std::shared_ptr<Pipe> p_;
};

struct RecordingHandler : interfaces::ProcessHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requests;
  int client_closed = 0;
  void ClientClosed(const std::shared_ptr<interfaces::LocalConn>&) override {
    std::lock_guard lk(mu);
    ++client_closed;
    cv.notify_all();
  }
  int GetStatus() override { return 0; }
  std::atomic<int> end_reports{0};
  void OnClosed(const std::shared_ptr<interfaces::LocalConn>&, bool) override {
    std::this_thread::sleep_for(50ms);  // a slow handler: Wait must still cover it
    ++end_reports;
  }
  void OnConnected(const std::shared_ptr<interfaces::LocalConn>&) override {}
  void OnRequest(std::string_view b, const std::shared_ptr<interfaces::LocalConn>&) override {
    std::lock_guard lk(mu);
    requests.emplace_back(b);
    cv.notify_all();
  }
  void SendPub(interfaces::Reply&) override {}
  void Shutdown() override {}
};

// Closes the link and waits for its threads at the end of a test, before
// the handler they call goes (declared after the handler, so it runs first).
struct Joined {
  std::shared_ptr<local::WebSocketConn> c;
  ~Joined() {
    c->Close(false);
    c->Wait();
  }
};

const char kPass[] = "test pass";
std::optional<std::string> Decode(std::string_view f) { return utils::Ase256DecodeWith(f, kPass); }

TEST(WebSocketConn, FramesInOrderBinaryIgnoredBadBlocksClose) {
  auto pipe = std::make_shared<Pipe>();
  RecordingHandler h;
  auto c = local::WebSocketConn::NewWebSocketConn(std::make_unique<FakeTransport>(pipe), &h, Decode);
  Joined joined{c};
  EXPECT_EQ(c->String(), "127.0.0.1:5000->127.0.0.1:35999");
  {
    std::lock_guard lk(pipe->mu);
    pipe->in.push_back(local::WsTransport::Message{true, utils::Ase256EncodeWith("one", kPass)});
    pipe->in.push_back(local::WsTransport::Message{false, "binary"});
    pipe->in.push_back(local::WsTransport::Message{true, utils::Ase256EncodeWith("two", kPass)});
    pipe->in.push_back(local::WsTransport::Message{true, "QUJD"});  // 3 bytes: not whole blocks
    pipe->in.push_back(local::WsTransport::Message{true, utils::Ase256EncodeWith("never", kPass)});
  }
  c->Start();
  ASSERT_TRUE(pipe->WaitFor([&] { return pipe->closed; }));
  std::unique_lock lk(h.mu);
  ASSERT_TRUE(h.cv.wait_for(lk, 20s, [&] { return h.client_closed > 0; }));  // the writer saw the sentinel
  EXPECT_EQ(h.requests, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(c->IsClosed());
  c->Send("dropped silently");
  lk.unlock();
  c->Wait();
  EXPECT_EQ(h.end_reports, 1);  // the reader's close reports the end once
}

TEST(WebSocketConn, FullQueueDropsAndClosedLinkIgnoresSends) {
  auto pipe = std::make_shared<Pipe>();
  pipe->block_writes = true;  // the client does not read
  RecordingHandler h;
  auto c = local::WebSocketConn::NewWebSocketConn(std::make_unique<FakeTransport>(pipe), &h, Decode);
  Joined joined{c};
  // No threads started: every message stays queued.
  for (size_t i = 0; i < local::WebSocketConn::kQueueCapacity + 1; ++i) c->Send("m" + std::to_string(i));
  std::thread w([&] { c->Write(); });
  {
    std::lock_guard lk(pipe->mu);
    pipe->block_writes = false;
    pipe->cv.notify_all();
  }
  ASSERT_TRUE(pipe->WaitFor([&] { return pipe->out.size() == local::WebSocketConn::kQueueCapacity; }));
  EXPECT_FALSE(c->Close(false));
  EXPECT_FALSE(c->Close(false));  // a second close is no error
  w.join();
  EXPECT_EQ(pipe->out.back(), "m1999");
  EXPECT_EQ(h.client_closed, 1);
}

// A client that sends large requests and never reads: the replies waiting
// for it are bounded in bytes too, and one large reply still goes out.
TEST(WebSocketConn, QueuedBytesAreCapped) {
  auto pipe = std::make_shared<Pipe>();
  RecordingHandler h;
  auto c = local::WebSocketConn::NewWebSocketConn(std::make_unique<FakeTransport>(pipe), &h, Decode);
  Joined joined{c};
  const size_t mib = size_t(1) << 20;
  const size_t fit = local::WebSocketConn::kQueueBytes / mib;
  for (size_t i = 0; i < fit + 20; ++i) c->Send(std::string(mib, char('a' + i % 26)));
  c->Send("small");  // dropped as well: the bytes are over the cap
  std::thread w([&] { c->Write(); });
  ASSERT_TRUE(pipe->WaitFor([&] { return pipe->out.size() == fit; }));
  // Drained: a reply larger than the cap is taken while the queue is empty.
  c->Send(std::string(local::WebSocketConn::kQueueBytes + mib, 'L'));
  ASSERT_TRUE(pipe->WaitFor([&] { return pipe->out.size() == fit + 1; }));
  c->Send("after");
  ASSERT_TRUE(pipe->WaitFor([&] { return pipe->out.size() == fit + 2; }));
  EXPECT_EQ(pipe->out[fit].size(), local::WebSocketConn::kQueueBytes + mib);
  EXPECT_EQ(pipe->out[fit + 1], "after");
  EXPECT_FALSE(c->Close(false));
  w.join();
}

}  // namespace
