/*
 * Speaks the client side of SOCKS5 over sockets and carries UDP datagrams through a proxy's relay.
 * Addresses travel as SocksAddr byte strings in wire format, so requests and datagram headers take
 * them in unchanged. A negotiation runs over a Stream: authentication first, then one request,
 * then the bound address from the reply. For UDP, RelayAddress turns that bound address into the
 * socket address that socksUDPConn sends to and accepts from. FdStream puts a time limit on each
 * wait, and negotiations with the same proxy can share a record of when it last answered.
 */
#include "pkg/socks5client/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/dial.h"

namespace socks5tun {

namespace {

// The errno value comes in as an argument, so it is read before building the text can change it.
errs::Error SysErr(const char* op, int e) {
  return errs::Error::New(std::string(op) + ": " + std::strerror(e));
}

// Also used by readSocksAddr with code 8 for an address type it cannot read, so that case looks
// like a refusal by the proxy.
errs::Error ReplyErr(int code) { return errs::Error::New("SOCKS5 error: " + std::to_string(code)); }

// An empty string counts as blank. The unsigned char matters because std::isspace is undefined for
// negative values.
bool Blank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

// Gives a timeout in the form poll expects: -1 waits without limit when there is no deadline, and
// 0 for a passed deadline makes poll look once and return.
int RemainingMs(const std::optional<std::chrono::steady_clock::time_point>& d) {
  if (!d) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<SocksAddr> ParseAddr(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    // The length test comes before the index, so "[::1]" without a port is refused and not read
    // past its end.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return std::nullopt;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare v6 needs brackets
  }
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check below.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  SocksAddr a;
  // inet_pton needs a terminating zero, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    a.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    a.insert(a.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      a.push_back(1);
      a.insert(a.end(), v6.s6_addr + 12, v6.s6_addr + 16);
    } else {
      a.push_back(4);
      a.insert(a.end(), v6.s6_addr, v6.s6_addr + 16);
    }
  } else {
    // The name's length has to fit the single byte written in front of it.
    if (h.empty() || h.size() > 255) return std::nullopt;
    a.push_back(3);
    a.push_back(static_cast<uint8_t>(h.size()));
    a.insert(a.end(), h.begin(), h.end());
  }
  // High byte first: port 443 is 0x01BB and gives 1, 187.
  a.push_back(static_cast<uint8_t>(p >> 8));
  a.push_back(static_cast<uint8_t>(p & 0xff));
  return a;
}

SocksAddr AddrFromSockaddr(const sockaddr_storage& sa) {
  SocksAddr a;
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    a.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    a.insert(a.end(), b, b + 4);
    port = ntohs(s->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      a.push_back(1);
      a.insert(a.end(), s->sin6_addr.s6_addr + 12, s->sin6_addr.s6_addr + 16);
    } else {
      a.push_back(4);
      a.insert(a.end(), s->sin6_addr.s6_addr, s->sin6_addr.s6_addr + 16);
    }
    port = ntohs(s->sin6_port);
  } else {
    // Another family gives an empty address, without even a port.
    return a;
  }
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port & 0xff));
  return a;
}

// Checks the exact total length for each type before reading the address. off is the index of the
// port's high byte.
std::string AddrString(const SocksAddr& a) {
  if (a.empty()) return "";
  char buf[INET6_ADDRSTRLEN];
  std::string host;
  size_t off;
  switch (a[0]) {
    case 1:
      if (a.size() != 7) return "";
      inet_ntop(AF_INET, a.data() + 1, buf, sizeof buf);
      host = buf;
      off = 5;
      break;
    case 3:
      // The size test guards a[1]. The 4 covers type, length and port: a name of 6 bytes needs 10
      // in all, with its port at index 8.
      if (a.size() < 2 || a.size() != size_t(a[1]) + 4) return "";
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      off = 2 + a[1];
      break;
    case 4:
      if (a.size() != 19) return "";
      inet_ntop(AF_INET6, a.data() + 1, buf, sizeof buf);
      host = std::string("[") + buf + "]";
      off = 17;
      break;
    default: return "";
  }
  return host + ":" + std::to_string((unsigned(a[off]) << 8) | a[off + 1]);
}

