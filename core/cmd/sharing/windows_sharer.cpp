// The Windows sharer. Every command runs as "cmd /C <line>" with a 30 s limit
// (the core runs with administrator rights, so names pasted into a line are
// checked first).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/sharing/sharing.h"
#include "pkg/elog/elog.h"
#include "pkg/ledger/ledger.h"
#include "pkg/cmds/cmds.h"

namespace sharing {

namespace {

const std::string kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::string Cause(const cmds::Output& o) {
  std::string out = o.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? o.err.Text() : o.err.Text() + "," + out;
}

// cmd.exe gives these characters a meaning even inside double quotes.
bool SafeName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '"' || c == '&' || c == '|' || c == '^' || c == '%' || c == '<' || c == '>' || c == '\r' ||
        c == '\n' || c == '\0')
      return false;
  return true;
}

// What sharing changed lives in the ledger, one entry per change written
// before it is made: "ip-router" (the value IPEnableRouter had), "nat"
// (whether the NAT was installed before), "nat-interface" (an interface we
// put on the NAT). The tear-down undoes them newest first, so a core killed
// while sharing leaves the next start all it needs.
class WindowsSharer : public Sharer {
 public:
  explicit WindowsSharer(std::chrono::milliseconds limit, SteadyNow now = {})
      : limit_(limit), now_(std::move(now)) {}
  ~WindowsSharer() override {
    // Dropped without a tear-down: what it changed is residue from now on.
    if (!id_.empty()) ledger::Ledger::Release(id_);
  }

  // Adopts a dead session's entries and tears it down.
  void Undo(const ledger::Owner& o) {
    id_ = o.id;
    entries_ = o.entries;
    Restore();
  }

  errs::Error Enable(const std::string& tunDevice, const std::string&, const std::string& lanIface) override {
    for (const auto* n : {&tunDevice, &lanIface})
      if (!SafeName(*n))
        return errs::Error("invalid interface name: it holds a character that cmd would interpret");
    // All of one enable's commands share one limit: a hung command ends the
    // attempt, not every later command's limit too.
    deadline_ = Now() + limit_;
    struct NoDeadline {
      std::optional<std::chrono::steady_clock::time_point>& d;
      ~NoDeadline() { d.reset(); }
    } noDeadline{deadline_};
    // Sharing already in force: a failure takes back only this attempt's
    // changes and leaves the running session as it was.
    bool running = !tunDevice_.empty();
    size_t kept = entries_.size();
    std::string oldTun = tunDevice_, oldLan = lanIface_;
    auto fail = [&](errs::Error e) {
      if (running) {
        Rollback(kept);
        tunDevice_ = oldTun, lanIface_ = oldLan;
      } else {
        Restore();
      }
      return e;
    };
    if (!running) {
      Remember();
      // What the host had is not known: change nothing.
      if (Cancelled()) return errs::Error("enable ip routing: cancelled");
    }
    tunDevice_ = tunDevice;
    lanIface_ = lanIface;
    // A change whose entry cannot be written is not made.
    if (!Has("ip-router"))
      if (auto e = Note("ip-router", routerBefore_ ? nlohmann::json{{"before", *routerBefore_}}
                                                   : nlohmann::json{{"before", nullptr}}))
        return fail(e);
    auto reg = Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d 1 /f");
    if (reg.err) return fail(errs::Error("enable ip routing: " + Cause(reg)));
    if (!Has("nat"))
      if (auto e = Note("nat", {{"installedBefore", natBefore_}})) return fail(e);
    Cmd("netsh routing ip nat install");
    for (auto [name, mode] : {std::pair{tunDevice, "full"}, std::pair{lanIface, "private"}}) {
      bool ours = HasInterface(name);
      if (!ours)
        if (auto e = Note("nat-interface", {{"name", name}})) return fail(e);
      auto o = Cmd("netsh routing ip nat add interface \"" + name + "\" " + mode);
      if (!o.err) continue;
      // Already on the NAT (the user's own set-up): in use, but not ours to remove.
      if (o.output.find("already exists") != std::string::npos) {
        if (!ours) Unnote("nat-interface", name);
        continue;
      }
      auto e = errs::Error(std::string("add nat interface ") + mode + ": " + Cause(o));
      elog::Error(e.Text());
      // Half a NAT does not share anything: put the host back and say so.
      return fail(e);
    }
    elog::Info("windows sharing: NAT on " + tunDevice + " from " + lanIface);
    return {};
  }

  errs::Error Disable() override {
    if (tunDevice_.empty()) return {};
    Restore();
    return {};
  }

  bool Verify() override {
    auto q = Cmd("reg query " + kKey + " /v IPEnableRouter");
    if (q.err || q.output.find("0x1") == std::string::npos) return false;
    auto g = Cmd("netsh routing ip nat show global 2>nul");
    return !g.err && g.output.find("not running") == std::string::npos;
  }

