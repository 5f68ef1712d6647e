// Ciphers of the keyed own-node code accepted by the node form.
#pragma once

#include <QByteArray>
#include <QString>

namespace encrtpt {

class AES {
 public:
  // MD5(utf8(text)) followed by MD5 of those 16 digest bytes: 32 bytes.
  static QByteArray md5Bytes32(const QString& text);
  // Standard base64 decoding; bad base64 logs one info line and gives no bytes.
  static QByteArray getRandByte(const QString& text);
  // AES-CFB128 of data[16..] with data[0..16] as IV. Throws
  // std::invalid_argument("ciphertext too short") below 16 bytes and
  // CipherError on a key length AES rejects.
  static QByteArray decryptAES(const QByteArray& key, const QByteArray& data);
};

}  // namespace encrtpt
