// The ledger: one durable file beside the core ("brimo-ledger.json", setting
// BRIMO_LEDGER) that names every change the core makes to the host and every
// program it starts, written before the change is made. Entries are grouped
// per owner (one network manager, one sharing session, one external
// program); each owner carries the pid and the start time of the core that
// made it, so a pid reused after a reboot never keeps a dead record alive.
//
// An owner's record goes when its own stop has undone everything. A record
// whose process is gone (or an owner of this process that ended without its
// stop) is residue: Repair ends its children and hands it to the undo of its
// kind, newest owner first.
//
// The file is rewritten whole on each change (temporary file, fsync,
// rename, fsync of the folder) under an advisory lock on "<path>.lock", so
// two cores never lose each other's records; it is read again only when
// another process has replaced it. It holds at most kMaxOwners records in
// kMaxBytes: a change that would pass either is refused, and so is the host
// change it was to announce.
//
// The file is outside input: each record is read field by field with its
// type and range checked. A file or record that cannot be read whole is set
// aside ("<path>.bad", ".bad.1" ...) with one ERROR line naming it; what
// could be read of it is still repaired, and the caller is told
// (RepairOutcome::unreadable) so that the host-wide residue repair covers
// the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errs.h"

namespace ledger {

// A process as the ledger names it.
struct ProcessId {
  int pid = 0;
  uint64_t start = 0;  // start time since boot, in clock ticks
  bool operator==(const ProcessId&) const = default;
};
ProcessId Self();
// The start time of a running process; none when it is gone or a zombie.
std::optional<uint64_t> StartTime(int pid);
// Still the same process: the pid runs and started at the recorded time.
bool Running(const ProcessId& p);

// One change to the host and what its undo needs.
struct Entry {
  std::string kind;
  nlohmann::json data = nlohmann::json::object();
};

// A program the core started. Recorded before the start with pid 0 (the
// program and its configuration path say which process it will be), and
// with pid and start time once it runs.
struct Child {
  int pid = 0;
  uint64_t start = 0;
  std::string path;    // the program file
  std::string config;  // an argument only this start passes (its configuration file)
  std::string dir;     // the folder the start made for it
  bool group = false;  // started as the leader of a process group of its own
};

inline constexpr size_t kMaxOwners = 256;
inline constexpr size_t kMaxBytes = size_t(4) << 20;
inline constexpr size_t kMaxEntries = 64;   // per owner
inline constexpr size_t kMaxChildren = 16;  // per owner
inline constexpr int kMaxPid = 4194304;     // the kernel's pid_max ceiling

struct Owner {
  std::string id;    // "<pid>-<n>"
  std::string kind;  // "tun", "socks5", "sharing", "thirdparty", ...
  ProcessId process;
  uint64_t seq = 0;  // order of creation in this ledger
  std::vector<Entry> entries;
  std::vector<Child> children;
  bool damaged = false;  // read back with fields that could not be read

  const Entry* Find(const std::string& kind) const;
  // Replaces the entry of that kind where it stands, or appends it.
  void Put(const std::string& kind, nlohmann::json data = nlohmann::json::object());
  void Append(const std::string& kind, nlohmann::json data = nlohmann::json::object());
  void Drop(const std::string& kind);
};

class Ledger {
 public:
  explicit Ledger(std::string path);
  // The process ledger at the configured path.
  static std::shared_ptr<Ledger> Default();
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  // A new owner id of this process, live until Release. Nothing is written
  // until the first Update.
  static std::string Open();
  // The owner no longer runs in this process: a record it left is residue.
  static void Release(const std::string& id);
  static bool IsOpen(const std::string& id);

  // Changes the record of id (made with kind, this process and the next
  // sequence number when absent) and writes the file before returning.
  errs::Error Update(const std::string& id, const std::string& kind, const std::function<void(Owner&)>& fn);
  // Removes the record of id; the file goes when it holds none.
  errs::Error Remove(const std::string& id);
  // Removes the records of all these ids in one write.
  errs::Error Remove(const std::vector<std::string>& ids);
  std::vector<Owner> Owners();
  std::optional<Owner> Find(const std::string& id);

  // Keeps a copy of a record beside the ledger for a person (one ERROR line
  // naming the file); why says what could not be read.
  void SetAside(const Owner& o, const std::string& why);
  // Whether something could not be read since the last call (and clears it).
  bool TakeUnreadable();

 private:
  struct Doc {
    uint64_t next = 1;
    std::vector<Owner> owners;
  };
  struct FileId {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime = 0;
    bool operator==(const FileId&) const = default;
  };
  Doc load();
  errs::Error store(const Doc& d);
  std::string asideName();
  void unreadable(const std::string& what);
  std::string path_;
  std::mutex mu_;
  std::optional<Doc> cache_;  // the file as this process last read or wrote it
  FileId cacheId_;
  std::optional<FileId> reported_;  // a non-file at the path, already logged
  bool unreadable_ = false;
};

// Typed reads of an entry's data: none when the member is missing, of
// another type or out of range.
std::optional<std::string> Text(const nlohmann::json& data, const char* key, size_t max = 4096);
std::optional<uint64_t> Unsigned(const nlohmann::json& data, const char* key, uint64_t max);
std::optional<bool> Flag(const nlohmann::json& data, const char* key);
// A list of texts; none when any item is not a text.
std::optional<std::vector<std::string>> Texts(const nlohmann::json& data, const char* key, size_t maxItems,
                                              size_t maxLen = 256);

// An owner whose process is gone, or one of this process that is no longer
// open.
bool Dead(const Owner& o);

// Undoes what a dead owner's entries name (newest entry first). True when
// everything is undone and the record may go; false keeps it for the next
// repair.
using Undo = std::function<bool(const Owner&)>;

struct RepairOutcome {
  int repaired = 0;
  errs::Error err;
  bool unreadable = false;  // a file or record could not be read whole
};
struct RepairOptions {
  // Dead owners of a kind no undo names are set aside and dropped (at
  // start-up, where every kind of this program is named); else kept.
  bool dropUnknown = false;
};
// Every dead owner of a kind named in undo, newest first: its children are
// ended (EndChild), then the undo of its kind runs, then the record goes.
// Dead owners whose kind and contents are the same are undone once.
// Owners of other kinds are left alone unless opts says otherwise.
RepairOutcome Repair(const std::map<std::string, Undo>& undo, std::shared_ptr<Ledger> l = nullptr,
                     RepairOptions opts = {});

// Ends a recorded child, only while pid, start time and program path all
// still match (with pid 0: the process of that program whose arguments hold
// the configuration path). Never a pid of 1 or below, and its process group
// only when the record says the core made it. True when no such process is
// left (or the record names none it may end).
bool EndChild(const Child& c);

// Whether a folder recorded for a child may be removed: an absolute path
// under root whose last part starts with prefix, a real folder (no link)
// of this user.
bool RemovableDir(const std::string& dir, const std::string& root, const std::string& prefix);

}  // namespace ledger
