#include "lwip/netstack_tcp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lwip/memp.h"
#include "lwip/stats.h"

namespace netstack::detail {

size_t TcpConnImpl::SegmentRoom() const {
  int used = lwip_stats.memp[MEMP_TCP_SEG]->used;
  if (used < MEMP_NUM_TCP_SEG - kSegReserve) return SIZE_MAX;
  if (used >= MEMP_NUM_TCP_SEG - kSegFlagsOnly || pcb_->snd_queuelen >= kSegFewQueued) return 0;
  // Only what the host's window takes now: it goes out at once and its
  // acknowledgement frees the segments again. Data beyond it would wait
  // there for a host that may never read, and a few dozen such
  // connections would hold the whole reserve.
  u32_t queued = pcb_->snd_lbb - pcb_->lastack;
  return pcb_->snd_wnd > queued ? pcb_->snd_wnd - queued : 0;
}

// The bound of handler threads counts on lwIP's pool of connections.
static_assert(kMaxTcpConns == MEMP_NUM_TCP_PCB);

TcpConnImpl::~TcpConnImpl() {
  // Buffers left here belong to no lwIP structure: plain heap blocks.
  for (auto* p : rxq_) pbuf_free(p);
  for (auto* p : freeq_) pbuf_free(p);
  gRxHeld -= held_;
  // srcFd_ goes with the member (every end of the connection finished it before).
}

void TcpConnImpl::Attach() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpConnImpl::OnRecv);
  tcp_sent(pcb_, &TcpConnImpl::OnSent);
  tcp_err(pcb_, &TcpConnImpl::OnErr);
  tcp_poll(pcb_, &TcpConnImpl::OnPoll, 1);  // every 500 ms: retries after a full segment pool
  tcp_nagle_disable(pcb_);
  // A host whose reset got lost (a full adapter queue drops it like any
  // packet) says nothing again; a connection that has nothing to send
  // would wait for it for good, and its relay with it. The host answers a
  // probe with a reset once the connection is gone on its side.
  ip_set_option(pcb_, SOF_KEEPALIVE);
  pcb_->keep_idle = kKeepIdleMs;
  pcb_->keep_intvl = kKeepIntervalMs;
  pcb_->keep_cnt = kKeepCount;
  // The handshake offered at most 64 KiB (its window is not scaled),
  // though lwIP notes its whole window as offered: start from what the
  // peer was told.
  size_t max = TCP_WND_MAX(pcb_);
  wnd_ = std::min(kWndStart, max);
  if (pcb_->rcv_wnd == max && wnd_ < max) {
    withheld_ = max - wnd_;
    pcb_->rcv_wnd = pcb_->rcv_ann_wnd = static_cast<tcpwnd_size_t>(wnd_);
    pcb_->rcv_ann_right_edge = pcb_->rcv_nxt + std::min<u32_t>(static_cast<u32_t>(wnd_), 0xffff);
  }
}

errs::Result<size_t> TcpConnImpl::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  if (auto r = WaitReadable(lk)) return *r;
  size_t n = 0;
  while (n < buf.size() && !rxq_.empty()) {
    pbuf* front = rxq_.front();
    size_t take = std::min<size_t>(buf.size() - n, front->tot_len - rxOff_);
    pbuf_copy_partial(front, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(rxOff_));
    n += take;
    Consumed(take);
  }
  FinishReadLocked(lk, n);
  return n;
}

