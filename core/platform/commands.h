// The command face of the host: the Windows system programs the core runs
// (netsh, route, ipconfig, powershell with the core's scripts, cmd /C with
// reg and netsh routing, taskkill), interpreted over the host model. Each
// changes the state the real program would and prints what it prints where
// the core reads output. Anything else fails loudly: exit code 1 and a
// message naming the command line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct CommandOutcome {
  std::string output;  // standard output and error together
  int exitCode = 0;
  bool hung = false;       // ran into the time limit (a hang fault): output so far
  bool cancelled = false;  // a hang ended early by the caller
};

// Waits out a hang for at most the given time; true when the caller ended
// it early.
using HangWait = std::function<bool(std::chrono::milliseconds)>;

// True for a path of a system program this face serves
// ("C:\Windows\System32\netsh.exe", case ignored).
bool IsSystemProgram(std::string_view path);
// Full path of a system program by its bare name ("netsh" -> "...\System32\netsh.exe",
// "powershell" -> "...\System32\WindowsPowerShell\v1.0\powershell.exe"); empty when unknown.
std::string SystemProgramPath(std::string_view name);

// The fault/lookup key of a command: base name without ".exe", lower case,
// then the arguments joined by blanks.
std::string CommandKey(std::string_view program, const std::vector<std::string>& args);

// Runs one command against Host::Get(). A hang fault waits for the limit
// (through wait when given, so the caller can end it early).
CommandOutcome RunSystemCommand(std::string_view program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, const HangWait& wait = {});

// Splits a cmd.exe command line into arguments (double quotes group, no escapes).
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace platform
