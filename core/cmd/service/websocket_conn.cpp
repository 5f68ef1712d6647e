// The WebSocket transport. Beast stream types stay in this file and the two
// headers only it includes: ws_frames.h (frame queue and writer) and ws_link.h
// (the link and its I/O).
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
#include "cmd/service/ws_frames.h"
#include "cmd/service/ws_link.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/resolver/resolver.h"
#include "base/urls.h"

namespace service {

// net, beast, websocket, ssl and tcp are named in ws_frames.h.
using ws_detail::EndpointText;
using ws_detail::MakeBinaryFrame;
using ws_detail::ParseEndpoint;
using ws_detail::Target;

namespace {

// Shared by all transport objects in the process, so a count above zero does not tell which object
// still has a task running.
std::atomic<int> gLiveTasks{0};

}  // namespace

// ---- WebSocketConn ----

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob) {
  return NewWebSocketConn(std::move(gob), Options{});
}

// Goes through new because the constructor is private, which std::make_shared cannot reach. A
// shared_ptr must own the object: spawn calls shared_from_this and Connect hands out
// weak_from_this.
std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt) {
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(gob), std::move(opt)));
}

WebSocketConn::WebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt)
    : gob_(std::move(gob)), opt_(std::move(opt)) {
  // Filled once here so that Connect can dereference serverName without a check. A later change of
  // the setting does not reach this object.
  if (!opt_.serverName)
    opt_.serverName = settings::Get(settings::kTunnelTlsServerName, settings::kDefaultTunnelTlsServerName);
}

WebSocketConn::~WebSocketConn() = default;

int WebSocketConn::LiveTasks() { return gLiveTasks.load(); }

int WebSocketConn::LiveLinks() { return Link::Count::live.load(); }

namespace {
// A thread counted in the transport's wg, and in LiveTasks until what it
// holds is let go.
template <class F>
void runTask(const std::shared_ptr<utils::WaitGroup>& wg, F&& f) {
  // Counted before the thread exists, so LiveTasks cannot read zero between the launch and the
  // task's first step; the catch takes it back when the launch throws.
  ++gLiveTasks;
  try {
    utils::WaitGroup::Go(wg, [f = std::forward<F>(f)]() mutable {
      {
        // The inner scope destroys the callable and its captures, such as a reference to the
        // transport, before the count falls.
        auto run = std::move(f);
        utils::RunGuarded(run);
      }
      --gLiveTasks;
    });
  } catch (...) {
    --gLiveTasks;
    throw;
  }
}
}  // namespace

template <class F>
void WebSocketConn::spawn(F&& f) {
  // The captured self keeps the transport alive until the task ends, so the last reference may be
  // dropped on the task's thread.
  runTask(threads_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(self); });
}

void WebSocketConn::Wait() { threads_->Wait(); }

