// lwIP is single-threaded here (NO_SYS): one loop thread owns every lwIP
// call; other threads post closures to it. TCP payload crosses threads
// through per-connection buffers; the receive window is only reopened when
// the handler has read the bytes, so a slow reader slows its sender instead
// of filling memory. UDP is taken before lwIP's UDP layer by a raw PCB, so
// that datagrams to any address and port form flows.
#include "lwip/netstack.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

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

extern "C" unsigned int brimo_lwip_rand(void) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

namespace netstack {

std::string Endpoint::IPString() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string Endpoint::String() const { return IPString() + ":" + std::to_string(port); }

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

namespace {

constexpr size_t kTxCap = 512 * 1024;  // bytes queued per connection before Write blocks
constexpr size_t kUdpPending = 64;
constexpr size_t kMtu = 1500;
constexpr u32_t kCloseFlushMs = 30000;  // a closed connection's unsent data waits this long at most

const errs::Error kClosedErr("use of closed network connection");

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
      wake = tasks_.empty();  // a non-empty queue means the loop is awake or about to be
      tasks_.push_back(std::move(fn));
    }
    if (wake) cv_.notify_one();
  }

  // --- registrations (any thread)
  std::mutex regMu;
  std::shared_ptr<TcpHandler> tcpHandler;
  std::shared_ptr<UdpHandler> udpHandler;
  std::shared_ptr<OutputFn> output;

  std::shared_ptr<OutputFn> Output() {
    std::lock_guard lk(regMu);
    return output;
  }

  // --- live objects
  std::unordered_map<TcpConnImpl*, std::shared_ptr<TcpConnImpl>> conns;  // loop thread only
  std::atomic<size_t> tcpCount{0};
  std::mutex flowMu;
  std::map<uint64_t, std::shared_ptr<UdpFlowImpl>> flows;

  void Input(std::vector<uint8_t> pkt);
  void Forget(TcpConnImpl* c);
  void CloseAllNow();

 private:
  void Run() {
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        u32_t sleep = sys_timeouts_sleeptime();
        auto wait = std::chrono::milliseconds(sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 250 : std::min<u32_t>(sleep, 250));
        cv_.wait_for(lk, wait, [this] { return !tasks_.empty(); });
        batch.swap(tasks_);
      }
      for (auto& t : batch) t();
      batch.clear();
      sys_check_timeouts();
    }
  }

  static err_t NetifInit(struct netif* n) {
    n->name[0] = 'b';
    n->name[1] = 't';
    n->output = &Loop::NetifOutput;
    n->mtu = kMtu;
    n->flags = 0;
    return ERR_OK;
  }

  static err_t NetifOutput(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    auto out = Instance()->Output();
    if (!out) return ERR_OK;
    thread_local std::vector<uint8_t> buf;
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    (*out)(std::span<const uint8_t>(buf.data(), buf.size()));
    return ERR_OK;
  }

  static u8_t UdpRecv(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*);
  static err_t Accept(void* arg, struct tcp_pcb* pcb, err_t err);
  void EnsureListener(uint16_t port);

 public:
  static Loop* Instance() {
    static Loop* loop = new Loop();  // lives for the process, like lwIP's globals
    return loop;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  struct netif nif_ {};
  struct raw_pcb* udp_ = nullptr;
  std::unordered_map<uint16_t, struct tcp_pcb*> listeners_;
};

// ---------------------------------------------------------------- TCP

class TcpConnImpl final : public TcpConn, public std::enable_shared_from_this<TcpConnImpl> {
 public:
  TcpConnImpl(struct tcp_pcb* pcb, Endpoint local, Endpoint remote) : pcb_(pcb), local_(local), remote_(remote) {}

