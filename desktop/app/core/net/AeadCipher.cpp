/*
 * Seals a JSON value into base64 text with AES-GCM and opens such text again. Both directions
 * check the sizes of key and nonce first and bind the caller's aad to the ciphertext, so decrypt
 * needs the same three values that encrypt was given. decrypt then checks base64, length, tag,
 * UTF-8 and JSON in that order and stops at the first that fails.
 */
#include "app/core/net/AeadCipher.h"

#include "app/utils/text/JsonText.h"

#include <openssl/rand.h>

#include <QStringDecoder>

#include "platform/base/Cipher.h"
#include <memory>
#include <stdexcept>

namespace net {

namespace {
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

// Both sides must build the same text or the tag does not match: did d1, ts 1700 and rid r9 give
// d1|1700|r9.
QString AeadCipher::aad(const QString& did, qint64 ts, const QString& rid) {
  return did + "|" + QString::number(ts) + "|" + rid;
}

QByteArray AeadCipher::randBytes(int n) {
  QByteArray out(n, 0);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

QString AeadCipher::encrypt(const QString& aad, const QByteArray& key, const QByteArray& nonce,
                            const Json& value) const {
  checkSizes(key, nonce);
  const std::string plain = value.dump();
  const QByteArray sealed = encrtpt::aesGcmSeal(key, nonce, aad.toUtf8(), QByteArray::fromStdString(plain));
  return QString::fromLatin1(sealed.toBase64());
}

Json AeadCipher::decrypt(const QString& aad, const QString& cipherB64, const QByteArray& key,
                         const QByteArray& nonce) const {
  checkSizes(key, nonce);
  const QByteArray all = strictBase64(cipherB64);
  // The tag alone takes 16 bytes; exactly 16 means an empty ciphertext and is passed on.
  if (all.size() < 16) throw std::runtime_error("cipher too short");
  const std::optional<QByteArray> out = encrtpt::aesGcmOpen(key, nonce, aad.toUtf8(), all);
  if (!out) throw std::runtime_error("aes-gcm authentication failed");
  // Stateless, so a sequence cut off at the end is an error and is not held back for more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(*out);
  if (utf8.hasError()) throw std::runtime_error("plaintext is not UTF-8");
  const std::string s = text.toStdString();
  Json j = ::text::parseJson<Json>(s);
  if (j.is_discarded()) throw std::runtime_error("plaintext is not JSON");
  return j;
}

}  // namespace net
