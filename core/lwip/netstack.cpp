// lwIP is single-threaded here (NO_SYS): every lwIP call runs under one
// stack lock. A thread that brings work (the pump with a packet, a handler
// that wrote or read) runs it at once when the lock is free, so the common
// case costs no thread hop; otherwise it hands the work to the loop thread
// (packets by pointer, connections marked once), which sleeps in poll() on
// an eventfd that producers only signal when they find its queue empty, so
// a busy loop takes many items per wake-up. The loop also runs the timers. TCP payload stays in the pbufs lwIP
// delivered until the handler reads it; the receive window is only reopened
// (in batches) when the handler has taken the bytes, so a slow reader slows
// its sender instead of filling memory. UDP is taken before lwIP's UDP layer
// by a raw PCB, so that datagrams to any address and port form flows.
#include "lwip/netstack.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/ipv4/ipv4.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

extern "C" void brimo_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::fflush(stderr);
  std::abort();
}

// Only lwIP calls it, so always under the stack lock; not thread_local,
// because every thread of the process would carry the generator's 5 KB.
extern "C" unsigned int brimo_lwip_rand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return gen();
}

namespace netstack {

std::string Endpoint::IPString() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string Endpoint::String() const { return IPString() + ":" + std::to_string(port); }

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) { return ipv4::Checksum(data, initial); }

void SpawnSmall(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {  // out of threads: a normal thread is still better than none
    std::unique_ptr<std::function<void()>> f(heap);
    std::thread(std::move(*f)).detach();
  }
}

