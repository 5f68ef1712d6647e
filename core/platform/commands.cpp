#include "platform/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "platform/iphelper.h"

namespace platform {

namespace {

using Args = std::vector<std::string>;

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string BaseName(std::string_view program) {
  std::string p(program);
  auto s = p.find_last_of("\\/");
  if (s != std::string::npos) p = p.substr(s + 1);
  p = Lower(p);
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0) p.resize(p.size() - 4);
  return p;
}

CommandOutcome Ok(std::string out = "Ok.\r\n\r\n") { return {std::move(out), 0, false}; }
CommandOutcome Fail(std::string out, int code = 1) { return {std::move(out), code, false}; }
CommandOutcome NotFound(const std::string& line) {
  return Fail("The following command was not found: " + line + ".\r\n");
}
const char* kBadName = "The filename, directory name, or volume label syntax is incorrect.\r\n\r\n";
const char* kBadParam = "The parameter is incorrect.\r\n\r\n";
const char* kNoElement = "Element not found.\r\n\r\n";
const char* kExists = "The object already exists.\r\n\r\n";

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

Params Parse(const Args& a, size_t from) {
  Params p;
  for (size_t i = from; i < a.size(); ++i) {
    auto eq = a[i].find('=');
    if (eq == std::string::npos) p.pos.push_back(a[i]);
    else {
      std::string v = a[i].substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      p.kv[Lower(a[i].substr(0, eq))] = v;
    }
  }
  return p;
}

Interface* IfaceByNameOrIndex(HostState& s, const std::string& n) {
  if (auto* i = s.ByAlias(n)) return i;
  if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit) && n.size() < 10) return s.ByIndex(uint32_t(std::stoul(n)));
  return nullptr;
}

std::optional<uint32_t> Num(const std::string& t) {
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), ::isdigit)) return std::nullopt;
  unsigned long long v = std::stoull(t);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(v);
}

// A prefix as netsh takes it: address/length with no host bits.
std::optional<IpPrefix> NetshPrefix(const std::string& t, uint16_t family) {
  if (t.find('/') == std::string::npos) return std::nullopt;
  auto p = IpPrefix::Parse(t);
  if (!p || p->addr.family != family || !(p->addr.Masked(p->len) == p->addr)) return std::nullopt;
  return p;
}

std::string Pad(const std::string& s, size_t w, bool left = false) {
  if (s.size() >= w) return s;
  return left ? s + std::string(w - s.size(), ' ') : std::string(w - s.size(), ' ') + s;
}

// ---- netsh interface ipv4 / ipv6 -----------------------------------------

CommandOutcome AddRoute(HostState& s, const Params& p, uint16_t fam, const std::string& prefixText) {
  auto pre = NetshPrefix(prefixText, fam);
  if (!pre) return Fail(kBadParam);
  Interface* i = IfaceByNameOrIndex(s, p.Get("interface"));
  if (!i) return Fail(kBadName);
  IpAddr nh = IpAddr::Any(fam);
  if (p.Has("nexthop")) {
    auto a = IpAddr::Parse(p.Get("nexthop"));
    if (!a || a->family != fam) return Fail(kBadParam);
    nh = *a;
  }
  uint32_t metric = 256;
  if (p.Has("metric")) {
    auto m = Num(p.Get("metric"));
    if (!m) return Fail(kBadParam);
    metric = *m;
  }
  std::string store = Lower(p.Get("store", "active"));
  if (store != "active" && store != "persistent") return Fail(kBadParam);
  for (auto& r : s.routes)
    if (r.ifIndex == i->index && r.dest == *pre && r.nextHop == nh) return Fail(kExists);
  Route r;
  r.dest = *pre;
  r.nextHop = nh;
  r.ifIndex = i->index;
  r.metric = metric;
  r.protocol = 3;
  r.origin = 0;
  s.routes.push_back(r);
  return Ok();
}

CommandOutcome DeleteRoute(HostState& s, const Params& p, uint16_t fam, const std::string& prefixText) {
  auto pre = NetshPrefix(prefixText, fam);
  if (!pre) return Fail(kBadParam);
  Interface* i = IfaceByNameOrIndex(s, p.Get("interface"));
  if (!i) return Fail(kBadName);
  std::optional<IpAddr> nh;
  if (p.Has("nexthop")) {
    nh = IpAddr::Parse(p.Get("nexthop"));
    if (!nh || nh->family != fam) return Fail(kBadParam);
  }
  auto n = std::erase_if(s.routes, [&](const Route& r) {
    return r.ifIndex == i->index && r.dest == *pre && (!nh || r.nextHop == *nh);
  });
  return n ? Ok() : Fail(kNoElement);
}

std::string ShowInterfaces(const HostState& s, uint16_t fam) {
  std::string out = "\r\nIdx     Met         MTU          State                Name\r\n"
                    "---  ----------  ----------  ------------  ---------------------------\r\n";
  for (auto& i : s.interfaces) {
    char line[512];
    std::snprintf(line, sizeof line, "%3u  %10u  %10u  %-12s  %s\r\n", i.index, s.InterfaceMetric(i, fam), i.mtu,
                  (i.up || i.loopback) ? "connected" : "disconnected", i.alias.c_str());
    out += line;
  }
  return out + "\r\n";
}

