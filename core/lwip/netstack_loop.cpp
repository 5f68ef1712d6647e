#include "lwip/netstack_loop.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "lwip/netstack_tcp.h"
#include "lwip/netstack_udp.h"
#include "lwip/priv/tcp_priv.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/lifecycle/panic_handler.h"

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

// lwIP's heap. Segments and adapter packets (up to a block each) come back
// from a free list: glibc's per-thread cache stops short of their size, and
// its bins cost several times more per segment. Any thread allocates
// (adapter reads) and frees (window updates), so the list has a lock. The
// sanitizer builds keep every block apart, so that they still see misuse.
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
constexpr size_t kBlock = 2048;
constexpr size_t kBlocksKept = 1024;  // 2 MiB at most stays free
struct alignas(16) BlockHead {
  size_t block;  // 1: a kBlock-size block of the list
  BlockHead* next;
};
std::mutex gBlockMu;
BlockHead* gFreeBlocks = nullptr;
size_t gFreeCount = 0;

// Hands the kept blocks back to malloc (before a trim: a bulk transfer
// that is over fills the list, and idle it would stay resident).
void FreeKeptBlocks() {
  BlockHead* all;
  {
    std::lock_guard lk(gBlockMu);
    all = gFreeBlocks;
    gFreeBlocks = nullptr;
    gFreeCount = 0;
  }
  while (all) {
    BlockHead* next = all->next;
    std::free(all);
    all = next;
  }
}

size_t KeptBytes() {
  std::lock_guard lk(gBlockMu);
  return gFreeCount * (sizeof(BlockHead) + kBlock);
}
}  // namespace

extern "C" void* brimo_lwip_malloc(size_t size) {
  BlockHead* h = nullptr;
  bool block = kKeepBlocks && size <= kBlock;
  if (block) {
    std::lock_guard lk(gBlockMu);
    if (gFreeBlocks) {
      h = gFreeBlocks;
      gFreeBlocks = h->next;
      gFreeCount--;
    }
  }
  if (!h) {
    if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
    h = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + (block ? kBlock : size)));
    if (!h) return nullptr;
  }
  h->block = block ? 1 : 0;
  return h + 1;
}

extern "C" void brimo_lwip_free(void* p) {
  if (!p) return;
  auto* h = static_cast<BlockHead*>(p) - 1;
  if (h->block == 1) {
    std::lock_guard lk(gBlockMu);
    if (gFreeCount < kBlocksKept) {
      h->next = gFreeBlocks;
      gFreeBlocks = h;
      gFreeCount++;
      return;
    }
  }
  std::free(h);
}

extern "C" void* brimo_lwip_calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = brimo_lwip_malloc(n * size);
  if (p) std::memset(p, 0, n * size);
  return p;
}

namespace netstack::detail {

constexpr int kArenas = 4;

Loop::Loop() {
  // Every connection's dial runs on a short-lived thread of its own; with
  // glibc's default each of hundreds of them at once may open an arena
  // that stays resident after it: a few arenas serve them all.
  mallopt(M_ARENA_MAX, kArenas);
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
  run_ = std::thread([this] { utils::RunGuarded([&] { Run(); }); });
}

void Loop::Post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = IdleLocked();
    tasks_.push_back(std::move(fn));
  }
  if (wake) Wake();
}

void Loop::PushInput(pbuf* p) {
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

void Loop::PushInputs(std::span<pbuf* const> ps) {
  if (ps.empty()) return;
  if (TryRunNow([&] {
        TakeQueuedInput();
        batch_ = true;
        for (auto* p : ps) Input(p);
        batch_ = false;
        FlushAcks();
      }))
    return;
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = IdleLocked();
    input_.insert(input_.end(), ps.begin(), ps.end());
    inputQueued_ = input_.size();
  }
  if (wake) Wake();
}

void Loop::PushSink(std::shared_ptr<TcpConnImpl> c) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = IdleLocked();
    sinkq_.push_back(std::move(c));
  }
  if (wake) Wake();
}

void Loop::PushWork(std::shared_ptr<TcpConnImpl> c) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = IdleLocked();
    work_.push_back(std::move(c));
  }
  if (wake) Wake();
}

std::shared_ptr<OutputFn> Loop::Output() {
  std::lock_guard lk(regMu);
  return output;
}

void Loop::TakeQueuedInput() {
  if (inputQueued_.load(std::memory_order_acquire) == 0) return;
  std::vector<pbuf*> queued;
  {
    std::lock_guard lk(mu_);
    queued.swap(input_);
    inputQueued_ = 0;
  }
  for (auto* q : queued) Input(q);
}

err_t Loop::NetifInit(struct netif* n) {
  n->name[0] = 'b';
  n->name[1] = 't';
  n->output = &Loop::NetifOutput;
  n->mtu = kMtu;
  n->flags = 0;
  return ERR_OK;
}

