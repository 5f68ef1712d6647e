/*
 * Cuts URLs and host:port texts into views of the caller's own text; nothing is copied, so a
 * result is valid only as long as that text lives. Split takes off the scheme and finds the end of
 * the authority, which the caller then hands to SplitAuthority for user information, host and
 * port. That port is still unchecked text, to be turned into a number by PortNumber. SplitHostPort
 * is a separate, stricter path that checks its port itself.
 */
#include "base/urls.h"

namespace urls {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Authority SplitAuthority(std::string_view auth) {
  Authority a;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    a.hasUserinfo = true;
    a.userinfo = auth.substr(0, at);
    auth = auth.substr(at + 1);
  }
  a.hostport = auth;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) {
      a.fault = Fault::kNoCloseBracket;
      return a;
    }
    a.bracketed = true;
    // For "[::1]:443" close is 4, so the host is the three characters from index 1 and afterHost
    // is ":443".
    a.host = auth.substr(1, close - 1);
    a.afterHost = auth.substr(close + 1);
    if (a.afterHost.empty()) return a;
    if (a.afterHost.front() != ':') {
      a.fault = Fault::kJunkAfterHost;
      return a;
    }
    a.hasPort = true;
    a.port = a.afterHost.substr(1);
    return a;
  }
  auto colon = auth.rfind(':');
  // Without a ':' colon is npos, and substr then takes the whole text as the host.
  a.host = auth.substr(0, colon);
  if (colon != std::string_view::npos) {
    a.hasPort = true;
    a.port = auth.substr(colon + 1);
  }
  return a;
}

Parts Split(std::string_view url, std::string_view authorityEnds) {
  Parts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    p.fault = Fault::kNoScheme;
    return p;
  }
  p.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of(authorityEnds);
  p.authority = rest.substr(0, end);
  if (end != std::string_view::npos) p.rest = rest.substr(end);
  return p;
}

bool IsScheme(std::string_view s, bool letterFirst) {
  if (s.empty() || (letterFirst && !Letter(s.front()))) return false;
  for (char c : s)
    if (!(Letter(c) || Digit(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

bool IsDigits(std::string_view s) {
  for (char c : s)
    if (!Digit(c)) return false;
  return true;
}

std::optional<uint16_t> PortNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    if (!Digit(c)) return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    // Checked after each digit, so v is at most 65535 before the next one and v * 10 + 9 stays
    // within 32 bits, however long the text.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before the index: in "[::1]" nothing follows the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    hp.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // PortNumber accepts any number of leading zeros, so the limit on length is kept here. An empty
  // port gets past this line and is refused by PortNumber.
  if (port.size() > 5) return std::nullopt;
  auto n = PortNumber(port);
  if (!n) return std::nullopt;
  hp.port = *n;
  return hp;
}

}  // namespace urls
