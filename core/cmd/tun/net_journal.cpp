/*
 * Translates between a ledger owner's entries and one flat JournalRecord, and uses that record to
 * undo what an ended process left on the host. An update reads the owner into a record, lets the
 * caller change it and writes it back inside one ledger call. A repair reads the owner the same
 * way and hands the record to a manager built on the same ledger, and the owner's absence
 * afterwards counts as success. Records of the older file format are copied in under their own
 * ids, so the import has to run before the repair that should undo them.
 */
#include "cmd/tun/net_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/tun/network_manager.h"
#include "base/ipaddr.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"

namespace tun {

// Needed for the import of the old file. A key missing there keeps the struct's default, so a
// record without "firewall" reads as false, while a value of the wrong type still throws.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(JournalRecord, id, pid, device, gateway, tunIP, remoteIp,
                                                localDevice, defaultGateway, tunRoutes, serverRoute,
                                                ipv6Routes, transition, firewall, prefixPolicy,
                                                hadPrefixPolicy, prefixPrecedence, prefixLabel)

namespace {

// One entry per kind of change, named as the undo knows it.
struct Flag {
  const char* kind;
  bool JournalRecord::*field;
};
// RecordOf and WriteRecord both walk this table, so a new kind of change needs a row here or its
// flag is neither stored nor read back.
const Flag kFlags[] = {
    {"tun-routes", &JournalRecord::tunRoutes},   {"server-route", &JournalRecord::serverRoute},
    {"ipv6-routes", &JournalRecord::ipv6Routes}, {"transition", &JournalRecord::transition},
    {"firewall", &JournalRecord::firewall},      {"prefix-policy", &JournalRecord::prefixPolicy}};

}  // namespace

JournalRecord RecordOf(const ledger::Owner& o, std::string* unreadable) {
  JournalRecord r;
  std::string bad;
  // Collects the failed keys as one text, such as "gateway, tunIP". The field itself keeps its
  // empty default.
  auto fault = [&](const std::string& what) { bad += (bad.empty() ? "" : ", ") + what; };
  r.id = o.id;
  r.pid = o.process.pid;
  if (auto* n = o.Find("network")) {
    const auto& d = n->data;
    // An address that is not one never reaches a command.
    auto addr = [&](const char* key, std::string& out) {
      auto t = ledger::Text(d, key, 64);
      if (!t) return fault(key);
      auto a = ipaddr::IpAddr::Parse(*t);
      // Empty text passes, because WriteRecord stores a field that was not filled in yet as an
      // empty string. An IPv6 address parses but is reported as a fault.
      if (t->empty() || (a && a->Is4()))
        out = *t;
      else
        fault(key);
    };
    auto name = [&](const char* key, std::string& out) {
      auto t = ledger::Text(d, key, 256);
      // A double quote or control character could break up the command line a name is later placed
      // in.
      if (t && std::none_of(t->begin(), t->end(), [](unsigned char c) { return c < 0x20 || c == '"'; }))
        out = *t;
      else
        fault(key);
    };
    name("device", r.device);
    addr("gateway", r.gateway);
    addr("tunIP", r.tunIP);
    addr("remoteIp", r.remoteIp);
    name("localDevice", r.localDevice);
    addr("defaultGateway", r.defaultGateway);
  } else if (!o.entries.empty()) {
    // An owner without entries has announced nothing, so a missing "network" is a fault only when
    // other entries exist.
    fault("network");
  }
  // The presence of the entry is the flag; its data is not looked at here.
  for (auto& f : kFlags) r.*f.field = o.Find(f.kind) != nullptr;
  if (auto* p = o.Find("prefix-policy")) {
    auto had = ledger::Flag(p->data, "had");
    auto prec = ledger::Unsigned(p->data, "precedence", kMaxPolicyValue);
    auto label = ledger::Unsigned(p->data, "label", kMaxPolicyValue);
    // All three values must be readable. Taking over just some of them would restore a mix of the
    // old entry and zeros.
    if (had && prec && label) {
      r.hadPrefixPolicy = *had;
      r.prefixPrecedence = uint32_t(*prec);
      r.prefixLabel = uint32_t(*label);
    } else {
      // What it replaced is unknown: back to the system's default entry.
      fault("prefix-policy");
      r.hadPrefixPolicy = true;
      r.prefixPrecedence = kDefaultMappedPrecedence;
      r.prefixLabel = kDefaultMappedLabel;
    }
  }
  // Runs last so that it overrides the flags read above. Prefix-policy values that were found keep
  // what the block above made of them.
  if (o.damaged) {
    // Some entries may be lost: undo every kind of change the set-up makes.
    for (auto& f : kFlags) r.*f.field = true;
    if (!o.Find("prefix-policy"))
      r.hadPrefixPolicy = true, r.prefixPrecedence = kDefaultMappedPrecedence,
      r.prefixLabel = kDefaultMappedLabel;
  }
  if (unreadable) *unreadable = bad;
  return r;
}

