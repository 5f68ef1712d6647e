/*
 * Hands a Windows host's traffic and DNS to the tunnel adapter through netsh, route and ipconfig
 * commands, and puts the host back afterwards. SetNetwork finds the physical default route,
 * blackholes IPv6, prepares the adapter, then adds proxy, bypass and adapter routes and switches
 * DNS last. The names, addresses and routes it uses are kept in member fields and copied to the
 * ledger as it goes. RestoreNetwork works from those fields, and Socks5Undo fills them from a dead
 * run's record to reach the same restore. The free functions turn rules into route lists and do
 * not change the host.
 */
#include "cmd/socks5tun/winnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <queue>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/socks5tun/handler.h"
#include "pkg/cip/cip.h"
#include "base/ipaddr.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/cmds/cmds.h"
#include "pkg/hostnet/iphelper_ops.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/resolver/resolver.h"
#include "platform/iphelper.h"
#include "base/strs.h"

namespace socks5tun {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kBaseInclude = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                               "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
// Private, shared, loopback, link-local, multicast and reserved ranges, which are cut out of a
// split so that they stay off the adapter.
const std::vector<std::string> kBaseExclude = {"10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
                                               "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
                                               "224.0.0.0/4",    "240.0.0.0/4"};
const std::vector<std::string> kChinaDNS = {"223.5.5.5", "119.29.29.29"};
const std::vector<std::string> kProxyAllRoutes = {"0.0.0.0/1", "128.0.0.0/1"};
// These become real routes through the physical gateway, needed because the two halves above would
// otherwise take private ranges without a more specific route into the adapter.
const std::vector<std::string> kProxyAllBypass = {"10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12",
                                                  "192.168.0.0/16"};
// The IPv6 routes are added and deleted under this name, so both commands must use the same text
// or the routes would stay behind.
const char* kLoopbackIface = "Loopback Pseudo-Interface 1";
const char* kProbeAddr = "203.0.113.1";

std::string Trim(std::string_view s) { return strs::Trim(s, strs::kSpaceTabCrLf); }

// One command; a failure is the runner's text, ",", and the output.
errs::Error Run(std::chrono::milliseconds limit, const std::string& prog,
                const std::vector<std::string>& args) {
  auto r = cmds::ExecuteCommandWithTimeout(limit, prog, args);
  if (r.err) return errs::Error(r.err.Text() + "," + r.output);
  return {};
}

// gateway=none gives the adapter an address without a default gateway; the routes into it are
// added one by one later.
errs::Error setIPAddressAndEnable(const std::string& device, const std::string& tunIP) {
  return Run(8s, "netsh",
             {"interface", "ip", "set", "address", "name=" + device, "source=static", "addr=" + tunIP,
              "gateway=none"});
}
errs::Error setInterfaceMetric(const std::string& name, int metric) {
  return Run(
      8s, "netsh",
      {"interface", "ipv4", "set", "interface", "interface=" + name, "metric=" + std::to_string(metric)});
}
// validate=no has netsh take the server without first testing that it answers, and register=none
// keeps the adapter's address from being registered in DNS.
errs::Error setDNSServer(const std::string& server, const std::string& device) {
  return Run(8s, "netsh",
             {"interface", "ipv4", "set", "dnsservers", "name=" + device, "source=static",
              "address=" + server, "register=none", "validate=no"});
}
errs::Error setDNSServerDHCPWithTimeout(const std::string& device, std::chrono::milliseconds limit) {
  return Run(limit, "netsh", {"interface", "ipv4", "set", "dnsservers", "name=" + device, "source=dhcp"});
}
errs::Error flushDNSWithTimeout(std::chrono::milliseconds limit) {
  return Run(limit, "ipconfig", {"/flushdns"});
}
// store=active keeps the route out of the persistent store, so a reboot drops it even if no
// restore ran.
errs::Error addRoute(const std::string& prefix, const std::string& nexthop, const std::string& iface) {
  return Run(8s, "netsh",
             {"interface", "ip", "add", "route", "prefix=" + prefix, "interface=" + iface, "store=active",
              "nexthop=" + nexthop});
}
errs::Error addRouteWithMetric(const std::string& prefix, const std::string& nexthop,
                               const std::string& iface, int metric) {
  return Run(8s, "netsh",
             {"interface", "ip", "add", "route", "prefix=" + prefix, "interface=" + iface,
              "metric=" + std::to_string(metric), "store=active", "nexthop=" + nexthop});
}
// Matches by destination alone, whatever the gateway or interface, so it also removes routes that
// this code did not add. The exact form below names all three.
errs::Error delRouteWithTimeout(const std::string& target, std::chrono::milliseconds limit) {
  return Run(limit, "route", {"delete", target});
}
errs::Error delRoute(const std::string& target) { return delRouteWithTimeout(target, 8s); }
errs::Error delRouteForWithTimeout(const std::string& prefix, const std::string& nexthop,
                                   const std::string& iface, std::chrono::milliseconds limit) {
  // After a set-up that failed early, or with a partial record, the gateway or interface can be
  // empty. Such a call ends here as an error and runs no command.
  if (prefix.empty() || nexthop.empty() || iface.empty())
    return errs::Error("route prefix, gateway, and interface are required");
  return Run(
      limit, "netsh",
      {"interface", "ip", "delete", "route", "prefix=" + prefix, "interface=" + iface, "nexthop=" + nexthop});
}
errs::Error delRouteFor(const std::string& prefix, const std::string& nexthop, const std::string& iface) {
  return delRouteForWithTimeout(prefix, nexthop, iface, 8s);
}
// The star matches all destinations, so one command removes the routes through this gateway,
// including ones no list recorded.
errs::Error clearRoutesViaGatewayWithTimeout(const std::string& nexthop, std::chrono::milliseconds limit) {
  return Run(limit, "route", {"delete", "*", nexthop});
}

errs::Result<std::string> getInterfaceNameByIP(const std::string& localIP) {
  auto list = platform::Interfaces();
  if (list.ok()) {
    for (auto& i : *list) {
      for (auto& a : i.addrs) {
        if (a.substr(0, a.find('/')) == localIP) return i.name;
      }
    }
  }
  return errs::Error("can't find any interface by ip");
}

// Logs the time since the previous step and since construction. The constructor sets both marks to
// the same instant, so the first step's two figures agree.
class StepTimer {
 public:
  StepTimer() : start_(Clock::now()), last_(start_) {}
  void Step(const std::string& name) {
    auto now = Clock::now();
    elog::Infof("socks5 windows network step=%s cost=%s total=%s", name, DurationText(now - last_),
                DurationText(now - start_));
    last_ = now;
  }
  Clock::duration Total() const { return Clock::now() - start_; }