// Each attempt builds a fresh Link and blocks the caller until its handshake ends. Only the link
// that succeeded is published, under mutex_, in place of the old one. When the handshake fails,
// conn_, wch_ and closed_ stay as they were, though gob_ has already been reconfigured.
errs::Error WebSocketConn::Connect(const std::string& endpoint, const std::string& user,
                                   const std::string& pwd, const std::string& sig, const std::string& token,
                                   const std::string& deviceId, const std::string& version,
                                   const HeaderSet& headers) {
  Target t = ParseEndpoint(endpoint);
  // Without both user and sig, gob_ keeps whatever key it had; readerLoop later picks its decoding
  // path by whether one is set.
  if (!user.empty() && !sig.empty()) gob_->SetsharedKey(sig);
  gob_->SetNoCompress(true);
  gob_->SetProtocolVersion(2);

  HandshakeRequest req{endpoint, user, pwd, sig, token, deviceId, version, headers};
  std::shared_ptr<Link> made;
  // Reports one of three outcomes: ok, an HTTP status when the server answered but declined the
  // upgrade, or a cause when no usable answer came.
  auto attempt = [&](const HeaderSet& h) -> HandshakeAttempt {
    HandshakeAttempt a;
    if (!t.ok) {
      a.cause = errs::Error("malformed endpoint " + endpoint);
      return a;
    }
    // Address: a literal as it stands, a name through the fixed resolver.
    std::string ip = t.host;
    if (!t.literal) {
      // A lookup that succeeds with an empty list counts as a failure. Of several addresses just
      // the first is dialled.
      auto r =
          opt_.resolve ? opt_.resolve(t.host) : utils::fixedResolver().LookupIPv4(t.host, opt_.dialTimeout);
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
    auto link = std::make_shared<Link>(threads_);
    link->writeLimit = opt_.writeLimit;
    link->q = std::make_shared<SendQueue>(link->ioc, opt_.queueCap);
    // A raw pointer, because the link owns the queue and a shared_ptr stored in the queue's
    // callback would form a cycle that keeps both alive.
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
      // The context is configured before the stream is built from it, since an OpenSSL session
      // takes over its context's settings when it is created.
      ConfigurePlainTls(link->sslctx.native_handle());
      link->ws = std::make_unique<WsStream>(link->ioc, link->sslctx);
      ConfigurePlainTlsSsl(link->ws->next_layer().next_layer().native_handle(), sni);
    }
    // An IPv6 literal needs brackets to keep its colons apart from the port's: host ::1 with port
    // 8443 gives [::1]:8443, while port 443 is left out.
    std::string hostHeader = t.literal && t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != "443") hostHeader += ":" + t.port;
    HeaderSet extra = h;
    // A Host from the caller replaces the derived value, port included, and leaves the set so the
    // decorator does not write it again.
    if (auto it = extra.find("Host"); it != extra.end()) {
      hostHeader = it->second;
      extra.erase(it);
    }
    // The headers are captured by value because the stream stores the decorator. User-Agent is
    // erased before the loop, so one supplied by the caller survives.
    link->ws->set_option(websocket::stream_base::decorator([extra](websocket::request_type& r) {
      r.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : extra) r.set(k, v);
    }));
    // Beast's own timers are off, keep-alive pings included: the TCP stream's deadlines bound the
    // handshake, and readIdle bounds the silence afterwards.
    link->ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                         websocket::stream_base::none(), false});
    auto limits = std::make_pair(opt_.dialTimeout, opt_.handshakeLimit);
    auto path = t.path;
    // Inputs come as parameters, which the coroutine frame copies; captures would stay in the
    // lambda object and depend on its lifetime across suspensions.
    auto co = [](Link* L, tcp::endpoint ep, std::string host, std::string path,
                 std::pair<std::chrono::milliseconds, std::chrono::milliseconds> lim)
        -> net::awaitable<HandshakeAttempt> {
      // Makes each co_await return its error code instead of throwing, so every step can name its
      // own cause.
      auto tok = net::experimental::as_tuple(net::use_awaitable);
      HandshakeAttempt a;
      auto& tcpS = beast::get_lowest_layer(*L->ws);
      // This deadline covers the TCP connect alone. With the defaults an attempt may take 5 s here
      // and 15 s for the handshakes, besides the name lookup.
      tcpS.expires_after(lim.first);
      auto [ec1] = co_await tcpS.async_connect(ep, tok);
      if (ec1) {
        a.cause = errs::Error("dial tcp " + EndpointText(ep) + ": " + ec1.message());
        co_return a;
      }
      int fd = tcpS.socket().native_handle();
      // Probing starts after 30 s of silence and repeats every 30 s. TCP_NODELAY sends small
      // writes at once; the frame queue already does the batching.
      int one = 1, secs = 30;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      beast::error_code lec, rec;
      // Stored as text now because a closed socket can no longer name its peer, while String and
      // the log lines still need it. The error_code overloads keep a connection that has just
      // dropped from throwing.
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
      // The handshake deadline must be lifted, or it would go on to time out reads and writes on
      // the established connection.
      tcpS.expires_never();
      // The server did answer, so cause stays empty and the status and Date header go back to
      // RunHandshake.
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
      // The calling thread waits here while the coroutine runs on the link's io_context. An
      // exception from it comes out of get() and becomes an ordinary cause.
      a = net::co_spawn(link->ioc, co(link.get(), ep, hostHeader, path, limits), net::use_future).get();
    } catch (const std::exception& e) {
      a = HandshakeAttempt{};
      a.cause = errs::Error(e.what());
    }
    if (a.ok) made = link;
    return a;
  };

  HandshakeOptions ho{'2', "clock skew detected, retry websocket handshake with server time",
                      "websocket connect fail,", false, opt_.now};
  if (auto err = RunHandshake(req, *gob_, clockOffsetSeconds_, ho, attempt)) return err;

  // A failed write is reported from a thread of its own, which takes the
  // references itself: the I/O thread must never hold one, or it could end
  // up with the last and destroy its own link under its feet.
  made->onWriteError = [wg = threads_, weak = weak_from_this(),
                        wl = std::weak_ptr<Link>(made)](beast::error_code ec) {
    runTask(wg, [weak, wl, status = ec.message()]() mutable {
      auto self = weak.lock();
      auto link = wl.lock();
      if (!self || !link) return;
      // Copied before link is moved: the order in which arguments are evaluated is unspecified, so
      // reading link->q inside the call could meet an emptied pointer.
      auto q = link->q;
      self->writeFailed(std::move(link), std::move(q), std::move(status));
    });
  };
  // The old link loses its current mark before Shutdown, so its reader ends without logging an
  // error. That reader's exit check waits for this lock, then finds another conn_ and sends no
  // close notice.
  std::unique_lock lk(mutex_);
  if (conn_) {
    conn_->current = false;
    conn_->Shutdown();
  }
  // Wakes senders still waiting for room in the old queue; they return instead of sitting out
  // sendWait.
  if (wch_) wch_->Close();
  made->current = true;
  conn_ = made;
  wch_ = made->q;
  closed_ = false;
  // Allows one forced close again for the new connection.
  forceClosing_ = 0;
  return {};
}

