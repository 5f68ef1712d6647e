/*
 * Picks a private IPv4 subnet from the host's interfaces and has the sharer apply the host changes
 * for it. mu_ serialises whole operations, while cancelMu_ guards only the pending cancel, so a
 * stop can fire it while an enable still holds mu_. A tunnel stop clears active_ but keeps
 * enabled_, which lets a later reconnect share again; Disable clears both.
 */
#include "cmd/sharing/sharing.h"

#include <algorithm>
#include <cctype>

#include "pkg/elog/elog.h"
#include "platform/iphelper.h"
#include "base/ipaddr.h"
#include "base/strs.h"

namespace sharing {

namespace {

using strs::Lower;

bool IsPrivate4(const ipaddr::IpAddr& a) {
  const auto& b = a.b;
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0 is
  // 16, but 32 & 0xF0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// An IPv4-mapped IPv6 address counts as IPv4.
std::optional<ipaddr::IpAddr> As4(const ipaddr::IpAddr& a) {
  if (a.Is4()) return a;
  if (a.Is6()) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a.b.begin()))
      return ipaddr::IpAddr::V4(a.b[12], a.b[13], a.b[14], a.b[15]);
  }
  return std::nullopt;
}

}  // namespace

errs::Result<LANInfo> GetLANInfo(const std::string& exclude) {
  auto list = platform::Interfaces();
  if (!list.ok()) return errs::Error("list interfaces: " + list.error().Text());
  static const char* kVirtual[] = {"tun", "tap", "utun", "vmnet", "vbox", "docker", "br-"};
  for (const auto& i : list.value()) {
    // Loopback is told by the interface's flag: a name test for "lo" would
    // also refuse "Local Area Connection".
    if (!i.up || i.loopback || (!exclude.empty() && i.name == exclude)) continue;
    std::string name = Lower(i.name);
    bool isVirtual = false;
    // Matches anywhere in the lowercased name, so "vEthernet (docker-nat)" is skipped for its
    // "docker".
    for (const char* v : kVirtual) isVirtual = isVirtual || name.find(v) != std::string::npos;
    if (isVirtual) continue;
    for (const auto& text : i.addrs) {
      auto slash = text.find('/');
      if (slash == std::string::npos) continue;  // no mask: not an interface address
      auto pfx = ipaddr::IpPrefix::Parse(text);
      if (!pfx) continue;
      auto a4 = As4(pfx->addr);
      if (!a4) continue;
      // A mapped address carries its IPv4 bits after the first 96, so /120 becomes /24; a prefix
      // shorter than /96 goes negative and is skipped below.
      int len = pfx->addr.Is4() ? pfx->len : pfx->len - 96;
      if (len < 0 || len > 32) continue;
      if (a4->b[0] == 127 || (a4->b[0] == 169 && a4->b[1] == 254) || !IsPrivate4(*a4)) continue;
      LANInfo info;
      info.IfaceName = i.name;
      info.Subnet = a4->Masked(len).String() + "/" + std::to_string(len);
      info.LocalIP = a4->String();
      return info;
    }
  }
  return errs::Error("no active LAN interface found");
}

Manager::Manager(std::shared_ptr<Sharer> sharer) : sharer_(std::move(sharer)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Sharer> sharer) {
  return std::make_shared<Manager>(std::move(sharer));
}

std::shared_ptr<cmds::Cancel> Manager::begin() {
  std::lock_guard<std::mutex> l(cancelMu_);
  // A new cancel for each enable, so one fired earlier cannot end this one. It stays in place
  // after the enable ends, until the next begin replaces it.
  pending_ = std::make_shared<cmds::Cancel>();
  return pending_;
}

void Manager::CancelEnable() {
  std::lock_guard<std::mutex> l(cancelMu_);
  if (pending_) pending_->Fire();
}

errs::Error Manager::Enable(const std::string& tunDevice) {
  std::lock_guard<std::mutex> l(mu_);
  cmds::CancelScope scope(begin());
  auto info = GetLANInfo(tunDevice);
  if (!info.ok()) return info.error();
  // State changes only after the sharer succeeds, so a failed repeat leaves the flags and cached
  // LAN of the running session alone.
  if (auto e = sharer_->Enable(tunDevice, info->Subnet, info->IfaceName)) return e;
  enabled_ = true;
  active_ = true;
  tunDevice_ = tunDevice;
  lanInfo_ = info.value();
  elog::Info("sharing enabled: " + info->Subnet + " via " + tunDevice);
  return {};
}

errs::Error Manager::disable() {
  if (!active_) return {};
  // Cleared before the tear-down, so it reads false even when that fails and returns its error.
  active_ = false;
  auto e = sharer_->Disable();
  if (e)
    elog::Error("sharing disable failed: " + e.Text());
  else
    elog::Info("sharing disabled");
  return e;
}

errs::Error Manager::Disable() {
  CancelEnable();
  std::lock_guard<std::mutex> l(mu_);
  enabled_ = false;
  return disable();
}

void Manager::OnVPNStop() {
  CancelEnable();
  std::lock_guard<std::mutex> l(mu_);
  if (active_) disable();
}

errs::Error Manager::OnVPNReconnected(const std::string& tunDevice) {
  std::lock_guard<std::mutex> l(mu_);
  // A failure further down leaves enabled_ set, so the next reconnect tries again.
  if (!enabled_ || active_) return {};
  cmds::CancelScope scope(begin());
  auto info = GetLANInfo(tunDevice);
  if (!info.ok()) return info.error();
  if (auto e = sharer_->Enable(tunDevice, info->Subnet, info->IfaceName)) return e;
  active_ = true;
  tunDevice_ = tunDevice;
  lanInfo_ = info.value();
  elog::Info("sharing restored after reconnect");
  return {};
}

bool Manager::IsEnabled() {
  std::lock_guard<std::mutex> l(mu_);
  return enabled_;
}

bool Manager::IsActive() {
  std::lock_guard<std::mutex> l(mu_);
  if (!active_) return false;
  if (sharer_->Verify()) return true;
  // Later calls answer false without asking the sharer, and a reconnect may enable again.
  active_ = false;
  return false;
}

std::optional<LANInfo> Manager::GetLANInfoCached() {
  std::lock_guard<std::mutex> l(mu_);
  // Empty until an enable first succeeds; the last value remains after sharing stops.
  return lanInfo_;
}

}  // namespace sharing