// Leaves the owner's id and process alone, so changes to those two fields of the record are not
// stored.
void WriteRecord(const JournalRecord& r, ledger::Owner& o) {
  o.Put("network", {{"device", r.device},
                    {"gateway", r.gateway},
                    {"tunIP", r.tunIP},
                    {"remoteIp", r.remoteIp},
                    {"localDevice", r.localDevice},
                    {"defaultGateway", r.defaultGateway}});
  for (auto& f : kFlags) {
    if (!(r.*f.field)) {
      // A flag that went back to false must lose its entry, or the next RecordOf would read it as
      // true again.
      o.Drop(f.kind);
      continue;
    }
    // The other kinds store an empty object, since the undo takes their names and addresses from
    // "network".
    nlohmann::json d = nlohmann::json::object();
    if (std::string(f.kind) == "prefix-policy")
      d = {{"had", r.hadPrefixPolicy}, {"precedence", r.prefixPrecedence}, {"label", r.prefixLabel}};
    o.Put(f.kind, d);
  }
}

NetJournal::NetJournal(std::string path) : ledger_(std::make_shared<ledger::Ledger>(std::move(path))) {}
NetJournal::NetJournal(std::shared_ptr<ledger::Ledger> l) : ledger_(std::move(l)) {}

std::shared_ptr<NetJournal> NetJournal::Default() {
  static std::mutex mu;
  static std::shared_ptr<NetJournal> j;
  std::lock_guard lk(mu);
  auto l = ledger::Ledger::Default();
  // Rebuilt when the process ledger has been replaced. Holders of the earlier journal keep it
  // alive through their own pointer.
  if (!j || j->Ledger() != l) j = std::make_shared<NetJournal>(l);
  return j;
}

errs::Error NetJournal::Update(const std::string& id, const std::function<void(JournalRecord&)>& fn) {
  // Read, change and write all happen within the ledger's callback, on the owner it passes in.
  return ledger_->Update(id, kLedgerKind, [&](ledger::Owner& o) {
    JournalRecord r = RecordOf(o);
    fn(r);
    WriteRecord(r, o);
  });
}

errs::Error NetJournal::Clear(const std::string& id) { return ledger_->Remove(id); }

std::vector<JournalRecord> NetJournal::Records() {
  std::vector<JournalRecord> out;
  for (auto& o : ledger_->Owners())
    if (o.kind == kLedgerKind) out.push_back(RecordOf(o));
  return out;
}

std::string RegisterLiveManager() { return ledger::Ledger::Open(); }
void UnregisterLiveManager(const std::string& id) { ledger::Ledger::Release(id); }
bool IsLiveManager(const std::string& id) { return ledger::Ledger::IsOpen(id); }

ledger::Undo NetworkUndo(std::shared_ptr<NetJournal> journal) {
  return [journal](const ledger::Owner& o) {
    // A null journal is resolved when the undo runs, not when it is made.
    auto j = journal ? journal : NetJournal::Default();
    std::string bad;
    JournalRecord rec = RecordOf(o, &bad);
    // Done before the undo, because a complete undo removes the owner.
    if (!bad.empty()) j->Ledger()->SetAside(o, "fields " + bad);
    elog::Infof("network journal repair id=%s tun=%s gateway=%s remote=%s local=%s", rec.id, rec.device,
                rec.gateway, rec.remoteIp, rec.localDevice);
    ManagerOptions opt = DefaultManagerOptions();
    // The manager must work on the ledger that is searched below, otherwise the check at the end
    // would look in the wrong place.
    opt.journal = j;
    auto m = MakeWindowsNetworkManager(opt);
    m->UndoRecord(rec);
    // The restore removes the record when it undid everything.
    return !j->Ledger()->Find(o.id).has_value();
  };
}

RepairOutcome RepairNetworkJournal(std::shared_ptr<NetJournal> journal) {
  if (!journal) journal = NetJournal::Default();
  auto r = ledger::Repair({{kLedgerKind, NetworkUndo(journal)}}, journal->Ledger());
  return {r.repaired, r.err};
}

void ImportOldNetJournal(std::shared_ptr<ledger::Ledger> l) {
  if (!l) l = ledger::Ledger::Default();
  std::string path = settings::Get("BRIMO_NET_JOURNAL", "");
  if (path.empty()) path = settings::ProgramDir() + "/brimo-netjournal.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<JournalRecord> recs;
  try {
    // A missing "records" key or one malformed record throws, so the file is taken over whole or
    // not at all.
    recs = nlohmann::json::parse(ss.str()).at("records").get<std::vector<JournalRecord>>();
  } catch (const std::exception& e) {
    elog::Error("old network journal unreadable, kept as " + path + ".bad: " + e.what());
    std::rename(path.c_str(), (path + ".bad").c_str());
    return;
  }
  bool kept = false;
  for (auto& rec : recs) {
    // A core of the older kind still running keeps its own record.
    if (rec.pid > 1 && rec.pid != int(::getpid()) && (::kill(rec.pid, 0) == 0 || errno == EPERM)) {
      // Signal 0 sends nothing and just tests for the process; EPERM means it exists under another
      // user. Our own pid is excluded, as it can be a reused number. One such record keeps the
      // file on disk for a later start.
      kept = true;
      continue;
    }
    // The id is built from the old one, so importing the same record again updates the same owner.
    auto e = l->Update("old-" + rec.id, kLedgerKind, [&](ledger::Owner& o) {
      o.process = ledger::ProcessId{rec.pid, 0};  // no start time: never a live process
      WriteRecord(rec, o);
    });
    if (e) {
      elog::Error("old network journal import fail: ", e);
      // Leaves before the unlink, so the old file is still there for the next start.
      return;
    }
    elog::Infof("old network journal record imported id=%s tun=%s", rec.id, rec.device);
  }
  if (!kept) ::unlink(path.c_str());
}

}  // namespace tun