errs::Result<size_t> TcpConnImpl::ReadTo(int fd) {
  std::unique_lock lk(mu_);
  if (auto r = WaitReadable(lk)) return *r;
  // Gather the queued bytes; the buffers stay queued (and owned by this
  // reader) while the write runs unlocked.
  iovec iov[64];
  int cnt = 0;
  size_t total = 0, off = rxOff_;
  for (size_t i = 0; i < rxq_.size() && cnt < 64; i++) {
    for (pbuf* q = rxq_[i]; q && cnt < 64; q = q->next) {
      if (off >= q->len) {
        off -= q->len;
        continue;
      }
      iov[cnt].iov_base = static_cast<uint8_t*>(q->payload) + off;
      iov[cnt].iov_len = q->len - off;
      total += q->len - off;
      off = 0;
      cnt++;
    }
  }
  reading_ = true;
  lk.unlock();
  ssize_t w;
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<size_t>(cnt);
  do {
    w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);  // a closed peer is an error, not a signal
    if (w < 0 && errno == ENOTSOCK) w = ::writev(fd, iov, cnt);
  } while (w < 0 && errno == EINTR);
  int err = errno;
  lk.lock();
  reading_ = false;
  if (closed_) {  // Close came meanwhile and left the buffers to us
    ReleaseAllLocked();
    lk.unlock();
    Schedule();
    return kClosedErr;
  }
  if (w < 0) return errs::Error(std::string("write: ") + std::strerror(err));
  size_t n = static_cast<size_t>(w);
  (void)total;
  size_t left = n;
  while (left > 0 && !rxq_.empty()) {
    size_t take = std::min<size_t>(left, rxq_.front()->tot_len - rxOff_);
    Consumed(take);
    left -= take;
  }
  FinishReadLocked(lk, n);
  return n;
}

void TcpConnImpl::SinkTo(int fd, std::function<void(bool eof)> done) {
  auto self = shared_from_this();
  auto start = [self, fd, done = std::move(done)]() mutable {
    {
      std::lock_guard lk(self->mu_);
      self->sinkFd_ = fd;
    }
    self->sinkDone_ = std::move(done);
    Loop::Instance()->sinks[fd] = self;
    self->QueueSink();
  };
  Loop::Instance()->Post(std::move(start));
}

void TcpConnImpl::SourceFrom(int fd, std::function<void(size_t)> got, std::function<void(bool eof)> done) {
  // A descriptor of our own: the loop's readability events key on it, apart
  // from the sink's writability events on the caller's.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto self = shared_from_this();
  Loop::Instance()->Post([self, own, got = std::move(got), done = std::move(done)]() mutable {
    bool ended;
    {
      std::lock_guard lk(self->mu_);
      ended = self->closed_ || self->dead_ || self->wantShut_;
    }
    base::UniqueFd owned(own);
    if (!owned || !self->pcb_ || ended) {
      if (done) done(false);
      return;
    }
    self->srcFd_ = std::move(owned);
    self->srcGot_ = std::move(got);
    self->srcDone_ = std::move(done);
    Loop::Instance()->sources[own] = self;
    self->PullSource();
  });
}

void TcpConnImpl::SourceReadable() {
  srcWaiting_ = false;
  PullSource();
}

