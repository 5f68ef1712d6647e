// The fixed random source below replaces OpenSSL's generator through its
// legacy method hook, the one way to pin nonces without a seam in the product.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkg/encry/gob.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace {

using encry::Bytes;
using encry::Gob;

// Fills n bytes by a fixed rule that wraps at 256: index 36 gives 255 and index 37 gives 262 - 256
// = 6. The values repeat every 256 bytes, so long patterns compress well, and a given n yields the
// same bytes on every call, which the pinned digests further down depend on.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The peer form of a key text: the own text's decimal coordinates as hex.
std::string AsPeerText(const std::string& own) {
  // Both coordinates sit in one JSON string, so the text is parsed first, then cut at the first
  // dot and each half converted on its own.
  std::string s = nlohmann::json::parse(own)["s"];
  auto hex = [](const std::string& dec) {
    // BN_dec2bn allocates the number itself when it is handed a null pointer, so b must start as
    // null and is freed here.
    BIGNUM* b = nullptr;
    BN_dec2bn(&b, dec.c_str());
    // BN_bn2hex returns upper-case digits in memory that OpenSSL allocates, so the text is copied
    // into a string before OPENSSL_free. The upper case is why lower-case peer texts get a check
    // of their own in the ECDH test.
    char* h = BN_bn2hex(b);
    std::string out = h;
    OPENSSL_free(h);
    BN_free(b);
    return out;
  };
  size_t dot = s.find('.');
  return nlohmann::json({{"s", hex(s.substr(0, dot)) + "." + hex(s.substr(dot + 1))}}).dump();
}

// Installs a 32-byte key, which selects AES-256; the frame layout test decrypts with that cipher
// and relies on this length.
void SetKey32(Gob& g) { g.SetsharedKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="); }

// The exact prefix shows that no space follows the colon, so the text is checked as bytes and not
// just as equivalent JSON.
TEST(Gob, OwnKeyTextIsCompactDecimalJson) {
  Gob g;
  std::string t = g.PubKey();
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with"; the
  // same idiom checks error prefixes below.
  ASSERT_EQ(t.rfind("{\"s\":\"", 0), 0u) << t;
  std::string s = nlohmann::json::parse(t)["s"];
  size_t dot = s.find('.');
  ASSERT_NE(dot, std::string::npos);
  for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || c == '.') << t;
  // Neither coordinate may carry leading zeros, so the decimal text has no fixed width and a
  // reader has to split it at the dot.
  EXPECT_NE(s[0], '0');
  EXPECT_NE(s[dot + 1], '0');
  std::string before = t;
  EXPECT_NE(g.GenerateKeyGet(), before);
}

// A missing key bypasses the whole format. The default leaves compression on, yet the output
// equals the input, so no IV, frame or gzip layer is added in either version, and decoding hands
// the bytes back unchanged.
TEST(Gob, WithoutKeyPassesThrough) {
  Gob g;
  Bytes in = Pattern(50);
  for (int v : {1, 2}) {
    g.SetProtocolVersion(v);
    auto enc = g.EncodeDH(in);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, in);
    Bytes out;
    EXPECT_FALSE(g.DecodeDH(in, out));
    EXPECT_EQ(out, in);
  }
}

TEST(Gob, BothVersionsRoundTripWithKnownLengths) {
  struct Case {
    int version;
    bool noCompress;
    size_t n;
    long want;  // -1: not fixed (compressed)
  };
  // Version 2 adds a constant 28 bytes, a 12-byte nonce and a 16-byte tag, and its size stays the
  // same with compression on. Version 1 adds a 16-byte IV, two fixed bytes and two length fields
  // that grow. For n = 127 the inner part is 2 + 1 + 127 = 130 bytes, whose own length takes 2
  // bytes, giving 16 + 2 + 130 = 148. For n = 128 the inner length also takes 2 bytes, giving 150.
  const Case cases[] = {
      {2, true, 0, 28},      {2, true, 100, 128},     {2, true, 1400, 1428}, {2, false, 65535, 65563},
      {1, true, 0, 20},      {1, true, 100, 120},     {1, true, 127, 148},   {1, true, 128, 150},
      {1, true, 1400, 1424}, {1, true, 65535, 65560}, {1, false, 100, -1},   {1, false, 1400, -1},
  };
  Gob g;
  SetKey32(g);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.version << " nc=" << c.noCompress << " n=" << c.n);
    g.SetProtocolVersion(c.version);
    g.SetNoCompress(c.noCompress);
    Bytes in = Pattern(c.n);
    // The same payload is sealed twice under one key, so any difference between the results comes
    // from the random part alone.
    auto a = g.EncodeDH(in);
    auto b = g.EncodeDH(in);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b);
    if (c.want >= 0) {
      EXPECT_EQ(static_cast<long>(a->size()), c.want);
    }
    // The magic at offset 0 shows that gzip is the outermost layer, wrapped around the already
    // encrypted message. The IV is therefore not at the front of a compressed version-1 message.
    if (c.version == 1 && !c.noCompress) {
      EXPECT_EQ((*a)[0], 0x1f);  // gzip magic
    }
    EXPECT_NE(*a, *b);  // fresh IV or nonce
    for (const Bytes* e : {&*a, &*b}) {
      Bytes out;
      auto err = g.DecodeDH(*e, out);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(out, in);
    }
  }
}

