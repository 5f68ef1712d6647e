// The SOCKS5 mode's own DNS answering: AAAA answered empty at once, A
// queries to the capture address tried with the China resolvers first in
// smart split, everything else to the upstream (directly over UDP when it
// is a direct destination, else DNS over HTTPS through the proxy, DNS over
// TCP through the proxy as the last resort).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "cmd/socks5tun/dns.h"
#include "cmd/socks5tun/handler.h"
#include "pkg/elog/elog.h"
#include "pkg/geoip/geoip.h"
#include "base/strs.h"
#include "base/unique_fd.h"

namespace socks5tun {

using netstack::Endpoint;

namespace {

// The largest size a 16-bit length can express. It sizes the UDP receive buffer, so no datagram is
// cut short, and is the limit handed to the HTTP reply reader.
constexpr size_t kMaxDNS = 65535;

// Reads two bytes in network order whatever the host's byte order: 0x01 0x2c gives 300. The caller
// must have checked that both bytes are there.
uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Skips a (possibly compressed) name; the offset after it, or 0 on a fault.
size_t SkipName(std::span<const uint8_t> m, size_t off, std::string* out) {
  // Set at the first pointer only, because the record goes on right after those two bytes, however
  // far the name itself jumps.
  size_t end = 0;
  // A pointer may lead back to itself, so the number of jumps is bounded; the 17th is a fault.
  // Without the bound such a message would loop for good.
  int jumps = 0;
  for (;;) {
    if (off >= m.size()) return 0;
    uint8_t len = m[off];
    // Two top bits set mark a pointer whose other 14 bits are an offset from the start of the
    // message: 0xc0 0x0c leads to offset 12, just after the header.
    if ((len & 0xc0) == 0xc0) {
      if (off + 1 >= m.size() || ++jumps > 16) return 0;
      if (!end) end = off + 2;
      off = size_t(((len & 0x3f) << 8) | m[off + 1]);
      continue;
    }
    // The remaining patterns, 01 and 10 in the top bits, are neither a label nor a pointer. Past
    // this check len is at most 63.
    if (len & 0xc0) return 0;
    if (len == 0) {
      // Only the root name gets here with nothing appended. BareReply relies on "." to tell it
      // from a name with labels.
      if (out && out->empty()) *out = ".";
      return end ? end : off + 1;
    }
    if (off + 1 + len > m.size()) return 0;
    if (out) out->append(reinterpret_cast<const char*>(m.data() + off + 1), len).push_back('.');
    off += 1 + len;
  }
}

errs::Error SysErr(const std::string& op, int e) { return errs::Error(op + ": " + std::strerror(e)); }

// Sets both socket timeouts to what is left until end.
void SocketDeadline(int fd, std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now()).count();
  // A zero timeval would mean no timeout at all, so a deadline that is past or nearly so becomes 1
  // ms instead of an endless wait.
  if (left < 1000) left = 1000;
  // Splits microseconds into seconds and the rest: 2500000 becomes 2 s and 500000 us.
  timeval tv{time_t(left / 1000000), suseconds_t(left % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

errs::Error IOErr(const std::string& op, int e) {
  // On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO set, an expired wait shows up as EAGAIN.
  // It is turned into a kTimeout error so that callers can tell it from other failures.
  if (e == EAGAIN || e == EWOULDBLOCK) return errs::Error(op + ": i/o timeout", errs::kTimeout);
  return SysErr(op, e);
}

// Loops because TCP may hand over a message in pieces. It succeeds only once n bytes are in; a
// timeout set on the socket ends it through IOErr.
errs::Error ReadFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IOErr("read", errno);
    // "EOF" means the peer closed before the first byte, "unexpected EOF" that it closed part way
    // through.
    if (r == 0) return errs::Error(got ? "unexpected EOF" : "EOF");
    got += size_t(r);
  }
  return {};
}

// Repeats the send for whatever the kernel did not take, so a short write does not truncate the
// message.
errs::Error WriteAll(int fd, const uint8_t* p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here; without it the process would get
    // SIGPIPE.
    ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IOErr("write", errno);
    sent += size_t(r);
  }
  return {};
}

std::string OpenSSLError(const std::string& prefix) {
  // Takes the oldest queued error, then empties this thread's queue, so that a later failure is
  // not reported with a leftover from this one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return prefix;
  char b[256];
  ERR_error_string_n(e, b, sizeof b);
  return prefix + ": " + b;
}

std::string Trim(std::string_view s) { return strs::Trim(s, strs::kSpaceTabCrLf); }

}  // namespace

