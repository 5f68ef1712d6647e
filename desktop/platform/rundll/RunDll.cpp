// The run.dll stand-in: see RunDll.h for what each export does and how tests
// steer it. It never touches processes it cannot identify as the core (its
// own pid file, or the listener of the control port, named brimocore.exe).
#include "platform/rundll/RunDll.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "platform/host.h"

namespace {

// Also compared with /proc/<pid>/comm, which the kernel cuts to 15 characters; these 13 fit, while
// a name longer than 15 would not match in IsCore.
constexpr const char* kCoreProgram = "brimocore.exe";
constexpr const char* kTapComponent = "tap0901";

// Asks the dynamic loader which file holds RunServer and cuts off the file name. Falls back to "."
// when the lookup fails or the path has no slash. The default trace, pid and host state paths are
// built on this folder.
std::string LibDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&RunServer), &info) == 0 || !info.dli_fname) return ".";
  std::string p = info.dli_fname;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// An unset variable and an empty one look the same to callers, so setting one to "" selects the
// default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A setting as the core installed beside this library reads it.
std::string CoreSetting(std::string_view key, const std::string& def) {
  return settings::GetFor(LibDir(), key, def);
}

// atoi turns text such as "abc" into 0, so this and an out-of-range value such as 70000 both end
// at 35999.
int ControlPort() {
  int port = std::atoi(CoreSetting(settings::kControlPort, "35999").c_str());
  return port > 0 && port < 65536 ? port : 35999;
}

std::string HostStatePath() {
  return CoreSetting(settings::kHostStateFile, LibDir() + "/winhost-state.json");
}

// The port is part of the name, so cores with different control ports can share a state folder
// without overwriting each other's record, for example brimocore-35999.pid.
std::string PidFile() {
  std::string dir = Env("BRIMO_RUNDLL_STATE_DIR");
  if (dir.empty()) dir = LibDir();
  return dir + "/brimocore-" + std::to_string(ControlPort()) + ".pid";
}

// ---- trace ------------------------------------------------------------------

void Trace(const char* what, const char* name, const std::string& detail) {
  std::string path = Env("BRIMO_RUNDLL_TRACE");
  if (path.empty()) path = LibDir() + "/run.dll.trace";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string line = std::to_string(ms) + " " + std::to_string(getpid()) + " " +
                     std::to_string(long(syscall(SYS_gettid))) + " " + what + " " + name + " " + detail +
                     "\n";
  // O_APPEND puts each write at the current end of the file, also when several processes share it.
  // A trace that cannot be opened is dropped and leaves the call's own result unchanged.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());  // one write: lines of several threads never interleave
  ::close(fd);
}

// ---- switches -----------------------------------------------------------------

struct Switch {
  // value is filled for kReturn only; kNone lets the real work run.
  enum Kind { kNone, kFail, kReturn } kind = kNone;
  std::string value;
};

