#include "pkg/encry/gob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/elog/elog.h"
#include "base/base64.h"

namespace encry {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EC_GROUP* P256() {
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

const EVP_CIPHER* FetchCipher(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);  // kept for the process
}

const EVP_CIPHER* Cfb(size_t keyLen) {
  static const EVP_CIPHER* c128 = FetchCipher("AES-128-CFB");
  static const EVP_CIPHER* c192 = FetchCipher("AES-192-CFB");
  static const EVP_CIPHER* c256 = FetchCipher("AES-256-CFB");
  switch (keyLen) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

// The block cipher alone, for CFB's keystream on decryption.
const EVP_CIPHER* Ecb(size_t keyLen) {
  static const EVP_CIPHER* c128 = FetchCipher("AES-128-ECB");
  static const EVP_CIPHER* c192 = FetchCipher("AES-192-ECB");
  static const EVP_CIPHER* c256 = FetchCipher("AES-256-ECB");
  switch (keyLen) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

const EVP_CIPHER* Gcm(size_t keyLen) {
  static const EVP_CIPHER* c128 = FetchCipher("AES-128-GCM");
  static const EVP_CIPHER* c192 = FetchCipher("AES-192-GCM");
  static const EVP_CIPHER* c256 = FetchCipher("AES-256-GCM");
  switch (keyLen) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

errs::Error KeySizeError(size_t n) {
  return errs::Error("crypto/aes: invalid key size " + std::to_string(n));
}

// Cipher contexts per thread (contexts cannot be shared between the reader
// and the writer), one per mode and direction, keyed once for each prepared
// key (Ciphers::gen); a message only sets its IV.
enum CtxKind { kGcmEnc, kGcmDec, kCfbEnc, kCfbDec, kCtxKinds };  // kCfbDec: the ECB keystream
struct KeyedCtx {
  uint64_t gen = 0;
  CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
};
KeyedCtx& Thread(CtxKind k) {
  thread_local KeyedCtx c[kCtxKinds];
  return c[k];
}
EVP_CIPHER_CTX* Keyed(CtxKind k, uint64_t gen, const EVP_CIPHER* cipher, const Bytes& key, bool enc) {
  KeyedCtx& c = Thread(k);
  if (c.gen != gen) {
    c.gen = 0;
    if (EVP_CipherInit_ex2(c.ctx.get(), cipher, key.data(), nullptr, enc ? 1 : 0, nullptr) != 1) {
      EVP_CIPHER_CTX_reset(c.ctx.get());
      return nullptr;
    }
    c.gen = gen;
  }
  return c.ctx.get();
}
void Unkey(CtxKind k) {
  KeyedCtx& c = Thread(k);
  EVP_CIPHER_CTX_reset(c.ctx.get());
  c.gen = 0;
}
std::atomic<uint64_t> gCipherGen{1};
// Names each state of every Gob, process-wide (0: none).
std::atomic<uint64_t> gStamp{0};

// Nonces and IVs come from a per-thread pool filled from RAND_bytes a block
// at a time: each RAND_bytes call takes the generator's locks, looks up its
// parameters by name and calls getpid, which costs more than sealing a
// packet. The getpid is the generator's fork check (a child reseeds so that
// it never repeats its parent's output); the pool keeps that guarantee with
// a fork handler: a child, holding a copy of every pool, refills before its
// first nonce instead of reusing bytes its parent will also use.
std::atomic<uint64_t> gForks{0};
void ForkedChild() { gForks.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  uint8_t buf[1024];
  size_t left = 0;
  uint64_t forks = 0;
  RandomPool() = default;
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;
  ~RandomPool() { OPENSSL_cleanse(buf, sizeof buf); }
};

bool RandomBytes(uint8_t* out, size_t n) {
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
  thread_local RandomPool pool;
  if (!forkHandled || n > sizeof pool.buf) return RAND_bytes(out, static_cast<int>(n)) == 1;
  uint64_t forks = gForks.load(std::memory_order_relaxed);
  if (pool.left < n || pool.forks != forks) {
    pool.left = 0;
    if (RAND_bytes(pool.buf, sizeof pool.buf) != 1) return false;
    pool.left = sizeof pool.buf;
    pool.forks = forks;
  }
  std::memcpy(out, pool.buf + sizeof pool.buf - pool.left, n);
  pool.left -= n;
  return true;
}

// Per-thread work buffer of the message path, so that a message needs no
// buffer beyond the one it returns; DecodeDH swaps it with the caller's
// target, whose capacity then serves the next message. A large one is not kept.
constexpr size_t kKeepScratch = 256 << 10;
Bytes& Scratch() {
  thread_local Bytes b;
  return b;
}
void TrimScratch() {
  Bytes& b = Scratch();
  if (b.capacity() > kKeepScratch) Bytes().swap(b);
}
struct ScratchTrim {
  ScratchTrim() = default;
  ScratchTrim(const ScratchTrim&) = delete;
  ScratchTrim& operator=(const ScratchTrim&) = delete;
  ~ScratchTrim() { TrimScratch(); }
};
// Hands scratch[from, from + n) to target.
void Deliver(size_t from, size_t n, Bytes& target) {
  Bytes& b = Scratch();
  if (from && n) std::memmove(b.data(), b.data() + from, n);
  b.resize(n);
  target.swap(b);
  TrimScratch();
}

// Big-endian variable-length unsigned integer into buf (9 bytes at most).
size_t PutUint(uint8_t* buf, uint64_t v) {
  if (v < 0x80) {
    buf[0] = static_cast<uint8_t>(v);
    return 1;
  }
  uint8_t tmp[8];
  size_t k = 0;
  for (uint64_t x = v; x; x >>= 8) tmp[k++] = static_cast<uint8_t>(x);
  buf[0] = static_cast<uint8_t>(256 - k);
  for (size_t i = 0; i < k; ++i) buf[1 + i] = tmp[k - 1 - i];
  return k + 1;
}

errs::Error Inflate(std::span<const uint8_t> data, Bytes& out);

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string BnDec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out = s ? s : "0";
  OPENSSL_free(s);
  return out;
}

bool ReadUint(std::span<const uint8_t> d, size_t& pos, uint64_t& v) {
  if (pos >= d.size()) return false;
  uint8_t b = d[pos++];
  if (b < 0x80) {
    v = b;
    return true;
  }
  size_t k = 256 - b;
  if (k > 8 || d.size() - pos < k) return false;
  v = 0;
  for (size_t i = 0; i < k; ++i) v = v << 8 | d[pos++];
  return true;
}

}  // namespace

struct Gob::KeyPair {
  BnPtr d;
  std::string pub;
};

struct Gob::Ciphers {
  Bytes key;
  uint64_t gen = gCipherGen++;      // names this key in the per-thread contexts
  const EVP_CIPHER* cfb = nullptr;  // cipherBlock
  const EVP_CIPHER* gcm = nullptr;  // gcmAEAD
};

struct Gob::Snapshot {
  std::shared_ptr<const Bytes> key;
  std::shared_ptr<const Ciphers> ciphers;
  int version;
  bool noCompress;
};

void AppendUint(Bytes& out, uint64_t v) {
  uint8_t buf[9];
  out.insert(out.end(), buf, buf + PutUint(buf, v));
}

static std::shared_ptr<const Gob::KeyPair> GenerateKeyPair() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!pkey) {
    elog::Error("generate key pair fail");
    return nullptr;
  }
  BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  EVP_PKEY_free(pkey);
  auto kp = std::make_shared<Gob::KeyPair>();
  kp->d.reset(d);
  BnPtr bx(x), by(y);
  if (!d || !x || !y) return nullptr;
  nlohmann::json j = {{"s", BnDec(x) + "." + BnDec(y)}};
  kp->pub = j.dump();
  return kp;
}

