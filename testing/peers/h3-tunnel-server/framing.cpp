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

// One keyed context per direction and key, so a message only sets its IV
// (keying a context per message made this server the slowest part of every
// throughput measurement).
bool Cfb(bool enc, const std::string& key, const unsigned char* iv, const std::string& in, std::string* out) {
  struct Keyed {
    std::string key;
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Keyed() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Keyed keyed[2];
  Keyed& k = keyed[enc ? 1 : 0];
  if (!k.ctx || k.key != key) {
    const EVP_CIPHER* c = CfbFor(key.size());
    if (!c) return false;
    if (!k.ctx) k.ctx = EVP_CIPHER_CTX_new();
    k.key.clear();
    if (!k.ctx || !EVP_CipherInit_ex(k.ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                     nullptr, enc ? 1 : 0))
      return false;
    k.key = key;
  }
  out->assign(in.size(), '\0');
  int n1 = 0, n2 = 0;
  return EVP_CipherInit_ex(k.ctx, nullptr, nullptr, nullptr, iv, enc ? 1 : 0) &&
         EVP_CipherUpdate(k.ctx, reinterpret_cast<unsigned char*>(out->data()), &n1,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) &&
         EVP_CipherFinal_ex(k.ctx, reinterpret_cast<unsigned char*>(out->data()) + n1, &n2);
}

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

// Version-1 payload encryption without compression.
std::string EncodePayload(const std::string& payload) {
  if (!cfg.has_key) return payload;
  std::string inner;
  inner.push_back(0x0A);
  inner.push_back(0x00);
  PutVar(&inner, payload.size());
  inner += payload;
  std::string frame;
  PutVar(&frame, inner.size());
  frame += inner;
  unsigned char iv[16];
  RAND_bytes(iv, 16);
  std::string ct;
  if (!Cfb(true, cfg.session_key, iv, frame, &ct)) return payload;
  return std::string(reinterpret_cast<char*>(iv), 16) + ct;
}

std::optional<std::string> DecodePayload(const std::string& data) {
  if (!cfg.has_key) return data;
  if (data.size() < 16) return std::nullopt;
  std::string pt;
  if (!Cfb(false, cfg.session_key, reinterpret_cast<const unsigned char*>(data.data()), data.substr(16), &pt))
    return std::nullopt;
  size_t pos = 0;
  uint64_t l = 0, n = 0;
  if (!GetVar(pt, &pos, &l) || pos + l > pt.size()) return std::nullopt;
  if (pos + 2 > pt.size() || pt[pos] != 0x0A || pt[pos + 1] != 0x00) return std::nullopt;
  pos += 2;
  if (!GetVar(pt, &pos, &n) || pos + n > pt.size()) return std::nullopt;
  return pt.substr(pos, n);
}

std::string Frame(uint16_t cmd, const std::string& payload) {
  std::string enc = EncodePayload(payload);
  size_t len = 16 + enc.size();
  std::string f(16, '\0');
  f[0] = static_cast<char>(len >> 8);
  f[1] = static_cast<char>(len);
  f[2] = static_cast<char>(cmd >> 8);
  f[3] = static_cast<char>(cmd);
  return f + enc;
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