// ------------------------------------------------------------------ messages

errs::Result<DNSMessage> ParseDNS(std::span<const uint8_t> m) {
  // The fixed header is 12 bytes: id, flags and four 16-bit counts. The reads below depend on this
  // check.
  if (m.size() < 12) return errs::Error("dns: message too short");
  DNSMessage out;
  out.id = Be16(m.data());
  out.flags = Be16(m.data() + 2);
  // Only the question and answer counts are used. Authority and additional records are not parsed,
  // so an OPT record there neither shows up nor causes a fault.
  size_t qd = Be16(m.data() + 4), an = Be16(m.data() + 6);
  size_t off = 12;
  for (size_t i = 0; i < qd; ++i) {
    DNSQuestion q;
    q.off = off;
    size_t next = SkipName(m, off, &q.name);
    // Four bytes must follow the name, the type and the class. A return of 0 from SkipName is a
    // fault, as a valid name cannot end at offset 0.
    if (!next || next + 4 > m.size()) return errs::Error("dns: malformed question");
    q.qtype = Be16(m.data() + next);
    q.qclass = Be16(m.data() + next + 2);
    off = next + 4;
    // The length as it stands in the message: a compressed name counts as its pointer, not as the
    // text it expands to.
    q.len = off - q.off;
    out.questions.push_back(std::move(q));
  }
  for (size_t i = 0; i < an; ++i) {
    size_t next = SkipName(m, off, nullptr);
    // After the owner name come ten fixed bytes: type (2), class (2), TTL (4) and data length (2),
    // which is why the length is read at next + 8.
    if (!next || next + 10 > m.size()) return errs::Error("dns: malformed answer");
    uint16_t type = Be16(m.data() + next), cls = Be16(m.data() + next + 2);
    size_t rdlen = Be16(m.data() + next + 8);
    size_t rd = next + 10;
    if (rd + rdlen > m.size()) return errs::Error("dns: malformed answer");
    // Type 1 in class 1 with four data bytes is an IPv4 address. Other records, such as a CNAME
    // ahead of the address, are stepped over by their length and do not fail the parse.
    if (type == 1 && cls == 1 && rdlen == 4) {
      IPv4 a;
      std::memcpy(a.data(), m.data() + rd, 4);
      out.answerA.push_back(a);
    }
    off = rd + rdlen;
  }
  return out;
}

// A message that does not parse counts as not having the type, so shouldTryChinaDNS declines it
// too.
bool dnsQueryHasType(std::span<const uint8_t> query, uint16_t type) {
  auto m = ParseDNS(query);
  if (!m) return false;
  for (auto& q : m->questions)
    if (q.qtype == type) return true;
  return false;
}

// Used for the qtypes text in logs. An unlisted type gives an empty string, so AAAA followed by
// such a type reads "AAAA,".
std::string dnsTypeName(uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 41: return "OPT";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 255: return "ANY";
    default: return "";
  }
}

