// The one splitter of URLs and host:port texts in the core. It only cuts
// the text into its parts; each caller keeps its own rules (default ports,
// allowed schemes) and its own error texts, built from the Fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace urls {

enum class Fault {
  kNone,
  kNoScheme,        // no "://"
  kNoCloseBracket,  // "[" without "]"
  kJunkAfterHost,   // "[host]" followed by something other than ":port"
};

// "[userinfo@]host[:port]". The last '@' ends the user information; a host
// in brackets runs to the first ']'; otherwise the last ':' starts the port.
struct Authority {
  Fault fault = Fault::kNone;
  bool hasUserinfo = false;
  std::string_view userinfo;
  std::string_view hostport;  // after the user information
  std::string_view host;      // without brackets (set also on kJunkAfterHost)
  bool bracketed = false;
  bool hasPort = false;        // a ':' follows the host
  std::string_view port;       // after that ':', unchecked
  std::string_view afterHost;  // bracketed: all that follows ']'
};
Authority SplitAuthority(std::string_view authority);

// "scheme://authority rest": the authority ends at the first character of
// `authorityEnds`; `rest` (path, query, fragment) starts there. The scheme
// is as written and may be empty (callers that refuse that say so).
struct Parts {
  Fault fault = Fault::kNone;
  std::string_view scheme, authority, rest;
};
Parts Split(std::string_view url, std::string_view authorityEnds = "/?#");

// A URL scheme's characters: letters, digits, '+', '-', '.', and with
// letterFirst a letter in front. Empty is no scheme.
bool IsScheme(std::string_view s, bool letterFirst);
// Only ASCII digits (true for the empty text).
bool IsDigits(std::string_view s);
// Decimal digits up to 65535 (leading zeros allowed).
std::optional<uint16_t> PortNumber(std::string_view digits);

// "host:port" or "[host]:port", the port 1 to 5 digits up to 65535; a host
// without brackets holds no ':'.
struct HostPort {
  std::string_view host;  // without brackets
  uint16_t port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace urls
