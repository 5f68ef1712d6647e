#include "pkg/ledger/ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/elog/elog.h"
#include "pkg/settings/settings.h"

namespace ledger {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ProcessId, pid, start)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Entry, kind, data)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Child, pid, start, path, config, dir)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Owner, id, kind, process, seq, entries, children)

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A small /proc file in one read (a process that ends meanwhile fails it).
std::string ReadSmall(const std::string& path, size_t max = 8192) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char b[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> Argv(int pid) {
  std::string raw = ReadSmall("/proc/" + std::to_string(pid) + "/cmdline", 65536);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Exe(int pid) {
  char b[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

std::string Canon(const std::string& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string() : c.string();
}

// The program the process runs is path: its image, or the script an
// interpreter was started with.
bool RunsProgram(int pid, const std::string& path) {
  std::string want = Canon(path);
  if (Exe(pid) == want) return true;
  auto argv = Argv(pid);
  for (size_t k = 0; k < argv.size() && k < 2; ++k)
    if (!argv[k].empty() && Canon(argv[k]) == want) return true;
  return false;
}

std::mutex gOpenMu;
std::set<std::string> gOpen;
std::atomic<uint64_t> gNext{1};

// Serialises read-modify-write of the file across processes.
struct FileLock {
  int fd;
  explicit FileLock(const std::string& path)
      : fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0)
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
};

void SyncDir(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- processes ------------------------------------------------------------------

std::optional<uint64_t> StartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  if (rp == std::string::npos || rp + 2 >= s.size()) return std::nullopt;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  std::string state;
  in >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  for (int k = 4; k < 22; ++k) in >> field;
  uint64_t start = 0;
  if (!(in >> start)) return std::nullopt;
  return start;
}

ProcessId Self() {
  static const ProcessId self{int(::getpid()), StartTime(int(::getpid())).value_or(0)};
  return self;
}

bool Running(const ProcessId& p) {
  auto st = StartTime(p.pid);
  return st && *st == p.start;
}

// ---- owners ---------------------------------------------------------------------

const Entry* Owner::Find(const std::string& k) const {
  for (auto& e : entries)
    if (e.kind == k) return &e;
  return nullptr;
}

void Owner::Put(const std::string& k, nlohmann::json data) {
  for (auto& e : entries)
    if (e.kind == k) {
      e.data = std::move(data);
      return;
    }
  Append(k, std::move(data));
}

void Owner::Append(const std::string& k, nlohmann::json data) {
  entries.push_back(Entry{k, std::move(data)});
}

void Owner::Drop(const std::string& k) {
  std::erase_if(entries, [&](const Entry& e) { return e.kind == k; });
}

std::string Ledger::Open() {
  auto self = Self();
  std::string id =
      std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(gNext++);
  std::lock_guard l(gOpenMu);
  gOpen.insert(id);
  return id;
}

void Ledger::Release(const std::string& id) {
  std::lock_guard l(gOpenMu);
  gOpen.erase(id);
}

bool Ledger::IsOpen(const std::string& id) {
  std::lock_guard l(gOpenMu);
  return gOpen.count(id) > 0;
}

bool Dead(const Owner& o) {
  if (o.process == Self()) return !Ledger::IsOpen(o.id);
  return !Running(o.process);
}

// ---- the file -------------------------------------------------------------------

Ledger::Ledger(std::string path) : path_(std::move(path)) {}

std::string Ledger::DefaultPath() {
  std::string p = settings::Get("BRIMO_LEDGER", "");
  if (!p.empty()) return p;
  return settings::ProgramDir() + "/brimo-ledger.json";
}

std::shared_ptr<Ledger> Ledger::Default() {
  static std::mutex mu;
  static std::shared_ptr<Ledger> l;
  std::lock_guard lk(mu);
  // Tests point the setting elsewhere between cases.
  std::string p = DefaultPath();
  if (!l || l->Path() != p) l = std::make_shared<Ledger>(p);
  return l;
}

Ledger::Doc Ledger::load() {
  Doc d;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return d;
  std::string text;
  char b[8192];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  ::close(fd);
  try {
    auto j = nlohmann::json::parse(text);
    d.next = j.value("next", uint64_t(1));
    d.owners = j.at("owners").get<std::vector<Owner>>();
    for (auto& o : d.owners) d.next = std::max(d.next, o.seq + 1);
  } catch (const std::exception& e) {
    std::string aside = path_ + ".bad";
    std::rename(path_.c_str(), aside.c_str());
    elog::Error("ledger unreadable, kept as " + aside + ": " + e.what());
    return Doc{};
  }
  return d;
}

errs::Error Ledger::store(const Doc& d) {
  if (d.owners.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errs::Error("remove ledger fail, " + path_);
    SyncDir(path_);
    return {};
  }
  std::string text = nlohmann::json{{"version", 1}, {"next", d.next}, {"owners", d.owners}}.dump(1);
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Error("write ledger fail, open " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  bool ok = true;
  while (ok && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      off += size_t(w);
  }
  // The entry must be on disk before the change it announces.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return errs::Error("write ledger fail, " + path_);
  }
  SyncDir(path_);
  return {};
}

errs::Error Ledger::Update(const std::string& id, const std::string& kind,
                           const std::function<void(Owner&)>& fn) {
  std::lock_guard lk(mu_);
  FileLock fl(path_);
  Doc d = load();
  Owner* o = nullptr;
  for (auto& x : d.owners)
    if (x.id == id) o = &x;
  bool made = false;
  if (!o) {
    d.owners.push_back(Owner{});
    o = &d.owners.back();
    o->id = id;
    o->kind = kind;
    o->process = Self();
    o->seq = d.next++;
    made = true;
  }
  std::string before = made ? std::string() : nlohmann::json(*o).dump();
  fn(*o);
  if (!made && nlohmann::json(*o).dump() == before) return {};
  return store(d);
}

errs::Error Ledger::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  FileLock fl(path_);
  Doc d = load();
  if (!std::erase_if(d.owners, [&](const Owner& o) { return o.id == id; })) return {};
  return store(d);
}

std::vector<Owner> Ledger::Owners() {
  std::lock_guard lk(mu_);
  FileLock fl(path_);
  return load().owners;
}

std::optional<Owner> Ledger::Find(const std::string& id) {
  for (auto& o : Owners())
    if (o.id == id) return o;
  return std::nullopt;
}

// ---- children -------------------------------------------------------------------

namespace {

// The process of that start, found by its program and its configuration
// argument (recorded before the start, so a core killed right after it
// still names the process).
std::optional<ProcessId> FindStarted(const Child& c) {
  if (c.config.empty() || c.path.empty()) return std::nullopt;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::atoi(name.c_str());
    auto argv = Argv(pid);
    if (std::find(argv.begin(), argv.end(), c.config) == argv.end()) continue;
    if (!RunsProgram(pid, c.path)) continue;
    if (auto st = StartTime(pid)) return ProcessId{pid, *st};
  }
  return std::nullopt;
}

bool WaitGone(const ProcessId& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running(p)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

bool EndChild(const Child& c) {
  ProcessId p{c.pid, c.start};
  if (c.pid <= 0) {
    auto found = FindStarted(c);
    if (!found) return true;
    p = *found;
  } else if (!Running(p) || !RunsProgram(p.pid, c.path)) {
    return true;  // gone, or the pid names another program by now
  }
  // The program runs in a process group of its own: its helpers go with it.
  bool group = ::getpgid(p.pid) == p.pid;
  auto signal = [&](int sig) {
    if (!Running(p)) return;
    if (group)
      ::kill(-p.pid, sig);
    else
      ::kill(p.pid, sig);
  };
  elog::Infof("ledger end child pid=%d path=%s", p.pid, c.path);
  signal(SIGINT);
  if (WaitGone(p, 2000ms)) return true;
  signal(SIGKILL);
  if (WaitGone(p, 3000ms)) return true;
  elog::Warnf("ledger end child pid=%d still running", p.pid);
  return false;
}

bool RemovableDir(const std::string& dir, const std::string& root, const std::string& prefix) {
  if (dir.empty() || dir[0] != '/' || root.empty()) return false;
  std::string text = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  fs::path d = fs::path(text).lexically_normal();
  if (d.string() != text) return false;  // no "..", no doubled separators
  if (d.parent_path() != fs::path(root).lexically_normal()) return false;
  if (d.filename().string().rfind(prefix, 0) != 0 || d.filename().string().size() <= prefix.size())
    return false;
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return true;
}

// ---- repair ---------------------------------------------------------------------

RepairOutcome Repair(const std::map<std::string, Undo>& undo, std::shared_ptr<Ledger> l) {
  static std::mutex mu;  // one repair at a time in this process
  std::lock_guard lk(mu);
  if (!l) l = Ledger::Default();
  RepairOutcome out;
  std::vector<Owner> dead;
  for (auto& o : l->Owners())
    if (undo.count(o.kind) && Dead(o)) dead.push_back(o);
  std::sort(dead.begin(), dead.end(), [](const Owner& a, const Owner& b) { return a.seq > b.seq; });
  for (auto& o : dead) {
    elog::Infof("ledger repair owner=%s kind=%s pid=%d entries=%d children=%d", o.id, o.kind, o.process.pid,
                int(o.entries.size()), int(o.children.size()));
    bool ok = true;
    for (auto it = o.children.rbegin(); it != o.children.rend(); ++it) ok = EndChild(*it) && ok;
    if (!ok) {
      elog::Warn("ledger repair owner=" + o.id + " kept: a child is still running");
      continue;
    }
    if (!undo.at(o.kind)(o)) {
      elog::Warn("ledger repair owner=" + o.id + " incomplete, kept for the next repair");
      continue;
    }
    if (auto e = l->Remove(o.id); e && !out.err) out.err = e;
    ++out.repaired;
  }
  return out;
}

}  // namespace ledger
