/*
 * Runs AES in CBC and CFB128 mode through OpenSSL's EVP interface, hashes with MD5 and decodes
 * base64. The AES functions differ in the cipher picked from the key length and in the direction
 * and padding flags they hand to one shared routine, which checks lengths, runs init, update and
 * final, and trims the output. Cipher and digest failures surface as CipherError, while bad base64
 * is reported through the optional out-parameters.
 */
#include "app/utils/encrtpt/Cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace encrtpt {
namespace {

// Lets unique_ptr free the context on each way out of run, the throws included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Gives nullptr for other lengths; run turns that into a CipherError, so callers need no key check
// of their own.
const EVP_CIPHER* cbcFor(qsizetype keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

const EVP_CIPHER* cfbFor(qsizetype keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

QByteArray run(const EVP_CIPHER* cipher, bool encrypt, bool pad, const QByteArray& key,
               const QByteArray& iv, const QByteArray& in) {
  if (!cipher) throw CipherError("invalid AES key length " + std::to_string(key.size()));
  // OpenSSL gets the IV as a bare pointer without a length, so a short array has to be stopped
  // here.
  if (iv.size() != 16) throw CipherError("invalid AES IV length " + std::to_string(iv.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CipherError("cipher context allocation failed");
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw CipherError("cipher init failed");
  // Has to come after the init that sets up the context and before the final call, where padding
  // is written or checked.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // CBC padding adds at most one block (16 bytes in, 32 out), so 32 spare bytes cover update and
  // final; the resize below cuts the surplus.
  QByteArray out(in.size() + 32, Qt::Uninitialized);
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.constData()),
                       static_cast<int>(in.size())) != 1)
    throw CipherError("cipher update failed");
  // When decrypting with padding, the last block is checked here. That is a check of form only: a
  // wrong key can by chance leave valid padding and give garbage.
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &m) != 1)
    throw CipherError(encrypt ? "cipher final failed" : "bad decrypt: wrong key or corrupted data");
  out.resize(n + m);
  return out;
}

}  // namespace

QByteArray md5Raw(const QByteArray& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), md, &len, EVP_md5(), nullptr) != 1)
    throw CipherError("md5 failed");
  return QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(len));
}

QByteArray md5Hex(const QByteArray& data) { return md5Raw(data).toHex(); }

QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  return run(cbcFor(key.size()), true, true, key, iv, plain);
}

QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  // Padding makes even an empty text one full block, so 0 or 17 bytes cannot be output of
  // aesCbcEncrypt.
  if (cipher.isEmpty() || cipher.size() % 16 != 0)
    throw CipherError("ciphertext is not a whole number of AES blocks");
  return run(cbcFor(key.size()), false, true, key, iv, cipher);
}

// Any input length is accepted, and with no padding to check a wrong key gives garbage rather than
// an error.
QByteArray aesCfb128Decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  return run(cfbFor(key.size()), false, false, key, iv, cipher);
}

QByteArray aesCfb128Encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  return run(cfbFor(key.size()), true, false, key, iv, plain);
}

// Both out-parameters may be null, and error is written only on failure. For example, "aGVsbG8"
// has 7 characters: Qt decodes it, but 7 % 4 = 3 refuses it here.
QByteArray base64DecodeStrict(const QByteArray& text, bool* ok, QString* error) {
  auto r = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  bool good = r.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
  // Qt accepts a missing final padding; the stored and wire forms always carry it.
  if (good && text.size() % 4 != 0) good = false;
  if (ok) *ok = good;
  if (!good) {
    if (error) *error = QStringLiteral("illegal base64 data");
    return {};
  }
  return r.decoded;
}

}  // namespace encrtpt
