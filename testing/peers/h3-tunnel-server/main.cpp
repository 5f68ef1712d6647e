// HTTP/3 tunnel server for tests: answers the POST handshake (headers and
// proof checked), opens the tunnel stream and exchanges framed packets
// (clear 16-byte header, AES-CFB encrypted and framed payload).
//
//   h3-tunnel-server --cert C --key K [--port 0] [--session-key B64]
//                    [--password P] [--token T] [--status N] [--no-stream]
//                    [--clock-skew S] [--frame-type T] [--alloc-ip IP] [--mode M]
//                    [--host ADDR] [--tun NAME]
//
// With --tun the server is the tunnel's far end: data packets go into that
// Linux TUN device (made when missing) instead of being echoed, and what
// the device gives back goes down the newest tunnel stream.
//
// Prints "PORT n" and "CONTROL n" on stdout. The control port (TCP, 127.0.0.1)
// takes one command per line and answers one line starting with "OK" or "ERR":
//   mode normal|silence|stall   status N   nostream 0|1   close-stream
//   stop-reading   close-conn   bad-frame LEN   send CMD HEX   flood N SIZE   stats   lastreq
//   ("stats" also gives held=, the tunnel bytes received while stalled and
//   not yet read, and stream_window=, the initial window of a stream)
//   skew S   quit
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------ config

struct Config {
  std::string cert, key;
  int port = 0;
  std::string session_key;  // raw bytes; empty = none
  bool has_key = false;
  std::string password = "";
  std::string token = "";
  int status = 0;  // 0 = decide by the checks
  bool no_stream = false;
  long clock_skew = 0;
  uint64_t frame_type = 0x41;
  std::string alloc_ip = "10.8.0.2";
  std::string mode = "normal";
  std::string host = "127.0.0.1";
  std::string tun;
} cfg;

int tun_fd = -1;

// Initial flow-control window of every stream; "stats" reports it so tests
// can tell when a stalled tunnel stream is full.
constexpr uint64_t kStreamWindow = 256 * 1024;

struct Stats {
  uint64_t handshakes = 0, accepted = 0, frames_in = 0, bytes_in = 0, decode_fail = 0, frames_out = 0;
  uint64_t cmd_in[8] = {0};
  uint64_t echo_mismatch = 0;
} stats;

std::string last_request_json = "{}";

