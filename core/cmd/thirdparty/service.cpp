/*
 * Runs sing-box as a child process for one share link and keeps its start, readiness and end in
 * step across threads. Start picks a free loopback port, resolves and dials the node's server,
 * records folder and program in the ledger, writes the config, spawns the program and probes its
 * SOCKS5 port. A waiter thread reaps the program and hands its exit to two queues, one for Start
 * and Stop, one for the caller of Done. State shared by these threads is guarded by mu_, and
 * stopped_ never returns to false, so a stopped service cannot be started again.
 */
#include "cmd/thirdparty/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "cmd/thirdparty/share_link.h"
#include "cmd/thirdparty/process.h"
#include "base/dial.h"
#include "base/unique_fd.h"
#include "pkg/elog/elog.h"
#include "pkg/ledger/ledger.h"
#include "base/settings.h"
#include "pkg/cmds/cmds.h"
#include "pkg/lifecycle/run_with_deadline.h"
#include "base/strs.h"
#include "base/base64.h"

namespace thirdparty {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The timed steps of Start add up: 4 s for the lookup, 3 s for the server check and 4 s for
// readiness, so about 11 s before it gives up.
constexpr milliseconds kResolveLimit{4000};
constexpr milliseconds kReadyLimit{4000};
constexpr milliseconds kRetryPause{100};
constexpr milliseconds kGraceful{2000};
// Used twice by Stop: for the exit after a forced kill, then for the threads to end. The worst
// case is about 2 + 3 + 3 = 8 s.
constexpr milliseconds kAfterKill{3000};
constexpr milliseconds kServerCheckLimit{3000};

using strs::Trim;

// No padding: n bytes give n * 8 / 6 characters, rounded up, so 4 bytes give 6 and 12 bytes give
// 16.
std::string Base64Url(const unsigned char* b, size_t n) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(b), n), base64::Alphabet::kUrl, false);
}

// One TCP connect to ip:port within limit, given up early when stop says
// so; the connection is closed at once.
errs::Error DialCheck(const std::string& ip, int port, milliseconds limit,
                      const std::function<bool()>& stop) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return errs::Error("invalid address");
  // DialTcp takes the generic address storage, so the IPv4 address is copied into it.
  sockaddr_storage ss{};
  std::memcpy(&ss, &sa, sizeof sa);
  base::DialOptions opt;
  opt.stop = stop;
  // The error that a dial ended by stop reports, in place of a network error.
  opt.stoppedError = errs::Error("third-party proxy already stopped");
  auto fd = base::DialTcp(ss, Clock::now() + limit, opt);
  return fd.ok() ? errs::Error() : fd.error();
}

std::string NowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Elapsed time for the log: 850 ms prints as "850ms", 1500 ms as "1.5s".
std::string Cost(Clock::time_point since) {
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
  std::ostringstream o;
  if (ms < 1000)
    o << ms << "ms";
  else
    o << (double(ms) / 1000.0) << "s";
  return o.str();
}

// The program's output: one log entry per chunk, trimmed.
void LogChunk(const std::string& traceID, const char* name, std::string_view chunk) {
  std::string text = Trim(chunk);
  if (!text.empty()) elog::Info("sing-box trace=" + traceID + " " + name + ": " + text);
}

// Owns fd and closes it at the end. It must keep reading while the program runs: a full pipe would
// block the program in its next write.
void ReadStream(int fd, std::string traceID, const char* name) {
  base::UniqueFd stream(fd);
  // One read gives at most 64 KiB and knows nothing of lines, so a long line may be split over two
  // log entries.
  std::string buf(65536, '\0');
  while (true) {
    ssize_t n = ::read(stream.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 means that every holder of the write end has closed it, descendants of the program
    // included.
    if (n <= 0) break;
    LogChunk(traceID, name, std::string_view(buf.data(), size_t(n)));
  }
}

}  // namespace

// ---- exit queue -------------------------------------------------------------

void ExitQueue::Put(ExitResult r) {
  // A result that nobody has taken yet is overwritten; the waiter thread puts just one into each
  // queue.
  base::MutexLock l(mu_);
  r_ = std::move(r);
  cv_.notify_all();
}

