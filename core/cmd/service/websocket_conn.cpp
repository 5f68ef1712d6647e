// Beast stream types stay in this file.
#include "cmd/service/websocket_conn.h"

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

#include "cmd/service/handshake.h"
#include "cmd/service/tls_hello.h"
#include "cmd/service/tls_stream.h"
#include "pkg/elog/elog.h"
#include "pkg/settings/settings.h"
#include "pkg/utils/panic_handler.h"
#include "pkg/utils/resolver.h"
#include "pkg/urls/urls.h"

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
  static constexpr size_t kChunk = 32 * 1024;  // also bounds what one write deadline covers
  enum class PushResult { kOk, kTimeout, kClosed };

  FrameQueue(net::io_context& ioc, size_t cap) : ioc_(ioc), cap_(cap) {}
  void SetFlush(std::function<void()> f) { flush_ = std::move(f); }  // before any push

  // One packet's frame, header and (masked) payload; waits up to `wait` for
  // room. Order is the order of the calls that returned kOk.
  PushResult Push(std::span<const uint8_t> head, std::span<const uint8_t> body, std::chrono::milliseconds wait) {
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
    return next_.async_read_some(b, std::forward<Token>(token));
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
    auto run = [&s, role, h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler))]() mutable {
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
  Next next_;
  FrameQueue* q_ = nullptr;
  std::function<void()> kick_;
  std::vector<std::function<void()>> drained_;
};

}  // namespace ws_detail

using WsStream = websocket::stream<ws_detail::QueuedWriteStream<TlsStream>>;

struct WebSocketConn::SendQueue : ws_detail::FrameQueue {
  using FrameQueue::FrameQueue;
};

namespace {

std::atomic<int> gLiveTasks{0};

struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path = "/";
  bool literal = false;
  bool ok = false;
};

Target ParseEndpoint(const std::string& url) {
  Target t;
  auto parts = urls::Split(url, "/?");
  if (parts.fault != urls::Fault::kNone) return t;
  if (!parts.rest.empty()) t.path = parts.rest[0] == '?' ? "/" + std::string(parts.rest) : std::string(parts.rest);
  auto a = urls::SplitAuthority(parts.authority);
  if (a.fault != urls::Fault::kNone) return t;
  t.host = std::string(a.host);
  if (a.hasPort) t.port = std::string(a.port);
  if (t.host.empty() || !urls::PortNumber(t.port)) return t;
  beast::error_code ec;
  net::ip::make_address(t.host, ec);
  t.literal = !ec;
  t.ok = true;
  return t;
}

std::string EndpointText(const tcp::endpoint& e) {
  std::string a = e.address().to_string();
  if (e.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(e.port());
}

}  // namespace

struct WebSocketConn::Link {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread io;
  ssl::context sslctx{ssl::context::tls_client};
  std::unique_ptr<WsStream> ws;
  std::string local, remote;
  beast::flat_buffer rbuf;
  // conn_ == this and not closed; changed under the transport's write lock,
  // read without it on the per-message paths.
  // Own cache line: the I/O thread writes the fields around it per message.
  alignas(64) std::atomic<bool> current{false};
  char currentPad[63] = {};

  Link() : work(net::make_work_guard(ioc)) {
    io = std::thread([this] {
      pthread_setname_np(pthread_self(), "ws-io");
      utils::RunGuarded([this] { ioc.run(); });
    });
  }
  ~Link() {
    work.reset();
    ioc.stop();
    if (io.joinable()) {
      if (io.get_id() == std::this_thread::get_id()) {
        io.detach();
      } else {
        io.join();
      }
    }
  }

  // Like setting both deadlines to now: pending reads and writes end.
  void Shutdown() {
    net::post(ioc, [this] {
      beast::error_code ec;
      if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
    });
  }

  struct ReadResult {
    beast::error_code ec;
    bool timedOut = false;
    bool binary = false;
    std::vector<uint8_t> data;
  };

  // Messages are read ahead on the I/O thread into a small bounded queue, so
  // the reader thread does not wait a thread hop per message; it takes
  // everything queued per wake-up and is only woken when it waits. The idle
  // limit runs from asking for a message until one has arrived.
  static constexpr size_t kReadAhead = 256;
  std::mutex rmu;
  std::condition_variable rcv;
  std::deque<ReadResult> rq;
  bool readStarted = false, readPaused = false, readEnded = false, readerWaits = false;
  bool idleFired = false;  // I/O thread
  std::vector<std::vector<uint8_t>> rspare;   // guarded by rmu
  std::vector<std::vector<uint8_t>> ioSpare;  // I/O thread
  std::chrono::milliseconds idle{35000};

