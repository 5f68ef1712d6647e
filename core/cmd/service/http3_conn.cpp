/*
 * Carries tunnel packets over one HTTP/3 stream. Connect does the handshake and installs a new
 * stream and send queue together; StartProcess then starts a reader and a writer thread for that
 * pair. Send only queues a packet, the writer encrypts and frames it, and the reader decrypts what
 * arrives and passes it to the handler set for its command. mutex_ guards the stream, the queue,
 * the closed flag and the handlers, and is released before the stream is read, written or closed.
 */
#include "cmd/service/http3_conn.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "cmd/service/handshake.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/framereader/frame_reader.h"
#include "pkg/lifecycle/panic_handler.h"

namespace service {

namespace {

constexpr size_t kWriteBatch = 64;

// The stream as ReadPacket's byte source, read in large pieces so that a
// burst of frames costs one read of the stream, not two per frame. The read
// deadline guards only the start of a frame: a time-out inside one would
// leave the stream mid-frame and every later frame misread, so once a frame
// has begun the read waits (the session's heartbeat check still ends a
// stalled stream). A frame already buffered needs no deadline at all.
class FrameSource : public utils::ByteStream {
 public:
  FrameSource(h3conn::Conn& c, std::chrono::milliseconds idle) : c_(c), idle_(idle), buf_(kBuf) {}
  // Resets only the frame mark. Bytes already buffered stay, since they may hold the start of the
  // next frame.
  void BeginFrame() { started_ = false; }
  // May return fewer bytes than asked for, because it hands out only what one fill left in the
  // buffer. Once it has delivered bytes, started_ makes any further fill in this frame wait
  // without a deadline.
  errs::Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ == end_) {
      if (auto e = Fill()) return e;
    }
    size_t k = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, k);
    pos_ += k;
    started_ = true;
    return k;
  }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  // Call it only with the buffer used up, as it discards the positions first. After a failed read
  // the buffer therefore counts as empty, and the next Read tries the stream again.
  errs::Error Fill() {
    pos_ = end_ = 0;
    if (!started_) {
      // The deadline is a point in time, not a duration, so it must be set anew for each fill at a
      // frame start.
      c_.SetReadDeadline(std::chrono::steady_clock::now() + idle_);
      deadline_ = true;
    } else if (deadline_) {
      c_.SetReadDeadline(std::chrono::steady_clock::time_point::max());
      deadline_ = false;
    }
    auto r = c_.Read(buf_.data(), buf_.size());
    if (!r) return r.error();
    end_ = *r;
    return {};
  }

  // Only a reference: ReaderLoop's own shared pointer keeps the stream alive while this source is
  // in use.
  h3conn::Conn& c_;
  std::chrono::milliseconds idle_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  bool started_ = false;
  bool deadline_ = false;  // a read deadline is set on the stream
};

h3conn::Header ToHeader(const HeaderSet& set) {
  h3conn::Header h;
  for (const auto& [k, v] : set) h.emplace_back(k, v);
  return h;
}

}  // namespace

// ------------------------------------------------------------------ PacketQueue

bool Http3Conn::Queue::TryPush(packet::Packet p, bool* closed) {
  // Never blocks. False means closed or full, and *closed, read under the same lock, tells the two
  // apart for Send.
  bool wake;
  {
    std::lock_guard lk(mu_);
    *closed = closed_;
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(p));
    wake = waiting_;
    // Clearing the flag here means a burst of pushes notifies a sleeping writer once, not once per
    // packet.
    waiting_ = false;
  }
  if (wake) cv_.notify_one();
  return true;
}

