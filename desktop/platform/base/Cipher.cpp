/*
 * Encrypts and decrypts with AES in CBC, CFB and GCM mode, and computes MD5 digests, through
 * OpenSSL's EVP interface; Base64 decoding goes through Qt. The CBC and CFB functions choose a
 * cipher by key length and hand it to run(), which does the whole init, update and final sequence.
 * The GCM pair has its own sequence because of the additional data and the tag. Nothing is shared
 * between calls: each creates its own context. Failures throw CipherError, except that
 * aesGcmOpen() answers nullopt for text it cannot open and base64DecodeStrict() reports through
 * its ok flag.
 */
#include "platform/base/Cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace encrtpt {
namespace {

// Lets unique_ptr release the context on every way out, including the throws in the middle of
// run().
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An unsupported length gives null instead of throwing here; run() turns that into the error. A
// 20-byte key thus ends as "invalid AES key length 20".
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

QByteArray run(const EVP_CIPHER* cipher, bool encrypt, bool pad, const QByteArray& key, const QByteArray& iv,
               const QByteArray& in) {
  if (!cipher) throw CipherError("invalid AES key length " + std::to_string(key.size()));
  // OpenSSL receives only a raw pointer and reads 16 bytes from it, so a shorter array has to be
  // stopped before the init call.
  if (iv.size() != 16) throw CipherError("invalid AES IV length " + std::to_string(iv.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CipherError("cipher context allocation failed");
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw CipherError("cipher init failed");
  // Must be set before data is processed. CBC uses padding to fill the last block; CFB passes
  // false because its output is as long as its input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough: 16 bytes of CBC
  // plaintext become 32 in a 48-byte buffer. The real length is set at the end.
  QByteArray out(in.size() + 32, Qt::Uninitialized);
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.constData()),
                       static_cast<int>(in.size())) != 1)
    throw CipherError("cipher update failed");
  // Writes behind the n bytes already produced. When decrypting CBC, this is the step that
  // examines the padding, hence the different message for that direction.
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

// Padding is added even to whole blocks: empty input gives 16 bytes and 16 bytes give 32.
QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  return run(cbcFor(key.size()), true, true, key, iv, plain);
}

QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  // Padded output is never empty, so an empty ciphertext is as invalid as one of 17 bytes.
  if (cipher.isEmpty() || cipher.size() % 16 != 0)
    throw CipherError("ciphertext is not a whole number of AES blocks");
  return run(cbcFor(key.size()), false, true, key, iv, cipher);
}

// There is no padding or tag to check, so a wrong key of a valid length yields wrong bytes without
// an error.
QByteArray aesCfb128Decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  return run(cfbFor(key.size()), false, false, key, iv, cipher);
}

QByteArray aesCfb128Encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  return run(cfbFor(key.size()), true, false, key, iv, plain);
}

namespace {
constexpr int kGcmTag = 16;
// The EVP calls take raw pointers and read 32 and 12 bytes, so both sizes are checked before any
// of them runs.
void checkGcm(const QByteArray& key, const QByteArray& nonce) {
  if (key.size() != 32) throw CipherError("aes-gcm key must be 32 bytes");
  if (nonce.size() != 12) throw CipherError("aes-gcm nonce must be 12 bytes");
}
const unsigned char* u(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
}  // namespace

QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                      const QByteArray& plain) {
  checkGcm(key, nonce);
  Ctx ctx(EVP_CIPHER_CTX_new());
  QByteArray out(plain.size() + kGcmTag, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce, then
  // additional data, then plaintext. The first failing step stops the chain. A null output pointer
  // marks the input as additional data, and the n it sets is overwritten by the next update. The
  // tag exists only after the final call and is placed right behind the ciphertext, so 5 bytes of
  // plaintext give 21.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), o, &n, u(plain), int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), o + n, &m) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, o + n + m) == 1;
  if (!ok) throw CipherError("aes-gcm encrypt failed");
  out.resize(n + m + kGcmTag);
  return out;
}

std::optional<QByteArray> aesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                                     const QByteArray& cipherAndTag) {
  checkGcm(key, nonce);
  // Exactly 16 bytes is allowed: that is the tag of an empty plaintext.
  if (cipherAndTag.size() < kGcmTag) return std::nullopt;
  const qsizetype ctLen = cipherAndTag.size() - kGcmTag;
  QByteArray tag = cipherAndTag.right(kGcmTag);
  Ctx ctx(EVP_CIPHER_CTX_new());
  QByteArray out(ctLen + kGcmTag, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  // Mirrors the sealing order, but the expected tag has to be supplied before the final call,
  // because that call does the comparison.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), o, &n, u(cipherAndTag), int(ctLen)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), o + n, &m) == 1;
  // The plaintext is already in the buffer before the tag is compared, so it must not be returned
  // unless the whole chain succeeded.
  if (!ok) return std::nullopt;
  out.resize(n + m);
  return out;
}

// For example, "YWI" decodes to "ab" for Qt but is refused here because 3 is not a multiple of 4.
// Empty text decodes successfully to an empty array, so callers must look at ok to tell it from a
// failure. Both pointers may be null, and error is written only on failure.
QByteArray base64DecodeStrict(const QByteArray& text, bool* ok, QString* error) {
  auto r = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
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