// Numeric addresses are copied directly. A name goes through getaddrinfo, which blocks the calling
// thread and takes no time limit from here.
errs::Result<sockaddr_storage> ResolveAddr(const SocksAddr& a) {
  sockaddr_storage ss{};
  if (a.empty()) return errs::Error::New("bad socks5 address");
  size_t off = a.size() - 2;
  uint16_t port = static_cast<uint16_t>((a[off] << 8) | a[off + 1]);
  if (a[0] == 1 && a.size() == 7) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    // The address bytes are already in network order and are copied as they are; the port was
    // decoded to a number and needs htons.
    std::memcpy(&s->sin_addr, a.data() + 1, 4);
    s->sin_port = htons(port);
    return ss;
  }
  if (a[0] == 4 && a.size() == 19) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, a.data() + 1, 16);
    s->sin6_port = htons(port);
    return ss;
  }
  if (a[0] == 3 && a.size() >= 2 && a.size() == size_t(a[1]) + 4) {
    std::string name(reinterpret_cast<const char*>(a.data() + 2), a[1]);
    addrinfo hints{};
    // Naming one socket type keeps getaddrinfo from listing the same address once per type. No
    // family is set, so the first result may be IPv4 or IPv6.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return errs::Error::New("lookup " + name + ": " + gai_strerror(rc));
    // No service was passed to the lookup, so the port is filled in afterwards according to the
    // family.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    return ss;
  }
  return errs::Error::New("bad socks5 address");
}

namespace {
// The steady clock also drives the deadlines, so these values can be compared with them and do not
// jump when the system time is set.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Only the pointer is kept, so progress must outlive its use by this stream. The start time gives
// a new stream a full quiet period even if the proxy last answered long ago.
void FdStream::ShareProgress(ProxyProgress* progress, std::chrono::milliseconds quiet) {
  progress_ = progress;
  quiet_ = quiet;
  sinceNs_ = NowNs();
}

// Waits until the descriptor is ready or the earlier of two limits passes: the deadline, or quiet
// after the last sign of life. Both are worked out again on each round, because another thread may
// move lastNs.
errs::Error FdStream::Wait(short events) {
  for (;;) {
    auto until = deadline_;
    if (progress_) {
      // With sharing begun at 100 s, a last answer at 5 s and quiet of 10 s, the wait ends at 110
      // s and not at 15 s.
      auto heard = std::chrono::nanoseconds(std::max(progress_->lastNs.load(), sinceNs_));
      std::chrono::steady_clock::time_point quietEnd(heard + quiet_);
      if (!until || quietEnd < *until) until = quietEnd;
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, RemainingMs(until));
    // Errors and hang-ups also count as ready; the recv or send that follows reports them.
    if (rc > 0) return {};
    if (rc == 0) {
      // Another negotiation heard from the proxy meanwhile: wait on.
      bool later = progress_ && std::max(progress_->lastNs.load(), sinceNs_) + quiet_.count() > NowNs();
      // With quiet of 10 s, a wait begun at 0 s wakes at 10 s; if another stream heard from the
      // proxy at 8 s, it goes on until 18 s.
      if (later && (!deadline_ || std::chrono::steady_clock::now() < *deadline_)) continue;
      return errs::Error("i/o timeout", errs::kTimeout);
    }
    // An interrupted poll goes round again with the time left recomputed, so signals do not extend
    // the limit.
    if (errno != EINTR) return SysErr("poll", errno);
  }
}

errs::Error FdStream::ReadFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (auto e = Wait(POLLIN)) return e;
    // Readiness is only a hint. MSG_DONTWAIT keeps a blocking socket from holding the thread past
    // the deadline; with nothing to read, the loop returns to Wait.
    ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += size_t(r);
      // Received bytes alone count as progress. WriteAll records none, since a send shows that the
      // local buffer took the data, not that the proxy is alive.
      if (progress_) progress_->lastNs.store(NowNs());
    } else if (r == 0) {
      return errs::Error::New(got == 0 ? "EOF" : "unexpected EOF");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return SysErr("read", errno);
    }
  }
  return {};
}

