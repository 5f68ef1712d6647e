// The WebSocket transport's link: one TLS WebSocket connection, its I/O
// thread, the read-ahead and the writer. Beast types: included by
// websocket_conn.cpp only.
#pragma once

#include "cmd/service/websocket_conn.h"
#include "cmd/service/ws_frames.h"
#include "base/urls.h"
#include "pkg/lifecycle/panic_handler.h"

namespace service {

using WsStream = websocket::stream<ws_detail::QueuedWriteStream<TlsStream>>;

struct WebSocketConn::SendQueue : ws_detail::FrameQueue {
  using FrameQueue::FrameQueue;
};

namespace ws_detail {

struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path = "/";
  bool literal = false;
  bool ok = false;
};

inline Target ParseEndpoint(const std::string& url) {
  Target t;
  auto parts = urls::Split(url, "/?");
  if (parts.fault != urls::Fault::kNone) return t;
  if (!parts.rest.empty())
    t.path = parts.rest[0] == '?' ? "/" + std::string(parts.rest) : std::string(parts.rest);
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

inline std::string EndpointText(const tcp::endpoint& e) {
  std::string a = e.address().to_string();
  if (e.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(e.port());
}

}  // namespace ws_detail

struct WebSocketConn::Link {
  // First member: counts the link until everything else of it is gone.
  struct Count {
    static inline std::atomic<int> live{0};
    Count() { ++live; }
    ~Count() { --live; }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
  } count;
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
  bool idleFired = false;                     // I/O thread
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
  void ReadAll(std::chrono::milliseconds idleLimit, std::deque<ReadResult>& out,
               std::vector<std::vector<uint8_t>>& spent) {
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

}  // namespace service
