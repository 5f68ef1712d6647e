/*
 * Keeps one process-wide set of four controller pointers; the setters overwrite them and the
 * getters return them as they stand, null while nothing is plugged in. Nothing is owned here, so a
 * controller must unplug before it is destroyed.
 */
#include "app/core/events/SyncTargets.h"

namespace events {

namespace {
struct Plugged {
  AppSyncTarget* app = nullptr;
  UserSyncTarget* user = nullptr;
  VpnSyncTarget* vpn = nullptr;
  NotifySyncTarget* notify = nullptr;
};
// Built on first use, so plugging in works even during static initialisation.
Plugged& plugged() {
  static Plugged p;
  return p;
}
}  // namespace

void SyncTargets::setApp(AppSyncTarget* t) { plugged().app = t; }
void SyncTargets::setUser(UserSyncTarget* t) { plugged().user = t; }
void SyncTargets::setVpn(VpnSyncTarget* t) { plugged().vpn = t; }
void SyncTargets::setNotify(NotifySyncTarget* t) { plugged().notify = t; }
AppSyncTarget* SyncTargets::app() { return plugged().app; }
UserSyncTarget* SyncTargets::user() { return plugged().user; }
VpnSyncTarget* SyncTargets::vpn() { return plugged().vpn; }
NotifySyncTarget* SyncTargets::notify() { return plugged().notify; }
void SyncTargets::clear() { plugged() = Plugged(); }

}  // namespace events
