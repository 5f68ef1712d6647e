// The external proxy program for one connection of the external-core mode:
// found beside the core, configured with a fresh local SOCKS5 inbound and
// random credentials, started in its own process group, watched, stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/errs.h"
#include "pkg/ledger/ledger.h"
#include "pkg/lifecycle/wait_group.h"

namespace thirdparty {

struct Config {
  std::string Endpoint;  // the share link, trimmed
};

struct LocalSocks {
  std::string Endpoint;  // "socks5://127.0.0.1:<port>"
  std::string User;      // 16 base64url characters
  std::string Password;  // 24 base64url characters
};

// The program's exit: no error for exit status 0.
struct ExitResult {
  errs::Error err;
};

// Room for one exit result, delivered once.
class ExitQueue {
 public:
  void Put(ExitResult r);
  // The result, when it arrives within limit.
  std::optional<ExitResult> Wait(std::chrono::milliseconds limit);
  std::optional<ExitResult> TryTake() { return Wait(std::chrono::milliseconds(0)); }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitResult> r_ GUARDED_BY(mu_);
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static errs::Result<std::shared_ptr<Service>> NewService(const std::string& endpoint);

  errs::Error Start();
  void Stop();  // idempotent; removes the folder in every case

  std::string TraceID();
  LocalSocks GetLocalSocks();
  std::string RemoteIP();
  std::shared_ptr<ExitQueue> Done();
  bool Stopped();

  explicit Service(Config cfg, std::string traceID);
  ~Service();

 private:
  // Whether the node's server takes a TCP connection (before any route of
  // the mode exists, so over the physical network).
  errs::Error checkServer(const std::string& link, const std::string& ip, const std::string& trace);
  errs::Error waitReady(int port, const std::string& user, const std::string& password, int pid);
  bool stopRequested();
  // Ends the program (stop request, 2 s, forced kill, 3 s) and removes its
  // folder; true when it was reaped meanwhile.
  bool terminate(int pid, std::shared_ptr<ExitQueue> q, const std::string& dir, const std::string& trace,
                 std::chrono::steady_clock::time_point begin);
  static void forget(const std::string& ledgerId);

  base::Mutex mu_;
  Config cfg_;
  std::string traceID_;
  std::string binaryPath_ GUARDED_BY(mu_);
  std::string workDir_ GUARDED_BY(mu_);
  std::string configPath_ GUARDED_BY(mu_);
  int pid_ GUARDED_BY(mu_) = 0;  // the running program; 0 once Stop took it
  std::shared_ptr<ExitQueue> waitCh_ GUARDED_BY(mu_);
  std::shared_ptr<ExitQueue> doneCh_ GUARDED_BY(mu_);
  LocalSocks local_ GUARDED_BY(mu_);
  std::string remoteIP_ GUARDED_BY(mu_);
  std::string remoteHost_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;   // the program ended (set before it is reaped)
  std::string ledgerId_ GUARDED_BY(mu_);  // the ledger owner of the running program
  // The program's pipe readers and its waiter.
  std::shared_ptr<utils::WaitGroup> threads_ = std::make_shared<utils::WaitGroup>();
};

// The ledger owner kind of one program start, and the undo of a dead one:
// the ledger ends the program, the undo removes its folder.
inline constexpr const char* kLedgerKind = "thirdparty";
ledger::Undo ThirdPartyUndo();

// "tp-" and six base64url characters (the prefix is the argument).
std::string newTraceID(const std::string& prefix);
std::string randomToken(size_t bytes);

// The program: BRIMO_SING_BOX, else "sing-box.exe" / "singbox.exe" beside the
// core, in its "Cmd" folder or in "../Resources/Cmd". Never the working
// directory or the search path: the core runs with administrator rights and
// would start whatever program was planted there.
errs::Result<std::string> findSingBoxBinary();

// The server's IPv4 address: a literal, or a name looked up within 4 s.
errs::Result<std::string> resolveRemoteIPv4(const std::string& host);

// Removes the folders that an earlier run of the core left behind (they hold
// node secrets and inbound credentials).
void RemoveStaleWorkDirs();

// The process that listens on 127.0.0.1:port, if any (what the platform's
// TCP table reports as the owner).
std::optional<int> ListenerOwner(int port);
// pid and all its descendants.
std::vector<int> ProcessTree(int pid);

}  // namespace thirdparty
