// The WebSocket transport's link: one TLS WebSocket connection, its I/O
// thread, the read-ahead and the writer. Beast types: included by
// websocket_conn.cpp only.
#pragma once

#include "cmd/service/websocket_conn.h"
#include "cmd/service/ws_frames.h"
#include "base/urls.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/lifecycle/wait_group.h"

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
  std::shared_ptr<utils::WaitGroup> owner;
  // Shared with the I/O thread: a link destroyed on that thread leaves it a
  // live context to return into.
  std::shared_ptr<net::io_context> iocHold = std::make_shared<net::io_context>();
  net::io_context& ioc = *iocHold;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread io;
  ssl::context sslctx{ssl::context::tls_client};
  std::unique_ptr<WsStream> ws;
  std::string local, remote;
  // conn_ == this and not closed; changed under the transport's write lock,
  // read without it on the per-message paths.
  // Own cache line: the I/O thread writes the fields around it per message.
  alignas(64) std::atomic<bool> current{false};
  char currentPad[63] = {};

  // owner: joins the I/O thread when the link is destroyed on that thread
  // (the transport's task count, so that its Wait covers that join too).
  explicit Link(std::shared_ptr<utils::WaitGroup> joiner)
      : owner(std::move(joiner)), work(net::make_work_guard(ioc)) {
    io = std::thread([hold = iocHold] {
      pthread_setname_np(pthread_self(), "ws-io");
      utils::RunGuarded([&] { hold->run(); });
    });
  }
  ~Link() {
    work.reset();
    ioc.stop();
    if (!io.joinable()) return;
    if (io.get_id() != std::this_thread::get_id()) {
      io.join();
      return;
    }
    // Destroyed by a handler on its own I/O thread: the thread holds the
    // context it returns into and ends once that handler returns; a thread
    // of the owner's joins it.
    auto t = std::make_shared<std::thread>(std::move(io));
    try {
      utils::WaitGroup::Go(owner, [t] { t->join(); });
    } catch (...) {
      // No thread to be had: kept unjoined until the process ends rather
      // than ending it here (a joinable std::thread may not be destroyed).
      static std::mutex mu;
      static auto* kept = new std::vector<std::shared_ptr<std::thread>>();
      std::lock_guard lk(mu);
      kept->push_back(std::move(t));
    }
  }

  // Like setting both deadlines to now: pending reads and writes end.
  void Shutdown() {
    net::post(ioc, [this] {
      beast::error_code ec;
      if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
    });
  }

  // A buffer the I/O thread decrypts into; messages that lie whole in one
  // are handed to the reader as views into it, without a copy.
  struct Block {
    static inline std::atomic<int> live{0};  // for tests: every link's
    std::vector<uint8_t> bytes;
    explicit Block(size_t n) : bytes(n) { ++live; }
    ~Block() { --live; }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
  };
  struct ReadResult {
    beast::error_code ec;
    bool timedOut = false;
    bool binary = false;
    std::vector<uint8_t> data;    // a copied message
    std::shared_ptr<Block> hold;  // or one in a block: view points into it
    std::span<const uint8_t> view;
    std::span<const uint8_t> bytes() const { return hold ? view : std::span<const uint8_t>(data); }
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
  // Bytes of the messages in rq (guarded by rmu): with the count, what a
  // sender of large messages can make wait here.
  static constexpr size_t kReadAheadBytes = 4 << 20;
  size_t rqBytes = 0;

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

  // Reading, once the opening handshake is done: large TLS reads into `in`
  // and the frames cut out of it here (the server's frames come unmasked),
  // so that one read hands over many messages. Pings are answered and a
  // close is answered and ends the reading, as the WebSocket stream would.
  // Blocks per link: the reader holding them all pauses reading, as a full
  // read-ahead does. A block is free once only `blocks` holds it; the reader
  // lets go of its holds under rmu, so the I/O thread sees that under rmu.
  static constexpr size_t kInBuf = 256 * 1024;
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kMinRead = 64 * 1024;  // less room than this: the next block
  static constexpr size_t kMessageMax = 16 * 1024 * 1024;
  static inline std::atomic<uint64_t> blockWaits{0};  // for tests: pauses for want of a block
  std::vector<std::shared_ptr<Block>> blocks;         // I/O thread (the holds: see above)
  std::shared_ptr<Block> cur;                         // what reads go into
  std::span<uint8_t> in;
  size_t inAt = 0, inEnd = 0;
  bool msgOpen = false, msgBinary = false, frameFin = false;
  uint64_t frameLeft = 0;  // payload bytes of the current data frame still to come
  std::vector<uint8_t> msg;
  std::deque<ReadResult> ready;  // cut out and not yet handed to the reader
  size_t readyBytes = 0;

  TlsStream& tls() { return ws->next_layer().next_layer(); }

  void doRead() {  // I/O thread
    if (!cur) {
      auto early = ws->next_layer().TakeEarly();
      blocks.push_back(std::make_shared<Block>(std::max(kInBuf, early.size())));
      cur = blocks.back();
      in = std::span<uint8_t>(cur->bytes);
      if (!early.empty()) std::memcpy(in.data(), early.data(), early.size());
      inEnd = early.size();
    }
    reading = true;
    readSince = Clock::now();
    ArmDeadline();
    parse();
  }

  // Cuts what `in` holds into messages, hands them over, then reads more
  // unless the reader is far enough behind.
  void parse() {  // I/O thread
    {
      std::lock_guard lk(rmu);
      rqSeen = rq.size();
      rqBytesSeen = rqBytes;
    }
    beast::error_code ec;
    bool full = false;
    while (!ec && !full) {
      size_t avail = inEnd - inAt;
      if (frameLeft > 0) {
        if (avail == 0) break;
        size_t take = static_cast<size_t>(std::min<uint64_t>(frameLeft, avail));
        msg.insert(msg.end(), in.begin() + static_cast<std::ptrdiff_t>(inAt),
                   in.begin() + static_cast<std::ptrdiff_t>(inAt + take));
        inAt += take;
        frameLeft -= take;
        if (frameLeft == 0 && frameFin) full = messageDone();
        continue;
      }
      if (avail < 2) break;
      const uint8_t* p = in.data() + inAt;
      bool fin = p[0] & 0x80, masked = p[1] & 0x80;
      uint8_t op = p[0] & 0x0f, len7 = p[1] & 0x7f;
      size_t hl = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (avail < hl) break;
      uint64_t len = len7;
      if (len7 == 126) {
        len = (uint64_t{p[2]} << 8) | p[3];
        if (len < 126) ec = websocket::error::bad_size;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        if (len <= 0xffff || (len >> 63)) ec = websocket::error::bad_size;
      }
      if (ec) break;
      if (p[0] & 0x70) {
        ec = websocket::error::bad_reserved_bits;
      } else if (masked) {
        ec = websocket::error::bad_masked_frame;
      } else if (op >= 8) {
        if (op > 10) {
          ec = websocket::error::bad_opcode;
        } else if (!fin) {
          ec = websocket::error::bad_control_fragment;
        } else if (len > 125) {
          ec = websocket::error::bad_control_size;
        } else if (avail < hl + len) {
          break;
        } else {
          std::span<const uint8_t> body(p + hl, static_cast<size_t>(len));
          inAt += hl + static_cast<size_t>(len);
          ec = control(op, body);
        }
        continue;
      } else if (op == 0 ? !msgOpen : op > 2) {
        ec = op == 0 ? websocket::error::bad_continuation : websocket::error::bad_opcode;
      } else if (op != 0 && msgOpen) {
        ec = websocket::error::bad_data_frame;
      } else if (len > kMessageMax || (op == 0 ? msg.size() : 0) + len > kMessageMax) {
        ec = websocket::error::message_too_big;
      }
      if (ec) break;
      if (op != 0 && fin && avail >= hl + len) {  // whole here: a view, no copy
        inAt += hl;
        ReadResult r;
        r.binary = op == 2;
        r.hold = cur;
        r.view = std::span<const uint8_t>(in.data() + inAt, static_cast<size_t>(len));
        inAt += static_cast<size_t>(len);
        full = addReady(std::move(r));
        continue;
      }
      if (op != 0) {
        msgOpen = true;
        msgBinary = op == 2;
        if (!ioSpare.empty()) {
          msg = std::move(ioSpare.back());
          ioSpare.pop_back();
        }
        msg.clear();
      }
      inAt += hl;
      frameLeft = len;
      frameFin = fin;
      if (len == 0 && fin) full = messageDone();
    }
    if (ec) return readFailed(ec, true);
    if (!full && !room()) {
      full = true;
      ++blockWaits;
    }
    handOver(full);
    if (full) return;
    tls().async_read_some(net::buffer(in.data() + inEnd, in.size() - inEnd),
                          [this](beast::error_code e, size_t n) {
                            if (e) return readFailed(e, false);
                            inEnd += n;
                            parse();
                          });
  }

  // Room for the next read: in the current block, at its front when the
  // reader holds nothing of it (what is left is at most a frame header, a
  // control frame or the start of a frame), else in a free block; false
  // when every block is held.
  bool room() {  // I/O thread
    std::shared_ptr<Block> next;
    bool mine;
    {
      std::lock_guard lk(rmu);
      mine = cur.use_count() == 2;  // only blocks and cur: nothing of it is out
      if (!mine && in.size() - inEnd < kMinRead) {
        for (auto& b : blocks) {
          if (b.use_count() == 1) {
            next = b;
            break;
          }
        }
      }
    }
    if (mine) {
      if (inAt > 0) std::memmove(in.data(), in.data() + inAt, inEnd - inAt);
    } else if (in.size() - inEnd >= kMinRead) {
      return true;  // on behind what is out
    } else {
      if (!next && blocks.size() < kBlocks) {
        blocks.push_back(std::make_shared<Block>(kInBuf));
        next = blocks.back();
      }
      if (!next) return false;
      std::memcpy(next->bytes.data(), in.data() + inAt, inEnd - inAt);
      cur = std::move(next);
    }
    inEnd -= inAt;
    inAt = 0;
    in = std::span<uint8_t>(cur->bytes);
    return true;
  }

  // A finished data message joins the ones cut out; true when the reader
  // has enough waiting for now.
  // The reader only takes from rq: what parse saw there at its start bounds
  // it without a lock per message.
  size_t rqSeen = 0, rqBytesSeen = 0;
  bool messageDone() {  // I/O thread
    msgOpen = false;
    ReadResult r;
    r.binary = msgBinary;
    r.data = std::move(msg);
    msg = {};
    return addReady(std::move(r));
  }
  bool addReady(ReadResult r) {  // I/O thread
    readyBytes += r.bytes().size();
    ready.push_back(std::move(r));
    return rqSeen + ready.size() >= kReadAhead || rqBytesSeen + readyBytes >= kReadAheadBytes;
  }

  // What was cut out goes to the reader with one lock and one wake-up.
  void handOver(bool pause) {  // I/O thread
    if (ready.empty() && !pause) return;
    if (!ready.empty()) readSince = Clock::now();  // the idle limit runs from here
    bool wake;
    {
      std::lock_guard lk(rmu);
      for (auto& r : ready) rq.push_back(std::move(r));
      rqBytes += readyBytes;
      wake = readerWaits && !rq.empty();
      if (pause) {
        readPaused = true;
        reading = false;
      }
      if (ioSpare.empty()) ioSpare.swap(rspare);
    }
    ready.clear();
    readyBytes = 0;
    if (wake) rcv.notify_one();
  }

  beast::error_code control(uint8_t op, std::span<const uint8_t> body) {  // I/O thread
    if (op == 10) return {};                                              // pong
    if (op == 9) {
      sendControl(0x8A, body);
      return {};
    }
    // Close: answered with its code, then reading ends.
    if (body.size() == 1) return websocket::error::bad_close_size;
    uint8_t code[2] = {0x03, 0xE8};  // 1000 when the peer gave none
    if (body.size() >= 2) std::memcpy(code, body.data(), 2);
    sendControl(0x88, code);
    return websocket::error::closed;
  }

  void sendControl(uint8_t first, std::span<const uint8_t> body) {  // I/O thread
    std::vector<uint8_t> payload(body.begin(), body.end());
    uint8_t head[14];
    size_t h = ws_detail::MakeFrame(first, payload, head);
    std::vector<uint8_t> frame(head, head + h);
    frame.insert(frame.end(), payload.begin(), payload.end());
    q->PushControl(frame);
    Kick();
  }

  void readFailed(beast::error_code ec, bool protocol) {  // I/O thread
    if (protocol && ec != websocket::error::closed) {
      uint16_t c = ec == websocket::error::message_too_big ? websocket::close_code::too_big
                                                           : websocket::close_code::protocol_error;
      uint8_t code[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
      sendControl(0x88, code);
    }
    reading = false;
    ReadResult r;
    r.ec = ec;
    r.timedOut = idleFired;
    ready.push_back(std::move(r));
    bool wake;
    {
      std::lock_guard lk(rmu);
      for (auto& x : ready) rq.push_back(std::move(x));
      readEnded = true;
      wake = readerWaits;
    }
    ready.clear();
    if (wake) rcv.notify_one();
  }

  // Everything that arrived, at least one message (blocks until then).
  // spent: message buffers the caller is done with, kept for reuse so that
  // the two threads do not hand memory to each other's allocator.
  // held: blocks of messages the caller is done with, let go here.
  void ReadAll(std::chrono::milliseconds idleLimit, std::deque<ReadResult>& out,
               std::vector<std::vector<uint8_t>>& spent, std::vector<std::shared_ptr<Block>>& held) {
    std::unique_lock lk(rmu);
    while (!spent.empty() && rspare.size() < kReadAhead) {
      rspare.push_back(std::move(spent.back()));
      spent.pop_back();
    }
    spent.clear();
    held.clear();
    for (auto& r : out) r.hold.reset();  // what the caller left untaken
    out.clear();
    if (!readStarted) {
      readStarted = true;
      idle = idleLimit;
      net::post(ioc, [this] { doRead(); });
    }
    // Paused for want of a block: the ones let go above may be enough.
    if (rq.empty()) resumeLocked();
    readerWaits = true;
    rcv.wait(lk, [&] { return !rq.empty(); });
    readerWaits = false;
    out.swap(rq);
    rqBytes = 0;
    resumeLocked();
  }
  // As ReadAll's start, for a reader that stops: its holds go under rmu.
  void LetGo(std::deque<ReadResult>& out, std::vector<std::shared_ptr<Block>>& held) {
    std::lock_guard lk(rmu);
    held.clear();
    out.clear();
  }
  void resumeLocked() {
    if (!readPaused || readEnded) return;
    readPaused = false;
    net::post(ioc, [this] {
      reading = true;
      readSince = Clock::now();
      ArmDeadline();
      parse();
    });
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
