#include "platform/tap/tap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/host.h"
#include "platform/iphelper.h"
#include "base/settings.h"
#include "base/strs.h"

namespace platform::tap {

namespace {

using strs::Upper;

// One's complement sum of a byte range, added to sum (native byte order:
// the folded result is stored as is).
uint64_t SumBytes(const uint8_t* p, size_t n, uint64_t sum) {
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    sum += v >> 32;
    sum += v & 0xffffffffu;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    sum += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint8_t last[2] = {*p, 0};
    uint16_t v;
    std::memcpy(&v, last, 2);
    sum += v;
  }
  return sum;
}

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// The Linux TUN device with offloads: the kernel hands over TCP super-packets
// (up to 64 KiB, checksum left to the reader) with a virtio header, and
// every write carries one. Reads cut them back into the packets the adapter
// delivers on Windows: at most one MTU each, checksums complete. One read
// syscall then serves dozens of packets, and the kernel skips segmenting.
struct VnetHeader {  // struct virtio_net_hdr
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen, gsoSize, csumStart, csumOffset;  // host order (the device's default)
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoEcn = 0x80;

class Segmenter {
 public:
  // Takes a packet as read (header included); false when it carries nothing
  // to hand out (malformed, or a kind of super-packet that was not offered).
  bool Load(size_t n) {
    next_ = count_ = 0;
    if (n < sizeof(VnetHeader) + 20) return false;
    VnetHeader h;
    std::memcpy(&h, raw_.data(), sizeof h);
    pkt_ = raw_.data() + sizeof h;
    len_ = n - sizeof h;
    if ((pkt_[0] >> 4) != 4) {  // not IPv4: handed on as it came
      if ((h.gsoType & ~kGsoEcn) != kGsoNone) return false;
      if (h.flags & kNeedsCsum) FinishPartial(h);
      count_ = 1;
      mss_ = len_;
      hl_ = 0;
      return true;
    }
    size_t ihl = (pkt_[0] & 0x0f) * 4u;
    size_t total = Get16(pkt_ + 2);
    if (ihl < 20 || total < ihl || total > len_) return false;
    len_ = total;
    if ((h.gsoType & ~kGsoEcn) == kGsoNone) {
      if (h.flags & kNeedsCsum) FinishPartial(h);
      count_ = 1;
      mss_ = len_;
      hl_ = 0;
      return true;
    }
    if ((h.gsoType & ~kGsoEcn) != kGsoTcpV4 || pkt_[9] != 6 || len_ < ihl + 20) return false;
    size_t doff = (pkt_[ihl + 12] >> 4) * 4u;
    if (doff < 20 || len_ < ihl + doff) return false;
    ihl_ = ihl;
    hl_ = ihl + doff;
    mss_ = h.gsoSize ? h.gsoSize : len_ - hl_;
    size_t payload = len_ - hl_;
    count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
    seq_ = Get32(pkt_ + ihl + 4);
    id_ = Get16(pkt_ + 4);
    return true;
  }
  bool Pending() const { return next_ < count_; }
  // Writes the next packet into out (cut short when out is smaller).
  size_t Next(std::span<uint8_t> out) {
    size_t i = next_++;
    if (hl_ == 0) {  // a single packet
      size_t n = std::min(len_, out.size());
      std::memcpy(out.data(), pkt_, n);
      return n;
    }
    size_t off = i * mss_;
    size_t seg = std::min(mss_, len_ - hl_ - off);
    size_t n = hl_ + seg;
    if (out.size() < n) {  // the caller's buffer is below the MTU
      n = out.size();
      seg = n > hl_ ? n - hl_ : 0;
    }
    uint8_t* p = out.data();
    std::memcpy(p, pkt_, std::min(hl_, n));
    if (n < hl_) return n;
    std::memcpy(p + hl_, pkt_ + hl_ + off, seg);
    bool last = next_ == count_;
    Put16(p + 2, static_cast<uint16_t>(n));
    Put16(p + 4, static_cast<uint16_t>(id_ + i));
    p[10] = p[11] = 0;
    uint16_t ipSum = Fold(SumBytes(p, ihl_, 0));
    std::memcpy(p + 10, &ipSum, 2);
    uint8_t* t = p + ihl_;
    Put32(t + 4, seq_ + static_cast<uint32_t>(off));
    if (!last) t[13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH only on the last
    if (i > 0) t[13] &= static_cast<uint8_t>(~0x80);  // CWR only on the first
    t[16] = t[17] = 0;
    uint16_t l4 = static_cast<uint16_t>(n - ihl_);
    uint8_t pseudo[4] = {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)};
    uint64_t sum = SumBytes(p + 12, 8, SumBytes(pseudo, 4, 0));
    uint16_t tcpSum = Fold(SumBytes(t, l4, sum));
    std::memcpy(t + 16, &tcpSum, 2);
    return n;
  }
  std::span<uint8_t> Raw() { return raw_; }