 private:
  Clock::time_point start_, last_;
};

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// A null pointer and a null value both give an empty list, so the route builders can run without
// rules.
std::vector<std::string> StrList(const anyvalue::AnyValue* rules, const char* key) {
  if (!rules || rules->IsNull()) return {};
  return rules->Get(key).AsStrArr();
}

}  // namespace

// ------------------------------------------------------------------ route lists

bool shouldAddHostBypassRoute(const std::string& ip) {
  auto a = ParseIPv4(ip);
  return a && (*a)[0] != 127 && *a != IPv4{0, 0, 0, 0};
}

// Returns the proxy's address first, then the others in the order given, without repeats.
// Unparsable, IPv6, loopback and zero addresses drop out silently, so the result may be empty, as
// for a proxy at 127.0.0.1.
std::vector<std::string> hostBypassIPs(const std::string& proxyIP,
                                       const std::vector<std::string>& bypassIPs) {
  std::vector<std::string> all = {proxyIP};
  all.insert(all.end(), bypassIPs.begin(), bypassIPs.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& t : all) {
    auto a = ParseIPv4(Trim(t));
    if (!a) continue;
    // Printed again from the parsed octets, so the duplicate check compares one spelling of each
    // address.
    std::string s = IPv4Text(*a);
    if (!shouldAddHostBypassRoute(s) || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

bool isLoopbackIPv4Route(const std::string& text) {
  std::string a = text.substr(0, text.find('/'));
  auto v = ParseIPv4(a);
  return v && (*v)[0] == 127;
}

std::vector<std::string> normalizeWindowsRoutePrefixes(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& raw : list) {
    std::string t = Trim(raw);
    if (t.empty()) continue;
    if (t.find('/') == std::string::npos) {
      auto a = ParseIPv4(t);
      if (!a) continue;
      t = IPv4Text(*a) + "/32";
    }
    if (isLoopbackIPv4Route(t) || !seen.insert(t).second) continue;
    out.push_back(t);
  }
  return out;
}

// Builds the split: what goes into the adapter is the include side minus the exclude side, so an
// address on both sides stays out.
std::vector<std::string> routesFromRules(const anyvalue::AnyValue* rules, const std::string& proxyIP,
                                         const std::vector<std::string>& bypassIPs,
                                         const std::string& capture, const std::string& upstream) {
  std::vector<std::string> include = kBaseInclude;
  for (auto& s : StrList(rules, "filterIp")) include.push_back(s);
  // Applications send their queries to the capture address, so it has to be routed into the
  // adapter whatever the rules say.
  include.push_back(capture);
  auto includeNames = utils::GetRouteIpsFromDomain(StrList(rules, "filterDomain"));
  std::vector<std::string> exclude = kBaseExclude;
  for (auto& s : StrList(rules, "lesgoIp")) exclude.push_back(s);
  if (!upstream.empty()) exclude.push_back(upstream);
  exclude.insert(exclude.end(), kChinaDNS.begin(), kChinaDNS.end());
  // The proxy must stay outside the adapter, or the tunnel's own connection would be routed back
  // into the tunnel.
  exclude.push_back(proxyIP);
  exclude.insert(exclude.end(), bypassIPs.begin(), bypassIPs.end());
  exclude.push_back(kProbeAddr);
  auto excludeNames = utils::GetRouteIpsFromDomain(StrList(rules, "lesgoDomain"));
  auto routes = cip::GetRoutes(include, includeNames, exclude, excludeNames);
  if (routes.empty()) return kBaseInclude;
  return routes;
}

std::vector<std::string> windowsBypassRoutesFromRules(const anyvalue::AnyValue* rules,
                                                      const std::vector<std::string>& bypassIPs) {
  std::vector<std::string> all = kProxyAllBypass;
  all.insert(all.end(), bypassIPs.begin(), bypassIPs.end());
  if (rules && !rules->IsNull()) {
    for (auto& s : StrList(rules, "lesgoIp")) all.push_back(s);
    for (auto& s : utils::GetRouteIpsFromDomain(StrList(rules, "lesgoDomain"))) all.push_back(s);
  }
  // Rules may repeat a fixed range or list bare addresses; normalising leaves one entry for each
  // prefix text, in first-seen order.
  return normalizeWindowsRoutePrefixes(all);
}

RouteLists windowsRoutesFromRules(const anyvalue::AnyValue* rules, const std::string& proxyIP,
                                  const std::vector<std::string>& bypassIPs, const std::string& capture,
                                  bool dnsThroughNode, const std::string& upstream) {
  (void)dnsThroughNode;  // 0.0.0.0/1 and 128.0.0.0/1 already carry a public upstream into the adapter
  // Proxy-all needs bypass routes because its two halves take in everything. The split below
  // returns none, its exclusions being subtracted already.
  if (isProxyAllRules(rules)) return {kProxyAllRoutes, windowsBypassRoutesFromRules(rules, bypassIPs)};
  return {routesFromRules(rules, proxyIP, bypassIPs, capture, upstream), {}};
}

errs::Result<std::string> windowsTunGateway(const std::string& tunIP) {
  auto a = ParseIPv4(tunIP);
  if (!a) return errs::Error("invalid CIDR address: " + tunIP + "/30");
  IPv4 net = *a;
  net[3] &= 0xfc;
  if (net == *a) net[3] += 1;
  return IPv4Text(net);
}

// Spreads the items over worker threads and waits for them all. A failure does not stop the
// remaining items, and the error returned is the first to be recorded, which need not be the first
// in list order. The job runs on several threads at once, so it must guard what it shares.
errs::Error runWindowsRouteJobs(const std::vector<std::string>& list, int workers,
                                const std::function<errs::Error(const std::string&)>& job) {
  if (list.empty()) return {};
  size_t n = (workers <= 0 || size_t(workers) > list.size()) ? list.size() : size_t(workers);
  std::mutex mu;
  size_t next = 0;
  std::vector<errs::Error> errors;
  std::vector<std::thread> ts;
  for (size_t i = 0; i < n; ++i) {
    ts.emplace_back([&] {
      for (;;) {
        std::string item;
        {
          // The lock covers taking an item, not running it; holding it during the job would make
          // the commands run one after another.
          std::lock_guard l(mu);
          if (next >= list.size()) return;
          item = list[next++];
        }
        if (auto e = job(item)) {
          std::lock_guard l(mu);
          errors.push_back(e);
        }
      }
    });
  }
  // The threads refer to the locals of this call, so they must end before it returns.
  for (auto& t : ts) t.join();
  return errors.empty() ? errs::Error() : errors.front();
}

// Drops blank lines and trailing spaces to keep command output short in the log. A limit of 0
// means no cut; otherwise the marker comes on top of the limit, so 120 gives up to 134 bytes.
std::string compactWindowsSnapshot(const std::string& text, size_t limit) {
  std::string t = Trim(text);
  if (t.empty()) return "";
  std::string out;
  std::istringstream in(t);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at the line feed, so Windows output leaves a carriage return at the end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (Trim(line).empty()) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  if (limit > 0 && out.size() > limit) out = out.substr(0, limit) + "...(truncated)";
  return out;
}

errs::Result<DefaultRouteInfo> parseRoutePrintDefault(const std::string& out) {
  // A match lies within one line: the first line holding two "0.0.0.0"
  // followed by two addresses.
  static const std::regex re(
      R"(.*?0.0.0.0.*?0.0.0.0.*?(([0-9]{1,3}[\.]){3}[0-9]{1,3}).*?(([0-9]{1,3}[\.]){3}[0-9]{1,3}))");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) return DefaultRouteInfo{m[1].str(), m[3].str()};
  }
  return errs::Error("can't find any default gateway");
}

