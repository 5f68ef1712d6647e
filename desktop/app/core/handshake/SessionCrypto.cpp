/*
 * Wraps OpenSSL's EVP interface for the key agreement, signature check and key derivation of a
 * session. OpenSSL objects are held in unique_ptr with their matching free function, so a throw or
 * early return still releases them. Key generation, agreement and derivation report failure by
 * throwing std::runtime_error, while the signature check answers false. No state is kept between
 * calls.
 */
#include "app/core/handshake/SessionCrypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

namespace handshake {

namespace {
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
// A view, not a copy: the pointer is good only while the byte array lives and is not modified.
const unsigned char* u(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
}  // namespace

X25519Pair x25519Generate() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("x25519 keygen failed");
  X25519Pair p;
  // In and out value: OpenSSL reads it as the buffer size and writes back the length used, so it
  // is set to 32 again before the second export.
  size_t n = 32;
  p.priv.resize(32);
  p.pub.resize(32);
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(p.priv.data()), &n) != 1 ||
      n != 32)
    throw std::runtime_error("x25519 key export failed");
  n = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(p.pub.data()), &n) != 1 ||
      n != 32)
    throw std::runtime_error("x25519 key export failed");
  return p;
}

QByteArray x25519Shared(const QByteArray& priv, const QByteArray& peerPub) {
  // Checked first because the calls below are told to read 32 bytes whatever the array holds; a
  // shorter one would be read past its end.
  if (priv.size() != 32 || peerPub.size() != 32) throw std::runtime_error("x25519 key must be 32 bytes");
  Key mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), 32), EVP_PKEY_free);
  Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(peerPub), 32), EVP_PKEY_free);
  if (!mine || !peer) throw std::runtime_error("x25519 key rejected");
  KeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  QByteArray out(32, 0);
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32)
    throw std::runtime_error("x25519 agreement failed");
  return out;
}

bool ed25519Verify(const QByteArray& pub, const QByteArray& message, const QByteArray& signature) {
  if (pub.size() != 32 || signature.size() != 64) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(pub), 32), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest stays null because Ed25519 does its own hashing; OpenSSL rejects a digest named
  // here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative value, so only a comparison with 1 is
  // a valid signature.
  return EVP_DigestVerify(md.get(), u(signature), size_t(signature.size()), u(message),
                          size_t(message.size())) == 1;
}

// Runs extract and expand in one derive call, the default HKDF mode. SHA-256 limits the length to
// 255 blocks of 32 bytes, 8160 in all; beyond that the derivation fails and this throws.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info, int length) {
  KeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  QByteArray out(length, 0);
  size_t n = size_t(length);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), int(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
    throw std::runtime_error("hkdf failed");
  return out;
}

}  // namespace handshake