bool TcpConnImpl::PullSource() {
  if (!srcFd_ || srcWaiting_) return false;
  bool ended, queued;
  {
    std::lock_guard lk(mu_);
    ended = closed_ || dead_;
    queued = txBytes_ > 0;  // what lwIP refused before goes first (Pump)
  }
  if (!pcb_ || ended) {
    FinishSource(false);
    return false;
  }
  if (queued) return false;
  auto& buf = Loop::Instance()->sourceBuf;
  if (buf.empty()) buf.resize(kSourceBuf);
  bool wrote = false;
  for (;;) {
    size_t room = SendRoom();
    if (room == 0) break;  // the host's acknowledgements make room, and pull again
    size_t segRoom = SegmentRoom();
    if (segRoom == 0) {
      WaitSegments();
      break;
    }
    room = std::min(room, segRoom);
    ssize_t n = ::recv(srcFd_.get(), buf.data(), std::min(room, buf.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // With much unacknowledged, the host's acknowledgements come soon
      // and pull again: the loop is not woken for every arrival meanwhile.
      if (static_cast<u32_t>(pcb_->snd_lbb - pcb_->lastack) >= kSourceAckPull) break;
      Loop::Instance()->ArmSource(srcFd_.get(), !srcArmed_);
      srcArmed_ = true;
      srcWaiting_ = true;
      break;
    }
    if (n < 0) {
      FinishSource(false);
      break;
    }
    if (n == 0) {  // FIN after the data
      bool shut;
      {
        std::lock_guard lk(mu_);
        wantShut_ = true;
        shut = txBytes_ == 0 && !shutDone_;
        shutDone_ = shutDone_ || shut;
      }
      if (wrote) tcp_output(pcb_);
      wrote = false;
      if (shut) tcp_shutdown(pcb_, 0, 1);
      FinishSource(true);
      break;
    }
    if (srcGot_) srcGot_(static_cast<size_t>(n));
    size_t off = 0, len = static_cast<size_t>(n);
    while (off < len) {
      size_t k = std::min<size_t>(len - off, 0xffff);
      if (tcp_write(pcb_, buf.data() + off, static_cast<u16_t>(k), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      off += k;
      wrote = true;
    }
    if (off < len) {  // lwIP is out of segments: the rest waits in the queue, for Pump
      {
        std::lock_guard lk(mu_);
        txq_.emplace_back(buf.begin() + static_cast<ptrdiff_t>(off), buf.begin() + n);
        txBytes_ += len - off;
      }
      WaitSegments();
      break;
    }
  }
  if (wrote) tcp_output(pcb_);
  if (pcb_) CountTx();
  return wrote;
}

void TcpConnImpl::CountTx() {
  size_t u = Unsettled();
  gTxHeld += static_cast<int64_t>(u) - static_cast<int64_t>(txCounted_);
  txCounted_ = u;
}

void TcpConnImpl::Uncount() {
  gTxHeld -= static_cast<int64_t>(txCounted_);
  txCounted_ = 0;
}

void TcpConnImpl::WaitSegments() {
  if (segWaiting_ || !pcb_) return;
  segWaiting_ = true;
  Loop::Instance()->segWait.push_back(weak_from_this());
}

void TcpConnImpl::SegmentsFreed() {
  segWaiting_ = false;
  (void)PumpThenPull(this);  // the caller holds a reference; an abort is done
}

void Loop::RetrySegWaiters() {
  std::vector<std::weak_ptr<TcpConnImpl>> turn;
  turn.swap(segWait);
  // Each in order: one that finds the pool full again goes back in line
  // (in the same order), and the ones after it still try: one with little
  // queued may go on where bulk data stops.
  for (auto& w : turn)
    if (auto c = w.lock(); c && c->WaitingSegments()) c->SegmentsFreed();
}

void TcpConnImpl::FinishSource(bool eof) {
  if (!srcFd_) return;
  base::UniqueFd fd = std::move(srcFd_);
  Loop::Instance()->DropSource(fd.get(), srcArmed_);
  srcArmed_ = false;
  srcWaiting_ = false;
  fd.reset();
  auto done = std::move(srcDone_);
  srcDone_ = nullptr;
  srcGot_ = nullptr;
  if (done) done(eof);
}

void TcpConnImpl::QueueSink() {
  if (sinkQueued_.exchange(true)) return;
  Loop::Instance()->PushSink(shared_from_this());
}

void TcpConnImpl::SinkSend(std::mutex& core) {
  sinkQueued_ = false;  // data from now on queues the sink again
  bool blocked = false, failed = false, more = false;
  size_t sent = 0;
  for (;;) {
    iovec iov[kSinkIov];
    int cnt = 0, fd;
    {
      std::lock_guard lk(mu_);
      fd = sinkFd_;
      if (fd < 0 || closed_ || rxBytes_ == 0) break;
      if (sent >= kSinkTurn) {  // fair to the other sinks: the rest next turn
        more = true;
        break;
      }
      size_t off = rxOff_;
      for (size_t i = 0; i < rxq_.size() && cnt < kSinkIov; i++) {
        for (pbuf* q = rxq_[i]; q && cnt < kSinkIov; q = q->next) {
          if (off >= q->len) {
            off -= q->len;
            continue;
          }
          iov[cnt].iov_base = static_cast<uint8_t*>(q->payload) + off;
          iov[cnt].iov_len = q->len - off;
          off = 0;
          cnt++;
        }
      }
      sending_ = true;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t w;
    do {
      w = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    int err = errno;
    std::lock_guard lk(mu_);
    sending_ = false;
    if (closed_) {  // Close came meanwhile and left the buffers to us
      ReleaseAllLocked();
      break;
    }
    if (w < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK)
        blocked = true;
      else
        failed = true;
      break;
    }
    size_t left = static_cast<size_t>(w);
    sent += left;
    while (left > 0 && !rxq_.empty()) {
      size_t take = std::min<size_t>(left, rxq_.front()->tot_len - rxOff_);
      Consumed(take);
      left -= take;
    }
  }
  std::lock_guard lk(core);
  Loop::CoreScope scope;
  SinkSettle(blocked, failed);
  if (more) QueueSink();
  Loop::Instance()->EndTurn();
}

void TcpConnImpl::SinkWritable() {
  sinkWaiting_ = false;
  QueueSink();
}

void TcpConnImpl::SinkSettle(bool blocked, bool failed) {
  DrainRecved();
  if (sinkFd_ < 0) return;
  bool eof, ended, pending;
  {
    std::lock_guard lk(mu_);
    eof = rxEof_ && rxBytes_ == 0;
    ended = dead_ || closed_;
    pending = sinkEndPending_;
  }
  if (pending || failed || (ended && !eof)) {
    FinishSink(false);
  } else if (eof) {
    FinishSink(true);
  } else if (blocked) {
    Loop::Instance()->ArmSink(sinkFd_, !sinkArmed_);
    sinkArmed_ = true;
    sinkWaiting_ = true;
  }
}

void TcpConnImpl::FinishSink(bool eof) {
  int fd = sinkFd_;
  if (fd < 0) return;
  {
    std::lock_guard lk(mu_);
    if (sending_) {  // the loop's send is using the descriptor: it ends the sink
      sinkEndPending_ = true;
      return;
    }
    sinkFd_ = -1;
  }
  Loop::Instance()->DropSink(fd, sinkArmed_);
  sinkArmed_ = false;
  sinkWaiting_ = false;
  auto done = std::move(sinkDone_);
  sinkDone_ = nullptr;
  if (done) done(eof);
}

errs::Error TcpConnImpl::Write(std::span<const uint8_t> data) {
  size_t off = WriteNow(data);
  while (off < data.size()) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return txBytes_ < kTxCap || dead_ || closed_; });
    if (closed_) return kClosedErr;
    if (dead_) return errs::Error(errText_);
    if (wantShut_) return errs::Error("write after close-write");
    size_t take = std::min(data.size() - off, kTxCap - txBytes_);
    txq_.emplace_back(data.begin() + off, data.begin() + off + take);
    txBytes_ += take;
    off += take;
    lk.unlock();
    Schedule();
  }
  return {};
}

size_t TcpConnImpl::WriteNow(std::span<const uint8_t> data) {
  size_t taken = 0;
  Loop::Instance()->TryRunNow([&] {
    if (!pcb_) return;
    {
      std::lock_guard lk(mu_);
      if (txBytes_ > 0 || closed_ || dead_ || wantShut_) return;
      while (taken < data.size()) {
        size_t avail = std::min(SendRoom(), SegmentRoom());  // the rest waits in the queue
        if (avail == 0) break;
        size_t n = std::min<size_t>({avail, data.size() - taken, size_t{0xffff}});
        if (tcp_write(pcb_, data.data() + taken, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        taken += n;
      }
    }
    if (taken > 0) {
      tcp_output(pcb_);
      CountTx();
    }
  });
  return taken;
}

errs::Error TcpConnImpl::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return kClosedErr;
    if (dead_) return errs::Error(errText_);
    wantShut_ = true;
  }
  Schedule();
  return {};
}

void TcpConnImpl::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    wantClose_ = true;
    // Unread bytes must be acknowledged first, or lwIP answers a close
    // with a reset and drops what is still queued for sending.
    if (!reading_ && !sending_) ReleaseAllLocked();
  }
  cv_.notify_all();
  Schedule();
}

