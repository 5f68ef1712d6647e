#include "cmd/controller/speedtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cmd/thirdparty/share_link.h"
#include "base/dial.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/lifecycle/run_with_deadline.h"
#include "base/strs.h"
#include "base/urls.h"

namespace controller {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kDeadline{6000};
constexpr milliseconds kResolveLimit{2000};
constexpr milliseconds kConnectLimit{4000};
constexpr size_t kBodyLimit = 65536;
constexpr size_t kMaxLookups = 16;

using strs::Trim;

using strs::Lower;

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// First value of each key.
std::string QueryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = kv.find('=');
    if (QueryUnescape(kv.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : QueryUnescape(kv.substr(eq + 1));
  }
  return "";
}

// A decimal integer, sign allowed (as the port member of the request).
std::optional<int64_t> Atoi(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  return std::stoll(s);
}

errs::Result<int> speedTestPort(const std::string& text, int def) {
  if (text.empty()) return def;
  auto n = Atoi(text);
  if (!n || *n < 1 || *n > 65535) return errs::Error("invalid port: " + text);
  return int(*n);
}

errs::Result<std::pair<std::string, int>> genericEndpointTarget(const std::string& endpoint) {
  auto parts = urls::Split(endpoint);
  if (parts.fault != urls::Fault::kNone || parts.scheme.empty())
    return errs::Error("parse endpoint: missing protocol scheme");
  std::string scheme = Lower(parts.scheme);
  if (!urls::IsScheme(scheme, true))
    return errs::Error("parse endpoint: first path segment in URL cannot contain colon");
  auto a = urls::SplitAuthority(parts.authority);
  if (a.fault == urls::Fault::kNoCloseBracket) return errs::Error("parse endpoint: missing ']' in host");
  if (a.fault == urls::Fault::kJunkAfterHost || !urls::IsDigits(a.port))
    return errs::Error("parse endpoint: invalid port after host");
  std::string host = Trim(a.host);
  if (host.empty()) return errs::Error("endpoint host is empty");
  int def = (scheme == "ws" || scheme == "http")          ? 80
            : (scheme == "socks5" || scheme == "socks5h") ? 1080
                                                          : 443;
  auto p = speedTestPort(std::string(a.port), def);
  if (!p.ok()) return p.error();
  return std::pair{host, p.value()};
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v4 = false;
};

std::string AddrText(const sockaddr* sa) {
  char b[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s4->sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(s4->sin_port));
  }
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(s6->sin6_addr.s6_addr, mapped, 12) == 0) {
    inet_ntop(AF_INET, s6->sin6_addr.s6_addr + 12, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(s6->sin6_port));
  }
  inet_ntop(AF_INET6, &s6->sin6_addr, b, sizeof b);
  return "[" + std::string(b) + "]:" + std::to_string(ntohs(s6->sin6_port));
}