std::string ShowDns(const Interface& i) {
  std::string out = "\r\nConfiguration for interface \"" + i.alias + "\"\r\n";
  std::string label = i.dnsSource == "dhcp" ? "    DNS servers configured through DHCP:  "
                                            : "    Statically Configured DNS Servers:    ";
  if (i.dnsServers.empty()) out += label + "None\r\n";
  for (size_t k = 0; k < i.dnsServers.size(); ++k)
    out += (k == 0 ? label : std::string(label.size(), ' ')) + i.dnsServers[k] + "\r\n";
  out += std::string("    Register with which suffix:           ") + (i.dnsRegister ? "Primary only" : "None") + "\r\n";
  return out;
}

CommandOutcome NetshIpv4(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 4) return NotFound(line);
  std::string verb = Lower(a[2]), obj = Lower(a[3]);
  Params p = Parse(a, 4);
  if (verb == "add" && obj == "route") {
    std::string prefix = p.Has("prefix") ? p.Get("prefix") : (p.pos.empty() ? "" : p.pos[0]);
    if (!p.Has("interface") && p.pos.size() > 1) p.kv["interface"] = p.pos[1];
    return AddRoute(s, p, kAfInet, prefix);
  }
  if (verb == "delete" && obj == "route") {
    std::string prefix = p.Has("prefix") ? p.Get("prefix") : (p.pos.empty() ? "" : p.pos[0]);
    if (!p.Has("interface") && p.pos.size() > 1) p.kv["interface"] = p.pos[1];
    return DeleteRoute(s, p, kAfInet, prefix);
  }
  if (verb == "set" && obj == "address") {
    Interface* i = IfaceByNameOrIndex(s, p.Has("name") ? p.Get("name") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    std::string src = Lower(p.Get("source", "static"));
    if (src == "dhcp") {
      i->dhcp = true;
      return Ok();
    }
    if (src != "static") return Fail(kBadParam);
    std::string at = p.Has("addr") ? p.Get("addr") : p.Get("address");
    int len = -1;
    if (auto sl = at.find('/'); sl != std::string::npos) {
      auto pr = IpPrefix::Parse(at);
      if (!pr) return Fail(kBadParam);
      len = pr->len;
      at = at.substr(0, sl);
    }
    auto ad = IpAddr::Parse(at);
    if (!ad || !ad->Is4()) return Fail(kBadParam);
    if (p.Has("mask")) {
      len = MaskLength(p.Get("mask"));
      if (len < 0) return Fail(kBadParam);
    }
    if (len < 0)  // no mask given: keep the length the interface has, else the class mask
      for (auto& e : i->addrs) if (e.addr.Is4()) { len = e.prefixLen; break; }
    if (len < 0) len = ad->b[0] < 128 ? 8 : ad->b[0] < 192 ? 16 : 24;
    std::string gw = Lower(p.Get("gateway", "none"));
    std::optional<IpAddr> gwa;
    if (gw != "none") {
      gwa = IpAddr::Parse(gw);
      if (!gwa || !gwa->Is4()) return Fail(kBadParam);
    }
    s.SetIPv4Address(i->index, *ad, len);
    std::erase_if(s.routes, [&](const Route& r) { return r.ifIndex == i->index && r.dest.addr.Is4() && r.dest.len == 0; });
    if (gwa) {
      Route r;
      r.dest = *IpPrefix::Parse("0.0.0.0/0");
      r.nextHop = *gwa;
      r.ifIndex = i->index;
      r.metric = 0;
      s.routes.push_back(r);
    }
    return Ok();
  }
  if (verb == "set" && (obj == "dnsservers" || obj == "dnsserver" || obj == "dns")) {
    Interface* i = IfaceByNameOrIndex(s, p.Has("name") ? p.Get("name") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    std::string src = Lower(p.Get("source", ""));
    if (src == "dhcp") {
      i->dnsSource = "dhcp";
      i->dnsServers = i->dhcpDnsServers;
      return Ok();
    }
    if (src != "static") return Fail(kBadParam);
    std::string addr = p.Get("address");
    std::string reg = Lower(p.Get("register", "primary"));
    if (reg != "none" && reg != "primary" && reg != "both") return Fail(kBadParam);
    if (Lower(addr) == "none") {
      i->dnsServers.clear();
    } else {
      auto ad = IpAddr::Parse(addr);
      if (!ad) return Fail(kBadParam);
      i->dnsServers = {ad->String()};
    }
    i->dnsSource = "static";
    i->dnsRegister = reg != "none";
    i->dnsRegisterAdapterName = reg == "both";
    return Ok();
  }
  if (verb == "set" && obj == "interface") {
    Interface* i = IfaceByNameOrIndex(s, p.Has("interface") ? p.Get("interface") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    if (p.Has("metric")) {
      auto m = Num(p.Get("metric"));
      if (!m) return Fail(kBadParam);
      i->v4.metric = *m;
      i->v4.automaticMetric = false;
    }
    if (p.Has("dadtransmits")) {
      auto m = Num(p.Get("dadtransmits"));
      if (!m) return Fail(kBadParam);
      i->v4.dadTransmits = *m;
    }
    return Ok();
  }
  if (verb == "show" && obj == "interfaces") return Ok(ShowInterfaces(s, kAfInet));
  if (verb == "show" && (obj == "dnsservers" || obj == "dns")) {
    std::string name = p.Has("name") ? p.Get("name") : (p.pos.empty() ? "" : p.pos[0]);
    if (name.empty()) {
      std::string out;
      for (auto& i : s.interfaces) out += ShowDns(i);
      return Ok(out + "\r\n");
    }
    Interface* i = IfaceByNameOrIndex(s, name);
    if (!i) return Fail(kBadName);
    return Ok(ShowDns(*i) + "\r\n");
  }
  return NotFound(line);
}

CommandOutcome NetshIpv6(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 4) return NotFound(line);
  std::string verb = Lower(a[2]), obj = Lower(a[3]);
  Params p = Parse(a, 4);
  auto first = [&](const char* key) { return p.Has(key) ? p.Get(key) : (p.pos.empty() ? "" : p.pos[0]); };
  if (verb == "add" && obj == "route") return AddRoute(s, p, kAfInet6, first("prefix"));
  if (verb == "delete" && obj == "route") return DeleteRoute(s, p, kAfInet6, first("prefix"));
  if (verb == "set" && obj == "teredo") {
    std::string t = Lower(first("type"));
    if (t != "disabled" && t != "default" && t != "client" && t != "enterpriseclient" && t != "natawareclient" && t != "server")
      return Fail(kBadParam);
    s.teredo = t;
    return Ok();
  }
  if (verb == "set" && obj == "privacy") {
    std::string t = Lower(first("state"));
    if (t != "disabled" && t != "enabled") return Fail(kBadParam);
    s.privacy = t;
    return Ok();
  }
  if ((verb == "set" || verb == "add") && obj == "prefixpolicy") {
    std::string pre = first("prefix");
    auto pr = NetshPrefix(pre, kAfInet6);
    size_t at = p.Has("prefix") ? 0 : 1;
    std::string prec = p.Has("precedence") ? p.Get("precedence") : (p.pos.size() > at ? p.pos[at] : "");
    std::string lab = p.Has("label") ? p.Get("label") : (p.pos.size() > at + 1 ? p.pos[at + 1] : "");
    auto pv = Num(prec), lv = Num(lab);
    if (!pr || !pv || !lv) return Fail(kBadParam);
    for (auto& e : s.prefixPolicies)
      if (e.prefix == *pr) {
        if (verb == "add") return Fail(kExists);
        e.precedence = *pv;
        e.label = *lv;
        return Ok();
      }
    if (verb == "set") return Fail(kNoElement);
    s.prefixPolicies.push_back(PrefixPolicy{*pr, *pv, *lv});
    return Ok();
  }
  if (verb == "delete" && obj == "prefixpolicy") {
    auto pr = NetshPrefix(first("prefix"), kAfInet6);
    if (!pr) return Fail(kBadParam);
    auto n = std::erase_if(s.prefixPolicies, [&](const PrefixPolicy& e) { return e.prefix == *pr; });
    return n ? Ok() : Fail(kNoElement);
  }
  if (verb == "set" && obj == "interface") {
    Interface* i = IfaceByNameOrIndex(s, p.Has("interface") ? p.Get("interface") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    if (p.Has("metric")) {
      auto m = Num(p.Get("metric"));
      if (!m) return Fail(kBadParam);
      i->v6.metric = *m;
      i->v6.automaticMetric = false;
    }
    return Ok();
  }
  if (verb == "show" && obj == "interfaces") return Ok(ShowInterfaces(s, kAfInet6));
  return NotFound(line);
}

CommandOutcome NetshTransition(std::string& state, const Args& a, const std::string& line) {
  // netsh interface 6to4|isatap set state state=...
  if (a.size() < 5 || Lower(a[2]) != "set" || Lower(a[3]) != "state") return NotFound(line);
  Params p = Parse(a, 4);
  std::string v = Lower(p.Has("state") ? p.Get("state") : (p.pos.empty() ? "" : p.pos[0]));
  if (v != "disabled" && v != "default" && v != "enabled" && v != "automatic") return Fail(kBadParam);
  state = v;
  return Ok();
}

CommandOutcome NetshFirewall(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 4 || Lower(a[1]) != "firewall" || Lower(a[3]) != "rule") return NotFound(line);
  std::string verb = Lower(a[2]);
  Params p = Parse(a, 4);
  if (verb == "add") {
    FirewallRule r{p.Get("name"), Lower(p.Get("dir")), Lower(p.Get("action")), p.Get("remoteip", "any")};
    if (r.name.empty() || (r.dir != "in" && r.dir != "out") ||
        (r.action != "allow" && r.action != "block" && r.action != "bypass"))
      return Fail("A specified value is not valid.\r\n\r\n");
    s.firewallRules.push_back(r);
    return Ok();
  }
  if (verb == "delete") {
    std::string name = p.Get("name");
    std::string dir = Lower(p.Get("dir"));
    auto n = std::erase_if(s.firewallRules, [&](const FirewallRule& r) {
      return Lower(r.name) == Lower(name) && (dir.empty() || r.dir == dir);
    });
    if (!n) return Fail("\r\nNo rules match the specified criteria.\r\n\r\n");
    return Ok("\r\nDeleted " + std::to_string(n) + " rule(s).\r\nOk.\r\n\r\n");
  }
  return NotFound(line);
}

CommandOutcome NetshRouting(HostState& s, const Args& a, const std::string& line) {
  if (!s.nat.available) return NotFound(line);
  if (a.size() < 4 || Lower(a[1]) != "ip" || Lower(a[2]) != "nat") return NotFound(line);
  std::string verb = Lower(a[3]);
  if (verb == "install" && a.size() == 4) {
    s.nat.installed = true;
    return Ok();
  }
  if (verb == "uninstall" && a.size() == 4) {
    s.nat.installed = false;
    s.nat.interfaces.clear();
    return Ok();
  }
  if (!s.nat.installed) return Fail("The Routing and Remote Access Service is not running.\r\n\r\n");
  if (verb == "add" && a.size() == 7 && Lower(a[4]) == "interface") {
    std::string name = a[5], mode = Lower(a[6]);
    if (mode != "full" && mode != "private") return Fail(kBadParam);
    if (!s.ByAlias(name)) return Fail(kNoElement);
    if (s.nat.interfaces.count(name)) return Fail(kExists);
    s.nat.interfaces[name] = mode;
    return Ok();
  }
  if (verb == "show" && a.size() == 5 && Lower(a[4]) == "global")
    return Ok("\r\nNAT Global Configuration Information:\r\n----------------------------------------\r\n"
              "TCP timeout (minutes)                  : 1440\r\nUDP timeout (minutes)                  : 1\r\n"
              "Logging level                          : Errors only\r\n\r\n");
  return NotFound(line);
}

CommandOutcome Netsh(HostState& s, const Args& a, const std::string& line) {
  if (a.empty()) return NotFound(line);
  std::string ctx = Lower(a[0]);
  if (ctx == "interface" && a.size() >= 2) {
    std::string f = Lower(a[1]);
    if (f == "ip" || f == "ipv4") return NetshIpv4(s, a, line);
    if (f == "ipv6") return NetshIpv6(s, a, line);
    if (f == "6to4") return NetshTransition(s.sixToFour, a, line);
    if (f == "isatap") return NetshTransition(s.isatap, a, line);
  }
  if (ctx == "advfirewall") return NetshFirewall(s, a, line);
  if (ctx == "routing") return NetshRouting(s, a, line);
  return NotFound(line);
}

// ---- route ------------------------------------------------------------------

std::string MacSpaced(const std::vector<uint8_t>& m) {
  std::string r;
  char b[4];
  for (auto x : m) {
    std::snprintf(b, sizeof b, "%02x ", x);
    r += b;
  }
  return r;
}

std::string RoutePrint(const HostState& s, bool v4, bool v6) {
  const std::string bar = "===========================================================================\r\n";
  std::string out = bar + "Interface List\r\n";
  std::vector<const Interface*> list;
  for (auto& i : s.interfaces) if (!i.loopback) list.push_back(&i);
  for (auto& i : s.interfaces) if (i.loopback) list.push_back(&i);
  for (auto* i : list) {
    std::string head = Pad(std::to_string(i->index), 3) + "...";
    std::string mac = i->mac.empty() ? "" : MacSpaced(i->mac);
    std::string fill = head + mac;
    while (fill.size() < 30) fill += ".";
    out += fill + i->description + "\r\n";
  }
  out += bar;
  auto visible = [&](const Route& r) {
    const Interface* i = s.ByIndex(r.ifIndex);
    return i && (i->up || i->loopback) && r.store == "active";
  };
  if (v4) {
    out += "\r\nIPv4 Route Table\r\n" + bar + "Active Routes:\r\n";
    out += "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    std::vector<const Route*> rs;
    for (auto& r : s.routes) if (r.dest.addr.Is4() && visible(r)) rs.push_back(&r);
    std::stable_sort(rs.begin(), rs.end(), [](const Route* a, const Route* b) {
      if (a->dest.addr.V4Value() != b->dest.addr.V4Value()) return a->dest.addr.V4Value() < b->dest.addr.V4Value();
      return a->dest.len < b->dest.len;
    });
    for (auto* r : rs) {
      const Interface* i = s.ByIndex(r->ifIndex);
      std::string local;
      for (auto& e : i->addrs) if (e.addr.Is4()) { local = e.addr.String(); break; }
      if (local.empty()) continue;
      std::string gw = r->nextHop.IsUnspecified() ? "On-link" : r->nextHop.String();
      // Windows prints "On-link" one column narrower and the interface one wider.
      bool onLink = r->nextHop.IsUnspecified();
      out += Pad(r->dest.addr.String(), 17) + Pad(MaskText(r->dest.len), 17) + Pad(gw, onLink ? 16 : 17) +
             Pad(local, onLink ? 18 : 17) +
             Pad(std::to_string(r->metric + s.InterfaceMetric(*i, kAfInet)), 7) + "\r\n";
    }
    out += bar + "Persistent Routes:\r\n  None\r\n";
  }
  if (v6) {
    out += "\r\nIPv6 Route Table\r\n" + bar + "Active Routes:\r\n";
    out += " If Metric Network Destination      Gateway\r\n";
    for (auto& r : s.routes) {
      if (!r.dest.addr.Is6() || !visible(r)) continue;
      const Interface* i = s.ByIndex(r.ifIndex);
      out += Pad(std::to_string(r.ifIndex), 3) + Pad(std::to_string(r.metric + s.InterfaceMetric(*i, kAfInet6)), 7) +
             " " + Pad(r.dest.String(), 24, true) + " " + (r.nextHop.IsUnspecified() ? "On-link" : r.nextHop.String()) +
             "\r\n";
    }
    out += bar + "Persistent Routes:\r\n  None\r\n";
  }
  return out;
}

bool WildMatch(std::string_view pat, std::string_view text) {
  if (pat.empty()) return text.empty();
  if (pat[0] == '*') {
    for (size_t k = 0; k <= text.size(); ++k)
      if (WildMatch(pat.substr(1), text.substr(k))) return true;
    return false;
  }
  return !text.empty() && pat[0] == text[0] && WildMatch(pat.substr(1), text.substr(1));
}

CommandOutcome RouteCmd(HostState& s, const Args& a, const std::string& line) {
  Args rest;
  for (auto& x : a) if (x != "-f" && x != "-p") rest.push_back(x);
  if (rest.empty()) return NotFound(line);
  std::string verb = Lower(rest[0]);
  if (verb == "print") {
    bool v4 = true, v6 = true;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == "-4") v6 = false;
      else if (rest[k] == "-6") v4 = false;
      else return NotFound(line);
    }
    return Ok(RoutePrint(s, v4, v6));
  }
  if (verb != "delete" && verb != "add") return NotFound(line);
  if (rest.size() < 2) return Fail("The syntax of the command is incorrect.\r\n");
  std::string dest = rest[1];
  std::optional<int> mask;
  std::optional<IpAddr> gw;
  std::optional<uint32_t> metric, ifIdx;
  for (size_t k = 2; k < rest.size(); ++k) {
    std::string w = Lower(rest[k]);
    if ((w == "mask" || w == "metric" || w == "if") && k + 1 < rest.size()) {
      std::string v = rest[++k];
      if (w == "mask") {
        int m = MaskLength(v);
        if (m < 0) return Fail("The route addition failed: The parameter is incorrect.\r\n\r\n");
        mask = m;
      } else {
        auto n = Num(v);
        if (!n) return Fail("Bad argument " + v + "\r\n");
        (w == "metric" ? metric : ifIdx) = *n;
      }
    } else if (auto g = IpAddr::Parse(rest[k]); g && !gw) {
      gw = *g;
    } else {
      return Fail("Bad argument " + rest[k] + "\r\n");
    }
  }
  if (verb == "delete") {
    bool wild = dest.find('*') != std::string::npos;
    std::optional<IpPrefix> pre;
    if (!wild) {
      pre = IpPrefix::Parse(dest);
      if (!pre) return Fail("The route deletion failed: The parameter is incorrect.\r\n\r\n");
      if (dest.find('/') == std::string::npos && !mask) pre->len = -1;  // any mask
      if (mask) pre->len = *mask;
    }
    auto n = std::erase_if(s.routes, [&](const Route& r) {
      if (r.store != "active") return false;
      if (wild ? !WildMatch(dest, r.dest.addr.String())
               : (r.dest.addr != pre->addr || (pre->len >= 0 && r.dest.len != pre->len)))
        return false;
      if (gw && r.nextHop != *gw) return false;
      if (ifIdx && r.ifIndex != *ifIdx) return false;
      return true;
    });
    return n ? Ok(" OK!\r\n") : Fail("The route deletion failed: Element not found.\r\n\r\n");
  }
  // add
  auto pre = IpPrefix::Parse(dest);
  if (!pre || !gw || gw->family != pre->addr.family) return Fail("The route addition failed: The parameter is incorrect.\r\n\r\n");
  if (mask) pre->len = *mask;
  if (!(pre->addr.Masked(pre->len) == pre->addr))
    return Fail("The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != Destination.\r\n\r\n");
  uint32_t idx = 0;
  if (ifIdx) {
    if (!s.ByIndex(*ifIdx)) return Fail("The route addition failed: Element not found.\r\n\r\n");
    idx = *ifIdx;
  } else if (gw->IsUnspecified()) {
    return Fail("The route addition failed: The parameter is incorrect.\r\n\r\n");
  } else {
    // The interface whose link holds the gateway.
    for (auto& r : s.routes) {
      if (!r.nextHop.IsUnspecified() || !r.dest.Contains(*gw) || r.dest.len == 0) continue;
      const Interface* i = s.ByIndex(r.ifIndex);
      if (i && (i->up || i->loopback) && !i->loopback) { idx = r.ifIndex; break; }
    }
    if (!idx) return Fail("The route addition failed: The network location cannot be reached.\r\n\r\n");
  }
  for (auto& r : s.routes)
    if (r.ifIndex == idx && r.dest == *pre && r.nextHop == *gw)
      return Fail("The route addition failed: The object already exists.\r\n\r\n");
  Route r;
  r.dest = *pre;
  r.nextHop = *gw;
  r.ifIndex = idx;
  r.metric = metric.value_or(1);
  r.protocol = 3;
  s.routes.push_back(r);
  return Ok(" OK!\r\n");
}

