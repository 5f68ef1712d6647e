// The only file that holds Beast and Asio stream types.
#include "cmd/controller/http_server.h"

#include "cmd/controller/speedtest.h"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/controller/request_handler.h"
#include "cmd/local/websocket_conn.h"
#include "pkg/anyvalue/anyvalue.h"
#include "pkg/elog/elog.h"
#include "pkg/lifecycle/panic_handler.h"

namespace controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const char kForbiddenPage[] =
    "<html>\n<head><title>403 Forbidden</title></head>\n<body bgcolor=\"white\">\n"
    "<center><h1>403 Forbidden</h1></center>\n<hr><center>nginx/1.10.3</center>\n</body>\n</html>";
static_assert(sizeof(kForbiddenPage) - 1 == 161);

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Addr(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// The WebSocket of one link. The stream lives on the connection's own
// io_context thread; the link's reader and writer threads hand it work and
// wait for the result, with at most one read and one write in flight.
struct WsState {
  std::shared_ptr<asio::io_context> ioc;
  websocket::stream<tcp::socket> ws;
  std::mutex mu;
  bool closed = false;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::string remote, local;
  WsState(std::shared_ptr<asio::io_context> c, tcp::socket s)
      : ioc(std::move(c)), ws(std::move(s)), guard(asio::make_work_guard(*ioc)) {}
};

errs::Error FromEc(const beast::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return errs::Error("EOF", errs::kEOF);
  if (ec == websocket::error::closed) return errs::Error("websocket: close 1000 (normal)", errs::kClosed);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return errs::Error("use of closed network connection", errs::kClosed);
  return errs::Error(ec.message());
}

class BeastTransport : public local::WsTransport {
 public:
  explicit BeastTransport(std::shared_ptr<WsState> s) : s_(std::move(s)) {}
  ~BeastTransport() override { Close(); }

  errs::Result<Message> ReadMessage() override {
    auto p = std::make_shared<std::promise<errs::Result<Message>>>();
    auto f = p->get_future();
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return errs::Error("use of closed network connection", errs::kClosed);
      asio::post(*s_->ioc, [s = s_, p, buf = std::make_shared<beast::flat_buffer>()] {
        s->ws.async_read(*buf, [s, p, buf](beast::error_code ec, size_t) {
          if (ec) return p->set_value(FromEc(ec));
          p->set_value(Message{s->ws.got_text(), beast::buffers_to_string(buf->data())});
        });
      });
    }
    return f.get();
  }

  errs::Error WriteBinary(std::string_view data) override {
    auto p = std::make_shared<std::promise<errs::Error>>();
    auto f = p->get_future();
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return errs::Error("use of closed network connection", errs::kClosed);
      asio::post(*s_->ioc, [s = s_, p, d = std::make_shared<std::string>(data)] {
        s->ws.async_write(asio::buffer(*d), [p, d](beast::error_code ec, size_t) {
          p->set_value(ec ? FromEc(ec) : errs::Error());
        });
      });
    }
    return f.get();
  }

  // Closes the connection itself, as the link's Close does: pending reads
  // and writes end with an error.
  errs::Error Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    asio::post(*s_->ioc, [s = s_] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(s->ws);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      s->guard.reset();
    });
    return {};
  }
  std::string RemoteAddr() override { return s_->remote; }
  std::string LocalAddr() override { return s_->local; }

 private:
  std::shared_ptr<WsState> s_;
};

using Request = http::request<http::string_body>;

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The body's length must be plain (RFC 9112 section 6): no transfer coding
// but chunked alone, not in HTTP/1.0, never beside a Content-Length, and one
// Content-Length of digits only.
bool FramingSound(const Request& req) {
  size_t te = 0, cl = 0;
  for (const auto& f : req) {
    if (f.name() == http::field::transfer_encoding) {
      ++te;
      if (!IEquals(Trim(std::string_view(f.value().data(), f.value().size())), "chunked")) return false;
    } else if (f.name() == http::field::content_length) {
      ++cl;
      std::string_view v = Trim(std::string_view(f.value().data(), f.value().size()));
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
  }
  if (te > 1 || cl > 1 || (te && cl)) return false;
  return te == 0 || req.version() >= 11;
}

using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// A log line for something a client can repeat at will: the first one, then
// at most one every 10 s with the count since.
class RareLog {
 public:
  explicit RareLog(std::string what) : what_(std::move(what)) {}
  void Hit() { rare_.WriteCounted(what_); }

 private:
  std::string what_;
  elog::Rare rare_{elog::kWarn};
};

}  // namespace

