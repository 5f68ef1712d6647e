// LAN sharing: other machines on the host's LAN use the running VPN. The
// manager remembers whether sharing is wanted (enabled) and in force (active)
// so that wanted sharing follows the tunnel across reconnects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errs.h"
#include "pkg/ledger/ledger.h"
#include "pkg/cmds/cmds.h"

namespace sharing {

struct LANInfo {
  std::string IfaceName;  // the LAN interface's name
  std::string Subnet;     // "192.168.1.0/24"
  std::string LocalIP;    // this host's LAN address
};

// The platform side of sharing.
class Sharer {
 public:
  virtual ~Sharer() = default;
  virtual errs::Error Disable() = 0;
  virtual errs::Error Enable(const std::string& tunDevice, const std::string& subnet,
                             const std::string& lanIface) = 0;
  virtual bool Verify() = 0;
};

// The Windows sharer: IPEnableRouter and the routing service's NAT, driven by
// "cmd /C" commands. It puts back what it found: the earlier router value and,
// when NAT was installed before, that installation (only the interfaces it
// added are taken off again). Each change is written to the ledger first.
// One Enable runs all its commands within one limit; a failed or cancelled
// Enable takes back what it changed (the router value first), and one while
// sharing is in force only what that attempt added.
// The limit is measured on `now` (the steady clock when empty).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
std::shared_ptr<Sharer> NewPlatformSharer(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                          SteadyNow now = {});

// The ledger owner kind of one sharing session, and the undo of a dead one
// (the Windows sharer's tear-down from its entries).
inline constexpr const char* kLedgerKind = "sharing";
ledger::Undo SharingUndo(std::chrono::milliseconds limit = std::chrono::seconds(30));

// First private IPv4 address of an up, non-loopback, non-virtual interface
// (never the adapter that is being shared, exclude).
errs::Result<LANInfo> GetLANInfo(const std::string& exclude = "");

class Manager {
 public:
  explicit Manager(std::shared_ptr<Sharer> sharer);

  errs::Error Enable(const std::string& tunDevice);
  errs::Error Disable();
  void OnVPNStop();
  errs::Error OnVPNReconnected(const std::string& tunDevice);
  bool IsEnabled();
  bool IsActive();
  std::optional<LANInfo> GetLANInfoCached();
  // Ends the commands of an Enable or OnVPNReconnected under way: it fails
  // and takes back what it changed. Disable and OnVPNStop call it first, so
  // they never wait behind a hung command; the request handler calls it as
  // soon as a "disableSharing" arrives.
  void CancelEnable();

 private:
  errs::Error disable();                  // under mu_
  std::shared_ptr<cmds::Cancel> begin();  // the cancel of the enable starting now

  std::shared_ptr<Sharer> sharer_;
  bool enabled_ = false;
  bool active_ = false;
  std::string tunDevice_;
  std::optional<LANInfo> lanInfo_;
  std::mutex mu_;  // held for the whole of each operation, commands included
  std::mutex cancelMu_;
  std::shared_ptr<cmds::Cancel> pending_;  // the enable under way (under cancelMu_)
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<Sharer> sharer);

}  // namespace sharing
