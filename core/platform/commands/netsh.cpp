// netsh: interface ip/ipv4/ipv6/6to4/isatap, advfirewall, routing ip nat.
#include "platform/commands/interp.h"

namespace platform::cmdline {

namespace {

// ---- netsh interface ipv4 / ipv6 -----------------------------------------

CommandOutcome AddRoute(HostState& s, const Params& p, uint16_t fam, const std::string& prefixText) {
  auto pre = NetshPrefix(prefixText, fam);
  if (!pre) return Fail(kBadParam);
  // The text is tried as an alias first and as an index second, so an interface whose alias is
  // "12" wins over the one with index 12.
  Interface* i = IfaceByNameOrIndex(s, p.Get("interface"));
  if (!i) return Fail(kBadName);
  // Without nexthop= the route is on-link, held as the unspecified address of the family. The
  // duplicate test below and the route listing both rely on that form.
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
  // A route is identified by interface, prefix and next hop. The metric is not part of it, so
  // adding the same route with another metric fails instead of updating the first.
  for (auto& r : s.routes)
    if (r.ifIndex == i->index && r.dest == *pre && r.nextHop == nh) return Fail(kExists);
  Route r;
  r.dest = *pre;
  r.nextHop = nh;
  r.ifIndex = i->index;
  r.metric = metric;
  r.protocol = 3;
  r.origin = 0;
  // The table changes only here, after all checks, so a refused command leaves no half-made route
  // behind.
  s.routes.push_back(r);
  return Ok();
}

// Finds its target by the same prefix and interface rules as AddRoute, but reads a missing next
// hop as "any" where AddRoute reads it as on-link.
CommandOutcome DeleteRoute(HostState& s, const Params& p, uint16_t fam, const std::string& prefixText) {
  auto pre = NetshPrefix(prefixText, fam);
  if (!pre) return Fail(kBadParam);
  Interface* i = IfaceByNameOrIndex(s, p.Get("interface"));
  if (!i) return Fail(kBadName);
  // Left empty, this matches each next hop, so one command can remove several routes to the same
  // prefix on the interface.
  std::optional<IpAddr> nh;
  if (p.Has("nexthop")) {
    nh = IpAddr::Parse(p.Get("nexthop"));
    if (!nh || nh->family != fam) return Fail(kBadParam);
  }
  auto n = std::erase_if(s.routes, [&](const Route& r) {
    return r.ifIndex == i->index && r.dest == *pre && (!nh || r.nextHop == *nh);
  });
  // The erase count decides the result: deleting a route that is not there is an error, not a
  // silent success.
  return n ? Ok() : Fail(kNoElement);
}

// Both families list the same interfaces; only the metric column depends on fam. A loopback
// interface counts as connected even when its up flag is off.
std::string ShowInterfaces(const HostState& s, uint16_t fam) {
  std::string out =
      "\r\nIdx     Met         MTU          State                Name\r\n"
      "---  ----------  ----------  ------------  ---------------------------\r\n";
  for (auto& i : s.interfaces) {
    char line[512];
    std::snprintf(line, sizeof line, "%3u  %10u  %10u  %-12s  %s\r\n", i.index, s.InterfaceMetric(i, fam),
                  i.mtu, (i.up || i.loopback) ? "connected" : "disconnected", i.alias.c_str());
    out += line;
  }
  return out + "\r\n";
}

// Builds the block for one interface. The label stands on the first server row only, and later
// servers are indented by the label's length so that the addresses line up.
std::string ShowDns(const Interface& i) {
  std::string out = "\r\nConfiguration for interface \"" + i.alias + "\"\r\n";
  std::string label = i.dnsSource == "dhcp" ? "    DNS servers configured through DHCP:  "
                                            : "    Statically Configured DNS Servers:    ";
  if (i.dnsServers.empty()) out += label + "None\r\n";
  for (size_t k = 0; k < i.dnsServers.size(); ++k)
    out += (k == 0 ? label : std::string(label.size(), ' ')) + i.dnsServers[k] + "\r\n";
  out += std::string("    Register with which suffix:           ") +
         (i.dnsRegister ? "Primary only" : "None") + "\r\n";
  return out;
}

// Netsh has matched a[0] and a[1] but not removed them, so the verb is a[2], the object a[3], and
// parameters start at 4. Named values win over positional ones throughout.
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
    // Same positional order as for add. The interface is taken from pos[1] even when the prefix
    // was named, so a lone positional value is not used as the interface.
    if (!p.Has("interface") && p.pos.size() > 1) p.kv["interface"] = p.pos[1];
    return DeleteRoute(s, p, kAfInet, prefix);
  }
  if (verb == "set" && obj == "address") {
    Interface* i = IfaceByNameOrIndex(s, p.Has("name") ? p.Get("name") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    std::string src = Lower(p.Get("source", "static"));
    // Going back to DHCP only sets the flag; the addresses and routes the interface has at this
    // point stay as they are.
    if (src == "dhcp") {
      i->dhcp = true;
      return Ok();
    }
    if (src != "static") return Fail(kBadParam);
    std::string at = p.Has("addr") ? p.Get("addr") : p.Get("address");
    // -1 means "not known yet". The length comes from the /length suffix, is overridden by mask=,
    // and only then falls back to the interface's first IPv4 address or the class.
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
      for (auto& e : i->addrs)
        if (e.addr.Is4()) {
          len = e.prefixLen;
          break;
        }
    // Class mask from the first byte: 10.x gives 8, 172.x gives 16, and 192.x or higher gives 24.
    if (len < 0) len = ad->b[0] < 128 ? 8 : ad->b[0] < 192 ? 16 : 24;
    // A missing gateway means the same as gateway=none, which also removes the default route the
    // interface had.
    std::string gw = Lower(p.Get("gateway", "none"));
    std::optional<IpAddr> gwa;
    if (gw != "none") {
      gwa = IpAddr::Parse(gw);
      if (!gwa || !gwa->Is4()) return Fail(kBadParam);
    }
    // First change to the state. Address, mask and gateway have all been checked by now, so a bad
    // gateway cannot leave the new address set without its route.
    s.SetIPv4Address(i->index, *ad, len);
    // Removes the old IPv4 default routes of this interface before the new one is added; otherwise
    // each change of gateway would leave the earlier one in the table. Other interfaces keep
    // theirs.
    std::erase_if(s.routes, [&](const Route& r) {
      return r.ifIndex == i->index && r.dest.addr.Is4() && r.dest.len == 0;
    });
    if (gwa) {
      Route r;
      r.dest = *IpPrefix::Parse("0.0.0.0/0");
      r.nextHop = *gwa;
      r.ifIndex = i->index;
      // The route listing adds the interface metric to this value, so with 0 the printed metric is
      // that of the interface alone.
      r.metric = 0;
      s.routes.push_back(r);
    }
    return Ok();
  }
  if (verb == "set" && (obj == "dnsservers" || obj == "dnsserver" || obj == "dns")) {
    Interface* i = IfaceByNameOrIndex(s, p.Has("name") ? p.Get("name") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    // Here the source has no useful default: a missing source= becomes empty text and is refused,
    // whereas "set address" takes it as static.
    std::string src = Lower(p.Get("source", ""));
    if (src == "dhcp") {
      // register= defaults to primary, also when going back to DHCP.
      std::string reg = Lower(p.Get("register", "primary"));
      if (reg != "none" && reg != "primary" && reg != "both") return Fail(kBadParam);
      i->dnsSource = "dhcp";
      // Replaces the static servers with the list held for DHCP, so ShowDns prints the right
      // servers at once.
      i->dnsServers = i->dhcpDnsServers;
      i->dnsRegister = reg != "none";
      i->dnsRegisterAdapterName = reg == "both";
      return Ok();
    }
    if (src != "static") return Fail(kBadParam);
    std::string addr = p.Get("address");
    std::string reg = Lower(p.Get("register", "primary"));
    // Checked before the server list is touched, so a wrong register= value leaves the old servers
    // in place.
    if (reg != "none" && reg != "primary" && reg != "both") return Fail(kBadParam);
    // "none" is a static setting with no servers, which is different from dhcp: the source still
    // becomes static below.
    if (Lower(addr) == "none") {
      i->dnsServers.clear();
    } else {
      auto ad = IpAddr::Parse(addr);
      if (!ad) return Fail(kBadParam);
      // The whole list is replaced by this one address, stored in the form String() gives and not
      // as it was typed.
      i->dnsServers = {ad->String()};
    }
    i->dnsSource = "static";
    i->dnsRegister = reg != "none";
    i->dnsRegisterAdapterName = reg == "both";
    return Ok();
  }
  if (verb == "set" && obj == "interface") {
    Interface* i =
        IfaceByNameOrIndex(s, p.Has("interface") ? p.Get("interface") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    if (p.Has("metric")) {
      auto m = Num(p.Get("metric"));
      if (!m) return Fail(kBadParam);
      i->v4.metric = *m;
      // Setting a metric by hand turns the automatic one off. This concerns IPv4 only; the v6 half
      // has its own pair of fields, set in NetshIpv6.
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
    // No name means all interfaces, one block after another; a name that is given but unknown is
    // an error instead.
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

// Uses the same argument layout as NetshIpv4 and shares the route helpers with it, passing the
// IPv6 family so that an IPv4 prefix or next hop is refused.
CommandOutcome NetshIpv6(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 4) return NotFound(line);
  std::string verb = Lower(a[2]), obj = Lower(a[3]);
  Params p = Parse(a, 4);
  // Returns the named value if present, else the first positional one, else empty text, which the
  // callers' own checks then have to judge.
  auto first = [&](const char* key) { return p.Has(key) ? p.Get(key) : (p.pos.empty() ? "" : p.pos[0]); };
  // Only the prefix may be positional here. The interface has to come as interface=, unlike in the
  // IPv4 form.
  if (verb == "add" && obj == "route") return AddRoute(s, p, kAfInet6, first("prefix"));
  if (verb == "delete" && obj == "route") return DeleteRoute(s, p, kAfInet6, first("prefix"));
  if (verb == "set" && obj == "teredo") {
    std::string t = Lower(first("type"));
    if (t != "disabled" && t != "default" && t != "client" && t != "enterpriseclient" &&
        t != "natawareclient" && t != "server")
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
    // Where the positional numbers start: in "::1/128 50 0" the prefix takes pos[0], so precedence
    // is pos[1] and label pos[2]. With prefix= given, they move down to pos[0] and pos[1].
    size_t at = p.Has("prefix") ? 0 : 1;
    std::string prec = p.Has("precedence") ? p.Get("precedence") : (p.pos.size() > at ? p.pos[at] : "");
    std::string lab = p.Has("label") ? p.Get("label") : (p.pos.size() > at + 1 ? p.pos[at + 1] : "");
    // Num gives nothing for empty text, so a missing precedence or label fails in the same check
    // as a malformed one.
    auto pv = Num(prec), lv = Num(lab);
    if (!pr || !pv || !lv) return Fail(kBadParam);
    // The table holds one entry per prefix as far as these commands go: add refuses an existing
    // prefix, while set changes it in place and keeps its position.
    for (auto& e : s.prefixPolicies)
      if (e.prefix == *pr) {
        if (verb == "add") return Fail(kExists);
        e.precedence = *pv;
        e.label = *lv;
        return Ok();
      }
    // Reached when no entry matched. That is an error for set and the normal case for add.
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
    Interface* i =
        IfaceByNameOrIndex(s, p.Has("interface") ? p.Get("interface") : (p.pos.empty() ? "" : p.pos[0]));
    if (!i) return Fail(kBadName);
    if (p.Has("metric")) {
      auto m = Num(p.Get("metric"));
      if (!m) return Fail(kBadParam);
      i->v6.metric = *m;
      // As for IPv4, a metric set by hand ends the automatic one, here for the v6 half alone.
      i->v6.automaticMetric = false;
    }
    return Ok();
  }
  if (verb == "show" && obj == "interfaces") return Ok(ShowInterfaces(s, kAfInet6));
  if (verb == "show" && obj == "prefixpolicies") {
    std::string out =
        "Querying active state...\r\n\r\nPrecedence  Label  Prefix\r\n"
        "----------  -----  --------------------------------\r\n";
    for (auto& e : s.prefixPolicies) {
      char b[160];
      std::snprintf(b, sizeof b, "%10u  %5u  %s\r\n", e.precedence, e.label, e.prefix.String().c_str());
      out += b;
    }
    return Ok(out + "\r\n");
  }
  return NotFound(line);
}

// Works on whichever state string Netsh passes in, so 6to4 and isatap share one parser. The string
// is changed only after the value has been checked, and is stored in lower case.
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
    // A missing name, dir or action becomes empty text and fails the check below; only remoteip
    // has a default.
    FirewallRule r{p.Get("name"), Lower(p.Get("dir")), Lower(p.Get("action")), p.Get("remoteip", "any")};
    if (r.name.empty() || (r.dir != "in" && r.dir != "out") ||
        (r.action != "allow" && r.action != "block" && r.action != "bypass"))
      return Fail("A specified value is not valid.\r\n\r\n");
    // Names need not be unique. A second rule with the same name is appended, and show and delete
    // then act on both.
    s.firewallRules.push_back(r);
    return Ok();
  }
  if (verb == "show") {
    std::string name = p.Get("name");
    std::string out;
    for (auto& r : s.firewallRules) {
      // "all" selects each rule; any other name is compared without case.
      if (Lower(name) != "all" && Lower(r.name) != Lower(name)) continue;
      out += "\r\nRule Name:                            " + r.name +
             "\r\n----------------------------------------------------------------------"
             "\r\nEnabled:                              Yes\r\nDirection:                            " +
             std::string(r.dir == "in" ? "In" : "Out") +
             "\r\nRemoteIP:                             " + r.remoteIp +
             "\r\nAction:                               " +
             std::string(r.action == "block"   ? "Block"
                         : r.action == "allow" ? "Allow"
                                               : "Bypass") +
             "\r\n";
    }
    // Each matching rule adds text, so empty output means that nothing matched.
    if (out.empty()) return Fail("\r\nNo rules match the specified criteria.\r\n\r\n");
    return Ok(out + "Ok.\r\n\r\n");
  }
  if (verb == "delete") {
    std::string name = p.Get("name");
    std::string dir = Lower(p.Get("dir"));
    // Removes all rules of that name, narrowed by direction if dir= is given. "all" has no special
    // meaning here and is compared like any other name.
    auto n = std::erase_if(s.firewallRules, [&](const FirewallRule& r) {
      return Lower(r.name) == Lower(name) && (dir.empty() || r.dir == dir);
    });
    if (!n) return Fail("\r\nNo rules match the specified criteria.\r\n\r\n");
    return Ok("\r\nDeleted " + std::to_string(n) + " rule(s).\r\nOk.\r\n\r\n");
  }
  return NotFound(line);
}

CommandOutcome NetshRouting(HostState& s, const Args& a, const std::string& line) {
  // On a host without NAT support the whole context answers as an unknown command, before any of
  // its arguments are looked at.
  if (!s.nat.available) return NotFound(line);
  if (a.size() < 4 || Lower(a[1]) != "ip" || Lower(a[2]) != "nat") return NotFound(line);
  std::string verb = Lower(a[3]);
  if (verb == "install" && a.size() == 4) {
    s.nat.installed = true;
    return Ok();
  }
  if (verb == "uninstall" && a.size() == 4) {
    s.nat.installed = false;
    // Drops the interface entries too, so that a later install starts with an empty list.
    s.nat.interfaces.clear();
    return Ok();
  }
  // Must stay below install and uninstall: placed above them, it would refuse the very command
  // that sets the installed flag.
  if (!s.nat.installed) return Fail("The Routing and Remote Access Service is not running.\r\n\r\n");
  if (verb == "add" && a.size() == 7 && Lower(a[4]) == "interface") {
    const std::string& name = a[5];
    const std::string mode = Lower(a[6]);
    if (mode != "full" && mode != "private") return Fail(kBadParam);
    // NAT commands take an alias only, not an index. The name as typed becomes the map key, and
    // delete looks up its own text in the same map.
    if (!s.ByAlias(name)) return Fail(kNoElement);
    if (s.nat.interfaces.count(name)) return Fail(kExists);
    s.nat.interfaces[name] = mode;
    return Ok();
  }
  if (verb == "delete" && a.size() == 6 && Lower(a[4]) == "interface") {
    if (!s.nat.interfaces.erase(a[5])) return Fail(kNoElement);
    return Ok();
  }
  if (verb == "show" && a.size() == 5 && Lower(a[4]) == "global")
    return Ok(
        "\r\nNAT Global Configuration Information:\r\n----------------------------------------\r\n"
        "TCP timeout (minutes)                  : 1440\r\nUDP timeout (minutes)                  : 1\r\n"
        "Logging level                          : Errors only\r\n\r\n");
  return NotFound(line);
}

}  // namespace

// Picks the handler by the first one or two words and passes the arguments on whole, which is why
// the handlers count from a[0]. An unknown word after "interface" falls through to the "not found"
// at the end.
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

}  // namespace platform::cmdline