// Takes the result out, so a second Wait on the same queue finds nothing. A limit of 0 only looks,
// which is how TryTake works.
std::optional<ExitResult> ExitQueue::Wait(milliseconds limit) {
  base::UniqueLock l(mu_);
  cv_.wait_for(l.native(), limit, [&] {
    // The condition variable calls this with the lock held, which the static lock analysis cannot
    // see for itself.
    mu_.AssertHeld();
    return r_.has_value();
  });
  if (!r_) return std::nullopt;
  auto r = std::move(r_);
  // Moving from an optional leaves it engaged; without the reset the next Wait would return an
  // emptied result.
  r_.reset();
  return r;
}

// ---- helpers ----------------------------------------------------------------

std::string randomToken(size_t bytes) {
  // Encoded without padding, 12 bytes become 16 characters and 18 bytes become 24.
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), int(bytes)) != 1) return NowNanos();
  return Base64Url(b.data(), b.size());
}

// The prefix "tp" gives "tp-" and six characters, since 4 bytes are 32 bits at 6 bits per
// character.
std::string newTraceID(const std::string& prefix) {
  unsigned char b[4];
  if (RAND_bytes(b, 4) != 1) return prefix + "-" + NowNanos();
  return prefix + "-" + Base64Url(b, 4);
}

// Collects candidate paths in order of preference and returns the first that exists and is not a
// directory. The environment setting goes first and so wins over the folders around the core.
errs::Result<std::string> findSingBoxBinary() {
  std::vector<std::string> cands;
  auto add = [&](const fs::path& p) {
    // Normalised as text only, without touching the disk: "/opt/app/../Resources/Cmd" becomes
    // "/opt/Resources/Cmd". Equal paths are then searched and reported once.
    std::string s = p.lexically_normal().string();
    if (std::find(cands.begin(), cands.end(), s) == cands.end()) cands.push_back(s);
  };
  std::string env = Trim(settings::Get("BRIMO_SING_BOX", ""));
  if (!env.empty()) add(env);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the environment setting is the only candidate left.
  if (!ec) {
    fs::path dir = self.parent_path();
    // Symbolic links in the folder are resolved first, so that ".." below means the parent of the
    // real folder. On failure the unresolved folder is used.
    fs::path real = fs::canonical(dir, ec);
    if (!ec) dir = real;
    for (const char* name : {"sing-box.exe", "singbox.exe"}) {
      add(dir / name);
      add(dir / "Cmd" / name);
      add(dir / ".." / "Resources" / "Cmd" / name);
    }
  }
  for (auto& c : cands) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  std::string all;
  for (auto& c : cands) all += (all.empty() ? "" : ",") + c;
  return errs::Error("sing-box binary not found, searched=" + all);
}

// Literals are answered at once; only a name costs a lookup. The result is always dotted IPv4 text
// or an error.
errs::Result<std::string> resolveRemoteIPv4(const std::string& raw) {
  std::string host = Trim(raw);
  if (host.empty()) return errs::Error("proxy host is empty");
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return host;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      char b[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a6.s6_addr + 12, b, sizeof b);
      return std::string(b);
    }
    return errs::Error("proxy host only supports IPv4 for desktop TUN: " + host);
  }
  // getaddrinfo has no time limit of its own: it runs on a thread that may
  // outlive the wait.
  auto r = utils::RunWithDeadline<errs::Result<std::string>>(
      [host]() -> errs::Result<std::string> {
        // The host is captured by value because this may still run after the caller has returned.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0)
          return errs::Error("resolve proxy host " + host + ": lookup " + host + ": " + gai_strerror(rc));
        // Stands unless the loop finds an IPv4 entry; the first one found wins.
        errs::Result<std::string> out = errs::Error("resolve proxy host " + host + ": no IPv4 address");
        for (auto* p = res; p; p = p->ai_next)
          if (p->ai_family == AF_INET) {
            char b[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, b, sizeof b);
            out = std::string(b);
            break;
          }
        // The list is freed after the address has been copied out as text.
        freeaddrinfo(res);
        return out;
      },
      kResolveLimit);
  // An empty r means that the limit passed. A lookup that failed in time is a filled r holding its
  // own error, returned below.
  if (!r)
    return errs::Error("resolve proxy host " + host + ": lookup " + host + ": i/o timeout", errs::kTimeout);
  return *r;
}

// ---- service ----------------------------------------------------------------

Service::Service(Config cfg, std::string traceID) : cfg_(std::move(cfg)), traceID_(std::move(traceID)) {}

