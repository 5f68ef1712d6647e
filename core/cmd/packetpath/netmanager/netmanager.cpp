/*
 * Carries an in-process network stack's traffic out through host sockets and brings the answers
 * back. A TCP connection is dialled and then relayed on the thread the stack gave it; a UDP flow
 * gets one unconnected socket and a thread reading replies. Both handlers list live sockets under
 * a mutex, and an entry leaves the list before its descriptor is closed, so force-closing never
 * hits a reused number. ICMP echo requests are taken out of the packet stream and sent from host
 * sockets, and their replies are rebuilt as IPv4 packets for tunDev_; what the relay does not take
 * goes to the writer.
 */
#include "cmd/packetpath/netmanager/netmanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "base/dial.h"
#include "pkg/elog/elog.h"
#include "pkg/ipv4/ipv4.h"

namespace netmanager {

namespace {

constexpr int kSockBuf = 131072;

sockaddr_in ToSock(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  std::memcpy(&a.sin_addr, e.ip.data(), 4);
  return a;
}

Endpoint FromSock(const sockaddr_in& a) {
  Endpoint e;
  std::memcpy(e.ip.data(), &a.sin_addr, 4);
  e.port = ntohs(a.sin_port);
  return e;
}

// Reads errno, so it has to run before any call that may change it, close included.
errs::Error Errno(const std::string& op) { return errs::Error(op + ": " + std::strerror(errno)); }

// Dials target from local (when given) within the time limit.
errs::Result<int> DialTCP(const std::optional<Endpoint>& local, const Endpoint& target,
                          std::chrono::milliseconds timeout, std::chrono::milliseconds keepAlive) {
  auto sock = [](const Endpoint& e) {
    sockaddr_storage ss{};
    auto a = ToSock(e);
    std::memcpy(&ss, &a, sizeof a);
    return ss;
  };
  base::DialOptions opt;
  // Only the address is kept: port 0 lets the kernel pick a free source port for each connection.
  if (local) opt.local = sock(Endpoint{local->ip, 0});
  opt.beforeConnect = [](int fd) {
    // Set before connect because TCP settles its window scale in the handshake; a larger receive
    // buffer set later could not raise it.
    int buf = kSockBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  };
  auto fd = base::DialTcp(sock(target), std::chrono::steady_clock::now() + timeout, opt);
  if (!fd.ok()) return errs::Error::Wrap("dial tcp " + target.String() + ": ", fd.error());
  // Whole seconds, at least 1, since the kernel refuses 0: 500 ms divides to 0 and becomes 1,
  // 15000 ms gives 15.
  int one = 1, ka = static_cast<int>(std::max<int64_t>(1, keepAlive.count() / 1000));
  setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd->get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
  setsockopt(fd->get(), IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
  // The caller owns the descriptor from here on and has to close it.
  return fd->release();
}

// An echo message with its checksum computed anew.
std::vector<uint8_t> Reserialise(std::span<const uint8_t> icmp) {
  std::vector<uint8_t> m(icmp.begin(), icmp.end());
  // The checksum covers its own field, so the old value must be zero while the new one is
  // computed. The message must hold at least 4 bytes; both callers check for 8 first.
  m[2] = m[3] = 0;
  ipv4::Put16(m.data() + 2, ipv4::Checksum(m));
  return m;
}

}  // namespace

// ------------------------------------------------------------------ TCP

tcpHandler::tcpHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds idleTTL)
    : sendThrough_(std::move(sendThrough)), timeout_(timeout), idleTTL_(idleTTL) {}

// Blocks for the whole life of the connection: an error means the dial failed, and success is
// returned only after the relay has ended.
errs::Error tcpHandler::Handle(std::shared_ptr<netstack::TcpConn> conn, Endpoint target) {
  std::optional<Endpoint> local = sendThrough_ ? sendThrough_() : std::nullopt;
  auto fd = DialTCP(local, target, timeout_, idleTTL_);
  if (!fd.ok()) return fd.error();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    // Ids are not reused, so the erase at the end of a relay cannot remove another connection's
    // entry, even after forceCloseAll has emptied the map.
    id = nextId_++;
    activeConns_[id] = Entry{conn, *fd};
  }
  // The stack gave this connection a thread of its own: the relay runs on
  // it, and that is the only thread the connection costs. The relay holds
  // its handler: a handler replaced by the next session still serves the
  // connections it accepted until they end.
  auto self = shared_from_this();
  self->Relay(id, conn, *fd);
  return {};
}