// The open connections of one server. Each has a phase and a deadline; one
// reaper thread shuts down the socket of a connection past its deadline (its
// blocked read or write then fails and its thread ends). A session removes
// its entry before its socket is closed, so a descriptor the table holds is
// always still open.
//
// Connections wait in a queue for a worker thread; a worker serves one after
// another until the queue is empty. There are at most cap + kSpare workers:
// a connection cut to make room keeps its worker while it ends, and a flood
// of connects must not outrun those ends with new threads. A new connection
// then waits for the first worker to come free, and the accept goes on.
class ConnTable {
 public:
  enum Phase { kRequest, kBusy, kLink };
  using Job = std::function<void(uint64_t id)>;

  explicit ConnTable(size_t cap) : cap_(cap), reaper_([this] { utils::RunGuarded([&] { Reap(); }); }) {}
  ~ConnTable() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reaper_.join();
  }

  // Makes room by cutting the connection that has waited longest for its
  // request; none when every connection is being served.
  // The job runs the connection's session (which removes the entry).
  // *start_worker: a new worker must be started for it (to run Work()).
  std::optional<uint64_t> Add(int fd, Clock::duration limit, Job job, bool* start_worker) {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    if (live_ >= cap_) {
      uint64_t oldest_id = 0;
      Entry* oldest = nullptr;
      for (auto& [id, e] : entries_)
        if (!e.cut && e.phase == kRequest && (!oldest || e.since < oldest->since)) {
          oldest = &e;
          oldest_id = id;
        }
      if (!oldest) return std::nullopt;
      evicted_.Hit();
      auto q =
          std::find_if(queue_.begin(), queue_.end(), [&](const auto& p) { return p.first == oldest_id; });
      if (q != queue_.end()) {
        // Not taken by a worker yet: it goes at once (the entry first, then
        // the socket the job holds).
        --live_;
        entries_.erase(oldest_id);
        queue_.erase(q);
      } else {
        CutLocked(*oldest);
      }
    }
    auto now = Clock::now();
    uint64_t id = next_++;
    entries_.emplace(id, Entry{fd, kRequest, now, now + limit, false});
    ++live_;
    queue_.emplace_back(id, std::move(job));
    *start_worker = workers_ < cap_ + kSpare;
    if (*start_worker) ++workers_;
    cv_.notify_all();
    return id;
  }

  // A worker's loop: the queued connections one after another, until none waits.
  void Work() {
    for (;;) {
      Job job;
      uint64_t id = 0;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          --workers_;
          return;
        }
        id = queue_.front().first;
        job = std::move(queue_.front().second);
        queue_.pop_front();
      }
      job(id);
    }
  }

  // A worker could not be started: what it would have served goes, unless
  // another worker is left to serve it.
  void WorkerFailed() {
    std::lock_guard lk(mu_);
    if (--workers_ > 0) return;
    for (auto& [id, job] : queue_) {
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        if (!it->second.cut) --live_;
        entries_.erase(it);
      }
    }
    queue_.clear();
  }

  void Set(uint64_t id, Phase p, std::optional<Clock::duration> limit) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto now = Clock::now();
    it->second.phase = p;
    it->second.since = now;
    it->second.deadline = limit ? now + *limit : Clock::time_point::max();
    cv_.notify_all();
  }

  // Stop: every connection is cut, and none is taken any more.
  void CutAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, e] : entries_)
      if (!e.cut) CutLocked(e);
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.cut) --live_;
    entries_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    Phase phase;
    Clock::time_point since, deadline;
    bool cut;
  };

  void CutLocked(Entry& e) {
    e.cut = true;
    --live_;
    ::shutdown(e.fd, SHUT_RDWR);
  }

  void Reap() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto& [id, e] : entries_) {
        if (e.cut || e.phase == kLink) continue;
        if (e.deadline <= now) {
          CutLocked(e);
          late_.Hit();
        } else {
          next = std::min(next, e.deadline);
        }
      }
      cv_.wait_until(lk, next);
    }
  }

  static constexpr size_t kSpare = 4;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool closed_ = false;  // after CutAll
  size_t cap_;
  size_t live_ = 0;  // entries not cut
  size_t workers_ = 0;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::deque<std::pair<uint64_t, Job>> queue_;  // accepted, not yet taken by a worker
  RareLog evicted_{"http: connection limit reached, closed the connection waiting longest for its request"};
  RareLog late_{"http: closed a connection whose request or answer did not finish in time"};
  std::thread reaper_;  // last: starts once the rest is built
};

