#include "pkg/encry/gob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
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
enum CtxKind { kGcmEnc, kGcmDec, kCfbEnc, kCfbDec, kCtxKinds };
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
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t buf[8];
  int k = 0;
  for (uint64_t x = v; x; x >>= 8) buf[k++] = static_cast<uint8_t>(x);
  out.push_back(static_cast<uint8_t>(256 - k));
  while (k) out.push_back(buf[--k]);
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

// AES in CFB mode with a full-block segment; cipher is null when the key size
// is not one of AES's. gen names the prepared key (0: none prepared).
errs::Error Cfb128(const EVP_CIPHER* cipher, uint64_t gen, const Bytes& key, const uint8_t* iv,
                   const uint8_t* in, size_t n, uint8_t* out, bool enc) {
  if (!cipher) return KeySizeError(key.size());
  CtxKind kind = enc ? kCfbEnc : kCfbDec;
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
    if (RAND_bytes(out.data(), 12) != 1) return errs::Error("v2 encode: nonce: random source failed");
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
  Bytes n;
  AppendUint(n, payload.size());
  uint64_t L = 2 + n.size() + payload.size();
  Bytes Lb;
  AppendUint(Lb, L);
  size_t frameLen = Lb.size() + L;
  Bytes out(16 + frameLen);
  uint8_t* f = out.data() + 16;
  std::memcpy(f, Lb.data(), Lb.size());
  f += Lb.size();
  *f++ = 0x0A;
  *f++ = 0x00;
  std::memcpy(f, n.data(), n.size());
  f += n.size();
  if (!payload.empty()) std::memcpy(f, payload.data(), payload.size());
  const EVP_CIPHER* cfb = s.ciphers ? s.ciphers->cfb : Cfb(s.key->size());
  if (!cfb) return KeySizeError(s.key->size());
  if (RAND_bytes(out.data(), 16) != 1) return errs::Error("random source failed");
  // In-place CFB over the frame.
  if (auto e = Cfb128(cfb, s.ciphers ? s.ciphers->gen : 0, *s.key, out.data(), out.data() + 16, frameLen,
                      out.data() + 16, true))
    return e;
  if (s.noCompress) return out;
  return CompressWithPool(out);
}

errs::Error Gob::DecodeDH(std::span<const uint8_t> data, Bytes& target) const {
  const Snapshot& s = Snap();
  if (!s.key) {
    target.assign(data.begin(), data.end());
    return {};
  }
  if (s.version >= 2) {
    if (!s.ciphers) return errs::Error("v2 decode: GCM AEAD not initialized");
    if (data.size() < 28) return errs::Error("v2 decode: ciphertext too short");
    size_t n = data.size() - 28;
    Bytes plain(n);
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
    target = std::move(plain);
    return {};
  }
  Bytes unz;
  std::span<const uint8_t> ct = data;
  if (!s.noCompress) {
    auto r = DecompressWithPool(data);
    if (!r) return r.error();
    unz = std::move(r.value());
    ct = unz;
  }
  const EVP_CIPHER* cfb = s.ciphers ? s.ciphers->cfb : Cfb(s.key->size());
  if (!cfb) return KeySizeError(s.key->size());
  if (ct.size() < 16) return errs::Error("ciphertext too short");
  Bytes plain(ct.size() - 16);
  if (auto e = Cfb128(cfb, s.ciphers ? s.ciphers->gen : 0, *s.key, ct.data(), ct.data() + 16, plain.size(),
                      plain.data(), false))
    return e;
  // One frame: L, 0x0A, 0x00, n, payload.
  std::span<const uint8_t> p = plain;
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
  target.assign(p.begin() + pos, p.begin() + pos + n);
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
  Bytes out;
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
  return out;
}

}  // namespace encry
