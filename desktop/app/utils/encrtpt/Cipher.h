// Thin OpenSSL wrappers shared by the client's ciphers. They throw
// CipherError; callers decide what a failure means for them.
#pragma once

#include <QByteArray>
#include <QString>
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

// Strict standard base64 (with padding): nullopt-like failure through ok.
QByteArray base64DecodeStrict(const QByteArray& text, bool* ok, QString* error = nullptr);

}  // namespace encrtpt
