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
// two cores never lose each other's records.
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

#include "pkg/errs/errs.h"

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
};

struct Owner {
  std::string id;    // "<pid>-<n>"
  std::string kind;  // "tun", "socks5", "sharing", "thirdparty", ...
  ProcessId process;
  uint64_t seq = 0;  // order of creation in this ledger
  std::vector<Entry> entries;
  std::vector<Child> children;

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
  std::vector<Owner> Owners();
  std::optional<Owner> Find(const std::string& id);

 private:
  struct Doc {
    uint64_t next = 1;
    std::vector<Owner> owners;
  };
  Doc load();
  errs::Error store(const Doc& d);
  std::string path_;
  std::mutex mu_;
};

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
};
// Every dead owner of a kind named in undo, newest first: its children are
// ended (EndChild), then the undo of its kind runs, then the record goes.
// Owners of other kinds are left alone.
RepairOutcome Repair(const std::map<std::string, Undo>& undo, std::shared_ptr<Ledger> l = nullptr);

// Ends a recorded child, only while pid, start time and program path all
// still match (with pid 0: the process of that program whose arguments hold
// the configuration path). True when no such process is left.
bool EndChild(const Child& c);

// Whether a folder recorded for a child may be removed: an absolute path
// under root whose last part starts with prefix, a real folder (no link)
// of this user.
bool RemovableDir(const std::string& dir, const std::string& root, const std::string& prefix);

}  // namespace ledger
