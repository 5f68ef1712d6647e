/*
 * Keeps a JSON file of the host changes and child processes each owner is answerable for, so that
 * a later run can undo what a dead one left. Update, Remove and Owners take the mutex and a file
 * lock, then load the document; changes go back through store. load keeps what it can of a damaged
 * file and moves the original aside. Repair picks the dead owners, ends their children, runs the
 * undo for their kind and only then removes the records. A process is identified by pid and start
 * time together, so a reused pid is not mistaken for it.
 */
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

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"

namespace ledger {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A small /proc file in one read (a process that ends meanwhile fails it).
std::string ReadSmall(const std::string& path, size_t max = 8192) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char b[4096];
  // The limit is tested between reads, so the result may exceed max by less than one buffer. A
  // read error ends the loop and keeps what came before it.
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  return out;
}

// Splits the command line at its NUL bytes and keeps empty arguments, so positions stay right.
// Empty when the process is gone.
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
  // readlink adds no terminator, so the returned length bounds the string; a link that cannot be
  // read gives an empty one.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

// Resolves links as far as the path exists, so two spellings of one program compare equal. On an
// error only the text is normalised.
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
  // For a script the image is the interpreter, so the first two arguments are compared as well: in
  // "sh /opt/x.sh" the second one matches.
  auto argv = Argv(pid);
  for (size_t k = 0; k < argv.size() && k < 2; ++k)
    if (!argv[k].empty() && Canon(argv[k]) == want) return true;
  return false;
}

std::mutex gOpenMu;
// Ids of the owners open in this process, guarded by gOpenMu. They exist in memory only; Dead uses
// them to judge records of its own process.
std::set<std::string> gOpen;
std::atomic<uint64_t> gNext{1};

// Serialises read-modify-write of the file across processes.
struct FileLock {
  // The lock sits on a file of its own because the ledger itself is renamed, replaced and
  // unlinked, and a lock on it would stay with the old inode. Closing the descriptor releases it.
  base::UniqueFd fd;
  explicit FileLock(const std::string& path)
      : fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd)
      while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }
};

// The file form of a record, and also the form in which Update and Repair compare records. The
// damaged mark is written only when set.
json OwnerJson(const Owner& o) {
  json entries = json::array(), children = json::array();
  for (auto& e : o.entries) entries.push_back({{"kind", e.kind}, {"data", e.data}});
  for (auto& c : o.children)
    children.push_back({{"pid", c.pid},
                        {"start", c.start},
                        {"path", c.path},
                        {"config", c.config},
                        {"dir", c.dir},
                        {"group", c.group}});
  json j = {
      {"id", o.id},   {"kind", o.kind},     {"process", {{"pid", o.process.pid}, {"start", o.process.start}}},
      {"seq", o.seq}, {"entries", entries}, {"children", children}};
  if (o.damaged) j["damaged"] = true;
  return j;
}

// Builds what a JSON text holds up to the point where it stops being JSON
// (a file cut short keeps its complete records and the start of the last).
class PartialDom {
 public:
  // Opening a 33rd nested level stops the parse, and what was read before it is kept.
  static constexpr size_t kMaxDepth = 32;
  json root;
  // Set once the first value is closed, or at once for a lone scalar. It stays false for a text
  // that breaks off.
  bool complete = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return open(json::object()); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Stores v in the innermost open container and returns its place, or null for a second top-level
  // value. The pointers in stack_ stay valid because a parent array grows only after its child was
  // closed and popped.
  json* place(json v) {
    if (stack_.empty()) {
      if (!root.is_null() || started_) return nullptr;  // a second value after the first
      started_ = true;
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A key that occurs twice keeps its last value.
    json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    bool top = stack_.empty();
    if (!place(std::move(v))) return false;
    if (top) complete = true;
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= kMaxDepth) return false;
    json* p = place(std::move(v));
    if (!p) return false;
    stack_.push_back(p);
    return true;
  }
  bool close() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    if (stack_.empty()) complete = true;
    return true;
  }
  std::vector<json*> stack_;
  std::string key_;
  bool started_ = false;
};