 private:
  // The field holds the pseudo-header sum; the rest is summed from csumStart.
  void FinishPartial(const VnetHeader& h) {
    size_t at = size_t(h.csumStart) + h.csumOffset;
    if (h.csumStart >= len_ || at + 2 > len_) return;
    uint16_t v = Fold(SumBytes(pkt_ + h.csumStart, len_ - h.csumStart, 0));
    std::memcpy(pkt_ + at, &v, 2);
  }

  std::vector<uint8_t> raw_ = std::vector<uint8_t>(sizeof(VnetHeader) + 65535 + 256);
  uint8_t* pkt_ = nullptr;
  size_t len_ = 0, ihl_ = 0, hl_ = 0, mss_ = 0, count_ = 0, next_ = 0;
  uint32_t seq_ = 0;
  uint16_t id_ = 0;
};

// One TCP segment the core writes, as far as merging it needs: IPv4
// without options or fragments, flags ACK with at most PSH, some payload.
struct TcpSeg {
  const uint8_t* p = nullptr;
  size_t len = 0, thl = 0, payload = 0;
  uint32_t seq = 0;
};
constexpr size_t kIpHdr = 20;

std::optional<TcpSeg> AsTcpSeg(std::span<const uint8_t> b) {
  if (b.size() < kIpHdr + 20 || b[0] != 0x45 || b[9] != 6) return std::nullopt;
  if (Get16(b.data() + 2) != b.size() || (Get16(b.data() + 6) & 0x3fff) != 0) return std::nullopt;
  const uint8_t* t = b.data() + kIpHdr;
  size_t thl = (t[12] >> 4) * 4u;
  if (thl < 20 || kIpHdr + thl >= b.size() || (t[13] & ~0x08) != 0x10) return std::nullopt;
  return TcpSeg{b.data(), b.size(), thl, b.size() - kIpHdr - thl, Get32(t + 4)};
}

// Whether s continues the run that starts at first and ends at prev: same
// stream and headers (but length, id and checksum), the next sequence
// number, every segment but the last a full one without PSH.
bool Continues(const TcpSeg& first, const TcpSeg& prev, const TcpSeg& s, size_t runBytes) {
  const uint8_t *a = first.p, *b = s.p;
  if (s.thl != first.thl || prev.payload != first.payload || s.payload > first.payload) return false;
  if ((prev.p[kIpHdr + 13] & 0x08) || s.seq != prev.seq + prev.payload) return false;
  if (runBytes + s.payload > 65535) return false;
  if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0)
    return false;
  const uint8_t *ta = a + kIpHdr, *tb = b + kIpHdr;
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, first.thl - 18) == 0;
}

struct InFlight {
  std::span<const uint8_t> packet;
  Overlapped* ov;
};