// Blocks until there is a packet or the queue is closed. Packets queued before Close are still
// handed out; false comes only once the queue is closed and empty.
bool Http3Conn::Queue::PopAll(std::vector<packet::Packet>* out, size_t max) {
  out->clear();
  std::unique_lock lk(mu_);
  while (!closed_ && q_.empty()) {
    // Set again on each pass, since a push may have cleared it before this thread got to run.
    waiting_ = true;
    cv_.wait(lk);
  }
  if (q_.empty()) return false;
  if (q_.size() <= max) {
    // The swap gives the queue the cleared vector's storage, so the two buffers are reused in
    // turn.
    out->swap(q_);
  } else {
    // With 100 packets queued and max 64, the first 64 move out and 36 stay, in order.
    out->assign(std::make_move_iterator(q_.begin()),
                std::make_move_iterator(q_.begin() + static_cast<long>(max)));
    q_.erase(q_.begin(), q_.begin() + static_cast<long>(max));
  }
  return true;
}

void Http3Conn::Queue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Http3Conn::Queue::Drain() {
  std::lock_guard lk(mu_);
  q_.clear();
}

// ------------------------------------------------------------------ Http3Conn

Http3Conn::Http3Conn(std::shared_ptr<encry::Gob> gob, Options opt)
    : gob_(std::move(gob)), opt_(std::move(opt)) {
  // A value given in the options wins; the settings are asked only when it is absent.
  if (!opt_.serverName)
    opt_.serverName = settings::Get(settings::kTunnelTlsServerName, settings::kDefaultTunnelTlsServerName);
  if (!opt_.caFile) opt_.caFile = settings::Get(settings::kTunnelTlsCa, "");
}

std::shared_ptr<Http3Conn> Http3Conn::NewHttp3Conn(std::shared_ptr<encry::Gob> gob) {
  return NewHttp3Conn(std::move(gob), Options{});
}

std::shared_ptr<Http3Conn> Http3Conn::NewHttp3Conn(std::shared_ptr<encry::Gob> gob, Options opt) {
  return std::shared_ptr<Http3Conn>(new Http3Conn(std::move(gob), std::move(opt)));
}

// The loops hold a shared pointer to this object, so none is still using it here. No closing
// notice is sent, because shared_from_this no longer works in a destructor.
Http3Conn::~Http3Conn() {
  std::shared_ptr<h3conn::Conn> c;
  std::shared_ptr<Queue> q;
  {
    std::unique_lock lk(mutex_);
    c = std::move(conn_);
    q = std::move(wch_);
  }
  if (q) q->Close();
  if (c) c->Close();
}

errs::Error Http3Conn::Connect(const std::string& endpoint, const std::string& user, const std::string& pwd,
                               const std::string& sig, const std::string& token, const std::string& deviceId,
                               const std::string& version, const HeaderSet& headers) {
  // The key must be in place before RunHandshake, whose proof is computed with it.
  if (!user.empty() && !sig.empty()) gob_->SetsharedKey(sig);
  gob_->SetNoCompress(true);
  gob_->SetProtocolVersion(1);

  h3conn::TlsConfig tls;
  tls.server_name = *opt_.serverName;
  tls.insecure_skip_verify = opt_.caFile->empty();
  tls.ca_file = *opt_.caFile;
  h3conn::Client client = h3conn::NewClient(tls);

  HandshakeRequest req{endpoint, user, pwd, sig, token, deviceId, version, headers};
  HandshakeOptions opt;
  opt.digit = '1';
  opt.retryLogLine = "clock skew detected, retry h3 handshake with server time";
  opt.failLogPrefix = "http3 connect fail,";
  opt.logStatus = true;

  std::unique_ptr<h3conn::Conn> got;
  // RunHandshake calls this once, or twice after a 428. A usable stream is left in got, outside
  // the attempt it returns.
  auto attempt = [&](const HeaderSet& h) {
    HandshakeAttempt a;
    auto r = client.Connect(endpoint, opt_.streamLimit, ToHeader(h));
    if (!r.err && r.conn) {
      a.ok = true;
      got = std::move(r.conn);
      return a;
    }
    if (r.resp) {
      a.status = r.resp->status;
      std::string date = r.resp->Get("Date");
      if (!date.empty()) a.date = date;
      r.resp->CloseBody();  // a 200 without a usable stream maps to "server unknown error"
    } else {
      a.cause = r.err;
    }
    return a;
  };
  // A failed handshake returns before the members are touched, so a connection already in place
  // stays as it was.
  if (auto e = RunHandshake(req, *gob_, clockOffsetSeconds_, opt, attempt)) return e;

  std::shared_ptr<h3conn::Conn> old;
  std::shared_ptr<Queue> oldq;
  {
    // Stream, queue and flag change under one lock, so other threads never see the new stream
    // paired with the old queue. The old pair is closed after the lock is released.
    std::unique_lock lk(mutex_);
    old = std::move(conn_);
    oldq = std::move(wch_);
    conn_ = std::shared_ptr<h3conn::Conn>(std::move(got));
    wch_ = std::make_shared<Queue>(opt_.queueCap);
    closed_ = false;
  }
  // The old stream's threads see that it is no longer current and end.
  if (oldq) oldq->Close();
  if (old) old->Close();
  return {};
}