// Reads BRIMO_RUNDLL_FAULT_<name>; a hang runs here, before the work.
Switch TakeSwitch(const char* name) {
  // "hang" never returns from here. "hang:250" sleeps 250 ms and still yields kNone, so the real
  // work follows late; any unknown text also yields kNone.
  std::string v = Env(("BRIMO_RUNDLL_FAULT_" + std::string(name)).c_str());
  Switch s;
  if (v == "fail") {
    s.kind = Switch::kFail;
  } else if (v.rfind("return:", 0) == 0) {
    s.kind = Switch::kReturn;
    s.value = v.substr(7);
  } else if (v == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else if (v.rfind("hang:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(v.c_str() + 5)));
  }
  return s;
}

// The "enter" line is written before the switch is read, so a hanging call shows as an "enter"
// without its "leave". work() is evaluated in the last branch only: "fail" gives -1 and "return:2"
// gives 2 without touching anything.
template <class Work>
int32_t IntCall(const char* name, const std::string& arg, Work work) {
  Trace("enter", name, arg);
  Switch sw = TakeSwitch(name);
  int32_t r = sw.kind == Switch::kFail     ? -1
              : sw.kind == Switch::kReturn ? int32_t(std::atol(sw.value.c_str()))
                                           : work();
  Trace("leave", name, std::to_string(r));
  return r;
}

// Text counterpart of IntCall. The returned pointer refers to the thread's buffer, so the caller
// must not free it and must copy the text to keep it past a later call.
template <class Work>
const char* TextCall(const char* name, const std::string& arg, Work work) {
  // Each export passes its own lambda type and so gets its own instantiation, with one buffer per
  // thread.
  thread_local std::string result;
  Trace("enter", name, arg);
  Switch sw = TakeSwitch(name);
  if (sw.kind == Switch::kFail) {
    result = std::string(name) + " failed.\r\n";
  } else if (sw.kind == Switch::kReturn) {
    result = sw.value;
  } else {
    result = work();
  }
  // Only the traced copy is flattened, to keep one trace line per event: "a\r\nb" is logged as "a
  // |b", while the caller gets the original line breaks.
  std::string oneLine = result;
  std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
  std::replace(oneLine.begin(), oneLine.end(), '\n', '|');
  Trace("leave", name, oneLine);
  return result.c_str();
}

// ---- processes ------------------------------------------------------------------

std::string ProcessName(pid_t pid) {
  // If the process has ended, the name stays empty and so matches no program.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// One plain read: std::ifstream throws when the process ends during the read.
bool Gone(pid_t pid) {
  // The stat line reads "pid (name) state ...". Zombies (Z) and dead entries (X) count as gone,
  // because a killed process stays listed until its parent reaps it, and KillCore would otherwise
  // wait for that.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buf, size_t(n));
  // The name may itself contain ')', so the last one is searched: in "42 (a) b) Z 1" the state is
  // the character two places after the second parenthesis.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// pid > 1 keeps out init as well as 0 and negative numbers, which kill() would apply to whole
// process groups. The name check covers a stale pid file whose number now belongs to another
// program.
bool IsCore(pid_t pid) { return pid > 1 && !Gone(pid) && ProcessName(pid) == kCoreProgram; }

// A missing file, unreadable number or ended process all give no value, so callers need not tell
// them apart.
std::optional<pid_t> RecordedCore() {
  std::ifstream in(PidFile());
  long pid = 0;
  if (in >> pid && IsCore(pid_t(pid))) return pid_t(pid);
  return std::nullopt;
}

// The process listening on 127.0.0.1:port (any address), found through its socket inode.
std::optional<pid_t> PortListener(int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  char want[8];
  // The table prints ports as four upper-case hex digits, so 35999 is searched as "8C9F".
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto colon = local.find(':');
    // State 0A is LISTEN; established connections on the same port must not count as the listener.
    if (st != "0A" || colon == std::string::npos || local.substr(colon + 1) != want) continue;
    std::string addr = local.substr(0, colon);
    if (addr == "0100007F" || addr == "00000000") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return std::nullopt;
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process folders, such as "self" or "net".
    if (!end || *end || pid <= 0) continue;
    std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    // The descriptors of another user's process may be unreadable; such a process is passed over,
    // so its listener stays unidentified.
    if (!fds) continue;
    while (dirent* fe = readdir(fds)) {
      char target[128];
      // readlinkat does not terminate the text, hence the byte kept back for the zero below.
      ssize_t n = readlinkat(dirfd(fds), fe->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (inodes.count(target)) {
        found = pid_t(pid);
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  return found;
}

// Gathers the core from two sources, the pid file and the control port's listener, since either
// alone may miss it; the set merges them when both name one process. The listener must also pass
// IsCore, so a foreign program on the port is left alone.
int32_t KillCore() {
  std::set<pid_t> targets;
  if (auto p = RecordedCore()) targets.insert(*p);
  if (auto p = PortListener(ControlPort()); p && IsCore(*p)) targets.insert(*p);
  // With no core left, a remaining pid file is stale and is removed.
  if (targets.empty()) {
    ::unlink(PidFile().c_str());
    return 0;
  }
  bool failed = false;
  for (pid_t pid : targets) {
    // ESRCH means the process ended between the lookup and the signal, which is the wanted
    // outcome.
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) failed = true;
  }
  // SIGKILL takes effect asynchronously, so this polls for up to 100 x 50 ms, about 5 seconds, and
  // stops as soon as every target is gone.
  for (int i = 0; i < 100; ++i) {
    bool all = std::all_of(targets.begin(), targets.end(), Gone);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::unlink(PidFile().c_str());
  if (failed || !std::all_of(targets.begin(), targets.end(), Gone)) return -1;
  return 1;
}

// Marks descriptors from 3 up to close at exec, so the core inherits none of the host program's
// files or sockets. They are marked and not closed, because StartCore's child still needs its pipe
// to report a failed exec.
void MarkAllCloexec() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  // The fallback for when the system call is absent or refused; the limit may be -1
  // (indeterminate) or huge, so the loop is capped.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Starts the core in a session of its own, not a child of the caller.
int32_t StartCore(const std::string& coreDir) {
  std::string program = coreDir + "/" + kCoreProgram;
  // Tested before any fork, so a missing or non-executable program gets its own result, -2.
  if (::access(program.c_str(), X_OK) != 0) return -2;
  std::string logPath = Env("BRIMO_RUNDLL_CORE_LOG");
  int pipefd[2];
  // The pipe carries the outcome back. With O_CLOEXEC a successful exec closes the child's write
  // end, which the caller sees as end of file.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t mid = ::fork();
  if (mid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (mid == 0) {
    ::setsid();
    // The second fork lets the middle process exit at once, so the core is re-parented and the
    // caller never has to reap it. The middle process reports the core's pid, or -1 if this fork
    // failed.
    pid_t child = ::fork();
    if (child != 0) {
      int32_t v = child > 0 ? int32_t(child) : -1;
      (void)!::write(pipefd[1], &v, sizeof v);
      ::_exit(0);
    }
    // The signal mask survives exec; without this reset the core would start with whatever signals
    // the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = logPath.empty() ? ::open("/dev/null", O_WRONLY)
                              : ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Runs after the dup2 calls so that the descriptors opened above are marked too; 0, 1 and 2
    // lie below its range and stay open for the core.
    MarkAllCloexec();
    if (::chdir(coreDir.c_str()) != 0) {
      // The core finds its files by its own path; a folder it cannot enter is no reason to stop.
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    // Reached only when execv failed, as success does not return.
    int32_t fail = -1;
    (void)!::write(pipefd[1], &fail, sizeof fail);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The caller's write end had to be closed first, or the second read below would never see end of
  // file. Waiting here reaps the middle process, which exits right after its write.
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The two writers may come in either order. If the failed exec's -1 arrives first it lands in
  // pid, and the pid <= 0 test still reports failure.
  int32_t pid = -1, after = 0;
  ssize_t n = ::read(pipefd[0], &pid, sizeof pid);
  // A second value means the exec failed; end of file means it ran.
  ssize_t m = ::read(pipefd[0], &after, sizeof after);
  ::close(pipefd[0]);
  if (n != sizeof pid || pid <= 0 || m > 0) return -1;
  // Recorded only once the exec is known to have worked; RecordedCore reads this number back.
  std::ofstream(PidFile(), std::ios::trunc) << pid << "\n";
  return pid;
}

// ---- port -----------------------------------------------------------------------

// 1: nothing listens; 2: "/time" answers 200; 0: it holds the port without answering.
int32_t ProbePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int32_t result = 0;
  // True only if a requested event arrived in time; a timeout, or an error without that event,
  // gives false.
  auto waitFor = [&](short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & events);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; another error means
    // that no connection was made.
    if (errno != EINPROGRESS) {
      ::close(fd);
      return 1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (!waitFor(POLLOUT, 1000)) {
      ::close(fd);
      return 0;  // a full backlog: held, not answering
    }
    // Becoming writable only says that the attempt has ended; SO_ERROR tells how, for example with
    // a refusal when nothing listens.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return 1;
    }
  }
  std::string req =
      "GET /time HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that has already closed into a send error; otherwise SIGPIPE could
  // end the whole host program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // 12 is the length of "HTTP/1.1 200". The status may come in pieces, so bytes are collected
    // until it is complete, the peer closes or 1.5 seconds have passed.
    while (got.size() < 12 && std::chrono::steady_clock::now() < deadline) {
      if (!waitFor(POLLIN, 100)) continue;
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got.rfind("HTTP/1.1 200", 0) == 0 || got.rfind("HTTP/1.0 200", 0) == 0) result = 2;
  }
  ::close(fd);
  return result;
}

// ---- simulated host -------------------------------------------------------------

std::vector<std::string> TapGuids(const platform::HostState& s) {
  // A key counts as a TAP adapter only if it has both values and the component id matches exactly;
  // the order follows the registry list.
  std::vector<std::string> guids;
  for (const auto& k : s.registry) {
    auto c = k.values.find("ComponentId");
    auto g = k.values.find("NetCfgInstanceId");
    if (c != k.values.end() && g != k.values.end() && c->second.str == kTapComponent)
      guids.push_back(g->second.str);
  }
  return guids;
}

// tolower is undefined for negative values, hence the cast to unsigned char.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Numbering starts at 2: with the plain name and "Local Area Connection 2" taken, the result is
// "Local Area Connection 3".
std::string FreeAlias(const platform::HostState& s) {
  std::string base = "Local Area Connection";
  if (!s.ByAlias(base)) return base;
  for (int n = 2;; ++n) {
    std::string a = base + " " + std::to_string(n);
    if (!s.ByAlias(a)) return a;
  }
}

// Repeatable: an existing TAP adapter is kept, and the text then merely lacks the "Device node
// created" line. The folder must exist, but the .inf path is only quoted in the text and not
// opened.
std::string InstallTapOn(const std::string& driverDir) {
  struct stat st {};
  if (driverDir.empty() || ::stat(driverDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "The driver folder " + driverDir + " was not found.\r\n";
  }
  platform::Host host(HostStatePath());
  const std::string inf = driverDir + "/OemVista.inf";
  bool created = host.Modify([&](platform::HostState& s) {
    if (!TapGuids(s).empty()) return false;
    std::mt19937 rng{std::random_device{}()};
    // The address is 00:ff followed by four random bytes, so several adapters are unlikely to
    // collide.
    std::vector<uint8_t> mac = {0x00, 0xff};
    for (int i = 0; i < 4; ++i) mac.push_back(uint8_t(rng()));
    platform::AddAdapter(s, FreeAlias(s), "TAP-Windows Adapter V9", kTapComponent, mac, 35);
    return true;
  });
  // Checked before created is used, so a change that was not stored is never reported as an
  // installation.
  if (host.LastError()) return "The host state could not be written: " + host.LastError().Text() + "\r\n";
  std::string out;
  if (created) out += "Device node created. Install is complete when drivers are installed...\r\n";
  out += "Updating drivers for " + std::string(kTapComponent) + " from " + inf + ".\r\n";
  out += "Drivers installed successfully.\r\n";
  return out;
}

std::string DelTapOn() {
  platform::Host host(HostStatePath());
  int removed = host.Modify([&](platform::HostState& s) {
    // The ids are copied out first, because the loop deletes from the registry they came from.
    std::vector<std::string> guids = TapGuids(s);
    for (const std::string& g : guids) {
      const std::string lg = Lower(g);
      if (platform::Interface* i = s.ByGuid(g)) {
        // Kept as a number because the entries tied to the interface are matched by it, and the
        // last erase removes the interface itself.
        uint32_t idx = i->index;
        s.RemoveRoutesOf(idx, platform::kAfInet);
        s.RemoveRoutesOf(idx, platform::kAfInet6);
        std::erase_if(s.neighbors, [&](const platform::Neighbor& n) { return n.ifIndex == idx; });
        std::erase_if(s.linkPeers, [&](const platform::LinkPeer& n) { return n.ifIndex == idx; });
        std::erase_if(s.interfaces, [&](const platform::Interface& x) { return x.index == idx; });
      }
      // Drops keys that name the adapter either in their value or within their path. Both sides
      // are lower-cased, as the spelling of an id may differ between places.
      std::erase_if(s.registry, [&](const platform::RegKey& k) {
        auto id = k.values.find("NetCfgInstanceId");
        if (id != k.values.end() && Lower(id->second.str) == lg) return true;
        return Lower(k.path).find(lg) != std::string::npos;
      });
    }
    return int(guids.size());
  });
  if (host.LastError()) return "The host state could not be written: " + host.LastError().Text() + "\r\n";
  if (removed == 0) return "No devices were removed.\r\n";
  std::string out;
  for (int i = 0; i < removed; ++i) {
    // Produces ROOT\NET\0000, ROOT\NET\0001 and so on; the number is the position in this removal,
    // not a stored device number.
    char dev[64];
    std::snprintf(dev, sizeof dev, "ROOT\\NET\\%04d", i);
    out += std::string(dev) + "                                            : Removed\r\n";
  }
  return out + std::to_string(removed) + " device(s) were removed.\r\n";
}

// Marked maybe_unused because BRIMO_RUNDLL_WITHOUT_LOOPBACK_REPAIR compiles out its only caller.
[[maybe_unused]] int32_t RepairLoopbackOn() {
  platform::Host host(HostStatePath());
  int changes = host.Modify([](platform::HostState& s) {
    const platform::Interface* lo = s.Loopback();
    if (!lo) return -1;
    const uint32_t idx = lo->index;
    const size_t before = s.routes.size();
    // Removes IPv4 routes into 127.x.x.x that use another interface or go through a gateway;
    // correct ones stay and are not counted.
    std::erase_if(s.routes, [&](const platform::Route& r) {
      return r.dest.addr.Is4() && r.dest.addr.b[0] == 127 && (r.ifIndex != idx || !r.nextHop.IsUnspecified());
    });
    int n = int(before - s.routes.size());
    // Adds what is missing. With the /8 on a wrong interface and no /32, the result is 1 removal +
    // 2 additions = 3; running it again gives 0.
    for (const char* p : {"127.0.0.0/8", "127.0.0.1/32"}) {
      auto pre = *platform::IpPrefix::Parse(p);
      bool have = std::any_of(s.routes.begin(), s.routes.end(), [&](const platform::Route& r) {
        return r.ifIndex == idx && r.dest == pre && r.nextHop.IsUnspecified();
      });
      if (have) continue;
      platform::Route r;
      r.dest = pre;
      r.nextHop = platform::IpAddr::Any(platform::kAfInet);
      r.ifIndex = idx;
      r.metric = 1;
      s.routes.push_back(r);
      ++n;
    }
    return n;
  });
  return host.LastError() ? -1 : changes;
}

int32_t ReservePortOn(int port) {
  if (port <= 0 || port > 65535) return -1;
  platform::Host host(HostStatePath());
  // The list holds ranges, so a single port becomes one with equal ends, such as "35999-35999".
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  int r = host.Modify([&](platform::HostState& s) {
    // The key and its value are created on first use, and the value then starts as an empty list.
    platform::RegKey& k = s.EnsureKey(platform::kTcpipParametersKey);
    platform::RegValue& v = k.values["ReservedPorts"];
    v.type = platform::RegValue::kString;
    std::istringstream items(v.str);
    std::string item;
    while (std::getline(items, item, ',')) {
      // Compares the text of whole items: a wider range such as "35000-36000" does not count as
      // this port's entry, and the port is then added as well.
      if (item == range) return 0;
    }
    v.str = v.str.empty() ? range : v.str + "," + range;
    return 1;
  });
  return host.LastError() ? -1 : r;
}

// Building a std::string from a null pointer is undefined, so null arguments become empty text
// here.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* InstallTap(const char* driverDir) {
  std::string dir = Text(driverDir);
  return TextCall("InstallTap", dir, [&] { return InstallTapOn(dir); });
}

// The folder is only written to the trace; removal finds the adapters through the host state.
__attribute__((visibility("default"))) const char* DelTap(const char* driverDir) {
  return TextCall("DelTap", Text(driverDir), [] { return DelTapOn(); });
}

__attribute__((visibility("default"))) int32_t RunServer(const char* coreDir) {
  std::string dir = Text(coreDir);
  return IntCall("RunServer", dir, [&] { return StartCore(dir); });
}

// Kill comes first and waits for the old core to end, so that its port is free for the new one.
// The result is StartCore's alone, whatever KillCore returned.
__attribute__((visibility("default"))) int32_t RestartService(const char* coreDir) {
  std::string dir = Text(coreDir);
  return IntCall("RestartService", dir, [&] {
    KillCore();
    return StartCore(dir);
  });
}

__attribute__((visibility("default"))) int32_t EnsurePortReserved(int32_t port) {
  return IntCall("EnsurePortReserved", std::to_string(port), [&] { return ReservePortOn(port); });
}

// Only probes the port and changes nothing; the port comes from the caller, not from the core's
// settings.
__attribute__((visibility("default"))) int32_t DecPort(int32_t port) {
  return IntCall("DecPort", std::to_string(port), [&] { return ProbePort(port); });
}

#ifndef BRIMO_RUNDLL_WITHOUT_LOOPBACK_REPAIR
__attribute__((visibility("default"))) int32_t RepairLoopbackRoute(void) {
  return IntCall("RepairLoopbackRoute", "", [] { return RepairLoopbackOn(); });
}
#endif

__attribute__((visibility("default"))) int32_t KillServiceProcess(void) {
  return IntCall("KillServiceProcess", "", [] { return KillCore(); });
}

}  // extern "C"