// ---- powershell ---------------------------------------------------------------

const char* kClearTail =
    "Get-NetRoute -AddressFamily IPv4 -InterfaceAlias $alias -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
    "  Where-Object {\n"
    "    $_.DestinationPrefix -ne '127.0.0.0/8' -and\n"
    "    $_.DestinationPrefix -ne '127.0.0.1/32'\n"
    "  } |\n"
    "  Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n";

const char* kLoopbackScript =
    "\n"
    "$lo = Get-NetIPInterface -AddressFamily IPv4 -ErrorAction SilentlyContinue |\n"
    "  Where-Object { $_.InterfaceAlias -like '*Loopback*' -or $_.ifIndex -eq 1 } | Select-Object -First 1\n"
    "if ($lo) {\n"
    "  Get-NetRoute -AddressFamily IPv4 -ErrorAction SilentlyContinue |\n"
    "    Where-Object { $_.DestinationPrefix -like '127.*' -and ($_.ifIndex -ne $lo.ifIndex -or $_.NextHop -ne '0.0.0.0') } |\n"
    "    Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n"
    "  foreach ($p in @('127.0.0.0/8', '127.0.0.1/32')) {\n"
    "    if (-not (Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $lo.ifIndex -DestinationPrefix $p -NextHop '0.0.0.0' -ErrorAction SilentlyContinue)) {\n"
    "      New-NetRoute -AddressFamily IPv4 -InterfaceIndex $lo.ifIndex -DestinationPrefix $p -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Out-Null\n"
    "    }\n"
    "  }\n"
    "}\n";

