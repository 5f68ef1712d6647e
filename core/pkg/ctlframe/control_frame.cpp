/*
 * Encrypts and decrypts text frames with a key and IV worked out afresh from the pass phrase on
 * each call, so no state is kept between frames. Both directions go through Derive and therefore
 * agree whenever the phrases do. The decoder removes the padding itself, while the encoder leaves
 * adding it to OpenSSL.
 */
#include "pkg/ctlframe/control_frame.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <memory>

#include "base/base64.h"

namespace utils {
namespace {

struct KeyIv {
  unsigned char key[32];
  unsigned char iv[16];
};

KeyIv Derive(std::string_view passphrase) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(passphrase.data(), passphrase.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  KeyIv k;
  // Each digest byte becomes two characters, high half first: 0xa7 gives 'a' and '7'. Sixteen
  // bytes thus fill the 32-byte key exactly.
  for (int i = 0; i < 16; ++i) {
    k.key[2 * i] = static_cast<unsigned char>(hex[digest[i] >> 4]);
    k.key[2 * i + 1] = static_cast<unsigned char>(hex[digest[i] & 0xF]);
  }
  std::copy(k.key, k.key + 16, k.iv);
  return k;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::optional<std::string> Ase256DecodeWith(std::string_view frame, std::string_view passphrase) {
  // Standard base64 with padding; decoding stops quietly at the first bad group.
  std::string data = base64::DecodePrefix(frame);
  if (data.size() % 16 != 0) return std::nullopt;
  // Zero passes the block-size test above, so an empty frame ends here as empty text, not as an
  // error.
  if (data.empty()) return std::string();
  KeyIv k = Derive(passphrase);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key, k.iv) != 1)
    return std::nullopt;
  // With padding on, OpenSSL would hold back the last block until a Final call, and none is made
  // here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // Drop what looks like padding; other padding bytes are not checked, the
  // JSON reader ignores whatever follows the value.
  if (!out.empty()) {
    // A last byte of 3 removes three bytes; 0 or anything above 16 removes nothing.
    unsigned l = static_cast<unsigned char>(out.back());
    if (l >= 1 && l <= 16 && l <= out.size()) out.resize(out.size() - l);
  }
  return out;
}

std::string Ase256EncodeWith(std::string_view plain, std::string_view passphrase) {
  KeyIv k = Derive(passphrase);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so this is the most that can be written: 20 bytes of text need 32
  // of the 36 reserved.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key, k.iv);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  return base64::Encode(out);
}

}  // namespace utils