bool WebSocketConn::isCurrent(const std::shared_ptr<Link>& link) { return link && link->current.load(); }

// Writing needs no thread of its own: Send frames on the caller's thread and
// the connection's I/O thread writes, from Connect on.
void WebSocketConn::StartProcess() {
  // The link is picked on the caller's thread, so the reader stays tied to the connection present
  // now even if Connect replaces it before the thread runs. Before a first successful Connect it
  // is null and the reader returns at once.
  std::shared_ptr<Link> link;
  {
    std::shared_lock lk(mutex_);
    link = conn_;
  }
  spawn([link](std::shared_ptr<WebSocketConn> self) { self->readerLoop(link); });
}

// Handlers run on this thread, one packet after another in arrival order, so a slow handler holds
// up everything behind it.
void WebSocketConn::readerLoop(std::shared_ptr<Link> link) {
  if (!link) return;
  pthread_setname_np(pthread_self(), "ws-read");
  // Runs on every way out, exceptions included. Being declared outside the try, it acts after
  // letGo has given back the blocks.
  struct WayOut {
    WebSocketConn* self;
    std::shared_ptr<Link> link;
    ~WayOut() {
      bool current;
      {
        // The shared lock must end before Close, which locks the same non-recursive mutex
        // exclusively. If the connection was closed already, conn_ still equals link, but Close
        // finds closed_ set and sends no second notice.
        std::shared_lock lk(self->mutex_);
        current = self->conn_ == link;
      }
      if (current) self->Close(true);
    }
  } wayOut{this, link};
  try {
    std::deque<Link::ReadResult> batch;
    std::vector<std::vector<uint8_t>> spent;
    std::vector<std::shared_ptr<Link::Block>> held;
    // Declared after the containers it refers to, so it is destroyed first and they are still
    // valid when an early return leaves packets in the batch.
    struct LetGo {
      Link& link;
      std::deque<Link::ReadResult>& batch;
      std::vector<std::shared_ptr<Link::Block>>& held;
      ~LetGo() { link.LetGo(batch, held); }
    } letGo{*link, batch, held};
    HandlerCache handlers;
    for (;;) {
      if (!isCurrent(link)) return;
      link->ReadAll(opt_.readIdle, batch, spent, held);
      while (!batch.empty()) {
        // Checked per packet, so what remains of a batch is dropped once its connection has been
        // closed or replaced.
        if (!isCurrent(link)) return;
        Link::ReadResult r = std::move(batch.front());
        batch.pop_front();
        // The end of the connection arrives as an entry in the batch, so packets received ahead of
        // it have been dispatched by now.
        if (r.ec) {
          if (r.timedOut) {
            if (isCurrent(link)) elog::Warn(String(), " read idle timeout, triggering reconnect");
            return;
          }
          if (isCurrent(link)) elog::Error(String(), " conn read end,status=", r.ec.message());
          return;
        }
        if (!r.binary) {  // text and other kinds are not ours
          if (r.hold) held.push_back(std::move(r.hold));
          continue;
        }
        auto bytes = r.bytes();
        // Counts payload as received, before decoding, so packets that fail to decode are
        // included.
        down_ += bytes.size();
        packet::Packet p;
        // With a key, decoding writes into p and the input buffer can be reused at once. Without
        // one, a shared block is copied so it can be released, while a buffer of its own is moved
        // into p.
        if (gob_->HasSharedKey()) {
          auto e = gob_->DecodeDH(bytes, p);
          if (e) {
            static elog::Rare rare(elog::kWarn);
            rare.Write(elog::Text("ws_read decode fail size=", bytes.size(), " err=", e.Text()));
          }
          if (r.hold) {
            held.push_back(std::move(r.hold));
          } else {
            spent.push_back(std::move(r.data));
          }
          // Skipped only after its buffer was handed back; one undecodable packet does not end the
          // connection.
          if (e) continue;
        } else if (r.hold) {
          p.assign(bytes.begin(), bytes.end());
          held.push_back(std::move(r.hold));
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

void WebSocketConn::writeFailed(std::shared_ptr<Link> link, std::shared_ptr<SendQueue> q,
                                std::string status) {
  elog::Error(link->local, "->", link->remote, " conn write end,status=", status, "; triggering reconnect");
  // Closes only when this link and queue are still the current pair, so a late failure of a
  // replaced connection is merely logged.
  closeIfCurrent(link, q, true);
  ++writeFailures_;
}

// With a cache the reader avoids the lock for most packets; the close notice comes without one and
// looks up under it. Either way the handler runs with mutex_ free, so it may call Send, SetHandler
// or Close.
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
      {
        static elog::Rare rare(elog::kError);
        rare.Write(elog::Text("invalid pkt cmd=", cmd));
      }
      return;
    }
    it->second(std::move(p), *this);
    return;
  }
  PacketHandler h;
  {
    std::shared_lock lk(mutex_);
    // Copied out, so a concurrent SetHandler cannot destroy the handler while it runs.
    if (auto it = handler_.find(cmd); it != handler_.end()) h = it->second;
  }
  if (!h) {
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("invalid pkt cmd=", cmd));
    }
    return;
  }
  h(std::move(p), *this);
}