namespace {

class Session {
 public:
  Session(HttpServer* srv, interfaces::ProcessHandler* h, int port, std::shared_ptr<asio::io_context> ioc,
          tcp::socket s, std::function<void()>* exit_action, std::shared_ptr<ConnTable> table, uint64_t id,
          const HttpLimits& limits, utils::WaitGroup* hooks)
      : srv_(srv),
        hooks_(hooks),
        h_(h),
        port_(port),
        ioc_(std::move(ioc)),
        sock_(std::move(s)),
        exit_action_(exit_action),
        table_(std::move(table)),
        id_(id),
        limits_(limits) {}
  // Before the socket member closes: the table must not hold its descriptor.
  ~Session() { table_->Remove(id_); }

  void Run() {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      beast::error_code ec;
      if (!first) table_->Set(id_, ConnTable::kRequest, limits_.headerLimit);
      http::read_header(sock_, buf, parser, ec);
      if (!ec && !FramingSound(parser.get())) {
        // Where the body ends is unclear: what follows must not run as a
        // request of its own.
        table_->Set(id_, ConnTable::kBusy, limits_.serveLimit);
        writeBadRequest("400 Bad Request", ec);
        break;
      }
      if (!ec && !parser.is_done()) {
        table_->Set(id_, ConnTable::kRequest, limits_.bodyLimit);
        http::read(sock_, buf, parser, ec);
      }
      table_->Set(id_, ConnTable::kBusy, limits_.serveLimit);
      if (ec) {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          Response r{http::status::payload_too_large, 11};
          r.set(http::field::connection, "close");
          r.prepare_payload();
          http::write(sock_, r, ec);
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::connection_reset) {
          writeBadRequest("400 Bad Request", ec);
        }
        break;
      }
      Request req = parser.release();
      // HTTP/1.1 requires the field; HTTP/1.0 clients may leave it out.
      if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
        writeBadRequest("400 Bad Request: missing required Host header", ec);
        break;
      }
      if (Serve(req)) return;  // the socket went to a client link
      if (!keep_ || !req.keep_alive()) break;
    }
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  void writeBadRequest(const char* text, beast::error_code& ec) {
    Response r{http::status::bad_request, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set(http::field::connection, "close");
    r.body() = text;
    r.prepare_payload();
    http::write(sock_, r, ec);
  }
  void Write(Response& r) {
    r.keep_alive(keep_);
    r.prepare_payload();
    beast::error_code ec;
    http::write(sock_, r, ec);
    if (ec) keep_ = false;
  }

  void Plain(int status, std::string body, const Request& req) {
    Response r{static_cast<http::status>(status), req.version()};
    if (!body.empty()) r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body);
    Write(r);
  }

  void Forbidden(const Request& req) {
    Response r{http::status::forbidden, req.version()};
    r.set(http::field::server, "nginx/1.10.3");
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.body() = kForbiddenPage;
    Write(r);
  }

  static std::string_view Header(const Request& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  }
  static std::optional<std::string_view> OptHeader(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  // Returns true when the connection became a client link.
  bool Serve(const Request& req) {
    keep_ = req.keep_alive();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query =
        target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
    auto sec = req.find("Sec-Fetch-Site");
    RequestOrigin o{OptHeader(req, http::field::host), OptHeader(req, http::field::origin),
                    sec == req.end() ? std::nullopt
                                     : std::optional<std::string_view>(
                                           std::string_view(sec->value().data(), sec->value().size()))};
    if (!RequestAllowed(o, port_)) {
      Forbidden(req);
      return false;
    }
    if (path == "/") return Upgrade(req);
    if (path == "/check") {
      Plain(200, QueryValue(query, "version") == "1.1.5" ? "ok" : "", req);
    } else if (path == "/getPub") {
      interfaces::Reply r;
      h_->SendPub(r);
      Plain(r.status, r.body, req);
    } else if (path == "/time") {
      Plain(200, srv_->TimeStr(), req);
    } else if (path == "/uilog") {
      UiLog(req);
    } else if (path == "/speedtest") {
      // The probe touches no runtime state: it needs nothing of the handler.
      std::string method(req.method_string());
      Response r{http::status::ok, req.version()};
      r.set(http::field::content_type, "application/json");
      r.body() = HandleSpeedTest(method, target, req.body());
      Write(r);
    } else if (path == "/exit") {
      keep_ = false;
      Plain(200, "OK", req);  // written completely before the shutdown starts
      if (*exit_action_) (*exit_action_)();
    } else {
      Forbidden(req);
    }
    return false;
  }

  static std::string QueryValue(std::string_view q, std::string_view key) {
    while (!q.empty()) {
      size_t amp = q.find_first_of("&");
      std::string_view kv = q.substr(0, amp);
      q = amp == std::string_view::npos ? "" : q.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string k = Unescape(kv.substr(0, eq));
      if (k == key) return eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
    }
    return "";
  }
  static std::string Unescape(std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+')
        o += ' ';
      else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else
        o += s[i];
    }
    return o;
  }

  void UiLog(const Request& req) {
    if (req.method_string() != "POST") return Forbidden(req);
    std::string_view body = req.body();
    if (body.size() > 32768) body = body.substr(0, 32768);  // read limit
    anyvalue::AnyValue v;
    if (v.UnmarshalJSON(body)) return Plain(400, "", req);
    std::string f[4];  // level, timestamp, location, message
    static const char* names[] = {"level", "timestamp", "location", "message"};
    if (auto* m = v.AsMap()) {
      for (const auto& [k, val] : *m) {
        for (int i = 0; i < 4; ++i) {
          if (!IEquals(k, names[i])) continue;
          if (val.IsNull()) break;
          if (!std::holds_alternative<std::string>(val.Raw())) return Plain(400, "", req);
          // An exact name wins over one that differs in case.
          if (k == names[i] || f[i].empty()) f[i] = val.AsStr();
        }
      }
    } else if (!v.IsNull()) {
      return Plain(400, "", req);
    }
    if (f[3].empty()) return Plain(204, "", req);
    LogUILine(f[0], f[1], f[2], f[3]);
    Plain(200, "OK", req);
  }

  bool Upgrade(const Request& req) {
    auto* hooks = dynamic_cast<interfaces::UiReconnectHandler*>(h_);
    if (hooks) hooks->BeforeUIConnected();
    std::string why;
    if (req.method() != http::verb::get)
      why = "websocket: the client is not using the websocket protocol: request method is not GET";
    else if (!websocket::is_upgrade(req))
      why =
          "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
    else if (auto origin = OptHeader(req, http::field::origin)) {
      // The upgrader's own rule: the Origin's host must be the Host.
      std::string_view o = *origin;
      auto p = o.find("://");
      std::string_view ohost = p == std::string_view::npos ? o : o.substr(p + 3);
      ohost = ohost.substr(0, ohost.find('/'));
      if (!IEquals(ohost, Header(req, http::field::host)))
        why = "websocket: request origin not allowed by Upgrader.CheckOrigin";
    }
    if (!why.empty()) {
      elog::Error("upgrade http request to ws fail", errs::Error(why));
      Response r{
          why.find("origin") != std::string::npos ? http::status::forbidden : http::status::bad_request,
          req.version()};
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.body() = "Bad Request";
      keep_ = false;
      Write(r);
      return false;
    }
    // A client link lives as long as the client wants; the one link that
    // counts replaces the one before it.
    table_->Set(id_, ConnTable::kLink, std::nullopt);
    std::string remote, localaddr;
    beast::error_code ec;
    remote = Addr(sock_.remote_endpoint(ec));
    localaddr = Addr(sock_.local_endpoint(ec));
    auto st = std::make_shared<WsState>(ioc_, std::move(sock_));
    st->remote = remote;
    st->local = localaddr;
    st->ws.set_option(websocket::permessage_deflate{});
    st->ws.binary(true);
    st->ws.accept(req, ec);
    if (ec) {
      elog::Error("upgrade http request to ws fail", FromEc(ec));
      return true;
    }
    elog::Info("UI connected ", remote);
    auto conn = local::WebSocketConn::NewWebSocketConn(std::make_unique<BeastTransport>(st), h_);
    h_->OnConnected(conn);
    if (hooks) hooks_->Go([hooks] { hooks->OnUIConnected(); });
    conn->Start();
    ioc_->run();  // this connection's thread now drives the stream
    return true;
  }

  HttpServer* srv_;
  utils::WaitGroup* hooks_;  // the server's: it waits for them before it goes
  interfaces::ProcessHandler* h_;
  int port_;
  std::shared_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
  std::function<void()>* exit_action_;
  std::shared_ptr<ConnTable> table_;
  uint64_t id_;
  HttpLimits limits_;
  bool keep_ = true;
};

