// route print / add / delete.
#include "platform/commands/interp.h"

namespace platform::cmdline {

namespace {

// ---- route ------------------------------------------------------------------

std::string MacSpaced(const std::vector<uint8_t>& m) {
  std::string r;
  // Room for two hex digits, the space and the terminator. Bytes 0 and 26 give "00 1a ", with a
  // space at the end.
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
  // Loopback interfaces go last, and within each group the host's own order is kept.
  std::vector<const Interface*> list;
  for (auto& i : s.interfaces)
    if (!i.loopback) list.push_back(&i);
  for (auto& i : s.interfaces)
    if (i.loopback) list.push_back(&i);
  for (auto* i : list) {
    std::string head = Pad(std::to_string(i->index), 3) + "...";
    std::string mac = i->mac.empty() ? "" : MacSpaced(i->mac);
    // Dots fill up to column 30: the index part takes 6 characters and a six-byte address 18,
    // which leaves 6 dots.
    std::string fill = head + mac;
    while (fill.size() < 30) fill += ".";
    out += fill + i->description + "\r\n";
  }
  out += bar;
  // Hides routes that are not active or whose interface is down or gone. Both tables filter
  // through it, which is why they can use the result of ByIndex without a null check.
  auto visible = [&](const Route& r) {
    const Interface* i = s.ByIndex(r.ifIndex);
    return i && (i->up || i->loopback) && r.store == "active";
  };
  if (v4) {
    out += "\r\nIPv4 Route Table\r\n" + bar + "Active Routes:\r\n";
    out += "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    std::vector<const Route*> rs;
    for (auto& r : s.routes)
      if (r.dest.addr.Is4() && visible(r)) rs.push_back(&r);
    // Orders by address, then by shorter prefix first; equal routes keep their table order. The
    // IPv6 table is not sorted.
    std::stable_sort(rs.begin(), rs.end(), [](const Route* a, const Route* b) {
      if (a->dest.addr.V4Value() != b->dest.addr.V4Value())
        return a->dest.addr.V4Value() < b->dest.addr.V4Value();
      return a->dest.len < b->dest.len;
    });
    for (auto* r : rs) {
      const Interface* i = s.ByIndex(r->ifIndex);
      std::string local;
      for (auto& e : i->addrs)
        if (e.addr.Is4()) {
          local = e.addr.String();
          break;
        }
      // The Interface column shows the first IPv4 address, so a route on an interface without one
      // gets no row.
      if (local.empty()) continue;
      std::string gw = r->nextHop.IsUnspecified() ? "On-link" : r->nextHop.String();
      // Windows prints "On-link" one column narrower and the interface one wider.
      bool onLink = r->nextHop.IsUnspecified();
      // The printed metric is the sum of route and interface metric: 256 on an interface with 25
      // shows as 281.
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
      out += Pad(std::to_string(r.ifIndex), 3) +
             Pad(std::to_string(r.metric + s.InterfaceMetric(*i, kAfInet6)), 7) + " " +
             Pad(r.dest.String(), 24, true) + " " +
             (r.nextHop.IsUnspecified() ? "On-link" : r.nextHop.String()) + "\r\n";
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

}  // namespace

CommandOutcome RouteExe(HostState& s, const Args& a, const std::string& line) {
  // Both switches are taken out wherever they stand, so that the verb is at rest[0] and the
  // destination at rest[1].
  Args rest;
  for (auto& x : a)
    if (x != "-f" && x != "-p") rest.push_back(x);
  if (rest.empty()) return NotFound(line);
  std::string verb = Lower(rest[0]);
  if (verb == "print") {
    // Each switch turns the other family off, so giving both leaves only the interface list.
    bool v4 = true, v6 = true;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == "-4")
        v6 = false;
      else if (rest[k] == "-6")
        v4 = false;
      else
        return NotFound(line);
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
    // A keyword at the very end has no value, so it falls through to the address test and is
    // reported as a bad argument.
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
      // Only one bare address is accepted as the gateway; a second one is a bad argument.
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
      // An explicit mask wins over a length written after the slash.
      if (mask) pre->len = *mask;
    }
    // All conditions given must hold, and those left out match anything. A pattern is compared
    // with the address text alone, so a mask has no effect beside it.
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
  // Unlike delete, add needs a gateway, and it must be of the same family as the destination.
  if (!pre || !gw || gw->family != pre->addr.family)
    return Fail("The route addition failed: The parameter is incorrect.\r\n\r\n");
  if (mask) pre->len = *mask;
  if (!(pre->addr.Masked(pre->len) == pre->addr))
    return Fail(
        "The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != Destination.\r\n\r\n");
  // 0 stands for "no interface found" until one of the branches below sets it.
  uint32_t idx = 0;
  if (ifIdx) {
    if (!s.ByIndex(*ifIdx)) return Fail("The route addition failed: Element not found.\r\n\r\n");
    idx = *ifIdx;
  } else if (gw->IsUnspecified()) {
    // An unspecified gateway lies on no particular link, so such a route can only be added with an
    // explicit interface.
    return Fail("The route addition failed: The parameter is incorrect.\r\n\r\n");
  } else {
    // The interface whose link holds the gateway.
    for (auto& r : s.routes) {
      // Only on-link routes show which link holds the gateway. The default route is left out
      // because it would contain every gateway of its family. The first match in table order wins,
      // not the longest prefix.
      if (!r.nextHop.IsUnspecified() || !r.dest.Contains(*gw) || r.dest.len == 0) continue;
      const Interface* i = s.ByIndex(r.ifIndex);
      if (i && (i->up || i->loopback) && !i->loopback) {
        idx = r.ifIndex;
        break;
      }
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
  // Without a metric this command uses 1, where netsh add route uses 256.
  r.metric = metric.value_or(1);
  r.protocol = 3;
  s.routes.push_back(r);
  return Ok(" OK!\r\n");
}

}  // namespace platform::cmdline