// Version-1 messages sealed by plain AES-CFB (OpenSSL's, block after block)
// open to their payload, whatever the length: a part of a block, whole
// blocks, and around the pieces the decryption works in (128 blocks),
// uncompressed (decrypted into a fresh buffer) and compressed (in place).
TEST(Gob, VersionOneOpensPlainCfbMessagesOfEveryLength) {
  // A second writer of the frame's integers, kept apart from AppendUint so that the product is not
  // checked against itself. Values below 128 are one byte. Larger ones are big-endian without
  // leading zeros, after a byte holding 256 minus their count: 1420 is 0x058C, two bytes, so it
  // becomes FE 05 8C.
  auto putUint = [](Bytes& o, uint64_t v) {
    if (v < 128) {
      o.push_back(static_cast<uint8_t>(v));
      return;
    }
    Bytes be;
    for (; v; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
    o.push_back(static_cast<uint8_t>(256 - be.size()));
    o.insert(o.end(), be.begin(), be.end());
  };
  const std::pair<std::string, const EVP_CIPHER*> keys[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", EVP_aes_256_cfb128()},
      {"AAECAwQFBgcICQoLDA0ODw==", EVP_aes_128_cfb128()},
  };
  for (const auto& [b64, cfb] : keys) {
    Gob g;
    g.SetsharedKey(b64);
    g.SetProtocolVersion(1);
    g.SetNoCompress(true);
    // The lengths are chosen for the frame they produce, not for themselves. A small payload adds
    // 4 bytes, so 11, 12 and 13 give frames of 15, 16 and 17 bytes around one AES block. From 256
    // on the usual addition is 8, so 2040 gives exactly 2048 bytes, which is 128 blocks.
    for (size_t n : {0, 1, 11, 12, 13, 16, 17, 1420, 2036, 2037, 2040, 2047, 2048, 2049, 4096, 4101, 65535}) {
      SCOPED_TRACE(testing::Message() << b64.size() << " n=" << n);
      Bytes payload = Pattern(n), frame;
      // The two fixed bytes count towards the outer length, so the inner part is completed before
      // its size is written in front of it.
      Bytes inner = {0x0A, 0x00};
      putUint(inner, n);
      inner.insert(inner.end(), payload.begin(), payload.end());
      putUint(frame, inner.size());
      frame.insert(frame.end(), inner.begin(), inner.end());
      // The base64 texts are 44 and 24 characters long, so a limit of 30 tells the 32-byte key
      // from the 16-byte one. The raw bytes 0, 1, 2 and so on must match what the text decodes to,
      // or OpenSSL and Gob would use different keys.
      Bytes key(b64.size() > 30 ? 32 : 16);
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
      Bytes msg(16 + frame.size());
      // The first 16 bytes of the message serve as the IV, which travels in clear; the largest
      // value is 0xA0 + 75 = 235, so nothing wraps.
      for (size_t i = 0; i < 16; ++i) msg[i] = static_cast<uint8_t>(0xA0 + i * 5);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int len = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, cfb, nullptr, key.data(), msg.data()), 1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx, msg.data() + 16, &len, frame.data(), static_cast<int>(frame.size())),
                1);
      EVP_CIPHER_CTX_free(ctx);
      Bytes out;
      auto err = g.DecodeDH(msg, out);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(out, payload);
      // One flipped ciphertext bit flips that plaintext bit and garbles the
      // next block only: the payload still differs from what was sealed.
      if (n > 64) {
        // The flip lands in the middle of the frame, well past the length fields, so decoding may
        // well succeed. Version 1 does not have to report the damage; what is required is that the
        // original payload does not come back.
        Bytes bad = msg;
        bad[16 + frame.size() / 2] ^= 0x01;
        Bytes got;
        if (!g.DecodeDH(bad, got)) {
          EXPECT_NE(got, payload);
        }
      }
    }
    // Compressed messages are made by EncodeDH itself, so this half is a round trip and not a
    // comparison with OpenSSL.
    g.SetNoCompress(false);
    for (size_t n : {1, 2047, 2049, 5000, 65535}) {
      SCOPED_TRACE(testing::Message() << "compressed n=" << n);
      Bytes in(n);
      for (size_t i = 0; i < n; ++i)
        in[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);  // barely compressible
      auto enc = g.EncodeDH(in);
      ASSERT_TRUE(enc) << enc.error().Text();
      Bytes out;
      auto err = g.DecodeDH(*enc, out);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(out, in);
    }
  }
}