errs::Error FdStream::WriteAll(const uint8_t* p, size_t n) {
  size_t put = 0;
  while (put < n) {
    if (auto e = Wait(POLLOUT)) return e;
    // MSG_NOSIGNAL turns a write to a closed connection into an error in place of a SIGPIPE that
    // could end the process.
    ssize_t r = ::send(fd_, p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      put += size_t(r);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return SysErr("write", errno);
    }
  }
  return {};
}

// Reads in steps because the length depends on the type and, for a name, on its length byte. It
// takes exactly the bytes of the address, so data the proxy sends right after the reply stays in
// the socket for the tunnel.
errs::Result<SocksAddr> readSocksAddr(Stream& s) {
  uint8_t atyp = 0;
  if (auto e = s.ReadFull(&atyp, 1)) return e;
  SocksAddr a{atyp};
  size_t more;
  switch (atyp) {
    // Four address bytes plus two for the port; the IPv6 case below is 16 plus 2.
    case 1: more = 6; break;
    case 4: more = 18; break;
    case 3: {
      uint8_t len = 0;
      if (auto e = s.ReadFull(&len, 1)) return e;
      a.push_back(len);
      more = size_t(len) + 2;
      break;
    }
    default: return ReplyErr(8);
  }
  size_t at = a.size();
  a.resize(at + more);
  if (auto e = s.ReadFull(a.data() + at, more)) return e;
  return a;
}