Gob::Gob() : stamp_(++gStamp) {
  priv_ = GenerateKeyPair();
  if (priv_) pubKey_ = priv_->pub;
}

void Gob::ChangedLocked() { stamp_.store(++gStamp, std::memory_order_release); }

Gob::~Gob() = default;

std::string Gob::PubKey() const {
  std::shared_lock lk(mu_);
  return pubKey_;
}

std::string Gob::GenerateKeyGet() {
  auto kp = GenerateKeyPair();
  std::unique_lock lk(mu_);
  if (kp) {
    priv_ = kp;
    pubKey_ = kp->pub;
  }
  sharedKey_.reset();
  keyRef_.reset();
  ciphers_.reset();
  ChangedLocked();
  return pubKey_;
}

void Gob::InitCiphersLocked() {
  ciphers_.reset();
  keyRef_ = sharedKey_ ? std::make_shared<const Bytes>(*sharedKey_) : nullptr;
  ChangedLocked();
  if (!sharedKey_ || sharedKey_->empty()) return;
  auto c = std::make_shared<Ciphers>();
  c->key = *sharedKey_;
  c->cfb = Cfb(c->key.size());
  c->gcm = Gcm(c->key.size());
  if (!c->cfb || !c->gcm) return;
  ciphers_ = std::move(c);
  ChangedLocked();
}