// Input buffers are PBUF_RAM pbufs: with MEM_LIBC_MALLOC their allocation
// and release are malloc/free, safe on any thread.
InBuf::InBuf(size_t capacity) {
  if (capacity > 0 && capacity <= 0xffff)
    p_ = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(capacity), PBUF_RAM);
}
InBuf::~InBuf() {
  if (p_) pbuf_free(static_cast<pbuf*>(p_));
}
InBuf& InBuf::operator=(InBuf&& o) noexcept {
  if (this != &o) {
    if (p_) pbuf_free(static_cast<pbuf*>(p_));
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}
uint8_t* InBuf::data() { return p_ ? static_cast<uint8_t*>(static_cast<pbuf*>(p_)->payload) : nullptr; }
size_t InBuf::capacity() const { return p_ ? static_cast<pbuf*>(p_)->len : 0; }

namespace {

constexpr size_t kTxCap = 512 * 1024;  // bytes queued per connection before Write blocks
constexpr size_t kRecvedBatch = 64 * 1024;  // window reopened in steps of this (or when drained)
// Receive windows: a connection starts with a small one and grows it while
// little received data waits in the stack (process-wide), and gives it back
// down to the floor while much does; so one fast stream gets the whole
// window and a hundred streams into a slow proxy cannot fill memory.
constexpr size_t kWndStart = 64 * 1024;
constexpr size_t kWndFloor = 32 * 1024;
constexpr int64_t kGrowBelow = 4 * 1024 * 1024;    // held bytes under which windows grow
constexpr int64_t kShrinkAbove = 8 * 1024 * 1024;  // and over which they shrink
constexpr int kSinkIov = 256;               // segments per send to a sink
constexpr size_t kSinkTurn = 1024 * 1024;   // bytes one sink sends per loop turn
constexpr size_t kUdpPending = 64;
constexpr size_t kMtu = 1500;
constexpr u32_t kCloseFlushMs = 30000;
constexpr size_t kTrimAfter = 4 * 1024 * 1024;  // bytes held by the stack that make a bulk transfer  // a closed connection's unsent data waits this long at most

const errs::Error kClosedErr("use of closed network connection");

// Received bytes the stack holds for all connections (not yet taken).
std::atomic<int64_t> gRxHeld{0};


Endpoint FromLwip(const ip_addr_t* a, u16_t port) {
  Endpoint e;
  std::memcpy(e.ip.data(), &ip_2_ip4(a)->addr, 4);
  e.port = port;
  return e;
}

class TcpConnImpl;
class UdpFlowImpl;

class Loop {
 public:
  Loop() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    lwip_init();
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, 10, 255, 255, 254);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    netif_add(&nif_, &ip, &mask, &gw, nullptr, &Loop::NetifInit, ip4_input);
    netif_set_default(&nif_);
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
    udp_ = raw_new(IP_PROTO_UDP);
    raw_bind(udp_, IP_ADDR_ANY);
    raw_recv(udp_, &Loop::UdpRecv, this);
    std::thread([this] { Run(); }).detach();
  }

  void Post(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = IdleLocked();
      tasks_.push_back(std::move(fn));
    }
    if (wake) Wake();
  }

  // Runs fn under the stack lock now if nobody holds it.
  template <class F>
  bool TryRunNow(F&& fn) {
    if (inCore_) return false;  // called back from inside the stack: queue it
    std::unique_lock lk(core_, std::try_to_lock);
    if (!lk) return false;
    CoreScope scope;
    Refresh();
    fn();
    return true;
  }

  // Marks the thread as holding the stack lock.
  struct CoreScope {
    CoreScope() { inCore_ = true; }
    ~CoreScope() { inCore_ = false; }
  };
  static thread_local bool inCore_;

  // Packets keep their order: whoever holds the stack lock takes the
  // queued ones first (a reordered segment would look like a loss to the
  // host's sender and halve its rate).
  void PushInput(pbuf* p) {
    if (TryRunNow([&] {
          TakeQueuedInput();
          Input(p);
        }))
      return;
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = IdleLocked();
      input_.push_back(p);
      inputQueued_ = input_.size();
    }
    if (wake) Wake();
  }

  void PushSink(std::shared_ptr<TcpConnImpl> c) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = IdleLocked();
      sinkq_.push_back(std::move(c));
    }
    if (wake) Wake();
  }

  void PushWork(std::shared_ptr<TcpConnImpl> c) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = IdleLocked();
      work_.push_back(std::move(c));
    }
    if (wake) Wake();
  }

  // --- registrations (any thread)
  std::mutex regMu;
  std::shared_ptr<TcpHandler> tcpHandler;
  std::shared_ptr<UdpHandler> udpHandler;
  std::shared_ptr<OutputFn> output;

  std::atomic<uint64_t> outputGen{1};  // bumped by every registration

  std::shared_ptr<OutputFn> Output() {
    std::lock_guard lk(regMu);
    return output;
  }

  // --- live objects
  std::unordered_map<TcpConnImpl*, std::shared_ptr<TcpConnImpl>> conns;  // under the stack lock
  std::atomic<size_t> tcpCount{0};
  std::mutex flowMu;
  std::map<uint64_t, std::shared_ptr<UdpFlowImpl>> flows;

  void Input(pbuf* p);
  void TakeQueuedInput() {  // under the stack lock
    if (inputQueued_.load(std::memory_order_acquire) == 0) return;
    std::vector<pbuf*> queued;
    {
      std::lock_guard lk(mu_);
      queued.swap(input_);
      inputQueued_ = 0;
    }
    for (auto* q : queued) Input(q);
  }
  void SinksReady(const std::vector<int>& fds);
  void Forget(TcpConnImpl* c);
  void CloseAllNow();
  void SweepDeadlines();

 private:
  // Producers signal only the transition from nothing to do to something.
  bool IdleLocked() const {
    return tasks_.empty() && input_.empty() && work_.empty() && sinkq_.empty() && !ackFlush_;
  }
  void Refresh() {  // under the stack lock
    uint64_t g = outputGen.load(std::memory_order_acquire);
    if (g != outGen_) {
      outGen_ = g;
      out_ = Output();
    }
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run();

  static err_t NetifInit(struct netif* n) {
    n->name[0] = 'b';
    n->name[1] = 't';
    n->output = &Loop::NetifOutput;
    n->mtu = kMtu;
    n->flags = 0;
    return ERR_OK;
  }

  static err_t NetifOutput(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    auto* loop = Instance();
    if (!loop->out_) return ERR_OK;
    if (!p->next) {  // the usual case: headers and data in one buffer
      const auto* pkt = static_cast<const uint8_t*>(p->payload);
      if (loop->HoldAck(pkt, p->len)) return ERR_OK;
      (*loop->out_)(std::span<const uint8_t>(pkt, p->len));
      return ERR_OK;
    }
    thread_local std::vector<uint8_t> buf;
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    (*loop->out_)(std::span<const uint8_t>(buf.data(), buf.size()));
    return ERR_OK;
  }

  // Pure acknowledgements wait for the end of the loop's turn, and a newer
  // one of the same connection replaces the one waiting: a fast sender is
  // acknowledged every few segments instead of every second one, and the
  // pump does not run the host's processing of each. Any other packet of
  // that connection carries the newer acknowledgement itself. Under the
  // stack lock; true when pkt was kept (or made obsolete).
  struct HeldAck {
    uint8_t key[12];  // addresses and ports
    uint8_t pkt[40];
  };
  std::vector<HeldAck> acks_;

  bool HoldAck(const uint8_t* pkt, size_t len) {
    if (len < 40 || pkt[0] != 0x45 || pkt[9] != IP_PROTO_TCP) return false;
    if (len == 40 && (pkt[32] >> 4) == 5 && pkt[33] == 0x10 && (pkt[6] & 0x3f) == 0 && pkt[7] == 0) {
      for (auto& h : acks_) {
        if (std::memcmp(h.key, pkt + 12, 8) == 0 && std::memcmp(h.key + 8, pkt + 20, 4) == 0) {
          std::memcpy(h.pkt, pkt, 40);
          return true;
        }
      }
      if (acks_.size() >= 256) FlushAcks();
      HeldAck h;
      std::memcpy(h.key, pkt + 12, 8);
      std::memcpy(h.key + 8, pkt + 20, 4);
      std::memcpy(h.pkt, pkt, 40);
      acks_.push_back(h);
      if (acks_.size() == 1) QueueAckFlush();
      return true;
    }
    if (acks_.empty()) return false;
    for (size_t i = 0; i < acks_.size(); i++) {
      auto& h = acks_[i];
      if (std::memcmp(h.key, pkt + 12, 8) != 0 || std::memcmp(h.key + 8, pkt + 20, 4) != 0) continue;
      if (!(pkt[33] & 0x10)) (*out_)(std::span<const uint8_t>(h.pkt, 40));  // no ACK on this one
      acks_[i] = acks_.back();
      acks_.pop_back();
      break;
    }
    return false;
  }

 public:
  void FlushAcks() {  // under the stack lock
    if (acks_.empty()) return;
    std::vector<HeldAck> all;
    all.swap(acks_);
    if (out_)
      for (auto& h : all) (*out_)(std::span<const uint8_t>(h.pkt, 40));
  }

  void QueueAckFlush() {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = IdleLocked();
      ackFlush_ = true;
    }
    if (wake) Wake();
  }

 private:
  static u8_t UdpRecv(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*);
  static err_t Accept(void* arg, struct tcp_pcb* pcb, err_t err);
  void EnsureListener(uint16_t port);

 public:
  static Loop* Instance() {
    static Loop* loop = new Loop();  // lives for the process, like lwIP's globals
    return loop;
  }

 private:
  int wake_ = -1;
  int ep_ = -1;  // the wake-up handle and the sinks that wait for room

 public:
  // Under the stack lock: sinks by descriptor, for their writability events.
  std::unordered_map<int, std::weak_ptr<TcpConnImpl>> sinks;
  // Waits (once) until fd can take more; first: not yet in the set.
  void ArmSink(int fd, bool first) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.fd = fd;
    epoll_ctl(ep_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }
  void DropSink(int fd, bool added) {
    if (added) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    sinks.erase(fd);
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  std::vector<pbuf*> input_;
  std::atomic<size_t> inputQueued_{0};  // input_.size(), read without mu_
  std::vector<std::shared_ptr<TcpConnImpl>> work_;
  std::vector<std::shared_ptr<TcpConnImpl>> sinkq_;  // sinks with bytes to send
  bool ackFlush_ = false;                             // acknowledgements wait
  std::mutex core_;                // the stack lock: every lwIP call runs under it
  std::shared_ptr<OutputFn> out_;  // under the stack lock; the registered output function
  uint64_t outGen_ = 0;
  struct netif nif_ {};
  struct raw_pcb* udp_ = nullptr;
  std::unordered_map<uint16_t, struct tcp_pcb*> listeners_;
  u32_t lastSweep_ = 0;
  bool bulk_ = false;  // much was held at a sweep since the last trim
};