uint64_t Now() {
  timespec tp{};
  clock_gettime(CLOCK_MONOTONIC, &tp);
  return static_cast<uint64_t>(tp.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(tp.tv_nsec);
}

// ------------------------------------------------------------------ crypto helpers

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

const EVP_CIPHER* CfbFor(size_t keylen) {
  switch (keylen) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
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
    if (!k.ctx || !EVP_CipherInit_ex(k.ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                     enc ? 1 : 0))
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

// ------------------------------------------------------------------ server

int udp_fd = -1;
sockaddr_storage local_addr{};
socklen_t local_len = 0;
gnutls_certificate_credentials_t cred = nullptr;
gnutls_anti_replay_t anti_replay = nullptr;

struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool answered = false;
};

struct Handler;
std::map<std::string, Handler*> by_cid;

struct Handler {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  nghttp3_conn* h3 = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;
  std::map<int64_t, Request> reqs;
  ngtcp2_connection_close_error last_error{};
  bool dead = false;
  // tunnel
  int64_t tun = -1;
  std::string rx;
  std::deque<std::string> tx;   // kept until acked
  uint64_t tx_base = 0, tx_written = 0, tx_queued = 0, tx_acked = 0;
  bool tx_blocked = false;
  bool tx_fin = false, tx_fin_sent = false;
  uint64_t held_credit = 0;  // bytes read while stalled, credited later

  ~Handler() {
    for (auto& c : cids) by_cid.erase(c);
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  void Queue(std::string data) {
    if (tun < 0 || data.empty() || tx_fin) return;
    tx_queued += data.size();
    tx.push_back(std::move(data));
  }
  void SendPacket(uint16_t cmd, const std::string& payload) {
    Queue(Frame(cmd, payload));
    ++stats.frames_out;
  }

  void OnFrame(uint16_t cmd, const std::string& enc) {
    ++stats.frames_in;
    if (cmd < 8) ++stats.cmd_in[cmd];
    if (cfg.mode == "silence") return;
    auto payload = DecodePayload(enc);
    if (!payload) {
      ++stats.decode_fail;
      return;
    }
    switch (cmd) {
      case 1:
        SendPacket(1, "{\"ip\":\"" + cfg.alloc_ip + "\",\"route\":[]}");
        break;
      case 4:
        SendPacket(4, "");
        break;
      case 3:
        if (tun_fd >= 0) {
          if (write(tun_fd, payload->data(), payload->size()) < 0) ++stats.decode_fail;
        } else {
          SendPacket(2, *payload);  // echo as data down
        }
        break;
      default:
        break;
    }
  }

  void ParseFrames() {
    size_t pos = 0;
    while (rx.size() - pos >= 2) {
      size_t len = (static_cast<uint8_t>(rx[pos]) << 8) | static_cast<uint8_t>(rx[pos + 1]);
      if (len < 16) {
        // Framing broken: give up on the stream.
        ngtcp2_conn_shutdown_stream(conn, tun, 0x10c);
        rx.clear();
        return;
      }
      if (rx.size() - pos < len) break;
      uint16_t cmd = static_cast<uint16_t>((static_cast<uint8_t>(rx[pos + 2]) << 8) | static_cast<uint8_t>(rx[pos + 3]));
      stats.bytes_in += len;
      OnFrame(cmd, rx.substr(pos + 16, len - 16));
      pos += len;
    }
    rx.erase(0, pos);
  }

  // ---- HTTP handshake
  std::string Header(const Request& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  bool HasHeader(const Request& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return true;
    return false;
  }

  int Decide(const Request& r, std::string* date) {
    time_t server_now = time(nullptr) + cfg.clock_skew;
    if (cfg.status) {
      if (cfg.status == 428) *date = HttpDate(server_now);
      return cfg.status;
    }
    if (Header(r, ":method") != "POST") return 405;
    std::string ts = Header(r, "timestamp"), dev = Header(r, "x-device-id"), ver = Header(r, "versionnum");
    bool user = HasHeader(r, "user"), token = HasHeader(r, "token");
    if (ts.empty() || Header(r, "x-device-type") != "Windows" || Header(r, "x-compress") != "2" ||
        Header(r, "x-clock-sync") != "1" || user == token || HasHeader(r, "host"))
      return 403;
    long t = std::strtol(ts.c_str(), nullptr, 10);
    if (std::labs(t - static_cast<long>(server_now)) > 30) {
      *date = HttpDate(server_now);
      return 428;
    }
    std::string s = ts + dev + ver + (user ? Header(r, "user") + cfg.password : Header(r, "token"));
    if (token && Header(r, "token") != cfg.token) return 403;
    std::string k = cfg.has_key ? cfg.session_key : "";
    std::string a = Md5Hex(s + k);
    std::string b = Md5Hex(a + k);
    if (Header(r, "authorization") != "Bearer 1" + B64(b)) return 403;
    return 200;
  }

  void Answer(int64_t id, Request& r) {
    if (r.answered) return;
    r.answered = true;
    ++stats.handshakes;
    {
      std::ostringstream js;
      js << "{";
      bool first = true;
      for (auto& [k, v] : r.headers) {
        js << (first ? "" : ",") << "\"" << JsonEscape(k) << "\":\"" << JsonEscape(v) << "\"";
        first = false;
      }
      js << ",\"_body\":\"" << JsonEscape(r.body) << "\"}";
      last_request_json = js.str();
    }
    std::string date;
    int status = Decide(r, &date);
    std::string st = std::to_string(status);
    std::vector<std::pair<std::string, std::string>> f = {{":status", st}, {"server", "h3-tunnel-server"}};
    if (!date.empty()) f.emplace_back("date", date);
    std::vector<nghttp3_nv> nva;
    for (auto& [k, v] : f)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    nghttp3_conn_submit_response(h3, id, nva.data(), nva.size(), nullptr);
    if (status != 200 || cfg.no_stream) return;
    ++stats.accepted;
    int64_t sid;
    if (ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr) != 0) return;
    tun = sid;
    std::string type;
    // QUIC variable-length integer of the stream's leading type.
    uint64_t v = cfg.frame_type;
    if (v < 64) {
      type.push_back(static_cast<char>(v));
    } else if (v < 16384) {
      type.push_back(static_cast<char>(0x40 | (v >> 8)));
      type.push_back(static_cast<char>(v & 0xff));
    } else {
      for (int i = 3; i >= 0; --i) type.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      type[0] = static_cast<char>(type[0] | 0x80);
    }
    Queue(type);
  }

  // ---- I/O
  bool Send(const uint8_t* data, size_t len) {
    ssize_t n = sendto(udp_fd, data, len, 0, reinterpret_cast<sockaddr*>(&remote), remote_len);
    return n >= 0 || errno == EAGAIN;
  }

  void CloseConnection(uint64_t app_code) {
    if (dead || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
      dead = true;
      return;
    }
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, app_code, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof(buf), &ce, Now());
    if (n > 0) Send(buf, static_cast<size_t>(n));
    dead = true;
  }

  void Write() {
    if (dead) return;
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    uint64_t ts = Now();
    for (int guard = 0; guard < 4096; ++guard) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize cnt = 0;
      bool tunnel = false;
      ngtcp2_vec tv{};
      if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
        cnt = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
        if (cnt < 0) {
          CloseConnection(nghttp3_err_infer_quic_app_error_code(static_cast<int>(cnt)));
          return;
        }
      }
      const ngtcp2_vec* dv = reinterpret_cast<const ngtcp2_vec*>(vec);
      size_t dc = static_cast<size_t>(cnt);
      if (sid < 0 && tun >= 0 && !tx_blocked && !tx_fin_sent && (tx_written < tx_queued || tx_fin)) {
        tunnel = true;
        sid = tun;
        if (tx_written < tx_queued) {
          uint64_t off = tx_base;
          for (auto& c : tx) {
            if (tx_written < off + c.size()) {
              size_t in = static_cast<size_t>(tx_written - off);
              tv.base = reinterpret_cast<uint8_t*>(c.data()) + in;
              tv.len = c.size() - in;
              break;
            }
            off += c.size();
          }
          dv = &tv;
          dc = 1;
          fin = 0;
        } else {
          dv = nullptr;
          dc = 0;
          fin = 1;
        }
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      ngtcp2_ssize nd = -1;
      ngtcp2_pkt_info pi{};
      auto nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof(buf), &nd, flags, sid, dv, dc, ts);
      if (nw < 0) {
        if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (tunnel)
            tx_blocked = true;
          else
            nghttp3_conn_block_stream(h3, sid);
          continue;
        }
        if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (tunnel)
            tx_fin_sent = true;
          else
            nghttp3_conn_shutdown_stream_write(h3, sid);
          continue;
        }
        if (nw == NGTCP2_ERR_WRITE_MORE) {
          if (tunnel) {
            tx_written += static_cast<uint64_t>(nd);
            if (fin) tx_fin_sent = true;
          } else {
            nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(nd));
          }
          continue;
        }
        dead = true;
        return;
      }
      if (nd >= 0) {
        if (tunnel) {
          tx_written += static_cast<uint64_t>(nd);
          if (fin) tx_fin_sent = true;
        } else if (sid >= 0) {
          nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(nd));
        }
      }
      if (nw == 0) return;
      Send(buf, static_cast<size_t>(nw));
    }
  }

  int SetupHttp();
};