// May block for up to sendWait, and the caller is not told whether the packet was queued. Working
// on a copy of the queue pointer leaves mutex_ free meanwhile, so Close can get in and wake the
// waiting sender.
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
    if (q->End())
      elog::Error("ws_write encode fail size=", p.size(), " err=", enc.error(), "; sending stopped");
    return;
  }
  size_t encLen = enc->size();
  // The largest header is 2 fixed bytes, 8 of extended length and 4 of mask key. A 200-byte
  // payload needs 2 + 2 + 4 = 8. Framing masks enc in place, so it must come before Push copies
  // the bytes.
  uint8_t head[14];
  size_t h = MakeBinaryFrame(*enc, head);
  auto r = q->Push(std::span<const uint8_t>(head, h), *enc, opt_.sendWait);
  // Counts encrypted payload without the frame header, at queueing time rather than when it is
  // written.
  if (r == SendQueue::PushResult::kOk) up_ += encLen;
  if (r != SendQueue::PushResult::kTimeout) return;
  uint64_t d = ++drop_;
  elog::Warn("ws send backpressure timeout: write channel full, dropped=", d, " queued=", q->Size(),
             " cap=", q->Cap());
  uint32_t expected = 0;
  // Of several senders stuck together, the first to change 0 to 1 starts the close; it runs as a
  // separate task, so this sender can return.
  if (forceClosing_.compare_exchange_strong(expected, 1)) {
    elog::Warn("ws send stuck, force close");
    spawn([](std::shared_ptr<WebSocketConn> self) { self->Close(true); });
  }
}

size_t WebSocketConn::Queued() {
  std::shared_lock lk(mutex_);
  return wch_ ? wch_->Size() : 0;
}

// Enters with lk holding mutex_. When it does the closing it returns with lk released; when
// already closed it leaves lk held for the caller's scope to release. conn_ is kept, so String can
// still name the last connection.
errs::Error WebSocketConn::closeLocked(std::unique_lock<std::shared_mutex>& lk, bool notify) {
  if (closed_) return {};
  closed_ = true;
  auto link = conn_;
  if (link) link->current = false;
  auto q = std::move(wch_);
  wch_.reset();
  // Released before the queue and link are stopped, so neither step runs with mutex_ held.
  lk.unlock();
  if (q) q->Close();
  if (link) link->Shutdown();
  if (notify) {
    // The notice gets its own thread, so a handler that reconnects from it does not run inside
    // whoever called Close.
    spawn([](std::shared_ptr<WebSocketConn> self) { self->dispatch(packet::ConnClosedNotice()); });
  }
  return {};
}

errs::Error WebSocketConn::Close(bool notify) {
  std::unique_lock lk(mutex_);
  return closeLocked(lk, notify);
}

bool WebSocketConn::closeIfCurrent(const std::shared_ptr<Link>& link, const std::shared_ptr<SendQueue>& q,
                                   bool notify) {
  std::unique_lock lk(mutex_);
  // Compared and closed under one lock; otherwise Connect could slip a new connection in between
  // and that one would be closed instead.
  if (closed_ || conn_ != link || wch_ != q) return false;
  closeLocked(lk, notify);
  return true;
}

// Totals run across reconnects, as Connect does not reset them. The two loads are separate, so the
// pair is not a snapshot of one instant.
std::pair<uint64_t, uint64_t> WebSocketConn::GetUpDownBytes() { return {up_.load(), down_.load()}; }

bool WebSocketConn::IsClosed() {
  std::shared_lock lk(mutex_);
  return closed_;
}

void WebSocketConn::SetHandler(uint16_t cmd, PacketHandler h) {
  std::unique_lock lk(mutex_);
  handler_[cmd] = std::move(h);
  // Raised while the lock is held, so a reader copying the map gets a matching version. It sees
  // the change at its next packet.
  ++handlerVersion_;
}

std::string WebSocketConn::String() {
  std::shared_lock lk(mutex_);
  if (!conn_) return "<nil-conn>";
  return conn_->local + "->" + conn_->remote;
}

}  // namespace service