  // One timer checks both deadlines from the last progress of each side
  // (I/O thread), instead of a timer armed and cancelled per message.
  using Clock = std::chrono::steady_clock;
  net::steady_timer deadline{ioc};
  bool deadlineArmed = false;
  bool reading = false;
  Clock::time_point readSince{};
  Clock::time_point writeProgress{};
  std::chrono::milliseconds writeLimit{5000};

  void ArmDeadline() {  // I/O thread
    if (deadlineArmed) return;
    deadlineArmed = true;
    deadline.expires_after(std::chrono::milliseconds(250));
    deadline.async_wait([this](beast::error_code ec) {
      deadlineArmed = false;
      if (ec || !ws) return;
      auto now = Clock::now();
      bool stop = false;
      if (reading && now - readSince >= idle) {
        idleFired = true;
        stop = true;
      }
      if (sending && now - writeProgress >= writeLimit) stop = true;
      if (stop) {
        beast::get_lowest_layer(*ws).socket().close(ec);
        return;
      }
      if (reading || sending) ArmDeadline();
    });
  }

  void doRead() {  // I/O thread
    reading = true;
    readSince = Clock::now();
    ArmDeadline();
    ws->async_read(rbuf, [this](beast::error_code ec, size_t) {
      reading = false;
      ReadResult r;
      r.ec = ec;
      r.timedOut = idleFired;
      if (!ec) {
        r.binary = ws->got_binary();
        auto d = rbuf.cdata();
        const auto* p = static_cast<const uint8_t*>(d.data());
        if (!ioSpare.empty()) {
          r.data = std::move(ioSpare.back());
          ioSpare.pop_back();
        }
        r.data.assign(p, p + d.size());
        rbuf.consume(d.size());
      }
      bool wake, paused = false;
      {
        std::lock_guard lk(rmu);
        rq.push_back(std::move(r));
        wake = readerWaits;
        if (ec) {
          readEnded = true;
        } else if (rq.size() >= kReadAhead) {
          paused = readPaused = true;
        }
        if (ioSpare.empty()) ioSpare.swap(rspare);
      }
      if (wake) rcv.notify_one();
      if (!ec && !paused) doRead();
    });
  }

  // Everything that arrived, at least one message (blocks until then).
  // spent: message buffers the caller is done with, kept for reuse so that
  // the two threads do not hand memory to each other's allocator.
  void ReadAll(std::chrono::milliseconds idleLimit, std::deque<ReadResult>& out, std::vector<std::vector<uint8_t>>& spent) {
    std::unique_lock lk(rmu);
    while (!spent.empty() && rspare.size() < kReadAhead) {
      rspare.push_back(std::move(spent.back()));
      spent.pop_back();
    }
    spent.clear();
    if (!readStarted) {
      readStarted = true;
      idle = idleLimit;
      net::post(ioc, [this] { doRead(); });
    }
    readerWaits = true;
    rcv.wait(lk, [&] { return !rq.empty(); });
    readerWaits = false;
    out.swap(rq);
    if (readPaused && !readEnded) {
      readPaused = false;
      net::post(ioc, [this] { doRead(); });
    }
  }

  // Writing: the I/O thread takes the queue's chunks one by one; each
  // written chunk is progress for the write deadline. The first failure
  // closes the queue and is reported once (onWriteError).
  std::shared_ptr<SendQueue> q;
  std::vector<uint8_t> out;  // I/O thread
  size_t outPackets = 0;     // I/O thread
  bool sending = false;      // I/O thread
  std::function<void(beast::error_code)> onWriteError;

  void Kick() {  // I/O thread
    if (q->Schedule()) net::post(ioc, [this] { Flush(); });
  }

  void Flush() {  // I/O thread
    if (!q->Take(out, outPackets)) {
      sending = false;
      ws->next_layer().Drained();
      return;
    }
    if (!sending) {
      sending = true;
      writeProgress = Clock::now();
    }
    ArmDeadline();
    net::async_write(ws->next_layer().next_layer(), net::buffer(out), [this](beast::error_code ec, size_t) {
      writeProgress = Clock::now();
      q->Written(out, outPackets);
      if (ec) {
        sending = false;
        q->Close();
        if (onWriteError) onWriteError(ec);
        ws->next_layer().Drained();
        return;
      }
      Flush();
    });
  }
};

// ---- WebSocketConn ----

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob) {
  return NewWebSocketConn(std::move(gob), Options{});
}

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt) {
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(gob), std::move(opt)));
}