std::string NowStr() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

bool RequestAllowed(const RequestOrigin& r, int port) {
  std::string p = std::to_string(port);
  if (r.host && !IEquals(*r.host, "127.0.0.1:" + p) && !IEquals(*r.host, "localhost:" + p)) return false;
  if (r.sec_fetch_site && !IEquals(*r.sec_fetch_site, "none") && !IEquals(*r.sec_fetch_site, "same-origin"))
    return false;
  if (r.origin && !IEquals(*r.origin, "http://127.0.0.1:" + p) &&
      !IEquals(*r.origin, "http://localhost:" + p))
    return false;
  return true;
}

HttpServer::HttpServer(interfaces::ProcessHandler* handler) : handler_(handler), timeStr_(NowStr()) {
  exit_action_ = [h = handler_] { ShutdownAndExit(h, std::chrono::seconds(8)); };
}

HttpServer::~HttpServer() {
  Stop();
  workers_.Wait();
  hooks_.Wait();
}

void HttpServer::Stop() {
  std::shared_ptr<ConnTable> table;
  {
    std::lock_guard lk(stopMu_);
    stopped_ = true;
    // Ends the blocked accept (with EINVAL); the descriptor stays Listen's.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    table = table_.lock();
  }
  if (table) table->CutAll();
}

