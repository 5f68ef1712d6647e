/*
 * Checks the publisher signature at the end of a file and hands programs over to be started.
 * verifyCodeSignature() splits the file into payload and trailer, hashes the payload and verifies
 * an Ed25519 signature over that hash. startProgram() uses the starter set by setProgramStarter(),
 * or appends the request to a log when none is set. It does not check the signature itself, so a
 * caller that needs the check makes it first. The starter is shared by the whole process and
 * guarded by a mutex.
 */
#include "platform/installer/Installer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <memory>

#include <openssl/evp.h>

#include "platform/Platform.h"

namespace platform {

namespace {

constexpr qint64 kSigSize = 64;
constexpr qint64 kMagicSize = 8;

// Ed25519 verifies the message in one call with no separate digest, which is why the digest
// argument is null. OpenSSL errors and a wrong signature both answer false.
bool ed25519Verify(const QByteArray& pub, const QByteArray& message, const QByteArray& sig) {
  if (pub.size() != 32 || sig.size() != kSigSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.constData()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()),
                          size_t(sig.size()), reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size())) == 1;
}

QMutex& starterLock() {
  static QMutex m;
  return m;
}

ProgramStarter& starter() {
  static ProgramStarter s;
  return s;
}

// A Windows installer cannot run here: the request is written down, as the
// system would have taken it.
ProgramStart recordStart(const QString& path) {
  const QFileInfo file(path);
  if (!file.isFile()) return {false, QStringLiteral("the file does not exist")};
  QFile record(programStartRecordPath());
  // Opening a file for appending does not create its folder, so that comes first.
  QDir().mkpath(QFileInfo(record).absolutePath());
  if (!record.open(QIODevice::Append | QIODevice::Text))
    return {false, QStringLiteral("cannot record the start request: ") + record.errorString()};
  record.write((QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') +
                file.absoluteFilePath() + QLatin1Char('\n'))
                   .toUtf8());
  return {true, {}};
}

}  // namespace

SignatureCheck verifyCodeSignature(const QString& path, const QByteArray& publisherKey) {
  if (publisherKey.size() != 32) return {false, QStringLiteral("no trusted publisher key is configured")};
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return {false, QStringLiteral("cannot read the file: ") + f.errorString()};
  const qint64 size = f.size();
  if (size < kSigSize + kMagicSize) return {false, QStringLiteral("the file carries no signature")};
  // The layout is payload, 64 bytes of signature, 8 bytes of magic. A 1000-byte file has a
  // 928-byte payload, and the signature starts at offset 928.
  const qint64 payload = size - kSigSize - kMagicSize;
  if (!f.seek(payload)) return {false, QStringLiteral("cannot read the file")};
  const QByteArray sig = f.read(kSigSize);
  const QByteArray magic = f.read(kMagicSize);
  if (magic != QByteArray(kSignatureMagic, kMagicSize))
    return {false, QStringLiteral("the file carries no signature")};
  if (!f.seek(0)) return {false, QStringLiteral("cannot read the file")};
  QCryptographicHash h(QCryptographicHash::Sha256);
  qint64 left = payload;
  while (left > 0) {
    // Reads at most 1 MiB at a time and never past the payload, so the trailer stays out of the
    // hash.
    const QByteArray chunk = f.read(std::min<qint64>(left, 1 << 20));
    // An empty read before the payload ends means an error or a shortened file; without this exit
    // the loop would not finish.
    if (chunk.isEmpty()) return {false, QStringLiteral("cannot read the file")};
    h.addData(chunk);
    left -= chunk.size();
  }
  // What is signed is the context text followed by the raw 32-byte SHA-256 digest, so the signing
  // side must build exactly these bytes.
  const QByteArray message = QByteArray(kSignatureContext) + h.result();
  if (!ed25519Verify(publisherKey, message, sig))
    return {false, QStringLiteral("the signature is not the trusted publisher's")};
  return {true, {}};
}

ProgramStart startProgram(const QString& path) {
  ProgramStarter s;
  {
    // The starter is copied under the lock and called after its release, so a starter that itself
    // calls setProgramStarter() does not deadlock.
    QMutexLocker lock(&starterLock());
    s = starter();
  }
  if (s) return s(path);
  return recordStart(path);
}

void setProgramStarter(ProgramStarter s) {
  QMutexLocker lock(&starterLock());
  // An empty starter brings back the recording behaviour.
  starter() = std::move(s);
}

QString programStartRecordPath() { return appDataDir() + QStringLiteral("/installer-starts.log"); }

}  // namespace platform
