// The WebSocket transport's outgoing side: whole frames in a bounded queue,
// and the stream layer through which the WebSocket stream writes into it.
// Beast types: included by websocket_conn.cpp only.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/rand.h>
#include <cstring>
#include <future>
#include <random>
#include <span>
#include <thread>

#include "cmd/service/tls_stream.h"

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace ws_detail {

// The connection's outgoing bytes: whole WebSocket frames in chunks of about
// kChunk bytes, so that the I/O thread hands many frames to one TLS write.
// Send's callers append from any thread; the I/O thread takes one chunk at a
// time. Packets count against the capacity until their chunk is written, so
// a stalled peer backs up into Send as a full queue.
class FrameQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;  // also bounds what one write deadline covers
  enum class PushResult { kOk, kTimeout, kClosed };

  FrameQueue(net::io_context& ioc, size_t cap) : ioc_(ioc), cap_(cap) {}
  void SetFlush(std::function<void()> f) { flush_ = std::move(f); }  // before any push

  // One packet's frame, header and (masked) payload; waits up to `wait` for
  // room. Order is the order of the calls that returned kOk.
  PushResult Push(std::span<const uint8_t> head, std::span<const uint8_t> body,
                  std::chrono::milliseconds wait) {
    bool kick;
    {
      std::unique_lock lk(mu_);
      if (!closed_ && packets_ >= cap_) {
        ++roomWaiters_;
        bool room = room_.wait_for(lk, wait, [&] { return closed_ || packets_ < cap_; });
        --roomWaiters_;
        if (!room) return PushResult::kTimeout;
      }
      if (closed_) return PushResult::kClosed;
      AppendLocked(head, body, 1);
      kick = KickLocked();
    }
    if (kick) net::post(ioc_, flush_);
    return PushResult::kOk;
  }

  // Bytes the WebSocket layer writes itself (pong, close), behind what is
  // queued; never waits. I/O thread.
  void PushControl(std::span<const uint8_t> bytes) {
    std::lock_guard lk(mu_);
    if (!closed_) AppendLocked(bytes, {}, 0);
  }

  // Whether the caller should post the flush: false when one is already
  // posted or running.
  bool Schedule() {
    std::lock_guard lk(mu_);
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
  }

  // The next chunk to write, or false when there is none or writing stopped
  // (ended, closed). A false return leaves the queue idle: the next push
  // posts the flush again. I/O thread.
  bool Take(std::vector<uint8_t>& out, size_t& packets) {
    std::lock_guard lk(mu_);
    if (closed_ || ended_ || chunks_.empty()) {
      scheduled_ = false;
      return false;
    }
    Chunk& c = chunks_.front();
    out.swap(c.bytes);
    packets = c.packets;
    chunks_.pop_front();
    return true;
  }

  // A chunk taken by Take went out (or failed); its packets leave the count
  // and the buffer is kept for reuse. I/O thread.
  void Written(std::vector<uint8_t>& buf, size_t packets) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      packets_ -= packets;
      wake = roomWaiters_ > 0;
      buf.clear();
      if (spare_.size() < 4 && buf.capacity() <= 2 * kChunk) spare_.push_back(std::move(buf));
      buf = {};
    }
    if (wake) room_.notify_all();
  }

  // Sending stopped for good; later pushes still fill the queue, so a caller
  // that keeps sending runs into the full-queue rule.
  // True for the call that ended it.
  bool End() {
    std::lock_guard lk(mu_);
    return !std::exchange(ended_, true);
  }
  // No more pushes; waiting senders give up at once.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& c : chunks_) packets_ -= c.packets;
      chunks_.clear();
    }
    room_.notify_all();
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  size_t Cap() const { return cap_; }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t packets = 0;
  };

  void AppendLocked(std::span<const uint8_t> head, std::span<const uint8_t> body, size_t packets) {
    size_t n = head.size() + body.size();
    if (chunks_.empty() || chunks_.back().bytes.size() + n > kChunk) {
      chunks_.emplace_back();
      if (!spare_.empty()) {
        chunks_.back().bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      chunks_.back().bytes.reserve(std::max(n, kChunk));
    }
    Chunk& c = chunks_.back();
    c.bytes.insert(c.bytes.end(), head.begin(), head.end());
    c.bytes.insert(c.bytes.end(), body.begin(), body.end());
    c.packets += packets;
    packets_ += packets;
  }
  bool KickLocked() {
    if (scheduled_ || closed_ || ended_) return false;
    scheduled_ = true;
    return true;
  }

  net::io_context& ioc_;
  std::function<void()> flush_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t cap_;
  size_t packets_ = 0;  // queued or being written
  size_t roomWaiters_ = 0;
  bool scheduled_ = false;  // a flush is posted or running
  bool ended_ = false, closed_ = false;
};