// One record, field by field; false when anything of it could not be read
// (what could is kept).
bool ReadOwner(const json& j, size_t index, Owner& o) {
  bool whole = j.is_object();
  if (!whole) {
    // A made-up id lets the record be named in the log and removed later; the third record becomes
    // "unreadable-2".
    o.id = "unreadable-" + std::to_string(index);
    return false;
  }
  auto id = Text(j, "id", 256);
  if (id && !id->empty())
    o.id = *id;
  else
    whole = false, o.id = "unreadable-" + std::to_string(index);
  if (auto k = Text(j, "kind", 64))
    o.kind = *k;
  else
    whole = false;
  auto p = j.find("process");
  if (p != j.end() && p->is_object()) {
    auto pid = Unsigned(*p, "pid", kMaxPid);
    auto start = Unsigned(*p, "start", UINT64_MAX);
    // Taken only as a pair, since a pid without its start time cannot be told from a later process
    // with the same number.
    if (pid && start)
      o.process = ProcessId{int(*pid), *start};
    else
      whole = false;
  } else {
    whole = false;
  }
  // Half the range leaves room for the seq + 1 in load.
  if (auto seq = Unsigned(j, "seq", UINT64_MAX / 2))
    o.seq = *seq;
  else
    whole = false;
  auto es = j.find("entries");
  if (es != j.end() && es->is_array()) {
    for (auto& e : *es) {
      if (o.entries.size() >= kMaxEntries) {
        whole = false;
        break;
      }
      auto kind = e.is_object() ? Text(e, "kind", 64) : std::nullopt;
      // Also stops an entry that is no object before the find below is called on it.
      if (!kind) {
        whole = false;
        continue;
      }
      auto d = e.find("data");
      if (d == e.end() || !d->is_object()) {
        // The change is named; what its undo needs is not.
        whole = false;
        o.entries.push_back(Entry{*kind, json::object()});
        continue;
      }
      o.entries.push_back(Entry{*kind, *d});
    }
  } else {
    whole = false;
  }
  auto cs = j.find("children");
  if (cs != j.end() && cs->is_array()) {
    for (auto& c : *cs) {
      if (o.children.size() >= kMaxChildren) {
        whole = false;
        break;
      }
      if (!c.is_object()) {
        whole = false;
        continue;
      }
      Child ch;
      auto pid = Unsigned(c, "pid", kMaxPid);
      auto start = Unsigned(c, "start", UINT64_MAX);
      auto path = Text(c, "path"), config = Text(c, "config"), dir = Text(c, "dir");
      // Absent means false; present with another type marks the record damaged. Either way no
      // group is signalled unless the record says so plainly.
      auto group = c.contains("group") ? Flag(c, "group") : std::optional<bool>(false);
      if (!pid || !start || !path || !config || !dir || !group) whole = false;
      ch.pid = pid ? int(*pid) : 0;
      // A start time without a pid is dropped. Pid 0 makes EndChild look for the process by its
      // program and configuration.
      ch.start = pid && start ? *start : 0;
      ch.path = path.value_or("");
      ch.config = config.value_or("");
      ch.dir = dir.value_or("");
      ch.group = group.value_or(false);
      // Without a program path nothing can say which process it was.
      if (ch.path.empty()) continue;
      o.children.push_back(std::move(ch));
    }
  } else {
    whole = false;
  }
  // Marked when read before: already kept aside, still wanting the host-wide repair.
  if (auto d = j.find("damaged"); d != j.end() && d->is_boolean() && d->get<bool>()) o.damaged = true;
  return whole;
}

}  // namespace

// ---- typed reads ----------------------------------------------------------------

