#include "cmd/packetpath/tunio.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <thread>

#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/geoip/geoip.h"
#include "pkg/packetinfo/packet_info.h"
#include "pkg/lifecycle/panic_handler.h"
#include "platform/iphelper.h"
#include "base/strs.h"

namespace tun {

namespace {

using strs::Lower;

bool IsExpectedTunCloseError(const errs::Error& e) { return e.Is(errs::kClosed); }

std::string AddrText(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

netstack::Endpoint AsEndpoint(const IPv4& a) {
  netstack::Endpoint e;
  e.ip = a;
  return e;
}

bool IsPrivate(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// An IPv4 address of the platform's interface list ("a.b.c.d/n"; the
// IPv4-mapped IPv6 form counts as IPv4).
std::optional<IPv4> V4Of(const std::string& cidr) {
  auto a = ipaddr::IpAddr::Parse(std::string_view(cidr).substr(0, cidr.find('/')));
  if (!a) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IPv4 v;
  if (a->Is4()) {
    std::memcpy(v.data(), a->b.data(), 4);
  } else if (a->Is6() && std::memcmp(a->b.data(), kMapped, 12) == 0) {
    std::memcpy(v.data(), a->b.data() + 12, 4);
  } else {
    return std::nullopt;
  }
  return v;
}

bool TunnelLike(const std::string& name) {
  std::string n = Lower(name);
  return n.find("tun") != std::string::npos || n.find("tap") != std::string::npos ||
         n.find("utun") != std::string::npos;
}

// The pump's threads, counted for the process: each holds its pump, so the
// count itself lives on (a pump's last reference may go on its own thread).
utils::WaitGroup& PumpThreads() {
  static auto* wg = new utils::WaitGroup;
  return *wg;
}

// The pump whose thread this is: its Close must not wait for itself.
thread_local const void* tPumpOf = nullptr;

// Marks a pump thread's work done once (at the latest when it ends).
class Working {
 public:
  explicit Working(utils::WaitGroup& wg) : wg_(wg) {}
  ~Working() { Done(); }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  void Done() {
    if (!done_) wg_.Done();
    done_ = true;
  }

 private:
  utils::WaitGroup& wg_;
  bool done_ = false;
};

bool IsTunIP(const IPv4& a) {
  auto list = platform::Interfaces();
  if (!list.ok()) return false;
  for (auto& i : list.value()) {
    if (!TunnelLike(i.name)) continue;
    for (auto& c : i.addrs)
      if (V4Of(c) == a) return true;
  }
  return false;
}

}  // namespace

std::string IPText(const IPv4& a) { return AddrText(a.data()); }

errs::Error Device::Close() {
  std::call_once(closeOnce_, [this] {
    if (ice_) closeErr_ = ice_->Close();
  });
  return closeErr_;
}

errs::Result<std::shared_ptr<Device>> NewTunDevice() {
  water::Config cfg;
  cfg.DeviceType = water::TUN;
  auto ifce = water::New(cfg);
  if (!ifce.ok()) return ifce.error();
  return std::make_shared<Device>(*ifce);
}

std::shared_ptr<TunIO> TunIO::NewTunIO(int size, const std::vector<std::string>& dnsRule,
                                       const std::vector<std::string>& dnsUrl) {
  std::shared_ptr<TunIO> t(new TunIO());
  t->dnsHan_ = utils::DnsHandle::NewDnsHanld(dnsRule, dnsUrl);
  t->mtu_ = 1504;
  t->size_ = size > 0 ? size_t(size) : 1;
  t->dnsRule_ = dnsRule;
  t->dnsUrl_ = dnsUrl;
  t->localIP_ = GetLocalPrivateIP;
  return t;
}

TunIO::~TunIO() = default;

void TunIO::SetPacketHandler(PacketHandler h) { handler_ = std::move(h); }
void TunIO::SetCloseConnect(CloseConnectFunc f) { CloseConnect_ = std::move(f); }

void TunIO::SetLocalIPSource(std::function<std::optional<IPv4>()> f, std::chrono::milliseconds every) {
  localIP_ = std::move(f);
  watchEvery_ = every;
}

std::optional<IPv4> TunIO::CurrentIP() const {
  std::shared_lock lk(ipLock_);
  return currentIP_;
}

void TunIO::AttachDevice(std::shared_ptr<Device> device, std::shared_ptr<ip::Ipaatr> attr, bool over) {
  ChinaClassifier c;
  if (attr && attr->HasDatabase()) c = [attr](std::span<const uint8_t> a) { return attr->IsChinaIP(a); };
  AttachDevice(std::move(device), std::move(c), over);
}

void TunIO::AttachDevice(std::shared_ptr<Device> device, ChinaClassifier attr, bool over) {
  device_ = std::move(device);
  attr_ = std::move(attr);
  over_ = over;
  geoCache_ = std::make_unique<std::atomic<uint64_t>[]>(kGeoSlots);
  for (size_t i = 0; i < kGeoSlots; i++) geoCache_[i].store(0, std::memory_order_relaxed);
  if (!wch_)
    wch_ = std::make_unique<AdapterWriter>(
        size_, size_t(mtu_), [](std::span<void* const> refs) { netstack::ReleaseOutput(refs); },
        [] { netstack::RetryOutput(); });
  wch_->Open();
  initso();
  closed_ = false;
}

void TunIO::initso() {
  stack_ = netstack::Stack::New();
  std::weak_ptr<TunIO> weak = weak_from_this();
  auto local = [weak]() -> std::optional<netstack::Endpoint> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto ip = self->CurrentIP();
    if (!ip) return std::nullopt;
    return AsEndpoint(*ip);
  };
  auto stack = stack_;
  auto dev = device_;
  lwipWriter_ = netmanager::NewICMPRelayFilter(
      [stack](std::span<const uint8_t> p) { return stack->Write(p); },
      [stack](netstack::InBuf b, size_t n) { return stack->Input(std::move(b), n); },
      [dev](std::span<const uint8_t> p) -> errs::Result<size_t> {
        auto ice = dev ? dev->GetInterface() : nullptr;
        if (!ice) return errs::Error("no device");
        return ice->Write(p);
      },
      local);
  connManager_ = netmanager::NewConnManager(
      netmanager::NewTCPHandler(local, std::chrono::seconds(10), std::chrono::seconds(30)),
      netmanager::NewUDPHandler(local, std::chrono::seconds(10), std::chrono::seconds(30)));
  connManager_->Register();
  netstack::RegisterOutputFn(
      [weak](std::span<const uint8_t> p) -> int {
        auto self = weak.lock();
        if (!self) return 0;
        return self->writeFromStack(p);
      },
      [weak] {
        if (auto self = weak.lock(); self && self->wch_) self->wch_->Kick();
      });
  // Segments go to the writer by reference: no copy on the stack's thread.
  netstack::RegisterHoldFn([weak](std::span<const uint8_t> p, void* ref) {
    auto self = weak.lock();
    if (!self || self->closed_ || !self->wch_) return netstack::Held::kDropped;
    auto r = self->wch_->HoldRef(p, ref);
    self->dropped(r, p);
    return AsHeld(r);
  });
}

void TunIO::StartProcess() {
  auto self = shared_from_this();
  for (auto loop : {&TunIO::readLoop, &TunIO::writeLoop, &TunIO::watchLocalIPChange}) {
    working_.Add();
    try {
      PumpThreads().Go([self, loop] {
        tPumpOf = self.get();
        (self.get()->*loop)();
      });
    } catch (...) {
      working_.Done();
      throw;
    }
  }
}

// Adapter reads in flight at once: what waits in the adapter comes in one
// call, and its packets for the direct path go into the stack in one turn.
constexpr size_t kReadBatch = 32;

struct TunIO::DirectBatch {
  std::array<netstack::InBuf, kReadBatch> bufs;
  std::array<size_t, kReadBatch> lens{};
  size_t n = 0;
};

void TunIO::readLoop() {
  pthread_setname_np(pthread_self(), "tun-read");
  Working working(working_);
  try {
    auto ice = device_ ? device_->GetInterface() : nullptr;
    // Packets are read straight into buffers the stack can take over, so a
    // direct packet moves on without a copy; a buffer is reused for packets
    // that go elsewhere, and only the ones the stack took are replaced.
    std::array<netstack::InBuf, kReadBatch> bufs;
    std::array<std::span<uint8_t>, kReadBatch> spans;
    std::array<size_t, kReadBatch> lens{};
    DirectBatch direct;
    while (ice && !closed_) {
      bool ok = true;
      for (size_t i = 0; i < kReadBatch && ok; i++) {
        if (!bufs[i]) bufs[i] = netstack::InBuf(static_cast<size_t>(mtu_));
        ok = static_cast<bool>(bufs[i]);
        if (ok) spans[i] = std::span<uint8_t>(bufs[i].data(), bufs[i].capacity());
      }
      if (!ok) {
        elog::Error("tun read end,status=", "out of memory");
        break;
      }
      auto n = ice->ReadBatch(spans, lens);
      if (!n.ok()) {
        if (!closed_ && !IsExpectedTunCloseError(n.error()))
          elog::Error("tun read end,status=", n.error().Text());
        break;
      }
      for (size_t i = 0; i < *n; i++) safeWrite(bufs[i], lens[i], direct);
      if (direct.n > 0 && stack_)
        stack_->InputBatch(std::span<netstack::InBuf>(direct.bufs.data(), direct.n),
                           std::span<const size_t>(direct.lens.data(), direct.n));
      for (size_t i = 0; i < direct.n; i++) direct.bufs[i] = netstack::InBuf();
      direct.n = 0;
    }
  } catch (...) {
    utils::PanicHandler();
  }
  bool ended = !closed_;  // the adapter ended without a Close
  Close();
  // Done before the handler hears of it: the handler may close the pump
  // from another thread and wait for that.
  working.Done();
  if (ended && handler_) handler_(std::nullopt);
}

void TunIO::setCurrentIP(std::optional<IPv4> ip) {
  currentIP_ = ip;
  uint64_t v = 0;
  if (ip)
    v = (uint64_t{1} << 32) | (uint64_t((*ip)[0]) << 24) | ((*ip)[1] << 16) | ((*ip)[2] << 8) | (*ip)[3];
  lanIP_.store(v, std::memory_order_release);
}

bool TunIO::isChina(const IPv4& dst) const {
  if (!geoCache_) return attr_(dst);
  uint32_t k;
  std::memcpy(&k, dst.data(), 4);
  size_t slot = (k * 2654435761u) >> (32 - 12);
  uint64_t e = geoCache_[slot].load(std::memory_order_relaxed);
  if ((e & 2) && static_cast<uint32_t>(e >> 2) == k) return e & 1;
  bool china = attr_(dst);
  geoCache_[slot].store((uint64_t(k) << 2) | 2 | (china ? 1 : 0), std::memory_order_relaxed);
  return china;
}

Route TunIO::Classify(std::span<const uint8_t> p) const {
  if (p.size() < 20 || (p[0] >> 4) != 4) return Route::kDrop;
  if (!(lanIP_.load(std::memory_order_acquire) >> 32)) return Route::kHandler;
  uint8_t proto = p[9];
  if (proto == 6 || proto == 17) {
    size_t ihl = (p[0] & 0x0f) * 4u;  // the checks of ParseIPv4Packet
    if (ihl < 20 || p.size() < ihl + 4) return Route::kHandler;
  } else if (proto != 1) {
    return Route::kHandler;
  }
  IPv4 dst;
  std::memcpy(dst.data(), p.data() + 16, 4);
  if (dst[0] == 127 || (dst[0] & 0xf0) == 224 || utils::IsBogonIP(dst)) return Route::kHandler;
  if (over_) return Route::kHandler;
  if (attr_ && isChina(dst)) return Route::kDirect;
  return Route::kHandler;
}

void TunIO::safeWrite(netstack::InBuf& buf, size_t n, DirectBatch& direct) {
  std::span<const uint8_t> p(buf.data(), n);
  switch (Classify(p)) {
    case Route::kDrop: return;
    case Route::kDirect:
      // In the order read; the relay's own ICMP stays out of the stack.
      if (lwipWriter_ && !lwipWriter_->TakenByRelay(p) && direct.n < direct.bufs.size()) {
        direct.bufs[direct.n] = std::move(buf);
        direct.lens[direct.n++] = n;
      }
      return;
    case Route::kHandler:
      // One exact-size copy, handed on without further copies.
      if (handler_) handler_(Packet(p.begin(), p.end()));
      return;
  }
}

// The stack's output runs on whichever thread drives the stack (the reader
// with an acknowledgement, a relay with data): it only queues, and the
// writer wakes once at the end of the stack's turn. Writing into
// the adapter makes the host process the packet on the writing thread, so
// that work stays on the writer and the reader is free for the next read.
int TunIO::writeFromStack(std::span<const uint8_t> p) {
  if (closed_ || !wch_) return static_cast<int>(p.size());
  dropped(wch_->Hold(p), p);
  return static_cast<int>(p.size());
}

// A full queue drops the packet, so no producer ever waits for the adapter;
// a closed one ignores it.
void TunIO::dropped(AdapterWriter::Put r, std::span<const uint8_t> p) {
  if (r != AdapterWriter::Put::kFull) return;
  int64_t n = ++dropCount_;
  if (n % 100 == 0 && p.size() >= 20)
    elog::Warningf(
        "Dropped %d packets due to full channel. Last Packet: Src=%v, Dst=%v. Check for routing loops!", n,
        AddrText(p.data() + 12), AddrText(p.data() + 16));
}

void TunIO::Enqueue(Packet p) {
  if (closed_ || !wch_) return;
  auto r = wch_->Give(p);
  dropped(r, p);
}

void TunIO::EnqueueCopy(std::span<const uint8_t> p) {
  if (closed_ || !wch_) return;
  dropped(wch_->Copy(p), p);
}

void TunIO::writeLoop() {
  pthread_setname_np(pthread_self(), "tun-write");
  Working working(working_);
  try {
    auto ice = device_ ? device_->GetInterface() : nullptr;
    if (ice && wch_) {
      auto end = wch_->Run([&ice](std::span<const std::span<const uint8_t>> batch,
                                  const AdapterWriter::ErrorFn& failed) { ice->WriteBatch(batch, failed); },
                           [this] { return closed_.load(); },
                           [](const errs::Error& e) { elog::Error("tun write end,status=", e.Text()); });
      if (end == AdapterWriter::End::kMarker) elog::Info("exit write process");
      if (end == AdapterWriter::End::kClosed) elog::Info("tunio writing channel closed");
      if (end == AdapterWriter::End::kStopped) elog::Info("tunio  closed");
    } else {
      elog::Info("tunio  closed");
    }
  } catch (...) {
    utils::PanicHandler();
  }
  bool ended = !closed_;
  working.Done();
  if (ended && handler_) handler_(std::nullopt);
}

void TunIO::watchLocalIPChange() {
  Working working(working_);
  try {
    {
      auto ip = localIP_ ? localIP_() : std::nullopt;
      std::unique_lock lk(ipLock_);
      setCurrentIP(ip);
    }
    while (!closed_) {
      {
        std::unique_lock lk(watchMu_);
        watchCv_.wait_for(lk, watchEvery_, [this] { return closed_.load(); });
      }
      if (closed_) break;
      auto ip = localIP_ ? localIP_() : std::nullopt;
      bool changed = false;
      {
        std::unique_lock lk(ipLock_);
        if (ip && ip != currentIP_) {
          elog::Infof("⚠️ 本地內網 IP 變更: %s → %s", currentIP_ ? IPText(*currentIP_) : std::string("<nil>"),
                      IPText(*ip));
          setCurrentIP(ip);
          changed = true;
        }
      }
      if (changed) {
        Reset();  // only marks the relays closed: it does not block
        if (CloseConnect_) CloseConnect_(true);
      }
    }
  } catch (...) {
    utils::PanicHandler();
  }
}

bool TunIO::IsDNSQuery(std::span<const uint8_t> p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || p.size() < ihl + 8) return false;
  return ((p[ihl + 2] << 8) | p[ihl + 3]) == 53;
}

void TunIO::Reset() {
  if (!connManager_) return;
  elog::Info("Resetting tunio connections...");
  connManager_->ForceCloseAll();
}

errs::Error TunIO::Close() {
  errs::Error err;
  {
    std::lock_guard lk(mutex_);
    if (!closed_) {
      closed_ = true;
      {
        std::lock_guard wl(watchMu_);  // the watcher is either waiting or sees closed_
      }
      watchCv_.notify_all();
      if (wch_) wch_->Close();
      // The direct connections end with the pump that relayed them.
      if (connManager_) connManager_->ForceCloseAll();
      if (device_) err = device_->Close();
    }
  }
  if (tPumpOf != this) working_.Wait();
  // The direct relays write into the stack's output: they end before it does.
  if (connManager_ && stack_ && !stack_->WaitSmallThreads(std::chrono::seconds(5)))
    elog::Warn("tunio: direct relays still running after 5s: " + std::to_string(stack_->SmallThreads()));
  if (lwipWriter_) lwipWriter_->Close();
  return err;
}

// Both read the simulated host (as GetDefaultInterfaceIP does), so the
// direct path binds to the address the rest of the core sees.
std::optional<IPv4> GetLocalPrivateIP() {
  std::string probe = settings::Get(settings::kLanProbeAddr, "203.0.113.1:80");
  auto to = ipaddr::IpAddr::Parse(std::string_view(probe).substr(0, probe.rfind(':')));
  std::optional<IPv4> got;
  if (to && to->Is4()) {  // nothing is sent
    if (auto r = platform::UdpLocalAddress(*to); r.ok() && r->Is4()) {
      IPv4 a;
      std::memcpy(a.data(), r->b.data(), 4);
      got = a;
    }
  }
  if (got && !IsTunIP(*got)) return got;
  if (got) elog::Warn("GetLocalPrivateIP: Dial returned TUN IP, fallback to interface scan");
  return GetLocalIP();
}

std::optional<IPv4> GetLocalIP() {
  auto list = platform::Interfaces();
  if (!list.ok()) return std::nullopt;
  static const char* skip[] = {"tun", "tap", "vmnet", "vbox", "loopback", "utun", "docker", "br-"};
  for (auto& i : list.value()) {
    if (!i.up || i.loopback) continue;
    std::string n = Lower(i.name);
    if (std::any_of(std::begin(skip), std::end(skip),
                    [&](const char* s) { return n.find(s) != std::string::npos; }))
      continue;
    for (auto& c : i.addrs) {
      auto a = V4Of(c);
      if (!a || (*a)[0] == 127 || ((*a)[0] == 169 && (*a)[1] == 254)) continue;
      if ((*a)[0] == 10 && (*a)[1] == 8) continue;  // the adapter's own default network
      if (IsPrivate(*a)) return a;
    }
  }
  return std::nullopt;
}

}  // namespace tun