// Half-close travels both ways: an end of stream on one side becomes a FIN
// on the other, and the connection lives until both directions ended.
void tcpHandler::Relay(uint64_t id, std::shared_ptr<netstack::TcpConn> local, int remote) {
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false, down = false, downEof = false;
  };
  // Shared with both callbacks rather than kept on the stack: one may still be unlocking mu when
  // Relay wakes up and returns.
  auto ends = std::make_shared<Ends>();
  // Both directions run inside the stack, without a thread of ours: it
  // sends what the host sends straight to the socket, and reads the socket
  // as the host's acknowledgements make room.
  local->SinkTo(remote, [remote, ends](bool eof) {
    // A broken direction ends the other one too.
    shutdown(remote, eof ? SHUT_WR : SHUT_RDWR);
    std::lock_guard lk(ends->mu);
    ends->up = true;
    ends->cv.notify_all();
  });
  local->SourceFrom(remote, nullptr, [ends](bool eof) {
    std::lock_guard lk(ends->mu);
    ends->down = true;
    ends->downEof = eof;
    ends->cv.notify_all();
  });
  bool eof;
  {
    std::unique_lock lk(ends->mu);
    // The direction from the remote is awaited first, because only its result decides whether the
    // other one may go on.
    ends->cv.wait(lk, [&] { return ends->down; });
    eof = ends->downEof;
  }
  // After a clean end of stream nothing is cut here, and the host may go on sending. After a
  // failure both sides are shut, which makes the sending direction end too, so the wait below does
  // not hang.
  if (!eof) {
    shutdown(remote, SHUT_RDWR);
    local->Close();
  }
  {
    std::unique_lock lk(ends->mu);
    ends->cv.wait(lk, [&] { return ends->up; });
  }
  local->Close();
  {
    std::lock_guard lk(mu_);
    activeConns_.erase(id);
  }
  // Closed last: both directions have reported their end, and the entry is gone, so forceCloseAll
  // can no longer shut down this number.
  close(remote);
}

// Only tells the relays to end and does not wait for them. Active() is 0 right afterwards, while
// relay threads may still be finishing and closing their descriptors.
void tcpHandler::forceCloseAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : activeConns_) {
    shutdown(e.remote, SHUT_RDWR);  // the relay closes the descriptor
    e.local->Close();
  }
  activeConns_.clear();
}

size_t tcpHandler::Active() const {
  std::lock_guard lk(mu_);
  return activeConns_.size();
}

// ------------------------------------------------------------------ UDP

udpHandler::udpHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds idleTTL)
    : sendThrough_(std::move(sendThrough)), timeout_(timeout), idleTTL_(idleTTL) {}