// ---- ngtcp2 callbacks

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Handler*>(ref->user_data)->conn; }

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* h = static_cast<Handler*>(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string k(reinterpret_cast<char*>(cid->data), cidlen);
  h->cids.push_back(k);
  by_cid[k] = h;
  return 0;
}

int RecvStreamCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                 void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    if (cfg.mode == "stall") {
      h->held_credit += len;  // not read: the client's window fills up
      h->rx.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    h->rx.append(reinterpret_cast<const char*>(data), len);
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    h->ParseFrames();
    return 0;
  }
  if (!h->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(h->h3, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

int AckedCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    h->tx_acked += len;
    while (!h->tx.empty() && h->tx_base + h->tx.front().size() <= h->tx_acked) {
      h->tx_base += h->tx.front().size();
      h->tx.pop_front();
    }
    return 0;
  }
  if (h->h3) nghttp3_conn_add_ack_offset(h->h3, id, len);
  return 0;
}

int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    h->tun = -1;
    return 0;
  }
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (h->h3) nghttp3_conn_close_stream(h->h3, id, code);
  h->reqs.erase(id);
  return 0;
}

int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id != h->tun && h->h3) nghttp3_conn_shutdown_stream_read(h->h3, id);
  return 0;
}

int ExtendStreamCb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun)
    h->tx_blocked = false;
  else if (h->h3)
    nghttp3_conn_unblock_stream(h->h3, id);
  return 0;
}