// Checks the credentials before sending anything, then offers a method, reads the choice and sends
// the credentials.
errs::Error clientAuthenticate(Stream& s, const std::string& user, const std::string& pass) {
  // Each length is sent as one byte, so 256 would wrap to 0.
  if (user.size() > 255 || pass.size() > 255)
    return errs::Error::New("socks5 auth username/password too long");
  if (Blank(user) || Blank(pass)) return errs::Error::New("socks5 username and password are required");
  // Version 5, one method on offer, and that method is 2, username and password.
  const uint8_t greeting[3] = {5, 1, 2};
  if (auto e = s.WriteAll(greeting, 3)) return e;
  uint8_t rep[3];
  if (auto e = s.ReadFull(rep, 2)) return e;
  if (rep[0] != 5) return errs::Error::New("socks5 version error");
  // Method 0 was not offered, so a proxy that picks it is refused before the credentials are sent.
  if (rep[1] == 0) return errs::Error::New("socks5 server selected no-auth but credentials are required");
  if (rep[1] != 2) return errs::Error::New("socks5 no acceptable auth method");

  // This message has its own version number, 1. User "ab" with password "c" is sent as 1, 2, a, b,
  // 1, c.
  std::vector<uint8_t> auth{1, static_cast<uint8_t>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.push_back(static_cast<uint8_t>(pass.size()));
  auth.insert(auth.end(), pass.begin(), pass.end());
  if (auto e = s.WriteAll(auth.data(), auth.size())) return e;
  if (auto e = s.ReadFull(rep, 2)) return e;
  if (rep[1] != 0) return errs::Error::New("auth failed");
  return {};
}

errs::Result<SocksAddr> clientHandshake(Stream& s, const SocksAddr& target, uint8_t cmd,
                                        const std::string& user, const std::string& pass) {
  if (auto e = clientAuthenticate(s, user, pass)) return e;
  uint8_t rep[3];
  std::vector<uint8_t> req{5, cmd, 0};
  req.insert(req.end(), target.begin(), target.end());
  if (auto e = s.WriteAll(req.data(), req.size())) return e;
  if (auto e = s.ReadFull(rep, 3)) return e;
  if (rep[0] != 5) return errs::Error::New("socks5 reply version error");
  // The address part of a refusal stays unread, so the stream cannot be used for another request.
  if (rep[1] != 0) return ReplyErr(rep[1]);
  return readSocksAddr(s);
}

errs::Result<SocksAddr> clientHandshakeFd(int fd, const SocksAddr& target, uint8_t cmd,
                                          const std::string& user, const std::string& pass,
                                          std::chrono::milliseconds timeout) {
  FdStream s(fd);
  // One point in time covers all reads and writes of the negotiation together; a slow step leaves
  // less for the next. The descriptor stays open on failure, and closing it is up to the caller.
  s.SetDeadline(std::chrono::steady_clock::now() + timeout);
  return clientHandshake(s, target, cmd, user, pass);
}

errs::Result<SocksAddr> clientHandshakeFd(int fd, const SocksAddr& target, uint8_t cmd,
                                          const std::string& user, const std::string& pass,
                                          ProxyProgress& progress, std::chrono::milliseconds quiet,
                                          std::chrono::milliseconds limit) {
  FdStream s(fd);
  s.SetDeadline(std::chrono::steady_clock::now() + limit);
  s.ShareProgress(&progress, quiet);
  return clientHandshake(s, target, cmd, user, pass);
}

errs::Result<int> DialTCP(const sockaddr_storage& addr, std::chrono::milliseconds timeout) {
  auto fd = base::DialTcp(addr, std::chrono::steady_clock::now() + timeout);
  if (!fd.ok()) return errs::Error::Wrap("dial: ", fd.error());
  // Ownership passes to the caller, who has to close the descriptor.
  return fd->release();
}

void tcpKeepAlive(int fd) {
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // A Unix-domain socket can be a stream too, so the type alone does not show that the TCP options
  // apply.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
    return;
  // The period serves twice: the first probe goes out after 30 s of silence and further ones
  // follow 30 s apart. The results are ignored, so an option that cannot be set does not fail the
  // flow.
  int one = 1, period = 30;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

errs::Result<sockaddr_storage> RelayAddress(const SocksAddr& bound, const sockaddr_storage& proxy) {
  auto r = ResolveAddr(bound);
  if (!r) return r.error();
  sockaddr_storage ss = *r;
  bool unspecified = false;
  if (ss.ss_family == AF_INET)
    unspecified = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  else if (ss.ss_family == AF_INET6)
    unspecified = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  if (!unspecified) return ss;
  // The port is kept in network order here and stored back the same way, so it needs no
  // conversion.
  uint16_t port = ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  sockaddr_storage out = proxy;
  if (out.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&out)->sin_port = port;
  else
    reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = port;
  return out;
}

std::vector<uint8_t> EncodeUDPHeader(const SocksAddr& dst, const uint8_t* p, size_t n) {
  // Two reserved bytes and fragment number 0, which marks a complete datagram.
  std::vector<uint8_t> d{0, 0, 0};
  d.reserve(3 + dst.size() + n);
  d.insert(d.end(), dst.begin(), dst.end());
  d.insert(d.end(), p, p + n);
  return d;
}

errs::Result<UDPHeader> DecodeUDPHeader(const uint8_t* p, size_t n) {
  // Five bytes make the type and the following byte readable; for a name, that byte is its length.
  if (n < 5) return errs::Error::New("insufficient length of packet");
  if (p[0] != 0 || p[1] != 0) return errs::Error::New("reserved fields should be zero");
  // Fragments are not put back together, so a nonzero fragment number is an error.
  if (p[2] != 0) return errs::Error::New("discarding fragmented payload");
  size_t alen;
  switch (p[3]) {
    case 1: alen = 7; break;
    case 4: alen = 19; break;
    case 3: alen = size_t(p[4]) + 4; break;
    default: return errs::Error::New("failed to read UDP header");
  }
  // This keeps payloadOff at n or below, which the subtraction in ReadFrom relies on. An IPv4
  // header takes 3 + 7 = 10 bytes, and a packet of exactly 10 has an empty payload.
  if (n < 3 + alen) return errs::Error::New("failed to read UDP header");
  UDPHeader h;
  h.addr.assign(p + 3, p + 3 + alen);
  h.payloadOff = 3 + alen;
  return h;
}

// Takes over both descriptors. If the pipe cannot be made, its ends stay unset and ReadFrom polls
// the UDP socket alone.
socksUDPConn::socksUDPConn(int udpFd, int tcpConn, SocksAddr targetAddr, sockaddr_storage relay)
    : udp_(udpFd), tcpConn_(tcpConn), targetAddr_(std::move(targetAddr)), relay_(relay) {
  int w[2];
  if (::pipe2(w, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(w[0]);
    wakeWrite_.reset(w[1]);
  }
}

// Close ends a blocked read, but the descriptors go with the members right after it, so no thread
// may still be inside ReadFrom by then.
socksUDPConn::~socksUDPConn() { Close(); }

// The packet itself goes to the relay, while dest travels in the header. The result is the payload
// size without the header.
errs::Result<size_t> socksUDPConn::WriteTo(const uint8_t* p, size_t n, const SocksAddr& dest) {
  auto d = EncodeUDPHeader(dest.empty() ? targetAddr_ : dest, p, n);
  socklen_t len = relay_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ssize_t r =
      ::sendto(udp_.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&relay_), len);
  if (r < 0) return SysErr("write", errno);
  return n;
}

namespace {
// Comparing the encoded form looks at address and port alone and treats a mapped IPv6 address as
// equal to its IPv4 form.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  return AddrFromSockaddr(a) == AddrFromSockaddr(b);
}
}  // namespace

errs::Result<socksUDPConn::Datagram> socksUDPConn::ReadFrom(uint8_t* buf, size_t cap,
                                                            std::chrono::milliseconds timeout) {
  // The end is fixed once, so datagrams dropped in the loop do not extend the timeout.
  std::optional<std::chrono::steady_clock::time_point> end;
  if (timeout.count() > 0) end = std::chrono::steady_clock::now() + timeout;
  // One buffer per thread, shared by the connections read on that thread and large enough for any
  // UDP payload. The payload is copied out before returning, so nothing keeps pointing into it.
  thread_local std::vector<uint8_t> pkt(65536);
  for (;;) {
    {
      // The lock is released before poll; holding it there would keep Close from setting the flag
      // and waking the reader.
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errs::Error("use of closed network connection", errs::kClosed);
    }
    pollfd p[2] = {{udp_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int rc = ::poll(p, wakeRead_ ? 2 : 1, RemainingMs(end));
    if (rc == 0) return errs::Error("i/o timeout", errs::kTimeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysErr("read", errno);
    }
    // Checked before the socket, so closing wins over waiting data. The wake byte is not read from
    // the pipe, so it stays visible to other readers.
    if (p[1].revents) return errs::Error("use of closed network connection", errs::kClosed);
    sockaddr_storage src{};
    socklen_t sl = sizeof src;
    ssize_t r =
        ::recvfrom(udp_.get(), pkt.data(), pkt.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &sl);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return SysErr("read", errno);
    }
    // Only the relay the proxy named may speak for the flow.
    if (!SameEndpoint(src, relay_)) continue;
    auto h = DecodeUDPHeader(pkt.data(), size_t(r));
    // A malformed datagram from the relay ends this call with an error but does not close the
    // connection.
    if (!h) return h.error();
    // A payload larger than cap is cut and the rest is lost: 1210 bytes with a 10-byte header and
    // cap 1000 give 1000 of 1200.
    size_t n = std::min(cap, size_t(r) - h->payloadOff);
    std::memcpy(buf, pkt.data() + h->payloadOff, n);
    return Datagram{n, h->addr};
  }
}

errs::Error socksUDPConn::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return {};
  // Set under the lock before the wake-up, so a read that starts later sees the flag and a blocked
  // one sees the pipe.
  closed_ = true;
  if (wakeWrite_) {
    char c = 1;
    (void)!::write(wakeWrite_.get(), &c, 1);
  }
  // The descriptors themselves go in the destructor: a reader may still poll
  // them (the association's watcher reads the control connection), and a
  // number reused meanwhile would feed it another socket's data.
  if (tcpConn_) ::shutdown(tcpConn_.get(), SHUT_RDWR);
  ::shutdown(udp_.get(), SHUT_RDWR);
  return {};
}

}  // namespace socks5tun