const char* kResidueTail =
    "if ($guid) {\n"
    "  Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceGuid -eq $guid } | ForEach-Object {\n"
    "    Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $_.ifIndex -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
    "      Where-Object { $_.DestinationPrefix -ne '127.0.0.0/8' -and $_.DestinationPrefix -ne '127.0.0.1/32' } |\n"
    "      Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue\n"
    "  }\n"
    "}\n"
    "foreach ($p in @('::/0', '::/1', '8000::/1')) {\n"
    "  netsh interface ipv6 delete route $p 'interface=Loopback Pseudo-Interface 1' 2>&1 | Out-Null\n"
    "}\n";

// "\n$name = '...'\n" with doubled quotes inside; returns the value and the rest.
std::optional<std::pair<std::string, std::string_view>> QuotedAssignment(std::string_view script, std::string_view var) {
  std::string head = "\n$" + std::string(var) + " = '";
  if (script.substr(0, head.size()) != head) return std::nullopt;
  std::string value;
  size_t k = head.size();
  for (; k < script.size(); ++k) {
    if (script[k] == '\'') {
      if (k + 1 < script.size() && script[k + 1] == '\'') {
        value += '\'';
        ++k;
        continue;
      }
      break;
    }
    value += script[k];
  }
  if (k >= script.size() || k + 1 >= script.size() || script[k + 1] != '\n') return std::nullopt;
  return std::make_pair(value, script.substr(k + 2));
}

