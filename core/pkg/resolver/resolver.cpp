/*
 * Resolves host names by sending DNS queries over UDP to one given server, and adds helpers that
 * take the host out of an endpoint, probe for a route and turn domains into /32 routes. A lookup
 * settles address literals without a query, checks the name, then sends its question and hands
 * each datagram to a parser that tells our answer from strays. Each lookup opens its own socket,
 * so lookups share no connection. GetRemoteIPByEndpoint goes through one shared resolver, while
 * GetRouteIpsFromDomain uses the system's getaddrinfo.
 */
#include "pkg/resolver/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/domain.h"
#include "base/settings.h"
#include "base/unique_fd.h"
#include "base/urls.h"

namespace utils {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTypeA = 1, kTypeCNAME = 5, kTypeAAAA = 28;

// "ip:port" or "[ipv6]:port".
std::optional<sockaddr_storage> parseHostPort(std::string_view text, socklen_t& len) {
  auto hp = urls::SplitHostPort(text);
  if (!hp) return std::nullopt;
  std::string host(hp->host);
  uint16_t p = hp->port;
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Both pointers view the same zeroed storage, and only the family that parses gets filled in.
  // inet_pton takes numeric addresses only, so a host name ends in nullopt and never triggers a
  // lookup of its own.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(p);
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(p);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

bool isIPv4Literal(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIPv6Literal(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// DNS names compare without regard to ASCII case. Folding by hand keeps the result independent of
// the locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes the 12-byte header (id, recursion desired, one question) and then the name as
// length-prefixed labels: "a.bc" becomes 1 'a' 2 'b' 'c' 0. Label lengths are not checked here and
// each goes into a single byte, so the name must have passed the check in lookup first.
std::vector<uint8_t> buildQuery(uint16_t id, std::string_view name, int qtype) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('.', i);
    if (j == std::string_view::npos) j = name.size();
    q.push_back(uint8_t(j - i));
    q.insert(q.end(), name.begin() + i, name.begin() + j);
    i = j + 1;
  }
  q.push_back(0);
  q.push_back(uint8_t(qtype >> 8));
  q.push_back(uint8_t(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Reads a possibly compressed name at off; off moves past it.
std::optional<std::string> readName(const uint8_t* m, size_t n, size_t& off) {
  std::string out;
  size_t p = off;
  bool jumped = false;
  // Every label and every pointer costs one hop, so a pointer that leads back to itself ends in
  // nullopt and not in an endless loop.
  for (int hops = 0; hops < 128; ++hops) {
    if (p >= n) return std::nullopt;
    uint8_t len = m[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= n) return std::nullopt;
      // Only the first pointer sets off: the record goes on right after its two bytes, wherever
      // the rest of the name is stored.
      if (!jumped) off = p + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12, the
      // first byte after the header.
      p = size_t((len & 0x3F) << 8 | m[p + 1]);
      continue;
    }
    // Top bits 01 or 10 mark neither a plain length nor a pointer.
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) off = p + 1;
      return out;
    }
    if (p + 1 + len > n || out.size() + len > 255) return std::nullopt;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(m + p + 1), len);
    p += 1 + len;
  }
  return std::nullopt;
}

// kNotOurs keeps lookup waiting for another datagram; the other three end it. kOk may come with an
// empty list, when the name exists but has no address of the type asked for.
enum class Answer { kOk, kNoSuchHost, kMisbehaving, kNotOurs };

// Checks that the reply answers our question and collects the addresses of
// the name (following CNAMEs in the answer section).
Answer parseReply(const uint8_t* m, size_t n, uint16_t id, std::string_view qname, int qtype,
                  std::vector<std::string>& out) {
  // The 0x80 bit marks a response; without it the datagram is a query.
  if (n < 12 || (uint16_t(m[0] << 8 | m[1])) != id || !(m[2] & 0x80)) return Answer::kNotOurs;
  size_t qd = size_t(m[4] << 8 | m[5]), an = size_t(m[6] << 8 | m[7]);
  size_t off = 12;
  if (qd != 1) return Answer::kNotOurs;
  auto name = readName(m, n, off);
  if (!name || off + 4 > n || !sameName(*name, qname) || (m[off] << 8 | m[off + 1]) != qtype ||
      (m[off + 2] << 8 | m[off + 3]) != 1)
    return Answer::kNotOurs;
  off += 4;
  int rcode = m[3] & 0x0F;
  // The result code is read only after id and question have matched, so an error reply to some
  // other question cannot end this lookup. Code 3 says that the name does not exist.
  if (rcode == 3) return Answer::kNoSuchHost;
  if (rcode != 0) return Answer::kMisbehaving;
  std::vector<std::string> names = {std::string(qname)};
  auto known = [&](const std::string& s) {
    for (const auto& x : names)
      if (sameName(x, s)) return true;
    return false;
  };
  for (size_t i = 0; i < an; ++i) {
    auto owner = readName(m, n, off);
    // The fixed part of a record is 10 bytes: type 2, class 2, time to live 4, data length 2. The
    // time to live is not used.
    if (!owner || off + 10 > n) return Answer::kMisbehaving;
    int type = m[off] << 8 | m[off + 1];
    int cls = m[off + 2] << 8 | m[off + 3];
    size_t rdlen = size_t(m[off + 8] << 8 | m[off + 9]);
    off += 10;
    if (off + rdlen > n) return Answer::kMisbehaving;
    if (cls == 1 && known(*owner)) {
      if (type == kTypeCNAME) {
        // Reads through a copy, since off must stay at the start of the data for the step over
        // rdlen below. A target that cannot be read is passed over and does not fail the reply.
        size_t t = off;
        if (auto target = readName(m, n, t)) names.push_back(*target);
      } else if (type == qtype && type == kTypeA && rdlen == 4) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, m + off, buf, sizeof(buf));
        out.emplace_back(buf);
      } else if (type == qtype && type == kTypeAAAA && rdlen == 16) {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, m + off, buf, sizeof(buf));
        out.emplace_back(buf);
      }
    }
    off += rdlen;
  }
  return Answer::kOk;
}

