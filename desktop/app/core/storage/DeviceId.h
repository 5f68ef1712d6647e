// This installation's device id: made once as a random UUID, kept in the
// preference "V_DEVICE_ID" and never replaced while it stays valid (the row
// cipher's key depends on it).
#pragma once

#include <QString>
#include <optional>

#include "app/core/storage/TypedPrefs.h"

namespace storage {

// Trimmed (absent = empty): at least 8 characters, not null/none/unknown/
// undefined in any case, not zeros only.
bool isValidDeviceId(const std::optional<QString>& text);

class AppDeviceId {
 public:
  explicit AppDeviceId(TypedPrefs& prefs) : prefs_(prefs) {}
  QString getDeviceId();
  // The id once resolved in this run, else empty.
  const QString& current() const { return deviceId_; }

  // Over TypedPrefs::instance(), made on first use.
  static AppDeviceId& instance();

 private:
  TypedPrefs& prefs_;
  QString deviceId_;
};

inline constexpr const char* kDeviceIdPref = "V_DEVICE_ID";

}  // namespace storage