void RemoveV4RoutesOn(HostState& s, uint32_t idx) {
  std::erase_if(s.routes, [&](const Route& r) {
    return r.ifIndex == idx && r.dest.addr.Is4() && r.store == "active" && r.dest.String() != "127.0.0.0/8" &&
           r.dest.String() != "127.0.0.1/32";
  });
}

CommandOutcome PowerShell(HostState& s, const Args& a, const std::string& line) {
  static const Args kFlags = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};
  if (a.size() != 6 || !std::equal(kFlags.begin(), kFlags.end(), a.begin())) return NotFound(line);
  std::string_view script = a[5];
  if (auto as = QuotedAssignment(script, "alias"); as && as->second == kClearTail) {
    if (Interface* i = s.ByAlias(as->first)) RemoveV4RoutesOn(s, i->index);
    return Ok("");
  }
  if (script == kLoopbackScript) {
    const Interface* lo = nullptr;
    for (auto& i : s.interfaces)
      if (Lower(i.alias).find("loopback") != std::string::npos || i.index == 1) { lo = &i; break; }
    if (!lo) return Ok("");
    uint32_t idx = lo->index;
    std::erase_if(s.routes, [&](const Route& r) {
      return r.dest.addr.Is4() && r.dest.addr.b[0] == 127 && (r.ifIndex != idx || !r.nextHop.IsUnspecified());
    });
    for (const char* p : {"127.0.0.0/8", "127.0.0.1/32"}) {
      auto pre = *IpPrefix::Parse(p);
      bool have = std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& r) {
        return r.ifIndex == idx && r.dest == pre && r.nextHop.IsUnspecified();
      });
      if (!have) {
        Route r;
        r.dest = pre;
        r.nextHop = IpAddr::Any(kAfInet);
        r.ifIndex = idx;
        r.metric = 1;
        r.protocol = 3;
        s.routes.push_back(r);
      }
    }
    return Ok("");
  }
  if (auto as = QuotedAssignment(script, "guid"); as && as->second == kResidueTail) {
    if (!as->first.empty())
      if (Interface* i = s.ByGuid(as->first)) RemoveV4RoutesOn(s, i->index);
    if (const Interface* lo = s.ByAlias(kLoopbackAlias)) {
      uint32_t idx = lo->index;
      for (const char* p : {"::/0", "::/1", "8000::/1"}) {
        auto pre = *IpPrefix::Parse(p);
        std::erase_if(s.routes, [&](const Route& r) { return r.ifIndex == idx && r.dest == pre; });
      }
    }
    return Ok("");
  }
  return Fail("winhost: unrecognised PowerShell script: " + std::string(script) + "\r\n");
}

