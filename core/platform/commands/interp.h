// Shared pieces of the command face: each system program has its own
// interpreter file (commands/<program>.cpp) behind the one dispatcher in
// commands.cpp. Everything here runs inside one host transaction.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"
#include "platform/host.h"
#include "base/strs.h"

namespace platform::cmdline {

using Args = std::vector<std::string>;

using strs::Lower;

inline std::string BaseName(std::string_view program) {
  std::string p(program);
  auto s = p.find_last_of("\\/");
  if (s != std::string::npos) p = p.substr(s + 1);
  p = Lower(p);
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0) p.resize(p.size() - 4);
  return p;
}

inline CommandOutcome Ok(std::string out = "Ok.\r\n\r\n") { return {std::move(out), 0, false}; }
inline CommandOutcome Fail(std::string out, int code = 1) { return {std::move(out), code, false}; }
inline CommandOutcome NotFound(const std::string& line) {
  return Fail("The following command was not found: " + line + ".\r\n");
}
inline constexpr const char* kBadName =
    "The filename, directory name, or volume label syntax is incorrect.\r\n\r\n";
inline constexpr const char* kBadParam = "The parameter is incorrect.\r\n\r\n";
inline constexpr const char* kNoElement = "Element not found.\r\n\r\n";
inline constexpr const char* kExists = "The object already exists.\r\n\r\n";

// "key=value" parameters (keys without case) and the positional rest.
struct Params {
  std::map<std::string, std::string> kv;
  Args pos;
  bool Has(const std::string& k) const { return kv.count(k) > 0; }
  std::string Get(const std::string& k, std::string def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
};

inline Params Parse(const Args& a, size_t from) {
  Params p;
  for (size_t i = from; i < a.size(); ++i) {
    auto eq = a[i].find('=');
    if (eq == std::string::npos)
      p.pos.push_back(a[i]);
    else {
      std::string v = a[i].substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      p.kv[Lower(a[i].substr(0, eq))] = v;
    }
  }
  return p;
}

inline Interface* IfaceByNameOrIndex(HostState& s, const std::string& n) {
  if (auto* i = s.ByAlias(n)) return i;
  if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit) && n.size() < 10)
    return s.ByIndex(uint32_t(std::stoul(n)));
  return nullptr;
}

inline std::optional<uint32_t> Num(const std::string& t) {
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), ::isdigit)) return std::nullopt;
  unsigned long long v = std::stoull(t);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(v);
}

// A prefix as netsh takes it: address/length with no host bits.
inline std::optional<IpPrefix> NetshPrefix(const std::string& t, uint16_t family) {
  if (t.find('/') == std::string::npos) return std::nullopt;
  auto p = IpPrefix::Parse(t);
  if (!p || p->addr.family != family || !(p->addr.Masked(p->len) == p->addr)) return std::nullopt;
  return p;
}

inline std::string Pad(const std::string& s, size_t w, bool left = false) {
  if (s.size() >= w) return s;
  return left ? s + std::string(w - s.size(), ' ') : std::string(w - s.size(), ' ') + s;
}

// One interpreter per program: the arguments after the program name and the
// command key (for "not found" messages).
CommandOutcome Netsh(HostState& s, const Args& a, const std::string& line);
CommandOutcome RouteExe(HostState& s, const Args& a, const std::string& line);
CommandOutcome Ipconfig(HostState& s, const Args& a, const std::string& line);
CommandOutcome PowerShell(HostState& s, const Args& a, const std::string& line);
CommandOutcome Reg(HostState& s, const Args& a, const std::string& line);
CommandOutcome Cmd(HostState& s, const Args& a, const std::string& line);
// Runs outside the host transaction: it ends real processes.
CommandOutcome TaskKill(const Args& a, const std::string& line);

}  // namespace platform::cmdline