// The overlapped writes (or reads) of one handle to a plain TUN device,
// handed to the kernel through a submission ring: a turn's packets cost one
// system call instead of one each (each is still one packet). Writes are
// linked, so that they run in order; a failed one cancels the rest of the
// chain, which goes again.
class Ring {
 public:
  static constexpr unsigned kEntries = kWritesInFlight;
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (sqes_) munmap(sqes_, sqesLen_);
    if (cq_ && cq_ != sq_) munmap(cq_, cqLen_);
    if (sq_) munmap(sq_, sqLen_);
    if (fd_ >= 0) close(fd_);
  }
  // False where the kernel has no io_uring (or refuses it): then the
  // caller writes one by one.
  bool Open() {
    io_uring_params p{};
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd_ < 0) return false;
    sqLen_ = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
    cqLen_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    bool single = p.features & IORING_FEAT_SINGLE_MMAP;
    if (single) sqLen_ = cqLen_ = std::max(sqLen_, cqLen_);
    sq_ = Map(sqLen_, IORING_OFF_SQ_RING);
    cq_ = single ? sq_ : Map(cqLen_, IORING_OFF_CQ_RING);
    sqesLen_ = p.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(Map(sqesLen_, IORING_OFF_SQES));
    if (!sq_ || !cq_ || !sqes_ || p.sq_entries < kEntries) return false;
    auto* base = static_cast<uint8_t*>(sq_);
    auto* cbase = static_cast<uint8_t*>(cq_);
    sqTail_ = reinterpret_cast<uint32_t*>(base + p.sq_off.tail);
    sqMask_ = *reinterpret_cast<uint32_t*>(base + p.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<uint32_t*>(base + p.sq_off.array);
    cqHead_ = reinterpret_cast<uint32_t*>(cbase + p.cq_off.head);
    cqTail_ = reinterpret_cast<uint32_t*>(cbase + p.cq_off.tail);
    cqMask_ = *reinterpret_cast<uint32_t*>(cbase + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cbase + p.cq_off.cqes);
    return true;
  }
  // Writes q[i, i + n) to fd in order; res gets each one's bytes or
  // -errno. False when the ring itself failed (res then holds nothing).
  bool Write(int fd, const std::vector<InFlight>& q, size_t i, size_t n, int32_t* res) {
    for (size_t from = 0; from < n;) {
      size_t k = std::min<size_t>(n - from, kEntries);
      uint32_t tail = *sqTail_;
      for (size_t j = 0; j < k; j++) {
        uint32_t idx = (tail + static_cast<uint32_t>(j)) & sqMask_;
        io_uring_sqe& e = sqes_[idx];
        std::memset(&e, 0, sizeof e);
        auto pkt = q[i + from + j].packet;
        e.opcode = IORING_OP_WRITE;
        e.fd = fd;
        e.addr = reinterpret_cast<uint64_t>(pkt.data());
        e.len = static_cast<uint32_t>(pkt.size());
        e.off = static_cast<uint64_t>(-1);  // a device: no file position
        e.flags = j + 1 < k ? IOSQE_IO_LINK : 0;
        e.user_data = from + j;
        sqArray_[idx] = idx;
      }
      if (!SubmitAndWait(tail, k, n, res)) return false;
      // After a failure the rest of the chain was cancelled: it goes again.
      size_t next = from + k;
      for (size_t j = from; j < from + k; j++)
        if (res[j] == -ECANCELED) {
          next = j;
          break;
        }
      from = next;
    }
    return true;
  }

  // One read into each of bufs at once, none waiting (the ring would
  // otherwise keep a read that finds nothing until a packet comes, even on
  // a non-blocking descriptor): each completes as it is issued, in order,
  // with a packet or -EAGAIN. res gets each one's bytes or -errno. False
  // when the ring itself failed.
  bool Read(int fd, std::span<const std::span<uint8_t>> bufs, int32_t* res) {
    size_t k = std::min<size_t>(bufs.size(), kEntries);
    uint32_t tail = *sqTail_;
    for (size_t j = 0; j < k; j++) {
      uint32_t idx = (tail + static_cast<uint32_t>(j)) & sqMask_;
      io_uring_sqe& e = sqes_[idx];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_READ;
      e.fd = fd;
      e.addr = reinterpret_cast<uint64_t>(bufs[j].data());
      e.len = static_cast<uint32_t>(bufs[j].size());
      e.off = static_cast<uint64_t>(-1);
      e.rw_flags = RWF_NOWAIT;
      e.user_data = j;
      sqArray_[idx] = idx;
      res[j] = -EAGAIN;
    }
    return SubmitAndWait(tail, k, k, res);
  }

 private:
  // Publishes the k entries prepared from tail on, then waits until all k
  // have completed; res[user_data] (below n) gets each one's result.
  bool SubmitAndWait(uint32_t tail, size_t k, size_t n, int32_t* res) {
    std::atomic_ref<uint32_t>(*sqTail_).store(tail + static_cast<uint32_t>(k), std::memory_order_release);
    size_t done = 0, toSubmit = k;
    for (int idle = 0; done < k;) {
      long r = syscall(__NR_io_uring_enter, fd_, toSubmit, k - done, IORING_ENTER_GETEVENTS, nullptr, 0);
      if ((r < 0 && errno != EINTR) || idle > 100) return false;
      if (r > 0) toSubmit -= std::min<size_t>(toSubmit, size_t(r));
      uint32_t head = *cqHead_;
      uint32_t ctail = std::atomic_ref<uint32_t>(*cqTail_).load(std::memory_order_acquire);
      idle = r <= 0 && head == ctail ? idle + 1 : 0;
      for (; head != ctail; head++) {
        const io_uring_cqe& c = cqes_[head & cqMask_];
        if (c.user_data < n) res[c.user_data] = c.res;
        done++;
      }
      std::atomic_ref<uint32_t>(*cqHead_).store(head, std::memory_order_release);
    }
    return true;
  }

  void* Map(size_t len, uint64_t off) const {
    void* m =
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(off));
    return m == MAP_FAILED ? nullptr : m;
  }
  int fd_ = -1;
  void *sq_ = nullptr, *cq_ = nullptr;
  size_t sqLen_ = 0, cqLen_ = 0, sqesLen_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  uint32_t *sqTail_ = nullptr, *sqArray_ = nullptr, *cqHead_ = nullptr, *cqTail_ = nullptr;
  uint32_t sqMask_ = 0, cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