  // Loop thread: wire the lwIP callbacks.
  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpConnImpl::OnRecv);
    tcp_sent(pcb_, &TcpConnImpl::OnSent);
    tcp_err(pcb_, &TcpConnImpl::OnErr);
    tcp_nagle_disable(pcb_);
  }

  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    auto ready = [this] { return rxBytes_ > 0 || rxEof_ || dead_ || closed_; };
    if (readTimeout_.count() > 0) {
      if (!cv_.wait_for(lk, readTimeout_, ready)) return errs::Error("i/o timeout");
    } else {
      cv_.wait(lk, ready);
    }
    if (closed_) return kClosedErr;
    if (rxBytes_ == 0) {
      if (rxEof_) return size_t{0};
      return errs::Error(errText_);
    }
    size_t n = 0;
    while (n < buf.size() && !rxq_.empty()) {
      auto& front = rxq_.front();
      size_t take = std::min(buf.size() - n, front.size() - rxOff_);
      std::memcpy(buf.data() + n, front.data() + rxOff_, take);
      n += take;
      rxOff_ += take;
      if (rxOff_ == front.size()) {
        rxq_.pop_front();
        rxOff_ = 0;
      }
    }
    rxBytes_ -= n;
    toRecv_ += n;
    lk.unlock();
    Reopen();
    return n;
  }

  errs::Error Write(std::span<const uint8_t> data) override {
    size_t off = 0;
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
      SchedulePump();
    }
    return {};
  }

  errs::Error CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return kClosedErr;
      if (dead_) return errs::Error(errText_);
      wantShut_ = true;
    }
    SchedulePump();
    return {};
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      wantClose_ = true;
      toRecv_ += rxBytes_;
      rxq_.clear();
      rxBytes_ = 0;
      rxOff_ = 0;
    }
    cv_.notify_all();
    // Unread bytes must be acknowledged first, or lwIP answers a close
    // with a reset and drops what is still queued for sending.
    Reopen();
    SchedulePump();
    // A peer that stops reading must not keep the connection forever.
    uint64_t id = id_;
    Loop::Instance()->Post([id] { sys_timeout(kCloseFlushMs, &TcpConnImpl::CloseDeadline, reinterpret_cast<void*>(id)); });
  }

  static void CloseDeadline(void* arg);
  uint64_t Id() const { return id_; }

  void Abort() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dead_ = true;
      if (errText_.empty()) errText_ = "connection aborted";
      txq_.clear();
      txBytes_ = 0;
    }
    cv_.notify_all();
    auto self = shared_from_this();
    Loop::Instance()->Post([self] { self->AbortNow(); });
  }

  void SetReadTimeout(std::chrono::milliseconds t) override {
    std::lock_guard lk(mu_);
    readTimeout_ = t;
  }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

  // Loop thread.
  void AbortNow() {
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

 private:
  void Detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }

  void Reopen() {
    auto self = shared_from_this();
    Loop::Instance()->Post([self] { self->DrainRecved(); });
  }

  // Loop thread: reopen the window by what the reader has taken.
  void DrainRecved() {
    size_t left;
    {
      std::lock_guard lk(mu_);
      left = toRecv_;
      toRecv_ = 0;
    }
    if (!pcb_) return;
    while (left > 0) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb_, step);
      left -= step;
    }
  }

  void SchedulePump() {
    if (pumpPosted_.exchange(true)) return;
    auto self = shared_from_this();
    Loop::Instance()->Post([self] {
      self->pumpPosted_ = false;
      self->Pump();
    });
  }

  // Loop thread: move queued bytes into lwIP as its send buffer allows.
  // Returns true when it had to abort the PCB (callbacks then answer ERR_ABRT).
  bool Pump() {
    if (!pcb_) return false;
    bool wrote = false, shut = false, close = false;
    {
      std::lock_guard lk(mu_);
      while (txBytes_ > 0) {
        size_t avail = tcp_sndbuf(pcb_);
        if (avail == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) break;
        auto& front = txq_.front();
        size_t n = std::min<size_t>({avail, front.size() - txOff_, size_t{0xffff}});
        err_t e = tcp_write(pcb_, front.data() + txOff_, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
        if (e == ERR_MEM) break;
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
      if (txBytes_ == 0 && wantShut_ && !shutDone_) {
        shut = true;
        shutDone_ = true;
      }
      close = txBytes_ == 0 && wantClose_;
    }
    cv_.notify_all();
    if (wrote) tcp_output(pcb_);
    if (shut && !close) tcp_shutdown(pcb_, 0, 1);
    if (close) {
      DrainRecved();  // the sent callback may get here before posted reopens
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
      return ERR_OK;
    }
    bool drop, wake = false;
    {
      std::lock_guard lk(c->mu_);
      drop = c->closed_;
      if (!drop) {
        wake = c->rxBytes_ == 0;  // only an empty buffer can have a waiting reader
        std::vector<uint8_t> chunk(p->tot_len);
        pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
        c->rxBytes_ += chunk.size();
        c->rxq_.push_back(std::move(chunk));
      }
    }
    if (drop) tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    if (wake) c->cv_.notify_all();
    return ERR_OK;
  }

  static err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
    auto* c = static_cast<TcpConnImpl*>(arg);
    return c && c->Pump() ? ERR_ABRT : ERR_OK;
  }

  // lwIP has freed the PCB already.
  static void OnErr(void* arg, err_t err) {
    auto* c = static_cast<TcpConnImpl*>(arg);
    if (!c) return;
    c->pcb_ = nullptr;
    c->MarkDead(err == ERR_RST ? "connection reset by peer" : "connection aborted");
    Loop::Instance()->Forget(c);
  }

  struct tcp_pcb* pcb_;  // loop thread only
  const Endpoint local_, remote_;
  const uint64_t id_ = NextId();
  static uint64_t NextId() {
    static std::atomic<uint64_t> n{1};
    return n++;
  }
  std::atomic<bool> pumpPosted_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> rxq_;
  size_t rxOff_ = 0, rxBytes_ = 0, toRecv_ = 0;
  bool rxEof_ = false;
  std::deque<std::vector<uint8_t>> txq_;
  size_t txOff_ = 0, txBytes_ = 0;
  bool wantShut_ = false, shutDone_ = false, wantClose_ = false;
  bool dead_ = false, closed_ = false;
  std::string errText_;
  std::chrono::milliseconds readTimeout_{0};
};