// ---- cmd /C: reg, netsh ---------------------------------------------------------

std::optional<std::string> RegPath(const std::string& k) {
  std::string l = Lower(k);
  for (const char* root : {"hklm\\", "hkey_local_machine\\"})
    if (l.rfind(root, 0) == 0) return k.substr(std::string(root).size());
  return std::nullopt;
}

CommandOutcome Reg(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 2) return Fail("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
  std::string verb = Lower(a[0]);
  auto path = RegPath(a[1]);
  if (!path) return Fail("ERROR: Invalid key name.\r\nType \"REG " + Lower(verb) + " /?\" for usage.\r\n");
  std::optional<std::string> v, t, d;
  bool force = false;
  for (size_t k = 2; k < a.size(); ++k) {
    std::string w = Lower(a[k]);
    if ((w == "/v" || w == "/t" || w == "/d") && k + 1 < a.size()) (w == "/v" ? v : w == "/t" ? t : d) = a[++k];
    else if (w == "/f") force = true;
    else return Fail("ERROR: Invalid syntax.\r\nType \"REG " + verb + " /?\" for usage.\r\n");
  }
  if (verb == "add") {
    if (!v || !force) return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
    if (auto* k = s.Key(*path); k && k->denied) return Fail("ERROR: Access is denied.\r\n");
    RegValue val;
    std::string type = t ? *t : "REG_SZ";
    if (type == "REG_DWORD") {
      std::string dv = d.value_or("0");
      char* end = nullptr;
      unsigned long long n = std::strtoull(dv.c_str(), &end, dv.rfind("0x", 0) == 0 ? 16 : 10);
      if (dv.empty() || *end || n > 0xFFFFFFFFull) return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
      val = RegValue{RegValue::kDword, "", uint32_t(n)};
    } else if (type == "REG_SZ") {
      val = RegValue{RegValue::kString, d.value_or(""), 0};
    } else {
      return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
    }
    s.EnsureKey(*path).values[*v] = val;
    return Ok("The operation completed successfully.\r\n\r\n");
  }
  if (verb == "query") {
    const RegKey* k = s.Key(*path);
    const char* missing = "ERROR: The system was unable to find the specified registry key or value.\r\n";
    if (!k) return Fail(missing);
    if (k->denied) return Fail("ERROR: Access is denied.\r\n");
    auto show = [](const std::string& n, const RegValue& x) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%x", x.dword);
      return "    " + n + "    " + (x.type == RegValue::kDword ? "REG_DWORD    " + std::string(b) : "REG_SZ    " + x.str) +
             "\r\n";
    };
    std::string out = "\r\nHKEY_LOCAL_MACHINE\\" + k->path + "\r\n";
    if (v) {
      auto it = k->values.find(*v);
      if (it == k->values.end()) return Fail(missing);
      out += show(it->first, it->second);
    } else {
      for (auto& [n, x] : k->values) out += show(n, x);
    }
    return Ok(out + "\r\n");
  }
  return NotFound(line);
}