struct Backend : Pipe {
  std::mutex mu;
  std::condition_variable cv;
  // Bounded both ways, as the driver's own queues are: with nobody reading
  // the far end (no test holds it), packets are dropped, not kept.
  std::deque<std::vector<uint8_t>> toCore, fromCore;
  size_t toCoreBytes = 0, fromCoreBytes = 0;
  uint64_t dropped = 0;  // under mu
  int tunFd = -1;
  std::string tunName;
  // Offloads on (virtio header on every read and write); the reader's state.
  bool vnet = false;
  std::mutex readMu;
  Segmenter seg;

  ~Backend() override {
    if (tunFd >= 0) close(tunFd);
  }
  void Inject(std::vector<uint8_t> p) override {
    {
      std::lock_guard lk(mu);
      if (toCore.size() >= kPipeQueue || toCoreBytes + p.size() > kPipeBytes) {
        ++dropped;
        return;
      }
      toCoreBytes += p.size();
      toCore.push_back(std::move(p));
    }
    cv.notify_all();
  }
  uint64_t Dropped() override {
    std::lock_guard lk(mu);
    return dropped;
  }
  std::optional<std::vector<uint8_t>> Take(std::chrono::milliseconds limit) override {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [this] { return !fromCore.empty(); })) return std::nullopt;
    auto p = std::move(fromCore.front());
    fromCore.pop_front();
    fromCoreBytes -= p.size();
    return p;
  }
};

struct Adapter {
  std::shared_ptr<Backend> backend;  // chosen at the first open
  std::optional<TunConfig> config;
  std::optional<bool> media;
};

struct Open {
  std::string guid;
  std::shared_ptr<Backend> backend;
  std::atomic<bool> closed{false};
  int wakeFd = -1;
  // Overlapped writes not yet handed to the host, in the order written.
  std::mutex wmu;
  std::vector<InFlight> inFlight;
  // Made at the first run of writes to a plain TUN device (under wmu).
  std::unique_ptr<Ring> ring;
  bool ringTried = false;
  // The reads' own ring (under the backend's readMu).
  std::unique_ptr<Ring> readRing;
  bool readRingTried = false;
  size_t readBurst = 1;  // packets the last batch read found
  ~Open() {
    if (wakeFd >= 0) close(wakeFd);
  }
};

struct Driver {
  // Shared for the handle lookup of every packet read and write, exclusive
  // for changes.
  std::shared_mutex mu;
  std::map<std::string, Adapter> adapters;  // by upper-case GUID
  std::map<Handle, std::shared_ptr<Open>> handles;
  Handle next = 0x100;
  // The backend of every tap0901 adapter without one of its own, also of
  // those installed later (a reinstall makes a new GUID). Opened again at
  // an adapter's open while it could not be (a core before this one may
  // still hold the device for a moment).
  std::string tapTunName;
  std::shared_ptr<Backend> tapTun;
  // One open per TUN device: a second TUNSETIFF on it fails (EBUSY).
  std::map<std::string, std::weak_ptr<Backend>> tuns;
};

Driver& D() {
  static Driver* d = new Driver();
  return *d;
}

std::shared_ptr<Open> Find(Handle h) {
  std::shared_lock lk(D().mu);
  auto it = D().handles.find(h);
  if (it == D().handles.end()) return nullptr;
  return it->second;
}

constexpr std::string_view kTapComponent = "tap0901";

std::vector<std::string> TapGuids(const HostState& s) {
  std::vector<std::string> out;
  for (const auto& k : s.registry) {
    auto c = k.values.find("ComponentId");
    auto g = k.values.find("NetCfgInstanceId");
    if (c != k.values.end() && g != k.values.end() && c->second.str == kTapComponent)
      out.push_back(Upper(g->second.str));
  }
  return out;
}

// Opens the TUN device, or hands out the open that exists. Called with D().mu held.
errs::Result<std::shared_ptr<Backend>> TunBackend(std::string_view tunName) {
  std::string name(tunName);
  if (auto b = D().tuns[name].lock()) return b;
  bool offload = settings::Get(settings::kTapLinuxTunOffload, "1") != "0";
  int fd = -1;
  struct ifreq ifr {};
  for (bool vnet : {offload, false}) {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return errs::Error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifr = {};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      close(fd);
      if (vnet) continue;
      return errs::Error(std::string("TUNSETIFF: ") + std::strerror(e));
    }
    int hdr = sizeof(VnetHeader);
    if (vnet &&
        (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0)) {
      close(fd);  // a kernel without them: plain packets
      continue;
    }
    // A persistent device keeps the offloads of an earlier open.
    if (!vnet) ioctl(fd, TUNSETOFFLOAD, 0u);
    offload = vnet;
    break;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Up, as the adapter is once opened (a device made just now starts down).
  if (int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
  }
  auto b = std::make_shared<Backend>();
  b->tunFd = fd;
  b->vnet = offload;
  b->tunName = name;
  D().tuns[name] = b;
  return b;
}

