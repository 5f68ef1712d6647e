// powershell: only the core's own scripts (pkg/winscripts), matched byte for byte.
#include "platform/commands/interp.h"
#include "base/winscripts.h"

namespace platform::cmdline {

namespace {

// ---- powershell ---------------------------------------------------------------

// "\n$name = '...'\n" with doubled quotes inside; returns the value and the rest.
std::optional<std::pair<std::string, std::string_view>> QuotedAssignment(std::string_view script,
                                                                         std::string_view var) {
  std::string head = "\n$" + std::string(var) + " = '";
  if (script.substr(0, head.size()) != head) return std::nullopt;
  std::string value;
  size_t k = head.size();
  for (; k < script.size(); ++k) {
    // Inside the literal two quotes stand for one, and a single quote ends it: 'Bob''s' yields
    // Bob's.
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
  // Refuses a literal that is never closed or whose closing quote is not followed directly by a
  // newline.
  if (k >= script.size() || k + 1 >= script.size() || script[k + 1] != '\n') return std::nullopt;
  // Skips the quote and the newline, so the rest begins exactly at the body that the caller
  // compares.
  return std::make_pair(value, script.substr(k + 2));
}

// Empties the active IPv4 routes of one interface but spares the two loopback prefixes and routes
// in other stores.
void RemoveV4RoutesOn(HostState& s, uint32_t idx) {
  std::erase_if(s.routes, [&](const Route& r) {
    return r.ifIndex == idx && r.dest.addr.Is4() && r.store == "active" && r.dest.String() != "127.0.0.0/8" &&
           r.dest.String() != "127.0.0.1/32";
  });
}

}  // namespace

CommandOutcome PowerShell(HostState& s, const Args& a, const std::string& line) {
  const Args& flags = winscripts::PowerShellFlags();
  // The flags must match in number, order and case, with the script as the one extra argument. The
  // size test comes first so that std::equal cannot read past a.
  if (a.size() != flags.size() + 1 || !std::equal(flags.begin(), flags.end(), a.begin()))
    return NotFound(line);
  std::string_view script = a.back();
  if (auto as = QuotedAssignment(script, "alias"); as && as->second == winscripts::kClearRoutesBody) {
    // An alias that is not found is no error; the script then has nothing to clear and still
    // succeeds.
    if (Interface* i = s.ByAlias(as->first)) RemoveV4RoutesOn(s, i->index);
    return Ok("");
  }
  if (script == winscripts::kLoopbackRepair) {
    const Interface* lo = nullptr;
    for (auto& i : s.interfaces)
      if (Lower(i.alias).find("loopback") != std::string::npos || i.index == 1) {
        lo = &i;
        break;
      }
    if (!lo) return Ok("");
    uint32_t idx = lo->index;
    // First removes 127.x routes that sit on another interface or have a next hop, then the loop
    // adds whichever standard ones are missing. A second run therefore changes nothing.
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
  if (auto as = QuotedAssignment(script, "guid"); as && as->second == winscripts::kResidueRepairBody) {
    // An empty guid skips only the cleanup of that interface; the loopback part below still runs.
    if (!as->first.empty())
      if (Interface* i = s.ByGuid(as->first)) RemoveV4RoutesOn(s, i->index);
    if (const Interface* lo = s.ByAlias(kLoopbackAlias)) {
      uint32_t idx = lo->index;
      // Only these exact prefixes are removed from the loopback interface, so a more specific
      // route such as ::1/128 stays.
      for (const char* p : {"::/0", "::/1", "8000::/1"}) {
        auto pre = *IpPrefix::Parse(p);
        std::erase_if(s.routes, [&](const Route& r) { return r.ifIndex == idx && r.dest == pre; });
      }
    }
    return Ok("");
  }
  return Fail("winhost: unrecognised PowerShell script: " + std::string(script) + "\r\n");
}

}  // namespace platform::cmdline
