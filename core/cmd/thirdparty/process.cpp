/*
 * Creates private temporary work folders, starts an external program with its output on pipes, and
 * checks that the program answers as a local SOCKS5 proxy. A folder is made and then registered,
 * so that exit and stale-folder cleanup can tell live ones apart. The registry is a mutex-guarded
 * list shared by tracking, bulk removal and the stale sweep. The probe first finds which process
 * holds the port through /proc, then requires it to be the started program or a descendant before
 * it connects and logs in.
 */
#include "cmd/thirdparty/process.h"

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
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "pkg/socks5client/socks5.h"
#include "cmd/thirdparty/share_link.h"
#include "base/dial.h"
#include "base/unique_fd.h"
#include "pkg/elog/elog.h"
#include "pkg/ledger/ledger.h"
#include "base/settings.h"
#include "pkg/cmds/cmds.h"
#include "cmd/thirdparty/service.h"

extern char** environ;

namespace thirdparty {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kConnectLimit{150};
constexpr milliseconds kKillLimit{3000};

// Names in a folder. /proc entries vanish while they are read: a plain
// readdir loop never throws, where a directory_iterator's increment may.
std::vector<std::string> ListDir(const std::string& dir) {
  // An unreadable or vanished folder gives an empty list, so callers need no separate error path.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
  }
  return out;
}

bool IsPid(const std::string& n) {
  return !n.empty() &&
         std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A small /proc file in one plain read: a process that ends while it is read
// fails the read with ESRCH, which std::ifstream's buffer turns into an
// exception.
std::string ReadProcFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // The callers' /proc stat line has the pid, name, state and parent at its start, well within
  // 1024 bytes.
  char b[1024];
  ssize_t n = ::read(fd.get(), b, sizeof b);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

std::string ReadLink(const std::string& path) {
  char b[256];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink(path.c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

// Guards gLive, the work folders this process is using; RemoveStaleWorkDirs skips them.
std::mutex gLiveMu;
std::vector<std::string> gLive;

}  // namespace

std::string TempRoot() {
  // An empty TMPDIR counts as unset, otherwise the work folders would land directly under the
  // root.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

errs::Result<std::string> MakeWorkDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string dir = TempRoot() + "/" + kWorkDirPrefix + std::to_string(uint32_t(rd()) % 1000000000u);
    // mkdir creates the folder or fails in one step, so two processes that draw the same number
    // cannot both get it. EEXIST draws again, up to 100 times; other errors end the loop at once.
    // The folder is not registered here: the caller has to pass it to TrackDir.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return errs::Error("mkdir " + dir + ": " + std::strerror(errno));
  }
  return errs::Error("mkdir " + TempRoot() + "/" + kWorkDirPrefix + "*: too many tries");
}

errs::Error WriteConfig(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errs::Error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than asked, so off advances by what was written; an interrupted
    // call is repeated with the same range.
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errs::Error("write " + path + ": " + std::strerror(errno));
    off += size_t(n);
  }
  // The close may report what the writes could not: checked by hand.
  if (::close(fd.release()) != 0) return errs::Error("close " + path + ": " + std::strerror(errno));
  return {};
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing; the result is dropped, so removal is
  // best effort.
  fs::remove_all(dir, ec);
}

void TrackDir(const std::string& d, bool add) {
  std::lock_guard l(gLiveMu);
  if (add)
    gLive.push_back(d);
  else
    std::erase(gLive, d);
}
void RemoveLiveDirs() {
  std::lock_guard l(gLiveMu);
  // Runs with gLiveMu held, which works because RemoveDir does not take that lock.
  for (auto& d : gLive) RemoveDir(d);
  gLive.clear();
}

// Starts path with args and hands back the pid and the read ends of stdout and stderr. On success
// the caller owns both descriptors and has to reap the child; on failure the UniqueFds close them.
errs::Result<Spawned> SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0) return errs::Error(std::strerror(errno));
  base::UniqueFd outRead(po[0]), outWrite(po[1]);
  if (::pipe2(pe, O_CLOEXEC) != 0) return errs::Error(std::strerror(errno));
  base::UniqueFd errRead(pe[0]), errWrite(pe[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so 1 and 2 survive the exec while the original pipe
  // ends do not.
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
  // Nothing else of the core reaches the program: a descriptor opened
  // without close-on-exec (a listener, the adapter) would outlive the core
  // in it and keep the control port taken.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // A process group of its own (the creation flag of the Windows start).
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The signal mask and ignored signals are inherited across exec; an empty mask and default
  // actions keep the core's own signal set-up out of the program.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  std::vector<std::string> argvS = {path};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argvS, so argvS must not change from here until the spawn;
  // envp depends on envS in the same way.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  // sing-box 1.13 starts with the legacy "domain_strategy" only when told to.
  std::vector<std::string> envS;
  // An inherited value is dropped first, so the variable appears once; 49 is the length of the
  // name with its equals sign.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=", 49) != 0) envS.emplace_back(*e);
  envS.emplace_back("ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true");
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // The parent's write ends must go, or readers would never see end of file after the program
  // exits.
  outWrite.reset();
  errWrite.reset();
  // posix_spawn returns the error number itself, so rc is used instead of errno.
  if (rc != 0) return errs::Error("exec: \"" + path + "\": " + std::strerror(rc));
  return Spawned{int(pid), outRead.release(), errRead.release()};
}

// Takes a wait status, not an exit code; exit code 0 becomes the empty error.
errs::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errs::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return errs::Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return errs::Error("exit status unknown");
}