// ------------------------------------------------------------------ ledger

// One entry, "socks5-network", rewritten before each step that changes the
// host: the names and addresses the restore needs.
errs::Error windowsNetworkManager::journal() {
  nlohmann::json rec = {{"device", device_},
                        {"gateway", gateway_},
                        {"defaultGateway", defaultGateway_},
                        {"localDevice", localDevice_},
                        {"proxyIP", proxyIP_},
                        {"routes", routes_},
                        {"bypassRoutes", bypassRoutes_},
                        {"proxyBypassIPs", proxyBypassIPs_}};
  // A manager working from someone else's record has no id of its own, so nothing is written and
  // the call counts as a success.
  if (journalId_.empty()) return {};
  auto e = ledger::Ledger::Default()->Update(journalId_, kLedgerKind,
                                             [&](ledger::Owner& o) { o.Put("socks5-network", rec); });
  // The error is also returned: SetNetwork stops on it, so that the host is not changed further
  // without a record to restore from.
  if (e) elog::Error("socks5 network ledger write fail: ", e);
  return e;
}

ledger::Undo Socks5Undo() {
  return [](const ledger::Owner& o) {
    auto* n = o.Find("socks5-network");
    elog::Info("socks5 network ledger repair id=", o.id,
               " device=", n ? ledger::Text(n->data, "device").value_or("") : "");
    windowsNetworkManager m;
    // Fill the fields a restore reads, then restore as the run would have
    // (with nothing readable, the steps that need no field still run).
    std::string bad = m.RestoreFromRecord(n ? n->data.dump() : "{}");
    // An owner with entries but none under the expected name is reported too, rather than passing
    // as a restore with nothing to do.
    if (!n && !o.entries.empty()) bad = "socks5-network";
    if (!bad.empty() || o.damaged)
      ledger::Ledger::Default()->SetAside(o, "fields " + (bad.empty() ? "of the record" : bad));
    // The restore has run by now, so the result is true even if some fields were unreadable; those
    // have been handed to SetAside.
    return true;
  };
}