namespace {

// A reply with no records to the query's first question (none when it has
// none), with the given RCODE.
std::vector<uint8_t> BareReply(std::span<const uint8_t> query, const DNSMessage& m, uint8_t rcode) {
  // The opcode is bits 11 to 14 of the flags and is echoed back. A standard query with flags
  // 0x0100 and rcode 0 is answered with 0x8180; with rcode 2 it is 0x8182.
  uint16_t opcode = (m.flags >> 11) & 0xf;
  uint16_t flags = 0x8000 | (opcode << 11) | 0x0080 | rcode;  // QR, opcode, RA
  if (opcode == 0) flags |= m.flags & 0x0110;                 // RD, CD
  // The header's question count must match what is appended below: one question, or none when the
  // query had none.
  uint8_t qd = m.questions.empty() ? 0 : 1;
  std::vector<uint8_t> reply = {
      uint8_t(m.id >> 8), uint8_t(m.id), uint8_t(flags >> 8), uint8_t(flags), 0, qd, 0, 0, 0, 0, 0, 0};
  if (m.questions.empty()) return reply;
  const auto& q = m.questions.front();
  // The question as asked, its name made uncompressed.
  std::string name;
  // Expanded again from the query at the question's own offset, since a pointer copied as it
  // stands could lead to bytes the reply does not have.
  SkipName(query, q.off, &name);
  if (name != ".") {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      reply.push_back(uint8_t(dot - start));
      reply.insert(reply.end(), name.begin() + long(start), name.begin() + long(dot));
      start = dot + 1;
    }
  }
  reply.push_back(0);
  reply.insert(reply.end(),
               {uint8_t(q.qtype >> 8), uint8_t(q.qtype), uint8_t(q.qclass >> 8), uint8_t(q.qclass)});
  return reply;
}

}  // namespace

// Has three outcomes: err set when the query does not parse, made set with a reply ready, or
// neither, which tells exchangeDNS to go on to a real resolver.
Synthetic syntheticEmptyDNSResponse(std::span<const uint8_t> query) {
  Synthetic s;
  auto m = ParseDNS(query);
  if (!m) {
    s.err = m.error();
    return s;
  }
  bool aaaa = false, a = false;
  for (size_t i = 0; i < m->questions.size(); ++i) {
    if (i) s.qtypes += ",";
    s.qtypes += dnsTypeName(m->questions[i].qtype);
    aaaa |= m->questions[i].qtype == 28;
    a |= m->questions[i].qtype == 1;
  }
  // A query that also asks for an A record is passed on, because an empty answer would lose the
  // IPv4 addresses with it.
  if (!aaaa || a) return s;
  // RCODE 0 with no answers says that the name exists without such a record. An error code would
  // make the client treat the whole lookup as failed.
  s.reply = BareReply(query, *m, 0);
  s.made = true;
  return s;
}

std::optional<std::vector<uint8_t>> serverFailure(std::span<const uint8_t> query) {
  auto m = ParseDNS(query);
  // The top flag bit marks a response. Answering one could set two sides replying to each other.
  if (!m || (m->flags & 0x8000)) return std::nullopt;  // not a query: nothing to answer
  // RCODE 2 is SERVFAIL: the client learns of the failure at once and need not wait for its own
  // timeout.
  return BareReply(query, *m, 2);
}

// ------------------------------------------------------------------ upstream choice

