// Known answers come from independent implementations: the openssl command
// line tool and Python's cryptography package.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <stdexcept>

#include "app/config/Settings.h"
#include "app/utils/encrtpt/AES.h"
#include "platform/base/Cipher.h"
#include "app/utils/encrtpt/CipherSettings.h"
#include "app/utils/encrtpt/Dbenc.h"
#include "app/utils/encrtpt/Encrypt.h"

using namespace encrtpt;

namespace {

// Feeds input to an external program and returns its standard output. A failed start, a timeout or
// a non-zero exit code is recorded as a test failure without stopping, so the caller still goes on
// to compare whatever came back.
QByteArray runTool(const QString& program, const QStringList& args, const QByteArray& input) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(30000)) ADD_FAILURE() << "cannot start " << program.toStdString();
  p.write(input);
  // Signals end of input; the tools read to the end and would otherwise wait until the timeout.
  p.closeWriteChannel();
  if (!p.waitForFinished(60000)) ADD_FAILURE() << program.toStdString() << " did not finish";
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

// With -K and -iv the tool takes key and IV as hex and derives nothing from a pass phrase, so its
// output is the bare ciphertext, without a salt header, and can be compared byte for byte.
QByteArray opensslEnc(const char* cipher, const QByteArray& key, const QByteArray& iv,
                      const QByteArray& plain, bool decrypt = false) {
  QStringList args{"enc", decrypt ? "-d" : "-e", QString("-") + cipher, "-K", QString(key.toHex()),
                   "-iv", QString(iv.toHex())};
  return runTool("openssl", args, plain);
}

// Lengths 0, 15, 16 and 17 sit around the 16-byte block border; the others bring in JSON quoting
// and multi-byte UTF-8.
const char* kPlains[] = {"",
                         "0123456789abcdef",
                         "{\"event\":\"ping\",\"data\":1}",
                         "连接成功 — Соединение ✓",
                         "fifteen bytes!!",
                         "seventeen bytes!!"};

}  // namespace

TEST(Wsencrypt, MatchesOpensslCbc) {
  const QString key = Encrypt::controlKeyText("730648192qwtvnpzrxmly");
  const QString iv = Encrypt::controlIvText("730648192qwtvnpzrxmly");
  ASSERT_EQ(key.size(), 32);
  // The -r form prints the digest before the file name, so the first 32 characters are the hex
  // MD5.
  EXPECT_EQ(key, QString(runTool("openssl", {"dgst", "-md5", "-r"}, "730648192qwtvnpzrxmly").left(32)));
  EXPECT_EQ(iv, key.left(16));
  for (const char* plain : kPlains) {
    QByteArray want = opensslEnc("aes-256-cbc", key.toUtf8(), iv.toUtf8(), QByteArray(plain)).toBase64();
    QString got = Encrypt().wsencrypt(QString::fromUtf8(plain), key, iv);
    EXPECT_EQ(got.toLatin1(), want) << plain;
    EXPECT_EQ(got, Encrypt().wsencrypt(QString::fromUtf8(plain), key, iv)) << "deterministic";
  }
  // Block arithmetic: empty -> one block, 16 bytes -> two.
  EXPECT_EQ(Encrypt().wsencrypt("", key, iv).size(), 24);
  // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups or 24
  // characters, 32 bytes make 11 groups or 44.
  EXPECT_EQ(Encrypt().wsencrypt("0123456789abcdef", key, iv).size(), 44);
}

TEST(Wsencrypt, RejectsKeyAndIvLengthsAesDoesNotTake) {
  EXPECT_THROW(Encrypt().wsencrypt("x", "short", "0123456789abcdef"), CipherError);
  // The key has a valid 32 bytes, so it is the IV check that throws here.
  EXPECT_THROW(Encrypt().wsencrypt("x", QString(32, 'a'), "short"), CipherError);
}

TEST(ControlFrame, DecodesWithIndependentPythonDecoder) {
  // controlFrame takes the pass phrase from the settings, which the environment overrides; it is
  // unset again below so that later tests do not see it.
  qputenv(conf::kControlPassphrase.name, "testpassphrase0123456");
  nlohmann::ordered_json data = {{"Addr", "wss://127.0.0.1:1/x"}, {"name", "节点 1"}};
  QString frame = Encrypt::controlFrame("start", data);
  qunsetenv(conf::kControlPassphrase.name);
  // The core's rule: key = hex MD5 characters of the pass phrase, IV = its first 16.
  const char* script = R"PY(
import sys, hashlib, base64, json
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
k = hashlib.md5(b"testpassphrase0123456").hexdigest().encode()
d = Cipher(algorithms.AES(k), modes.CBC(k[:16])).decryptor()
raw = d.update(base64.b64decode(sys.stdin.read(), validate=True)) + d.finalize()
u = padding.PKCS7(128).unpadder()
obj = json.loads((u.update(raw) + u.finalize()).decode("utf-8"))
sys.stdout.write(obj["event"] + "|" + json.dumps(obj["data"], ensure_ascii=False, sort_keys=True))
)PY";
  // A stray character, bad padding or broken JSON raises in the script, and runTool then reports
  // the non-zero exit code.
  QByteArray out = runTool("/usr/bin/python3", {"-c", script}, frame.toLatin1());
  // Sorted keys put "Addr" before "name", as upper-case letters sort first, and ensure_ascii=False
  // leaves the Chinese characters unescaped.
  EXPECT_EQ(QString::fromUtf8(out),
            QString::fromUtf8("start|{\"Addr\": \"wss://127.0.0.1:1/x\", \"name\": \"节点 1\"}"));
}