std::optional<uint32_t> Injected(std::string_view fn) {
  return Host::Get().Modify([&](HostState& s) -> std::optional<uint32_t> {
    if (auto f = s.TakeFault(fn, false)) return f->code;
    return std::nullopt;
  });
}

}  // namespace

std::string ErrorText(uint32_t code) {
  switch (code) {
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    default: return platform::ErrorText(code);
  }
}

uint32_t CreateFileW(std::string_view path, uint32_t access, uint32_t, uint32_t disposition, uint32_t,
                     Handle* out) {
  if (out) *out = kInvalidHandle;
  if (auto c = Injected("CreateFileW")) return *c;
  constexpr std::string_view prefix = "\\\\.\\Global\\", suffix = ".tap";
  if (!out || disposition != kOpenExisting || (access & (kGenericRead | kGenericWrite)) == 0)
    return kErrorInvalidParameter;
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
    return kErrorFileNotFound;
  std::string guid = Upper(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  enum {
    kUnknown,
    kOther,
    kTap
  } kind = Host::Get().Read([&](const HostState& s) {
    if (!s.ByGuid(guid)) return kUnknown;
    auto taps = TapGuids(s);
    return std::find(taps.begin(), taps.end(), guid) != taps.end() ? kTap : kOther;
  });
  if (kind == kUnknown) return kErrorFileNotFound;
  auto o = std::make_shared<Open>();
  o->guid = guid;
  o->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard lk(D().mu);
  auto& a = D().adapters[guid];
  if (!a.backend && kind == kTap && !D().tapTunName.empty()) {
    if (!D().tapTun) {
      // Never a silent pipe in the device's place: no packet would flow.
      auto b = TunBackend(D().tapTunName);
      if (!b.ok()) return kErrorGenFailure;
      D().tapTun = *b;
    }
    a.backend = D().tapTun;
  }
  if (!a.backend) a.backend = std::make_shared<Backend>();
  o->backend = a.backend;
  Handle h = D().next++;
  D().handles[h] = o;
  *out = h;
  return 0;
}

uint32_t DeviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t* returned) {
  if (returned) *returned = 0;
  auto o = Find(h);
  if (!o || o->closed) return kErrorInvalidHandle;
  if (auto c = Injected("DeviceIoControl")) return *c;
  if (code == kGetMac) {
    if (out.size() < 6) return kErrorInsufficientBuffer;
    std::vector<uint8_t> mac = Host::Get().Read([&](const HostState& s) {
      auto* i = s.ByGuid(o->guid);
      return i ? i->mac : std::vector<uint8_t>{};
    });
    if (mac.size() < 6) return kErrorGenFailure;
    std::memcpy(out.data(), mac.data(), 6);
    if (returned) *returned = 6;
    return 0;
  }
  if (code == kSetMediaStatus) {
    if (in.size() < 4) return kErrorInvalidParameter;
    bool up = (in[0] | in[1] | in[2] | in[3]) != 0;
    Host::Get().Modify([&](HostState& s) {
      if (auto* i = s.ByGuid(o->guid)) i->up = up;
    });
    std::lock_guard lk(D().mu);
    D().adapters[o->guid].media = up;
    return 0;
  }
  if (code == kConfigTun) {
    if (in.size() < 12) return kErrorInvalidParameter;
    TunConfig c;
    std::memcpy(c.local.data(), in.data(), 4);
    std::memcpy(c.network.data(), in.data() + 4, 4);
    std::memcpy(c.mask.data(), in.data() + 8, 4);
    std::lock_guard lk(D().mu);
    D().adapters[o->guid].config = c;
    return 0;
  }
  return kErrorInvalidFunction;
}

uint32_t ReadFile(Handle h, std::span<uint8_t> buf, uint32_t* read) {
  if (read) *read = 0;
  auto o = Find(h);
  if (!o || o->closed) return kErrorInvalidHandle;
  Backend& b = *o->backend;
  if (b.tunFd >= 0) {
    // The descriptor is non-blocking: under load a packet is usually there
    // already, and poll is only needed to wait (and to be woken by a close).
    struct pollfd p[2] = {{b.tunFd, POLLIN, 0}, {o->wakeFd, POLLIN, 0}};
    std::unique_lock rl(b.readMu, std::defer_lock);
    if (b.vnet) rl.lock();
    for (;;) {
      if (o->closed) return kErrorOperationAborted;
      if (b.vnet && b.seg.Pending()) {
        size_t n = b.seg.Next(buf);
        if (read) *read = static_cast<uint32_t>(n);
        return 0;
      }
      auto into = b.vnet ? b.seg.Raw() : buf;
      ssize_t n = ::read(b.tunFd, into.data(), into.size());
      if (n >= 0 && b.vnet) {
        b.seg.Load(size_t(n));
        continue;
      }
      if (n >= 0) {
        if (read) *read = static_cast<uint32_t>(n);
        return 0;
      }
      if (errno != EAGAIN && errno != EINTR) return kErrorGenFailure;
      if (poll(p, 2, -1) < 0 && errno != EINTR) return kErrorGenFailure;
      if (p[1].revents & POLLIN) return kErrorOperationAborted;
    }
  }
  std::unique_lock lk(b.mu);
  b.cv.wait(lk, [&] { return !b.toCore.empty() || o->closed; });
  if (o->closed) return kErrorOperationAborted;
  auto pkt = std::move(b.toCore.front());
  b.toCore.pop_front();
  b.toCoreBytes -= pkt.size();
  size_t n = std::min(pkt.size(), buf.size());
  std::memcpy(buf.data(), pkt.data(), n);
  if (read) *read = static_cast<uint32_t>(n);
  return 0;
}

