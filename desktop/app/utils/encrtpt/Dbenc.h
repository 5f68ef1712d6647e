// Row-value cipher of the local database. The key depends on this
// installation's device id, so rows written under one id do not read under
// another.
#pragma once

#include <QString>
#include <functional>

namespace encrtpt {

class Dbenc {
 public:
  using DeviceIdSource = std::function<QString()>;

  // salt and ivText default to the deployment settings.
  explicit Dbenc(DeviceIdSource deviceId);
  Dbenc(DeviceIdSource deviceId, QString salt, QString ivText);

  // Lower-case hex MD5 of utf8(device id + salt), derived on every call.
  QString getKey() const;
  // base64(AES-256-CBC/PKCS#7(utf8(plain))), key = the 32 key characters,
  // IV = the 16 bytes of the IV text.
  QString encrypt(const QString& plain) const;
  // Inverse of encrypt; malformed UTF-8 is replaced. Throws CipherError on
  // bad base64 or bad padding (the usual sign of another key).
  QString decrypt(const QString& stored) const;

 private:
  DeviceIdSource deviceId_;
  QString salt_;
  QString iv_;
};

}  // namespace encrtpt
