// This installation's device id: made once as a random UUID, kept in the
// preference "V_DEVICE_ID" and in a protected copy, and never replaced while
// either stays valid (the row cipher's key depends on it).
#pragma once

#include <QString>
#include <optional>

#include "app/utils/storage/TypedPrefs.h"

namespace storage {

// Trimmed (absent = empty): at least 8 characters, not null/none/unknown/
// undefined in any case, not zeros only.
bool isValidDeviceId(const std::optional<QString>& text);

// A second copy of the id outside the preferences file, sealed with the
// per-user data protection, so that a preferences repair (which may start an
// empty file) cannot silently change the id. It is preferred when valid.
class DeviceIdVault {
 public:
  virtual ~DeviceIdVault() = default;
  virtual std::optional<QString> read() = 0;
  virtual void write(const QString& id) = 0;  // may throw
};

// "keys/device_id" in the application data folder, sealed by DataProtect.
class FileDeviceIdVault : public DeviceIdVault {
 public:
  explicit FileDeviceIdVault(QString path);
  std::optional<QString> read() override;
  void write(const QString& id) override;
  static QString defaultPath();

 private:
  QString path_;
};

class AppDeviceId {
 public:
  explicit AppDeviceId(TypedPrefs& prefs, DeviceIdVault* vault = nullptr) : prefs_(prefs), vault_(vault) {}
  QString getDeviceId();
  // The id once resolved in this run, else empty.
  const QString& current() const { return deviceId_; }

  // Over TypedPrefs::instance(), made on first use.
  static AppDeviceId& instance();

 private:
  void keepInVault(const QString& id);

  TypedPrefs& prefs_;
  DeviceIdVault* vault_;
  QString deviceId_;
};

inline constexpr const char* kDeviceIdPref = "V_DEVICE_ID";

}  // namespace storage