void Gob::ForPub(std::string_view peer) {
  std::shared_ptr<const KeyPair> kp;
  {
    std::unique_lock lk(mu_);
    sharedKey_.reset();
    keyRef_.reset();
    ciphers_.reset();
    ChangedLocked();
    kp = priv_;
  }
  nlohmann::json j = nlohmann::json::parse(peer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto it = j.find("s");
  if (it == j.end() || !it->is_string()) return;
  std::string s = it->get<std::string>();
  size_t dot = s.find('.');
  if (dot == std::string::npos) return;
  std::string xs = s.substr(0, dot);
  std::string rest = s.substr(dot + 1);
  std::string ys = rest.substr(0, rest.find('.'));
  if (!kp) return;

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *x = nullptr, *y = nullptr;
  BnPtr p(BN_new());
  EC_GROUP_get_curve(P256(), p.get(), nullptr, nullptr, ctx);
  bool ok = IsHex(xs) && IsHex(ys) && BN_hex2bn(&x, xs.c_str()) && BN_hex2bn(&y, ys.c_str());
  BnPtr bx(x), by(y);
  PointPtr peerPt(EC_POINT_new(P256()));
  ok = ok && BN_cmp(x, p.get()) < 0 && BN_cmp(y, p.get()) < 0 &&
       EC_POINT_set_affine_coordinates(P256(), peerPt.get(), x, y, ctx) == 1 &&
       EC_POINT_is_on_curve(P256(), peerPt.get(), ctx) == 1;
  if (!ok) {
    BN_CTX_free(ctx);
    elog::Error("Invalid public key: not on the curve, skip computeSharedKey");
    return;
  }
  PointPtr prod(EC_POINT_new(P256()));
  BnPtr sx(BN_new());
  bool mulOk = EC_POINT_mul(P256(), prod.get(), nullptr, peerPt.get(), kp->d.get(), ctx) == 1 &&
               EC_POINT_get_affine_coordinates(P256(), prod.get(), sx.get(), nullptr, ctx) == 1;
  BN_CTX_free(ctx);
  if (!mulOk) {
    elog::Error("computeSharedKey fail");
    return;
  }
  // Minimal big-endian length: a leading zero byte is dropped before hashing.
  Bytes xb(BN_num_bytes(sx.get()));
  BN_bn2bin(sx.get(), xb.data());
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(xb.data(), xb.size(), digest.data());
  OPENSSL_cleanse(xb.data(), xb.size());

  std::unique_lock lk(mu_);
  sharedKey_ = std::move(digest);
  InitCiphersLocked();
}

void Gob::SetsharedKey(std::string_view b64) {
  // Standard base64 with padding; the bytes of the complete groups before
  // the first character that does not belong.
  std::string raw = base64::DecodePrefix(b64);
  Bytes key(raw.begin(), raw.end());
  std::unique_lock lk(mu_);
  sharedKey_ = std::move(key);
  InitCiphersLocked();
}

std::optional<Bytes> Gob::GetsharedKey() const {
  std::shared_lock lk(mu_);
  return sharedKey_;
}

bool Gob::HasSharedKey() const { return Snap().key != nullptr; }

void Gob::SetProtocolVersion(int v) {
  std::unique_lock lk(mu_);
  protocolVersion_ = v;
  ChangedLocked();
}

int Gob::GetProtocolVersion() const {
  std::shared_lock lk(mu_);
  return protocolVersion_;
}

void Gob::SetNoCompress(bool v) {
  std::unique_lock lk(mu_);
  noCompress_ = v;
  ChangedLocked();
}

bool Gob::NoCompress() const {
  std::shared_lock lk(mu_);
  return noCompress_;
}

// The per-message path takes no lock and touches no shared count: each
// thread keeps the state it saw last and refreshes it when the stamp moved.
// The reference stays valid until this thread's next Snap.
const Gob::Snapshot& Gob::Snap() const {
  thread_local Snapshot cache;
  thread_local uint64_t cached = 0;
  if (stamp_.load(std::memory_order_acquire) != cached) {
    std::shared_lock lk(mu_);
    cache = Snapshot{keyRef_, ciphers_, protocolVersion_, noCompress_};
    cached = stamp_.load(std::memory_order_relaxed);
  }
  return cache;
}

namespace {

// CFB decryption as ECB: each keystream block is the cipher of the
// ciphertext block before it (the IV for the first), all known up front,
// so the blocks go through AES many at a time instead of one after the
// other. in and out are the same buffer or do not overlap.
bool CfbDecrypt(EVP_CIPHER_CTX* ecb, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out) {
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  constexpr size_t kBlocks = 128;
  uint8_t src[kBlocks * 16], ks[kBlocks * 16];
  std::memcpy(src, iv, 16);
  for (size_t off = 0; off < n; off += kBlocks * 16) {
    size_t len = std::min(n - off, kBlocks * 16);
    size_t blocks = (len + 15) / 16;
    // src holds the block before this piece already; the rest of the
    // piece's keystream input is its own ciphertext less its last block.
    std::memcpy(src + 16, in + off, (blocks - 1) * 16);
    int got = 0;
    if (EVP_EncryptUpdate(ecb, ks, &got, src, static_cast<int>(blocks * 16)) != 1) return false;
    if (off + len < n) std::memcpy(src, in + off + len - 16, 16);  // read before out overwrites it
    for (size_t i = 0; i < len; ++i) out[off + i] = in[off + i] ^ ks[i];
  }
  return true;
}

// AES in CFB mode with a full-block segment; cipher is null when the key size
// is not one of AES's. gen names the prepared key (0: none prepared).
errs::Error Cfb128(const EVP_CIPHER* cipher, uint64_t gen, const Bytes& key, const uint8_t* iv,
                   const uint8_t* in, size_t n, uint8_t* out, bool enc) {
  if (!cipher) return KeySizeError(key.size());
  CtxKind kind = enc ? kCfbEnc : kCfbDec;
  if (!enc) {
    const EVP_CIPHER* ecb = Ecb(key.size());
    EVP_CIPHER_CTX* ctx = ecb ? Keyed(kind, gen, ecb, key, true) : nullptr;
    if (!ctx || !CfbDecrypt(ctx, iv, in, n, out)) {
      Unkey(kind);
      return errs::Error("aes cfb fail");
    }
    if (gen == 0) Unkey(kind);
    return {};
  }
  EVP_CIPHER_CTX* ctx = Keyed(kind, gen, cipher, key, enc);
  int len = 0;
  if (!ctx || EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) {
    Unkey(kind);
    return errs::Error("aes cfb fail");
  }
  if (gen == 0) Unkey(kind);  // an unprepared key is not kept
  return {};
}

}  // namespace

errs::Result<Bytes> Gob::EncodeDH(std::span<const uint8_t> payload) const {
  const Snapshot& s = Snap();
  if (!s.key) return Bytes(payload.begin(), payload.end());
  if (s.version >= 2) {
    if (!s.ciphers) return errs::Error("v2 encode: GCM AEAD not initialized");
    Bytes out(12 + payload.size() + 16);
    if (!RandomBytes(out.data(), 12)) return errs::Error("v2 encode: nonce: random source failed");
    EVP_CIPHER_CTX* ctx = Keyed(kGcmEnc, s.ciphers->gen, s.ciphers->gcm, s.ciphers->key, true);
    int len = 0, fin = 0;
    bool ok = ctx && EVP_EncryptInit_ex2(ctx, nullptr, nullptr, out.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + 12, &len, payload.data(),
                                static_cast<int>(payload.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + payload.size()) == 1;
    if (!ok) {
      Unkey(kGcmEnc);
      return errs::Error("v2 encode: GCM seal failed");
    }
    return out;
  }
  // Version 1: frame, then AES-CFB with the IV in front.
  uint8_t nb[9], Lb[9];
  size_t nLen = PutUint(nb, payload.size());
  uint64_t L = 2 + nLen + payload.size();
  size_t LLen = PutUint(Lb, L);
  size_t frameLen = LLen + L;
  const EVP_CIPHER* cfb = s.ciphers ? s.ciphers->cfb : Cfb(s.key->size());
  if (!cfb) return KeySizeError(s.key->size());
  // Compressed messages are sealed in the work buffer, the rest in the result.
  Bytes out;
  ScratchTrim trim;
  Bytes& sealed = s.noCompress ? out : Scratch();
  sealed.resize(16 + frameLen);
  uint8_t* f = sealed.data() + 16;
  std::memcpy(f, Lb, LLen);
  f += LLen;
  *f++ = 0x0A;
  *f++ = 0x00;
  std::memcpy(f, nb, nLen);
  f += nLen;
  if (!payload.empty()) std::memcpy(f, payload.data(), payload.size());
  if (!RandomBytes(sealed.data(), 16)) return errs::Error("random source failed");
  // In-place CFB over the frame.
  if (auto e = Cfb128(cfb, s.ciphers ? s.ciphers->gen : 0, *s.key, sealed.data(), sealed.data() + 16,
                      frameLen, sealed.data() + 16, true))
    return e;
  if (s.noCompress) return out;
  return CompressWithPool(sealed);
}

errs::Error Gob::DecodeDH(std::span<const uint8_t> data, Bytes& target) const {
  const Snapshot& s = Snap();
  ScratchTrim trim;  // also when a large message fails
  if (!s.key) {
    target.assign(data.begin(), data.end());
    return {};
  }
  if (s.version >= 2) {
    if (!s.ciphers) return errs::Error("v2 decode: GCM AEAD not initialized");
    if (data.size() < 28) return errs::Error("v2 decode: ciphertext too short");
    size_t n = data.size() - 28;
    Bytes& plain = Scratch();
    plain.resize(n);
    EVP_CIPHER_CTX* ctx = Keyed(kGcmDec, s.ciphers->gen, s.ciphers->gcm, s.ciphers->key, false);
    int len = 0, fin = 0;
    uint8_t tag[16];
    std::memcpy(tag, data.data() + 12 + n, 16);
    bool ok = ctx && EVP_DecryptInit_ex2(ctx, nullptr, nullptr, data.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, data.data() + 12, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
    if (!ok) {
      Unkey(kGcmDec);  // a failed open leaves the context in no known state
      return errs::Error("v2 decode: GCM open: cipher: message authentication failed");
    }
    Deliver(0, n, target);
    return {};
  }
  // The frame is decrypted into the work buffer at base: in place after the
  // IV when the message was inflated there, else at its start.
  Bytes& plain = Scratch();
  std::span<const uint8_t> ct = data;
  size_t base = 0;
  if (!s.noCompress) {
    if (auto e = Inflate(data, plain)) return e;
    ct = plain;
    base = 16;
  }
  const EVP_CIPHER* cfb = s.ciphers ? s.ciphers->cfb : Cfb(s.key->size());
  if (!cfb) return KeySizeError(s.key->size());
  if (ct.size() < 16) return errs::Error("ciphertext too short");
  size_t ctLen = ct.size() - 16;
  if (s.noCompress) plain.resize(ctLen);
  if (auto e = Cfb128(cfb, s.ciphers ? s.ciphers->gen : 0, *s.key, ct.data(), ct.data() + 16, ctLen,
                      plain.data() + base, false))
    return e;
  // One frame: L, 0x0A, 0x00, n, payload.
  std::span<const uint8_t> p(plain.data() + base, ctLen);
  size_t pos = 0;
  uint64_t L = 0, n = 0;
  if (!ReadUint(p, pos, L)) return errs::Error("gob frame: truncated length");
  if (L > p.size() - pos) return errs::Error("gob frame: length beyond data");
  size_t end = pos + L;
  if (end - pos < 2) return errs::Error("gob frame: truncated");
  if (p[pos] != 0x0A || p[pos + 1] != 0x00) return errs::Error("gob frame: unexpected type");
  pos += 2;
  std::span<const uint8_t> body = p.first(end);
  if (!ReadUint(body, pos, n)) return errs::Error("gob frame: truncated payload length");
  if (n > end - pos) return errs::Error("gob frame: payload beyond data");
  Deliver(base + pos, n, target);
  return {};
}

errs::Result<Bytes> Gob::CompressWithPool(std::span<const uint8_t> data) {
  // Thread-local stream and buffer stand for the writer and buffer pools.
  struct Deflater {
    z_stream z{};
    bool ok = false;
    Deflater() {
      ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
      if (ok) deflateEnd(&z);
    }
  };
  thread_local Deflater d;
  if (!d.ok || deflateReset(&d.z) != Z_OK)
    return errs::Error("GzipCompressor.CompressWithPool: error writing data");
  Bytes out(deflateBound(&d.z, data.size()) + 32);
  d.z.next_in = const_cast<Bytef*>(data.data());
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = out.data();
  d.z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) return errs::Error("GzipCompressor.CompressWithPool: error closing gzip writer");
  out.resize(d.z.total_out);
  return out;
}

errs::Result<Bytes> Gob::DecompressWithPool(std::span<const uint8_t> data) {
  Bytes out;
  if (auto e = Inflate(data, out)) return e;
  return out;
}

namespace {

errs::Error Inflate(std::span<const uint8_t> data, Bytes& out) {
  struct Inflater {
    z_stream z{};
    bool ok = false;
    Inflater() { ok = inflateInit2(&z, 31) == Z_OK; }
    ~Inflater() {
      if (ok) inflateEnd(&z);
    }
  };
  thread_local Inflater d;
  if (!d.ok || data.size() < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 ||
      inflateReset(&d.z) != Z_OK)
    return errs::Error("GzipCompressor.DecompressWithPool: resetting gzip reader failed");
  out.clear();
  uint8_t buf[16384];
  d.z.next_in = const_cast<Bytef*>(data.data());
  d.z.avail_in = static_cast<uInt>(data.size());
  // Bounded: every round either consumes input, produces output or ends.
  for (;;) {
    d.z.next_out = buf;
    d.z.avail_out = sizeof buf;
    int rc = inflate(&d.z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - d.z.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK || out.size() > (64u << 20))
      return errs::Error("GzipCompressor.DecompressWithPool: reading from pooled gzip reader failed");
    if (d.z.avail_in == 0 && d.z.avail_out != 0)
      return errs::Error("GzipCompressor.DecompressWithPool: reading from pooled gzip reader failed");
  }
  return {};
}

}  // namespace

}  // namespace encry