uint32_t ReadFileBatch(Handle h, std::span<const std::span<uint8_t>> bufs, uint32_t* lens, size_t* got) {
  if (got) *got = 0;
  if (bufs.empty() || !lens || !got) return kErrorInvalidParameter;
  auto o = Find(h);
  if (!o || o->closed) return kErrorInvalidHandle;
  Backend& b = *o->backend;
  if (b.tunFd < 0 || b.vnet || bufs.size() < 2) {  // one at a time
    uint32_t rc = ReadFile(h, bufs[0], &lens[0]);
    if (rc == 0) *got = 1;
    return rc;
  }
  std::unique_lock rl(b.readMu);
  if (!o->readRingTried) {
    o->readRingTried = true;
    auto r = std::make_unique<Ring>();
    if (r->Open()) o->readRing = std::move(r);
  }
  if (!o->readRing) {
    rl.unlock();
    uint32_t rc = ReadFile(h, bufs[0], &lens[0]);
    if (rc == 0) *got = 1;
    return rc;
  }
  struct pollfd p[2] = {{b.tunFd, POLLIN, 0}, {o->wakeFd, POLLIN, 0}};
  std::array<int32_t, Ring::kEntries> res;
  size_t want = std::min<size_t>(bufs.size(), res.size());
  size_t n = 0;  // packets taken into bufs[0, n)
  for (;;) {
    if (o->closed) return kErrorOperationAborted;
    // As many reads as the last turn found packets for, and some: a
    // read that finds none costs little, a missed packet a turn.
    size_t k = std::min(want - n, std::max<size_t>(4, 2 * o->readBurst));
    bool ok = o->readRing->Read(b.tunFd, bufs.subspan(n, k), res.data());
    // A ring that fails, or whose reads the device refuses, is not used again.
    for (size_t j = 0; ok && j < k; j++) ok = res[j] >= 0 || res[j] == -EAGAIN || res[j] == -EINTR;
    if (!ok) {
      o->readRing.reset();
      if (n > 0) {
        *got = n;
        return 0;
      }
      rl.unlock();
      uint32_t rc = ReadFile(h, bufs[0], &lens[0]);
      if (rc == 0) *got = 1;
      return rc;
    }
    size_t found = 0;
    for (size_t j = 0; j < k; j++) {
      if (res[j] < 0) continue;
      // Slot j holds the j-th read's packet: the order is kept.
      if (found != j) std::memcpy(bufs[n + found].data(), bufs[n + j].data(), size_t(res[j]));
      lens[n + found++] = static_cast<uint32_t>(res[j]);
    }
    n += found;
    // Until a read finds nothing or the batch is full: a batch with room
    // left means the queue is empty (the core's writer paces by that).
    if (n > 0 && (found < k || n == want)) {
      o->readBurst = n;
      *got = n;
      return 0;
    }
    if (n > 0) {
      o->readBurst = n;
      continue;
    }
    o->readBurst = 1;
    if (poll(p, 2, -1) < 0 && errno != EINTR) return kErrorGenFailure;
    if (p[1].revents & POLLIN) return kErrorOperationAborted;
  }
}