errs::Error killProcessTree(int pid) {
  if (pid <= 0) return {};
  auto o = cmds::ExecuteCommandWithTimeout(kKillLimit, "taskkill", {"/F", "/T", "/PID", std::to_string(pid)});
  return o.err;
}

errs::Error ProbeSocks(int port, const std::string& user, const std::string& password, int pid) {
  auto owner = ListenerOwner(port);
  if (!owner)
    return errs::Error("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  auto tree = ProcessTree(pid);
  // ListenerOwner gives -1 for an owner it cannot see, which is not in the tree and so is refused
  // here too.
  if (std::find(tree.begin(), tree.end(), *owner) == tree.end())
    return errs::Error("127.0.0.1:" + std::to_string(port) + " is held by another process (pid " +
                       std::to_string(*owner) + ")");
  sockaddr_storage ss{};
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(uint16_t(port));
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fd = base::DialTcp(ss, Clock::now() + kConnectLimit);
  if (!fd.ok()) {
    if (fd.error().Is(errs::kTimeout))
      return errs::Error::Wrap("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", fd.error());
    return fd.error();
  }
  // Ready means it serves SOCKS5 with these credentials, not only that
  // something accepts.
  socks5tun::FdStream stream(fd->get());
  stream.SetDeadline(Clock::now() + milliseconds(1000));
  return socks5tun::clientAuthenticate(stream, user, password);
}

void RemoveStaleWorkDirs() {
  // A folder a running core recorded in the ledger is its own.
  std::vector<std::string> owned;
  for (auto& o : ledger::Ledger::Default()->Owners())
    if (!ledger::Dead(o))
      for (auto& c : o.children) owned.push_back(c.dir);
  for (auto& name : ListDir(TempRoot())) {
    if (name.rfind(kWorkDirPrefix, 0) != 0) continue;
    std::string path = TempRoot() + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink with the prefix is passed over, as are folders of
    // other users.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    {
      std::lock_guard l(gLiveMu);
      if (std::find(gLive.begin(), gLive.end(), path) != gLive.end()) continue;
    }
    if (std::find(owned.begin(), owned.end(), path) != owned.end()) continue;
    RemoveDir(path);
  }
}

std::optional<int> ListenerOwner(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  std::string inode;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, q, tm, retr, uid, timeout, ino;
    in >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> ino;
    // State 0A is LISTEN; connections on the same port have other states and are passed over.
    if (st == "0A" && (local == want || local == std::string("00000000:") + (want + 9))) {
      inode = ino;
      break;
    }
  }
  if (inode.empty() || inode == "0") return std::nullopt;
  // Each descriptor of a socket links to this text in /proc, which ties the inode to a pid.
  std::string target = "socket:[" + inode + "]";
  for (auto& pid : ListDir("/proc")) {
    if (!IsPid(pid)) continue;
    std::string fdDir = "/proc/" + pid + "/fd";
    for (auto& fd : ListDir(fdDir))
      if (ReadLink(fdDir + "/" + fd) == target) return std::atoi(pid.c_str());
  }
  return -1;  // listening, owner not visible to us: someone else's
}

std::vector<int> ProcessTree(int pid) {
  std::vector<std::pair<int, int>> all;  // pid, parent
  for (auto& name : ListDir("/proc")) {
    if (!IsPid(name)) continue;
    std::string s = ReadProcFile("/proc/" + name + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last one is sought.
    // From "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
    auto rp = s.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream in(s.substr(rp + 2));
    char state;
    int ppid;
    if (in >> state >> ppid) all.emplace_back(std::atoi(name.c_str()), ppid);
  }
  std::vector<int> out = {pid};
  // out is both result and queue: with pairs 20<-10 and 30<-20, starting at 10 gives 10, 20, 30.
  // Indexing is needed because push_back may move the elements. The 4096 limit is checked between
  // parents, so one parent's children may exceed it.
  for (size_t i = 0; i < out.size() && out.size() < 4096; ++i)
    for (auto [c, pp] : all)
      if (pp == out[i]) out.push_back(c);
  return out;
}

}  // namespace thirdparty
