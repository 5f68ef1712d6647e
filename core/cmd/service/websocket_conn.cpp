// Beast stream types stay in this file.
#include "cmd/service/websocket_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "cmd/service/handshake.h"
#include "cmd/service/tls_hello.h"
#include "cmd/service/tls_stream.h"
#include "pkg/elog/elog.h"
#include "pkg/settings/settings.h"
#include "pkg/utils/panic_handler.h"
#include "pkg/utils/resolver.h"

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using WsStream = websocket::stream<TlsStream>;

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
  std::string rest = url;
  size_t scheme = rest.find("://");
  if (scheme == std::string::npos) return t;
  rest = rest.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    t.path = rest.substr(slash);
    if (t.path[0] == '?') t.path = "/" + t.path;
  }
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return t;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return t;
      t.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty() || t.port.empty()) return t;
  for (char c : t.port)
    if (c < '0' || c > '9') return t;
  if (std::stoul(t.port) > 65535) return t;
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

  Link() : work(net::make_work_guard(ioc)) {
    io = std::thread([this] { utils::RunGuarded([this] { ioc.run(); }); });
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
      if (!wq.empty() && now - writeProgress >= writeLimit) stop = true;
      if (stop) {
        beast::get_lowest_layer(*ws).socket().close(ec);
        return;
      }
      if (reading || !wq.empty()) ArmDeadline();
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
        r.data.assign(p, p + d.size());
        rbuf.consume(d.size());
      }
      bool wake;
      {
        std::lock_guard lk(rmu);
        rq.push_back(std::move(r));
        wake = readerWaits;
        if (ec) {
          readEnded = true;
        } else if (rq.size() >= kReadAhead) {
          readPaused = true;
        }
      }
      if (wake) rcv.notify_one();
      if (!ec && !readPaused) doRead();
    });
  }

  // Everything that arrived, at least one message (blocks until then).
  void ReadAll(std::chrono::milliseconds idleLimit, std::deque<ReadResult>& out) {
    std::unique_lock lk(rmu);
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

  // Writes are queued on the I/O thread, which owns the queue; the writer
  // thread goes on encrypting while earlier messages are sent, up to an
  // in-flight cap. The first failure stays (writeErr) and ends the link.
  static constexpr size_t kInFlightCap = 512;
  static constexpr size_t kInFlightBytes = 1 << 20;  // so a stalled peer still backs up into Send
  std::deque<encry::Bytes> wq;  // I/O thread
  bool writing = false;         // I/O thread
  std::mutex wmu;
  std::condition_variable wcv;
  size_t inFlight = 0, inFlightBytes = 0;
  bool writerWaits = false;
  beast::error_code writeErr;
  // Set by the writer before its first write: wakes it when a write failed.
  std::function<void()> onWriteError;

  beast::error_code WriteError() {
    std::lock_guard lk(wmu);
    return writeErr;
  }

  void doWrite() {  // I/O thread
    writing = true;
    ws->binary(true);
    ws->async_write(net::buffer(wq.front()), [this](beast::error_code ec, size_t) {
      writeProgress = Clock::now();
      size_t done = wq.front().size();
      wq.pop_front();
      bool wake;
      {
        std::lock_guard lk(wmu);
        if (ec && !writeErr) writeErr = ec;
        if (ec) {
          inFlight = inFlightBytes = 0;
        } else {
          --inFlight;
          inFlightBytes -= done;
        }
        wake = writerWaits && (ec || (inFlight < kInFlightCap / 2 && inFlightBytes < kInFlightBytes / 2));
      }
      if (wake) wcv.notify_one();
      if (ec) {
        wq.clear();
        writing = false;
        if (onWriteError) onWriteError();
        return;
      }
      if (wq.empty()) {
        writing = false;
        return;
      }
      doWrite();
    });
  }

  // Queues the messages in order (taken over); blocks while the cap is
  // reached. Returns the link's first write error, if any.
  beast::error_code Write(std::vector<encry::Bytes>& msgs, std::chrono::milliseconds limit) {
    {
      std::unique_lock lk(wmu);
      writerWaits = true;
      wcv.wait(lk, [&] { return writeErr || (inFlight < kInFlightCap && inFlightBytes < kInFlightBytes); });
      writerWaits = false;
      if (writeErr) return writeErr;
      inFlight += msgs.size();
      for (const auto& m : msgs) inFlightBytes += m.size();
    }
    net::post(ioc, [this, msgs = std::move(msgs), limit]() mutable {
      {
        std::lock_guard lk(wmu);
        if (writeErr) return;
      }
      bool idleBefore = wq.empty();
      for (auto& m : msgs) wq.push_back(std::move(m));
      if (idleBefore) writeProgress = Clock::now();
      writeLimit = limit;
      ArmDeadline();
      if (!writing) doWrite();
    });
    msgs.clear();
    return {};
  }
};