namespace {

uint32_t WriteNow(Backend& b, std::span<const uint8_t> packet, uint32_t* written) {
  if (b.tunFd >= 0) {
    static const VnetHeader none{};
    iovec iov[2] = {{const_cast<VnetHeader*>(&none), sizeof none},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    ssize_t n;
    do {
      n = b.vnet ? ::writev(b.tunFd, iov, 2) : ::write(b.tunFd, packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kErrorGenFailure;
    if (b.vnet) n = n >= ssize_t(sizeof none) ? n - ssize_t(sizeof none) : 0;
    if (written) *written = static_cast<uint32_t>(n);
    return 0;
  }
  {
    std::lock_guard lk(b.mu);
    if (b.fromCore.size() >= kPipeQueue || b.fromCoreBytes + packet.size() > kPipeBytes) {
      // A full receive queue on the host side: the packet is lost, and the
      // write still succeeds, as on the wire.
      ++b.dropped;
      if (written) *written = static_cast<uint32_t>(packet.size());
      return 0;
    }
    b.fromCoreBytes += packet.size();
    b.fromCore.emplace_back(packet.begin(), packet.end());
  }
  b.cv.notify_all();
  if (written) *written = static_cast<uint32_t>(packet.size());
  return 0;
}

// One super-packet of the segments q[i, i + n): the first one's headers
// with the whole length, the last one's flags, the checksum left to the
// host (its pseudo-header part in place); the payloads straight from the
// writers' buffers.
bool WriteRun(Backend& b, const std::vector<InFlight>& q, size_t i, size_t n) {
  auto first = AsTcpSeg(q[i].packet), last = AsTcpSeg(q[i + n - 1].packet);
  if (!first || !last || n > kWritesInFlight) return false;
  size_t hl = kIpHdr + first->thl, total = hl;
  std::array<iovec, kWritesInFlight + 1> iov;
  for (size_t k = 0; k < n; k++) {
    auto p = q[i + k].packet;
    iov[1 + k] = {const_cast<uint8_t*>(p.data()) + hl, p.size() - hl};
    total += p.size() - hl;
  }
  uint8_t head[sizeof(VnetHeader) + kIpHdr + 60];
  VnetHeader v{kNeedsCsum,
               kGsoTcpV4,
               static_cast<uint16_t>(hl),
               static_cast<uint16_t>(first->payload),
               static_cast<uint16_t>(kIpHdr),
               16};
  std::memcpy(head, &v, sizeof v);
  uint8_t* ip = head + sizeof v;
  std::memcpy(ip, first->p, hl);
  Put16(ip + 2, static_cast<uint16_t>(total));
  ip[10] = ip[11] = 0;
  uint16_t ipSum = Fold(SumBytes(ip, kIpHdr, 0));
  std::memcpy(ip + 10, &ipSum, 2);
  uint8_t* t = ip + kIpHdr;
  t[13] = last->p[kIpHdr + 13];
  uint16_t l4 = static_cast<uint16_t>(total - kIpHdr);
  uint8_t pseudo[4] = {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)};
  uint16_t partial = static_cast<uint16_t>(~Fold(SumBytes(ip + 12, 8, SumBytes(pseudo, 4, 0))));
  std::memcpy(t + 16, &partial, 2);
  iov[0] = {head, sizeof v + hl};
  ssize_t w;
  do {
    w = ::writev(b.tunFd, iov.data(), static_cast<int>(n + 1));
  } while (w < 0 && errno == EINTR);
  return w == ssize_t(sizeof v + total);
}

void Complete(InFlight& f, uint32_t rc, uint32_t written) {
  f.ov->result = rc;
  f.ov->transferred = rc == 0 ? written : 0;
  f.ov->pending = false;
}

// A plain TUN device's writes in flight, through the handle's ring; false
// when there is none (nothing was written).
bool DeliverRing(Open& o) {
  Backend& b = *o.backend;
  auto& q = o.inFlight;
  if (b.tunFd < 0 || b.vnet || q.size() < 2) return false;
  if (!o.ringTried) {
    o.ringTried = true;
    auto r = std::make_unique<Ring>();
    if (r->Open()) o.ring = std::move(r);
  }
  std::array<int32_t, kWritesInFlight> res;
  if (!o.ring || q.size() > res.size()) return false;
  res.fill(-ECANCELED);
  // A ring that failed is not used again; what it may not have written
  // is reported failed (never written twice).
  if (!o.ring->Write(b.tunFd, q, 0, q.size(), res.data())) o.ring.reset();
  for (size_t k = 0; k < q.size(); k++)
    Complete(q[k], res[k] < 0 ? kErrorGenFailure : 0, res[k] < 0 ? 0 : static_cast<uint32_t>(res[k]));
  q.clear();
  return true;
}

// Hands every write in flight to the host, in order. Called with o.wmu held.
void Deliver(Open& o) {
  if (DeliverRing(o)) return;
  Backend& b = *o.backend;
  auto& q = o.inFlight;
  for (size_t i = 0; i < q.size();) {
    size_t n = 1;
    if (b.tunFd >= 0 && b.vnet) {
      if (auto first = AsTcpSeg(q[i].packet)) {
        TcpSeg prev = *first;
        size_t bytes = first->len;
        while (i + n < q.size()) {
          auto s = AsTcpSeg(q[i + n].packet);
          if (!s || !Continues(*first, prev, *s, bytes)) break;
          bytes += s->payload;
          prev = *s;
          n++;
        }
      }
    }
    if (n > 1 && WriteRun(b, q, i, n)) {
      for (size_t k = i; k < i + n; k++) Complete(q[k], 0, static_cast<uint32_t>(q[k].packet.size()));
    } else {  // one by one, also when the host refused the super-packet
      for (size_t k = i; k < i + n; k++) {
        uint32_t w = 0;
        uint32_t rc = WriteNow(b, q[k].packet, &w);
        Complete(q[k], rc, w);
      }
    }
    i += n;
  }
  q.clear();
}

}  // namespace

uint32_t WriteFile(Handle h, std::span<const uint8_t> packet, uint32_t* written) {
  if (written) *written = 0;
  auto o = Find(h);
  if (!o || o->closed) return kErrorInvalidHandle;
  std::lock_guard lk(o->wmu);
  Deliver(*o);  // after the writes before it
  return WriteNow(*o->backend, packet, written);
}

uint32_t WriteFile(Handle h, std::span<const uint8_t> packet, Overlapped* ov) {
  if (!ov) return kErrorInvalidParameter;
  *ov = {};
  auto o = Find(h);
  if (!o) return kErrorInvalidHandle;
  std::lock_guard lk(o->wmu);
  if (o->closed) return kErrorInvalidHandle;
  if (o->inFlight.size() >= kWritesInFlight) Deliver(*o);
  ov->pending = true;
  o->inFlight.push_back({packet, ov});
  return kErrorIoPending;
}

uint32_t GetOverlappedResult(Handle h, Overlapped* ov, uint32_t* transferred) {
  if (transferred) *transferred = 0;
  if (!ov) return kErrorInvalidParameter;
  if (auto o = Find(h)) {
    std::lock_guard lk(o->wmu);
    if (ov->pending) Deliver(*o);
  }
  // A handle closed meanwhile completed its writes before it was dropped.
  if (ov->pending) return kErrorInvalidParameter;
  if (transferred) *transferred = ov->transferred;
  return ov->result;
}

uint32_t CloseHandle(Handle h) {
  auto o = Find(h);
  if (!o) return kErrorInvalidHandle;
  {
    // Writes in flight are cancelled, before the handle goes (so that a
    // waiter that no longer finds it sees them completed).
    std::lock_guard wl(o->wmu);
    o->closed = true;
    for (auto& f : o->inFlight) Complete(f, kErrorOperationAborted, 0);
    o->inFlight.clear();
  }
  {
    std::lock_guard lk(D().mu);
    auto it = D().handles.find(h);
    if (it == D().handles.end() || it->second != o) return kErrorInvalidHandle;
    D().handles.erase(it);
  }
  uint64_t one = 1;
  if (o->wakeFd >= 0) (void)!::write(o->wakeFd, &one, sizeof one);
  { std::lock_guard lk(o->backend->mu); }
  o->backend->cv.notify_all();
  return 0;
}

std::shared_ptr<Pipe> AttachPipe(std::string_view guid) {
  std::lock_guard lk(D().mu);
  auto b = std::make_shared<Backend>();
  D().adapters[Upper(guid)].backend = b;
  return b;
}

errs::Error AttachLinuxTun(std::string_view guid, std::string_view tunName) {
  std::lock_guard lk(D().mu);
  auto b = TunBackend(tunName);
  if (!b.ok()) return b.error();
  D().adapters[Upper(guid)].backend = *b;
  return {};
}

errs::Error AttachLinuxTunToTapAdapters(std::string_view tunName) {
  auto taps = Host::Get().Read([](const HostState& s) { return TapGuids(s); });
  std::lock_guard lk(D().mu);
  D().tapTunName = std::string(tunName);
  auto b = TunBackend(tunName);
  D().tapTun = b.ok() ? *b : nullptr;
  for (const auto& g : taps) D().adapters[g].backend = D().tapTun;
  return b.ok() ? errs::Error() : b.error();
}

std::optional<TunConfig> LastTunConfig(std::string_view guid) {
  std::lock_guard lk(D().mu);
  auto it = D().adapters.find(Upper(guid));
  return it == D().adapters.end() ? std::nullopt : it->second.config;
}

std::optional<bool> MediaConnected(std::string_view guid) {
  std::lock_guard lk(D().mu);
  auto it = D().adapters.find(Upper(guid));
  return it == D().adapters.end() ? std::nullopt : it->second.media;
}

uint64_t DroppedPackets(std::string_view guid) {
  std::shared_ptr<Backend> b;
  {
    std::lock_guard lk(D().mu);
    auto it = D().adapters.find(Upper(guid));
    if (it == D().adapters.end() || !it->second.backend) return 0;
    b = it->second.backend;
  }
  return b->Dropped();
}

int OpenHandles() {
  std::lock_guard lk(D().mu);
  return static_cast<int>(D().handles.size());
}

}  // namespace platform::tap
