// libFuzzer target: the own node code decoders. The input reaches the inner
// layers too: as the plain code's scrambled bytes and as a keyed code's
// plaintext (encrypted with the fuzzed key first).
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/modules/network/addnode/LinkParsers.h"
#include "app/utils/encrtpt/AES.h"
#include "platform/base/Cipher.h"

namespace {
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const addnode::ParseError&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  const addnode::CodeScramble s = addnode::codeScramble();
  QByteArray scrambled = in;
  for (char& c : scrambled) {
    const auto b = uchar(c);
    c = char(uchar((b << s.rotateRight) | (b >> ((8 - s.rotateRight) & 7))) ^ s.xorByte);
  }
  guarded([&] { addnode::decodePlainNodeCode(QString::fromLatin1(scrambled.toHex().toBase64())); });
  guarded([&] { addnode::decodePlainNodeCode(QString::fromUtf8(in)); });
  const qsizetype cut = size ? qsizetype(data[0] % 8) : 0;
  const QString key = QString::fromUtf8(in.left(cut));
  const QByteArray iv(16, '\x01');
  const QByteArray ct = encrtpt::aesCfb128Encrypt(encrtpt::AES::md5Bytes32(key), iv, in.mid(cut));
  guarded([&] { addnode::getSerAES(QString::fromLatin1((iv + ct).toBase64()), key); });
  guarded([&] { addnode::getSerAES(QString::fromUtf8(in), key); });
  return 0;
}