std::unique_ptr<HttpServer> NewHttpServer(interfaces::ProcessHandler* handler) {
  return std::make_unique<HttpServer>(handler);
}

errs::Error HttpServer::Listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errs::Error("listen tcp " + addr + ": missing port in address");
  beast::error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  int port = std::atoi(addr.c_str() + colon + 1);
  if (ec || port <= 0 || port > 65535) return errs::Error("listen tcp " + addr + ": invalid address");
  asio::io_context ioc;
  tcp::acceptor acc(ioc);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) return errs::Error("listen tcp " + addr + ": bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error("listen tcp " + addr + ": listen: " + ec.message());
  // No program the core starts may inherit the port.
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  const HttpLimits limits = limits_;
  auto table = std::make_shared<ConnTable>(limits.maxConnections);
  {
    std::lock_guard lk(stopMu_);
    if (stopped_) return errs::Error("http: Server closed");
    listenFd_ = acc.native_handle();
    table_ = table;
  }
  // Before the acceptor closes: Stop must not shut a reused number.
  struct Unlisten {
    HttpServer* s;
    ~Unlisten() {
      std::lock_guard lk(s->stopMu_);
      s->listenFd_ = -1;
    }
  } unlisten{this};
  if (on_listening_) on_listening_();
  RareLog refused(
      "http: connection limit reached and every connection is being served, refused a connection");
  auto backoff = std::chrono::milliseconds(5);
  auto pause = [&](const std::string& why) {
    elog::Error("http: Accept error: ", why, "; retrying in ", backoff.count(), "ms");
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  };
  for (;;) {
    // Each connection's own io_context needs descriptors too (its reactor):
    // when they run out, that is the same passing failure as in accept.
    std::shared_ptr<asio::io_context> cioc;
    std::optional<tcp::socket> made;
    try {
      cioc = std::make_shared<asio::io_context>();
      made.emplace(*cioc);
    } catch (const std::exception& e) {
      pause(e.what());
      continue;
    }
    tcp::socket& s = *made;
    acc.accept(s, ec);
    if (ec) {
      {
        std::lock_guard lk(stopMu_);
        if (stopped_) return errs::Error("http: Server closed");
      }
      bool temporary =
          ec.category() == boost::system::system_category() && AcceptErrorIsTemporary(ec.value());
      if (!temporary) return errs::Error("accept tcp " + addr + ": " + ec.message());
      pause(ec.message());
      continue;
    }
    ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
    const int fd = s.native_handle();
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    // The job holds the only socket: a connection dropped from the queue is
    // closed with it.
    ConnTable::Job job = [this, port, cioc, table = std::weak_ptr<ConnTable>(table), limits,
                          sock](uint64_t id) {
      auto t = table.lock();
      if (!t) return;
      utils::RunGuarded([&] {
        Session sess(this, handler_, port, cioc, std::move(*sock), &exit_action_, t, id, limits, &hooks_);
        sess.Run();
      });
    };
    bool start_worker = false;
    if (!table->Add(fd, limits.headerLimit, std::move(job), &start_worker)) {
      refused.Hit();
      sock->close(ec);
      continue;
    }
    if (start_worker) {
      try {
        workers_.Go([table] { table->Work(); });
      } catch (const std::system_error& e) {
        // No thread to be had: the connection goes, the listener stays.
        table->WorkerFailed();
        pause(e.what());
        continue;
      }
    }
    backoff = std::chrono::milliseconds(5);
  }
}

bool AcceptErrorIsTemporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    // Linux hands errors of a connection that died in the queue to accept.
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

}  // namespace controller