WebSocketConn::WebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt) : gob_(std::move(gob)), opt_(std::move(opt)) {
  if (!opt_.serverName) opt_.serverName = settings::Get(settings::kTunnelTlsServerName, settings::kDefaultTunnelTlsServerName);
}

WebSocketConn::~WebSocketConn() = default;

int WebSocketConn::LiveTasks() { return gLiveTasks.load(); }

template <class F>
void WebSocketConn::spawn(F&& f) {
  ++gLiveTasks;
  std::thread([self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    utils::RunGuarded([&] { f(self); });
    self.reset();
    --gLiveTasks;
  }).detach();
}

errs::Error WebSocketConn::Connect(const std::string& endpoint, const std::string& user, const std::string& pwd,
                                   const std::string& sig, const std::string& token, const std::string& deviceId,
                                   const std::string& version, const HeaderSet& headers) {
  Target t = ParseEndpoint(endpoint);
  if (!user.empty() && !sig.empty()) gob_->SetsharedKey(sig);
  gob_->SetNoCompress(true);
  gob_->SetProtocolVersion(2);

  HandshakeRequest req{endpoint, user, pwd, sig, token, deviceId, version, headers};
  std::shared_ptr<Link> made;
  auto attempt = [&](const HeaderSet& h) -> HandshakeAttempt {
    HandshakeAttempt a;
    if (!t.ok) {
      a.cause = errs::Error("malformed endpoint " + endpoint);
      return a;
    }
    // Address: a literal as it stands, a name through the fixed resolver.
    std::string ip = t.host;
    if (!t.literal) {
      auto r = opt_.resolve ? opt_.resolve(t.host) : utils::fixedResolver().LookupIPv4(t.host, opt_.dialTimeout);
      if (!r || r->empty()) {
        a.cause = r ? errs::Error("no IPv4 resolved for " + t.host) : r.error();
        return a;
      }
      ip = r->front();
    }
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address(ip, ec), static_cast<unsigned short>(std::stoul(t.port)));
    if (ec) {
      a.cause = errs::Error("bad address " + ip);
      return a;
    }
    auto link = std::make_shared<Link>();
    link->writeLimit = opt_.writeLimit;
    link->q = std::make_shared<SendQueue>(link->ioc, opt_.queueCap);
    link->q->SetFlush([L = link.get()] { L->Flush(); });
    // TLS: the browser hello with the configured name towards literals, an
    // ordinary client with the host name otherwise; neither verifies.
    std::string sni = t.literal ? *opt_.serverName : t.host;
    if (t.literal) {
      link->ws = std::make_unique<WsStream>(link->ioc, sni);
      if (const auto& e = link->ws->next_layer().next_layer().InitError(); !e.empty()) {
        a.cause = errs::Error("tls handshake: " + e);
        return a;
      }
    } else {
      ConfigurePlainTls(link->sslctx.native_handle());
      link->ws = std::make_unique<WsStream>(link->ioc, link->sslctx);
      ConfigurePlainTlsSsl(link->ws->next_layer().next_layer().native_handle(), sni);
    }
    std::string hostHeader = t.literal && t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != "443") hostHeader += ":" + t.port;
    HeaderSet extra = h;
    if (auto it = extra.find("Host"); it != extra.end()) {
      hostHeader = it->second;
      extra.erase(it);
    }
    link->ws->set_option(websocket::stream_base::decorator([extra](websocket::request_type& r) {
      r.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : extra) r.set(k, v);
    }));
    link->ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto limits = std::make_pair(opt_.dialTimeout, opt_.handshakeLimit);
    auto path = t.path;
    auto co = [](Link* L, tcp::endpoint ep, std::string host, std::string path,
                 std::pair<std::chrono::milliseconds, std::chrono::milliseconds> lim) -> net::awaitable<HandshakeAttempt> {
      auto tok = net::experimental::as_tuple(net::use_awaitable);
      HandshakeAttempt a;
      auto& tcpS = beast::get_lowest_layer(*L->ws);
      tcpS.expires_after(lim.first);
      auto [ec1] = co_await tcpS.async_connect(ep, tok);
      if (ec1) {
        a.cause = errs::Error("dial tcp " + EndpointText(ep) + ": " + ec1.message());
        co_return a;
      }
      int fd = tcpS.socket().native_handle();
      int one = 1, secs = 30;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      beast::error_code lec, rec;
      L->local = EndpointText(tcpS.socket().local_endpoint(lec));
      L->remote = EndpointText(tcpS.socket().remote_endpoint(rec));
      tcpS.expires_after(lim.second);  // TLS and the opening request together
      auto [ec2] = co_await L->ws->next_layer().next_layer().async_handshake(ssl::stream_base::client, tok);
      if (ec2) {
        a.cause = errs::Error("tls handshake: " + ec2.message());
        co_return a;
      }
      websocket::response_type res;
      auto [ec3] = co_await L->ws->async_handshake(res, host, path, tok);
      tcpS.expires_never();
      if (ec3 == websocket::error::upgrade_declined) {
        a.status = static_cast<int>(res.result_int());
        if (auto it = res.find(beast::http::field::date); it != res.end()) a.date = std::string(it->value());
        co_return a;
      }
      if (ec3) {
        a.cause = errs::Error(ec3.message());
        co_return a;
      }
      // From here on every write goes through the frame queue.
      L->ws->next_layer().SetQueue(L->q.get(), [L] { L->Kick(); });
      a.ok = true;
      co_return a;
    };
    try {
      a = net::co_spawn(link->ioc, co(link.get(), ep, hostHeader, path, limits), net::use_future).get();
    } catch (const std::exception& e) {
      a = HandshakeAttempt{};
      a.cause = errs::Error(e.what());
    }
    if (a.ok) made = link;
    return a;
  };

  HandshakeOptions ho{'2', "clock skew detected, retry websocket handshake with server time", "websocket connect fail,",
                      false, opt_.now};
  if (auto err = RunHandshake(req, *gob_, clockOffsetSeconds_, ho, attempt)) return err;

  // A failed write is reported from a task of its own: the I/O thread must
  // not end up holding the last reference to its own connection.
  made->onWriteError = [weak = weak_from_this(), wl = std::weak_ptr<Link>(made)](beast::error_code ec) {
    auto self = weak.lock();
    auto link = wl.lock();
    if (!self || !link) return;
    auto q = link->q;
    self->spawn([link = std::move(link), q = std::move(q), status = ec.message()](std::shared_ptr<WebSocketConn> s) mutable {
      s->writeFailed(std::move(link), std::move(q), std::move(status));
    });
  };
  std::unique_lock lk(mutex_);
  if (conn_) {
    conn_->current = false;
    conn_->Shutdown();
  }
  if (wch_) wch_->Close();
  made->current = true;
  conn_ = made;
  wch_ = made->q;
  closed_ = false;
  forceClosing_ = 0;
  return {};
}

