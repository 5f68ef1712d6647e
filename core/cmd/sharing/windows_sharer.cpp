// The Windows sharer. Every command runs as "cmd /C <line>" with a 30 s limit
// (the core runs with administrator rights, so names pasted into a line are
// checked first).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cmd/sharing/sharing.h"
#include "pkg/elog/elog.h"
#include "pkg/ledger/ledger.h"
#include "pkg/utils/cmds/cmds.h"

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
  explicit WindowsSharer(std::chrono::milliseconds limit) : limit_(limit) {}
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
    if (tunDevice_.empty()) Remember();
    tunDevice_ = tunDevice;
    lanIface_ = lanIface;
    // A change whose entry cannot be written is not made.
    auto unrecorded = [this](const errs::Error& e) {
      Restore();
      return e;
    };
    if (!Has("ip-router"))
      if (auto e = Note("ip-router", routerBefore_ ? nlohmann::json{{"before", *routerBefore_}}
                                                   : nlohmann::json{{"before", nullptr}}))
        return unrecorded(e);
    auto reg = Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d 1 /f");
    if (reg.err) {
      auto e = errs::Error("enable ip routing: " + Cause(reg));
      Restore();
      return e;
    }
    if (!Has("nat"))
      if (auto e = Note("nat", {{"installedBefore", natBefore_}})) return unrecorded(e);
    Cmd("netsh routing ip nat install");
    for (auto [name, mode] : {std::pair{tunDevice, "full"}, std::pair{lanIface, "private"}}) {
      bool ours = HasInterface(name);
      if (!ours)
        if (auto e = Note("nat-interface", {{"name", name}})) return unrecorded(e);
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
      Restore();
      return e;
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

  // Newest change first: our NAT interfaces (only when the NAT was there
  // before; else the uninstall takes them), the NAT, the router value.
  void Restore() {
    bool natBefore = true;
    for (auto& e : entries_)
      if (e.kind == "nat") natBefore = ledger::Flag(e.data, "installedBefore").value_or(false);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->kind == "nat-interface" && natBefore) {
        std::string n = ledger::Text(it->data, "name", 256).value_or("");
        if (!SafeName(n)) continue;
        auto o = Cmd("netsh routing ip nat delete interface \"" + n + "\"");
        if (o.err) elog::Warn("remove nat interface " + n + ": " + Cause(o));
      } else if (it->kind == "nat" && !natBefore) {
        Cmd("netsh routing ip nat uninstall");
      } else if (it->kind == "ip-router") {
        // IPEnableRouter is 0 or 1; anything else restores the default.
        uint32_t before = uint32_t(ledger::Unsigned(it->data, "before", 1).value_or(0));
        auto o =
            Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d " + std::to_string(before) + " /f");
        if (o.err) elog::Warn("restore ip routing: " + Cause(o));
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

  cmds::Output Cmd(const std::string& line) {
    return cmds::ExecuteCommandWithTimeout(limit_, "cmd", {"/C", line});
  }

  std::chrono::milliseconds limit_;
  std::string tunDevice_;
  std::string lanIface_;
  std::optional<uint32_t> routerBefore_;
  bool natBefore_ = false;
  std::string id_;                      // the ledger owner of this session
  std::vector<ledger::Entry> entries_;  // its entries, as written
};

}  // namespace

std::shared_ptr<Sharer> NewPlatformSharer(std::chrono::milliseconds limit) {
  return std::make_shared<WindowsSharer>(limit);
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