CommandOutcome Dispatch(HostState& s, const std::string& base, const Args& args, const std::string& line);

CommandOutcome Cmd(HostState& s, const Args& a, const std::string& line) {
  if (a.size() != 2 || Lower(a[0]) != "/c") return NotFound(line);
  Args words = SplitCommandLine(a[1]);
  bool quiet = false;
  // Redirections at the end: ">nul", "2>nul", "2>&1".
  while (!words.empty()) {
    std::string w = Lower(words.back());
    if (w == "2>nul" || w == "2>&1") words.pop_back();
    else if (w == ">nul" || w == "1>nul") { quiet = true; words.pop_back(); }
    else break;
  }
  if (words.empty()) return Ok("");
  std::string prog = BaseName(words[0]);
  Args rest(words.begin() + 1, words.end());
  CommandOutcome o;
  if (prog == "reg") o = Reg(s, rest, line);
  else if (prog == "netsh") o = Netsh(s, rest, line);
  else o = Fail("'" + words[0] + "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
  if (quiet) o.output.clear();
  return o;
}

// ---- taskkill -------------------------------------------------------------------

std::optional<int> ParentOf(int pid) {
  // A plain read: a process that ends while it is read fails it with ESRCH,
  // which std::ifstream turns into an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string all(buf, size_t(n));
  auto rp = all.rfind(')');
  if (rp == std::string::npos) return std::nullopt;
  std::istringstream in(all.substr(rp + 2));
  char state;
  int ppid;
  if (!(in >> state >> ppid)) return std::nullopt;
  return ppid;
}

bool DescendantOfSelf(int pid) {
  int me = ::getpid();
  for (int k = 0, p = pid; k < 64 && p > 1; ++k) {
    auto pp = ParentOf(p);
    if (!pp) return false;
    if (*pp == me) return true;
    p = *pp;
  }
  return false;
}

std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      int p = std::atoi(e->d_name);
      if (auto pp = ParentOf(p); pp && *pp == pid) out.push_back(p);
    }
    ::closedir(d);
  }
  return out;
}