// ---- PacketQueue ----

// Waiters are counted so that a push or a pop only wakes someone who waits.
PacketQueue::PushResult PacketQueue::Push(packet::Packet p, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!closed_ && q_.size() >= cap_) {
    ++pushWaiters_;
    bool room = notFull_.wait_for(lk, wait, [&] { return closed_ || q_.size() < cap_; });
    --pushWaiters_;
    if (!room) return PushResult::kTimeout;
  }
  if (closed_) return PushResult::kClosed;
  q_.push_back(std::move(p));
  if (popWaiters_) notEmpty_.notify_one();
  return PushResult::kOk;
}

std::optional<packet::Packet> PacketQueue::Pop() {
  std::unique_lock lk(mu_);
  if (!closed_ && q_.empty()) {
    ++popWaiters_;
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    --popWaiters_;
  }
  if (q_.empty()) return std::nullopt;
  packet::Packet p = std::move(q_.front());
  q_.pop_front();
  if (pushWaiters_) notFull_.notify_one();
  return p;
}

std::optional<packet::Packet> PacketQueue::TryPop() {
  std::unique_lock lk(mu_);
  if (q_.empty()) return std::nullopt;
  packet::Packet p = std::move(q_.front());
  q_.pop_front();
  if (pushWaiters_) notFull_.notify_one();
  return p;
}

void PacketQueue::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

size_t PacketQueue::Size() {
  std::unique_lock lk(mu_);
  return q_.size();
}

// ---- WebSocketConn ----

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob) {
  return NewWebSocketConn(std::move(gob), Options{});
}

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt) {
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(gob), std::move(opt)));
}

WebSocketConn::WebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt) : gob_(std::move(gob)), opt_(std::move(opt)) {
  if (!opt_.serverName) opt_.serverName = settings::Get(settings::kTunnelTlsServerName, "");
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
    // TLS: the browser hello with the configured name towards literals, an
    // ordinary client with the host name otherwise; neither verifies.
    std::string sni = t.literal ? *opt_.serverName : t.host;
    if (t.literal) {
      link->ws = std::make_unique<WsStream>(link->ioc, sni);
      if (const auto& e = link->ws->next_layer().InitError(); !e.empty()) {
        a.cause = errs::Error("tls handshake: " + e);
        return a;
      }
    } else {
      ConfigurePlainTls(link->sslctx.native_handle());
      link->ws = std::make_unique<WsStream>(link->ioc, link->sslctx);
      ConfigurePlainTlsSsl(link->ws->next_layer().native_handle(), sni);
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
      auto [ec2] = co_await L->ws->next_layer().async_handshake(ssl::stream_base::client, tok);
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

  std::unique_lock lk(mutex_);
  if (conn_) conn_->Shutdown();
  if (wch_) wch_->Close();
  conn_ = made;
  wch_ = std::make_shared<PacketQueue>(opt_.queueCap);
  closed_ = false;
  forceClosing_ = 0;
  return {};
}

bool WebSocketConn::isCurrent(const std::shared_ptr<Link>& link) {
  std::shared_lock lk(mutex_);
  return !closed_ && conn_ == link;
}

void WebSocketConn::StartProcess() {
  std::shared_ptr<Link> link;
  std::shared_ptr<PacketQueue> q;
  {
    std::shared_lock lk(mutex_);
    link = conn_;
    q = wch_;
  }
  spawn([link](std::shared_ptr<WebSocketConn> self) { self->readerLoop(link); });
  spawn([link, q](std::shared_ptr<WebSocketConn> self) { self->writerLoop(link, q); });
}

void WebSocketConn::readerLoop(std::shared_ptr<Link> link) {
  if (!link) return;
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
    for (;;) {
      if (!isCurrent(link)) return;
      link->ReadAll(opt_.readIdle, batch);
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
          if (auto e = gob_->DecodeDH(r.data, p)) {
            elog::Warn("ws_read decode fail size=", r.data.size(), " err=", e.Text());
            continue;
          }
        } else {
          p = std::move(r.data);
        }
        dispatch(packet::TruncateByLen(std::move(p)));
      }
    }
  } catch (...) {
    utils::PanicHandler();
  }
}