err_t Loop::NetifOutput(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  auto* loop = Instance();
  if (!loop->out_) return ERR_OK;
  if (!p->next) {  // the usual case: headers and data in one buffer
    const auto* pkt = static_cast<const uint8_t*>(p->payload);
    if (loop->HoldAck(pkt, p->len)) return ERR_OK;
    loop->emitted_ = true;
    if (loop->hold_) {  // by reference: lwIP leaves a segment a driver holds alone
      pbuf_ref(p);
      Held h = (*loop->hold_)(std::span<const uint8_t>(pkt, p->len), p);
      if (h == Held::kTaken) return ERR_OK;
      pbuf_free(p);
      // A refused TCP segment stays unsent with its connection, which
      // sends it again on the retry (or its next acknowledgement): the
      // adapter's queue paces the senders instead of dropping their
      // segments into retransmission time-outs.
      return h == Held::kBusy ? ERR_MEM : ERR_OK;
    }
    (*loop->out_)(std::span<const uint8_t>(pkt, p->len));
    return ERR_OK;
  }
  thread_local std::vector<uint8_t> buf;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  loop->emitted_ = true;
  (*loop->out_)(std::span<const uint8_t>(buf.data(), buf.size()));
  return ERR_OK;
}

bool Loop::HoldAck(const uint8_t* pkt, size_t len) {
  if (len < 40 || pkt[0] != 0x45 || pkt[9] != IP_PROTO_TCP) return false;
  // ACK alone, not a fragment, and nothing after the TCP header.
  size_t headers = 20 + 4 * static_cast<size_t>(pkt[32] >> 4);
  if (headers >= 40 && len == headers && pkt[33] == 0x10 && (pkt[6] & 0x3f) == 0 && pkt[7] == 0) {
    for (auto& h : acks_) {
      if (std::memcmp(h.key, pkt + 12, 8) == 0 && std::memcmp(h.key + 8, pkt + 20, 4) == 0) {
        if (h.len > 40 && ++h.merged > kSackMerge) {
          emitted_ = true;
          (*out_)(std::span<const uint8_t>(h.pkt, h.len));
          h.merged = 0;
        }
        std::memcpy(h.pkt, pkt, len);
        h.len = static_cast<uint8_t>(len);
        return true;
      }
    }
    if (acks_.size() >= 256) FlushAcks();
    HeldAck h;
    std::memcpy(h.key, pkt + 12, 8);
    std::memcpy(h.key + 8, pkt + 20, 4);
    std::memcpy(h.pkt, pkt, len);
    h.len = static_cast<uint8_t>(len);
    h.merged = 0;
    acks_.push_back(h);
    if (acks_.size() == 1 && !batch_) QueueAckFlush();
    return true;
  }
  if (acks_.empty()) return false;
  for (size_t i = 0; i < acks_.size(); i++) {
    auto& h = acks_[i];
    if (std::memcmp(h.key, pkt + 12, 8) != 0 || std::memcmp(h.key + 8, pkt + 20, 4) != 0) continue;
    if (!(pkt[33] & 0x10) || h.len > 40) {  // no ACK on this one, or SACK blocks it would not carry
      emitted_ = true;
      (*out_)(std::span<const uint8_t>(h.pkt, h.len));
    }
    acks_[i] = acks_.back();
    acks_.pop_back();
    break;
  }
  return false;
}

void Loop::FlushAcks() {
  if (acks_.empty()) return;
  std::vector<HeldAck> all;
  all.swap(acks_);
  if (!out_) return;
  emitted_ = true;
  for (auto& h : all) (*out_)(std::span<const uint8_t>(h.pkt, h.len));
}

void Loop::QueueAckFlush() {
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = IdleLocked();
    ackFlush_ = true;
  }
  if (wake) Wake();
}

void Loop::QueueRetry() {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (retry_) return;
    wake = IdleLocked();
    retry_ = true;
  }
  if (wake) Wake();
}

