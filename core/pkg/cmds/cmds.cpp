/*
 * Runs external programs under a time limit and returns their combined output with an error text.
 * ExecuteCommandWithTimeout resolves the name, takes the process-wide executor under gMu and turns
 * its Outcome into an Output. HostExecutor passes system programs to the platform layer and others
 * to Spawner, which reads a pipe until it closes and then collects the child. The Cancel travels
 * in a thread-local pointer, so a scope affects only commands run on its own thread.
 */
#include "pkg/cmds/cmds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "platform/commands.h"

extern char** environ;

namespace cmds {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::shared_ptr<Cancel> tCancel;

std::string LimitText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

class Spawner : public Executor {
 public:
  Outcome Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) override {
    Outcome o;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of programs started elsewhere in the process; the copies
    // made as 1 and 2 lose the flag and reach this child.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      o.started = false;
      o.startError = std::strerror(errno);
      return o;
    }
    base::UniqueFd rd(fds[0]), wr(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    // The program gets standard input, output and error, nothing else of the core.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child leader of a new group whose id is its pid; the kills of -pid below
    // depend on that.
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would otherwise be inherited, so the child starts with an empty
    // mask and default handling.
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &fa, &at, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // While this process holds a write end, read would never report end of file.
    wr.reset();
    if (rc != 0) {
      o.started = false;
      // posix_spawn returns its error number, so errno is not used here.
      o.startError = std::strerror(rc);
      return o;
    }
    auto deadline = Clock::now() + limit;
    auto cancel = CurrentCancel();
    // A cancel is looked at between short polls.
    long long slice = cancel ? 50 : 1000;
    // Stays false when a cancel or the limit ends the loop, which selects the kill path below.
    bool eof = false;
    char buf[8192];
    while (!eof) {
      if (cancel && cancel->Fired()) {
        o.cancelled = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{rd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, int(std::min<long long>(left, slice)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file needs all write ends closed, so a helper process that keeps the output open
      // can hold this loop until the limit.
      if (n <= 0)
        eof = true;
      else
        o.output.append(buf, size_t(n));
    }
    rd.reset();
    int status = 0;
    if (!eof) {
      // Over the limit or cancelled: end the whole process group.
      ::kill(-pid, SIGKILL);
      o.timedOut = !o.cancelled;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return o;
    }
    // Output closed; the program may still be finishing.
    while (true) {
      // A program may close its output and run on, so a blocking wait here could outlast the
      // limit.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        o.timedOut = true;
        return o;
      }
      ::usleep(2000);
    }
    // Death by signal becomes 128 plus its number: SIGKILL (9) gives 137.
    if (WIFEXITED(status))
      o.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      o.exitCode = 128 + WTERMSIG(status);
    return o;
  }
};

class HostExecutor : public Executor {
 public:
  Outcome Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) override {
    if (platform::IsSystemProgram(program)) {
      auto cancel = CurrentCancel();
      // The callback is the wait used during the run: it returns true once the Cancel has fired,
      // and without one it just sleeps.
      auto r = platform::RunSystemCommand(program, args, limit, [&](std::chrono::milliseconds d) {
        if (!cancel) {
          std::this_thread::sleep_for(d);
          return false;
        }
        return cancel->WaitFor(d);
      });
      Outcome o;
      o.output = r.output;
      o.exitCode = r.exitCode;
      o.timedOut = r.hung && !r.cancelled;
      o.cancelled = r.cancelled;
      return o;
    }
    return spawn_.Run(program, args, limit);
  }

 private:
  Spawner spawn_;
};

std::mutex gMu;
// Built on first use. Callers hold gMu, because the reference lets SetExecutor swap the pointer.
std::shared_ptr<Executor>& Current() {
  static std::shared_ptr<Executor> e = DefaultExecutor();
  return e;
}

}  // namespace

void Cancel::Fire() {
  std::lock_guard lk(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Cancel::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Cancel::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // The predicate absorbs spurious wake-ups and returns at once if Fire came earlier; fired_ is
  // never reset.
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

// The old pointer is saved before the body overwrites it. Scopes must end in reverse order on the
// same thread, or the wrong Cancel is restored.
CancelScope::CancelScope(std::shared_ptr<Cancel> c) : prev_(std::move(tCancel)) { tCancel = std::move(c); }

CancelScope::~CancelScope() { tCancel = std::move(prev_); }

std::shared_ptr<Cancel> CurrentCancel() { return tCancel; }

std::shared_ptr<Executor> SpawnExecutor() { return std::make_shared<Spawner>(); }
std::shared_ptr<Executor> DefaultExecutor() { return std::make_shared<HostExecutor>(); }

std::shared_ptr<Executor> SetExecutor(std::shared_ptr<Executor> e) {
  std::lock_guard<std::mutex> l(gMu);
  auto old = Current();
  // Current never becomes null this way, so running a command needs no check.
  Current() = e ? std::move(e) : DefaultExecutor();
  return old;
}

std::string ResolveProgram(const std::string& program) {
  if (program.find_first_of("\\/") == std::string::npos) {
    std::string sys = platform::SystemProgramPath(program);
    if (!sys.empty()) return sys;
  }
  return program;
}

Output ExecuteCommandWithTimeout(std::chrono::milliseconds limit, const std::string& program,
                                 const std::vector<std::string>& args) {
  if (limit.count() <= 0) limit = std::chrono::seconds(30);
  // Copied under the lock but run outside it: a long command does not block SetExecutor, and the
  // copy keeps a replaced executor alive until it returns.
  std::shared_ptr<Executor> ex;
  {
    std::lock_guard<std::mutex> l(gMu);
    ex = Current();
  }
  std::string path = ResolveProgram(program);
  Output out;
  if (auto c = CurrentCancel(); c && c->Fired()) {
    out.err = errs::Error("cancelled");
    return out;
  }
  Outcome o = ex->Run(path, args, limit);
  out.output = std::move(o.output);
  // The exit code comes last because it can still be 0 after a cancel, a failed start or a
  // timeout. Output gathered before that is kept.
  if (o.cancelled)
    out.err = errs::Error("cancelled");
  else if (!o.started)
    out.err = errs::Error("exec: \"" + program + "\": " + o.startError);
  else if (o.timedOut)
    out.err = errs::Error("timed out after " + LimitText(limit));
  else if (o.exitCode != 0)
    out.err = errs::Error("exit status " + std::to_string(o.exitCode));
  return out;
}

Output ExecuteCommand(const std::string& program, const std::vector<std::string>& args) {
  return ExecuteCommandWithTimeout(std::chrono::seconds(30), program, args);
}

}  // namespace cmds