// Under the WebSocket stream: whatever it writes itself (pong, close) joins
// the frame queue, so those frames and Send's cannot interleave on the wire.
// Such a write completes at once; the bytes go out with the queue. The close
// handshake's teardown waits until the queue has gone out.
// Reads hand the stream nothing past the end of the opening response's
// header: the frames behind it are kept (Early) for the link's own frame
// reader, which takes over once the handshake is done.
template <class Next>
class QueuedWriteStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit QueuedWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  // Set before the opening handshake's end; until then writes go straight
  // to the TLS stream.
  void SetQueue(FrameQueue* q, std::function<void()> kick) {
    q_ = q;
    kick_ = std::move(kick);
  }
  // Called when the queue went idle (nothing to write): runs what waited
  // for that. I/O thread.
  void Drained() {
    auto waiters = std::move(drained_);
    drained_.clear();
    for (auto& w : waiters) w();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto h, const MutableBuffers& bufs) {
          net::mutable_buffer into;
          for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
            if (net::mutable_buffer(*it).size() > 0) {
              into = *it;
              break;
            }
          }
          if (!early_.empty() || into.size() == 0) {  // what was kept back comes first
            size_t n = std::min(into.size(), early_.size() - earlyAt_);
            if (n) std::memcpy(into.data(), early_.data() + earlyAt_, n);
            earlyAt_ += n;
            if (earlyAt_ == early_.size()) {
              early_.clear();
              earlyAt_ = 0;
            }
            net::post(next_.get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}, n));
            return;
          }
          next_.async_read_some(into, [this, into, h = std::move(h)](beast::error_code ec, size_t n) mutable {
            if (!ec && !headerEnded_) n = CutAtHeaderEnd(static_cast<const uint8_t*>(into.data()), n);
            std::move(h)(ec, n);
          });
        },
        token, b);
  }

  // The bytes that came after the opening response's header. I/O thread.
  std::vector<uint8_t> TakeEarly() {
    std::vector<uint8_t> out(early_.begin() + static_cast<std::ptrdiff_t>(earlyAt_), early_.end());
    early_.clear();
    earlyAt_ = 0;
    return out;
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    if (!q_) return next_.async_write_some(b, std::forward<Token>(token));
    return net::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto h, const ConstBuffers& bufs) {
          size_t n = net::buffer_size(bufs);
          std::vector<uint8_t> tmp(n);
          net::buffer_copy(net::buffer(tmp), bufs);
          q_->PushControl(tmp);
          kick_();
          // Never complete inside the initiating call.
          net::post(next_.get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}, n));
        },
        token, b);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, QueuedWriteStream& s, Handler&& handler) {
    auto run = [&s, role,
                h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler))]() mutable {
      using beast::async_teardown;
      async_teardown(role, s.next_, std::move(*h));
    };
    if (!s.q_) return run();
    s.drained_.push_back(std::move(run));
    s.kick_();
  }
  friend void teardown(beast::role_type role, QueuedWriteStream& s, beast::error_code& ec) {
    using beast::teardown;
    teardown(role, s.next_, ec);
  }

 private:
  // Keeps what follows the first empty line; returns the count handed up.
  size_t CutAtHeaderEnd(const uint8_t* p, size_t n) {
    static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    for (size_t i = 0; i < n; ++i) {
      matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
      if (matched_ == 4) {
        headerEnded_ = true;
        early_.assign(p + i + 1, p + n);
        earlyAt_ = 0;
        return i + 1;
      }
    }
    return n;
  }

  Next next_;
  std::vector<uint8_t> early_;
  size_t earlyAt_ = 0;
  size_t matched_ = 0;
  bool headerEnded_ = false;
  FrameQueue* q_ = nullptr;
  std::function<void()> kick_;
  std::vector<std::function<void()>> drained_;
};

// Masking keys come from the random source in batches.
inline void NextMaskKey(uint8_t key[4]) {
  thread_local uint8_t pool[1024];
  thread_local size_t at = sizeof pool;
  if (at == sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) {
      // Keys only need to be unpredictable to the network path's software;
      // without the random source, fall back to the standard library's.
      std::random_device rd;
      for (size_t i = 0; i < sizeof pool; i += 4) {
        uint32_t v = rd();
        std::memcpy(pool + i, &v, 4);
      }
    }
    at = 0;
  }
  std::memcpy(key, pool + at, 4);
  at += 4;
}

// A client's frame around payload, first byte given (FIN and opcode): the
// header goes into head (its length is returned); the payload is masked in
// place.
inline size_t MakeFrame(uint8_t first, std::span<uint8_t> payload, uint8_t head[14]) {
  size_t n = payload.size(), h = 0;
  head[h++] = first;
  if (n < 126) {
    head[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
  }
  uint8_t* key = head + h;
  NextMaskKey(key);
  h += 4;
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  uint8_t* p = payload.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
  return h;
}

inline size_t MakeBinaryFrame(std::span<uint8_t> payload, uint8_t head[14]) {
  return MakeFrame(0x82, payload, head);  // FIN, binary
}

}  // namespace ws_detail

}  // namespace service