TEST(Dbenc, MatchesOpensslAndDependsOnDeviceId) {
  const QString salt = "qpwm7361ktvbs0ynx8hle2cu9ofa4gj5", ivText = "9043617208394605";
  QString device = "3f1c2a7e-9b44-4d0e-8a51-6c2f0e9d7b13";
  // The lambda captures device by reference, so assigning a new id further down changes the key of
  // this same object.
  Dbenc enc([&] { return device; }, salt, ivText);
  // The AES-256 key is these 32 ASCII characters, not the 16 digest bytes; opensslEnc hex-codes
  // them once more for the command line.
  QByteArray keyText = runTool("openssl", {"dgst", "-md5", "-r"}, (device + salt).toUtf8()).left(32);
  EXPECT_EQ(enc.getKey().toLatin1(), keyText);
  for (const char* plain : kPlains) {
    QString stored = enc.encrypt(QString::fromUtf8(plain));
    EXPECT_EQ(stored.toLatin1(), opensslEnc("aes-256-cbc", keyText, ivText.toUtf8(), plain).toBase64());
    EXPECT_EQ(enc.decrypt(stored), QString::fromUtf8(plain));
  }
  EXPECT_EQ(enc.encrypt("").size(), 24);

  QString stored = enc.encrypt("{\"name\":\"home\",\"port\":1080}");
  device = "a-different-device-id";
  // Another key usually breaks the padding and throws, but the padding may look valid by chance.
  // Then the text must differ, so both outcomes count as unreadable.
  bool unreadable = false;
  try {
    unreadable = enc.decrypt(stored) != "{\"name\":\"home\",\"port\":1080}";
  } catch (const CipherError&) {
    unreadable = true;
  }
  EXPECT_TRUE(unreadable);
}

TEST(Dbenc, BadStoredTextFails) {
  Dbenc enc([] { return QString("device-0001"); }, "salt", "9043617208394605");
  // In turn: illegal characters; valid base64 of only 3 bytes, which is no whole block; 7
  // characters, so the padding is incomplete; and an empty text, which holds no block at all.
  for (const char* bad : {"not base64!", "QUJD", "QUJDRA=", ""})
    EXPECT_THROW(enc.decrypt(bad), CipherError) << bad;
  // The braces make an empty id source, so getKey throws before any encryption starts.
  EXPECT_THROW(Dbenc({}, "s", "9043617208394605").encrypt("x"), CipherError);
}

TEST(Aes, Md5Bytes32MatchesOpenssl) {
  for (QString text : {QString(""), QString("node-key"), QString::fromUtf8("ключ")}) {
    QByteArray got = AES::md5Bytes32(text);
    ASSERT_EQ(got.size(), 32);
    // The raw 16 bytes are needed, not hex, because they are also the input of the second hash.
    QByteArray first = runTool("openssl", {"dgst", "-md5", "-binary"}, text.toUtf8());
    EXPECT_EQ(got.left(16), first);
    EXPECT_EQ(got.mid(16), runTool("openssl", {"dgst", "-md5", "-binary"}, first));
  }
}

TEST(Aes, DecryptCfbMatchesOpensslForShortAndPartialBlocks) {
  const QByteArray key = AES::md5Bytes32("own-node-key");
  const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    int dataLen;
    int plainLen;
  };
  // dataLen counts the IV: 16 -> nothing, 17 -> one byte, 33 -> a block and a byte.
  for (Case c : {Case{16, 0}, Case{17, 1}, Case{31, 15}, Case{32, 16}, Case{33, 17}, Case{75, 59}}) {
    QByteArray plain(c.plainLen, 'x');
    for (int i = 0; i < c.plainLen; ++i) plain[i] = char('a' + i % 26);
    // With no plaintext the data is the IV alone, which must decrypt to nothing rather than count
    // as too short.
    QByteArray cipher = c.plainLen ? opensslEnc("aes-256-cfb", key, iv, plain) : QByteArray();
    ASSERT_EQ(cipher.size(), c.plainLen);
    EXPECT_EQ(AES::decryptAES(key, iv + cipher), plain) << c.dataLen;
  }
  // 15 is the longest input that cannot hold the IV.
  for (int shortLen : {0, 1, 15}) {
    // Caught by hand because the message is compared as well as the type.
    try {
      AES::decryptAES(key, QByteArray(shortLen, 'a'));
      ADD_FAILURE() << "no error for " << shortLen;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ciphertext too short");
    }
  }
}

TEST(Aes, GetRandByteDecodesOnlyValidBase64) {
  EXPECT_EQ(AES::getRandByte("aGVsbG8="), QByteArray("hello"));
  // Missing padding, a character outside the alphabet and a space inside the text.
  for (const char* bad : {"aGVsbG8", "a$b=", "aGVs bG8="})
    EXPECT_TRUE(AES::getRandByte(bad).isEmpty()) << bad;
  EXPECT_TRUE(AES::getRandByte(QString::fromUtf8("ключ==")).isEmpty());
}
