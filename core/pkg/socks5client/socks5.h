// Client side of SOCKS5 (RFC 1928) with username/password (RFC 1929), as the
// SOCKS5 mode reaches its upstream proxy. Nothing here logs; callers do.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "base/unique_fd.h"

namespace socks5tun {

// One SOCKS5 address field: ATYP, address, big-endian port.
using SocksAddr = std::vector<uint8_t>;

constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdUDPAssociate = 3;
// A proxy that accepts and never answers must not hold a flow forever.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// "host:port" / "[v6]:port" to an address; nullopt when it cannot be built.
std::optional<SocksAddr> ParseAddr(std::string_view hostport);
// The address from a socket address (IPv4-mapped IPv6 becomes type 1).
SocksAddr AddrFromSockaddr(const sockaddr_storage& sa);
// "host:port", an IPv6 host in brackets; "" for a malformed address.
std::string AddrString(const SocksAddr& a);
// A numeric address (type 1 or 4) as a socket address; type 3 is looked up.
errs::Result<sockaddr_storage> ResolveAddr(const SocksAddr& a);

// A connected byte stream with one deadline for reads and writes.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly n bytes: "EOF" when none came, "unexpected EOF" when some did.
  virtual errs::Error ReadFull(uint8_t* p, size_t n) = 0;
  virtual errs::Error WriteAll(const uint8_t* p, size_t n) = 0;
};

// When one proxy last answered any of the negotiations that share this
// (steady clock, nanoseconds).
struct ProxyProgress {
  std::atomic<int64_t> lastNs{0};
};

// A stream over a socket descriptor it does not own. Past the deadline a
// read or write fails with "i/o timeout".
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void SetDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  void ClearDeadline() { deadline_.reset(); }
  // A wait also fails once neither this stream nor any other sharing
  // progress heard from the proxy for quiet: a proxy that works through
  // many negotiations one at a time is busy, not gone.
  void ShareProgress(ProxyProgress* progress, std::chrono::milliseconds quiet);
  errs::Error ReadFull(uint8_t* p, size_t n) override;
  errs::Error WriteAll(const uint8_t* p, size_t n) override;

 private:
  errs::Error Wait(short events);
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  ProxyProgress* progress_ = nullptr;
  std::chrono::nanoseconds quiet_{0};
  int64_t sinceNs_ = 0;  // when sharing began
};

// Method negotiation and username/password authentication alone (a proxy
// that must be ready to serve, not asked for a target).
errs::Error clientAuthenticate(Stream& s, const std::string& user, const std::string& pass);
// Method negotiation, authentication and one request; returns BND.ADDR/PORT.
// Never closes the stream.
errs::Result<SocksAddr> clientHandshake(Stream& s, const SocksAddr& target, uint8_t cmd,
                                        const std::string& user, const std::string& pass);
// clientHandshake on a socket, bounded by timeout (the deadline is cleared after).
errs::Result<SocksAddr> clientHandshakeFd(int fd, const SocksAddr& target, uint8_t cmd,
                                          const std::string& user, const std::string& pass,
                                          std::chrono::milliseconds timeout = kHandshakeTimeout);
// The same, failing once the proxy answered none of the negotiations that
// share progress for quiet, and at the latest after limit.
errs::Result<SocksAddr> clientHandshakeFd(int fd, const SocksAddr& target, uint8_t cmd,
                                          const std::string& user, const std::string& pass,
                                          ProxyProgress& progress, std::chrono::milliseconds quiet,
                                          std::chrono::milliseconds limit);
errs::Result<SocksAddr> readSocksAddr(Stream& s);

// TCP socket to addr within timeout; the descriptor is blocking on return.
errs::Result<int> DialTCP(const sockaddr_storage& addr, std::chrono::milliseconds timeout);
// No-delay, keep-alive with a 30 s period; other sockets are left unchanged.
void tcpKeepAlive(int fd);

// The relay a UDP ASSOCIATE reply names; an unspecified host (0.0.0.0, ::)
// means the proxy's own address.
errs::Result<sockaddr_storage> RelayAddress(const SocksAddr& bound, const sockaddr_storage& proxy);

// The datagrams of one UDP flow through a SOCKS5 relay. Each datagram carries
// its own destination; replies keep the source from their header, and a
// datagram that does not come from the relay is dropped. Owns both sockets.
class socksUDPConn {
 public:
  socksUDPConn(int udpFd, int tcpConn, SocksAddr targetAddr, sockaddr_storage relay);
  ~socksUDPConn();
  socksUDPConn(const socksUDPConn&) = delete;
  socksUDPConn& operator=(const socksUDPConn&) = delete;

  // One datagram to the relay, headed for dest (targetAddr when empty).
  errs::Result<size_t> WriteTo(const uint8_t* p, size_t n, const SocksAddr& dest = {});
  struct Datagram {
    size_t n = 0;
    SocksAddr from;
  };
  // Payload at the start of buf. A zero timeout waits forever; a passed one
  // gives "i/o timeout". After Close a blocked read returns "use of closed network connection".
  errs::Result<Datagram> ReadFrom(uint8_t* buf, size_t cap,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Closes the control connection, then the socket. Twice is harmless.
  errs::Error Close();
  int ControlFd() const { return tcpConn_.get(); }
  const SocksAddr& targetAddr() const { return targetAddr_; }

 private:
  base::UniqueFd udp_;
  base::UniqueFd tcpConn_;
  base::UniqueFd wakeRead_, wakeWrite_;  // lets Close end a blocked ReadFrom
  SocksAddr targetAddr_;
  sockaddr_storage relay_;
  std::mutex mu_;
  bool closed_ = false;
};

// Header codec (RFC 1928 section 7).
std::vector<uint8_t> EncodeUDPHeader(const SocksAddr& dst, const uint8_t* p, size_t n);
struct UDPHeader {
  SocksAddr addr;
  size_t payloadOff = 0;
};
errs::Result<UDPHeader> DecodeUDPHeader(const uint8_t* p, size_t n);

}  // namespace socks5tun
