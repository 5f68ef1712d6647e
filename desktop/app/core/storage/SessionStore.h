// Values of the device session that outlive the process, kept in the
// preferences store under plain keys. Credentials ("device_token", "api_key",
// "sse_key", "user_sid") are stored only in protected form; a value that
// cannot be unprotected counts as absent.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "app/utils/storage/TypedPrefs.h"
#include "platform/dataprotect/DataProtect.h"

namespace storage {

namespace keys {
inline constexpr const char* kDeviceId = "device_id";
inline constexpr const char* kDeviceToken = "device_token";
inline constexpr const char* kSessionId = "session_id";
inline constexpr const char* kExpireAt = "expire_at";
inline constexpr const char* kApiKey = "api_key";
inline constexpr const char* kSseKey = "sse_key";
inline constexpr const char* kCachedApiDomain = "cached_api_domain";
inline constexpr const char* kEventVer = "event_ver";
inline constexpr const char* kUserSid = "user_sid";
}  // namespace keys

// Stateless: every instance over the same store sees the same values.
class SessionStore {
 public:
  // Defaults: TypedPrefs::instance() and DataProtect::instance().
  SessionStore();
  SessionStore(TypedPrefs& prefs, dataprotect::DataProtect& protect);

  std::optional<QString> deviceId();
  std::optional<QString> deviceToken();
  std::optional<QString> sid();
  std::optional<qint64> expireAt();
  // The 32 key bytes; a malformed stored value is removed and gives none.
  std::optional<QByteArray> sessionKeyBytes();
  std::optional<qint64> getEventVersion();
  std::optional<QString> cachedApiDomain();

  void setDeviceId(const QString& v);
  void setDeviceToken(const QString& v);
  void setSid(const QString& v);
  void setExpireAt(qint64 v);
  void setEventVersion(qint64 v);
  // Stored as the byte values in decimal joined by ",".
  void setSessionKeyBytes(const QByteArray& bytes);
  void setSseKeyBytes(const QByteArray& bytes);
  void setCachedApiDomain(const QString& v);

  void clearSession();
  void clearDeviceTokenAndSession();
  void clearCachedApiDomain();

  // Protected text values, shared with UserSessionStore.
  static std::optional<QString> readProtected(TypedPrefs& prefs, dataprotect::DataProtect& dp,
                                              const QString& key);
  static void writeProtected(TypedPrefs& prefs, dataprotect::DataProtect& dp, const QString& key,
                             const QString& v);

 private:
  TypedPrefs& prefs_;
  dataprotect::DataProtect& protect_;
};

// The signed-in account's user session id.
class UserSessionStore {
 public:
  static void saveUserSid(const QString& sid);
  static std::optional<QString> getUserSid();
  static void clear();
};

// Keeps "device_id" in step with the application's device id and drops the
// token and session that belong to an older id.
class DeviceKeys {
 public:
  using AppDeviceIdFn = std::function<QString()>;
  // appDeviceId defaults to AppDeviceId::instance().getDeviceId().
  explicit DeviceKeys(SessionStore& store, AppDeviceIdFn appDeviceId = {});
  QString getOrCreateDeviceId();

 private:
  SessionStore& store_;
  AppDeviceIdFn appDeviceId_;
};

// "1,2,3" -> bytes when there are exactly 32 parts, each a decimal 0..255.
std::optional<QByteArray> parseKeyBytes(const QString& text);
QString joinKeyBytes(const QByteArray& bytes);

}  // namespace storage