// Checks the link and makes a service with a new trace ID; no program, folder or ledger record
// exists until Start.
errs::Result<std::shared_ptr<Service>> Service::NewService(const std::string& endpoint) {
  std::string link = Trim(endpoint);
  if (link.empty()) return errs::Error("proxy endpoint is empty");
  if (!IsEndpoint(link)) return errs::Error("unsupported proxy protocol: " + endpointScheme(link));
  return std::make_shared<Service>(Config{link}, newTraceID("tp"));
}

std::string Service::TraceID() {
  base::MutexLock l(mu_);
  return traceID_;
}
LocalSocks Service::GetLocalSocks() {
  base::MutexLock l(mu_);
  return local_;
}
std::string Service::RemoteIP() {
  base::MutexLock l(mu_);
  return remoteIP_;
}
std::shared_ptr<ExitQueue> Service::Done() {
  base::MutexLock l(mu_);
  return doneCh_;
}
bool Service::Stopped() {
  base::MutexLock l(mu_);
  return stopped_;
}

// The waiter thread holds a reference, so this cannot run before that thread is done with the
// service. Stop clears ledgerId_, so after a Stop there is nothing to release here.
Service::~Service() {
  // Gone without a stop: a program it left is residue from now on.
  if (!ledgerId_.empty()) ledger::Ledger::Release(ledgerId_);
}

// Start asks this between its slow steps, and the server dial uses it as its stop condition.
bool Service::stopRequested() {
  base::MutexLock l(mu_);
  return stopped_;
}

// Deletes the record and gives up the ownership of it. The ownership is released even if the
// delete fails.
void Service::forget(const std::string& id) {
  if (id.empty()) return;
  if (auto e = ledger::Ledger::Default()->Remove(id)) elog::Warn("third-party ledger write fail: ", e);
  ledger::Ledger::Release(id);
}

