/*
 * Derives 32 bytes from a text, decodes Base64 and decrypts AES in CFB-128 mode, leaving the
 * hashing and cipher work to helpers.
 */
#include "app/utils/encrtpt/AES.h"

#include <stdexcept>

#include "platform/base/Cipher.h"
#include "app/utils/log/P.h"

namespace encrtpt {

QByteArray AES::md5Bytes32(const QString& text) {
  // MD5 gives 16 bytes; the second half is the MD5 of the first.
  QByteArray first = md5Raw(text.toUtf8());
  return first + md5Raw(first);
}

QByteArray AES::getRandByte(const QString& text) {
  bool ok = false;
  QString error;
  QByteArray out = base64DecodeStrict(text.toLatin1(), &ok, &error);
  // Non-Latin-1 characters turn into '?' above and are rejected with the rest.
  if (!ok) {
    // Failure is logged and returned as an empty array, not thrown.
    P::info(QStringLiteral("❌ Base64 decode failed: ") + error);
    return {};
  }
  return out;
}

QByteArray AES::decryptAES(const QByteArray& key, const QByteArray& data) {
  if (data.size() < 16) throw std::invalid_argument("ciphertext too short");
  // The IV travels in front: 20 bytes of data hold 4 of ciphertext.
  return aesCfb128Decrypt(key, data.left(16), data.mid(16));
}

}  // namespace encrtpt
