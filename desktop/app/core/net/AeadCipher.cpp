#include "app/core/net/AeadCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QStringDecoder>
#include <memory>
#include <stdexcept>

namespace net {

namespace {
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void checkSizes(const QByteArray& key, const QByteArray& nonce) {
  if (key.size() != 32) throw std::runtime_error("aead key must be 32 bytes");
  if (nonce.size() != 12) throw std::runtime_error("aead nonce must be 12 bytes");
}

QByteArray strictBase64(const QString& text) {
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!r) throw std::runtime_error("bad base64");
  return *r;
}
}  // namespace

QString AeadCipher::aad(const QString& did, qint64 ts, const QString& rid) {
  return did + "|" + QString::number(ts) + "|" + rid;
}

QByteArray AeadCipher::randBytes(int n) {
  QByteArray out(n, 0);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) throw std::runtime_error("random source failed");
  return out;
}

QString AeadCipher::encrypt(const QString& aad, const QByteArray& key, const QByteArray& nonce, const Json& value) const {
  checkSizes(key, nonce);
  const std::string plain = value.dump();
  const QByteArray ad = aad.toUtf8();
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  QByteArray out(int(plain.size()) + 16, 0);
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.constData()), int(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1)
    throw std::runtime_error("aes-gcm encrypt failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) throw std::runtime_error("aes-gcm encrypt failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + total) != 1) throw std::runtime_error("aes-gcm tag failed");
  out.resize(total + 16);
  return QString::fromLatin1(out.toBase64());
}

Json AeadCipher::decrypt(const QString& aad, const QString& cipherB64, const QByteArray& key, const QByteArray& nonce) const {
  checkSizes(key, nonce);
  QByteArray all = strictBase64(cipherB64);
  if (all.size() < 16) throw std::runtime_error("cipher too short");
  const QByteArray tag = all.right(16);
  const QByteArray ct = all.left(all.size() - 16);
  const QByteArray ad = aad.toUtf8();
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  QByteArray out(ct.size() + 16, 0);
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.constData()), int(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(ct.constData()), int(ct.size())) != 1)
    throw std::runtime_error("aes-gcm decrypt failed");
  total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.constData())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1)
    throw std::runtime_error("aes-gcm authentication failed");
  total += len;
  out.resize(total);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(out);
  if (utf8.hasError()) throw std::runtime_error("plaintext is not UTF-8");
  const std::string s = text.toStdString();
  Json j = Json::parse(s, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("plaintext is not JSON");
  return j;
}

}  // namespace net