std::vector<std::string> splitDNSList(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Compares text, so the address must already be in canonical form, as firstUsableSocks5DNS makes
// it.
bool isManagedDNSForSocks(const std::string& ip) { return ip == kCaptureDNS || ip == kOwnTunnelDNS; }

// Returns the first entry that is a literal address and not one of the managed ones. Host names
// and malformed pieces are skipped; an empty result means that none is left.
std::string firstUsableSocks5DNS(const std::string& list) {
  for (auto& piece : splitDNSList(list)) {
    char buf[INET6_ADDRSTRLEN];
    in_addr a4{};
    in6_addr a6{};
    std::string canon;
    if (::inet_pton(AF_INET, piece.c_str(), &a4) == 1) {
      canon = ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    } else if (::inet_pton(AF_INET6, piece.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::memcpy(&a4, a6.s6_addr + 12, 4);
        canon = ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
      } else {
        canon = ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      }
    } else {
      continue;
    }
    // The managed addresses are sharing's own DNS endpoints, so choosing one as the upstream would
    // send queries back here.
    if (isManagedDNSForSocks(canon)) continue;
    return canon;
  }
  return "";
}

// The preferred list wins in both modes. With proxyAll the fallback list is not looked at;
// otherwise it comes before the built-in default.
std::string selectSocks5UpstreamDNS(const std::string& preferred, const std::string& fallback,
                                    bool proxyAll) {
  if (auto p = firstUsableSocks5DNS(preferred); !p.empty()) return p;
  if (proxyAll) return "8.8.8.8";
  if (auto f = firstUsableSocks5DNS(fallback); !f.empty()) return f;
  return "223.5.5.5";
}

// True only for a literal address outside the local and special ranges. Text that is not an
// address gives false.
bool shouldRouteDNSViaProxy(const std::string& text) {
  std::string s = Trim(text);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    IPv4 v;
    std::memcpy(v.data(), &a4, 4);
    uint8_t a = v[0], b = v[1];
    // The mask keeps 172.16 to 172.31: for 172.20, 20 & 0xf0 is 16, while for 172.32 it is 32.
    // From 224 up the addresses are multicast or reserved.
    if (a == 0 || a == 127 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
        (a == 169 && b == 254) || a >= 224)
      return false;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      IPv4 v;
      std::memcpy(v.data(), a6.s6_addr + 12, 4);
      // The second call gets IPv4 text, so the recursion goes one level deep and mapped addresses
      // follow the IPv4 ranges above.
      return shouldRouteDNSViaProxy(IPv4Text(v));
    }
    // Global unicast 2000::/3, not unique-local fc00::/7.
    return (a6.s6_addr[0] & 0xe0) == 0x20;
  }
  return false;
}

bool isProxyAllRules(const anyvalue::AnyValue* rules) {
  // Absent or null rules count as proxying everything, and a missing "def" reads as 0, which does
  // not.
  if (!rules || rules->IsNull()) return true;
  return rules->Get("def").AsInt(0) == 9999;
}

// ------------------------------------------------------------------ exchanges

bool handler::shouldTryChinaDNS(std::span<const uint8_t> query, const Endpoint& addr) const {
  // Needs all four: a query to the capture address, split mode, loaded address data and an A
  // question. The answer is judged by its A records, so other types would have nothing to judge.
  return addr.IPString() == kCaptureDNS && !p_.proxyAll && p_.attr && dnsQueryHasType(query, 1);
}

// One address in China is enough, even among others. An answer without A records or one that does
// not parse gives false, which makes exchangeDNS try the next resolver.
bool handler::dnsResponseHasChinaA(std::span<const uint8_t> answer) const {
  if (!p_.attr) return false;
  auto m = ParseDNS(answer);
  if (!m) return false;
  for (auto& a : m->answerA)
    if (p_.attr->IsChinaIP(std::span<const uint8_t>(a.data(), 4))) return true;
  return false;
}

