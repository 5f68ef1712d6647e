// The browser TLS library loads into a namespace of its own, next to the
// program's OpenSSL, and its certificate decoder takes exactly what a server
// compressed and nothing else.
#include <brotli/encode.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/chello/library.h"
#include "base/settings.h"

namespace {

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()));
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    in.size(), in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

// The library comes from beside the program or from the folder the setting
// names, and from nowhere else: no path of the build is compiled in.
TEST(ChelloLibrary, LoadedOnlyFromBesideTheProgramOrTheSettingsFolder) {
  const char* given = std::getenv("BRIMO_CHELLO_DIR");
  std::string keep = given ? given : "";
  struct Case {
    const char* dir;   // nullptr: unset
    std::string want;  // "!" + error text
  } cases[] = {
      {nullptr, settings::ProgramDir() + "/libbrimo_chello.so"},
      {"", settings::ProgramDir() + "/libbrimo_chello.so"},
      {"/opt/brimo/cmd", "/opt/brimo/cmd/libbrimo_chello.so"},
      {"/opt/brimo/cmd//", "/opt/brimo/cmd/libbrimo_chello.so"},
      {"cmd", "!browser tls library unavailable: BRIMO_CHELLO_DIR is not an absolute folder"},
      {"./build/dist/cmd", "!browser tls library unavailable: BRIMO_CHELLO_DIR is not an absolute folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "(unset)");
    if (c.dir)
      setenv("BRIMO_CHELLO_DIR", c.dir, 1);
    else
      unsetenv("BRIMO_CHELLO_DIR");
    auto p = chello::LibraryPath();
    if (c.want[0] == '!') {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
  if (given)
    setenv("BRIMO_CHELLO_DIR", keep.c_str(), 1);
  else
    unsetenv("BRIMO_CHELLO_DIR");
  // Loaded, it is the file in the named folder (the test runner names the
  // built core's folder).
  ASSERT_FALSE(keep.empty()) << "BRIMO_CHELLO_DIR is not set: run the test through ctest";
  ASSERT_TRUE(chello::Api()) << chello::Api().error().Text();
  std::ifstream maps("/proc/self/maps");
  std::string line, loaded;
  while (std::getline(maps, line))
    if (line.find("libbrimo_chello.so") != std::string::npos) loaded = line.substr(line.find('/'));
  EXPECT_EQ(loaded, std::filesystem::canonical(keep + "/libbrimo_chello.so").string());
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
    EXPECT_EQ((*api)->brotli_decode(k.in.data(), k.in.size(), out.data(), out.size()), k.ok ? 1 : 0)
        << k.name;
    if (k.ok) {
      EXPECT_EQ(out, cert) << k.name;
    }
  }
}

}  // namespace
