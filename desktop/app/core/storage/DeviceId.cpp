/*
 * Finds the installation's id in three steps: the value held in memory, the stored preference,
 * then a new UUID that is written back. isValidDeviceId guards the first two, so an unusable
 * stored value is replaced.
 */
#include "app/core/storage/DeviceId.h"

#include <QUuid>

namespace storage {

bool isValidDeviceId(const std::optional<QString>& text) {
  QString t = text.value_or(QString()).trimmed();
  if (t.size() < 8) return false;
  QString lower = t.toLower();
  if (lower == "null" || lower == "none" || lower == "unknown" || lower == "undefined") return false;
  // One character other than '0' is enough: "00000001" passes, "00000000" does not.
  for (QChar c : t)
    if (c != u'0') return true;
  return false;
}

QString AppDeviceId::getDeviceId() {
  if (isValidDeviceId(deviceId_)) return deviceId_.trimmed();
  QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
  std::optional<QString> stored = textOf(prefs_.get(kDeviceIdPref));
  if (isValidDeviceId(stored)) {
    deviceId_ = stored->trimmed();
    return deviceId_;
  }
  prefs_.set(kDeviceIdPref, fresh);
  deviceId_ = fresh;
  return deviceId_;
}

AppDeviceId& AppDeviceId::instance() {
  static AppDeviceId id(TypedPrefs::instance());
  return id;
}

}  // namespace storage