// The socket stays unconnected: ReceiveTo names the target of each datagram, so one flow can talk
// to several peers, and the endpoint passed here is not used.
errs::Error udpHandler::Connect(std::shared_ptr<netstack::UdpFlow> flow, Endpoint) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("listen udp");
  std::optional<Endpoint> local = sendThrough_ ? sendThrough_() : std::nullopt;
  sockaddr_in la{};
  la.sin_family = AF_INET;
  if (local) la = ToSock(*local);
  // Any port from the local endpoint is dropped so that every flow gets one of its own; without a
  // local endpoint the address stays 0.0.0.0.
  la.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    // The error text is built before close, which could overwrite errno.
    errs::Error e = Errno("listen udp");
    close(fd);
    return e;
  }
  // The receive timeout is how often the loop looks at its idle time. 1500 ms becomes 1 s and
  // 500000 us.
  timeval tv{static_cast<time_t>(timeout_.count() / 1000),
             static_cast<suseconds_t>((timeout_.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The loop keeps its own reference to this flag, as forceCloseAll drops the map entry right
  // after setting it.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    // Listed before the thread starts: a loop that ended at once would otherwise find nothing to
    // erase, and a stale entry would be left behind.
    activeConns_[flow.get()] = Entry{fd, closed};
  }
  if (!netstack::SpawnSmall(
          [self = shared_from_this(), flow, fd, closed] { self->ReceiveLoop(flow, fd, closed); })) {
    {
      std::lock_guard lk(mu_);
      activeConns_.erase(flow.get());
    }
    // Without a thread there is no loop to close the socket, so it is closed here, after its entry
    // is gone.
    close(fd);
    return errs::Error("udp relay: no thread for its replies");
  }
  return {};
}

// Owns fd and is what closes it once the thread has started. It ends on a forced close, a socket
// error, a failed write to the flow, or silence from the peers for longer than idleTTL_.
void udpHandler::ReceiveLoop(std::shared_ptr<netstack::UdpFlow> flow, int fd,
                             std::shared_ptr<std::atomic<bool>> closed) {
  std::vector<uint8_t> buf(2048);
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Checked before n, because a shut socket can return 0, which would otherwise pass for a valid
    // empty datagram.
    if (*closed) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // With a 5 s timeout and a 60 s idle limit, the loop wakes every 5 s and ends at the first
        // wake-up more than 60 s after the last reply.
        if (std::chrono::steady_clock::now() - last <= idleTTL_) continue;
      }
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (flow->WriteFrom(std::span<const uint8_t>(buf.data(), size_t(n)), FromSock(from))) break;
    last = now;
  }
  {
    std::lock_guard lk(mu_);
    auto it = activeConns_.find(flow.get());
    // The descriptor is compared as well: if the same flow was connected again, the entry belongs
    // to the newer socket and must stay.
    if (it != activeConns_.end() && it->second.fd == fd) activeConns_.erase(it);
  }
  close(fd);
  flow->Close();
}

errs::Error udpHandler::ReceiveTo(std::shared_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> data,
                                  Endpoint target) {
  // Held across sendto: the receive loop needs this lock to remove its entry before closing, so
  // the descriptor stays open during the send.
  std::lock_guard lk(mu_);
  auto it = activeConns_.find(flow.get());
  if (it == activeConns_.end()) return errs::Error("udp conn not found");
  sockaddr_in ta = ToSock(target);
  if (sendto(it->second.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ta), sizeof ta) < 0)
    return Errno("write udp " + target.String());
  return {};
}

void udpHandler::forceCloseAll() {
  std::lock_guard lk(mu_);
  for (auto& [f, e] : activeConns_) {
    *e.closed = true;
    shutdown(e.fd, SHUT_RDWR);  // wakes the receive loop, which closes it
  }
  activeConns_.clear();
}

size_t udpHandler::Active() const {
  std::lock_guard lk(mu_);
  return activeConns_.size();
}

// ------------------------------------------------------------------ manager

ConnManager::ConnManager(std::shared_ptr<tcpHandler> tcp, std::shared_ptr<udpHandler> udp)
    : tcpHandler_(std::move(tcp)), udpHandler_(std::move(udp)) {}

// The closure captures the handler and not the manager, so the registered handler stays usable
// after the manager is gone. Either handler may be null and is then not registered.
void ConnManager::Register() {
  auto tcp = tcpHandler_;
  if (tcp) {
    netstack::RegisterTcpHandler(
        [tcp](std::shared_ptr<netstack::TcpConn> c, Endpoint t) { return tcp->Handle(std::move(c), t); });
  }
  if (udpHandler_) netstack::RegisterUdpHandler(udpHandler_);
}