TEST(Gob, VersionOneFrameLayout) {
  // Raw AES-256-CFB over our ciphertext exposes the frame we wrote.
  Gob g;
  SetKey32(g);
  g.SetProtocolVersion(1);
  g.SetNoCompress(true);
  Bytes key = *g.GetsharedKey();
  struct Case {
    size_t n;
    Bytes head;
    size_t typeAt;
  };
  // Each head is outer length, two fixed bytes, inner length. For 200 the inner length is FF C8,
  // and the outer one counts 2 + 2 + 200 = 204 = 0xCC, written FF CC. typeAt is the offset of
  // 0x0A, which equals the size of the outer length field: 1, 3 or 2.
  const Case cases[] = {{100, {0x67, 0x0A, 0x00, 0x64}, 1},
                        {1400, {0xFE, 0x05, 0x7D, 0x0A, 0x00, 0xFE, 0x05, 0x78}, 3},
                        {200, {0xFF, 0xCC, 0x0A, 0x00, 0xFF, 0xC8}, 2}};
  for (const auto& c : cases) {
    Bytes frame = c.head;
    Bytes p = Pattern(c.n);
    frame.insert(frame.end(), p.begin(), p.end());
    Bytes enc = *g.EncodeDH(p);
    ASSERT_EQ(enc.size(), 16 + frame.size());
    Bytes plain(frame.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The IV is read straight from the front of the message, which works because compression is
    // off.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), enc.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, enc.data() + 16, static_cast<int>(frame.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain, frame) << c.n;
    // A flipped type byte (CFB flips the same plaintext bit) is refused and
    // leaves the target alone.
    Bytes bad = enc;
    bad[16 + c.typeAt] ^= 0x01;
    Bytes out = {9};
    EXPECT_TRUE(g.DecodeDH(bad, out));
    EXPECT_EQ(out, Bytes{9});
  }
}

TEST(Gob, DecodeFailures) {
  Gob g;
  SetKey32(g);
  struct Case {
    int version;
    bool noCompress;
    Bytes data;
    std::string prefix;
  };
  // The sizes sit on the edges of the length checks. 27 bytes is one short of nonce plus tag,
  // while 28 passes that check and fails authentication. 15 bytes cannot hold the version-1 IV.
  // With compression on, gunzip comes first, so bytes without a gzip header fail there.
  const Case cases[] = {
      {2, true, Bytes(27), "v2 decode: ciphertext too short"},
      {2, true, Bytes(28), "v2 decode: GCM open: "},
      {1, true, Bytes(15), "ciphertext too short"},
      {1, false, Bytes(40, 0x55), "GzipCompressor.DecompressWithPool: resetting gzip reader failed"},
  };
  for (const auto& c : cases) {
    g.SetProtocolVersion(c.version);
    g.SetNoCompress(c.noCompress);
    Bytes out;
    auto e = g.DecodeDH(c.data, out);
    ASSERT_TRUE(e);
    // Only the beginning is compared, since the rest of a text can carry the underlying cause.
    EXPECT_EQ(e.Text().rfind(c.prefix, 0), 0u) << e.Text();
  }
  // A 16-byte version-1 message holds an empty, hence truncated, frame.
  g.SetProtocolVersion(1);
  g.SetNoCompress(true);
  Bytes out;
  EXPECT_TRUE(g.DecodeDH(Bytes(16), out));
}

// A 64-byte payload seals to 92 bytes, so 736 single-bit changes are tried across nonce,
// ciphertext and tag. The length never changes, so each failure has to come from authentication
// and not from the size check.
TEST(Gob, VersionTwoDetectsEveryFlippedBit) {
  Gob g;
  SetKey32(g);
  g.SetProtocolVersion(2);
  Bytes in = Pattern(64);
  Bytes sealed = *g.EncodeDH(in);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes t = sealed;
    t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Bytes out;
    auto e = g.DecodeDH(t, out);
    ASSERT_TRUE(e) << "bit " << bit;
    ASSERT_EQ(e.Text().rfind("v2 decode: GCM open: ", 0), 0u);
  }
}