// Returns no error only once the SOCKS5 port answers. A failure before the spawn leaves started_
// false, so another Start is allowed; after the spawn, a failed wait for readiness ends in Stop,
// which is final.
errs::Error Service::Start() {
  std::string link, trace;
  {
    // Copied under the lock, then used without it: holding mu_ through the slow steps would block
    // Stop.
    base::MutexLock l(mu_);
    if (started_) return errs::Error("third-party proxy already started");
    if (stopped_) return errs::Error("third-party proxy already stopped");
    link = cfg_.Endpoint;
    trace = traceID_;
  }
  // A Stop while this runs makes it give up at its next step.
  errs::Error stoppedErr("third-party proxy already stopped");
  // Once per process, at the first Start that gets here: folders of earlier runs are removed and
  // the cleanup at normal exit is registered.
  static std::once_flag once;
  std::call_once(once, [] {
    RemoveStaleWorkDirs();
    std::atexit(RemoveLiveDirs);
  });
  std::string scheme = endpointScheme(link);
  auto bin = findSingBoxBinary();
  if (!bin.ok()) return bin.error();
  elog::Infof("third-party start trace=%s scheme=%s binary=%s", trace, scheme, bin.value());

  int port = 0;
  {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into sa.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errs::Error(std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
      return errs::Error(std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno));
    // Closed before the spawn, because the program must bind this port itself. The port is not
    // reserved meanwhile, which is one reason why ProbeSocks is given the pid and checks who is
    // listening.
    fd.reset();
    port = ntohs(sa.sin_port);
    if (port == 0) return errs::Error("unexpected local tcp addr");
  }
  std::string user = randomToken(12), password = randomToken(18);

  auto host = RemoteHost(link);
  if (!host.ok()) return host.error();
  elog::Infof("third-party resolve start trace=%s host=%s localPort=%d", trace, host.value(), port);
  auto ip = resolveRemoteIPv4(host.value());
  if (!ip.ok()) return ip.error();
  elog::Infof("third-party resolve ok trace=%s host=%s ip=%s", trace, host.value(), ip.value());
  if (stopRequested()) return stoppedErr;
  // The program reports ready whether or not the node's server answers: a
  // dead server would pass for a connection that carries nothing.
  // A Stop ends the check too: that is the stop, not an unreachable server.
  if (auto e = checkServer(link, ip.value(), trace)) return stopRequested() ? stoppedErr : e;
  if (stopRequested()) return stoppedErr;

  auto doc = buildSingBoxConfigWithServer(link, port, user, password, ip.value());
  if (!doc.ok()) return doc.error();
  // Built again only to look at the TLS settings and warn; an error here does not end the start.
  if (auto ob = buildOutbound(link); ob.ok()) {
    // The type is checked before value() is called, which throws on anything but a JSON object.
    auto tls = ob->find("tls");
    if (tls != ob->end() && tls->is_object() && tls->value("insecure", false))
      elog::Warnf("third-party node tls certificate check disabled trace=%s", trace);
  }

  auto dir = MakeWorkDir();
  if (!dir.ok()) return dir.error();
  // Tracked from the moment it exists, so that a normal exit of the core removes it whatever
  // happens below.
  TrackDir(dir.value(), true);
  std::string cfgPath = dir.value() + "/config.json";
  // The folder and the program are in the ledger before they exist: a core
  // killed from here on leaves the next start what to end and remove.
  std::string id = ledger::Ledger::Open();
  // SpawnProgram makes it the leader of a process group of its own.
  ledger::Child child{0, 0, bin.value(), cfgPath, dir.value(), true};
  // For failures before a program runs: removes the folder, ends its tracking and drops the ledger
  // record. Once the spawn has succeeded, terminate and Stop do this work, as there is a process
  // to end first.
  auto undoStart = [&] {
    RemoveDir(dir.value());
    TrackDir(dir.value(), false);
    forget(id);
  };
  // Unrecorded, the program could outlive a crash: it is not started.
  if (auto e = ledger::Ledger::Default()->Update(id, kLedgerKind,
                                                 [&](ledger::Owner& o) { o.children = {child}; })) {
    elog::Error("third-party ledger write fail: ", e);
    undoStart();
    return e;
  }
  if (auto e = WriteConfig(cfgPath, doc.value())) {
    undoStart();
    return e;
  }
  elog::Infof("third-party config written trace=%s path=%s workDir=%s", trace, cfgPath, dir.value());
  // The last look before the spawn. A Stop that comes after it is caught by late below.
  if (stopRequested()) {
    undoStart();
    return stoppedErr;
  }

  auto sp = SpawnProgram(bin.value(), {"run", "-c", cfgPath});
  if (!sp.ok()) {
    undoStart();
    return errs::Error("start sing-box: " + sp.error().Text());
  }
  int pid = sp->pid;
  child.pid = pid;
  // The start time goes with the pid because pids are reused: together they name this program. 0
  // is stored when it cannot be read.
  child.start = ledger::StartTime(pid).value_or(0);
  // Only a warning: the program runs already, and the earlier record still names its binary,
  // config and folder.
  if (auto e =
          ledger::Ledger::Default()->Update(id, kLedgerKind, [&](ledger::Owner& o) { o.children = {child}; }))
    elog::Warn("third-party ledger write fail: ", e);
  elog::Infof("third-party process started trace=%s pid=%d localPort=%d remoteHost=%s remoteIP=%s", trace,
              pid, port, host.value(), ip.value());
  // The readers and the waiter end with the program; Stop waits for them
  // once it is gone.
  utils::WaitGroup::Go(threads_, [fd = sp->out, trace] { ReadStream(fd, trace, "stdout"); });
  utils::WaitGroup::Go(threads_, [fd = sp->err, trace] { ReadStream(fd, trace, "stderr"); });

  // Two queues because a result can be taken only once: Start or Stop takes from waitQ, the caller
  // of Done from doneQ.
  auto waitQ = std::make_shared<ExitQueue>(), doneQ = std::make_shared<ExitQueue>();
  bool late = false;  // a Stop came while the program was being started
  {
    base::MutexLock l(mu_);
    binaryPath_ = bin.value();
    workDir_ = dir.value();
    configPath_ = cfgPath;
    waitCh_ = waitQ;
    doneCh_ = doneQ;
    local_ = LocalSocks{"socks5://127.0.0.1:" + std::to_string(port), user, password};
    remoteHost_ = host.value();
    remoteIP_ = ip.value();
    started_ = true;
    // Read under the same lock that publishes the pid. Either Stop finds pid_ and ends the
    // program, or it came first and late tells this start to do so; neither order leaves the
    // program running unattended.
    late = stopped_;
    if (!late) {
      pid_ = pid;
      ledgerId_ = id;
    }
  }
  // Holds the service: the count it is in is kept by the thread itself.
  utils::WaitGroup::Go(threads_, [self = shared_from_this(), pid, waitQ, doneQ, trace] {
    // Seen before it is reaped: until the flag is set under mu_, the pid
    // still names this program and Stop may signal it.
    siginfo_t info{};
    // WNOWAIT leaves the exited program as a zombie, so its pid cannot be reused until the waitpid
    // below. An interrupted call is repeated.
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      base::MutexLock l(self->mu_);
      self->exited_ = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ExitResult r{ExitError(status)};
    // After a Stop the exit is expected, and terminate removes the folder. Otherwise it is logged
    // as an error and the folder is removed here.
    if (self->Stopped()) {
      elog::Infof("third-party process exited trace=%s pid=%d stopped=true err=%v", trace, pid, r.err);
    } else {
      elog::Errorf("third-party process exited trace=%s pid=%d stopped=false err=%v", trace, pid, r.err);
      // The program is gone: its credentials and the node's secrets go too.
      std::string dir;
      {
        base::MutexLock l(self->mu_);
        dir = self->workDir_;
      }
      RemoveDir(dir);
    }
    // Put last, so whoever gets the result of an unexpected exit finds the folder already dealt
    // with.
    waitQ->Put(r);
    doneQ->Put(r);
  });

  if (late) {
    // That Stop found no program: this start ends what it started.
    terminate(pid, waitQ, dir.value(), trace, Clock::now());
    forget(id);
    return stoppedErr;
  }
  // Stop does the whole cleanup: it ends the program if it still runs, removes the folder and
  // settles the ledger record.
  if (auto e = waitReady(port, user, password, pid)) {
    Stop();
    return e;
  }
  elog::Infof("third-party proxy started trace=%s scheme=%s local=%s remoteHost=%s remoteIP=%s binary=%s",
              trace, scheme, "socks5://127.0.0.1:" + std::to_string(port), host.value(), ip.value(),
              bin.value());
  return {};
}