void ConnManager::ForceCloseAll() {
  if (tcpHandler_) tcpHandler_->forceCloseAll();
  if (udpHandler_) udpHandler_->forceCloseAll();
}

// Handlers have to live in a shared_ptr, since Handle and Connect call shared_from_this.
std::shared_ptr<tcpHandler> NewTCPHandler(AddrFunc s, std::chrono::milliseconds t,
                                          std::chrono::milliseconds i) {
  return std::make_shared<tcpHandler>(std::move(s), t, i);
}
std::shared_ptr<udpHandler> NewUDPHandler(AddrFunc s, std::chrono::milliseconds t,
                                          std::chrono::milliseconds i) {
  return std::make_shared<udpHandler>(std::move(s), t, i);
}
std::shared_ptr<ConnManager> NewConnManager(std::shared_ptr<tcpHandler> tcp,
                                            std::shared_ptr<udpHandler> udp) {
  return std::make_shared<ConnManager>(std::move(tcp), std::move(udp));
}

// ------------------------------------------------------------------ ICMP

icmpRelayFilter::icmpRelayFilter(PacketWriter writer, PacketWriter tunDev, AddrFunc getPublicIP)
    : writer_(std::move(writer)), tunDev_(std::move(tunDev)), getPublicIP_(std::move(getPublicIP)) {}

icmpRelayFilter::icmpRelayFilter(PacketWriter writer, BufWriter bufWriter, PacketWriter tunDev,
                                 AddrFunc getPublicIP)
    : writer_(std::move(writer)),
      tunDev_(std::move(tunDev)),
      bufWriter_(std::move(bufWriter)),
      getPublicIP_(std::move(getPublicIP)) {}

icmpRelayFilter::~icmpRelayFilter() {
  // Without Close, this may run on the reader itself (it held the last
  // reference): nothing to wait for then.
  stop_ = true;
  // The exchange hands the descriptor to exactly one taker among the destructor, Close and the
  // reader, so it is closed once.
  int fd = conn_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

namespace {
thread_local const icmpRelayFilter* tRelayOf = nullptr;  // set on the filter's own threads
}  // namespace

// The order matters: stop_ refuses new echoes, shutdown wakes the reader, the wait lets all
// threads finish, and only then is the descriptor closed. A reader that misses the wake-up notices
// at its one second receive timeout.
void icmpRelayFilter::Close() {
  stop_ = true;
  // The descriptor goes once the reader is done with it, so that no number
  // reused meanwhile is read.
  if (int fd = conn_; fd >= 0) shutdown(fd, SHUT_RDWR);
  // One of the filter's own threads would wait for itself here; the descriptor is then left to the
  // destructor.
  if (tRelayOf == this) return;
  threads_->Wait();
  int fd = conn_.exchange(-1);
  if (fd >= 0) close(fd);
}

// The filter too must be owned by a shared_ptr: its reader takes a weak reference, and each echo
// thread a strong one.
std::shared_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter writer, PacketWriter tunDev,
                                                    AddrFunc getPublicIP) {
  return std::make_shared<icmpRelayFilter>(std::move(writer), std::move(tunDev), std::move(getPublicIP));
}

std::shared_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter writer, BufWriter bufWriter,
                                                    PacketWriter tunDev, AddrFunc getPublicIP) {
  return std::make_shared<icmpRelayFilter>(std::move(writer), std::move(bufWriter), std::move(tunDev),
                                           std::move(getPublicIP));
}