void TcpConnImpl::Abort() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dead_ = true;
    if (errText_.empty()) errText_ = "connection aborted";
    txq_.clear();
    txBytes_ = 0;
    wantAbort_ = true;
  }
  cv_.notify_all();
  Schedule();
}

void TcpConnImpl::SetReadTimeout(std::chrono::milliseconds t) {
  std::lock_guard lk(mu_);
  readTimeout_ = t;
}

void TcpConnImpl::AbortNow() {
  FinishSink(false);
  FinishSource(false);
  if (!pcb_) return;
  struct tcp_pcb* p = pcb_;
  Detach();
  tcp_abort(p);
  Loop::Instance()->Forget(this);
}

void TcpConnImpl::MarkDead(const std::string& why) {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    if (errText_.empty()) errText_ = why;
  }
  cv_.notify_all();
}

void TcpConnImpl::Service() {
  queued_ = false;
  DrainRecved();
  bool abort, sinkCheck;
  {
    std::lock_guard lk(mu_);
    abort = wantAbort_;
    sinkCheck = closed_ || dead_;
    if (wantClose_ && closeAt_ == 0) closeAt_ = sys_now() + kCloseFlushMs;
  }
  if (sinkCheck && sinkFd_ >= 0) QueueSink();  // the sink learns of the end
  if (sinkCheck) FinishSource(false);
  if (abort) {
    AbortNow();
    return;
  }
  Pump();
}