void RepairSocks5Journal() {
  if (auto r = ledger::Repair({{kLedgerKind, Socks5Undo()}}); r.err)
    elog::Warn("socks5 network ledger repair fail: ", r.err);
}

// Copies records from a JSON file, keyed by id, into the ledger, where the normal repair can find
// them. The new id is built from the old one, so importing a record twice updates the same entry.
void ImportOldSocks5Journal() {
  std::string path = settings::Get("BRIMO_SOCKS5_NET_JOURNAL", "");
  if (path.empty()) path = settings::ProgramDir() + "/brimo-socks5-netjournal.json";
  std::ifstream f(path);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // Moved aside so that the next call does not stumble over the same unreadable file.
    std::rename(path.c_str(), (path + ".bad").c_str());
    return;
  }
  bool kept = false;
  for (auto& [id, rec] : j.items()) {
    int pid = int(ledger::Unsigned(rec, "pid", ledger::kMaxPid).value_or(0));
    // Signal 0 sends nothing and only tests whether the process exists; EPERM means that it does
    // but belongs to another user. A record under this process's own pid must come from an earlier
    // process with the same number, so it is imported.
    if (pid > 0 && pid != getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) {
      kept = true;  // an older core still running keeps its record
      continue;
    }
    // A record that is not an object is still imported, as an empty one; its restore then runs the
    // steps that need no field.
    nlohmann::json data = rec.is_object() ? rec : nlohmann::json::object();
    data.erase("pid");
    auto e = ledger::Ledger::Default()->Update("old-socks5-" + id, kLedgerKind, [&](ledger::Owner& o) {
      o.process = ledger::ProcessId{pid, 0};  // no start time: never a live process
      o.Put("socks5-network", data);
    });
    if (e) {
      elog::Warn("old socks5 network journal import fail: ", e);
      // Returning before the unlink keeps the file, so a later call can try again.
      return;
    }
    elog::Info("old socks5 network journal record imported id=", id);
  }
  if (!kept) ::unlink(path.c_str());
}

// ------------------------------------------------------------------ manager

windowsNetworkManager::windowsNetworkManager() : journalId_(ledger::Ledger::Open()) {}

// Does not restore the network. It ends the threads that use this object, since destroying a
// joinable std::thread terminates the program, and then gives up the record.
windowsNetworkManager::~windowsNetworkManager() {
  stopIPv6Watchdog();
  if (ipv6Watchdog_.joinable()) ipv6Watchdog_.join();
  for (auto& t : background_)
    if (t.joinable()) t.join();
  // A record left here (no restore ran) is residue from now on.
  if (!journalId_.empty()) ledger::Ledger::Release(journalId_);
}

