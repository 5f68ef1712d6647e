/*
 * Tests the key-file protection with real files in a temporary folder. Values go through protect()
 * and unprotect(), both in one object and across objects that share only the key file. A Python
 * script checks the format independently in both directions. The remaining tests alter sealed
 * values or the key file itself and expect nullopt on reading, while a later protect() must leave
 * a usable private key behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/dataprotect/DataProtect.h"

using dataprotect::KeyFileDataProtect;

namespace {

// Runs a script with the input on its standard input and returns what it prints. Closing the write
// channel is needed because the script reads until end of input and would otherwise wait.
QByteArray python(const char* script, const QStringList& args, const QByteArray& input) {
  QProcess p;
  p.start("/usr/bin/python3", QStringList{"-c", script} + args);
  EXPECT_TRUE(p.waitForStarted(30000));
  p.write(input);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  return st.st_mode & 0777;
}

}  // namespace

class DataProtectTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // The parent folders do not exist at first, so the first protect() also has to create them.
  QString keyPath() const { return dir.path() + "/user/BrimoVPN/dataprotect.key"; }
};

TEST_F(DataProtectTest, RoundTripsWithoutClearTextAndPrivateKeyFile) {
  KeyFileDataProtect dp(keyPath());
  for (QByteArray plain : {QByteArray(), QByteArray("device-token-abc123"), QByteArray(5000, '\x01')}) {
    QString sealed = dp.protect(plain);
    EXPECT_TRUE(sealed.startsWith("dp1:"));
    // Every array contains the empty one, so the clear-text check makes sense only for non-empty
    // values.
    if (!plain.isEmpty()) {
      EXPECT_FALSE(sealed.toLatin1().contains(plain));
    }
    EXPECT_NE(sealed, dp.protect(plain)) << "fresh nonce per value";
    EXPECT_EQ(dp.unprotect(sealed), plain);
    // A second instance (next run) reads the same key file.
    EXPECT_EQ(KeyFileDataProtect(keyPath()).unprotect(sealed), plain);
  }
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(QFile(keyPath()).size(), 32);
}

TEST_F(DataProtectTest, MatchesPythonAesGcm) {
  KeyFileDataProtect dp(keyPath());
  QString sealed = dp.protect("api-key-bytes 1,2,3");
  // Drops the four-character prefix, takes 12 bytes as nonce and passes the rest, tag at the end,
  // to AESGCM. It then seals a value of its own in the same layout for the C++ side to open.
  const char* script = R"PY(
import sys, base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], "rb").read()
aad = b"brimo-dataprotect-v1"
raw = base64.b64decode(sys.stdin.read()[4:], validate=True)
plain = AESGCM(key).decrypt(raw[:12], raw[12:], aad)
nonce = os.urandom(12)
sys.stdout.write(plain.decode() + "\n" + "dp1:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, b"from python", aad)).decode())
)PY";
  // Neither the plaintext nor the Base64 contains a line break, so the single newline printed
  // between them gives exactly two parts.
  QList<QByteArray> out = python(script, {keyPath()}, sealed.toLatin1()).split('\n');
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(out[0], "api-key-bytes 1,2,3");
  EXPECT_EQ(dp.unprotect(QString::fromLatin1(out[1])), QByteArray("from python"));
}

TEST_F(DataProtectTest, TamperedOrForeignValuesAreAbsent) {
  KeyFileDataProtect dp(keyPath());
  QString sealed = dp.protect("session-secret");
  QByteArray raw = QByteArray::fromBase64(sealed.mid(4).toLatin1());
  // Changes one bit of the raw value. With 14 bytes of plaintext raw is 42 bytes long, so offsets
  // 0, 12 and 41 hit the nonce, the ciphertext and the tag.
  auto flipped = [&](qsizetype at) {
    QByteArray r = raw;
    r[at] = char(r[at] ^ 0x01);
    return "dp1:" + QString::fromLatin1(r.toBase64());
  };
  // Dropping one byte leaves 41, long enough to be tried but failing authentication; 20 bytes is
  // under the 28-byte minimum and is refused before any decryption. The last item is a valid value
  // without its prefix.
  QStringList bad{flipped(0),
                  flipped(12),
                  flipped(raw.size() - 1),
                  "dp1:" + QString::fromLatin1(raw.left(raw.size() - 1).toBase64()),
                  "dp1:" + QString::fromLatin1(raw.left(20).toBase64()),
                  "dp1:!!notbase64",
                  "session-secret",
                  "",
                  sealed.mid(4)};
  for (const QString& b : bad) EXPECT_EQ(dp.unprotect(b), std::nullopt) << b.toStdString();

  QTemporaryDir other;
  KeyFileDataProtect foreign(other.path() + "/k");
  EXPECT_EQ(foreign.unprotect(sealed), std::nullopt);
  EXPECT_FALSE(QFile::exists(other.path() + "/k")) << "reading never creates a key";
}

TEST_F(DataProtectTest, ExposedOrDamagedKeyFileIsReplaced) {
  struct Case {
    const char* name;
    QByteArray content;
    mode_t mode;
  };
  for (const Case& c : {Case{"readable by others", QByteArray(32, 'k'), 0644},
                        Case{"wrong length", QByteArray(7, 'k'), 0600}}) {
    QString path = dir.path() + "/" + c.name + "/key";
    QString sealed;
    {
      // The inner scope discards this object and its cached key, so later steps depend on the file
      // alone.
      KeyFileDataProtect dp(path);
      sealed = dp.protect("old");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.content);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), c.mode);
    KeyFileDataProtect dp(path);
    // The file is rejected for its mode (0644 has group and other bits) or its length of 7, and
    // reading does not replace it. The protect() that follows does.
    EXPECT_EQ(dp.unprotect(sealed), std::nullopt) << c.name;
    QString fresh = dp.protect("new");
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    EXPECT_EQ(QFile(path).size(), 32) << c.name;
    EXPECT_EQ(KeyFileDataProtect(path).unprotect(fresh), QByteArray("new")) << c.name;
  }
}