size_t TcpConnImpl::Unsettled() const {
  // snd_buf itself: tcp_sndbuf() tops out at 64 KiB.
  size_t room = pcb_ ? pcb_->snd_buf : TCP_SND_BUF;
  return room < TCP_SND_BUF ? TCP_SND_BUF - room : 0;
}

size_t TcpConnImpl::SendRoom() {
  if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) return 0;
  CountTx();
  if (gTxHeld > kTxShrinkAbove)
    txCap_ = kTxFloor;
  else if (gTxHeld < kTxGrowBelow && txCap_ < TCP_SND_BUF)
    txCap_ = std::min<size_t>(TCP_SND_BUF, txCap_ * 2);
  // Over its cap a connection has that much unacknowledged or unsent: the
  // acknowledgements pull again.
  if (txCounted_ >= txCap_) return 0;
  return std::min<size_t>(pcb_->snd_buf, txCap_ - txCounted_);
}

bool TcpConnImpl::Overdue(u32_t now) {
  std::lock_guard lk(mu_);
  return closeAt_ != 0 && static_cast<int32_t>(now - closeAt_) >= 0;
}

void TcpConnImpl::Schedule() {
  if (queued_.exchange(true)) return;
  auto self = shared_from_this();  // Service may drop the stack's reference
  if (Loop::Instance()->TryRunNow([&] { self->Service(); })) return;
  Loop::Instance()->PushWork(std::move(self));
}

std::optional<errs::Result<size_t>> TcpConnImpl::WaitReadable(std::unique_lock<std::mutex>& lk) {
  auto ready = [this] { return rxBytes_ > 0 || rxEof_ || dead_ || closed_; };
  if (readTimeout_.count() > 0) {
    if (!cv_.wait_for(lk, readTimeout_, ready))
      return errs::Result<size_t>(errs::Error("i/o timeout", errs::kTimeout));
  } else {
    cv_.wait(lk, ready);
  }
  if (closed_) return errs::Result<size_t>(kClosedErr);
  if (rxBytes_ == 0) {
    if (rxEof_) return errs::Result<size_t>(size_t{0});
    return errs::Result<size_t>(errs::Error(errText_));
  }
  return std::nullopt;
}

void TcpConnImpl::Consumed(size_t take) {
  rxOff_ += take;
  rxBytes_ -= take;
  toRecv_ += take;
  if (rxOff_ == rxq_.front()->tot_len) {
    freeq_.push_back(rxq_.front());
    rxq_.pop_front();
    rxOff_ = 0;
  }
}

void TcpConnImpl::FinishReadLocked(std::unique_lock<std::mutex>& lk, size_t) {
  bool reopen = toRecv_ >= kWndFloor / 2 || rxBytes_ == 0;
  lk.unlock();
  if (reopen) Schedule();
}

void TcpConnImpl::ReleaseAllLocked() {
  toRecv_ += rxBytes_;
  for (auto* p : rxq_) freeq_.push_back(p);
  rxq_.clear();
  rxBytes_ = 0;
  rxOff_ = 0;
}

void TcpConnImpl::Detach() {
  Uncount();
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  tcp_poll(pcb_, nullptr, 0);
  pcb_ = nullptr;
}

