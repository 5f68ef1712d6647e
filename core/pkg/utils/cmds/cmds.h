// Runner of external commands: combined output, a time limit, exit codes.
// System programs are run by their full system path, never found on the
// search path (the core runs with administrator rights): a bare "netsh",
// "route", "ipconfig", "cmd", "taskkill" or "powershell" becomes its path in
// the system directory. The executor seam hands such paths to the host's
// command face and really spawns every other program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace cmds {

struct Output {
  std::string output;  // standard output and standard error, in the order written
  errs::Error err;     // "exit status N", "timed out after 5s", "exec: \"x\": ..."
};

// What an executor reports for one run.
struct Outcome {
  std::string output;
  int exitCode = 0;
  bool started = true;  // false: startError says why
  std::string startError;
  bool timedOut = false;  // ended by the limit
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Outcome Run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) = 0;
};

// Spawns the program for real (process group killed at the limit).
std::shared_ptr<Executor> SpawnExecutor();
// System paths to the host's command face, everything else to SpawnExecutor.
std::shared_ptr<Executor> DefaultExecutor();
// Replaces the executor for the whole process (nullptr restores the default);
// returns the previous one.
std::shared_ptr<Executor> SetExecutor(std::shared_ptr<Executor> e);

// A limit of zero or less means 30 s.
Output ExecuteCommandWithTimeout(std::chrono::milliseconds limit, const std::string& program,
                                 const std::vector<std::string>& args);
Output ExecuteCommand(const std::string& program, const std::vector<std::string>& args);

// The program path actually run for a name (system programs by full path).
std::string ResolveProgram(const std::string& program);

}  // namespace cmds
