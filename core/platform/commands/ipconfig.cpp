// ipconfig /flushdns.
#include "platform/commands/interp.h"

namespace platform::cmdline {

// Accepts /flushdns as the sole argument, in either case, and records the flush by raising a
// counter in the host state.
CommandOutcome Ipconfig(HostState& s, const Args& a, const std::string& line) {
  if (a.size() == 1 && Lower(a[0]) == "/flushdns") {
    ++s.dnsFlushCount;
    return Ok("\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
  }
  return NotFound(line);
}

}  // namespace platform::cmdline
