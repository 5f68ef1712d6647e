/*
 * Resolves the installation's device id in a fixed order: the value held in memory, then the
 * sealed copy in the vault, then the preference. A valid find in one store is written to the other
 * when that one lacks it or differs, and a new UUID goes to both. The vault copy is best effort,
 * so a file that cannot be opened or unsealed reads as absent, and a failed write ends in a log
 * line.
 */
#include "app/utils/storage/DeviceId.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <stdexcept>

#include "platform/Platform.h"
#include "platform/dataprotect/DataProtect.h"

namespace storage {

bool isValidDeviceId(const std::optional<QString>& text) {
  // An absent value becomes the empty text and so fails the length test.
  QString t = text.value_or(QString()).trimmed();
  if (t.size() < 8) return false;
  QString lower = t.toLower();
  if (lower == "null" || lower == "none" || lower == "unknown" || lower == "undefined") return false;
  // "00000000" passes the length test but runs through to false; "00000001" is accepted at its
  // last character.
  for (QChar c : t)
    if (c != u'0') return true;
  return false;
}

FileDeviceIdVault::FileDeviceIdVault(QString path) : path_(std::move(path)) {}

QString FileDeviceIdVault::defaultPath() { return platform::appDataDir() + "/keys/device_id"; }

std::optional<QString> FileDeviceIdVault::read() {
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::optional<QByteArray> plain =
      dataprotect::DataProtect::instance().unprotect(QString::fromLatin1(f.readAll()));
  if (!plain) return std::nullopt;
  return QString::fromUtf8(*plain);
}

void FileDeviceIdVault::write(const QString& id) {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // QSaveFile replaces the target only in commit, so a failed write leaves the earlier copy
  // intact.
  QSaveFile f(path_);
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the device id copy");
  f.write(dataprotect::DataProtect::instance().protect(id.toUtf8()).toLatin1());
  if (!f.commit()) throw std::runtime_error("cannot write the device id copy");
  QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void AppDeviceId::keepInVault(const QString& id) {
  // Running without a vault is allowed; the preference is then the only stored copy.
  if (!vault_) return;
  try {
    vault_->write(id);
  } catch (const std::exception& e) {
    qWarning().noquote() << "device id copy not written:" << e.what();
  }
}

QString AppDeviceId::getDeviceId() {
  if (isValidDeviceId(deviceId_)) return deviceId_.trimmed();
  QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const std::optional<QString> stored = textOf(prefs_.get(kDeviceIdPref));
  const std::optional<QString> kept = vault_ ? vault_->read() : std::nullopt;
  if (isValidDeviceId(kept)) {
    // The vault wins a disagreement: with A in the vault and B in the preference, A is returned
    // and B is overwritten.
    deviceId_ = kept->trimmed();
    // The preference was lost or changed (a repaired file): put the id back.
    if (!isValidDeviceId(stored) || stored->trimmed() != deviceId_) prefs_.set(kDeviceIdPref, deviceId_);
    return deviceId_;
  }
  if (isValidDeviceId(stored)) {
    deviceId_ = stored->trimmed();
    keepInVault(deviceId_);
    return deviceId_;
  }
  prefs_.set(kDeviceIdPref, fresh);
  keepInVault(fresh);
  deviceId_ = fresh;
  return deviceId_;
}

AppDeviceId& AppDeviceId::instance() {
  // Declared before id, which holds a raw pointer to it, so that it is destroyed after id.
  static FileDeviceIdVault vault(FileDeviceIdVault::defaultPath());
  static AppDeviceId id(TypedPrefs::instance(), &vault);
  return id;
}

}  // namespace storage
