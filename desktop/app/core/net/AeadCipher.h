// AES-256-GCM of the request envelope: 32-byte key, 12-byte nonce, 16-byte tag.
#pragma once

#include <QByteArray>
#include <QString>

#include "app/core/net/NetErrors.h"

namespace net {

class AeadCipher {
 public:
  // base64(ciphertext | tag) of the JSON text of value.
  QString encrypt(const QString& aad, const QByteArray& key, const QByteArray& nonce,
                  const Json& value) const;
  // Throws std::runtime_error on a short text, a wrong tag, bad UTF-8 or bad JSON.
  Json decrypt(const QString& aad, const QString& cipherB64, const QByteArray& key,
               const QByteArray& nonce) const;

  static QString aad(const QString& did, qint64 ts, const QString& rid);
  static QByteArray randBytes(int n);
};

}  // namespace net