void TcpConnImpl::DrainRecved(bool all) {
  size_t took;
  std::vector<pbuf*> done;
  {
    std::lock_guard lk(mu_);
    took = toRecv_;
    toRecv_ = 0;
    done.swap(freeq_);
  }
  for (auto* p : done) pbuf_free(p);
  took = std::min<size_t>(took, static_cast<size_t>(held_));
  held_ -= static_cast<int64_t>(took);
  int64_t held = gRxHeld -= static_cast<int64_t>(took);
  if (!pcb_) return;
  credit_ += took;
  if (all) {
    credit_ += withheld_;
    wnd_ += withheld_;
    withheld_ = 0;
  } else if (held > kShrinkAbove && wnd_ > kWndFloor) {
    size_t cut = std::min(credit_, wnd_ - kWndFloor);
    credit_ -= cut;
    withheld_ += cut;
    wnd_ -= cut;
  } else if (held < kGrowBelow && withheld_ > 0 && took > 0) {
    size_t grow = std::min(withheld_, took);  // doubles per window taken
    credit_ += grow;
    withheld_ -= grow;
    wnd_ += grow;
  }
  if (!all && pcb_->rcv_wnd >= wnd_ / 2 && credit_ < std::min(kRecvedBatch, wnd_ / 4)) return;
  size_t left = credit_;
  credit_ = 0;
  while (left > 0) {
    u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb_, step);
    left -= step;
  }
}

TcpConnImpl::Pumped TcpConnImpl::Pump() {
  if (!pcb_) return Pumped::kOpen;
  bool wrote = false, shut = false, close = false, room = false;
  {
    std::lock_guard lk(mu_);
    bool wasFull = txBytes_ >= kTxCap;
    while (txBytes_ > 0) {
      size_t avail = SendRoom();
      if (avail == 0) break;
      size_t segRoom = SegmentRoom();
      if (segRoom == 0) {
        WaitSegments();
        break;
      }
      avail = std::min(avail, segRoom);
      auto& front = txq_.front();
      size_t n = std::min<size_t>({avail, front.size() - txOff_, size_t{0xffff}});
      err_t e = tcp_write(pcb_, front.data() + txOff_, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) {  // in turn once acknowledgements free segments (or the poll timer)
        WaitSegments();
        break;
      }
      if (e != ERR_OK) {
        dead_ = true;
        errText_ = "tcp write failed";
        break;
      }
      wrote = true;
      txOff_ += n;
      txBytes_ -= n;
      if (txOff_ == front.size()) {
        txq_.pop_front();
        txOff_ = 0;
      }
    }
    room = (wasFull && txBytes_ < kTxCap) || dead_;
    if (txBytes_ == 0 && wantShut_ && !shutDone_) {
      shut = true;
      shutDone_ = true;
    }
    close = txBytes_ == 0 && wantClose_;
  }
  if (room) cv_.notify_all();
  if (wrote) {
    tcp_output(pcb_);
    CountTx();
  }
  if (shut && !close) tcp_shutdown(pcb_, 0, 1);
  if (close) {
    DrainRecved(true);  // the sent callback may get here before the reader's last batch
    FinishSource(false);
    struct tcp_pcb* p = pcb_;
    Detach();
    bool aborted = false;
    if (tcp_close(p) != ERR_OK) {
      tcp_abort(p);
      aborted = true;
    }
    Loop::Instance()->Forget(this);  // may have been the last reference
    return aborted ? Pumped::kAborted : Pumped::kClosed;
  }
  return Pumped::kOpen;
}

err_t TcpConnImpl::OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* c = static_cast<TcpConnImpl*>(arg);
  if (!c) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    {
      std::lock_guard lk(c->mu_);
      c->rxEof_ = true;
    }
    c->cv_.notify_all();
    if (c->sinkFd_ >= 0) c->QueueSink();
    return ERR_OK;
  }
  bool drop, wake = false;
  {
    std::lock_guard lk(c->mu_);
    drop = c->closed_;
    if (!drop) {
      wake = c->rxBytes_ == 0;  // only an empty buffer can have a waiting reader
      c->rxBytes_ += p->tot_len;
      c->held_ += p->tot_len;
      gRxHeld += p->tot_len;
      c->rxq_.push_back(p);  // kept as lwIP delivered it
    }
  }
  if (drop) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  }
  if (c->sinkFd_ >= 0) {
    if (!c->sinkWaiting_) c->QueueSink();  // else the writability event does
  } else if (wake) {
    c->cv_.notify_all();
  }
  return ERR_OK;
}

