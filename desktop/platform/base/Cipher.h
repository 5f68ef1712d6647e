// Thin OpenSSL wrappers shared by the client's ciphers. They throw
// CipherError; callers decide what a failure means for them.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>

namespace encrtpt {

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 32 lower-case hexadecimal characters of MD5(data).
QByteArray md5Hex(const QByteArray& data);
QByteArray md5Raw(const QByteArray& data);

// AES-CBC with PKCS#7 padding; key 16/24/32 bytes, iv 16 bytes.
QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
// Throws CipherError on a bad length or bad padding.
QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher);

// AES-CFB with 128-bit feedback, no padding; output has the input's length.
QByteArray aesCfb128Decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher);
QByteArray aesCfb128Encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);

// AES-256-GCM: key 32 bytes, nonce 12 bytes, 16-byte tag appended to the
// ciphertext. Seal throws CipherError on bad sizes; open answers nullopt when
// the text is too short or does not authenticate.
QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                      const QByteArray& plain);
std::optional<QByteArray> aesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                                     const QByteArray& cipherAndTag);

// Strict standard base64 (with padding): nullopt-like failure through ok.
QByteArray base64DecodeStrict(const QByteArray& text, bool* ok, QString* error = nullptr);

}  // namespace encrtpt
