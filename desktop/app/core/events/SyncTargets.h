// What polling and sync hand to the long-lived controllers. Each controller
// implements its narrow face and plugs itself in (usually from onInit, and
// out again from onClose); a face nobody plugged in is skipped with a debug
// line, so the poll keeps running before the controllers exist.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

namespace events {

using Json = nlohmann::ordered_json;

// Application controller.
class AppSyncTarget {
 public:
  virtual ~AppSyncTarget() = default;
  // The server configuration map, merged into the stored one.
  virtual QCoro::Task<void> setConf(const Json& conf) = 0;
  // The version information; the empty object when there is none.
  virtual QCoro::Task<void> setVersion(const Json& version) = 0;
};

// User controller.
class UserSyncTarget {
 public:
  virtual ~UserSyncTarget() = default;
  virtual QCoro::Task<void> setUser(const Json& user) = 0;
  virtual QCoro::Task<void> setTokenList(const Json& list) = 0;
  // The service signed this device out.
  virtual QCoro::Task<void> clearLogin() = 0;
};

// VPN controller.
class VpnSyncTarget {
 public:
  virtual ~VpnSyncTarget() = default;
  // Service areas, already shaped ("name", "icon" with extension).
  virtual QCoro::Task<void> setArealist(const Json& list) = 0;
  // The poll's "version" object (it holds "ver").
  virtual QCoro::Task<void> setVersionData(const Json& version) = 0;
};

// Notification controller; the poll refreshes its feed only while it is plugged in.
class NotifySyncTarget {
 public:
  virtual ~NotifySyncTarget() = default;
  virtual QCoro::Task<void> feed() = 0;
};

// The plug-in points; UI thread only. Pass nullptr to unplug.
class SyncTargets {
 public:
  static void setApp(AppSyncTarget* t);
  static void setUser(UserSyncTarget* t);
  static void setVpn(VpnSyncTarget* t);
  static void setNotify(NotifySyncTarget* t);
  static AppSyncTarget* app();
  static UserSyncTarget* user();
  static VpnSyncTarget* vpn();
  static NotifySyncTarget* notify();
  static void clear();
};

}  // namespace events
