// Runner of external commands: combined output, a time limit, exit codes.
// System programs are run by their full system path, never found on the
// search path (the core runs with administrator rights): a bare "netsh",
// "route", "ipconfig", "cmd", "taskkill" or "powershell" becomes its path in
// the system directory. The executor seam hands such paths to the host's
// command face and really spawns every other program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errs.h"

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
  bool timedOut = false;   // ended by the limit
  bool cancelled = false;  // ended by a fired Cancel
};

// Ends commands early: a program still running when it fires is ended like
// one past its limit, and no command starts under it afterwards. For work
// whose result is no longer wanted (a set-up the restore overtakes).
class Cancel {
 public:
  void Fire();
  bool Fired() const;
  // Waits at most d; true when fired.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The commands this thread runs while the scope lives answer to c (none
// for nullptr: a rollback that must run to its end). Scopes nest.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<Cancel> c);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<Cancel> prev_;
};
// The Cancel of this thread's innermost scope, or nullptr.
std::shared_ptr<Cancel> CurrentCancel();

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