int ExtendRemoteBidiCb(ngtcp2_conn*, uint64_t max, void* ud) {
  auto* h = static_cast<Handler*>(ud);
  if (h->h3) nghttp3_conn_set_max_client_streams_bidi(h->h3, max);
  return 0;
}

int RecvTxKeyCb(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return static_cast<Handler*>(ud)->SetupHttp() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// ---- nghttp3 callbacks

int H3Header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
             void*) {
  auto* h = static_cast<Handler*>(ud);
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  h->reqs[id].headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                   std::string(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int H3Data(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  ngtcp2_conn_extend_max_stream_offset(h->conn, id, len);
  ngtcp2_conn_extend_max_offset(h->conn, len);
  auto& r = h->reqs[id];
  if (r.body.size() < 4096) r.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H3Deferred(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  ngtcp2_conn_extend_max_stream_offset(h->conn, id, n);
  ngtcp2_conn_extend_max_offset(h->conn, n);
  return 0;
}

int H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  h->Answer(id, h->reqs[id]);
  return 0;
}

int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_read(static_cast<Handler*>(ud)->conn, id, code);
  return 0;
}

int H3Reset(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_write(static_cast<Handler*>(ud)->conn, id, code);
  return 0;
}

int Handler::SetupHttp() {
  if (h3) return 0;
  nghttp3_callbacks cb{};
  cb.recv_data = H3Data;
  cb.deferred_consume = H3Deferred;
  cb.recv_header = H3Header;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3Reset;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  if (nghttp3_conn_server_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return -1;
  nghttp3_conn_set_max_client_streams_bidi(h3, ngtcp2_conn_get_local_transport_params(conn)->initial_max_streams_bidi);
  int64_t c, e, d;
  if (ngtcp2_conn_open_uni_stream(conn, &c, nullptr) || nghttp3_conn_bind_control_stream(h3, c)) return -1;
  if (ngtcp2_conn_open_uni_stream(conn, &e, nullptr) || ngtcp2_conn_open_uni_stream(conn, &d, nullptr) ||
      nghttp3_conn_bind_qpack_streams(h3, e, d))
    return -1;
  return 0;
}

int ClientHelloHook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t alpn;
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return -1;
  if (alpn.size != 2 || std::memcmp(alpn.data, "h3", 2) != 0) return -1;
  return 0;
}

std::vector<std::unique_ptr<Handler>> handlers;

Handler* Accept(const uint8_t* pkt, size_t len, const sockaddr_storage& from, socklen_t flen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt, len) != 0) return nullptr;
  auto h = std::make_unique<Handler>();
  h->remote = from;
  h->remote_len = flen;
  if (gnutls_init(&h->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return nullptr;
  gnutls_priority_set_direct(h->tls,
                             "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                             "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1",
                             nullptr);
  gnutls_handshake_set_hook_function(h->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, ClientHelloHook);
  if (ngtcp2_crypto_gnutls_configure_server_session(h->tls) != 0) return nullptr;
  gnutls_anti_replay_enable(h->tls, anti_replay);
  h->ref.get_conn = GetConn;
  h->ref.user_data = h.get();
  gnutls_session_set_ptr(h->tls, &h->ref);
  gnutls_credentials_set(h->tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(h->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = RecvStreamCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_close = StreamCloseCb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = StreamResetCb;
  cb.extend_max_remote_streams_bidi = ExtendRemoteBidiCb;
  cb.extend_max_stream_data = ExtendStreamCb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_tx_key = RecvTxKeyCb;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_window = 16 << 20;
  s.max_stream_window = 8 << 20;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 256 * 1024;
  p.initial_max_data = 1 << 20;
  p.initial_max_streams_bidi = 16;
  p.initial_max_streams_uni = 16;
  p.max_idle_timeout = 60 * NGTCP2_SECONDS;
  p.stateless_reset_token_present = 1;
  p.active_connection_id_limit = 7;
  p.original_dcid = hd.dcid;
  gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof(p.stateless_reset_token));
  ngtcp2_cid scid;
  scid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr), local_len},
                   {reinterpret_cast<sockaddr*>(&h->remote), h->remote_len},
                   nullptr};
  if (ngtcp2_conn_server_new(&h->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, h.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(h->conn, h->tls);
  std::string k1(reinterpret_cast<char*>(scid.data), scid.datalen);
  std::string k2(reinterpret_cast<char*>(hd.dcid.data), hd.dcid.datalen);
  h->cids = {k1, k2};
  by_cid[k1] = h.get();
  by_cid[k2] = h.get();
  handlers.push_back(std::move(h));
  return handlers.back().get();
}

void OnUdp() {
  uint8_t buf[65536];
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(udp_fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), 18) != 0) continue;
    std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    Handler* h = nullptr;
    auto it = by_cid.find(key);
    if (it != by_cid.end()) h = it->second;
    if (!h) h = Accept(buf, static_cast<size_t>(n), from, flen);
    if (!h || h->dead) continue;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr), local_len},
                     {reinterpret_cast<sockaddr*>(&from), flen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(h->conn, &path, &pi, buf, static_cast<size_t>(n), Now());
    if (rv != 0) {
      if (rv != NGTCP2_ERR_DRAINING) h->CloseConnection(0x0101);
      h->dead = true;
      continue;
    }
    h->Write();
  }
}