void TcpConnImpl::CloseDeadline(void* arg) {
  auto id = reinterpret_cast<uint64_t>(arg);
  auto* loop = Loop::Instance();
  for (auto& [raw, c] : loop->conns) {
    if (c->Id() == id) {
      auto keep = c;
      keep->MarkDead("connection aborted");
      keep->AbortNow();
      return;
    }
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
  std::thread([h, conn, target] {
    errs::Error e = (*h)(conn, target);
    if (e) conn->Abort();
  }).detach();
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
    // UDP header + payload, checksum over the pseudo-header.
    std::vector<uint8_t> udp(8 + data.size());
    uint16_t ulen = static_cast<uint16_t>(udp.size());
    udp[0] = src.port >> 8;
    udp[1] = src.port & 0xff;
    udp[2] = local_.port >> 8;
    udp[3] = local_.port & 0xff;
    udp[4] = ulen >> 8;
    udp[5] = ulen & 0xff;
    if (!data.empty()) std::memcpy(udp.data() + 8, data.data(), data.size());
    uint32_t pseudo = 0;
    pseudo += (src.ip[0] << 8 | src.ip[1]) + (src.ip[2] << 8 | src.ip[3]);
    pseudo += (local_.ip[0] << 8 | local_.ip[1]) + (local_.ip[2] << 8 | local_.ip[3]);
    pseudo += 17 + ulen;
    uint16_t ck = Checksum(udp, pseudo);
    if (ck == 0) ck = 0xffff;
    udp[6] = ck >> 8;
    udp[7] = ck & 0xff;

    static std::atomic<uint16_t> ident{1};
    uint16_t id = ident++;
    const size_t maxFrag = (kMtu - 20) & ~size_t{7};
    for (size_t off = 0; off < udp.size(); off += maxFrag) {
      size_t n = std::min(maxFrag, udp.size() - off);
      bool more = off + n < udp.size();
      std::vector<uint8_t> pkt(20 + n);
      pkt[0] = 0x45;
      pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
      pkt[3] = pkt.size() & 0xff;
      pkt[4] = id >> 8;
      pkt[5] = id & 0xff;
      uint16_t frag = static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0));
      pkt[6] = frag >> 8;
      pkt[7] = frag & 0xff;
      pkt[8] = 64;
      pkt[9] = 17;
      std::memcpy(pkt.data() + 12, src.ip.data(), 4);
      std::memcpy(pkt.data() + 16, local_.ip.data(), 4);
      uint16_t hck = Checksum(std::span<const uint8_t>(pkt.data(), 20));
      pkt[10] = hck >> 8;
      pkt[11] = hck & 0xff;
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
    std::thread([self, target] {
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
    }).detach();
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
  if (buf.size() < 20) return 1;
  size_t ihl = (buf[0] & 0x0f) * 4u;
  if (ihl < 20 || buf.size() < ihl + 8) return 1;
  size_t ulen = (size_t(buf[ihl + 4]) << 8) | buf[ihl + 5];
  if (ulen < 8 || ihl + ulen > buf.size()) return 1;
  Endpoint src, dst;
  std::memcpy(src.ip.data(), buf.data() + 12, 4);
  std::memcpy(dst.ip.data(), buf.data() + 16, 4);
  src.port = static_cast<uint16_t>((buf[ihl] << 8) | buf[ihl + 1]);
  dst.port = static_cast<uint16_t>((buf[ihl + 2] << 8) | buf[ihl + 3]);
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

void Loop::Input(std::vector<uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt.size() > 0xffff) return;
  size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl > pkt.size()) return;
  bool firstFragment = ((pkt[6] & 0x1f) | pkt[7]) == 0;
  if (pkt[9] == IP_PROTO_TCP && firstFragment && pkt.size() >= ihl + 14) {
    uint8_t flags = pkt[ihl + 13];
    if ((flags & 0x02) && !(flags & 0x10)) EnsureListener(static_cast<uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]));
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  // The stack answers for every destination: it takes the packet's own
  // destination as its address. Written directly, not through
  // netif_set_ipaddr, which would end the connections of the old address.
  std::memcpy(&ip_2_ip4(&nif_.ip_addr)->addr, pkt.data() + 16, 4);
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
  std::lock_guard lk(loop->regMu);
  loop->output = fn ? std::make_shared<OutputFn>(std::move(fn)) : nullptr;
}

std::shared_ptr<Stack> Stack::New() {
  Loop::Instance();
  return std::make_shared<Stack>();
}

errs::Result<size_t> Stack::Write(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return errs::Error("not an IPv4 packet");
  if (packet.size() > 0xffff) return errs::Error("packet too large");
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  auto* loop = Loop::Instance();
  loop->Post([loop, copy = std::move(copy)]() mutable { loop->Input(std::move(copy)); });
  return packet.size();
}

void Stack::CloseAll() {
  auto* loop = Loop::Instance();
  loop->Post([loop] { loop->CloseAllNow(); });
}

size_t Stack::TcpCount() const { return Loop::Instance()->tcpCount.load(); }

size_t Stack::UdpCount() const {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->flowMu);
  return loop->flows.size();
}

}  // namespace netstack