std::optional<std::string> Text(const json& data, const char* key, size_t max) {
  // A wrong type, an overlong text or one with a NUL inside reads the same as a missing key. The
  // NUL matters because such texts end up in C calls, which would stop at it.
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max || s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

std::optional<uint64_t> Unsigned(const json& data, const char* key, uint64_t max) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= max) return v;
    return std::nullopt;
  }
  // The parser stores non-negative numbers as unsigned, but a value built in code from an int is
  // signed, so a signed 5 has to be accepted here.
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0 && uint64_t(v) <= max) return uint64_t(v);
  }
  return std::nullopt;  // negative, fractional, 1e30, a text ...
}

std::optional<bool> Flag(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> Texts(const json& data, const char* key, size_t maxItems,
                                              size_t maxLen) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  // All or nothing: one bad item or too many of them refuses the whole list.
  if (it == data.end() || !it->is_array() || it->size() > maxItems) return std::nullopt;
  std::vector<std::string> out;
  for (auto& v : *it) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() > maxLen) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// ---- processes ------------------------------------------------------------------

std::optional<uint64_t> StartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so fields are
  // counted from the last one. In "12 (a) b) S 1" the state S is found two characters after it.
  auto rp = s.rfind(')');
  if (rp == std::string::npos || rp + 2 >= s.size()) return std::nullopt;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  std::string state;
  in >> state;
  // A zombie counts as ended. Otherwise WaitGone would wait in vain for a killed child that nobody
  // has reaped yet.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Skips fields 4 to 21, so the next read is field 22.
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
  // A reused pid has another start time and so does not count as the recorded process.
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
  // Replaces the first entry of the kind in its place, so the order of entries is kept; Append is
  // the way to hold several of one kind.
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
  // Pid, start time and a counter, as in "812-90233-1": unique among processes and among the
  // owners of one process.
  std::string id =
      std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(gNext++);
  std::lock_guard l(gOpenMu);
  // Writes nothing to the file; the record appears with the first Update. From here until Release,
  // Dead takes the owner for alive.
  gOpen.insert(id);
  return id;
}

void Ledger::Release(const std::string& id) {
  // The record stays in the file, and a repair in this same process may now undo it.
  std::lock_guard l(gOpenMu);
  gOpen.erase(id);
}

bool Ledger::IsOpen(const std::string& id) {
  std::lock_guard l(gOpenMu);
  return gOpen.count(id) > 0;
}

bool Dead(const Owner& o) {
  // This process is plainly running, so its own records are judged by whether they are still open.
  if (o.process == Self()) return !Ledger::IsOpen(o.id);
  if (o.process.pid <= 1) return true;  // no core of ours was ever init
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
  // Holders of the former ledger keep it through their shared pointer.
  if (!l || l->Path() != p) l = std::make_shared<Ledger>(p);
  return l;
}

namespace {

std::optional<std::string> ReadAll(int fd, size_t max) {
  std::string text;
  char b[65536];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(b, size_t(n));
    // Checked again while reading, because the file can grow after load looked at its size. Unlike
    // ReadSmall, an error gives up the whole text.
    if (text.size() > max) return std::nullopt;
  }
  return text;
}

}  // namespace

std::string Ledger::asideName() {
  // A few kept at most: the newest replaces the last one.
  std::string name = path_ + ".bad";
  // Tries ".bad", then ".bad.1" to ".bad.4". With all five present the loop ends on ".bad.4",
  // which is then overwritten.
  for (int k = 1; k < 5 && ::access(name.c_str(), F_OK) == 0; ++k) name = path_ + ".bad." + std::to_string(k);
  return name;
}

void Ledger::unreadable(const std::string& what) {
  unreadable_ = true;
  elog::Errorf("%s", what);
}

bool Ledger::TakeUnreadable() {
  std::lock_guard lk(mu_);
  // Reading the flag clears it, so each finding is reported to one caller.
  bool was = unreadable_;
  unreadable_ = false;
  return was;
}

void Ledger::SetAside(const Owner& o, const std::string& why) {
  std::lock_guard lk(mu_);
  std::string name = asideName();
  std::string text = OwnerJson(o).dump(1);
  // AtomicWriteFile returns an error, so the negation means success.
  bool ok = !base::AtomicWriteFile(name, text);
  unreadable("ledger record " + o.id + " unreadable (" + why + "), " +
             (ok ? "kept as " + name : "could not be kept beside " + path_));
}