void Loop::ArmSink(int fd, bool first) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.fd = fd;
  epoll_ctl(ep_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void Loop::DropSink(int fd, bool added) {
  if (added) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  sinks.erase(fd);
}

void Loop::ArmSource(int fd, bool first) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  epoll_ctl(ep_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void Loop::DropSource(int fd, bool added) {
  if (added) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  sources.erase(fd);
}

thread_local bool Loop::inCore_ = false;

void Loop::Run() {
  pthread_setname_np(pthread_self(), "lwip-loop");
  std::vector<std::function<void()>> tasks;
  std::vector<pbuf*> input;
  std::vector<std::shared_ptr<TcpConnImpl>> work, sinks;
  for (;;) {
    bool idle, retry;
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
        retry = retry_;
        retry_ = false;
      }
      Refresh();
      TakeReleased();
      SinksReady(ready);
      for (auto& t : tasks) t();
      for (auto* p : input) Input(p);
      for (auto& c : work) c->Service();
      if (retry) tcp_txnow();
      sys_check_timeouts();
      SweepDeadlines();
      FlushAcks();
      EndTurn();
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
    if (auto it = sinks.find(fd); it != sinks.end()) {
      if (auto c = it->second.lock()) c->SinkWritable();
    } else if (auto src = sources.find(fd); src != sources.end()) {
      if (auto c = src->second.lock()) c->SourceReadable();
    }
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
  // Every segment the stack sends is allocated on one thread and freed on
  // another when acknowledged. With glibc's default each burst of frees
  // shrinks a thread's heap and the next sends fault it back in page by
  // page (each shrink also flushes every thread's TLB). While data streams,
  // the heaps keep a few megabytes; idle, the default holds, so that many
  // small connections stay small.
  bool streaming = held > kHeapBusy;
  if (streaming != keepHeap_) {
    keepHeap_ = streaming;
    mallopt(M_TRIM_THRESHOLD, streaming ? kHeapKeep : kHeapDefault);
  }
  // Many streams each below the bulk mark leave memory behind too, and so
  // do many connections opened at once (their handshakes' blocks fill the
  // free list, their dial threads' allocations scatter over the arenas):
  // the heaps' free memory and the kept blocks count, once they grew by
  // kTrimQuiet since the last trim (what a trim cannot hand back stays
  // counted as free).
  static size_t freeAfterTrim = 0;
  size_t heapFree = mallinfo2().fordblks + KeptBytes();
  freeAfterTrim = std::min(freeAfterTrim, heapFree);
  if (held > kTrimAfter) {
    bulk_ = true;
  } else if ((bulk_ || heapFree > freeAfterTrim + kTrimQuiet) && held < kTrimAfter / 16) {
    bulk_ = false;
    FreeKeptBlocks();
    malloc_trim(0);
    freeAfterTrim = mallinfo2().fordblks + KeptBytes();
  }
  for (auto& c : overdue) {
    c->MarkDead("connection aborted");
    c->AbortNow();
  }
}

void Loop::Forget(TcpConnImpl* c) {
  if (conns.erase(c) > 0) tcpCount--;
}

void Loop::Input(pbuf* p) {
  const auto* pkt = static_cast<const uint8_t*>(p->payload);
  size_t len = p->len;
  auto v = ipv4::View::Of(std::span<const uint8_t>(pkt, len));
  if (!v) {
    pbuf_free(p);
    return;
  }
  size_t ihl = v->ihl;
  struct tcp_pcb* reset = nullptr;
  if (v->Proto() == IP_PROTO_TCP && v->FirstFragment() && len >= ihl + 14) {
    uint8_t flags = pkt[ihl + 13];
    if ((flags & 0x02) && !(flags & 0x10)) EnsureListener(v->DstPort());
    if (flags & 0x04) reset = UnacceptedReset(pkt, ihl);
  }
  // The stack answers for every destination: it takes the packet's own
  // destination as its address. Written directly, not through
  // netif_set_ipaddr, which would end the connections of the old address.
  std::memcpy(&ip_2_ip4(&nif_.ip_addr)->addr, pkt + 16, 4);
  nif_.input(p, &nif_);
  // lwIP drops a reset outside its window without a word, and a host
  // that reset a connection and lost some of its last segments (or met a
  // closed window) never says anything again: the connection and its relay
  // would stay for good. Every packet here comes from our own host, so it
  // is asked once more: its answer to this acknowledgement is a reset at
  // the expected number.
  for (struct tcp_pcb* q = tcp_active_pcbs; reset && q; q = q->next) {
    if (q != reset) continue;
    tcp_ack_now(q);
    tcp_output(q);
  }
}

struct tcp_pcb* Loop::UnacceptedReset(const uint8_t* pkt, size_t ihl) {
  u32_t src, dst, seq;
  std::memcpy(&src, pkt + 12, 4);
  std::memcpy(&dst, pkt + 16, 4);
  std::memcpy(&seq, pkt + ihl + 4, 4);
  uint16_t sport = static_cast<uint16_t>((pkt[ihl] << 8) | pkt[ihl + 1]);
  uint16_t dport = static_cast<uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]);
  for (struct tcp_pcb* q = tcp_active_pcbs; q; q = q->next) {
    if (q->remote_port != sport || q->local_port != dport || ip_2_ip4(&q->remote_ip)->addr != src ||
        ip_2_ip4(&q->local_ip)->addr != dst)
      continue;
    if (q->state == SYN_SENT || q->state == SYN_RCVD || lwip_ntohl(seq) == q->rcv_nxt) return nullptr;
    return q;
  }
  return nullptr;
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

}  // namespace netstack::detail