// Returns the reply bytes, the route, the method and the error. The order matters: the local
// answer needs no network, the China resolvers come next, and the general upstream is the last
// choice.
DNSAnswer handler::exchangeDNS(std::span<const uint8_t> query, const Endpoint& addr) {
  std::string asked = addr.String();
  auto syn = syntheticEmptyDNSResponse(query);
  // A query that cannot be parsed is only logged and still goes upstream.
  if (syn.err) {
    {
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 dns inspect fail target=", asked, " err=", syn.err));
    }
  } else if (syn.made) {
    elog::Debugf("socks5 dns synthetic empty response target=%s qtypes=%s", asked, syn.qtypes);
    return {std::move(syn.reply), "local", "synthetic", {}};
  }
  bool triedChina = false;
  if (shouldTryChinaDNS(query, addr)) {
    triedChina = true;
    for (auto& r : p_.options.dns.chinaResolvers) {
      auto ans = exchangeDNSOverUDPWithTimeout(query, r, p_.options.dns.chinaLimit);
      if (!ans) {
        {
          static elog::Rare rare(elog::kWarn);
          rare.Write(elog::Text("socks5 china dns resolve fail trace=", p_.traceID, " target=", asked,
                                " upstream=", r, " err=", ans.error()));
        }
        continue;
      }
      if (dnsResponseHasChinaA(*ans)) {
        elog::Debugf("socks5 china dns selected target=%s upstream=%s", asked, r);
        return {std::move(*ans), "direct", "udp-cn", {}};
      }
      elog::Debugf("socks5 china dns ignored target=%s upstream=%s reason=no-cn-a", asked, r);
    }
  }
  // dnsForwardTarget: the capture address stands for the upstream.
  std::string target = asked;
  if (addr.IPString() == kCaptureDNS) {
    // If the upstream is not an IPv4 literal, the target stays the address that was asked.
    if (auto up = ParseIPv4(DNSUpstream())) target = IPv4Text(*up) + ":53";
  }
  std::string route = "proxy";
  {
    auto c = target.rfind(':');
    // A target that is not IPv4 keeps the "proxy" default.
    if (auto ip = ParseIPv4(target.substr(0, c))) route = shouldProxyTarget(*ip) ? "proxy" : "direct";
  }
  // Once the China resolvers have given no usable answer, the query goes to the remote resolver by
  // proxy, overriding the route just chosen. A direct retry would ask from the same side again.
  if (triedChina) {
    target = p_.options.dns.remoteResolver;
    route = "proxy";
    elog::Debugf("socks5 china dns fallback remote target=%s upstream=%s route=%s", asked, target, route);
  }
  if (route == "direct") {
    auto ans = exchangeDNSOverUDPWithTimeout(query, target, p_.options.dns.udpLimit);
    // The direct route ends here, with an answer or an error; it does not fall through to the
    // proxy.
    if (!ans) return {{}, route, "udp", ans.error()};
    return {std::move(*ans), route, "udp", {}};
  }
  // The DoH servers come from the options, so target plays no part here and matters only to the
  // TCP attempt below.
  auto doh = exchangeDNSOverHTTPS(query);
  if (doh) return {std::move(*doh), route, "doh", {}};
  {
    static elog::Rare rare(elog::kWarn);
    rare.Write(elog::Text("socks5 dns doh fail trace=", p_.traceID, " target=", asked, " upstream=", target,
                          " proxy=", p_.proxyAddr, " err=", doh.error()));
  }
  auto tcp = exchangeDNSOverTCP(query, target);
  if (!tcp) return {{}, route, "tcp", tcp.error()};
  return {std::move(*tcp), route, "tcp", {}};
}

