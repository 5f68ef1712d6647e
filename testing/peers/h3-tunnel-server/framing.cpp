// Crypto and framing of the tunnel's messages, the HTTP date and JSON text.
#include "server.h"

namespace h3server {

namespace {

const EVP_CIPHER* CfbFor(size_t keylen) {
  switch (keylen) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

}  // namespace

std::string Md5Hex(const std::string& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string B64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> UnB64(const std::string& in) {
  if (in.size() % 4) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {

// One keyed context per mode and key, so a message only sets its IV
// (keying a context per message made this server the slowest part of every
// throughput measurement).
EVP_CIPHER_CTX* KeyedCtx(int kind, const EVP_CIPHER* c, const std::string& key) {
  struct Keyed {
    std::string key;
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Keyed() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Keyed keyed[2];
  Keyed& k = keyed[kind];
  if (!k.ctx || k.key != key) {
    if (!k.ctx) k.ctx = EVP_CIPHER_CTX_new();
    k.key.clear();
    if (!k.ctx ||
        !EVP_EncryptInit_ex(k.ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr))
      return nullptr;
    EVP_CIPHER_CTX_set_padding(k.ctx, 0);
    k.key = key;
  }
  return k.ctx;
}

const EVP_CIPHER* EcbFor(size_t keylen) {
  switch (keylen) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// In place. Encryption chains block to block; decryption does not (each
// keystream block is the cipher of the ciphertext block before), so it
// runs as ECB over the shifted ciphertext, many blocks in flight at once.
bool CfbInPlace(bool enc, const std::string& key, const unsigned char* iv, unsigned char* p, size_t n) {
  if (enc) {
    const EVP_CIPHER* c = CfbFor(key.size());
    EVP_CIPHER_CTX* ctx = c ? KeyedCtx(1, c, key) : nullptr;
    int n1 = 0;
    return ctx && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) &&
           EVP_EncryptUpdate(ctx, p, &n1, p, static_cast<int>(n));
  }
  const EVP_CIPHER* c = EcbFor(key.size());
  EVP_CIPHER_CTX* ctx = c ? KeyedCtx(0, c, key) : nullptr;
  if (!ctx) return false;
  constexpr size_t kBlocks = 128;
  unsigned char in[kBlocks * 16], ks[kBlocks * 16], prev[16];
  std::memcpy(prev, iv, 16);
  for (size_t off = 0; off < n; off += kBlocks * 16) {
    size_t len = std::min(n - off, kBlocks * 16);
    size_t blocks = (len + 15) / 16;
    std::memcpy(in, prev, 16);
    std::memcpy(in + 16, p + off, (blocks - 1) * 16);
    if (off + len < n) std::memcpy(prev, p + off + len - 16, 16);  // before it is overwritten
    int got = 0;
    if (!EVP_EncryptUpdate(ctx, ks, &got, in, static_cast<int>(blocks * 16))) return false;
    for (size_t i = 0; i < len; ++i) p[off + i] ^= ks[i];
  }
  return true;
}

// IVs from a buffer filled a few kilobytes at a time: one RAND_bytes per
// packet (its locks and a getpid each) held the TUN reader.
void RandomIv(unsigned char* iv) {
  thread_local unsigned char pool[4096];
  thread_local size_t used = sizeof(pool);
  if (used == sizeof(pool)) {
    RAND_bytes(pool, sizeof(pool));
    used = 0;
  }
  std::memcpy(iv, pool + used, 16);
  used += 16;
}

}  // namespace

// Variable-length unsigned integer of the message framing.
void PutVar(std::string* o, uint64_t v) {
  if (v < 128) {
    o->push_back(static_cast<char>(v));
    return;
  }
  std::string be;
  while (v) {
    be.insert(be.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  o->push_back(static_cast<char>(256 - be.size()));
  *o += be;
}

bool GetVar(const std::string& s, size_t* pos, uint64_t* v) {
  if (*pos >= s.size()) return false;
  uint8_t b = static_cast<uint8_t>(s[(*pos)++]);
  if (b < 128) {
    *v = b;
    return true;
  }
  size_t k = 256 - b;
  if (k > 8 || *pos + k > s.size()) return false;
  *v = 0;
  for (size_t i = 0; i < k; ++i) *v = (*v << 8) | static_cast<uint8_t>(s[(*pos)++]);
  return true;
}

namespace {

size_t VarLen(uint64_t v) {
  size_t k = 1;
  if (v >= 128)
    for (; v; v >>= 8) ++k;
  return k;
}

// PutVar's form, written at o; the end of what it wrote.
char* PutVarAt(char* o, uint64_t v) {
  size_t k = VarLen(v);
  if (k == 1) {
    *o = static_cast<char>(v);
    return o + 1;
  }
  *o = static_cast<char>(256 - (k - 1));
  for (size_t i = k - 1; i > 0; --i, v >>= 8) o[i] = static_cast<char>(v & 0xff);
  return o + k;
}

}  // namespace

// Version-1 payload encryption without compression, written into *out
// after what it holds already: IV, then the frame under AES-CFB.
void AppendEncoded(std::string* out, const char* payload, size_t n) {
  if (!cfg.has_key) {
    out->append(payload, n);
    return;
  }
  uint64_t inner = 2 + VarLen(n) + n;
  size_t at = out->size();
  out->resize(at + 16 + VarLen(inner) + inner);
  char* f = out->data() + at;
  RandomIv(reinterpret_cast<unsigned char*>(f));
  char* p = PutVarAt(f + 16, inner);
  *p++ = 0x0A;
  *p++ = 0x00;
  p = PutVarAt(p, n);
  if (n) std::memcpy(p, payload, n);
  auto* u = reinterpret_cast<unsigned char*>(f);
  if (!CfbInPlace(true, cfg.session_key, u, u + 16, out->size() - at - 16)) {
    out->resize(at);
    out->append(payload, n);
  }
}

std::string EncodePayload(const std::string& payload) {
  std::string out;
  AppendEncoded(&out, payload.data(), payload.size());
  return out;
}

std::optional<std::string> DecodePayload(const std::string& data) {
  if (!cfg.has_key) return data;
  if (data.size() < 16) return std::nullopt;
  std::string pt(data, 16);
  if (!CfbInPlace(false, cfg.session_key, reinterpret_cast<const unsigned char*>(data.data()),
                  reinterpret_cast<unsigned char*>(pt.data()), pt.size()))
    return std::nullopt;
  size_t pos = 0;
  uint64_t l = 0, n = 0;
  if (!GetVar(pt, &pos, &l) || pos + l > pt.size()) return std::nullopt;
  if (pos + 2 > pt.size() || pt[pos] != 0x0A || pt[pos + 1] != 0x00) return std::nullopt;
  pos += 2;
  if (!GetVar(pt, &pos, &n) || pos + n > pt.size()) return std::nullopt;
  pt.erase(0, pos);
  pt.resize(n);
  return pt;
}

std::string Frame(uint16_t cmd, const char* payload, size_t n) {
  std::string f(16, '\0');
  f.reserve(16 + 16 + 18 + n);
  AppendEncoded(&f, payload, n);
  size_t len = f.size();
  f[0] = static_cast<char>(len >> 8);
  f[1] = static_cast<char>(len);
  f[2] = static_cast<char>(cmd >> 8);
  f[3] = static_cast<char>(cmd);
  return f;
}

std::string Frame(uint16_t cmd, const std::string& payload) {
  return Frame(cmd, payload.data(), payload.size());
}

std::string HttpDate(time_t t) {
  char buf[64];
  tm g{};
  gmtime_r(&t, &g);
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string JsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      snprintf(b, sizeof(b), "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o;
}

}  // namespace h3server