// Callers hold mu_ and the file lock. Even a plain read needs both, since load may move the file
// aside and write a new one.
Ledger::Doc Ledger::load() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    reported_.reset();
    // A cache with an empty id belongs to no file: it holds records saved from a file that was
    // moved aside and could not be rewritten, or an emptied ledger.
    if (cache_ && cacheId_ == FileId{}) return *cache_;
    return Doc{};  // no file: no records
  }
  // Device, inode, size and modification time tell whether the file is still the one in the cache;
  // another process replacing it changes them, and the text is parsed again.
  FileId id{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (cache_ && cacheId_ == id) return *cache_;
  if (!S_ISREG(st.st_mode)) {
    // Not ours to move: nothing can be read from it or written to it.
    if (reported_ != id) unreadable("ledger " + path_ + " is not a regular file, left in place");
    reported_ = id;
    return Doc{};
  }
  reported_.reset();
  auto setAside = [&](const std::string& why) {
    std::string aside = asideName();
    if (std::rename(path_.c_str(), aside.c_str()) == 0)
      unreadable("ledger " + path_ + " unreadable (" + why + "), kept as " + aside);
    else
      unreadable("ledger " + path_ + " unreadable (" + why + "), left in place: " + std::strerror(errno));
  };
  std::optional<std::string> text;
  // A file beyond the limit is not even opened; text stays empty and it is set aside below.
  if (size_t(st.st_size) <= kMaxBytes) {
    base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) text = ReadAll(fd.get(), kMaxBytes);
  }
  Doc d;
  if (!text) {
    setAside(size_t(st.st_size) > kMaxBytes ? "more than " + std::to_string(kMaxBytes) + " bytes"
                                            : std::string("cannot be read"));
    cache_ = d, cacheId_ = FileId{};
    if (::stat(path_.c_str(), &st) == 0)  // left in place: not read again by this process
      cacheId_ = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return d;
  }
  // The parse is not strict: it ends after the first complete value, and text behind that value is
  // no fault.
  PartialDom dom;
  (void)json::sax_parse(*text, &dom, json::input_format_t::json, false);
  std::vector<std::string> faults;
  if (!dom.complete) faults.push_back("cut short or not JSON");
  const json& root = dom.root;
  if (!root.is_object()) {
    if (dom.complete) faults.push_back("not an object");
  } else {
    // A missing or unusable counter is not a fault in itself; the records read below raise it as
    // needed.
    if (auto n = Unsigned(root, "next", UINT64_MAX / 2)) d.next = std::max<uint64_t>(*n, 1);
    auto ow = root.find("owners");
    if (ow == root.end() || !ow->is_array()) {
      faults.push_back("no list of records");
    } else {
      std::set<std::string> ids;
      size_t bad = 0;
      for (size_t k = 0; k < ow->size(); ++k) {
        if (d.owners.size() >= kMaxOwners) {
          faults.push_back("more than " + std::to_string(kMaxOwners) + " records");
          break;
        }
        Owner o;
        if (!ReadOwner((*ow)[k], k, o)) o.damaged = true, ++bad;
        // Ids must be unique, as Update and Remove find records by them. A second "a-1" at index 3
        // becomes "a-1-again-3".
        if (!ids.insert(o.id).second) {
          // Both are undone; the second under a name of its own.
          faults.push_back("a record id twice");
          o.id += "-again-" + std::to_string(k);
          o.damaged = true;
          ids.insert(o.id);
        }
        // Keeps the counter above each sequence number read, so new records still sort as newer
        // when "next" was lost.
        d.next = std::max(d.next, o.seq + 1);
        d.owners.push_back(std::move(o));
      }
      if (bad) faults.push_back(std::to_string(bad) + " record(s) with fields that cannot be read");
    }
  }
  if (faults.empty()) {
    cache_ = d, cacheId_ = id;
    return d;
  }
  std::string why;
  for (auto& f : faults) why += (why.empty() ? "" : "; ") + f;
  setAside(why);
  // What could be read goes back in a form this reader takes whole (the
  // damaged mark stays on the records that were not).
  cache_ = d, cacheId_ = FileId{};
  bool stored = false;
  // With no record saved nothing is stored: store would unlink the path, and with it a file that
  // could not be moved aside.
  if (!d.owners.empty()) {
    if (auto e = store(d))
      elog::Error("ledger rewrite of what could be read fail: ", e);
    else
      stored = true;
  }
  // A failed store has cleared the cache, so it is filled again here under the id of the file that
  // is still there.
  if (!stored && ::stat(path_.c_str(), &st) == 0) {
    // Left in place (it could not be moved or rewritten): keep reading it
    // from memory, not setting it aside at every read.
    cache_ = d;
    cacheId_ = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  } else if (!stored) {
    // Nothing is left at the path, so memory holds the only copy; the branch for a missing file at
    // the top of load returns it.
    cache_ = d, cacheId_ = FileId{};
  }
  return d;
}

