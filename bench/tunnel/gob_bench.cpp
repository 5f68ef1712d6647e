// Gob encode+decode of 1,400-byte packets in both protocol versions against
// raw OpenSSL AES-256-GCM seal+open of the same buffers (the machine's limit).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/encry/gob.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1400;

template <class F>
double PacketsPerSecond(F&& step) {
  // Warm up, then run for about a second.
  for (int i = 0; i < 2000; ++i) step();
  auto start = Clock::now();
  long n = 0;
  while (Clock::now() - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 1000; ++i) step();
    n += 1000;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return n / secs;
}

}  // namespace

int main() {
  std::vector<uint8_t> key(32), pkt(kPacket), sealed(12 + kPacket + 16), plain(kPacket);
  RAND_bytes(key.data(), 32);
  RAND_bytes(pkt.data(), kPacket);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  auto raw = [&] {
    int len = 0;
    RAND_bytes(sealed.data(), 12);
    EVP_EncryptInit_ex2(ctx, gcm, key.data(), sealed.data(), nullptr);
    EVP_EncryptUpdate(ctx, sealed.data() + 12, &len, pkt.data(), kPacket);
    EVP_EncryptFinal_ex(ctx, sealed.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + kPacket);
    EVP_DecryptInit_ex2(ctx, gcm, key.data(), sealed.data(), nullptr);
    EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, kPacket);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + kPacket);
    if (EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1) std::abort();
  };
  double ref = PacketsPerSecond(raw);
  std::printf("raw AES-256-GCM seal+open: %.0f packets/s (%.1f MB/s)\n", ref, ref * kPacket / 1e6);

  encry::Gob g;
  // Same key as the reference.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < 30; i += 3) {
    uint32_t v = key[i] << 16 | key[i + 1] << 8 | key[i + 2];
    for (int s = 18; s >= 0; s -= 6) b64 += tbl[(v >> s) & 63];
  }
  uint32_t v = key[30] << 16 | key[31] << 8;
  b64 += tbl[(v >> 18) & 63];
  b64 += tbl[(v >> 12) & 63];
  b64 += tbl[(v >> 6) & 63];
  b64 += "=";
  g.SetsharedKey(b64);
  if (*g.GetsharedKey() != key) std::abort();
  g.SetNoCompress(true);
  encry::Bytes out;
  for (int version : {2, 1}) {
    g.SetProtocolVersion(version);
    auto step = [&] {
      auto e = g.EncodeDH(pkt);
      if (!e || g.DecodeDH(*e, out)) std::abort();
    };
    double v = PacketsPerSecond(step);
    std::printf("Gob v%d encode+decode:     %.0f packets/s (%.1f MB/s), ratio to raw GCM %.2f\n", version, v,
                v * kPacket / 1e6, v / ref);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  return 0;
}