// Fills the fields from a record and runs the restore with whatever was usable. Returns the names
// of the rejected fields, separated by commas, or an empty string.
std::string windowsNetworkManager::RestoreFromRecord(const std::string& text) {
  auto rec = nlohmann::json::parse(text, nullptr, false);
  std::string bad;
  auto fault = [&](const char* what) { bad += (bad.empty() ? "" : ", ") + std::string(what); };
  if (!rec.is_object()) rec = nlohmann::json::object(), fault("record");
  // Each field by its type; names and addresses only as the set-up writes them.
  auto name = [&](const char* key, std::string& out) {
    // These names end up inside netsh arguments, so control characters and quotes, which could
    // change the command line, are refused. A missing key is no fault and leaves the field empty.
    auto t = ledger::Text(rec, key, 256);
    if (t && std::none_of(t->begin(), t->end(), [](unsigned char c) { return c < 0x20 || c == '"'; }))
      out = *t;
    else if (rec.contains(key))
      fault(key);
  };
  auto addr = [&](const char* key, std::string& out) {
    std::string t;
    name(key, t);
    auto a = ipaddr::IpAddr::Parse(t);
    // Empty is accepted because a run that died early had not yet found its gateway. Anything else
    // must be an IPv4 address.
    if (t.empty() || (a && a->Is4()))
      out = t;
    else
      fault(key);
  };
  // Entries are judged one by one: a bad one is reported and skipped, and the good ones are still
  // restored. A missing list is not a fault.
  auto list = [&](const char* key, std::vector<std::string>& out, bool prefixes) {
    if (!rec.contains(key)) return;
    auto l = ledger::Texts(rec, key, 100000, 64);
    if (!l) return fault(key);
    for (auto& t : *l) {
      bool ok = prefixes ? ipaddr::IpPrefix::Parse(t).has_value() : ipaddr::IpAddr::Parse(t).has_value();
      if (ok)
        out.push_back(t);
      else
        fault(key);
    }
  };
  name("device", device_);
  addr("gateway", gateway_);
  addr("defaultGateway", defaultGateway_);
  name("localDevice", localDevice_);
  addr("proxyIP", proxyIP_);
  list("routes", routes_, true);
  list("bypassRoutes", bypassRoutes_, true);
  list("proxyBypassIPs", proxyBypassIPs_, false);
  // This is the manager's own record, opened by its constructor. With the id cleared as well, the
  // restore below leaves the ledger alone.
  ledger::Ledger::Release(journalId_);
  journalId_.clear();  // the caller owns the record
  RestoreNetwork();
  return bad;
}

void windowsNetworkManager::applyIPv6Blackhole() {
  std::vector<std::thread> ts;
  // The prefix is copied into each thread because the list is gone by the time the threads are
  // joined. Results are ignored: on a repeat by the watchdog the route normally exists already,
  // and the add then fails.
  for (auto& p : utils::IPv6BlackholePrefixes())
    ts.emplace_back([p] {
      (void)Run(
          8s, "netsh",
          {"interface", "ipv6", "add", "route", p, std::string("interface=") + kLoopbackIface, "metric=1"});
    });
  for (auto& t : ts) t.join();
}

void windowsNetworkManager::nukeIPv6OnConnect() {
  // Applied once in full before the watchdog starts, so the first round is over when the set-up
  // goes on; the thread waits a whole interval before its own first round.
  applyIPv6Blackhole();
  startIPv6Watchdog();
}

void windowsNetworkManager::startIPv6Watchdog() {
  std::lock_guard l(ipv6WatchdogMu_);
  if (ipv6WatchdogStop_) {
    std::lock_guard w(ipv6WatchdogStop_->mu);
    ipv6WatchdogStop_->stop = true;
    ipv6WatchdogStop_->cv.notify_all();
  }
  // Joining with the mutex held cannot deadlock, because the watchdog thread takes only the lock
  // inside its stop state.
  if (ipv6Watchdog_.joinable()) ipv6Watchdog_.join();
  // Each run has its own stop state, shared with its thread, so stopping an old watchdog cannot
  // end the new one.
  auto stop = std::make_shared<Watchdog>();
  ipv6WatchdogStop_ = stop;
  ipv6Watchdog_ = std::thread([this, stop] {
    for (;;) {
      {
        std::unique_lock w(stop->mu);
        // Returns true as soon as a stop is asked for and false when the interval has passed. The
        // lock is dropped before the routes are applied again, so a stop request need not wait for
        // the commands.
        if (stop->cv.wait_for(w, watchdogEvery_, [&] { return stop->stop; })) return;
      }
      applyIPv6Blackhole();
    }
  });
  elog::Info("socks5 windows v6 blackhole watchdog started");
}

void windowsNetworkManager::stopIPv6Watchdog() {
  std::thread t;
  {
    std::lock_guard l(ipv6WatchdogMu_);
    // Makes a second call harmless: after a restore the destructor finds no stop state and
    // returns.
    if (!ipv6WatchdogStop_) return;
    {
      std::lock_guard w(ipv6WatchdogStop_->mu);
      ipv6WatchdogStop_->stop = true;
      ipv6WatchdogStop_->cv.notify_all();
    }
    ipv6WatchdogStop_.reset();
    // The thread is moved out under the lock and joined after it, so others are not kept waiting
    // while a round of commands finishes.
    t = std::move(ipv6Watchdog_);
    elog::Info("socks5 windows v6 blackhole watchdog stopped");
  }
  // A re-apply under way ends before the routes are removed.
  if (t.joinable()) t.join();
}

