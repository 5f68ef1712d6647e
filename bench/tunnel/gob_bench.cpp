// Cost per 1,420-byte packet of the tunnel cipher (Gob, both protocol
// versions, no compression) against raw OpenSSL AES-256-GCM of the same
// buffers with the same key, all in one run. The raw seal keyed once with a
// counter nonce is the machine's limit; the raw seal with a fresh random
// nonce per packet shows what drawing the nonce costs. Each figure is the
// median of several rounds, in ns per packet on the calling thread.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/encry/gob.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1420;
constexpr int kRounds = 7;
constexpr int kPerRound = 20000;

// Calls step 2,000 times untimed, then times seven rounds of 20,000 calls. Each round gives its
// mean, and since kRounds is odd, r[3] after sorting is the true median, so one disturbed round
// can't shift the figure much.
template <class F>
double NsPerPacket(F&& step) {
  for (int i = 0; i < 2000; ++i) step();  // warm up
  std::vector<double> r;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) step();
    r.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound);
  }
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

void Row(const char* what, double ns, double ref) {
  // Bytes per ns times 1e3 is MB/s: 1420 bytes in 500 ns gives 2840. A last column above 1 means
  // slower than the raw seal.
  std::printf("%-34s %8.0f ns/packet  %7.1f MB/s  x%.2f of raw seal\n", what, ns, kPacket * 1e3 / ns,
              ns / ref);
}

std::string Base64(const std::vector<uint8_t>& b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    // With 32 key bytes the last group starts at i = 30: k = 0 to 2 pass the test and k = 3 gives
    // 33 > 32, so one '=' ends the 44 characters.
    for (int k = 0; k < 4; ++k) s += i + k <= b.size() ? tbl[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return s;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  // sealed holds the 12-byte nonce, then the ciphertext, which GCM keeps as long as the plaintext,
  // then the 16-byte tag.
  std::vector<uint8_t> key(32), pkt(kPacket), sealed(12 + kPacket + 16), plain(kPacket);
  RAND_bytes(key.data(), 32);
  RAND_bytes(pkt.data(), kPacket);

  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set up here once; later inits pass only a nonce, so the timed loops don't pay for
  // key expansion.
  if (!gcm || EVP_EncryptInit_ex2(enc, gcm, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec, gcm, key.data(), nullptr, nullptr) != 1)
    std::abort();
  uint64_t counter = 0;
  auto seal = [&](bool randomNonce) {
    int len = 0;
    if (randomNonce) {
      RAND_bytes(sealed.data(), 12);
    } else {
      // GCM must not reuse a nonce under one key. The counter fills the first 8 bytes and the
      // other 4 are left as they are.
      ++counter;
      std::memcpy(sealed.data(), &counter, sizeof counter);
    }
    if (EVP_EncryptInit_ex2(enc, nullptr, nullptr, sealed.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(enc, sealed.data() + 12, &len, pkt.data(), kPacket) != 1 ||
        EVP_EncryptFinal_ex(enc, sealed.data() + 12 + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + kPacket) != 1)
      std::abort();
  };
  double ref = NsPerPacket([&] { seal(false); });
  Row("raw AES-256-GCM seal", ref, ref);
  Row("raw AES-256-GCM seal, random nonce", NsPerPacket([&] { seal(true); }), ref);
  // Opens the packet the last seal left in sealed, so it has to run after a seal. The tag must be
  // set before the final call, which checks it.
  Row("raw AES-256-GCM open", NsPerPacket([&] {
        int len = 0;
        if (EVP_DecryptInit_ex2(dec, nullptr, nullptr, sealed.data(), nullptr) != 1 ||
            EVP_DecryptUpdate(dec, plain.data(), &len, sealed.data() + 12, kPacket) != 1 ||
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + kPacket) != 1 ||
            EVP_DecryptFinal_ex(dec, plain.data() + len, &len) != 1)
          std::abort();
      }),
      ref);

  encry::Gob g;
  g.SetsharedKey(Base64(key));
  // Makes sure Gob decoded the text to the same 32 bytes, so both sides are measured under one
  // key.
  if (*g.GetsharedKey() != key) std::abort();
  g.SetNoCompress(true);
  encry::Bytes out;
  for (int version : {2, 1}) {
    g.SetProtocolVersion(version);
    std::vector<encry::Bytes> msgs;
    // Encoded ahead, after the version is set, so decoding gets messages of that version and its
    // timing has no encoding in it. The decode loop cycles through these 64.
    for (int i = 0; i < 64; ++i) msgs.push_back(*g.EncodeDH(pkt));
    std::string what = "Gob v" + std::to_string(version) + " encode";
    Row(what.c_str(), NsPerPacket([&] {
          if (!g.EncodeDH(pkt)) std::abort();
        }),
        ref);
    size_t i = 0;
    what = "Gob v" + std::to_string(version) + " decode";
    Row(what.c_str(), NsPerPacket([&] {
          if (g.DecodeDH(msgs[i++ % msgs.size()], out) || out.size() != kPacket) std::abort();
        }),
        ref);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(gcm);
  return 0;
}
