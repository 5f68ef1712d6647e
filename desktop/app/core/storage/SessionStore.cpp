/*
 * Keeps device, session and user values in the preferences. The device token, the keys and the
 * user sid pass through DataProtect both ways, while the device id, session id, expiry, event
 * version and domain are stored plain. Keys become comma-separated decimal text before sealing and
 * are parsed strictly when read. DeviceKeys builds on this: it compares the app's device id with
 * the stored one and drops token and session when they differ.
 */
#include "app/core/storage/SessionStore.h"

#include <QStringList>

#include "app/utils/storage/DeviceId.h"

namespace storage {

using dataprotect::DataProtect;

SessionStore::SessionStore() : SessionStore(TypedPrefs::instance(), DataProtect::instance()) {}

SessionStore::SessionStore(TypedPrefs& prefs, DataProtect& protect) : prefs_(prefs), protect_(protect) {}

std::optional<QString> SessionStore::readProtected(TypedPrefs& prefs, DataProtect& dp, const QString& key) {
  std::optional<QString> sealed = textOf(prefs.get(key));
  if (!sealed) return std::nullopt;
  std::optional<QByteArray> plain = dp.unprotect(*sealed);
  // A missing value and one that cannot be unsealed look the same to the caller: both give
  // nullopt.
  if (!plain) return std::nullopt;
  return QString::fromUtf8(*plain);
}

void SessionStore::writeProtected(TypedPrefs& prefs, DataProtect& dp, const QString& key, const QString& v) {
  prefs.set(key, dp.protect(v.toUtf8()));
}

std::optional<QString> SessionStore::deviceId() { return textOf(prefs_.get(keys::kDeviceId)); }
std::optional<QString> SessionStore::deviceToken() {
  return readProtected(prefs_, protect_, keys::kDeviceToken);
}
std::optional<QString> SessionStore::sid() { return textOf(prefs_.get(keys::kSessionId)); }
std::optional<qint64> SessionStore::expireAt() { return integerOf(prefs_.get(keys::kExpireAt)); }
std::optional<qint64> SessionStore::getEventVersion() { return integerOf(prefs_.get(keys::kEventVer)); }
std::optional<QString> SessionStore::cachedApiDomain() { return textOf(prefs_.get(keys::kCachedApiDomain)); }

std::optional<QByteArray> parseKeyBytes(const QString& text) {
  const QStringList parts = text.split(u',');
  // Exactly 32 numbers from 0 to 255 are accepted, with spaces around them allowed. One bad part,
  // such as "256" or an empty one, rejects the whole text, so a shorter key cannot come out.
  if (parts.size() != 32) return std::nullopt;
  QByteArray out;
  out.reserve(32);
  for (const QString& p : parts) {
    bool ok = false;
    int v = p.trimmed().toInt(&ok, 10);
    if (!ok || v < 0 || v > 255) return std::nullopt;
    out.append(static_cast<char>(v));
  }
  return out;
}

QString joinKeyBytes(const QByteArray& bytes) {
  QStringList parts;
  parts.reserve(bytes.size());
  // The cast keeps bytes above 127 positive where char is signed: 0xFF becomes "255", while "-1"
  // would be refused by parseKeyBytes.
  for (char c : bytes) parts << QString::number(static_cast<unsigned char>(c));
  return parts.join(u',');
}

std::optional<QByteArray> SessionStore::sessionKeyBytes() {
  std::optional<QString> text = readProtected(prefs_, protect_, keys::kApiKey);
  // An absent, unreadable or empty value leaves the preference as it is; removal is for text that
  // was unsealed but does not parse.
  if (!text || text->isEmpty()) return std::nullopt;
  std::optional<QByteArray> key = parseKeyBytes(*text);
  // A malformed key would fail every request; dropping it forces a new session.
  if (!key) prefs_.remove(keys::kApiKey);
  return key;
}

void SessionStore::setDeviceId(const QString& v) { prefs_.set(keys::kDeviceId, v); }
void SessionStore::setDeviceToken(const QString& v) {
  writeProtected(prefs_, protect_, keys::kDeviceToken, v);
}
void SessionStore::setSid(const QString& v) { prefs_.set(keys::kSessionId, v); }
void SessionStore::setExpireAt(qint64 v) { prefs_.set(keys::kExpireAt, v); }
void SessionStore::setEventVersion(qint64 v) { prefs_.set(keys::kEventVer, v); }
void SessionStore::setSessionKeyBytes(const QByteArray& b) {
  writeProtected(prefs_, protect_, keys::kApiKey, joinKeyBytes(b));
}
void SessionStore::setSseKeyBytes(const QByteArray& b) {
  writeProtected(prefs_, protect_, keys::kSseKey, joinKeyBytes(b));
}
void SessionStore::setCachedApiDomain(const QString& v) { prefs_.set(keys::kCachedApiDomain, v); }

void SessionStore::clearSession() {
  // Device id, device token and event version are kept, so a new session can start from the same
  // device.
  for (const char* k : {keys::kSessionId, keys::kExpireAt, keys::kApiKey, keys::kSseKey}) prefs_.remove(k);
}

void SessionStore::clearDeviceTokenAndSession() {
  prefs_.remove(keys::kDeviceToken);
  clearSession();
}

void SessionStore::clearCachedApiDomain() { prefs_.remove(keys::kCachedApiDomain); }

void UserSessionStore::saveUserSid(const QString& sid) {
  SessionStore::writeProtected(TypedPrefs::instance(), DataProtect::instance(), keys::kUserSid, sid);
}

std::optional<QString> UserSessionStore::getUserSid() {
  return SessionStore::readProtected(TypedPrefs::instance(), DataProtect::instance(), keys::kUserSid);
}

void UserSessionStore::clear() { TypedPrefs::instance().remove(keys::kUserSid); }

DeviceKeys::DeviceKeys(SessionStore& store, AppDeviceIdFn appDeviceId)
    : store_(store), appDeviceId_(std::move(appDeviceId)) {
  // Without a given function the app-wide id is used, looked up at each call and not here.
  if (!appDeviceId_) appDeviceId_ = [] { return AppDeviceId::instance().getDeviceId(); };
}

QString DeviceKeys::getOrCreateDeviceId() {
  QString id = appDeviceId_().trimmed();
  const QString stored = store_.deviceId().value_or(QString()).trimmed();
  if (isValidDeviceId(stored) && stored == id) return id;
  store_.setDeviceId(id);
  // On a first run stored is empty and differs too, so leftovers are cleared as well. An equal id
  // that fails the validity check is written again but keeps its token and session.
  if (stored != id) store_.clearDeviceTokenAndSession();
  return id;
}

}  // namespace storage