// ---------------------------------------------------------------- TCP

class TcpConnImpl final : public TcpConn, public std::enable_shared_from_this<TcpConnImpl> {
 public:
  TcpConnImpl(struct tcp_pcb* pcb, Endpoint local, Endpoint remote) : pcb_(pcb), local_(local), remote_(remote) {}
  ~TcpConnImpl() override {
    // Buffers left here belong to no lwIP structure: plain heap blocks.
    for (auto* p : rxq_) pbuf_free(p);
    for (auto* p : freeq_) pbuf_free(p);
    gRxHeld -= held_;
  }

  // Stack lock held: wire the lwIP callbacks.
  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpConnImpl::OnRecv);
    tcp_sent(pcb_, &TcpConnImpl::OnSent);
    tcp_err(pcb_, &TcpConnImpl::OnErr);
    tcp_poll(pcb_, &TcpConnImpl::OnPoll, 1);  // every 500 ms: retries after a full segment pool
    tcp_nagle_disable(pcb_);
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

  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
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

  errs::Result<size_t> ReadTo(int fd) override {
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

  void SinkTo(int fd, std::function<void(bool eof)> done) override {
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

  // Any thread: the loop sends what is queued to the sink on its next turn,
  // so the thread that brought the data (the pump) goes on reading while
  // the loop sends many segments with one call.
  void QueueSink() {
    if (sinkQueued_.exchange(true)) return;
    Loop::Instance()->PushSink(shared_from_this());
  }

  // The loop thread, without the stack lock: sends what is queued to the
  // sink without waiting, then settles the window and the sink's end under
  // the stack lock. The buffers stay queued (and the descriptor in use)
  // while a send runs unlocked; a FinishSink meanwhile is left to us.
  void SinkSend(std::mutex& core) {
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
  }

  // Stack lock held: the sink has room again.
  void SinkWritable() {
    sinkWaiting_ = false;
    QueueSink();
  }

  // Stack lock held: reopens the window by what was sent, ends the sink or
  // waits for room.
  void SinkSettle(bool blocked, bool failed) {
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

  // Stack lock held.
  void FinishSink(bool eof) {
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

  errs::Error Write(std::span<const uint8_t> data) override {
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

  // When nothing waits before data and the stack lock is free, the bytes
  // go straight into lwIP's segments: the caller's buffer is copied once,
  // not first into the queue. Returns the bytes taken; the rest (and every
  // error) goes the queued way.
  size_t WriteNow(std::span<const uint8_t> data) {
    size_t taken = 0;
    Loop::Instance()->TryRunNow([&] {
      if (!pcb_) return;
      {
        std::lock_guard lk(mu_);
        if (txBytes_ > 0 || closed_ || dead_ || wantShut_) return;
        while (taken < data.size()) {
          size_t avail = SendRoom();
          if (avail == 0) break;
          size_t n = std::min<size_t>({avail, data.size() - taken, size_t{0xffff}});
          if (tcp_write(pcb_, data.data() + taken, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
          taken += n;
        }
      }
      if (taken > 0) tcp_output(pcb_);
    });
    return taken;
  }

  errs::Error CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return kClosedErr;
      if (dead_) return errs::Error(errText_);
      wantShut_ = true;
    }
    Schedule();
    return {};
  }

  void Close() override {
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

  void Abort() override {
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

  void SetReadTimeout(std::chrono::milliseconds t) override {
    std::lock_guard lk(mu_);
    readTimeout_ = t;
  }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

  // Stack lock held.
  void AbortNow() {
    FinishSink(false);
    if (!pcb_) return;
    struct tcp_pcb* p = pcb_;
    Detach();
    tcp_abort(p);
    Loop::Instance()->Forget(this);
  }

  void MarkDead(const std::string& why) {
    {
      std::lock_guard lk(mu_);
      dead_ = true;
      if (errText_.empty()) errText_ = why;
    }
    cv_.notify_all();
  }

  // Stack lock held: everything other threads asked for since the last turn.
  void Service() {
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
    if (abort) {
      AbortNow();
      return;
    }
    Pump();
  }

  // Stack lock held: bytes lwIP holds for sending (queued and unacknowledged).
  // (lwIP may count a little over its buffer right after the handshake.)
  size_t Unsettled() const {
    size_t room = pcb_ ? tcp_sndbuf(pcb_) : TCP_SND_BUF;
    return room < TCP_SND_BUF ? TCP_SND_BUF - room : 0;
  }

  // Stack lock held: what may go into lwIP's send buffer now.
  size_t SendRoom() const {
    if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) return 0;
    return tcp_sndbuf(pcb_);
  }

  // Stack lock held: a closed connection whose data did not drain in time.
  bool Overdue(u32_t now) {
    std::lock_guard lk(mu_);
    return closeAt_ != 0 && static_cast<int32_t>(now - closeAt_) >= 0;
  }

 private:
  // Never called under mu_: service runs now when the stack lock is free.
  void Schedule() {
    if (queued_.exchange(true)) return;
    auto self = shared_from_this();  // Service may drop the stack's reference
    if (Loop::Instance()->TryRunNow([&] { self->Service(); })) return;
    Loop::Instance()->PushWork(std::move(self));
  }

  // Under mu_: waits for data, end of stream or an end. Returns what Read
  // returns when there is nothing to read (0 at end of stream), or none
  // when bytes are queued.
  std::optional<errs::Result<size_t>> WaitReadable(std::unique_lock<std::mutex>& lk) {
    auto ready = [this] { return rxBytes_ > 0 || rxEof_ || dead_ || closed_; };
    if (readTimeout_.count() > 0) {
      if (!cv_.wait_for(lk, readTimeout_, ready)) return errs::Result<size_t>(errs::Error("i/o timeout"));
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

  void Consumed(size_t take) {  // under mu_
    rxOff_ += take;
    rxBytes_ -= take;
    toRecv_ += take;
    if (rxOff_ == rxq_.front()->tot_len) {
      freeq_.push_back(rxq_.front());
      rxq_.pop_front();
      rxOff_ = 0;
    }
  }

  void FinishReadLocked(std::unique_lock<std::mutex>& lk, size_t) {
    bool reopen = toRecv_ >= kWndFloor / 2 || rxBytes_ == 0;
    lk.unlock();
    if (reopen) Schedule();
  }

  void ReleaseAllLocked() {  // under mu_
    toRecv_ += rxBytes_;
    for (auto* p : rxq_) freeq_.push_back(p);
    rxq_.clear();
    rxBytes_ = 0;
    rxOff_ = 0;
  }

  void Detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_poll(pcb_, nullptr, 0);
    pcb_ = nullptr;
  }

  // Stack lock held: free what the reader took and reopen the window by
  // it, sized as above; all: the whole window (before a close, which lwIP
  // answers with a reset otherwise). Small amounts wait while the window
  // is still wide: each reopening costs the host an acknowledgement.
  void DrainRecved(bool all = false) {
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

  // Stack lock held: move queued bytes into lwIP as its send buffer allows.
  // Returns true when it had to abort the PCB (callbacks then answer ERR_ABRT).
  bool Pump() {
    if (!pcb_) return false;
    bool wrote = false, shut = false, close = false, room = false;
    {
      std::lock_guard lk(mu_);
      bool wasFull = txBytes_ >= kTxCap;
      while (txBytes_ > 0) {
        size_t avail = SendRoom();
        if (avail == 0) break;
        auto& front = txq_.front();
        size_t n = std::min<size_t>({avail, front.size() - txOff_, size_t{0xffff}});
        err_t e = tcp_write(pcb_, front.data() + txOff_, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
        if (e == ERR_MEM) break;  // the sent callback or the poll timer retries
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
    if (wrote) tcp_output(pcb_);
    if (shut && !close) tcp_shutdown(pcb_, 0, 1);
    if (close) {
      DrainRecved(true);  // the sent callback may get here before the reader's last batch
      struct tcp_pcb* p = pcb_;
      Detach();
      bool aborted = false;
      if (tcp_close(p) != ERR_OK) {
        tcp_abort(p);
        aborted = true;
      }
      Loop::Instance()->Forget(this);
      return aborted;
    }
    return false;
  }

  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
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

  static err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
    auto* c = static_cast<TcpConnImpl*>(arg);
    return c && c->Pump() ? ERR_ABRT : ERR_OK;
  }

  static err_t OnPoll(void* arg, struct tcp_pcb*) {
    auto* c = static_cast<TcpConnImpl*>(arg);
    return c && c->Pump() ? ERR_ABRT : ERR_OK;
  }

  // lwIP has freed the PCB already.
  static void OnErr(void* arg, err_t err) {
    auto* c = static_cast<TcpConnImpl*>(arg);
    if (!c) return;
    c->pcb_ = nullptr;
    c->MarkDead(err == ERR_RST ? "connection reset by peer" : "connection aborted");
    c->FinishSink(false);
    Loop::Instance()->Forget(c);
  }

  struct tcp_pcb* pcb_;  // under the stack lock
  int sinkFd_ = -1;  // written under the stack lock and mu_, read under either
  bool sinkArmed_ = false, sinkWaiting_ = false;  // under the stack lock, as the two below
  std::function<void(bool)> sinkDone_;
  const Endpoint local_, remote_;
  std::atomic<bool> queued_{false}, sinkQueued_{false};
  // Under the stack lock: the window's size, the part of lwIP's window not
  // offered, bytes taken but not yet offered again; held_: bytes of this
  // connection counted in gRxHeld.
  size_t wnd_ = 0, withheld_ = 0, credit_ = 0;
  int64_t held_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pbuf*> rxq_;
  std::vector<pbuf*> freeq_;  // read to the end; freed by the loop
  size_t rxOff_ = 0, rxBytes_ = 0, toRecv_ = 0;
  bool rxEof_ = false, reading_ = false, sending_ = false, sinkEndPending_ = false;
  std::deque<std::vector<uint8_t>> txq_;
  size_t txOff_ = 0, txBytes_ = 0;
  bool wantShut_ = false, shutDone_ = false, wantClose_ = false, wantAbort_ = false;
  bool dead_ = false, closed_ = false;
  u32_t closeAt_ = 0;
  std::string errText_;
  std::chrono::milliseconds readTimeout_{0};
};

thread_local bool Loop::inCore_ = false;

void Loop::Run() {
  pthread_setname_np(pthread_self(), "lwip-loop");
  std::vector<std::function<void()>> tasks;
  std::vector<pbuf*> input;
  std::vector<std::shared_ptr<TcpConnImpl>> work, sinks;
  for (;;) {
    bool idle;
    {
      std::lock_guard lk(mu_);
      idle = IdleLocked();
    }
    // A busy turn only polls, so that sinks waiting for room are not
    // starved by a steady stream of other work.
    int ms = 0;
    if (idle) {
      u32_t sleep;
      {
        std::lock_guard core(core_);
        sleep = sys_timeouts_sleeptime();
      }
      ms = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 250 : static_cast<int>(std::min<u32_t>(sleep, 250));
    }
    epoll_event evs[64];
    int n = epoll_wait(ep_, evs, 64, ms);
    std::vector<int> ready;
    for (int i = 0; i < n; i++) {
      if (evs[i].data.fd == wake_) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      } else {
        ready.push_back(evs[i].data.fd);
      }
    }
    {
      std::lock_guard core(core_);
      CoreScope scope;
      {  // taken under the stack lock, so that no newer packet overtakes these
        std::lock_guard lk(mu_);
        tasks.swap(tasks_);
        input.swap(input_);
        inputQueued_ = 0;
        work.swap(work_);
        sinks.swap(sinkq_);
        ackFlush_ = false;
      }
      Refresh();
      SinksReady(ready);
      for (auto& t : tasks) t();
      for (auto* p : input) Input(p);
      for (auto& c : work) c->Service();
      sys_check_timeouts();
      SweepDeadlines();
      FlushAcks();
    }
    // Sends to sinks run without the stack lock: the pump keeps feeding
    // the stack meanwhile.
    for (auto& c : sinks) c->SinkSend(core_);
    tasks.clear();
    input.clear();
    work.clear();  // references dropped outside the stack lock
    sinks.clear();
  }
}

void Loop::SinksReady(const std::vector<int>& fds) {
  for (int fd : fds) {
    auto it = sinks.find(fd);
    if (it == sinks.end()) continue;
    if (auto c = it->second.lock()) c->SinkWritable();
  }
}

void Loop::SweepDeadlines() {
  u32_t now = sys_now();
  if (now - lastSweep_ < 1000) return;
  lastSweep_ = now;
  std::vector<std::shared_ptr<TcpConnImpl>> overdue;
  size_t tx = 0;
  for (auto& [raw, c] : conns) {
    if (c->Overdue(now)) overdue.push_back(c);
    tx += c->Unsettled();
  }
  size_t held = tx + static_cast<size_t>(std::max<int64_t>(gRxHeld.load(), 0));
  // Bulk transfers leave the heap large and scattered over the threads'
  // arenas; once they are over, it goes back to the system, so that the
  // many small connections after them do not stack on top of it.
  if (held > kTrimAfter) {
    bulk_ = true;
  } else if (bulk_ && held < kTrimAfter / 16) {
    bulk_ = false;
    malloc_trim(0);
  }
  for (auto& c : overdue) {
    c->MarkDead("connection aborted");
    c->AbortNow();
  }
}

void Loop::Forget(TcpConnImpl* c) {
  if (conns.erase(c) > 0) tcpCount--;
}

void Loop::EnsureListener(uint16_t port) {
  if (listeners_.count(port)) return;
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
  listeners_[port] = l;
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
  SpawnSmall([h, conn, target] {
    errs::Error e = (*h)(conn, target);
    if (e) conn->Abort();
  });
  return ERR_OK;
}

// ---------------------------------------------------------------- UDP

uint64_t FlowKey(const Endpoint& e) {
  uint32_t ip;
  std::memcpy(&ip, e.ip.data(), 4);
  return (uint64_t(ip) << 16) | e.port;
}

class UdpFlowImpl final : public UdpFlow, public std::enable_shared_from_this<UdpFlowImpl> {
 public:
  UdpFlowImpl(Endpoint local, std::shared_ptr<UdpHandler> h) : local_(local), handler_(std::move(h)) {}

  errs::Error WriteFrom(std::span<const uint8_t> data, const Endpoint& src) override {
    if (closed_) return kClosedErr;
    if (data.size() > 65507) return errs::Error("datagram too large");
    auto out = Loop::Instance()->Output();
    if (!out) return errs::Error("no output function");
    static std::atomic<uint16_t> ident{1};
    uint16_t id = ident++;
    if (data.size() + 28 <= kMtu) {
      auto pkt = ipv4::BuildUdp(src.ip, src.port, local_.ip, local_.port, data, id);
      if ((*out)(pkt) <= 0) return errs::Error("packet lost on output");
      return {};
    }
    // UDP header + payload, then cut into fragments.
    std::vector<uint8_t> udp(8 + data.size());
    if (!data.empty()) std::memcpy(udp.data() + 8, data.data(), data.size());
    ipv4::WriteUdpHeader(udp.data(), src.ip, src.port, local_.ip, local_.port,
                         std::span<const uint8_t>(udp).subspan(8));
    const size_t maxFrag = (kMtu - 20) & ~size_t{7};
    std::vector<uint8_t> pkt;
    for (size_t off = 0; off < udp.size(); off += maxFrag) {
      size_t n = std::min(maxFrag, udp.size() - off);
      bool more = off + n < udp.size();
      pkt.resize(20 + n);
      ipv4::WriteHeader(pkt.data(), ipv4::Header{src.ip, local_.ip, ipv4::kUDP, 64, id,
                                                 static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0)),
                                                 static_cast<uint16_t>(pkt.size())});
      std::memcpy(pkt.data() + 20, udp.data() + off, n);
      if ((*out)(pkt) <= 0) return errs::Error("packet lost on output");
    }
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto* loop = Loop::Instance();
    std::lock_guard lk(loop->flowMu);
    auto it = loop->flows.find(FlowKey(local_));
    if (it != loop->flows.end() && it->second.get() == this) loop->flows.erase(it);
  }

  Endpoint LocalAddr() const override { return local_; }

  // Stack side: one datagram of this flow.
  void Deliver(std::span<const uint8_t> data, const Endpoint& target) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (connecting_) {
      if (pending_.size() < kUdpPending) pending_.push_back({std::vector<uint8_t>(data.begin(), data.end()), target});
      return;
    }
    handler_->ReceiveTo(shared_from_this(), data, target);
  }

  void Start(Endpoint target) {
    auto self = shared_from_this();
    SpawnSmall([self, target] {
      errs::Error e = self->handler_->Connect(self, target);
      if (e) {
        self->Close();
        return;
      }
      std::lock_guard lk(self->mu_);
      for (auto& [d, t] : self->pending_) {
        if (self->closed_) break;
        self->handler_->ReceiveTo(self, d, t);
      }
      self->pending_.clear();
      self->connecting_ = false;
    });
  }

 private:
  const Endpoint local_;
  std::shared_ptr<UdpHandler> handler_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool connecting_ = true;
  std::vector<std::pair<std::vector<uint8_t>, Endpoint>> pending_;
};

u8_t Loop::UdpRecv(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
  auto* loop = static_cast<Loop*>(arg);
  thread_local std::vector<uint8_t> buf;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  pbuf_free(p);
  auto v = ipv4::View::Of(buf);
  if (!v || buf.size() < v->ihl + 8) return 1;
  size_t ihl = v->ihl;
  size_t ulen = ipv4::Be16(buf.data() + ihl + 4);
  if (ulen < 8 || ihl + ulen > buf.size()) return 1;
  Endpoint src, dst;
  src.ip = v->Src();
  dst.ip = v->Dst();
  src.port = v->SrcPort();
  dst.port = v->DstPort();
  std::span<const uint8_t> data(buf.data() + ihl + 8, ulen - 8);

  std::shared_ptr<UdpFlowImpl> flow;
  bool fresh = false;
  {
    std::lock_guard lk(loop->flowMu);
    auto it = loop->flows.find(FlowKey(src));
    if (it != loop->flows.end()) {
      flow = it->second;
    } else {
      std::shared_ptr<UdpHandler> h;
      {
        std::lock_guard rl(loop->regMu);
        h = loop->udpHandler;
      }
      if (!h) return 1;
      flow = std::make_shared<UdpFlowImpl>(src, h);
      loop->flows[FlowKey(src)] = flow;
      fresh = true;
    }
  }
  flow->Deliver(data, dst);
  if (fresh) flow->Start(dst);
  return 1;
}

// ---------------------------------------------------------------- input

void Loop::Input(pbuf* p) {
  const auto* pkt = static_cast<const uint8_t*>(p->payload);
  size_t len = p->len;
  auto v = ipv4::View::Of(std::span<const uint8_t>(pkt, len));
  if (!v) {
    pbuf_free(p);
    return;
  }
  size_t ihl = v->ihl;
  if (v->Proto() == IP_PROTO_TCP && v->FirstFragment() && len >= ihl + 14) {
    uint8_t flags = pkt[ihl + 13];
    if ((flags & 0x02) && !(flags & 0x10)) EnsureListener(v->DstPort());
  }
  // The stack answers for every destination: it takes the packet's own
  // destination as its address. Written directly, not through
  // netif_set_ipaddr, which would end the connections of the old address.
  std::memcpy(&ip_2_ip4(&nif_.ip_addr)->addr, pkt + 16, 4);
  nif_.input(p, &nif_);
}

void Loop::CloseAllNow() {
  std::vector<std::shared_ptr<TcpConnImpl>> all;
  for (auto& [_, c] : conns) all.push_back(c);
  for (auto& c : all) {
    c->MarkDead("connection reset");
    c->AbortNow();
  }
  std::vector<std::shared_ptr<UdpFlowImpl>> flows_;
  {
    std::lock_guard lk(flowMu);
    for (auto& [_, f] : flows) flows_.push_back(f);
  }
  for (auto& f : flows_) f->Close();
}

}  // namespace

void RegisterTcpHandler(TcpHandler h) {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->regMu);
  loop->tcpHandler = h ? std::make_shared<TcpHandler>(std::move(h)) : nullptr;
}

void RegisterUdpHandler(std::shared_ptr<UdpHandler> h) {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->regMu);
  loop->udpHandler = std::move(h);
}

void RegisterOutputFn(OutputFn fn) {
  auto* loop = Loop::Instance();
  {
    std::lock_guard lk(loop->regMu);
    loop->output = fn ? std::make_shared<OutputFn>(std::move(fn)) : nullptr;
  }
  loop->outputGen++;  // whoever runs the stack next picks it up
}

std::shared_ptr<Stack> Stack::New() {
  Loop::Instance();
  return std::make_shared<Stack>();
}

errs::Result<size_t> Stack::Write(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return errs::Error("not an IPv4 packet");
  if (packet.size() > 0xffff) return errs::Error("packet too large");
  InBuf b(packet.size());
  if (!b) return errs::Error("out of memory");
  std::memcpy(b.data(), packet.data(), packet.size());
  return Input(std::move(b), packet.size());
}

errs::Result<size_t> Stack::Input(InBuf buf, size_t len) {
  if (!buf) return errs::Error("no buffer");
  if (len < 20 || len > buf.capacity() || (buf.data()[0] >> 4) != 4) return errs::Error("not an IPv4 packet");
  auto* p = static_cast<pbuf*>(buf.p_);
  buf.p_ = nullptr;
  pbuf_realloc(p, static_cast<u16_t>(len));
  Loop::Instance()->PushInput(p);
  return len;
}

void Stack::CloseAll() {
  auto* loop = Loop::Instance();
  loop->Post([loop] { loop->CloseAllNow(); });
}

size_t Stack::TcpCount() const { return Loop::Instance()->tcpCount.load(); }

size_t Stack::HeldBytes() const {
  int64_t n = gRxHeld.load();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Stack::UdpCount() const {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->flowMu);
  return loop->flows.size();
}

}  // namespace netstack