std::optional<Addr> Literal(const std::string& host, int port) {
  Addr a;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_addr = a4;
    s->sin_port = htons(uint16_t(port));
    a.len = sizeof(sockaddr_in);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      char b[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a6.s6_addr + 12, b, sizeof b);
      return Literal(b, port);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = a6;
    s->sin6_port = htons(uint16_t(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Look-up threads alive, also those whose probe has stopped waiting: a
// resolver that hangs must not make a thread per probe.
struct LookupSlots {
  std::mutex mu;
  std::condition_variable cv;
  size_t busy = 0;
  bool Take(Clock::time_point until) {
    std::unique_lock l(mu);
    if (!cv.wait_until(l, until, [&] { return busy < kMaxLookups; })) return false;
    ++busy;
    return true;
  }
  void Give() {
    std::lock_guard l(mu);
    --busy;
    cv.notify_one();
  }
};
LookupSlots& Slots() {
  static auto* s = new LookupSlots;  // look-up threads may outlive main
  return *s;
}

// getaddrinfo has no limit of its own: it runs on a thread that may outlive
// the wait.
errs::Result<std::vector<Addr>> Lookup(const std::string& host, int port, int family,
                                       Clock::time_point until) {
  if (Clock::now() >= until) return errs::Error("lookup " + host + ": i/o timeout", errs::kTimeout);
  if (!Slots().Take(until)) return errs::Error("lookup " + host + ": too many look-ups in progress");
  // The slot goes back when the step is gone: it ended, or never started.
  struct GiveBack {
    ~GiveBack() { Slots().Give(); }
  };
  auto r = utils::RunWithDeadline<errs::Result<std::vector<Addr>>>(
      [host, port, family, slot = std::make_shared<GiveBack>()]() -> errs::Result<std::vector<Addr>> {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (rc != 0) return errs::Error("lookup " + host + ": " + gai_strerror(rc));
        std::vector<Addr> out;
        for (auto* p = res; p && out.size() < 3; p = p->ai_next) {
          if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
          Addr a;
          std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
          a.len = p->ai_addrlen;
          a.v4 = p->ai_family == AF_INET;
          out.push_back(a);
        }
        freeaddrinfo(res);
        return out;
      },
      std::chrono::duration_cast<milliseconds>(until - Clock::now()));
  if (!r) return errs::Error("lookup " + host + ": i/o timeout", errs::kTimeout);
  return *r;
}

errs::Result<std::vector<Addr>> resolveSpeedTestIPs(Clock::time_point deadline, const std::string& host,
                                                    int port) {
  if (auto a = Literal(host, port)) return std::vector<Addr>{*a};
  auto until = std::min(deadline, Clock::now() + kResolveLimit);
  auto v4 = Lookup(host, port, AF_INET, until);
  if (v4.ok() && !v4->empty()) return v4;
  auto any = Lookup(host, port, AF_UNSPEC, until);
  if (!any.ok()) return v4.ok() ? any.error() : v4.error();
  if (any->empty()) return errs::Error("no ip address");
  return any;
}

struct Dialed {
  base::UniqueFd fd;
  std::string local, remote;
};

errs::Result<Dialed> dialSpeedTestIP(Clock::time_point deadline, const Addr& a) {
  base::DialOptions opt;
  if (a.v4) {
    // From the address the host routes internet traffic from, as the
    // client's own traffic would leave.
    if (auto local = utils::GetDefaultInterfaceIP(); local && local->Is4()) {
      sockaddr_storage src{};
      auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, local->b.data(), 4);
      opt.local = src;
      // The simulated host may report an address this machine lacks.
      opt.localMayBeMissing = true;
    }
  }
  std::string remote = AddrText(reinterpret_cast<const sockaddr*>(&a.ss));
  auto fd = base::DialTcp(a.ss, std::min(deadline, Clock::now() + kConnectLimit), opt);
  if (!fd.ok()) return errs::Error::Wrap("dial tcp " + remote + ": ", fd.error());
  sockaddr_storage ls{};
  socklen_t ll = sizeof ls;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ls), &ll);
  return Dialed{std::move(*fd), AddrText(reinterpret_cast<sockaddr*>(&ls)), remote};
}

std::string classifySpeedTestError(const errs::Error& e) { return e.Is(errs::kTimeout) ? "timeout" : "fail"; }

}  // namespace