errs::Result<std::vector<uint8_t>> handler::exchangeDNSOverUDPWithTimeout(std::span<const uint8_t> query,
                                                                          const std::string& server,
                                                                          Ms limit) {
  if (query.empty()) return errs::Error("invalid dns query size: 0");
  // A zero or negative limit means 8 s; otherwise the loop below would time out before its first
  // read.
  if (limit.count() <= 0) limit = Ms(8000);
  auto c = server.rfind(':');
  auto ip = ParseIPv4(server.substr(0, c == std::string::npos ? server.size() : c));
  // The port defaults to 53 when none is given. Text that is no number becomes 0 and is refused by
  // the next check.
  int port = c == std::string::npos ? 53 : std::atoi(server.c_str() + c + 1);
  if (!ip || port <= 0 || port > 65535) return errs::Error("dial udp " + server + ": invalid address");
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return SysErr("listen udp", errno);
  const int fd = sock.get();
  // Binding to the physical interface's address gives the query that source address. When no such
  // address is known, the system picks one.
  if (auto lip = physicalInterface().first) {
    sockaddr_in la{};
    la.sin_family = AF_INET;
    std::memcpy(&la.sin_addr, lip->data(), 4);
    // The simulated host may name an address this machine lacks.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 && errno != EADDRNOTAVAIL)
      return SysErr("listen udp", errno);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  std::memcpy(&to.sin_addr, ip->data(), 4);
  if (::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return SysErr("write udp " + server, errno);
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(kMaxDNS);
  for (;;) {
    // Worked out anew on each pass, so signals and stray datagrams cannot stretch the wait beyond
    // the limit.
    auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return errs::Error("read udp " + server + ": i/o timeout", errs::kTimeout);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return errs::Error("read udp " + server + ": i/o timeout", errs::kTimeout);
    if (r < 0) return SysErr("read udp " + server, errno);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysErr("read udp " + server, errno);
    }
    // Only the server asked may answer.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
    buf.resize(size_t(n));
    return buf;
  }
}

errs::Result<std::vector<uint8_t>> handler::exchangeDNSOverTCP(std::span<const uint8_t> query,
                                                               const std::string& server) {
  // Over TCP a message is preceded by its length in two bytes, so 65535 is the most that can be
  // sent.
  if (query.empty() || query.size() >= 65536)
    return errs::Error("invalid dns query size: " + std::to_string(query.size()));
  auto c = server.rfind(':');
  if (c == std::string::npos) return errs::Error("address " + server + ": missing port in address");
  std::string route = "proxy";
  // Works out the route from the address itself rather than taking the caller's; a host that is
  // not IPv4 goes by the proxy.
  if (auto ip = ParseIPv4(server.substr(0, c))) route = shouldProxyTarget(*ip) ? "proxy" : "direct";
  auto fd = dialTCPByRoute(server, route);
  if (!fd) return fd.error();
  // Owns the descriptor from here on, so each return below closes it.
  base::UniqueFd closer(*fd);
  SocketDeadline(*fd, std::chrono::steady_clock::now() + p_.options.dns.tcpLimit);
  // High byte first: a 300-byte query is announced as 0x01 0x2c.
  uint8_t len[2] = {uint8_t(query.size() >> 8), uint8_t(query.size())};
  if (auto e = WriteAll(*fd, len, 2)) return e;
  if (auto e = WriteAll(*fd, query.data(), query.size())) return e;
  if (auto e = ReadFull(*fd, len, 2)) return e;
  size_t n = Be16(len);
  if (n == 0) return errs::Error("empty dns tcp response");
  std::vector<uint8_t> out(n);
  if (auto e = ReadFull(*fd, out.data(), n)) return e;
  return out;
}

// Tries the configured servers in order and returns the first reply. When all fail the last error
// is returned, and with an empty list the initial one.
errs::Result<std::vector<uint8_t>> handler::exchangeDNSOverHTTPS(std::span<const uint8_t> query) {
  errs::Error last("no doh upstream available");
  for (auto& row : p_.options.dns.doh) {
    auto r = exchangeDNSOverHTTPSOnce(query, row.addr, row.host, row.host);
    if (r) return r;
    last = r.error();
  }
  return last;
}

namespace {

// Returns a context shared by later calls, so the caller must not free it. On failure it returns
// null and sets err; nothing is stored then, so the next call tries again.
SSL_CTX* DoHContext(const std::string& caFile, errs::Error* err) {
  static std::mutex mu;
  // Per trust file, for the process: never destroyed, so the contexts stay
  // reachable to the end.
  static auto& made = *new std::map<std::string, SSL_CTX*>;
  // Held while a context is built as well, so two first callers cannot both make one for the same
  // file.
  std::lock_guard l(mu);
  auto it = made.find(caFile);
  if (it != made.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *err = errs::Error(OpenSSLError("tls"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's trust anchors are loaded first and a given file adds to them, it does not replace
  // them.
  SSL_CTX_set_default_verify_paths(ctx);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    *err = errs::Error(OpenSSLError("tls: load trust anchors " + caFile));
    SSL_CTX_free(ctx);
    return nullptr;
  }
  made[caFile] = ctx;
  return ctx;
}

}  // namespace

errs::Result<std::vector<uint8_t>> handler::exchangeDNSOverHTTPSOnce(std::span<const uint8_t> query,
                                                                     const std::string& addr,
                                                                     const std::string& serverName,
                                                                     const std::string& host) {
  if (query.empty()) return errs::Error("invalid dns query size: 0");
  // The route is fixed to "proxy" whatever the address is.
  auto fd = dialTCPByRoute(addr, "proxy");
  if (!fd) return fd.error();
  struct Closer {
    // A destructor's body runs before its members are destroyed, so SSL_free comes ahead of the
    // close. With ssl still null, an early return closes only the descriptor.
    base::UniqueFd fd;  // closed after the TLS session is freed
    SSL* ssl = nullptr;
    ~Closer() {
      if (ssl) SSL_free(ssl);
    }
  } closer{base::UniqueFd(*fd)};
  SocketDeadline(*fd, std::chrono::steady_clock::now() + p_.options.dns.dohLimit);
  errs::Error cerr;
  SSL_CTX* ctx = DoHContext(p_.options.dns.dohCAFile, &cerr);
  if (!ctx) return cerr;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return errs::Error(OpenSSLError("tls"));
  closer.ssl = ssl;
  SSL_set_fd(ssl, *fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  // A certificate lists IP addresses apart from host names, so a literal address must be matched
  // by the IP check; the name check would not find it.
  if (ParseIPv4(serverName))
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  else
    SSL_set1_host(ssl, serverName.c_str());
  if (SSL_connect(ssl) != 1) {
    // Looked at first, so that a refused certificate is reported with its own reason and not as a
    // general handshake error.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return errs::Error(std::string("tls: failed to verify certificate: ") +
                         X509_verify_cert_error_string(v));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ERR_clear_error();
      return errs::Error("tls handshake: i/o timeout", errs::kTimeout);
    }
    return errs::Error(OpenSSLError("tls handshake"));
  }
  auto sslWrite = [&](const void* p, size_t n) -> errs::Error {
    size_t done = 0;
    while (done < n) {
      // May take fewer bytes than offered, hence the loop around it.
      int w = SSL_write(ssl, static_cast<const uint8_t*>(p) + done, int(n - done));
      if (w <= 0)
        return errno == EAGAIN ? errs::Error("write: i/o timeout", errs::kTimeout)
                               : errs::Error(OpenSSLError("write"));
      done += size_t(w);
    }
    return {};
  };
  // "Connection: close" asks the server to end the connection after its reply; each exchange dials
  // anew, so nothing is reused.
  std::string head = "POST /dns-query HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                     "Content-Length: " +
                     std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n";
  if (auto e = sslWrite(head.data(), head.size())) return e;
  if (auto e = sslWrite(query.data(), query.size())) return e;
  HTTPReplyReader reader(kMaxDNS);
  char buf[4096];
  for (;;) {
    int r = SSL_read(ssl, buf, sizeof buf);
    bool closed = false;
    if (r <= 0) {
      int code = SSL_get_error(ssl, r);
      // ZERO_RETURN is a proper TLS close and SYSCALL with errno 0 a bare end of stream. Both
      // count as closed; other codes are a timeout or an error, unless the head has already
      // arrived.
      if (code != SSL_ERROR_ZERO_RETURN && !(code == SSL_ERROR_SYSCALL && errno == 0)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return errs::Error("read: i/o timeout", errs::kTimeout);
        // A close without close_notify ends a body read up to the close.
        if (!reader.SawHead()) return errs::Error(OpenSSLError("read"));
      }
      closed = true;
    }
    // Called on a close too, with no bytes, because a body without a stated length is complete
    // only then.
    auto reply = reader.Feed(std::string_view(buf, r > 0 ? size_t(r) : 0), closed);
    if (!reply) return reply.error();
    if (*reply) {
      // Compares the start of the status text, so "200 OK" passes and "404 Not Found" is returned
      // as the error.
      if ((*reply)->status.rfind("200", 0) != 0) return errs::Error("doh status: " + (*reply)->status);
      if ((*reply)->body.empty()) return errs::Error("empty doh response");
      auto& b = (*reply)->body;
      return std::vector<uint8_t>(b.begin(), b.end());
    }
    // The connection is over and the reader still has no full reply, so another read could bring
    // nothing more.
    if (closed) return errs::Error("doh: malformed HTTP response");
  }
}

}  // namespace socks5tun
