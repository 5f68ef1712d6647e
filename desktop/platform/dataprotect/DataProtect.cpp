/*
 * Seals values with AES-256-GCM under a 32-byte key kept in a file, and opens them again.
 * protect() obtains the key through key(true), which may create or replace the file; unprotect()
 * uses key(false), which only reads. Once loaded, the key stays cached in the object for its
 * lifetime. The process-wide instance lives in one slot that instance() fills on first use and
 * setInstance() replaces.
 */
#include "platform/dataprotect/DataProtect.h"

#include "platform/base/Cipher.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace dataprotect {
namespace {

constexpr qsizetype kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
const QByteArray kPrefix = "dp1:";
// Authenticated with each value but not stored in it. Changing this text makes every value sealed
// earlier fail to open.
const QByteArray kAad = "brimo-dataprotect-v1";

std::unique_ptr<DataProtect>& slot() {
  static std::unique_ptr<DataProtect> p;
  return p;
}

// write() may take only part of the data, so the pointer and count advance until nothing is left.
// An interrupted call is repeated; a result of zero counts as failure so the loop cannot spin.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the key when the file is a regular file of ours, private, 32 bytes.
enum class Load { Ok, Missing, Bad };
// Only a file that does not exist is Missing; any other open failure is Bad, including a symbolic
// link at the path, which O_NOFOLLOW refuses.
Load loadKey(const QByteArray& path, QByteArray& out) {
  int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Load::Missing : Load::Bad;
  struct stat st {};
  Load r = Load::Bad;
  // fstat() looks at the open descriptor, so the checks and the read concern the same file even if
  // the path is changed meanwhile. The mask 077 rejects any group or other permission: 0640 leaves
  // 040 and is Bad, 0600 leaves 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size == kKeyLen) {
    QByteArray buf(kKeyLen, Qt::Uninitialized);
    if (::read(fd, buf.data(), kKeyLen) == kKeyLen) {
      out = buf;
      r = Load::Ok;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

DataProtect& DataProtect::instance() {
  auto& p = slot();
  if (!p) p = std::make_unique<KeyFileDataProtect>(KeyFileDataProtect::defaultKeyFilePath());
  return *p;
}

// The previous object is destroyed, so references obtained from instance() before this call are no
// longer valid. Passing null makes the next instance() call build the default again.
void DataProtect::setInstance(std::unique_ptr<DataProtect> p) { slot() = std::move(p); }

KeyFileDataProtect::KeyFileDataProtect(QString keyFilePath) : path_(std::move(keyFilePath)) {}

QString KeyFileDataProtect::defaultKeyFilePath() { return platform::appDataDir() + "/keys/dataprotect.key"; }

QByteArray KeyFileDataProtect::key(bool create) {
  if (!key_.isEmpty()) return key_;
  const QByteArray p = QFile::encodeName(path_);
  QByteArray k;
  Load l = loadKey(p, k);
  if (l == Load::Ok) return key_ = k;
  // Without permission to create, a missing and an unusable file both give an empty key, and the
  // file is left alone.
  if (!create) return {};
  if (l == Load::Bad) {
    // Never reuse a key others could have read; its values are lost either way.
    QByteArray aside = p + ".bad." + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    qWarning() << "data protection key file unusable, replacing it:" << path_;
    // ENOENT is accepted because another process may have moved the file away first.
    if (::rename(p.constData(), aside.constData()) != 0 && errno != ENOENT)
      throw ProtectError("cannot move aside unusable key file: " + std::string(std::strerror(errno)));
  }
  QString dir = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(dir)) throw ProtectError("cannot create key folder");
  QByteArray fresh(kKeyLen, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyLen) != 1)
    throw ProtectError("no random bytes for a key");
  // Written beside the target, then linked in: readers see a whole key or none,
  // and of two racing processes the first link wins.
  QByteArray salt(8, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 8) != 1)
    throw ProtectError("no random bytes");
  QByteArray tmp = p + ".tmp." + QByteArray::number(::getpid()) + "." + salt.toHex();
  int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ProtectError("cannot create key file: " + std::string(std::strerror(errno)));
  // The umask can reduce the mode given to open(), so it is set again explicitly. The fsync()
  // comes before the link so that the final name is not given to data still waiting to be written.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, fresh.constData(), kKeyLen) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.constData());
    throw ProtectError("cannot write key file");
  }
  int linked = ::link(tmp.constData(), p.constData());
  // Saved at once, because the unlink() that follows can change errno.
  int linkErr = errno;
  ::unlink(tmp.constData());
  if (linked != 0 && linkErr != EEXIST)
    throw ProtectError("cannot install key file: " + std::string(std::strerror(linkErr)));
  // Reads the installed file instead of using the fresh key: after EEXIST the file holds the other
  // process's key, and both must use the same one.
  if (loadKey(p, k) != Load::Ok) throw ProtectError("key file unusable after creation");
  return key_ = k;
}

QString KeyFileDataProtect::protect(const QByteArray& plain) {
  QByteArray k = key(true);
  QByteArray nonce(kNonceLen, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1)
    throw ProtectError("no random nonce");
  QByteArray sealed;
  try {
    sealed = encrtpt::aesGcmSeal(k, nonce, kAad, plain);
  } catch (const encrtpt::CipherError&) {
    throw ProtectError("protect failed");
  }
  // A 5-byte value becomes 12 + 5 + 16 = 33 bytes, 44 characters of Base64 and 48 with the prefix.
  return QString::fromLatin1(kPrefix + (nonce + sealed).toBase64());
}

std::optional<QByteArray> KeyFileDataProtect::unprotect(const QString& protectedText) {
  QByteArray text = protectedText.toLatin1();
  if (!text.startsWith(kPrefix)) return std::nullopt;
  auto dec =
      QByteArray::fromBase64Encoding(text.mid(kPrefix.size()), QByteArray::AbortOnBase64DecodingErrors);
  if (dec.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
  const QByteArray& raw = dec.decoded;
  // 28 bytes is the smallest valid value, an empty plaintext. This also guarantees a full nonce,
  // so aesGcmOpen() does not throw over its size.
  if (raw.size() < kNonceLen + kTagLen) return std::nullopt;
  QByteArray k;
  try {
    k = key(false);
  } catch (const ProtectError&) {
    return std::nullopt;
  }
  if (k.isEmpty()) return std::nullopt;
  return encrtpt::aesGcmOpen(k, raw.left(kNonceLen), kAad, raw.mid(kNonceLen));
}

}  // namespace dataprotect