// ------------------------------------------------------------------ control

struct Control {
  int fd;
  std::string in;
};

std::string Command(const std::string& line) {
  std::istringstream is(line);
  std::string cmd;
  is >> cmd;
  auto live = [] {
    std::vector<Handler*> v;
    for (auto& h : handlers)
      if (!h->dead) v.push_back(h.get());
    return v;
  };
  if (cmd == "mode") {
    std::string m;
    is >> m;
    if (m != "normal" && m != "silence" && m != "stall") return "ERR mode";
    bool was_stall = cfg.mode == "stall";
    cfg.mode = m;
    if (was_stall && m != "stall") {
      for (auto* h : live()) {
        if (h->tun >= 0 && h->held_credit) {
          ngtcp2_conn_extend_max_stream_offset(h->conn, h->tun, h->held_credit);
          ngtcp2_conn_extend_max_offset(h->conn, h->held_credit);
        }
        h->held_credit = 0;
        h->ParseFrames();
      }
    }
    return "OK";
  }
  if (cmd == "status") {
    is >> cfg.status;
    return "OK";
  }
  if (cmd == "nostream") {
    int v = 0;
    is >> v;
    cfg.no_stream = v != 0;
    return "OK";
  }
  if (cmd == "skew") {
    is >> cfg.clock_skew;
    return "OK";
  }
  if (cmd == "close-stream") {
    int n = 0;
    for (auto* h : live())
      if (h->tun >= 0) {
        h->tx_fin = true;  // FIN after what is queued
        ngtcp2_conn_shutdown_stream_read(h->conn, h->tun, 0x100);
        ++n;
      }
    return "OK " + std::to_string(n);
  }
  if (cmd == "stop-reading") {
    // STOP_SENDING only: the client's writes fail, its reads go on.
    int n = 0;
    for (auto* h : live())
      if (h->tun >= 0) {
        ngtcp2_conn_shutdown_stream_read(h->conn, h->tun, 0x100);
        ++n;
      }
    return "OK " + std::to_string(n);
  }
  if (cmd == "close-conn") {
    int n = 0;
    for (auto* h : live()) {
      h->CloseConnection(0x100);
      ++n;
    }
    return "OK " + std::to_string(n);
  }
  if (cmd == "bad-frame") {
    int len = 10;
    is >> len;
    std::string f(16, '\0');
    f[0] = static_cast<char>(len >> 8);
    f[1] = static_cast<char>(len);
    f[3] = 2;
    for (auto* h : live()) h->Queue(f);
    return "OK";
  }
  if (cmd == "send") {
    int c = 0;
    std::string hex;
    is >> c >> hex;
    std::string payload;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) payload.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    for (auto* h : live()) h->SendPacket(static_cast<uint16_t>(c), payload);
    return "OK";
  }
  if (cmd == "flood") {
    // N data-down packets; payload = 4-byte index + bytes (index + i) & 0xff.
    long n = 0, size = 0;
    is >> n >> size;
    n = std::clamp(n, 0L, 1000000L);
    size = std::clamp(size, 4L, 60000L);
    for (auto* h : live())
      for (long i = 0; i < n; ++i) {
        std::string p(static_cast<size_t>(size), '\0');
        p[0] = static_cast<char>(i >> 24);
        p[1] = static_cast<char>(i >> 16);
        p[2] = static_cast<char>(i >> 8);
        p[3] = static_cast<char>(i);
        for (long j = 4; j < size; ++j) p[static_cast<size_t>(j)] = static_cast<char>((i + j) & 0xff);
        h->SendPacket(2, p);
      }
    return "OK";
  }
  if (cmd == "stats") {
    std::ostringstream o;
    o << "OK handshakes=" << stats.handshakes << " accepted=" << stats.accepted << " conns=" << live().size()
      << " frames_in=" << stats.frames_in << " bytes_in=" << stats.bytes_in << " decode_fail=" << stats.decode_fail
      << " frames_out=" << stats.frames_out;
    uint64_t held = 0;
    for (auto* h : live()) held += h->held_credit;
    o << " held=" << held << " stream_window=" << kStreamWindow;
    for (int i = 1; i < 6; ++i) o << " cmd" << i << "=" << stats.cmd_in[i];
    return o.str();
  }
  if (cmd == "lastreq") return "OK " + last_request_json;
  if (cmd == "quit") exit(0);
  return "ERR unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "missing value for %s\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert") cfg.cert = next();
    else if (a == "--key") cfg.key = next();
    else if (a == "--port") cfg.port = std::atoi(next().c_str());
    else if (a == "--session-key") {
      auto k = UnB64(next());
      if (!k) {
        fprintf(stderr, "bad --session-key\n");
        return 2;
      }
      cfg.session_key = *k;
      cfg.has_key = true;
    } else if (a == "--password") cfg.password = next();
    else if (a == "--token") cfg.token = next();
    else if (a == "--status") cfg.status = std::atoi(next().c_str());
    else if (a == "--no-stream") cfg.no_stream = true;
    else if (a == "--clock-skew") cfg.clock_skew = std::atol(next().c_str());
    else if (a == "--frame-type") cfg.frame_type = std::strtoull(next().c_str(), nullptr, 0);
    else if (a == "--alloc-ip") cfg.alloc_ip = next();
    else if (a == "--mode") cfg.mode = next();
    else if (a == "--host") cfg.host = next();
    else if (a == "--tun") cfg.tun = next();
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (cfg.cert.empty() || cfg.key.empty()) {
    fprintf(stderr, "--cert and --key are required\n");
    return 2;
  }
  gnutls_certificate_allocate_credentials(&cred);
  if (int rv = gnutls_certificate_set_x509_key_file(cred, cfg.cert.c_str(), cfg.key.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    fprintf(stderr, "certificate: %s\n", gnutls_strerror(rv));
    return 1;
  }
  gnutls_anti_replay_init(&anti_replay);

  udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, cfg.host.c_str(), &sa.sin_addr) != 1) {
    fprintf(stderr, "bad --host\n");
    return 2;
  }
  sa.sin_port = htons(static_cast<uint16_t>(cfg.port));
  if (!cfg.tun.empty()) {
    tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, cfg.tun.c_str(), IFNAMSIZ - 1);
    if (tun_fd < 0 || ioctl(tun_fd, TUNSETIFF, &ifr) != 0) {
      perror("tun");
      return 1;
    }
  }
  int big = 4 << 20;
  setsockopt(udp_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(udp_fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  if (bind(udp_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    perror("bind");
    return 1;
  }
  local_len = sizeof(local_addr);
  getsockname(udp_fd, reinterpret_cast<sockaddr*>(&local_addr), &local_len);

  int ctl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ctl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in ca{};
  ca.sin_family = AF_INET;
  ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ctl, reinterpret_cast<sockaddr*>(&ca), sizeof(ca)) != 0 || listen(ctl, 8) != 0) {
    perror("control");
    return 1;
  }
  socklen_t clen = sizeof(ca);
  getsockname(ctl, reinterpret_cast<sockaddr*>(&ca), &clen);
  printf("PORT %d\nCONTROL %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&local_addr)->sin_port), ntohs(ca.sin_port));
  fflush(stdout);

  std::vector<Control> controls;
  for (;;) {
    uint64_t now = Now();
    uint64_t next = now + NGTCP2_SECONDS;
    for (auto& h : handlers)
      if (!h->dead) next = std::min(next, ngtcp2_conn_get_expiry(h->conn));
    int timeout = next > now ? static_cast<int>((next - now + 999999) / 1000000) : 0;
    std::vector<pollfd> fds = {{udp_fd, POLLIN, 0}, {ctl, POLLIN, 0}};
    for (auto& c : controls) fds.push_back({c.fd, POLLIN, 0});
    fds.push_back({tun_fd, POLLIN, 0});  // ignored by poll while -1
    poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) OnUdp();
    if (fds.back().revents & POLLIN) {
      Handler* to = nullptr;
      for (auto& h : handlers)
        if (!h->dead && h->tun >= 0) to = h.get();
      char pkt[65536];
      for (int i = 0; i < 256; ++i) {
        ssize_t n = read(tun_fd, pkt, sizeof pkt);
        if (n <= 0) break;
        if (to) to->SendPacket(2, std::string(pkt, static_cast<size_t>(n)));
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(ctl, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) controls.push_back({c, ""});
    }
    for (size_t i = 2; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      Control& c = controls[i - 2];
      char b[4096];
      ssize_t n = read(c.fd, b, sizeof(b));
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(b, static_cast<size_t>(n));
      size_t nl;
      while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.in.erase(0, nl + 1);
        std::string reply = Command(line) + "\n";
        ssize_t w = write(c.fd, reply.data(), reply.size());
        (void)w;
      }
    }
    controls.erase(std::remove_if(controls.begin(), controls.end(), [](const Control& c) { return c.fd < 0; }),
                   controls.end());
    now = Now();
    for (auto& h : handlers) {
      if (h->dead) continue;
      if (ngtcp2_conn_get_expiry(h->conn) <= now) {
        if (ngtcp2_conn_handle_expiry(h->conn, now) != 0) {
          h->dead = true;
          continue;
        }
      }
      h->Write();
    }
    // Finished connections are kept for a while so late packets still find them.
    for (auto it = handlers.begin(); it != handlers.end();) {
      if ((*it)->dead && handlers.size() > 64)
        it = handlers.erase(it);
      else
        ++it;
    }
  }
}