// Connects to the resolved address on the port of the outbound built from the link, then closes;
// it sends no data of its own.
errs::Error Service::checkServer(const std::string& link, const std::string& ip, const std::string& trace) {
  auto ob = buildOutbound(link);
  if (!ob.ok()) return ob.error();
  auto sp = ob->find("server_port");
  // A missing or non-integer port becomes 0, which the range check below refuses.
  int port = sp != ob->end() && sp->is_number_integer() ? sp->get<int>() : 0;
  if (port <= 0 || port > 65535) return errs::Error("proxy server port is invalid");
  std::string addr = ip + ":" + std::to_string(port);
  auto begin = Clock::now();
  // Polled during the dial, so a Stop need not wait for the full 3 s.
  errs::Error err = DialCheck(ip, port, kServerCheckLimit, [this] { return stopRequested(); });
  if (err) {
    elog::Errorf("third-party server check fail trace=%s server=%s cost=%s err=%v", trace, addr, Cost(begin),
                 err);
    return errs::Error("third-party server unreachable: dial tcp " + addr + ": " + err.Text());
  }
  elog::Infof("third-party server check ok trace=%s server=%s cost=%s", trace, addr, Cost(begin));
  return {};
}

// Tries about every 100 ms until the probe succeeds, the program exits, a Stop comes or the limit
// passes. The limit is checked after a try, so at least one probe is made and the last may end
// somewhat past 4 s.
errs::Error Service::waitReady(int port, const std::string& user, const std::string& password, int pid) {
  auto begin = Clock::now();
  auto deadline = begin + kReadyLimit;
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string trace = TraceID();
  errs::Error last;
  for (int attempts = 1;; ++attempts) {
    std::shared_ptr<ExitQueue> q;
    {
      base::MutexLock l(mu_);
      // A Stop has ended the program: no reason to wait any longer.
      if (stopped_) return errs::Error("third-party proxy already stopped");
      q = waitCh_;
    }
    if (q) {
      // Looks without waiting, so a program that fails at once, say on its config, is reported
      // with its exit error and not as a timeout.
      if (auto r = q->TryTake()) {
        {
          base::MutexLock l(mu_);
          // The one result has been taken. With the queue left in place, the Stop that follows
          // would wait 2 s and then 3 s for an exit that cannot come again; without it, terminate
          // skips straight to the folder.
          if (waitCh_ == q) waitCh_.reset();
        }
        return errs::Error("sing-box exited before ready: " +
                           (r->err ? r->err.Text() : std::string("sing-box exited")));
      }
    }
    last = ProbeSocks(port, user, password, pid);
    if (!last) {
      elog::Infof("third-party local socks ready trace=%s addr=%s attempts=%d cost=%s", trace, addr, attempts,
                  Cost(begin));
      return {};
    }
    if (Clock::now() >= deadline) {
      elog::Errorf("third-party local socks not ready trace=%s addr=%s attempts=%d cost=%s err=%v", trace,
                   addr, attempts, Cost(begin), last);
      return errs::Error("sing-box local socks not ready: " + last.Text());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Call it without mu_ held: it locks mu_ itself, and the waiter needs that lock before it can
// deliver the exit. The time begin serves only the log. With pid 0 or no queue it just removes the
// folder and returns false.
bool Service::terminate(int pid, std::shared_ptr<ExitQueue> q, const std::string& dir,
                        const std::string& trace, Clock::time_point begin) {
  bool reaped = false;
  if (pid > 0 && q) {
    {
      // Once reaped, the pid may belong to another process by now.
      base::MutexLock l(mu_);
      // The waiter sets exited_ under this lock before it reaps, so while the flag is false the
      // pid still belongs to the program.
      if (!exited_) ::kill(pid, SIGINT);
    }
    if (auto r = q->Wait(kGraceful)) {
      reaped = true;
      elog::Infof("third-party stop graceful trace=%s err=%v cost=%s", trace, r->err, Cost(begin));
    } else {
      elog::Warn("third-party stop graceful timeout trace=" + trace + " after=2s");
      // A failed kill is logged and the wait goes on, since the program may still end by itself.
      if (auto e = killProcessTree(pid))
        elog::Warn("stop third-party proxy force kill fail trace=" + trace + " err=" + e.Text());
      auto killed = Clock::now();
      if (auto r2 = q->Wait(kAfterKill)) {
        reaped = true;
        elog::Infof("third-party stop killed trace=%s err=%v cost=%s", trace, r2->err, Cost(killed));
      } else {
        elog::Warn("stop third-party proxy wait timeout after force kill trace=" + trace);
      }
    }
  }
  // Done whether or not the program was reaped, because the folder holds the config with its
  // credentials.
  if (!dir.empty()) {
    RemoveDir(dir);
    TrackDir(dir, false);
  }
  return reaped;
}

// Takes over pid, queue and ledger id under the lock, then works without it. A second call returns
// at once, perhaps while the first is still waiting.
void Service::Stop() {
  auto begin = Clock::now();
  int pid = 0;
  std::shared_ptr<ExitQueue> q;
  std::string dir, trace, id;
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    pid = pid_;
    q = waitCh_;
    dir = workDir_;
    trace = traceID_;
    id = ledgerId_;
    // Cleared so that no one else acts on them: this call alone now ends the program, and the
    // destructor will not release the record a second time.
    pid_ = 0;
    waitCh_.reset();
    ledgerId_.clear();
  }
  elog::Infof("third-party stop start trace=%s hasProcess=%t workDir=%s", trace, pid > 0, dir);
  // Reaped: its pipes are at their end, so its threads are ending too (a
  // descendant still holding a pipe gets the limit).
  if (terminate(pid, q, dir, trace, begin) && !threads_->WaitFor(kAfterKill))
    elog::Warn("third-party stop readers still running trace=" + trace);
  // The program may outlive every wait above: the record stays for the
  // repair unless it is gone.
  if (!id.empty()) {
    auto o = ledger::Ledger::Default()->Find(id);
    // True for a record that is missing or has no children; otherwise each recorded pid and start
    // time must no longer be running. If one is, the record is released but kept.
    bool gone = !o || std::all_of(o->children.begin(), o->children.end(), [](const ledger::Child& c) {
      return !ledger::Running({c.pid, c.start});
    });
    if (gone)
      forget(id);
    else
      ledger::Ledger::Release(id);
  }
  elog::Infof("third-party stop done trace=%s cost=%s", trace, Cost(begin));
}

// Cleans up after an owner that is dead. The folder path comes from a stored record, so it is
// removed only if RemovableDir accepts it for the temp root and our prefix.
ledger::Undo ThirdPartyUndo() {
  return [](const ledger::Owner& o) {
    // The ledger has ended the program; its folder holds the node's secrets.
    for (auto& c : o.children)
      if (ledger::RemovableDir(c.dir, TempRoot(), kWorkDirPrefix)) RemoveDir(c.dir);
    // Reports success even when a folder was skipped.
    return true;
  };
}

}  // namespace thirdparty