// Whether the packet ends here: an undecodable ICMP header (dropped) or an
// echo request the relay sent itself.
bool icmpRelayFilter::TakenByRelay(std::span<const uint8_t> p) {
  // Anything but IPv4 carrying ICMP passes on untouched, packets shorter than 20 bytes included.
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != ipv4::kICMP) return false;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of header.
  size_t ihl = (p[0] & 0x0f) * 4u;
  size_t total = ipv4::Be16(p.data() + 2);
  if (ihl < 20 || ihl > p.size() || total < ihl) return true;
  // Bytes behind the stated total length are cut off, and a total larger than the buffer is
  // limited to what is there.
  return handleICMP(p.subspan(0, std::min(total, p.size())), ihl);
}

errs::Result<size_t> icmpRelayFilter::Write(std::span<const uint8_t> p) {
  // A packet the relay took, even one it dropped, counts as fully written, so the caller sees no
  // error.
  if (TakenByRelay(p)) return p.size();
  return writer_(p);
}

errs::Result<size_t> icmpRelayFilter::WriteOwned(netstack::InBuf buf, size_t len) {
  std::span<const uint8_t> p(buf.data(), len);
  if (TakenByRelay(p)) return len;
  // p points into buf, so it must not be used once buf has been moved. Without a bufWriter_ the
  // bytes go through the plain writer, and buf ends with this call.
  if (bufWriter_) return bufWriter_(std::move(buf), len);
  return writer_(p);
}

// True means the packet ends here, false sends it on to the writer. Other ICMP types, and all ICMP
// when no socket could be opened, take the second way.
bool icmpRelayFilter::handleICMP(std::span<const uint8_t> p, size_t ihl) {
  if (stop_) return false;
  // Sockets and reader start with the first ICMP packet. A failed opening is not tried again.
  std::call_once(initOnce_, [this] {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // Remembered because only the raw kind delivers the IP header, which readOnce has to skip.
    raw_ = fd >= 0;
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // A failed bind leaves the socket to be bound by its first send.
    (void)bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    timeval tv{1, 0};  // lets the loop notice the end of the filter
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Stored before the reader starts, as readOnce takes a negative descriptor for the end.
    conn_ = fd;
    // The loop holds the filter only while it handles one read, so the
    // filter can end with its pump.
    std::weak_ptr<icmpRelayFilter> weak = weak_from_this();
    // me serves only as an identity for Close to compare with and is never dereferenced, so it may
    // outlive the filter.
    utils::WaitGroup::Go(threads_, [weak, me = this] {
      tRelayOf = me;
      std::vector<uint8_t> buf(1500);
      for (;;) {
        auto self = weak.lock();
        if (!self || !self->readOnce(buf)) break;
      }
    });
  });
  if (conn_ < 0) return false;
  auto icmp = p.subspan(ihl);
  if (icmp.empty()) return false;
  if (icmp.size() < 8 || icmp[0] != 8) return false;  // only echo requests
  // The identifier is big-endian: bytes 0x12 0x34 give 0x1234.
  uint16_t ident = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
  std::array<uint8_t, 4> src, dst;
  std::memcpy(src.data(), p.data() + 12, 4);
  std::memcpy(dst.data(), p.data() + 16, 4);
  {
    std::lock_guard lk(sessionsMu_);
    auto now = std::chrono::steady_clock::now();
    auto it = sessions_.find(ident);
    // The removal scheduled by the first request stands even when a later
    // request replaced the requester.
    auto removeAt = (it != sessions_.end() && it->second.removeAt > now) ? it->second.removeAt
                                                                         : now + std::chrono::seconds(10);
    // Keyed by identifier alone, so replies go to its latest requester. A request at 0 s sets
    // removal at 10 s, one at 4 s keeps that, and one at 12 s starts anew with 22 s.
    sessions_[ident] = Session{src, removeAt};
  }
  // A flood of requests (any program on the PC can send them) takes a
  // fixed number of threads; the rest are dropped as a lost ping would be.
  if (echoes_.fetch_add(1) >= kMaxEchoesInFlight) {
    echoes_--;
    echoesDropped_++;
    static elog::Rare rare(elog::kWarn);
    rare.WriteCounted(
        elog::Text("icmp relay: ", int(kMaxEchoesInFlight), " echo requests in flight, dropped one"));
    return true;
  }
  // A copy, because p belongs to the caller and the sending thread may outlast this call.
  auto msg = Reserialise(icmp);
  try {
    utils::WaitGroup::Go(threads_, [self = shared_from_this(), msg = std::move(msg), dst]() mutable {
      // Gives the slot back on every way out of the thread; if the thread never started, the catch
      // below does it instead.
      struct Slot {
        icmpRelayFilter* f;
        ~Slot() { f->echoes_--; }
      } slot{self.get()};
      tRelayOf = self.get();
      self->sendPingWithLocalIP(std::move(msg), dst);
    });
  } catch (const std::system_error&) {
    echoes_--;
    echoesDropped_++;
  }
  return true;
}

