// The network journal: before the own-tunnel manager changes the host it
// writes down what it is about to change, in a small JSON file beside the
// core (setting BRIMO_NET_JOURNAL, default "brimo-netjournal.json" beside
// the program), rewritten atomically and synced on every update. A restore
// clears its record. A core killed at any moment leaves its record behind,
// and RepairNetworkJournal (next start, and before a client link is taken
// while no tunnel runs) undoes it with the restore's own steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace tun {

// What one manager has changed or is about to change.
struct JournalRecord {
  std::string id;  // "<pid>-<n>": owner process and manager
  int pid = 0;
  std::string device, gateway, tunIP, remoteIp, localDevice, defaultGateway;
  bool tunRoutes = false;     // routes through gateway on device, adapter DNS
  bool serverRoute = false;   // remoteIp/32 through defaultGateway
  bool ipv6Routes = false;    // the loopback blackhole routes
  bool transition = false;    // 6to4 / ISATAP switched off
  bool firewall = false;      // "BrimoVPN-Block-IPv6" added by us
  bool prefixPolicy = false;  // ::ffff:0:0/96 changed; the entry it replaced:
  bool hadPrefixPolicy = false;
  uint32_t prefixPrecedence = 0, prefixLabel = 0;
  bool operator==(const JournalRecord&) const = default;
};

class NetJournal {
 public:
  explicit NetJournal(std::string path);
  // The process journal at the configured path.
  static std::shared_ptr<NetJournal> Default();
  static std::string DefaultPath();

  const std::string& Path() const { return path_; }
  // Changes the record of id (made when absent) and writes the file.
  errs::Error Update(const std::string& id, const std::function<void(JournalRecord&)>& fn);
  // Removes the record of id; the file goes when it holds none.
  errs::Error Clear(const std::string& id);
  // The records in the file; an unreadable file reads as none and is kept
  // aside as "<path>.bad".
  std::vector<JournalRecord> Records();

 private:
  std::vector<JournalRecord> load();
  errs::Error store(const std::vector<JournalRecord>& records);
  std::string path_;
  std::mutex mu_;
};

// Live managers of this process: their records are not residue.
std::string RegisterLiveManager();
void UnregisterLiveManager(const std::string& id);
bool IsLiveManager(const std::string& id);

// Undoes every record of a run that is gone (another process, or a manager
// of this one that ended without a restore), then removes those records.
// Returns the number of records repaired and the first failure to read or
// write the journal.
struct RepairOutcome {
  int repaired = 0;
  errs::Error err;
};
RepairOutcome RepairNetworkJournal(std::shared_ptr<NetJournal> journal = nullptr);
// The same, logged with where it ran ("start", "before UI connected"):
// INFO "network journal repair <stage> repaired=N", WARN on a failure.
void RepairNetworkJournalLogged(const std::string& stage);

}  // namespace tun
