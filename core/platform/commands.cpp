// The dispatcher of the command face: one interpreter per system program
// (commands/<program>.cpp), each run inside one host transaction.
#include "platform/commands.h"

#include <thread>

#include "platform/commands/interp.h"
#include "platform/host.h"
#include "platform/iphelper.h"

namespace platform {

namespace {

using cmdline::Args;
using cmdline::BaseName;
using cmdline::Lower;

using Interpreter = CommandOutcome (*)(HostState&, const Args&, const std::string&);

// taskkill is absent because RunSystemCommand handles it before dispatching; a new program needs a
// line here to be interpreted.
Interpreter ByProgram(const std::string& base) {
  if (base == "netsh") return cmdline::Netsh;
  if (base == "route") return cmdline::RouteExe;
  if (base == "ipconfig") return cmdline::Ipconfig;
  if (base == "powershell") return cmdline::PowerShell;
  if (base == "cmd") return cmdline::Cmd;
  return nullptr;
}

CommandOutcome Dispatch(HostState& s, const std::string& base, const Args& args, const std::string& line) {
  if (auto f = ByProgram(base)) return f(s, args, line);
  return cmdline::Fail("winhost: unknown command: " + line + "\r\n");
}

}  // namespace

// Accepts only the exact paths below the system directory. "C:\Windows\System32\sub\netsh.exe"
// leaves "sub\netsh.exe" after the prefix is cut and is refused.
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
  // Accepts the name with or without its extension. The size test leaves a bare ".exe" as it is
  // instead of cutting it to nothing.
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  if (n == "netsh" || n == "route" || n == "ipconfig" || n == "cmd" || n == "taskkill")
    return SystemDirectory() + "\\" + n + ".exe";
  if (n == "powershell") return SystemDirectory() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  return "";
}

// Arguments are joined without quotes, so {"a b"} and {"a", "b"} give the same key.
std::string CommandKey(std::string_view program, const std::vector<std::string>& args) {
  std::string k = BaseName(program);
  for (auto& a : args) k += " " + a;
  return k;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  // The flag any records that an argument has begun, even an empty one: route "add x" "" splits
  // into route, add x and an empty string, while repeated blanks add nothing.
  bool q = false, any = false;
  for (char c : line) {
    if (c == '"') {
      q = !q;
      any = true;
      continue;
    }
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

// A matching fault replaces the command: the program isn't interpreted and the state isn't changed
// by it.
CommandOutcome RunSystemCommand(std::string_view program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, const HangWait& wait) {
  std::string key = CommandKey(program, args);
  std::string base = BaseName(program);
  std::optional<Fault> fault;
  CommandOutcome out;
  // Only the fault lookup runs inside Modify here; TaskKill is called after that transaction has
  // ended.
  if (base == "taskkill") {
    fault = Host::Get().Modify([&](HostState& s) { return s.TakeFault(key, true); });
    if (!fault) return cmdline::TaskKill(args, key);
  } else {
    // The fault lookup and the command share one transaction, so no other change to the host can
    // come between them. The empty outcome returned for a fault is discarded below.
    out = Host::Get().Modify([&](HostState& s) -> CommandOutcome {
      fault = s.TakeFault(key, true);
      if (fault) return {};
      return Dispatch(s, base, args, key);
    });
  }
  if (!fault) return out;
  // The wait happens outside Modify, so a hanging command doesn't hold the host for the length of
  // its limit. Without a wait function the full limit is slept and cancelled stays false.
  if (fault->kind == Fault::kHang) {
    bool early = false;
    if (wait)
      early = wait(limit);
    else
      std::this_thread::sleep_for(limit);
    return CommandOutcome{"", -1, true, early};
  }
  return CommandOutcome{fault->output, fault->exitCode, false};
}

}  // namespace platform