// Call it after a successful Connect: without a stream and queue both loops return at once. Each
// loop gets its own copy, so one left from a replaced connection can be told from the current one.
void Http3Conn::StartProcess() {
  std::shared_ptr<h3conn::Conn> c;
  std::shared_ptr<Queue> q;
  {
    std::shared_lock lk(mutex_);
    c = conn_;
    q = wch_;
  }
  auto self = shared_from_this();
  utils::WaitGroup::Go(threads_, [self, c] { self->ReaderLoop(c); });
  utils::WaitGroup::Go(threads_, [self, q] { self->WriterLoop(q); });
}

// Also waits for a closing notice still being delivered, as CloseTaken starts it in the same
// group.
void Http3Conn::Wait() { threads_->Wait(); }

void Http3Conn::ReaderLoop(std::shared_ptr<h3conn::Conn> c) {
  if (!c) return;
  pthread_setname_np(pthread_self(), "h3c-read");
  utils::RunGuarded([&] {
    FrameSource src(*c, opt_.readIdle);
    encry::Bytes plain;
    for (;;) {
      src.BeginFrame();
      auto r = utils::ReadPacket(src);
      if (!r) {
        if (h3conn::Conn::IsTimeout(r.error())) {
          std::shared_lock lk(mutex_);
          // A time-out can only occur between frames, so reading on is sound, but a closed or
          // replaced stream has to end this thread here.
          if (closed_ || conn_ != c) return;
          ++readRearms_;
          continue;  // a silent server is the heartbeat check's business
        }
        elog::Error("h3c conn read end,status=", r.error().Text());
        return;
      }
      packet::Packet& frame = *r;
      down_ += frame.size();
      std::span<const uint8_t> body(frame.data() + packet::PACKET_HEADER_LEN,
                                    frame.size() - packet::PACKET_HEADER_LEN);
      plain.clear();
      if (gob_->HasSharedKey()) {
        if (auto e = gob_->DecodeDH(body, plain)) {
          {
            static elog::Rare rare(elog::kError);
            rare.Write(elog::Text("解密失敗返回"));
          }
          // A frame that cannot be decrypted is skipped; the stream is still at a frame boundary,
          // so the connection goes on.
          continue;
        }
      } else {
        plain.assign(body.begin(), body.end());
      }
      if (plain.size() >= packet::PACKET_HEADER_LEN) {
        // The first two plain bytes are read as a big-endian length, and what follows that length
        // is cut off: 0x01 0x2C is 300, so 304 bytes shrink to 300. A value shorter than a header
        // or longer than the data is ignored.
        size_t own = static_cast<size_t>(plain[0]) << 8 | plain[1];
        if (own >= packet::PACKET_HEADER_LEN && own <= plain.size()) plain.resize(own);
      }
      packet::Packet p(packet::PACKET_HEADER_LEN + plain.size(), 0);
      // The handler gets a fresh zeroed header holding only this length and the frame's command.
      // The length field has 16 bits, so it is capped at 65535 while the packet keeps its full
      // size.
      packet::SetLen(p, static_cast<uint16_t>(std::min<size_t>(p.size(), 0xffff)));
      packet::SetCmd(p, packet::GetCmd(frame));
      std::copy(plain.begin(), plain.end(), p.begin() + packet::PACKET_HEADER_LEN);
      Dispatch(std::move(p));
    }
  });
  bool current;
  {
    std::shared_lock lk(mutex_);
    current = !closed_ && conn_ == c;
  }
  // The check above only spares a needless call; CloseIfCurrent repeats it under the exclusive
  // lock, where it decides.
  if (current) CloseIfCurrent(c, true);
}