// The parts of a URL the endpoint functions need.
errs::Result<std::string> urlHost(std::string_view url) {
  auto fail = [&](const std::string& why) {
    return errs::Error("parse \"" + std::string(url) + "\": " + why);
  };
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail("net/url: invalid control character in URL");
  // A colon may also belong to a port or a path. In "//h:53/x" the text before it holds a slash,
  // so it is not taken for a bad scheme and the whole text is parsed on.
  size_t colon = url.find(':');
  std::string_view rest = url;
  if (colon != std::string_view::npos) {
    std::string_view scheme = url.substr(0, colon);
    if (scheme.empty()) return fail("missing protocol scheme");
    if (urls::IsScheme(scheme, true))
      rest = url.substr(colon + 1);
    else if (scheme.find('/') == std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) != "//") return std::string();  // no authority: no host
  rest = rest.substr(2);
  // The authority ends at the first '/', '?' or '#': "//h:80/p?q" leaves "h:80".
  auto a = urls::SplitAuthority(rest.substr(0, rest.find_first_of("/?#")));
  if (a.fault == urls::Fault::kNoCloseBracket) return fail("missing ']' in host");
  if (a.fault == urls::Fault::kJunkAfterHost)
    return fail("invalid port \"" + std::string(a.afterHost) + "\" after host");
  if (!urls::IsDigits(a.port)) return fail("invalid port \":" + std::string(a.port) + "\" after host");
  return std::string(a.host);
}

}  // namespace

Resolver::Resolver(std::string server, milliseconds dialTimeout)
    : server_(std::move(server)), dialTimeout_(dialTimeout) {}

errs::Result<std::vector<std::string>> Resolver::lookup(std::string_view hostIn, int qtype,
                                                        milliseconds limit) const {
  std::string host(hostIn);
  if (qtype == kTypeA && isIPv4Literal(host)) return std::vector<std::string>{host};
  if (qtype == kTypeAAAA && isIPv6Literal(host)) return std::vector<std::string>{host};
  if (isIPv4Literal(host) || isIPv6Literal(host)) return std::vector<std::string>{};
  auto fail = [&](const std::string& why) { return errs::Error("lookup " + host + ": " + why); };
  std::string name = host;
  // readName returns names without a final dot, so "example.com." would never match the question
  // echoed in the reply. Error texts still show the host as it was given.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!base::IsDomainName(name)) return fail("no such host");

  socklen_t alen = 0;
  auto addr = parseHostPort(server_, alen);
  if (!addr) return fail("bad resolver address");
  base::UniqueFd s(::socket(addr->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(std::string("socket: ") + std::strerror(errno));
  // Connected, so only the server's datagrams reach us; UDP connect does
  // not wait, dialTimeout_ only bounds it on paper.
  (void)dialTimeout_;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&*addr), alen) != 0)
    return fail(std::string("dial udp: ") + std::strerror(errno));

  const auto deadline = Clock::now() + limit;
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Each attempt gets the time left divided by the attempts left: with 5 s the first may take
    // 2.5 s and the second has all that remains.
    auto attemptEnd = now + (deadline - now) / (kAttempts - attempt);
    // A new id for each attempt makes a late reply to the first query count as not ours during the
    // second. The clock stands in when getrandom fails.
    uint16_t id = 0;
    if (getrandom(&id, sizeof(id), 0) != sizeof(id)) id = uint16_t(now.time_since_epoch().count());
    auto q = buildQuery(id, name, qtype);
    if (::send(s.get(), q.data(), q.size(), 0) < 0) {
      // On a connected UDP socket the kernel reports an unreachable port as an error on a later
      // send or receive. That ends the lookup at once, without using up the time limit.
      if (errno == ECONNREFUSED) return fail("connection refused");
      return fail(std::string("write udp: ") + std::strerror(errno));
    }
    uint8_t buf[4096];
    while (true) {
      // Worked out anew each round, so a stream of foreign datagrams cannot stretch the attempt.
      // Less than 1 ms rounds down to 0 and ends it.
      auto left = std::chrono::duration_cast<milliseconds>(attemptEnd - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{s.get(), POLLIN, 0};
      // The cap keeps the value within int for very long limits.
      int pr = ::poll(&pfd, 1, int(std::min<long long>(left, 60000)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      ssize_t got = ::recv(s.get(), buf, sizeof(buf), 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNREFUSED) return fail("connection refused");
        return fail(std::string("read udp: ") + std::strerror(errno));
      }
      std::vector<std::string> out;
      // The continue for kNotOurs applies to the while loop around the switch, so the same query
      // stays open.
      switch (parseReply(buf, size_t(got), id, name, qtype, out)) {
        case Answer::kOk: return out;
        case Answer::kNoSuchHost: return fail("no such host");
        case Answer::kMisbehaving: return fail("server misbehaving");
        case Answer::kNotOurs: continue;  // stale or forged reply: keep waiting for ours
      }
    }
  }
  // Of the failures made here only this one carries kTimeout, which lets a caller tell silence
  // from a refusal.
  return errs::Error("lookup " + host + ": i/o timeout", errs::kTimeout);
}