errs::Error Ledger::store(const Doc& d) {
  // Taken after the write, so the next load recognises this process's own file and skips parsing
  // it.
  auto fileId = [this]() -> FileId {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return FileId{};
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  };
  // An empty ledger is no file at all. One that is already absent counts as removed.
  if (d.owners.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return errs::Error("remove ledger fail, " + path_ + ": " + std::strerror(errno));
    (void)base::SyncParentDir(path_);
    cache_ = d, cacheId_ = FileId{};
    return {};
  }
  json owners = json::array();
  for (auto& o : d.owners) owners.push_back(OwnerJson(o));
  std::string text = json{{"version", 1}, {"next", d.next}, {"owners", std::move(owners)}}.dump(1);
  // The same limit as in load, so nothing is written that a later read would refuse for its size.
  if (text.size() > kMaxBytes)
    return errs::Error("write ledger fail, " + path_ + ": more than " + std::to_string(kMaxBytes) + " bytes");
  // The entry must be on disk before the change it announces.
  if (auto e = base::AtomicWriteFile(path_, text, base::Durability::kSynced)) {
    // What is on disk now is unknown here: read it again next time.
    cache_.reset();
    if (e.Text().rfind("open ", 0) == 0) return errs::Error("write ledger fail, " + e.Text());
    return errs::Error("write ledger fail, " + path_ + ": " + e.Text());
  }
  cache_ = d, cacheId_ = fileId();
  return {};
}

errs::Error Ledger::Update(const std::string& id, const std::string& kind,
                           const std::function<void(Owner&)>& fn) {
  // The mutex orders threads, the file lock processes. Both are held while fn runs, so fn must not
  // call this ledger again: a second lock on the file would wait for the first.
  std::lock_guard lk(mu_);
  FileLock fl(path_);
  Doc d = load();
  Owner* o = nullptr;
  for (auto& x : d.owners)
    if (x.id == id) o = &x;
  bool made = false;
  if (!o) {
    if (d.owners.size() >= kMaxOwners)
      return errs::Error("write ledger fail, " + path_ + ": it holds " + std::to_string(kMaxOwners) +
                         " records already");
    d.owners.push_back(Owner{});
    // The pointer is taken after the push, which may have moved the vector's elements.
    o = &d.owners.back();
    o->id = id;
    o->kind = kind;
    o->process = Self();
    o->seq = d.next++;
    made = true;
  }
  std::string before = made ? std::string() : OwnerJson(*o).dump();
  fn(*o);
  // Returning here discards fn's work: d is a copy, so neither the file nor the cache has changed.
  if (o->entries.size() > kMaxEntries || o->children.size() > kMaxChildren)
    return errs::Error("write ledger fail, " + path_ + ": too many entries in record " + id);
  // An unchanged record saves a synced write. A new one is stored even when fn left it empty.
  if (!made && OwnerJson(*o).dump() == before) return {};
  return store(d);
}