void Http3Conn::WriterLoop(std::shared_ptr<Queue> q) {
  if (!q) return;
  pthread_setname_np(pthread_self(), "h3c-write");
  utils::RunGuarded([&] {
    // What is queued (up to kWriteBatch) goes out per wake-up: encrypted one
    // by one, then written to the stream as one write (headers and payloads
    // back to back). The queue takes new packets meanwhile, so up to
    // kWriteBatch more than its capacity may wait while the stream is slow.
    std::vector<packet::Packet> batch;
    std::vector<encry::Bytes> enc;
    std::vector<std::array<uint8_t, packet::PACKET_HEADER_LEN>> heads;
    std::vector<std::span<const uint8_t>> parts;
    bool end = false;
    while (!end && q->PopAll(&batch, kWriteBatch)) {
      enc.clear();
      heads.clear();
      parts.clear();
      enc.reserve(batch.size());
      heads.reserve(batch.size());
      uint64_t up = 0;
      for (auto& p : batch) {
        if (p.empty()) {
          // An empty packet marks the end: what came before it in the batch is still written, what
          // follows is not.
          end = true;
          break;
        }
        auto e = gob_->EncodeDH(packet::Payload(p));
        if (!e) {
          elog::Error("加密失敗返回");
          end = true;
          break;
        }
        if (e->size() + packet::PACKET_HEADER_LEN > 0xffff) {
          // Len is 16 bits: such a packet cannot be framed.
          elog::Error("h3 frame too large, dropped size=", e->size());
          continue;
        }
        up += e->size();
        // A header is added only after encryption and the size check have passed, so heads[i] and
        // enc[i] belong to the same packet.
        auto& h = heads.emplace_back();
        h.fill(0);
        size_t len = packet::PACKET_HEADER_LEN + e->size();
        // High byte first: a length of 1300 is 0x0514 and is sent as 0x05, 0x14.
        h[0] = static_cast<uint8_t>(len >> 8);
        h[1] = static_cast<uint8_t>(len);
        uint16_t cmd = packet::GetCmd(p);
        h[2] = static_cast<uint8_t>(cmd >> 8);
        h[3] = static_cast<uint8_t>(cmd);
        if (p.size() >= 10) std::copy(p.begin() + 4, p.begin() + 10, h.begin() + 4);  // rule word, DNS
        enc.push_back(std::move(*e));
      }
      // parts only points into heads and enc, so it is filled after both have stopped growing; a
      // reallocation would leave its spans dangling.
      for (size_t i = 0; i < heads.size(); ++i) {
        parts.emplace_back(heads[i].data(), heads[i].size());
        parts.emplace_back(enc[i].data(), enc[i].size());
      }
      if (!parts.empty()) {
        std::shared_ptr<h3conn::Conn> c;
        {
          std::shared_lock lk(mutex_);
          if (closed_ || !conn_) break;
          // The copy keeps the stream alive during the write, which runs without the lock so that
          // Close need not wait for it.
          c = conn_;
        }
        up_ += up;
        if (auto e = c->Write(parts)) {
          // String takes mutex_ itself, so it must be called with the lock released.
          elog::Error(String(), " conn write end,status=", e.Text());
          // Close at once so the session reconnects instead of dropping for 30 s.
          CloseIfCurrent(c, true);
          break;
        }
      }
    }
  });
  // Frees the packets left behind when the loop ended early, since this thread will not pop them.
  q->Drain();
}

