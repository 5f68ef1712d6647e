// The browser TLS library loads into a namespace of its own, next to the
// program's OpenSSL, and its certificate decoder takes exactly what a server
// compressed and nothing else.
#include <brotli/encode.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/chello/library.h"

namespace {

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()));
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

TEST(ChelloLibrary, LoadsBesideOpenSslWithoutSharingSymbols) {
  auto api = chello::Api();
  ASSERT_TRUE(api) << api.error().Text();
  EXPECT_EQ((*api)->abi, CHELLO_ABI);
  // Nothing of the library is visible in the program's own namespace, and
  // the program's SSL symbols are still OpenSSL's.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "chello_get_api"), nullptr);
  EXPECT_NE(std::string(OpenSSL_version(OPENSSL_VERSION)).find("OpenSSL 3"), std::string::npos);
  // A second call hands out the same interface.
  EXPECT_EQ(*chello::Api(), *api);

  char err[128];
  chello_conn* c = (*api)->conn_new("front.example.test", err, sizeof err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ((*api)->handshake(c), CHELLO_WANT_READ);
  EXPECT_GT((*api)->pending(c), 200u);  // the ClientHello, waiting for the socket
  (*api)->conn_free(c);
}

// The library keeps per-thread state; threads that used it must end without
// the program's libc running a destructor of its own on that state (the two
// libcs share each thread's key slots).
TEST(ChelloLibrary, ThreadsThatUsedTheLibraryEndCleanly) {
  auto api = chello::Api();
  ASSERT_TRUE(api) << api.error().Text();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([a = *api] {
      char err[128];
      chello_conn* c = a->conn_new("", err, sizeof err);
      if (!c) return;
      a->handshake(c);
      uint8_t junk[64] = {0x16, 0x03, 0x03, 0x00, 0x3b};  // a record no server sends
      a->feed(c, junk, sizeof junk);
      EXPECT_EQ(a->handshake(c), CHELLO_ERROR);
      EXPECT_NE(a->last_error(c), 0u);
      a->conn_free(c);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ChelloLibrary, BrotliCertificateDecoder) {
  auto api = chello::Api();
  ASSERT_TRUE(api) << api.error().Text();
  std::vector<uint8_t> cert(1500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>((i * 7) % 64);
  auto packed = Compress(cert);
  ASSERT_LT(packed.size(), cert.size());
  auto truncated = std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2);
  auto garbage = std::vector<uint8_t>(packed.size(), 0xff);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& in;
    size_t announced;
    bool ok;
  } cases[] = {
      {"exact length", packed, cert.size(), true},
      {"announced shorter", packed, cert.size() - 1, false},
      {"announced longer", packed, cert.size() + 1, false},
      {"truncated input", truncated, cert.size(), false},
      {"not brotli", garbage, cert.size(), false},
  };
  for (const auto& k : cases) {
    std::vector<uint8_t> out(k.announced);
    EXPECT_EQ((*api)->brotli_decode(k.in.data(), k.in.size(), out.data(), out.size()), k.ok ? 1 : 0) << k.name;
    if (k.ok) {
      EXPECT_EQ(out, cert) << k.name;
    }
  }
}

}  // namespace