void icmpRelayFilter::sendPingWithLocalIP(std::vector<uint8_t> msg, std::array<uint8_t, 4> dst) {
  std::optional<Endpoint> local = getPublicIP_ ? getPublicIP_() : std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, dst.data(), 4);
  auto open = [](const std::optional<Endpoint>& at) {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    sockaddr_in la{};
    la.sin_family = AF_INET;
    if (at) std::memcpy(&la.sin_addr, at->ip.data(), 4);
    if (bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  int fd = open(local);
  // The wanted address may not exist on this host, so a second try leaves the choice to the
  // kernel.
  if (fd < 0 && local) fd = open(std::nullopt);
  if (fd < 0) {
    // With no raw socket to be had, the request goes out through the reader's own socket, which
    // may be the datagram kind.
    int c = conn_;
    if (c >= 0) sendto(c, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // No reply is read here: the reader's raw socket receives its own copy of incoming ICMP.
  close(fd);
}

// True asks the loop for another read, also after a timeout or an unwanted message; false ends the
// reader.
bool icmpRelayFilter::readOnce(std::vector<uint8_t>& buf) {
  auto stopReading = [this] {
    int fd = conn_.exchange(-1);
    if (fd >= 0) close(fd);
    return false;
  };
  {
    int fd = conn_;
    if (fd < 0 || stop_) return false;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return stopReading();
    std::span<const uint8_t> msg(buf.data(), size_t(n));
    if (raw_) {  // raw sockets deliver the IP header too
      if (msg.size() < 20) return true;
      size_t ihl = (msg[0] & 0x0f) * 4u;
      if (ihl < 20 || ihl > msg.size()) return true;
      msg = msg.subspan(ihl);
    }
    if (msg.size() < 8 || msg[0] != 0) return true;  // echo replies only
    uint16_t ident = static_cast<uint16_t>((msg[4] << 8) | msg[5]);
    std::array<uint8_t, 4> requester;
    {
      std::lock_guard lk(sessionsMu_);
      auto it = sessions_.find(ident);
      // A raw socket also sees replies to other programs' pings; an unknown identifier is ignored.
      if (it == sessions_.end()) return true;
      // Expired sessions are removed here, when a reply for them arrives; no timer does it.
      if (std::chrono::steady_clock::now() >= it->second.removeAt) {
        sessions_.erase(it);
        return true;
      }
      requester = it->second.requester;
    }
    auto icmp = Reserialise(msg);
    // A 20-byte IPv4 header without options comes first: a 64-byte reply makes an 84-byte packet,
    // from the host that answered to the original requester.
    std::vector<uint8_t> pkt(20 + icmp.size());
    ipv4::Addr sender;
    std::memcpy(sender.data(), &from.sin_addr, 4);
    ipv4::WriteHeader(pkt.data(), ipv4::Header{sender, requester, ipv4::kICMP, 64, 0, 0,
                                               static_cast<uint16_t>(pkt.size())});
    std::memcpy(pkt.data() + 20, icmp.data(), icmp.size());
    (void)tunDev_(pkt);
  }
  return true;
}

}  // namespace netmanager