errs::Result<std::vector<std::string>> Resolver::LookupIPv4(std::string_view host, milliseconds limit) const {
  return lookup(host, kTypeA, limit);
}

errs::Result<std::vector<std::string>> Resolver::LookupIPv6(std::string_view host, milliseconds limit) const {
  return lookup(host, kTypeAAAA, limit);
}

errs::Result<std::vector<std::string>> Resolver::LookupIP(std::string_view host, milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  // IPv4 may use at most half the time, so a silent server still leaves some for IPv6. If IPv4
  // answers after 100 ms of a 4 s limit, IPv6 gets the other 3.9 s.
  auto v4 = lookup(host, kTypeA, limit / 2);
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  auto v6 = lookup(host, kTypeAAAA, std::max(left, milliseconds(1)));
  // One family failing is tolerated and the other's addresses are returned, IPv4 first. When both
  // fail, the caller sees the IPv4 error.
  if (!v4.ok() && !v6.ok()) return v4.error();
  std::vector<std::string> all;
  if (v4.ok()) all = *v4;
  if (v6.ok()) all.insert(all.end(), v6->begin(), v6->end());
  return all;
}

const Resolver& fixedResolver() {
  // The setting is read at the first call only; a later change has no effect in the running
  // process.
  static const Resolver r(settings::Get(settings::kFixedResolver, "223.5.5.5:53"), std::chrono::seconds(3));
  return r;
}

errs::Result<std::string> GetHostByEndpoint(std::string_view endpoint) { return urlHost(endpoint); }

errs::Result<std::string> GetRemoteIPByEndpoint(std::string_view endpoint) {
  auto host = urlHost(endpoint);
  if (!host.ok()) return host.error();
  // Literals of both families come back unchanged, but a name is resolved to IPv4 only.
  if (isIPv4Literal(*host) || isIPv6Literal(*host)) return *host;
  auto addrs = fixedResolver().LookupIPv4(*host, std::chrono::seconds(5));
  if (!addrs.ok()) return addrs.error();
  // A lookup can succeed with no addresses, and front() on an empty list is undefined.
  if (addrs->empty()) return errs::Error("no IPv4 resolved for " + *host);
  return addrs->front();
}

bool IsNetworkReachable() {
  socklen_t len = 0;
  // The target has to be a numeric address with a port; anything else reads as not reachable.
  auto addr = parseHostPort(settings::Get(settings::kReachabilityTarget, "1.1.1.1:53"), len);
  if (!addr) return false;
  base::UniqueFd s(::socket(addr->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  // A UDP connect only picks a route and a source address: it fails at
  // once when the host has no route there, and sends nothing.
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&*addr), len) == 0;
}

// Domains that are empty, do not resolve or have only IPv6 addresses add nothing, so an empty
// result is no error sign. Addresses shared by several domains appear more than once. getaddrinfo
// blocks, and no time limit is set here.
std::vector<std::string> GetRouteIpsFromDomain(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) {
    if (d.empty()) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* res = nullptr;
    if (getaddrinfo(d.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof(buf));
      // A /32 covers exactly the one address.
      out.push_back(std::string(buf) + "/32");
    }
    freeaddrinfo(res);
  }
  return out;
}

}  // namespace utils