void WebSocketConn::writerLoop(std::shared_ptr<Link> link, std::shared_ptr<PacketQueue> q) {
  if (!link || !q) return;
  struct WayOut {
    std::shared_ptr<PacketQueue> q;
    ~WayOut() {
      while (q->TryPop()) {
      }
    }
  } wayOut{q};
  try {
    // An empty packet ends the writer: Send's own end marker, or the I/O
    // thread's wake-up after a failed write.
    link->onWriteError = [q] { q->Push(packet::Packet{}, std::chrono::milliseconds(0)); };
    auto failed = [&] {
      auto ec = link->WriteError();
      if (!ec) return false;
      elog::Error(link->local, "->", link->remote, " conn write end,status=", ec.message(), "; triggering reconnect");
      closeIfCurrent(link, q, true);
      return true;
    };
    std::vector<encry::Bytes> batch;
    for (;;) {
      // Whatever is already queued goes out in one hand-over to the I/O
      // thread, which sends it while this thread encrypts the next batch.
      batch.clear();
      auto p = q->Pop();
      if (!p || p->empty()) {
        failed();
        return;
      }
      for (;;) {
        auto enc = gob_->EncodeDH(*p);
        if (!enc) return;
        up_ += enc->size();
        batch.push_back(std::move(*enc));
        if (batch.size() == 64) break;
        p = q->TryPop();
        if (!p) break;
        if (p->empty()) {
          failed();
          return;
        }
      }
      if (!isCurrent(link)) return;
      if (link->Write(batch, opt_.writeLimit)) {
        failed();
        return;
      }
    }
  } catch (...) {
    utils::PanicHandler();
  }
}

void WebSocketConn::dispatch(packet::Packet p) {
  uint16_t cmd = packet::GetCmd(p);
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

void WebSocketConn::Send(packet::Packet p) {
  std::shared_ptr<PacketQueue> q;
  {
    std::shared_lock lk(mutex_);
    if (closed_ || !wch_) return;
    q = wch_;
  }
  auto r = q->Push(std::move(p), opt_.sendWait);
  if (r != PacketQueue::PushResult::kTimeout) return;
  uint64_t d = ++drop_;
  elog::Warn("ws send backpressure timeout: write channel full, dropped=", d, " queued=", q->Size(), " cap=", q->Cap());
  uint32_t expected = 0;
  if (forceClosing_.compare_exchange_strong(expected, 1)) {
    elog::Warn("ws send stuck, force close");
    spawn([](std::shared_ptr<WebSocketConn> self) { self->Close(true); });
  }
}

errs::Error WebSocketConn::closeLocked(std::unique_lock<std::shared_mutex>& lk, bool notify) {
  if (closed_) return {};
  closed_ = true;
  auto link = conn_;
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

bool WebSocketConn::closeIfCurrent(const std::shared_ptr<Link>& link, const std::shared_ptr<PacketQueue>& q, bool notify) {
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
}

std::string WebSocketConn::String() {
  std::shared_lock lk(mutex_);
  if (!conn_) return "<nil-conn>";
  return conn_->local + "->" + conn_->remote;
}

}  // namespace service