TEST(Gob, SharedKeyFromBase64Text) {
  struct Case {
    std::string text;
    size_t keyLen;
    bool ciphersReady;
  };
  // Only 16, 24 and 32 bytes give usable ciphers; other lengths are stored all the same. In the
  // text with "!!" the bad character falls inside the second group of four, and that partial group
  // adds nothing, so 3 bytes remain.
  const Case cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 32, true},
      {"AAECAwQFBgcICQoLDA0ODw==", 16, true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", 24, true},
      {"", 0, false},
      {"AAECAw!!QFBg", 3, false},  // bytes before the bad character
      {"AAEC", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Gob g;
    g.SetsharedKey(c.text);
    auto k = g.GetsharedKey();
    ASSERT_TRUE(k.has_value());  // set, even when empty
    EXPECT_EQ(k->size(), c.keyLen);
    g.SetProtocolVersion(2);
    auto v2 = g.EncodeDH(Pattern(10));
    // A stored key of unusable length makes encoding fail instead of passing the payload through
    // as it does with no key, so a bad key never leads to plain output.
    EXPECT_EQ(bool(v2), c.ciphersReady);
    if (!c.ciphersReady) {
      EXPECT_EQ(v2.error().Text(), "v2 encode: GCM AEAD not initialized");
    }
    g.SetProtocolVersion(1);
    g.SetNoCompress(true);
    auto v1 = g.EncodeDH(Pattern(10));
    EXPECT_EQ(bool(v1), c.ciphersReady);
    if (!c.ciphersReady) {
      EXPECT_EQ(v1.error().Text(), "crypto/aes: invalid key size " + std::to_string(c.keyLen));
    }
  }
}

TEST(Gob, EcdhAgreesAndBadPeerTextsLeaveNoKey) {
  Gob a, b;
  a.ForPub(AsPeerText(b.PubKey()));
  b.ForPub(AsPeerText(a.PubKey()));
  ASSERT_TRUE(a.GetsharedKey().has_value());
  EXPECT_EQ(a.GetsharedKey()->size(), 32u);
  EXPECT_EQ(a.GetsharedKey(), b.GetsharedKey());
  // Lower-case hex and extra parts after the second are accepted.
  std::string lower = AsPeerText(b.PubKey());
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string extra = lower;
  // Inserting two characters from the end puts ".ff" before the closing quote and brace, which
  // makes a third coordinate part inside the same JSON string.
  extra.insert(extra.size() - 2, ".ff");
  for (const auto& t : {lower, extra}) {
    a.ForPub(t);
    EXPECT_EQ(a.GetsharedKey(), b.GetsharedKey()) << t;
  }
  const std::string bad[] = {
      "",
      "not json",
      "[1,2]",
      "{\"s\":\"abc\"}",
      "{\"s\":12}",
      "{\"x\":\"1.2\"}",
      "{\"s\":\"1.2\"}",
      "{\"s\":\"zz.11\"}",
      "{\"s\":\".\"}",
      "{\"s\":\"-1.2\"}",
      a.PubKey(),  // decimal digits read as hex: off the curve
  };
  for (const auto& t : bad) {
    // A valid key is installed before each bad text, so its absence afterwards proves that ForPub
    // removes the old key and does not merely decline to set a new one.
    a.SetsharedKey("AAECAwQFBgcICQoLDA0ODw==");
    a.ForPub(t);
    EXPECT_FALSE(a.GetsharedKey().has_value()) << t;
    auto enc = a.EncodeDH(Pattern(5));
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, Pattern(5));
  }
  // The loop leaves no shared key, so one is derived again first; otherwise the check after
  // GenerateKeyGet would hold without it doing anything.
  a.ForPub(AsPeerText(b.PubKey()));
  a.GenerateKeyGet();
  EXPECT_FALSE(a.GetsharedKey().has_value());
}

