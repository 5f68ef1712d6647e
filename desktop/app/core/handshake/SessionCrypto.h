// X25519, Ed25519 and HKDF-SHA256 of the session handshake (OpenSSL).
#pragma once

#include <QByteArray>

namespace handshake {

struct X25519Pair {
  QByteArray priv;  // 32 bytes
  QByteArray pub;   // 32 bytes
};

X25519Pair x25519Generate();
// Throws std::runtime_error on a peer key that is not 32 bytes or a failed agreement.
QByteArray x25519Shared(const QByteArray& priv, const QByteArray& peerPub);
// False for any malformed input.
bool ed25519Verify(const QByteArray& pub, const QByteArray& message, const QByteArray& signature);
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info, int length = 32);

}  // namespace handshake