void windowsNetworkManager::restoreIPv6OnDisconnect() {
  // Has to come first: a running watchdog would add back the routes that are deleted below.
  stopIPv6Watchdog();
  std::vector<std::thread> ts;
  for (auto& p : utils::IPv6BlackholePrefixes()) {
    ts.emplace_back([p] {
      auto r = cmds::ExecuteCommandWithTimeout(
          5s, "netsh",
          {"interface", "ipv6", "delete", "route", p, std::string("interface=") + kLoopbackIface});
      if (r.err)
        elog::Info("socks5 windows restore ipv6 " + p + " (may be already absent): " + r.err.Text() + " " +
                   r.output);
    });
  }
  for (auto& t : ts) t.join();
  elog::Info("socks5 windows v6 blackhole routes removed");
}

// Sends the listed prefixes through the physical gateway. A route that cannot be added is only
// logged; the one error returned is a failed ledger write.
errs::Error windowsNetworkManager::applyBypassRoutes(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  auto start = Clock::now();
  // Listed before they are added, so a restore after a kill halfway also tries to delete the
  // routes that did get in.
  bypassRoutes_.insert(bypassRoutes_.end(), list.begin(), list.end());
  if (auto e = journal()) return e;  // before the host changes
  (void)runWindowsRouteJobs(list, 8, [this](const std::string& route) -> errs::Error {
    // The add fails if the same route exists, for example when the proxy's /32 is in this list
    // too. Deleting it and adding it again ends with one route of metric 5.
    auto e1 = addRouteWithMetric(route, defaultGateway_, localDevice_, 5);
    if (!e1) return {};
    (void)delRouteFor(route, defaultGateway_, localDevice_);
    auto e2 = addRouteWithMetric(route, defaultGateway_, localDevice_, 5);
    if (e2)
      elog::Warn("socks5 add bypass route fail route=" + route + " err=" + e1.Text() + " retry=" + e2.Text());
    return {};
  });
  elog::Infof("socks5 windows bypass routes applied count=%d cost=%s", list.size(),
              DurationText(Clock::now() - start));
  return {};
}

// Unlike a bypass route, an adapter route that still fails after the retry stops the set-up, since
// its traffic would go around the tunnel.
errs::Error windowsNetworkManager::applyTunRoutes(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  auto start = Clock::now();
  int workers = int(std::min<size_t>(list.size(), 8));
  auto err = runWindowsRouteJobs(list, workers, [this](const std::string& route) -> errs::Error {
    auto e1 = addRoute(route, gateway_, device_);
    if (!e1) return {};
    (void)delRouteFor(route, gateway_, device_);
    (void)delRoute(route);
    auto e2 = addRoute(route, gateway_, device_);
    if (e2) return errs::Error("add socks5 tun route " + route + ": " + e1.Text() + "; retry=" + e2.Text());
    return {};
  });
  if (err) return err;
  // Reached only if all were added. After a failure the routes that did get in are not listed, and
  // the restore removes them by gateway and interface.
  routes_.insert(routes_.end(), list.begin(), list.end());
  (void)journal();  // the gateway and device recorded before already name these routes
  elog::Infof("socks5 windows tun routes applied count=%d workers=%d cost=%s", list.size(), workers,
              DurationText(Clock::now() - start));
  return {};
}