void Http3Conn::Send(packet::Packet p) {
  std::shared_ptr<Queue> q;
  {
    std::shared_lock lk(mutex_);
    if (closed_ || !wch_) return;
    q = wch_;
  }
  bool closed = false;
  // Only a full queue counts as a drop; a packet that meets a closed queue is discarded without a
  // count.
  if (q->TryPush(std::move(p), &closed) || closed) return;
  uint64_t n = ++drop_;
  if (n % 100 == 0) elog::Warn("h3 send drop: write channel full, dropped=", n);
}

void Http3Conn::Dispatch(packet::Packet p) {
  uint16_t cmd = packet::GetCmd(p);
  // The handler is held by a shared pointer and called after the lock is released. It may
  // therefore call Send, Close or SetHandler, and stays valid if it is replaced while running.
  std::shared_ptr<const PacketHandler> h;
  {
    std::shared_lock lk(mutex_);
    auto it = handler_.find(cmd);
    if (it != handler_.end()) h = it->second;
  }
  if (!h || !*h) {
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("invalid pkt cmd=", cmd));
    }
    return;
  }
  (*h)(std::move(p), *this);
}

// Expects a stream and queue already taken out of the members, and no lock held. The queue closes
// first, which turns away new packets and wakes the writer.
errs::Error Http3Conn::CloseTaken(std::shared_ptr<h3conn::Conn> c, std::shared_ptr<Queue> q, bool notify) {
  if (q) q->Close();
  errs::Error err;
  if (c) err = c->Close();
  if (notify) {
    auto self = shared_from_this();
    // The notice runs on a thread of its own, so a handler or loop that closes the connection does
    // not re-enter a handler on its own stack.
    utils::WaitGroup::Go(threads_, [self] { self->Dispatch(packet::ConnClosedNotice()); });
  }
  return err;
}

errs::Error Http3Conn::Close(bool notify) {
  std::shared_ptr<h3conn::Conn> c;
  std::shared_ptr<Queue> q;
  {
    std::unique_lock lk(mutex_);
    // Whoever sets closed_ does the closing. A second call returns success and sends no second
    // notice.
    if (closed_) return {};
    closed_ = true;
    c = std::move(conn_);
    q = std::move(wch_);
  }
  return CloseTaken(std::move(c), std::move(q), notify);
}

bool Http3Conn::CloseIfCurrent(const std::shared_ptr<h3conn::Conn>& cur, bool notify) {
  std::shared_ptr<h3conn::Conn> c;
  std::shared_ptr<Queue> q;
  {
    std::unique_lock lk(mutex_);
    // Keeps a loop whose stream has failed from closing the newer one that Connect has since
    // installed.
    if (closed_ || conn_ != cur) return false;
    closed_ = true;
    c = std::move(conn_);
    q = std::move(wch_);
  }
  CloseTaken(std::move(c), std::move(q), notify);
  return true;
}

// The up count is encrypted payload without headers, added just before each write; the down count
// is whole frames, headers included.
std::pair<uint64_t, uint64_t> Http3Conn::GetUpDownBytes() { return {up_.load(), down_.load()}; }

bool Http3Conn::IsClosed() {
  std::shared_lock lk(mutex_);
  return closed_;
}

void Http3Conn::SetHandler(uint16_t cmd, PacketHandler h) {
  std::unique_lock lk(mutex_);
  // Installs a new object instead of changing the old one, which a running Dispatch may still be
  // using.
  handler_[cmd] = std::make_shared<const PacketHandler>(std::move(h));
}

std::string Http3Conn::String() {
  std::shared_lock lk(mutex_);
  if (!conn_) return "<nil-h3conn>";
  return conn_->LocalAddr() + "->" + conn_->RemoteAddr();
}

}  // namespace service