errs::Result<speedTestRequest> decodeSpeedTestRequest(std::string_view method, std::string_view target,
                                                      std::string_view body) {
  speedTestRequest req;
  if (method == "GET") {
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    req.Endpoint = QueryValue(query, "endpoint");
    req.Host = QueryValue(query, "host");
    std::string port = QueryValue(query, "port");
    if (!port.empty()) {
      auto n = Atoi(port);
      if (!n) return errs::Error("invalid port: " + port);
      req.Port = *n;
    }
    return req;
  }
  if (method != "POST") return errs::Error("method not allowed");
  // One JSON value from at most 64 KiB; what follows it is not read.
  bool truncated = body.size() >= kBodyLimit;
  std::string_view limited = body.substr(0, kBodyLimit);
  json j;
  nlohmann::detail::json_sax_dom_parser<json> sax(j, false);
  if (!json::sax_parse(limited, &sax, json::input_format_t::json, false) || sax.is_errored())
    return errs::Error(truncated ? "decode request: http: request body too large"
                                 : "decode request: unexpected end of JSON input or invalid character");
  if (!j.is_object()) {
    if (j.is_null()) return req;
    return errs::Error(std::string("decode request: json: cannot unmarshal ") + j.type_name() +
                       " into Go value of type controller.speedTestRequest");
  }
  for (auto& [k, v] : j.items()) {
    std::string key = Lower(k);
    if (v.is_null()) continue;
    if (key == "endpoint" || key == "host") {
      if (!v.is_string())
        return errs::Error(std::string("decode request: json: cannot unmarshal ") + v.type_name() +
                           " into Go struct field speedTestRequest." + key + " of type string");
      (key == "endpoint" ? req.Endpoint : req.Host) = v.get<std::string>();
    } else if (key == "port") {
      if (!v.is_number_integer())
        return errs::Error(std::string("decode request: json: cannot unmarshal ") + v.type_name() +
                           " into Go struct field speedTestRequest.port of type int");
      req.Port = v.get<int64_t>();
    }
  }
  return req;
}

errs::Result<std::pair<std::string, int>> speedTestTarget(const speedTestRequest& req) {
  std::string endpoint = Trim(req.Endpoint);
  if (!endpoint.empty()) {
    if (thirdparty::IsEndpoint(endpoint)) return thirdparty::TargetFromEndpoint(endpoint);
    if (auto t = genericEndpointTarget(endpoint); t.ok()) return t;
  }
  std::string host = Trim(req.Host);
  if (!host.empty() && req.Port >= 1 && req.Port <= 65535) return std::pair{host, int(req.Port)};
  return errs::Error("speedtest target is empty");
}

speedTestResponse SpeedTest(const speedTestRequest& req) {
  speedTestResponse r;
  auto t = speedTestTarget(req);
  if (!t.ok()) {
    r.Error = "no-target";
    return r;
  }
  r.Host = t->first;
  r.Port = t->second;
  auto deadline = Clock::now() + kDeadline;
  auto ips = resolveSpeedTestIPs(deadline, r.Host, r.Port);
  if (!ips.ok()) {
    r.Error = classifySpeedTestError(ips.error());
    return r;
  }
  errs::Error last;
  for (auto& a : ips.value()) {
    auto t0 = Clock::now();
    auto d = dialSpeedTestIP(deadline, a);
    if (d.ok()) {
      r.OK = true;
      r.LatencyMS = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
      r.Local = d->local;
      r.Remote = d->remote;
      return r;
    }
    last = d.error();
    if (Clock::now() >= deadline) break;
  }
  r.Error = classifySpeedTestError(last ? last : errs::Error("i/o timeout", errs::kTimeout));
  return r;
}

std::string EncodeSpeedTestResponse(const speedTestResponse& r) {
  // Members in their fixed order (an ordered object keeps insertion order).
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  if (r.LatencyMS) j["latency_ms"] = r.LatencyMS;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Host.empty()) j["host"] = r.Host;
  if (r.Port) j["port"] = r.Port;
  if (!r.Local.empty()) j["local"] = r.Local;
  if (!r.Remote.empty()) j["remote"] = r.Remote;
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out + "\n";
}

std::string HandleSpeedTest(std::string_view method, std::string_view target, std::string_view body) {
  auto req = decodeSpeedTestRequest(method, target, body);
  if (!req.ok()) {
    speedTestResponse r;
    r.Error = req.error().Text();
    return EncodeSpeedTestResponse(r);
  }
  return EncodeSpeedTestResponse(SpeedTest(req.value()));
}

}  // namespace controller
