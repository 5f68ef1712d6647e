// The user info page ("/userinfo"): the device naming, the four device slots
// and the removal of a device from the account. Everything else on the page
// is read from UserController.
#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include "app/modules/account/AccountCommon.h"

class UserinfoController : public QObject, public async::KeptFlows {
  Q_OBJECT
  // Four maps {"filled", "name", "icon", "id", "device"}; rebuilt with the device list.
  Q_PROPERTY(QVariantList deviceSlots READ deviceSlots NOTIFY deviceSlotsChanged)
  // Not metered, with a usable traffic package: the card's extra row.
  Q_PROPERTY(bool trafficPackageRow READ trafficPackageRow NOTIFY userChanged)

 public:
  using Json = account::Json;
  static constexpr int kSlots = 4;
  UserinfoController();
  ~UserinfoController() override;
  void onInit();
  void onClose();

  // {"name", "icon", "id"} of a device map (null: the unknown device).
  static Json client(const Json& device);
  Q_INVOKABLE QVariantMap clientOf(const QVariantMap& device) const;

  // The device list as the page shows it: this device left out, since it
  // cannot be removed from here (a sync may send it back in the list).
  Json shownDevices() const;
  QVariantList deviceSlots() const;

  // The confirmation text for a device: "userinfo_deldia" + ":" + did + "!".
  Q_INVOKABLE QString removalMessage(const QVariantMap& device) const;
  // The device of a shown slot (null when the slot is empty).
  Json slotDevice(int slot) const;
  Q_INVOKABLE QString removalMessageAt(int slot) const;
  Q_INVOKABLE void delToCliAt(int slot);  // QML: delToCli of the slot's device, not awaited
  static Json removalBody(const Json& device, const Json& user);
  QCoro::Task<void> delToCli(Json device);

  bool trafficPackageRow() const;
  // Copies the user's "iid" and says so.
  Q_INVOKABLE void copyIid();
  std::function<void(const QString&)> copyText;  // default: the clipboard

  // The device id of this machine (AppController's unless set by tests).
  std::function<QString()> thisDevice;
  account::Post post;

 signals:
  void deviceSlotsChanged();
  void userChanged();
};
