#include "cmd/tun/net_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cmd/tun/network_manager.h"
#include "pkg/elog/elog.h"
#include "pkg/settings/settings.h"

namespace tun {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(JournalRecord, id, pid, device, gateway, tunIP, remoteIp, localDevice,
                                                defaultGateway, tunRoutes, serverRoute, ipv6Routes, transition,
                                                firewall, prefixPolicy, hadPrefixPolicy, prefixPrecedence,
                                                prefixLabel)

NetJournal::NetJournal(std::string path) : path_(std::move(path)) {}

std::string NetJournal::DefaultPath() {
  std::string p = settings::Get("BRIMO_NET_JOURNAL", "");
  if (!p.empty()) return p;
  return settings::ProgramDir() + "/brimo-netjournal.json";
}

std::shared_ptr<NetJournal> NetJournal::Default() {
  static std::mutex mu;
  static std::shared_ptr<NetJournal> j;
  std::lock_guard lk(mu);
  // Tests point the setting elsewhere between cases.
  std::string p = DefaultPath();
  if (!j || j->Path() != p) j = std::make_shared<NetJournal>(p);
  return j;
}

std::vector<JournalRecord> NetJournal::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    return j.at("records").get<std::vector<JournalRecord>>();
  } catch (const std::exception& e) {
    std::string aside = path_ + ".bad";
    std::rename(path_.c_str(), aside.c_str());
    elog::Error("network journal unreadable, kept as " + aside + ": " + e.what());
    return {};
  }
}

errs::Error NetJournal::store(const std::vector<JournalRecord>& records) {
  if (records.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errs::Error("remove network journal fail");
    return {};
  }
  std::string text = nlohmann::json{{"version", 1}, {"records", records}}.dump(1);
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Error("write network journal fail, open " + tmp);
  size_t off = 0;
  bool ok = true;
  while (ok && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false; else off += size_t(w);
  }
  // The record must be on disk before the change it announces.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return errs::Error("write network journal fail, " + path_);
  }
  return {};
}

errs::Error NetJournal::Update(const std::string& id, const std::function<void(JournalRecord&)>& fn) {
  std::lock_guard lk(mu_);
  auto records = load();
  JournalRecord* rec = nullptr;
  for (auto& r : records)
    if (r.id == id) rec = &r;
  if (!rec) {
    records.push_back(JournalRecord{});
    rec = &records.back();
    rec->id = id;
    rec->pid = int(::getpid());
  }
  JournalRecord before = *rec;
  fn(*rec);
  if (*rec == before && before.pid != 0 && std::ifstream(path_).good()) return {};
  return store(records);
}

errs::Error NetJournal::Clear(const std::string& id) {
  std::lock_guard lk(mu_);
  auto records = load();
  auto n = std::erase_if(records, [&](const JournalRecord& r) { return r.id == id; });
  if (!n) return {};
  return store(records);
}

std::vector<JournalRecord> NetJournal::Records() {
  std::lock_guard lk(mu_);
  return load();
}

namespace {
std::mutex gLiveMu;
std::set<std::string> gLive;
std::atomic<int> gNextId{1};
}  // namespace

std::string RegisterLiveManager() {
  std::string id = std::to_string(::getpid()) + "-" + std::to_string(gNextId++);
  std::lock_guard lk(gLiveMu);
  gLive.insert(id);
  return id;
}

void UnregisterLiveManager(const std::string& id) {
  std::lock_guard lk(gLiveMu);
  gLive.erase(id);
}

bool IsLiveManager(const std::string& id) {
  std::lock_guard lk(gLiveMu);
  return gLive.count(id) > 0;
}

RepairOutcome RepairNetworkJournal(std::shared_ptr<NetJournal> journal) {
  if (!journal) journal = NetJournal::Default();
  RepairOutcome out;
  for (auto& rec : journal->Records()) {
    if (IsLiveManager(rec.id)) continue;
    elog::Infof("network journal repair id=%s tun=%s gateway=%s remote=%s local=%s", rec.id, rec.device, rec.gateway,
                rec.remoteIp, rec.localDevice);
    ManagerOptions o = DefaultManagerOptions();
    o.journal = journal;
    auto m = MakeWindowsNetworkManager(o);
    m->UndoRecord(rec);
    if (auto e = journal->Clear(rec.id); e && !out.err) out.err = e;
    ++out.repaired;
  }
  return out;
}

void RepairNetworkJournalLogged(const std::string& stage) {
  auto r = RepairNetworkJournal();
  if (r.err) elog::Warn("network journal repair " + stage + " fail: " + r.err.Text());
  if (r.repaired || r.err) elog::Infof("network journal repair %s repaired=%d", stage, r.repaired);
}

}  // namespace tun