bool WebSocketConn::isCurrent(const std::shared_ptr<Link>& link) { return link && link->current.load(); }

// Writing needs no thread of its own: Send frames on the caller's thread and
// the connection's I/O thread writes, from Connect on.
void WebSocketConn::StartProcess() {
  std::shared_ptr<Link> link;
  {
    std::shared_lock lk(mutex_);
    link = conn_;
  }
  spawn([link](std::shared_ptr<WebSocketConn> self) { self->readerLoop(link); });
}

void WebSocketConn::readerLoop(std::shared_ptr<Link> link) {
  if (!link) return;
  pthread_setname_np(pthread_self(), "ws-read");
  struct WayOut {
    WebSocketConn* self;
    std::shared_ptr<Link> link;
    ~WayOut() {
      bool current;
      {
        std::shared_lock lk(self->mutex_);
        current = self->conn_ == link;
      }
      if (current) self->Close(true);
    }
  } wayOut{this, link};
  try {
    std::deque<Link::ReadResult> batch;
    std::vector<std::vector<uint8_t>> spent;
    HandlerCache handlers;
    for (;;) {
      if (!isCurrent(link)) return;
      link->ReadAll(opt_.readIdle, batch, spent);
      while (!batch.empty()) {
        if (!isCurrent(link)) return;
        Link::ReadResult r = std::move(batch.front());
        batch.pop_front();
        if (r.ec) {
          if (r.timedOut) {
            if (isCurrent(link)) elog::Warn(String(), " read idle timeout, triggering reconnect");
            return;
          }
          if (isCurrent(link)) elog::Error(String(), " conn read end,status=", r.ec.message());
          return;
        }
        if (!r.binary) continue;  // text and other kinds are not ours
        down_ += r.data.size();
        packet::Packet p;
        if (gob_->HasSharedKey()) {
          auto e = gob_->DecodeDH(r.data, p);
          if (e) elog::Warn("ws_read decode fail size=", r.data.size(), " err=", e.Text());
          spent.push_back(std::move(r.data));
          if (e) continue;
        } else {
          p = std::move(r.data);
        }
        dispatch(packet::TruncateByLen(std::move(p)), &handlers);
      }
    }
  } catch (...) {
    utils::PanicHandler();
  }
}

void WebSocketConn::writeFailed(std::shared_ptr<Link> link, std::shared_ptr<SendQueue> q, std::string status) {
  elog::Error(link->local, "->", link->remote, " conn write end,status=", status, "; triggering reconnect");
  closeIfCurrent(link, q, true);
}