// Diagnostics for the log, run in the background after set-up. It reads the fields without a lock,
// which works because the restore joins this task before it does anything else to them.
void windowsNetworkManager::logNetworkSnapshot(const std::string& capture, const std::string& upstream) {
  std::vector<std::pair<std::string, std::vector<std::string>>> cmds = {
      {"interfaces", {"netsh", "interface", "ipv4", "show", "interfaces"}},
      {"routes", {"route", "print", "-4"}}};
  if (!device_.empty())
    cmds.push_back({"tun-dns", {"netsh", "interface", "ipv4", "show", "dnsservers", "name=" + device_}});
  if (!localDevice_.empty() && localDevice_ != device_)
    cmds.push_back(
        {"physical-dns", {"netsh", "interface", "ipv4", "show", "dnsservers", "name=" + localDevice_}});
  for (auto& [label, argv] : cmds) {
    auto r =
        cmds::ExecuteCommandWithTimeout(8s, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (r.err)
      elog::Warnf("socks5 windows snapshot %s err=%v out=%s", label, r.err.Text(),
                  compactWindowsSnapshot(r.output, 800));
    else
      elog::Debugf("socks5 windows snapshot %s out=%s", label, compactWindowsSnapshot(r.output, 1200));
  }
  elog::Infof(
      "socks5 windows snapshot expected tun=%s local=%s gateway=%s dnsCapture=%s dnsUpstream=%s proxy=%s routes=%d "
      "bypassRoutes=%d",
      device_, localDevice_, gateway_, capture, upstream, proxyIP_, routes_.size(), bypassRoutes_.size());
}

// Returns the capture address and the upstream resolver. On an error nothing is rolled back here:
// the host stays as far as the set-up got, and the caller has to run RestoreNetwork.
errs::Result<networkConfig> windowsNetworkManager::SetNetwork(
    const std::string& device, const std::string& tunIP, const std::string& proxyIP,
    const std::vector<std::string>& bypassIPs, const anyvalue::AnyValue* rules, const std::string& dns) {
  StepTimer timer;
  device_ = device;
  proxyIP_ = proxyIP;
  proxyBypassIPs_ = hostBypassIPs(proxyIP, bypassIPs);
  if (auto e = journal()) return e;
  // Done before the default route is read, so that a leftover route on the adapter is not taken
  // for the physical one. A failure is logged and does not stop the set-up.
  if (auto e = utils::ClearWindowsIPv4RoutesForInterface(device, 8s))
    elog::Warn("socks5 windows preflight clear tun interface routes fail iface=" + device +
               " err=" + e.Text());
  utils::RepairWindowsLoopbackRoute();
  auto rp = cmds::ExecuteCommandWithTimeout(8s, "route", {"print"});
  if (rp.err) return errs::Error(rp.err.Text() + "," + rp.output);
  auto def = parseRoutePrintDefault(rp.output);
  if (!def) return def.error();
  defaultGateway_ = def->gateway;
  localIP_ = def->localIP;
  // The route table gives the interface by its address, but netsh needs the name.
  auto name = getInterfaceNameByIP(localIP_);
  if (!name) return name.error();
  localDevice_ = *name;
  // The second write adds the physical gateway and interface, without which the routes added
  // through them could not be deleted by exact match.
  if (auto e = journal()) return e;
  timer.Step("default-route");

  nukeIPv6OnConnect();
  timer.Step("ipv6-blackhole");

  bool proxyAll = isProxyAllRules(rules);
  std::string upstream = selectSocks5UpstreamDNS(dns, "", proxyAll);
  // Affects only the mode text in the log here; the route builder is given the value but ignores
  // it.
  bool throughNode = proxyAll && shouldRouteDNSViaProxy(upstream);
  std::string mode = throughNode ? "system-dns-through-node" : "system-dns-direct";
  elog::Infof(
      "socks5 windows default route gateway=%s localIP=%s iface=%s capture=%s upstream=%s preferred=%s mode=%s",
      defaultGateway_, localIP_, localDevice_, kCaptureDNS, upstream, dns, mode);

  if (auto e = setIPAddressAndEnable(device_, tunIP))
    return errs::Error("set socks5 tun address fail," + e.Text());
  timer.Step("set-tun-address");

  {
    // The two commands touch different interfaces, so they run at the same time. Windows adds the
    // interface metric to the route's and prefers the lower sum, so 10 favours the adapter where
    // prefixes are equal.
    auto phys = std::async(std::launch::async, [this] { return setInterfaceMetric(localDevice_, 20); });
    auto tun = std::async(std::launch::async, [this] { return setInterfaceMetric(device_, 10); });
    if (auto e = phys.get())
      elog::Warn("socks5 set physical interface metric fail iface=" + localDevice_ + " err=" + e.Text());
    if (auto e = tun.get())
      elog::Warn("socks5 set tun interface metric fail iface=" + device_ + " err=" + e.Text());
  }
  timer.Step("interface-metrics");

  auto gw = windowsTunGateway(tunIP);
  if (!gw) return gw.error();
  gateway_ = *gw;
  // Recorded before any route uses this gateway: from here on a repair can clear them all by
  // gateway, even with no route list written.
  if (auto e = journal()) return e;
  if (auto e = clearRoutesViaGatewayWithTimeout(gateway_, 8s))
    elog::Warn("socks5 windows preflight clear current gateway routes fail gateway=" + gateway_ +
               " err=" + e.Text());

  // Host routes come before the adapter's routes so that the connection to the proxy stays on the
  // physical interface. Each gets three tries: with metric 5, again after deleting what is in the
  // way, then without a metric. The set-up fails only when all three do.
  for (auto& a : proxyBypassIPs_) {
    std::string prefix = a + "/32";
    auto e1 = addRouteWithMetric(prefix, defaultGateway_, localDevice_, 5);
    if (!e1) continue;
    (void)delRouteFor(prefix, defaultGateway_, localDevice_);
    (void)delRoute(a);
    auto e2 = addRouteWithMetric(prefix, defaultGateway_, localDevice_, 5);
    if (!e2) continue;
    elog::Warn("socks5 add proxy bypass route with metric fail ip=" + a + " err=" + e1.Text() +
               " retry=" + e2.Text());
    if (auto e3 = addRoute(prefix, defaultGateway_, localDevice_))
      return errs::Error("add socks5 proxy bypass route " + a + ": " + e3.Text() + "; retry=" + e2.Text());
  }
  if (proxyBypassIPs_.empty())
    elog::Infof("socks5 skip proxy bypass route proxy=%s extra=%v", proxyIP_, ListText(bypassIPs));
  timer.Step("proxy-bypass-route");

  auto lists = windowsRoutesFromRules(rules, proxyIP_, bypassIPs, kCaptureDNS, throughNode, upstream);
  elog::Infof(
      "socks5 windows tun routes generated count=%d bypassCount=%d proxyBypass=%s extraBypass=%v sourceRules=%t",
      lists.tun.size(), lists.bypass.size(), proxyIP_, ListText(bypassIPs), rules && !rules->IsNull());
  // Bypass routes go in before the adapter's, so their destinations are not pulled into the tunnel
  // for a moment in between.
  if (auto e = applyBypassRoutes(lists.bypass)) return e;
  timer.Step("bypass-routes");
  if (auto e = applyTunRoutes(lists.tun)) return e;
  timer.Step("tun-routes");

  // DNS is switched last, when the capture address already has a route into the adapter.
  if (auto e = setDNSServer(kCaptureDNS, device_)) return errs::Error("set socks5 dns fail," + e.Text());
  timer.Step("set-dns");
  // The flush is not waited for, which keeps it from delaying the result; the restore or the
  // destructor joins it.
  background_.emplace_back([] {
    if (auto e = flushDNSWithTimeout(8s)) elog::Warn("socks5 flush dns after set fail: " + e.Text());
  });
  elog::Infof("socks5 windows dns set device=%s capture=%s upstream=%s mode=%s cost=%s", device_, kCaptureDNS,
              upstream, mode, DurationText(timer.Total()));
  // The upstream text is copied because the local variable ends with this call. The object itself
  // outlives the task, since the destructor joins it.
  background_.emplace_back([this, upstream] { logNetworkSnapshot(kCaptureDNS, upstream); });
  return networkConfig{kCaptureDNS, upstream};
}

// Works after a full, partial or failed set-up: steps whose fields are empty skip their commands
// or get an error back. Command failures do not stop it, because a route that is already gone is
// the wanted result.
void windowsNetworkManager::RestoreNetwork() {
  auto start = Clock::now();
  elog::Info("socks5 windows network restore");
  // The set-up's background tasks end first: nothing of it may follow.
  for (auto& t : background_)
    if (t.joinable()) t.join();
  background_.clear();
  auto step = [](const char* name, std::function<void()> f) {
    return std::thread([name, f = std::move(f)] {
      f();
      elog::Infof("socks5 windows restore step=%s done", name);
    });
  };
  // The steps run side by side, so none may rely on another having finished. Some overlap and may
  // try to delete the same route, which is why the results are ignored.
  std::vector<std::thread> ts;
  ts.push_back(step("tun-routes", [this] {
    if (routes_.empty()) return;
    std::vector<std::string> rev(routes_.rbegin(), routes_.rend());
    (void)runWindowsRouteJobs(rev, int(std::min<size_t>(rev.size(), 12)), [this](const std::string& r) {
      (void)delRouteForWithTimeout(r, gateway_, device_, 5s);
      (void)delRouteWithTimeout(r, 5s);
      return errs::Error();
    });
  }));
  ts.push_back(step("bypass-routes", [this] {
    if (bypassRoutes_.empty()) return;
    (void)runWindowsRouteJobs(bypassRoutes_, 8, [this](const std::string& r) {
      return delRouteForWithTimeout(r, defaultGateway_, localDevice_, 5s);
    });
  }));
  ts.push_back(step("gateway-routes", [this] {
    // Catches adapter routes missing from the list, such as those added before applyTunRoutes
    // failed.
    if (!gateway_.empty()) (void)clearRoutesViaGatewayWithTimeout(gateway_, 5s);
    if (!device_.empty()) (void)utils::ClearWindowsIPv4RoutesForInterface(device_, 5s);
  }));
  ts.push_back(step("proxy-route", [this] {
    for (auto& a : proxyBypassIPs_) {
      (void)delRouteForWithTimeout(a + "/32", defaultGateway_, localDevice_, 5s);
      (void)delRouteWithTimeout(a, 5s);
    }
    if (proxyBypassIPs_.empty()) elog::Infof("socks5 skip proxy route cleanup proxy=%s", proxyIP_);
  }));
  ts.push_back(step("dns", [this] {
    // Without a device name only the cache flush is left to do, and it runs regardless.
    if (!device_.empty()) (void)setDNSServerDHCPWithTimeout(device_, 5s);
    (void)flushDNSWithTimeout(5s);
  }));
  ts.push_back(step("ipv6", [this] { restoreIPv6OnDisconnect(); }));
  // All steps have ended before the loopback repair, so it sees the final route table.
  for (auto& t : ts) t.join();
  utils::RepairWindowsLoopbackRoute();
  // The record goes last: a process killed during the restore leaves it behind, and the next
  // repair can start over.
  if (!journalId_.empty())
    if (auto e = ledger::Ledger::Default()->Remove(journalId_))
      elog::Warn("socks5 network ledger write fail: ", e);
  elog::Infof("socks5 windows network restored cost=%s", DurationText(Clock::now() - start));
}

}  // namespace socks5tun
