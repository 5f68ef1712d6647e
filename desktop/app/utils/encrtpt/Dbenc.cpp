/*
 * Encrypts and decrypts single text values for storage: device id and salt are hashed into a hex
 * text whose characters serve as the AES key, and the ciphertext is kept as base64.
 */
#include "app/utils/encrtpt/Dbenc.h"

#include "platform/base/Cipher.h"
#include "app/utils/encrtpt/CipherSettings.h"

namespace encrtpt {

// Salt and IV are read from the settings once, here; a later change does not reach this object.
Dbenc::Dbenc(DeviceIdSource deviceId) : Dbenc(std::move(deviceId), dbSalt(), dbIvText()) {}

Dbenc::Dbenc(DeviceIdSource deviceId, QString salt, QString ivText)
    : deviceId_(std::move(deviceId)), salt_(std::move(salt)), iv_(std::move(ivText)) {}

QString Dbenc::getKey() const {
  // Calling an empty std::function would throw std::bad_function_call; this keeps the failure a
  // CipherError.
  if (!deviceId_) throw CipherError("no device id source for the row cipher");
  return QString::fromLatin1(md5Hex((deviceId_() + salt_).toUtf8()));
}

QString Dbenc::encrypt(const QString& plain) const {
  return QString::fromLatin1(aesCbcEncrypt(getKey().toLatin1(), iv_.toUtf8(), plain.toUtf8()).toBase64());
}

QString Dbenc::decrypt(const QString& stored) const {
  QByteArray key = getKey().toLatin1();
  bool ok = false;
  // Characters outside Latin-1 turn into '?', which is not base64, so such text is refused too.
  QByteArray c = base64DecodeStrict(stored.toLatin1(), &ok);
  if (!ok) throw CipherError("stored value is not valid base64");
  return QString::fromUtf8(aesCbcDecrypt(key, iv_.toUtf8(), c));
}

}  // namespace encrtpt