errs::Error Ledger::Remove(const std::string& id) { return Remove(std::vector<std::string>{id}); }

errs::Error Ledger::Remove(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  FileLock fl(path_);
  Doc d = load();
  std::set<std::string> gone(ids.begin(), ids.end());
  // When none of the ids is present the file is not touched.
  if (!std::erase_if(d.owners, [&](const Owner& o) { return gone.count(o.id) > 0; })) return {};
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
  // Without the configuration argument another run of the same program could not be told apart.
  if (c.config.empty() || c.path.empty()) return std::nullopt;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::atoi(name.c_str());
    if (pid <= 1 || pid == ::getpid()) continue;
    auto argv = Argv(pid);
    if (std::find(argv.begin(), argv.end(), c.config) == argv.end()) continue;
    if (!RunsProgram(pid, c.path)) continue;
    // A process that ended since its arguments were read has no start time, and the search goes
    // on.
    if (auto st = StartTime(pid)) return ProcessId{pid, *st};
  }
  return std::nullopt;
}

bool WaitGone(const ProcessId& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Tested before the clock, so a process already gone gives true whatever the limit.
  while (Running(p)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// True means nothing is left to end, including records that are refused or name a process already
// gone; Repair may then go on to the undo. False is kept for a child that outlives SIGKILL and the
// wait after it.
bool EndChild(const Child& c) {
  ProcessId p{c.pid, c.start};
  // Negative numbers would make kill address a group or every process, and 1 is init. Zero passes,
  // as it stands for a pid that was not recorded.
  if (c.pid < 0 || c.pid == 1 || c.pid > kMaxPid || (c.pid > 0 && c.pid == ::getpid())) {
    elog::Warnf("ledger child pid=%d path=%s refused: no process of ours", c.pid, c.path);
    return true;
  }
  if (c.pid == 0) {
    auto found = FindStarted(c);
    if (!found) return true;
    p = *found;
  } else if (!Running(p) || !RunsProgram(p.pid, c.path)) {
    return true;  // gone, or the pid names another program by now
  }
  // A program the core started as a group leader: its helpers go with it.
  // Never a group the record does not say the core made.
  bool group = c.group && p.pid > 1 && ::getpgid(p.pid) == p.pid && ::getpgid(0) != p.pid;
  auto signal = [&](int sig) {
    // Checked again before each signal, as the pid may have been freed and reused during the wait.
    // The negative pid below addresses the whole group.
    if (!Running(p)) return;
    if (group)
      ::kill(-p.pid, sig);
    else
      ::kill(p.pid, sig);
  };
  elog::Infof("ledger end child pid=%d path=%s", p.pid, c.path);
  // The child gets 2 seconds to end by itself and 3 more after SIGKILL, so one stubborn child can
  // hold the repair for about 5 seconds.
  signal(SIGINT);
  if (WaitGone(p, 2000ms)) return true;
  signal(SIGKILL);
  if (WaitGone(p, 3000ms)) return true;
  elog::Warnf("ledger end child pid=%d still running", p.pid);
  return false;
}

// True only for a directory directly under root whose name extends prefix. With root "/tmp" and
// prefix "core-", "/tmp/core-7/" passes, while "/tmp/core-" and "/tmp/a/core-7" do not.
bool RemovableDir(const std::string& dir, const std::string& root, const std::string& prefix) {
  if (dir.empty() || dir[0] != '/' || root.empty()) return false;
  std::string text = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  fs::path d = fs::path(text).lexically_normal();
  if (d.string() != text) return false;  // no "..", no doubled separators
  if (d.parent_path() != fs::path(root).lexically_normal()) return false;
  if (d.filename().string().rfind(prefix, 0) != 0 || d.filename().string().size() <= prefix.size())
    return false;
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory is refused, as is a directory of
  // another user.
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return true;
}

// ---- repair ---------------------------------------------------------------------

RepairOutcome Repair(const std::map<std::string, Undo>& undo, std::shared_ptr<Ledger> l, RepairOptions opts) {
  static std::mutex mu;  // one repair at a time in this process
  std::lock_guard lk(mu);
  if (!l) l = Ledger::Default();
  RepairOutcome out;
  std::vector<Owner> dead, unknown;
  // Works on a copy of the records. The ledger's locks are free again while children are ended and
  // undos run.
  for (auto& o : l->Owners()) {
    if (!Dead(o)) continue;
    if (undo.count(o.kind))
      dead.push_back(o);
    else if (opts.dropUnknown)
      unknown.push_back(o);
  }
  // Collected before the unknown kinds are set aside, because SetAside raises the same flag and it
  // is cleared afterwards.
  out.unreadable = l->TakeUnreadable();
  if (!unknown.empty()) {
    // Nothing of this program made them: kept for a person, not for ever.
    std::vector<std::string> ids;
    for (auto& o : unknown) ids.push_back(o.id);
    // Wraps the unknown records as entries of one owner, so they land in a single file beside the
    // ledger.
    Owner all;
    all.id = std::to_string(unknown.size()) + " record(s) of kinds no undo knows";
    for (auto& o : unknown) all.entries.push_back(Entry{o.kind, {{"record", OwnerJson(o)}}});
    all.entries.resize(std::min(all.entries.size(), kMaxEntries));
    l->SetAside(all, "kind " + unknown.front().kind);
    (void)l->TakeUnreadable();  // nothing of the host is unknown for it
    if (auto e = l->Remove(ids); e && !out.err) out.err = e;
  }
  // Newest first, so a later change is undone before the one it was laid upon.
  std::sort(dead.begin(), dead.end(), [](const Owner& a, const Owner& b) { return a.seq > b.seq; });
  // Owners that name the same changes are undone once (a core that failed
  // at the same point at every start leaves many alike).
  struct Group {
    Owner first;
    std::vector<std::string> ids;
    bool damaged = false;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> byContent;
  for (auto& o : dead) {
    Owner key = o;
    // Strips what differs between runs; kind, entries and children remain to be compared.
    key.id.clear(), key.process = {}, key.seq = 0, key.damaged = false;
    std::string k = OwnerJson(key).dump();
    auto [it, fresh] = byContent.emplace(k, groups.size());
    // The first of a group is its newest record, thanks to the sort above.
    if (fresh) groups.push_back(Group{o, {}, false});
    groups[it->second].ids.push_back(o.id);
    groups[it->second].damaged = groups[it->second].damaged || o.damaged;
  }
  for (auto& g : groups) {
    const Owner& o = g.first;
    elog::Infof("ledger repair owner=%s kind=%s pid=%d entries=%d children=%d alike=%d", o.id, o.kind,
                o.process.pid, int(o.entries.size()), int(o.children.size()), int(g.ids.size()));
    if (g.damaged) out.unreadable = true;
    bool ok = true;
    // Last started, first ended. EndChild stands before && so that it runs for the remaining
    // children even after one has failed.
    for (auto it = o.children.rbegin(); it != o.children.rend(); ++it) ok = EndChild(*it) && ok;
    if (!ok) {
      elog::Warn("ledger repair owner=" + o.id + " kept: a child is still running");
      continue;
    }
    // The undo returns true when it finished; otherwise the records stay for another try. at()
    // finds the kind, since only kinds with an undo were put in dead.
    if (!undo.at(o.kind)(o)) {
      elog::Warn("ledger repair owner=" + o.id + " incomplete, kept for the next repair");
      continue;
    }
    // Removed only after the undo. A crash in between leaves the records, so an undo must bear
    // being run a second time.
    if (auto e = l->Remove(g.ids); e && !out.err) out.err = e;
    // Counts records, not groups: three alike undone once add 3.
    out.repaired += int(g.ids.size());
  }
  // Remove loads the file again and may have met new damage.
  if (l->TakeUnreadable()) out.unreadable = true;
  return out;
}

}  // namespace ledger
