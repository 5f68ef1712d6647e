// cmd /C with reg or netsh and trailing redirections.
#include "platform/commands/interp.h"

namespace platform::cmdline {

// Takes exactly /c and one command string, splits it, strips the redirections at its end and hands
// the remaining words to Reg or Netsh by base name. The whole line goes along for their "not
// found" messages.
CommandOutcome Cmd(HostState& s, const Args& a, const std::string& line) {
  if (a.size() != 2 || Lower(a[0]) != "/c") return NotFound(line);
  Args words = SplitCommandLine(a[1]);
  bool quiet = false;
  // Redirections at the end: ">nul", "2>nul", "2>&1".
  while (!words.empty()) {
    std::string w = Lower(words.back());
    if (w == "2>nul" || w == "2>&1")
      words.pop_back();
    else if (w == ">nul" || w == "1>nul") {
      quiet = true;
      words.pop_back();
    } else
      break;
  }
  if (words.empty()) return Ok("");
  std::string prog = BaseName(words[0]);
  Args rest(words.begin() + 1, words.end());
  CommandOutcome o;
  if (prog == "reg")
    o = Reg(s, rest, line);
  else if (prog == "netsh")
    o = Netsh(s, rest, line);
  else
    o = Fail(
        "'" + words[0] +
        "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
  // Clears only the text, so the exit code from the interpreter still reaches the caller.
  if (quiet) o.output.clear();
  return o;
}

}  // namespace platform::cmdline