void WebSocketConn::dispatch(packet::Packet p, HandlerCache* cache) {
  uint16_t cmd = packet::GetCmd(p);
  if (cache) {
    // The reader's own copy of the map, taken again whenever SetHandler ran.
    if (cache->version != handlerVersion_.load()) {
      std::shared_lock lk(mutex_);
      cache->map = handler_;
      cache->version = handlerVersion_.load();
    }
    auto it = cache->map.find(cmd);
    if (it == cache->map.end() || !it->second) {
      elog::Error("invalid pkt cmd=", cmd);
      return;
    }
    it->second(std::move(p), *this);
    return;
  }
  PacketHandler h;
  {
    std::shared_lock lk(mutex_);
    if (auto it = handler_.find(cmd); it != handler_.end()) h = it->second;
  }
  if (!h) {
    elog::Error("invalid pkt cmd=", cmd);
    return;
  }
  h(std::move(p), *this);
}

namespace {

// Masking keys come from the random source in batches.
void NextMaskKey(uint8_t key[4]) {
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

// A client's binary frame around payload: the header goes into head (its
// length is returned); the payload is masked in place.
size_t MakeBinaryFrame(std::span<uint8_t> payload, uint8_t head[14]) {
  size_t n = payload.size(), h = 0;
  head[h++] = 0x82;  // FIN, binary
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

}  // namespace

void WebSocketConn::Send(packet::Packet p) {
  std::shared_ptr<SendQueue> q;
  {
    std::shared_lock lk(mutex_);
    if (closed_ || !wch_) return;
    q = wch_;
  }
  // Encryption and framing run here, on the caller's thread.
  auto enc = gob_->EncodeDH(p);
  if (!enc) {
    // Like a writer that stopped: what follows backs up until the stuck
    // queue forces a close, so the cause is told here, once.
    if (q->End()) elog::Error("ws_write encode fail size=", p.size(), " err=", enc.error(), "; sending stopped");
    return;
  }
  size_t encLen = enc->size();
  uint8_t head[14];
  size_t h = MakeBinaryFrame(*enc, head);
  auto r = q->Push(std::span<const uint8_t>(head, h), *enc, opt_.sendWait);
  if (r == SendQueue::PushResult::kOk) up_ += encLen;
  if (r != SendQueue::PushResult::kTimeout) return;
  uint64_t d = ++drop_;
  elog::Warn("ws send backpressure timeout: write channel full, dropped=", d, " queued=", q->Size(), " cap=", q->Cap());
  uint32_t expected = 0;
  if (forceClosing_.compare_exchange_strong(expected, 1)) {
    elog::Warn("ws send stuck, force close");
    spawn([](std::shared_ptr<WebSocketConn> self) { self->Close(true); });
  }
}

size_t WebSocketConn::Queued() {
  std::shared_lock lk(mutex_);
  return wch_ ? wch_->Size() : 0;
}

errs::Error WebSocketConn::closeLocked(std::unique_lock<std::shared_mutex>& lk, bool notify) {
  if (closed_) return {};
  closed_ = true;
  auto link = conn_;
  if (link) link->current = false;
  auto q = std::move(wch_);
  wch_.reset();
  lk.unlock();
  if (q) q->Close();
  if (link) link->Shutdown();
  if (notify) {
    spawn([](std::shared_ptr<WebSocketConn> self) { self->dispatch(packet::ConnClosedNotice()); });
  }
  return {};
}

errs::Error WebSocketConn::Close(bool notify) {
  std::unique_lock lk(mutex_);
  return closeLocked(lk, notify);
}

bool WebSocketConn::closeIfCurrent(const std::shared_ptr<Link>& link, const std::shared_ptr<SendQueue>& q, bool notify) {
  std::unique_lock lk(mutex_);
  if (closed_ || conn_ != link || wch_ != q) return false;
  closeLocked(lk, notify);
  return true;
}

std::pair<uint64_t, uint64_t> WebSocketConn::GetUpDownBytes() { return {up_.load(), down_.load()}; }

bool WebSocketConn::IsClosed() {
  std::shared_lock lk(mutex_);
  return closed_;
}

void WebSocketConn::SetHandler(uint16_t cmd, PacketHandler h) {
  std::unique_lock lk(mutex_);
  handler_[cmd] = std::move(h);
  ++handlerVersion_;
}

std::string WebSocketConn::String() {
  std::shared_lock lk(mutex_);
  if (!conn_) return "<nil-conn>";
  return conn_->local + "->" + conn_->remote;
}

}  // namespace service