err_t TcpConnImpl::OnSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* c = static_cast<TcpConnImpl*>(arg);
  if (!c) return ERR_OK;
  c->CountTx();
  auto* loop = Loop::Instance();
  loop->segFreed = true;
  // Connections wait for the segments this acknowledgement freed: this
  // one queues behind them (the turn's end serves them in order) instead
  // of taking the segments first again.
  if (!loop->segWait.empty()) {
    c->WaitSegments();
    return ERR_OK;
  }
  if (c->AckPullWaits()) return ERR_OK;
  return PumpThenPull(c);
}

// Hosts acknowledge every second segment or so. A receive from the source
// for each would make the relay socket answer its far end as often, and
// that peer's sending runs on the thread that feeds the stack: the source
// is read once acknowledgements made room for a full receive, or once
// little is left in flight (later acknowledgements pull, so none is missed).
bool TcpConnImpl::AckPullWaits() {
  if (!pcb_ || !srcFd_ || srcWaiting_) return false;
  {
    std::lock_guard lk(mu_);
    if (txBytes_ > 0 || closed_ || dead_) return false;
  }
  return SendRoom() < kAckPullRoom && Unsettled() >= 2 * kAckPullRoom;
}

err_t TcpConnImpl::OnPoll(void* arg, struct tcp_pcb*) {
  auto* c = static_cast<TcpConnImpl*>(arg);
  if (!c) return ERR_OK;
  return PumpThenPull(c);
}

err_t TcpConnImpl::PumpThenPull(TcpConnImpl* c) {
  switch (c->Pump()) {
    case Pumped::kAborted: return ERR_ABRT;
    case Pumped::kClosed: return ERR_OK;  // c may be gone
    case Pumped::kOpen: break;
  }
  c->PullSource();
  return ERR_OK;
}

void TcpConnImpl::OnErr(void* arg, err_t err) {
  auto* c = static_cast<TcpConnImpl*>(arg);
  if (!c) return;
  c->pcb_ = nullptr;
  c->Uncount();
  c->MarkDead(err == ERR_RST ? "connection reset by peer" : "connection aborted");
  c->FinishSink(false);
  c->FinishSource(false);
  Loop::Instance()->Forget(c);
}

void Loop::EnsureListener(uint16_t port) {
  u32_t now = sys_now();
  if (auto it = listeners_.find(port); it != listeners_.end()) {
    it->second.used = now;
    return;
  }
  if (listeners_.size() >= MEMP_NUM_TCP_PCB_LISTEN) {
    // Accepted connections do not need their listener; a handshake still
    // under way on the evicted port is reset when it completes.
    auto oldest = listeners_.begin();
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
      if (now - it->second.used > now - oldest->second.used) oldest = it;
    tcp_close(oldest->second.pcb);
    listeners_.erase(oldest);
  }
  struct tcp_pcb* pcb = tcp_new();
  if (!pcb) return;
  if (tcp_bind(pcb, IP_ADDR_ANY, port) != ERR_OK) {
    tcp_abort(pcb);
    return;
  }
  struct tcp_pcb* l = tcp_listen(pcb);
  if (!l) {
    tcp_abort(pcb);
    return;
  }
  tcp_arg(l, this);
  tcp_accept(l, &Loop::Accept);
  listeners_[port] = Listener{l, now};
}

err_t Loop::Accept(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* loop = static_cast<Loop*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  std::shared_ptr<TcpHandler> h;
  {
    std::lock_guard lk(loop->regMu);
    h = loop->tcpHandler;
  }
  if (!h || !*h) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto conn = std::make_shared<TcpConnImpl>(pcb, FromLwip(&pcb->remote_ip, pcb->remote_port),
                                            FromLwip(&pcb->local_ip, pcb->local_port));
  conn->Attach();
  loop->conns[conn.get()] = conn;
  loop->tcpCount++;
  Endpoint target = conn->RemoteAddr();
  // Over the bound of handler threads (SpawnSmall logs it) the host gets a
  // reset, as without a handler.
  if (!SpawnSmall([h, conn, target] {
        errs::Error e = (*h)(conn, target);
        if (e) conn->Abort();
      })) {
    conn->AbortNow();
    return ERR_ABRT;
  }
  return ERR_OK;
}

}  // namespace netstack::detail