CommandOutcome TaskKill(const Args& a, const std::string& line) {
  bool force = false, tree = false;
  std::optional<uint32_t> pid;
  for (size_t k = 0; k < a.size(); ++k) {
    std::string w = Lower(a[k]);
    if (w == "/f") force = true;
    else if (w == "/t") tree = true;
    else if (w == "/pid" && k + 1 < a.size()) pid = Num(a[++k]);
    else return NotFound(line);
  }
  if (!pid) return Fail("ERROR: Invalid syntax.\r\nType \"TASKKILL /?\" for usage.\r\n");
  int p = int(*pid);
  // Only processes this program started are ours to end here.
  if (p <= 1 || ::kill(p, 0) != 0 || !DescendantOfSelf(p))
    return Fail("ERROR: The process \"" + std::to_string(p) + "\" not found.\r\n", 128);
  std::vector<std::pair<int, int>> order;  // pid, parent as found before anything is ended
  std::vector<int> stack = {p};
  while (!stack.empty() && order.size() < 4096) {
    int x = stack.back();
    stack.pop_back();
    order.emplace_back(x, ParentOf(x).value_or(0));
    if (tree) for (int c : ChildrenOf(x)) stack.push_back(c);
  }
  // The root goes first, so that it cannot end on its own when its children
  // die; the report lists the children first, as taskkill does.
  std::vector<std::string> lines;
  int sig = force ? SIGKILL : SIGTERM;
  for (auto [x, parent] : order) {
    if (::kill(x, sig) == 0)
      lines.push_back("SUCCESS: The process with PID " + std::to_string(x) + " (child process of PID " +
                      std::to_string(parent) + ") has been terminated.\r\n");
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return Ok(out);
}

CommandOutcome Dispatch(HostState& s, const std::string& base, const Args& args, const std::string& line) {
  if (base == "netsh") return Netsh(s, args, line);
  if (base == "route") return RouteCmd(s, args, line);
  if (base == "ipconfig") {
    if (args.size() == 1 && Lower(args[0]) == "/flushdns") {
      ++s.dnsFlushCount;
      return Ok("\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    }
    return NotFound(line);
  }
  if (base == "powershell") return PowerShell(s, args, line);
  if (base == "cmd") return Cmd(s, args, line);
  return Fail("winhost: unknown command: " + line + "\r\n");
}

}  // namespace

bool IsSystemProgram(std::string_view path) {
  std::string l = Lower(path);
  std::string sys = Lower(SystemDirectory()) + "\\";
  if (l.rfind(sys, 0) != 0) return false;
  std::string rest = l.substr(sys.size());
  return rest == "netsh.exe" || rest == "route.exe" || rest == "ipconfig.exe" || rest == "cmd.exe" ||
         rest == "taskkill.exe" || rest == "windowspowershell\\v1.0\\powershell.exe";
}

std::string SystemProgramPath(std::string_view name) {
  std::string n = Lower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  if (n == "netsh" || n == "route" || n == "ipconfig" || n == "cmd" || n == "taskkill")
    return SystemDirectory() + "\\" + n + ".exe";
  if (n == "powershell") return SystemDirectory() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  return "";
}

std::string CommandKey(std::string_view program, const std::vector<std::string>& args) {
  std::string k = BaseName(program);
  for (auto& a : args) k += " " + a;
  return k;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool q = false, any = false;
  for (char c : line) {
    if (c == '"') { q = !q; any = true; continue; }
    if (!q && (c == ' ' || c == '\t')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
    any = true;
  }
  if (any) out.push_back(cur);
  return out;
}

CommandOutcome RunSystemCommand(std::string_view program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  std::string key = CommandKey(program, args);
  std::string base = BaseName(program);
  std::optional<Fault> fault;
  CommandOutcome out;
  if (base == "taskkill") {
    fault = Host::Get().Modify([&](HostState& s) { return s.TakeFault(key, true); });
    if (!fault) return TaskKill(args, key);
  } else {
    out = Host::Get().Modify([&](HostState& s) -> CommandOutcome {
      fault = s.TakeFault(key, true);
      if (fault) return {};
      return Dispatch(s, base, args, key);
    });
  }
  if (!fault) return out;
  if (fault->kind == Fault::kHang) {
    std::this_thread::sleep_for(limit);
    return CommandOutcome{"", -1, true};
  }
  return CommandOutcome{fault->output, fault->exitCode, false};
}

}  // namespace platform
