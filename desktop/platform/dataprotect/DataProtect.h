// Per-user data protection for stored credentials. On Windows this is the
// system's per-user protection; here a stand-in seals values with AES-256-GCM
// under a key file that only the user can read. Nothing protected is ever
// written in the clear.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace dataprotect {

class ProtectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtect {
 public:
  virtual ~DataProtect() = default;
  // Protected form as printable text (fit for a preferences value).
  // Throws ProtectError when protection is not possible.
  virtual QString protect(const QByteArray& plain) = 0;
  // The original bytes, or nullopt when the text is not a value this user
  // protected (tampered, foreign key, other format).
  virtual std::optional<QByteArray> unprotect(const QString& protectedText) = 0;

  // Process-wide instance; the key-file stand-in unless replaced.
  static DataProtect& instance();
  static void setInstance(std::unique_ptr<DataProtect> p);
};

// Stand-in: "dp1:" + base64(nonce[12] | ciphertext | tag[16]).
class KeyFileDataProtect : public DataProtect {
 public:
  explicit KeyFileDataProtect(QString keyFilePath);
  QString protect(const QByteArray& plain) override;
  std::optional<QByteArray> unprotect(const QString& protectedText) override;
  const QString& keyFilePath() const { return path_; }

  // "keys/dataprotect.key" in the per-user application data folder.
  static QString defaultKeyFilePath();

 private:
  // Loads the key, creating it atomically (mode 0600) when missing. A key
  // file that is damaged or readable by others is moved aside and replaced.
  QByteArray key(bool create);

  QString path_;
  QByteArray key_;
};

}  // namespace dataprotect