 private:
  bool Has(const std::string& kind) const {
    for (auto& e : entries_)
      if (e.kind == kind) return true;
    return false;
  }
  bool HasInterface(const std::string& name) const {
    for (auto& e : entries_)
      if (e.kind == "nat-interface" && ledger::Text(e.data, "name", 256).value_or("") == name) return true;
    return false;
  }
  // Written to the ledger before the change it names.
  errs::Error Note(const std::string& kind, nlohmann::json data) {
    entries_.push_back(ledger::Entry{kind, std::move(data)});
    auto e = Store();
    if (e) entries_.pop_back();  // not made, so nothing to undo
    return e;
  }
  void Unnote(const std::string& kind, const std::string& name) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->kind == kind && ledger::Text(it->data, "name", 256).value_or("") == name) {
        entries_.erase(std::next(it).base());
        break;
      }
    (void)Store();
  }
  errs::Error Store() {
    if (id_.empty()) id_ = ledger::Ledger::Open();
    auto e =
        ledger::Ledger::Default()->Update(id_, kLedgerKind, [&](ledger::Owner& o) { o.entries = entries_; });
    if (e) elog::Error("sharing ledger fail: ", e);
    return e;
  }

  // What the host had before sharing touched it.
  void Remember() {
    routerBefore_.reset();
    auto q = Cmd("reg query " + kKey + " /v IPEnableRouter");
    if (!q.err) {
      auto at = q.output.find("0x");
      if (at != std::string::npos)
        routerBefore_ = uint32_t(std::strtoul(q.output.c_str() + at + 2, nullptr, 16));
    }
    auto g = Cmd("netsh routing ip nat show global 2>nul");
    natBefore_ = !g.err && g.output.find("not running") == std::string::npos;
    entries_.clear();
  }

  // The router value first, so that the host stops forwarding at once even
  // when a NAT command hangs; then, newest first, our NAT interfaces (only
  // when the NAT was there before; else the uninstall takes them) and the
  // NAT. It runs to its end whatever cancelled the enable.
  void Restore() {
    RollingBack rb(*this);
    bool natBefore = true;
    for (auto& e : entries_)
      if (e.kind == "nat") natBefore = ledger::Flag(e.data, "installedBefore").value_or(false);
    for (auto& e : entries_)
      if (e.kind == "ip-router") RestoreRouter(e);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->kind == "nat-interface" && natBefore) {
        DeleteInterface(*it);
      } else if (it->kind == "nat" && !natBefore) {
        Cmd("netsh routing ip nat uninstall");
      }
    }
    entries_.clear();
    if (!id_.empty()) {
      if (auto e = ledger::Ledger::Default()->Remove(id_)) elog::Error("sharing ledger fail: ", e);
      ledger::Ledger::Release(id_);
      id_.clear();
    }
    tunDevice_.clear();
    lanIface_.clear();
  }

  // Takes back the entries past the first `kept` (one attempt's additions
  // to a running session), newest first; the NAT itself stays.
  void Rollback(size_t kept) {
    RollingBack rb(*this);
    while (entries_.size() > kept) {
      auto e = entries_.back();
      if (e.kind == "nat-interface") DeleteInterface(e);
      if (e.kind == "ip-router") RestoreRouter(e);
      entries_.pop_back();
    }
    Store();
  }

  void RestoreRouter(const ledger::Entry& e) {
    // IPEnableRouter is 0 or 1; anything else restores the default.
    auto before = ledger::Unsigned(e.data, "before", 1).value_or(0);
    auto o = Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d " + std::to_string(before) + " /f");
    if (o.err) elog::Warn("restore ip routing: " + Cause(o));
  }

  void DeleteInterface(const ledger::Entry& e) {
    std::string n = ledger::Text(e.data, "name", 256).value_or("");
    if (!SafeName(n)) return;
    auto o = Cmd("netsh routing ip nat delete interface \"" + n + "\"");
    if (o.err) elog::Warn("remove nat interface " + n + ": " + Cause(o));
  }

  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  static bool Cancelled() {
    auto c = cmds::CurrentCancel();
    return c && c->Fired();
  }

  // Within an enable, a command gets what is left of the enable's limit;
  // a rollback (no cancel in scope) gets a limit of its own.
  cmds::Output Cmd(const std::string& line) {
    auto limit = limit_;
    if (deadline_ && !rollingBack_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Now());
      if (left <= std::chrono::milliseconds::zero()) {
        cmds::Output o;
        auto ms = limit_.count();
        o.err = errs::Error("timed out after " +
                            (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
        return o;
      }
      limit = std::min(limit, left);
    }
    return cmds::ExecuteCommandWithTimeout(limit, "cmd", {"/C", line});
  }

  // A rollback's commands run to their end with limits of their own.
  struct RollingBack {
    explicit RollingBack(WindowsSharer& s) : s(s), was(s.rollingBack_), scope(nullptr) {
      s.rollingBack_ = true;
    }
    ~RollingBack() { s.rollingBack_ = was; }
    WindowsSharer& s;
    bool was;
    cmds::CancelScope scope;
  };

  std::chrono::milliseconds limit_;
  SteadyNow now_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // of the enable under way
  bool rollingBack_ = false;
  std::string tunDevice_;
  std::string lanIface_;
  std::optional<uint32_t> routerBefore_;
  bool natBefore_ = false;
  std::string id_;                      // the ledger owner of this session
  std::vector<ledger::Entry> entries_;  // its entries, as written
};

}  // namespace

std::shared_ptr<Sharer> NewPlatformSharer(std::chrono::milliseconds limit, SteadyNow now) {
  return std::make_shared<WindowsSharer>(limit, std::move(now));
}

ledger::Undo SharingUndo(std::chrono::milliseconds limit) {
  return [limit](const ledger::Owner& o) {
    elog::Infof("sharing ledger repair id=%s entries=%d", o.id, int(o.entries.size()));
    WindowsSharer s(limit);
    s.Undo(o);
    return true;
  };
}

}  // namespace sharing
