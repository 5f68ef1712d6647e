// The own tunnel's view of the ledger (pkg/ledger): before the manager
// changes the host it writes what it is about to change into its owner's
// entries ("network" with the names and addresses the undo needs, then one
// entry per kind of change, in the order they were first announced). A
// restore removes the owner; a core killed at any moment leaves it behind,
// and the repair (after the next start has bound the control port, and
// before a client link is taken while no tunnel runs) undoes it with the
// restore's own steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errs.h"
#include "pkg/ledger/ledger.h"

namespace tun {

// What one manager has changed or is about to change.
struct JournalRecord {
  std::string id;  // the ledger owner
  int pid = 0;
  std::string device, gateway, tunIP, remoteIp, localDevice, defaultGateway;
  bool tunRoutes = false;     // routes through gateway on device, adapter DNS, the pinned gateway
  bool serverRoute = false;   // remoteIp/32 through defaultGateway
  bool ipv6Routes = false;    // the loopback blackhole routes
  bool transition = false;    // 6to4 / ISATAP switched off
  bool firewall = false;      // "BrimoVPN-Block-IPv6" added by us
  bool prefixPolicy = false;  // ::ffff:0:0/96 changed; the entry it replaced:
  bool hadPrefixPolicy = false;
  uint32_t prefixPrecedence = 0, prefixLabel = 0;
  bool operator==(const JournalRecord&) const = default;
};

// The owner kind of the own tunnel's network manager.
inline constexpr const char* kLedgerKind = "tun";

class NetJournal {
 public:
  // A ledger at path (tests), or the given one.
  explicit NetJournal(std::string path);
  explicit NetJournal(std::shared_ptr<ledger::Ledger> l);
  // The process ledger (ledger::Ledger::Default()).
  static std::shared_ptr<NetJournal> Default();

  const std::string& Path() const { return ledger_->Path(); }
  std::shared_ptr<ledger::Ledger> Ledger() const { return ledger_; }
  // Changes the record of id (made when absent) and writes the file.
  errs::Error Update(const std::string& id, const std::function<void(JournalRecord&)>& fn);
  // Removes the record of id.
  errs::Error Clear(const std::string& id);
  // The own-tunnel records in the ledger.
  std::vector<JournalRecord> Records();

 private:
  std::shared_ptr<ledger::Ledger> ledger_;
};

// The record of an owner, each field type- and range-checked; what cannot
// be read is named in unreadable (a lost prefix-policy entry reads as the
// system's default one; a damaged owner as every kind of change).
JournalRecord RecordOf(const ledger::Owner& o, std::string* unreadable = nullptr);
// The IPv4-mapped entry of the default policy table (RFC 6724), and the
// largest precedence or label a record may carry.
inline constexpr uint32_t kDefaultMappedPrecedence = 35, kDefaultMappedLabel = 4;
inline constexpr uint64_t kMaxPolicyValue = 255;
void WriteRecord(const JournalRecord& r, ledger::Owner& o);

// Owners of this process: their records are not residue while open.
std::string RegisterLiveManager();
void UnregisterLiveManager(const std::string& id);
bool IsLiveManager(const std::string& id);

// The undo of a dead own-tunnel owner: the restore's steps for what its
// record names. True when nothing is left.
ledger::Undo NetworkUndo(std::shared_ptr<NetJournal> journal = nullptr);

// Undoes every own-tunnel record of a run that is gone, then removes it.
struct RepairOutcome {
  int repaired = 0;
  errs::Error err;
};
RepairOutcome RepairNetworkJournal(std::shared_ptr<NetJournal> journal = nullptr);

// Moves the records of an older core's journal ("brimo-netjournal.json"
// beside the program, setting BRIMO_NET_JOURNAL) into the ledger, once at
// start-up, so the repair that follows undoes them. The old file goes.
void ImportOldNetJournal(std::shared_ptr<ledger::Ledger> l = nullptr);

}  // namespace tun
