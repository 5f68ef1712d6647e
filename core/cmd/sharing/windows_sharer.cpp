// The Windows sharer. Every command runs as "cmd /C <line>" with a 30 s limit
// (the core runs with administrator rights, so names pasted into a line are
// checked first).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cmd/sharing/sharing.h"
#include "pkg/elog/elog.h"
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
    if (c == '"' || c == '&' || c == '|' || c == '^' || c == '%' || c == '<' || c == '>' || c == '\r' || c == '\n' ||
        c == '\0')
      return false;
  return true;
}

class WindowsSharer : public Sharer {
 public:
  explicit WindowsSharer(std::chrono::milliseconds limit) : limit_(limit) {}

  errs::Error Enable(const std::string& tunDevice, const std::string&, const std::string& lanIface) override {
    for (const auto* n : {&tunDevice, &lanIface})
      if (!SafeName(*n)) return errs::Error("invalid interface name: it holds a character that cmd would interpret");
    if (tunDevice_.empty()) Remember();
    tunDevice_ = tunDevice;
    lanIface_ = lanIface;
    auto reg = Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d 1 /f");
    if (reg.err) {
      auto e = errs::Error("enable ip routing: " + Cause(reg));
      Restore();
      return e;
    }
    Cmd("netsh routing ip nat install");
    for (auto [name, mode] : {std::pair{tunDevice, "full"}, std::pair{lanIface, "private"}}) {
      auto o = Cmd("netsh routing ip nat add interface \"" + name + "\" " + mode);
      if (!o.err) {
        added_.push_back(name);
        continue;
      }
      // Already on the NAT (the user's own set-up): in use, but not ours to remove.
      if (o.output.find("already exists") != std::string::npos) continue;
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
  // What the host had before sharing touched it.
  void Remember() {
    routerBefore_.reset();
    auto q = Cmd("reg query " + kKey + " /v IPEnableRouter");
    if (!q.err) {
      auto at = q.output.find("0x");
      if (at != std::string::npos) routerBefore_ = uint32_t(std::strtoul(q.output.c_str() + at + 2, nullptr, 16));
    }
    auto g = Cmd("netsh routing ip nat show global 2>nul");
    natBefore_ = !g.err && g.output.find("not running") == std::string::npos;
    added_.clear();
  }

  void Restore() {
    if (natBefore_) {
      for (const auto& n : added_) {
        auto o = Cmd("netsh routing ip nat delete interface \"" + n + "\"");
        if (o.err) elog::Warn("remove nat interface " + n + ": " + Cause(o));
      }
    } else {
      Cmd("netsh routing ip nat uninstall");
    }
    auto o = Cmd("reg add " + kKey + " /v IPEnableRouter /t REG_DWORD /d " + std::to_string(routerBefore_.value_or(0)) +
                 " /f");
    if (o.err) elog::Warn("restore ip routing: " + Cause(o));
    added_.clear();
    tunDevice_.clear();
    lanIface_.clear();
  }

  cmds::Output Cmd(const std::string& line) { return cmds::ExecuteCommandWithTimeout(limit_, "cmd", {"/C", line}); }

  std::chrono::milliseconds limit_;
  std::string tunDevice_;
  std::string lanIface_;
  std::optional<uint32_t> routerBefore_;
  bool natBefore_ = false;
  std::vector<std::string> added_;
};

}  // namespace

std::shared_ptr<Sharer> NewPlatformSharer(std::chrono::milliseconds limit) {
  return std::make_shared<WindowsSharer>(limit);
}

}  // namespace sharing