TEST(Gob, ParallelEncodeDecodeWhileKeyChanges) {
  Gob g;
  SetKey32(g);
  g.SetProtocolVersion(2);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // The same key is set again each time. The ciphers are replaced under the workers, yet a
    // message sealed before a change still opens after it; a different key would make the decodes
    // fail.
    for (int i = 0; i < 200 && !stop; ++i) SetKey32(g);
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Bytes in = Pattern(300);
        auto e = g.EncodeDH(in);
        ASSERT_TRUE(e);
        Bytes out;
        ASSERT_FALSE(g.DecodeDH(*e, out));
        ASSERT_EQ(out, in);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  changer.join();
}

// Every random byte OpenSSL hands out while installed is gFill.
std::atomic<int> gFill{0};
// Returns 1, which OpenSSL takes as success, so callers accept the constant bytes as random
// output.
int FillBytes(unsigned char* buf, int num) {
  std::memset(buf, gFill.load(), static_cast<size_t>(num));
  return 1;
}
int FillStatus() { return 1; }
// The filler stands in both the bytes and the pseudo-random slot, so either way of asking OpenSSL
// yields gFill.
const RAND_METHOD kFixedRandom = {nullptr, FillBytes, nullptr, nullptr, FillBytes, FillStatus};

// Messages of fixed keys and IVs, pinned by digest: the bytes on the wire
// never change. Each runs on a fresh thread so that nothing a thread kept
// from the real generator is used.
TEST(Gob, FixedKeyAndIvGiveTheKnownMessages) {
  struct Case {
    const char* key;
    int version;
    bool noCompress;
    uint8_t ivByte;
    size_t n;
    size_t size;
    const char* sha256;
  };
  const char* k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const char* k16 = "AAECAwQFBgcICQoLDA0ODw==";
  const Case cases[] = {
      {k32, 2, true, 0x00, 0, 28, "7e22c27a0e9e66ef40579f9d472f40c553946cf186a86ad1145885ab55ab6ffd"},
      {k32, 2, true, 0x11, 1, 29, "f2ad8f2a0125ff8ceda7e09d6fcd8f0424ff9e5cc40d3b08f8d734bfb428abf3"},
      {k32, 2, true, 0x22, 100, 128, "089633a66de0ac68b4a34b3a626518a9aab06c4be43493470be2f6375dc2aff0"},
      {k32, 2, true, 0x33, 1420, 1448, "0145761802d84b6c682469564795040596a653af4e75679644d7106b40e85457"},
      {k16, 2, true, 0x44, 1420, 1448, "a87a2650f20fd72e68ee313a9f2dd6fdc65032097fc84619cd4d8746c73a6d80"},
      {k32, 1, true, 0x55, 0, 20, "d40d17101ceeff2f661a6edf980be051ab642ceed47d5d8e1800e8ef2be5b697"},
      {k32, 1, true, 0x66, 127, 148, "1434490546b52dbf625d2e20e5fcc7a7c8b11ee14791778d4577ca6ee093f3fb"},
      {k32, 1, true, 0x77, 128, 150, "4bf83412bf6fb0a0af72ecd87bed8d41312e97545bec1e552be8e1fb718b151b"},
      {k32, 1, true, 0x88, 1420, 1444, "7cd5eff700b3ed6d36f099bc1c95d559e42282894fdc9f99e6b764a9dd7bc192"},
      {k16, 1, true, 0x99, 1420, 1444, "48351d54d08e4b13561c9bc88145d9dafdcfe3803fa73ad41cad7cc30a6fb84a"},
      {k32, 1, false, 0xaa, 1420, 0, "ec363005bcc319156ee05b11d9cbcad26fccc5c5ef4aa05a6eefad32ead8fc61"},
      {k32, 2, false, 0xbb, 1420, 1448, "a57ede85403ff0aac7795a2cf097aeae9fb287e50b629fbce0f3fe5fd5448fa5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " v" << c.version << " nc=" << c.noCompress << " n=" << c.n);
    Gob g;
    g.SetsharedKey(c.key);
    g.SetProtocolVersion(c.version);
    g.SetNoCompress(c.noCompress);
    Bytes in = Pattern(c.n);
    // Result has no default constructor, so the variable starts as an error; if the thread never
    // assigned it, the test would fail on that text.
    errs::Result<Bytes> enc = errs::Error("not run");
    // The real generator is put back right after the join and before the result is asserted,
    // because a failed ASSERT returns at once and would otherwise leave later tests with constant
    // nonces.
    const RAND_METHOD* saved = RAND_get_rand_method();
    gFill = c.ivByte;
    ASSERT_EQ(RAND_set_rand_method(&kFixedRandom), 1);
    std::thread([&] { enc = g.EncodeDH(in); }).join();
    RAND_set_rand_method(saved);
    ASSERT_TRUE(enc) << enc.error().Text();
    // A size of 0 marks the compressed version-1 case, whose length is not stated separately; the
    // digest still pins its bytes.
    if (c.size) {
      EXPECT_EQ(enc->size(), c.size);
    }
    uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256(enc->data(), enc->size(), md);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    // Each call writes two digits and a terminating zero, so the next call overwrites that zero
    // and the last one lands in the 65th byte.
    for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(std::string(hex), c.sha256);
    Bytes out;
    ASSERT_FALSE(g.DecodeDH(*enc, out));
    EXPECT_EQ(out, in);
  }
}

// Threads encrypting at once under one key each get sound messages that any
// other thread opens, and no nonce or IV is ever drawn twice: not across
// threads, not by a forked child after its parent.
TEST(Gob, ThreadsAndForkedChildrenNeverRepeatANonce) {
  Gob g;
  SetKey32(g);
  // Compression must be off so that the version-1 IV is the first 16 bytes of the message, where
  // the checks below read it.
  g.SetNoCompress(true);
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    g.SetProtocolVersion(v);
    size_t ivLen = v == 2 ? 12 : 16;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<Bytes>> sent(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The counter reaches 499 and needs two bytes: 499 is 0x01F3, stored as F3 01. Each
          // payload is thus unique, and a mix-up between threads would show on decoding.
          Bytes in = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
          auto e = g.EncodeDH(in);
          if (!e) return;
          // Each thread appends to its own inner vector, and the outer one is sized beforehand, so
          // no lock is needed. A thread that stops on an error is caught later by the count of its
          // messages.
          sent[t].push_back(std::move(*e));
        }
      });
    }
    for (auto& t : ts) t.join();
    std::set<Bytes> ivs;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(sent[t].size(), size_t(kEach));
      for (int i = 0; i < kEach; ++i) {
        const Bytes& m = sent[t][i];
        Bytes out;
        ASSERT_FALSE(g.DecodeDH(m, out));
        ASSERT_EQ(out,
                  (Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
        ivs.emplace(m.begin(), m.begin() + ivLen);
      }
    }
    // The set drops duplicates, so a single repeated IV would bring its size below 4 * 500 = 2000.
    EXPECT_EQ(ivs.size(), size_t(kThreads * kEach));

    // Parent and child go on drawing after the fork from what was one state.
    ASSERT_TRUE(g.EncodeDH(Pattern(10)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    constexpr int kAfter = 20;
    if (pid == 0) {
      close(fds[0]);
      for (int i = 0; i < kAfter; ++i) {
        auto e = g.EncodeDH(Pattern(10));
        // Only the IV goes through the pipe. All 20 take at most 320 bytes, so the child does not
        // block while the parent is still drawing its own.
        if (!e || write(fds[1], e->data(), ivLen) != static_cast<ssize_t>(ivLen)) _exit(1);
      }
      // _exit skips the exit handlers and buffered output copied from the parent, which would
      // otherwise run or be printed twice.
      _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the pipe and would hang.
    close(fds[1]);
    std::set<Bytes> parent;
    for (int i = 0; i < kAfter; ++i) {
      Bytes m = *g.EncodeDH(Pattern(10));
      parent.emplace(m.begin(), m.begin() + ivLen);
    }
    int repeated = 0, got = 0;
    Bytes iv(ivLen);
    while (read(fds[0], iv.data(), ivLen) == static_cast<ssize_t>(ivLen)) {
      ++got;
      repeated += parent.count(iv) ? 1 : 0;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, kAfter);
    EXPECT_EQ(repeated, 0);
  }
}

TEST(Gob, GzipRoundTrip) {
  Bytes in = Pattern(5000);
  auto z = Gob::CompressWithPool(in);
  ASSERT_TRUE(z);
  auto back = Gob::DecompressWithPool(*z);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
  // Half a gzip stream lacks its end, and it must be reported as an error rather than returned as
  // a shorter payload.
  Bytes cut(z->begin(), z->begin() + z->size() / 2);
  EXPECT_TRUE(Gob::DecompressWithPool(cut).error());
}

}  // namespace
