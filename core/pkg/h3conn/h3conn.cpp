#include "pkg/h3conn/h3conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <idn2.h>
#include <netdb.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "pkg/strs/strs.h"
#include "pkg/urls/urls.h"

namespace h3conn {

namespace {

constexpr size_t kMaxUnacked = 1 << 20;      // Write blocks beyond this
constexpr size_t kChunk = 16384;             // small writes share a chunk up to this
constexpr uint64_t kCreditBatch = 65536;     // read bytes credited to the peer at once
constexpr size_t kStreamWindow = 1 << 20;
constexpr size_t kConnWindow = 4 << 20;
constexpr uint64_t kUndefinedFrameTypeMax = 13;  // frame types HTTP/3 defines

const char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

uint64_t Now() {
  timespec tp{};
  clock_gettime(CLOCK_MONOTONIC, &tp);
  return static_cast<uint64_t>(tp.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(tp.tv_nsec);
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

using strs::Lower;

const errs::Error& TimeoutError() {
  static const errs::Error e("i/o timeout", errs::kTimeout);
  return e;
}
const errs::Error& EofError() {
  static const errs::Error e("EOF", errs::kEOF);
  return e;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  std::string n = Lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (Lower(k) == n) return v;
  return "";
}

// One QUIC connection with its UDP socket and the thread that drives it.
// Every ngtcp2/nghttp3 call happens on that thread; other threads talk to
// it through the fields under mu_ and the wake-up eventfd.
class Session {
 public:
  Session() = default;
  ~Session() { Shutdown(); }

  errs::Error Start(const TlsConfig& tls, const sockaddr_storage& remote, socklen_t remote_len);
  void SubmitRequest(const std::string& authority, const std::string& path, const Header& headers,
                     std::string body);

  // Blocks until the response headers arrive, the connection fails or the
  // deadline passes. False on failure; err_ then tells why.
  bool WaitResponse(std::chrono::steady_clock::time_point deadline, Response* out, errs::Error* err);
  // Waits for the taken-over stream. 0 = got it, 1 = time-out, 2 = failure.
  int WaitStream(std::chrono::steady_clock::time_point deadline, errs::Error* err);

  errs::Result<size_t> Read(uint8_t* buf, size_t n);
  errs::Error Write(std::span<const std::span<const uint8_t>> parts);
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  void Shutdown();
  bool Dead();

  std::string local_text, remote_text;

 private:
  // --- loop thread ---
  void Loop();
  bool ReadPackets();
  bool ReadDatagrams();
  void PublishRx();
  bool WritePackets();
  bool SendPacket(const uint8_t* data, size_t len);
  void Fail(std::string why);
  void TakeCommands();
  int SetupHttp();
  void SendClose();
  void TrySubmit();

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Session*>(ref->user_data)->conn_;
  }

  // ngtcp2 callbacks
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*);
  static int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*);
  static int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*);

  // nghttp3 callbacks
  static int H3AckedData(nghttp3_conn*, int64_t id, uint64_t len, void* ud, void*);
  static int H3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*);
  static int H3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*);
  static int H3RecvHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, uint8_t, void* ud, void*);
  static int H3EndHeaders(nghttp3_conn*, int64_t id, int fin, void* ud, void*);
  static int H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*);
  static int H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*);
  static nghttp3_ssize H3ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                  uint32_t* pflags, void* ud, void*);

  int RecvTunnelData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);

  int fd_ = -1;
  int wake_ = -1;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_connection_close_error last_error_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> joined_{false};

  // request (loop thread after submit)
  int64_t req_id_ = -1;
  std::vector<std::pair<std::string, std::string>> req_fields_;
  std::string req_body_;
  bool req_body_sent_ = false;
  bool req_pending_ = false;

  // tunnel stream, loop side
  int64_t tun_id_ = -1;
  std::string type_buf_;          // frame type bytes until the varint is complete
  bool type_done_ = false;
  std::deque<std::string> tx_chunks_;  // kept until acknowledged
  uint64_t tx_chunks_base_ = 0;        // stream offset of tx_chunks_.front()
  uint64_t tx_written_ = 0;            // offset handed to ngtcp2
  uint64_t tx_queued_ = 0;             // offset queued in tx_chunks_
  uint64_t tx_acked_ = 0;
  bool tx_blocked_ = false;
  bool tx_fin_sent_ = false;
  std::vector<int64_t> rejected_;  // server streams refused
  // Tunnel bytes received in one read batch, handed to readers at its end.
  std::string rx_stage_;
  bool rx_stage_fin_ = false;
  bool rx_started_ = false;

  // shared with the user threads
  std::mutex mu_;
  std::condition_variable cv_;
  bool dead_ = false;          // connection over
  errs::Error dead_err_;
  bool handshake_done_ = false;
  bool resp_headers_ = false;
  bool resp_complete_ = false;
  Response resp_;
  bool stream_ready_ = false;  // tunnel stream taken over
  std::string rx_;             // received tunnel bytes not yet read
  size_t rx_pos_ = 0;
  bool rx_eof_ = false;
  errs::Error rx_err_;
  uint64_t rx_consumed_ = 0;   // read by the user, not yet credited
  bool tx_error_ = false;
  std::vector<std::string> tx_incoming_;
  size_t tx_unacked_ = 0;
  bool want_fin_ = false;
  bool want_close_ = false;
  std::chrono::steady_clock::time_point read_deadline_ = std::chrono::steady_clock::time_point::max();

  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof(one));
    (void)r;
  }
};

// ---------------------------------------------------------------- start

errs::Error Session::Start(const TlsConfig& tls, const sockaddr_storage& remote, socklen_t remote_len) {
  remote_ = remote;
  remote_len_ = remote_len;
  fd_ = ::socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errs::Error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_) != 0)
    return errs::Error(std::string("connect: ") + std::strerror(errno));
  local_len_ = sizeof(local_);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0)
    return errs::Error(std::string("getsockname: ") + std::strerror(errno));
  local_text = AddrText(reinterpret_cast<sockaddr*>(&local_));
  remote_text = AddrText(reinterpret_cast<sockaddr*>(&remote_));
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return errs::Error(std::string("eventfd: ") + std::strerror(errno));

  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return errs::Error("tls credentials fail");
  if (!tls.insecure_skip_verify) {
    int n = tls.ca_file.empty() ? gnutls_certificate_set_x509_system_trust(cred_)
                                : gnutls_certificate_set_x509_trust_file(cred_, tls.ca_file.c_str(),
                                                                         GNUTLS_X509_FMT_PEM);
    if (n < 0) return errs::Error(std::string("tls trust: ") + gnutls_strerror(n));
  }
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return errs::Error("tls init fail");
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return errs::Error("tls quic setup fail");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return errs::Error("tls priority fail");
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return errs::Error("tls credentials fail");
  static const char kAlpn[] = "h3";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (!tls.server_name.empty()) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    if (!tls.insecure_skip_verify) gnutls_session_set_verify_cert(tls_, tls.server_name.c_str(), 0);
  } else if (!tls.insecure_skip_verify) {
    gnutls_session_set_verify_cert(tls_, nullptr, 0);
  }

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_close = OnStreamClose;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  scid.datalen = 8;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_window = 16 << 20;
  settings.max_stream_window = 8 << 20;
  settings.handshake_timeout = 5 * NGTCP2_SECONDS;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;  // the server opens the tunnel stream
  params.initial_max_streams_uni = 16;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout = 24ull * 3600 * NGTCP2_SECONDS;

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return errs::Error(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, 10 * NGTCP2_SECONDS);
  ngtcp2_connection_close_error_default(&last_error_);

  thread_ = std::thread([this] { Loop(); });
  return {};
}

void Session::SubmitRequest(const std::string& authority, const std::string& path, const Header& headers,
                            std::string body) {
  std::lock_guard lk(mu_);
  req_fields_ = {{":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  for (const auto& [k, v] : headers) {
    std::string name = Lower(k);
    if (name == "host" || name.empty() || name[0] == ':') continue;
    req_fields_.emplace_back(name, v);
  }
  req_fields_.emplace_back("content-length", std::to_string(body.size()));
  req_body_ = std::move(body);
  req_pending_ = true;
  Wake();
}

// ---------------------------------------------------------------- loop

void Session::Fail(std::string why) {
  std::lock_guard lk(mu_);
  if (!dead_) {
    dead_ = true;
    dead_err_ = errs::Error(std::move(why));
  }
  cv_.notify_all();
}

bool Session::SendPacket(const uint8_t* data, size_t len) {
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::send(fd_, data, len, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if (errno == ECONNREFUSED) return true;  // ICMP noise; QUIC recovers or times out
    Fail(std::string("sendmsg: ") + std::strerror(errno));
    return false;
  }
  return true;  // dropped; QUIC retransmits
}

void Session::SendClose() {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  if (!handshake_done_) return;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (last_error_.error_code != 0)
    ccerr = last_error_;
  else
    ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr, Now());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
}

// Sends the POST once HTTP/3 is set up (after the QUIC handshake).
void Session::TrySubmit() {
  if (!h3_ || req_id_ >= 0) return;
  std::vector<std::pair<std::string, std::string>> fields;
  {
    std::lock_guard lk(mu_);
    if (!req_pending_) return;
    fields = req_fields_;
  }
  int64_t id;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;  // retried when streams open up
  std::vector<nghttp3_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  nghttp3_data_reader dr{H3ReadBody};
  if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), &dr, nullptr) != 0) {
    Fail("h3 submit request fail");
    return;
  }
  req_id_ = id;
  std::lock_guard lk(mu_);
  req_pending_ = false;
}

void Session::TakeCommands() {
  std::vector<std::string> incoming;
  uint64_t consumed = 0;
  bool close = false, req = false;
  {
    std::lock_guard lk(mu_);
    incoming.swap(tx_incoming_);
    consumed = rx_consumed_;
    rx_consumed_ = 0;
    close = want_close_;
    req = req_pending_;
  }
  if (req) TrySubmit();
  for (auto& c : incoming) {
    if (c.empty()) continue;
    tx_queued_ += c.size();
    tx_chunks_.push_back(std::move(c));
  }
  if (consumed && tun_id_ >= 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, tun_id_, consumed);
    ngtcp2_conn_extend_max_offset(conn_, consumed);
  }
  if (close) stop_ = true;
}

void Session::Loop() {
  pthread_setname_np(pthread_self(), "h3-quic");
  bool ok = WritePackets();
  while (ok && !stop_) {
    // Pacing asks for waits well under a millisecond: keep them exact.
    uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
    uint64_t now = Now();
    uint64_t wait_ns = expiry > now ? std::min<uint64_t>(expiry - now, NGTCP2_SECONDS) : 0;
    timespec ts{static_cast<time_t>(wait_ns / NGTCP2_SECONDS), static_cast<long>(wait_ns % NGTCP2_SECONDS)};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::ppoll(fds, 2, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      Fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      while (::read(wake_, &v, sizeof(v)) > 0) {
      }
    }
    TakeCommands();
    if (stop_) break;
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (!ReadPackets()) break;
    }
    if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, Now());
      if (rv != 0) {
        Fail(rv == NGTCP2_ERR_IDLE_CLOSE ? "quic idle timeout" : std::string("quic: ") + ngtcp2_strerror(rv));
        break;
      }
    }
    ok = WritePackets();
  }
  {
    std::unique_lock lk(mu_);
    bool dead = dead_;
    lk.unlock();
    if (!dead || stop_) {
      // Flush what the stream still has (FIN on close), then say goodbye.
      if (tun_id_ >= 0 && !tx_fin_sent_) {
        WritePackets();
      }
      SendClose();
    }
  }
  Fail("use of closed network connection");
}

bool Session::ReadPackets() {
  bool ok = ReadDatagrams();
  PublishRx();
  return ok;
}

bool Session::ReadDatagrams() {
  uint8_t buf[65536];
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage addr{};
    socklen_t alen = sizeof(addr);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), &alen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      if (errno == ECONNREFUSED) {
        if (!handshake_done_) {
          Fail("connection refused");
          return false;
        }
        return true;
      }
      Fail(std::string("recvmsg: ") + std::strerror(errno));
      return false;
    }
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&addr), alen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), Now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING) {
        Fail("connection closed by peer");
      } else {
        if (rv == NGTCP2_ERR_CRYPTO)
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error_,
                                                                      ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
          ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rv, nullptr, 0);
        SendClose();
        Fail(std::string("quic: ") + ngtcp2_strerror(rv));
      }
      return false;
    }
  }
  return true;
}

bool Session::WritePackets() {
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  uint64_t ts = Now();
  bool fin_wanted;
  {
    std::lock_guard lk(mu_);
    fin_wanted = want_fin_;
  }
  for (int guard = 0; guard < 4096; ++guard) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    bool tunnel = false;
    ngtcp2_vec tvec[16];
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)), nullptr, 0);
        SendClose();
        Fail(std::string("h3: ") + nghttp3_strerror(static_cast<int>(veccnt)));
        return false;
      }
    }
    const ngtcp2_vec* datav = reinterpret_cast<const ngtcp2_vec*>(vec);
    size_t datavcnt = static_cast<size_t>(veccnt);
    if (stream_id < 0 && tun_id_ >= 0 && !tx_blocked_ && !tx_fin_sent_ &&
        (tx_written_ < tx_queued_ || fin_wanted)) {
      tunnel = true;
      stream_id = tun_id_;
      if (tx_written_ < tx_queued_) {
        // The unwritten rest, from the chunk holding tx_written_ on.
        uint64_t off = tx_chunks_base_;
        size_t cnt = 0;
        for (auto& c : tx_chunks_) {
          if (cnt == 16) break;
          if (tx_written_ < off + c.size()) {
            size_t in = tx_written_ > off ? static_cast<size_t>(tx_written_ - off) : 0;
            tvec[cnt].base = reinterpret_cast<uint8_t*>(c.data()) + in;
            tvec[cnt].len = c.size() - in;
            ++cnt;
          }
          off += c.size();
        }
        datav = tvec;
        datavcnt = cnt;
        fin = 0;
      } else {
        datav = nullptr;
        datavcnt = 0;
        fin = 1;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof(buf), &ndatalen, flags,
                                                    stream_id, datav, datavcnt, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (tunnel)
            tx_blocked_ = true;
          else
            nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          if (tunnel) {
            tx_fin_sent_ = true;
            std::lock_guard lk(mu_);
            tx_error_ = true;
            cv_.notify_all();
          } else {
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          }
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (tunnel) {
            tx_fin_sent_ = true;
            std::lock_guard lk(mu_);
            tx_error_ = true;
            cv_.notify_all();
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (ndatalen >= 0) {
            if (tunnel) {
              tx_written_ += static_cast<uint64_t>(ndatalen);
              if (fin) tx_fin_sent_ = true;
            } else if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
              Fail("h3 write offset");
              return false;
            }
          }
          continue;
        default:
          ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, static_cast<int>(nwrite), nullptr,
                                                                   0);
          Fail(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
          return false;
      }
    }
    if (ndatalen >= 0) {
      if (tunnel) {
        tx_written_ += static_cast<uint64_t>(ndatalen);
        if (fin) tx_fin_sent_ = true;
      } else if (stream_id >= 0 && nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
        Fail("h3 write offset");
        return false;
      }
    }
    if (nwrite == 0) return true;
    if (!SendPacket(buf, static_cast<size_t>(nwrite))) return false;
  }
  return true;
}

int Session::SetupHttp() {
  if (h3_) return 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3AckedData;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.recv_header = H3RecvHeader;
  cb.end_headers = H3EndHeaders;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return -1;
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_control_stream(h3_, ctrl) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------- ngtcp2 callbacks

int Session::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* s = static_cast<Session*>(ud);
  if (s->SetupHttp() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  {
    std::lock_guard lk(s->mu_);
    s->handshake_done_ = true;
  }
  s->TrySubmit();
  return 0;
}

int Session::RecvTunnelData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  auto reject = [&](size_t credit) {
    if (std::find(rejected_.begin(), rejected_.end(), id) == rejected_.end()) {
      rejected_.push_back(id);
      ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_STREAM_CREATION_ERROR);
    }
    ngtcp2_conn_extend_max_offset(conn_, credit);
    return 0;
  };
  if (std::find(rejected_.begin(), rejected_.end(), id) != rejected_.end()) return reject(len);
  if (tun_id_ < 0) {
    bool taken;
    {
      std::lock_guard lk(mu_);
      taken = stream_ready_;
    }
    if (taken) return reject(len);  // only one stream is taken over
    tun_id_ = id;
  }
  if (id != tun_id_) return reject(len);
  size_t used = 0;
  if (!type_done_) {
    while (used < len && !type_done_) {
      type_buf_.push_back(static_cast<char>(data[used++]));
      size_t need = size_t{1} << (static_cast<uint8_t>(type_buf_[0]) >> 6);
      if (type_buf_.size() == need) type_done_ = true;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, id, used);
    ngtcp2_conn_extend_max_offset(conn_, used);
    if (type_done_) {
      uint64_t v = static_cast<uint8_t>(type_buf_[0]) & 0x3f;
      for (size_t i = 1; i < type_buf_.size(); ++i) v = (v << 8) | static_cast<uint8_t>(type_buf_[i]);
      if (v <= kUndefinedFrameTypeMax) {
        // An HTTP/3 frame on a server bidi stream is a protocol error there.
        tun_id_ = -1;
        type_done_ = false;
        type_buf_.clear();
        return reject(len - used);
      }
    } else if (!fin) {
      return 0;
    }
  }
  rx_started_ = true;  // ready also when the type could not be read (fin first)
  if (used < len) rx_stage_.append(reinterpret_cast<const char*>(data) + used, len - used);
  if (fin) rx_stage_fin_ = true;
  return 0;
}

// One lock and one wake-up per batch of datagrams, not per packet.
void Session::PublishRx() {
  if (!rx_started_) return;
  if (rx_stage_.empty() && !rx_stage_fin_) {
    std::lock_guard lk(mu_);
    if (stream_ready_) return;
    stream_ready_ = true;
    cv_.notify_all();
    return;
  }
  std::lock_guard lk(mu_);
  stream_ready_ = true;
  if (rx_pos_ == rx_.size()) {
    rx_.swap(rx_stage_);  // the common case: the reader has caught up
    rx_pos_ = 0;
  } else {
    rx_.append(rx_stage_);
  }
  rx_stage_.clear();
  if (rx_stage_fin_) rx_eof_ = true;
  rx_stage_fin_ = false;
  cv_.notify_all();
}

int Session::OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if ((id & 0x3) == 0x1) return s->RecvTunnelData(flags, id, data, len);
  if (!s->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(s->h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &s->last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

int Session::OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->tx_acked_ += len;
    size_t freed = 0;
    while (!s->tx_chunks_.empty() && s->tx_chunks_base_ + s->tx_chunks_.front().size() <= s->tx_acked_) {
      s->tx_chunks_base_ += s->tx_chunks_.front().size();
      freed += s->tx_chunks_.front().size();
      s->tx_chunks_.pop_front();
    }
    if (freed) {
      std::lock_guard lk(s->mu_);
      s->tx_unacked_ -= std::min(freed, s->tx_unacked_);
      s->cv_.notify_all();
    }
    return 0;
  }
  if (s->h3_ && nghttp3_conn_add_ack_offset(s->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->PublishRx();
    std::lock_guard lk(s->mu_);
    s->stream_ready_ = true;
    if (!s->rx_eof_) s->rx_err_ = errs::Error("stream closed");
    s->rx_eof_ = true;
    s->tx_error_ = true;
    s->cv_.notify_all();
    return 0;
  }
  if ((id & 0x3) == 0x1) return 0;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (s->h3_) {
    int rv = nghttp3_conn_close_stream(s->h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    s->resp_complete_ = true;
    s->cv_.notify_all();
  }
  return 0;
}

int Session::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->PublishRx();
    std::lock_guard lk(s->mu_);
    s->rx_err_ = errs::Error("stream reset by peer, code=" + std::to_string(code));
    s->rx_eof_ = true;
    s->cv_.notify_all();
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_shutdown_stream_read(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    std::lock_guard lk(s->mu_);
    s->tx_error_ = true;
    s->cv_.notify_all();
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_shutdown_stream_read(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->tx_blocked_ = false;
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_unblock_stream(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void Session::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Session::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ---------------------------------------------------------------- nghttp3 callbacks

int Session::H3AckedData(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int Session::H3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    s->resp_complete_ = true;
    s->cv_.notify_all();
  }
  return 0;
}

int Session::H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  ngtcp2_conn_extend_max_stream_offset(s->conn_, id, len);
  ngtcp2_conn_extend_max_offset(s->conn_, len);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    if (s->resp_.body.size() < (1 << 20)) s->resp_.body.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int Session::H3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  ngtcp2_conn_extend_max_stream_offset(s->conn_, id, n);
  ngtcp2_conn_extend_max_offset(s->conn_, n);
  return 0;
}

int Session::H3RecvHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                          uint8_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id != s->req_id_) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  std::string vs(reinterpret_cast<const char*>(v.base), v.len);
  std::lock_guard lk(s->mu_);
  if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
    s->resp_.status = std::atoi(vs.c_str());
  } else {
    s->resp_.headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len), vs);
  }
  return 0;
}

int Session::H3EndHeaders(nghttp3_conn*, int64_t id, int fin, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id != s->req_id_) return 0;
  std::lock_guard lk(s->mu_);
  // 1xx answers are interim; wait for the final one.
  if (s->resp_.status >= 200) s->resp_headers_ = true;
  if (fin) s->resp_complete_ = true;
  s->cv_.notify_all();
  return 0;
}

int Session::H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    s->resp_complete_ = true;
    s->cv_.notify_all();
  }
  return 0;
}

int Session::H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (ngtcp2_conn_shutdown_stream_write(s->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (ngtcp2_conn_shutdown_stream_read(s->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

nghttp3_ssize Session::H3ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                  void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  if (s->req_body_sent_ || s->req_body_.empty() || veccnt == 0) return 0;
  s->req_body_sent_ = true;
  vec[0].base = reinterpret_cast<uint8_t*>(s->req_body_.data());
  vec[0].len = s->req_body_.size();
  return 1;
}

// ---------------------------------------------------------------- user side

bool Session::WaitResponse(std::chrono::steady_clock::time_point deadline, Response* out, errs::Error* err) {
  std::unique_lock lk(mu_);
  bool got = cv_.wait_until(lk, deadline, [&] { return resp_headers_ || dead_; });
  if (resp_headers_) {
    // Give a short body (an error page) the chance to arrive with the headers.
    cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                   [&] { return resp_complete_ || dead_; });
    *out = resp_;
    return true;
  }
  *err = got ? dead_err_ : errs::Error("timeout: no recent network activity");
  return false;
}

int Session::WaitStream(std::chrono::steady_clock::time_point deadline, errs::Error* err) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return stream_ready_ || dead_; });
  if (stream_ready_) return 0;
  if (dead_) {
    *err = dead_err_;
    return 2;
  }
  return 1;
}

errs::Result<size_t> Session::Read(uint8_t* buf, size_t n) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (rx_pos_ < rx_.size()) {
      size_t k = std::min(n, rx_.size() - rx_pos_);
      std::memcpy(buf, rx_.data() + rx_pos_, k);
      rx_pos_ += k;
      if (rx_pos_ == rx_.size()) {
        rx_.clear();
        rx_pos_ = 0;
      } else if (rx_pos_ > (1 << 16)) {
        rx_.erase(0, rx_pos_);
        rx_pos_ = 0;
      }
      // The window is far larger than the batch, so the credit can wait
      // for the loop's next turn unless a batch has built up.
      rx_consumed_ += k;
      bool wake = rx_consumed_ >= kCreditBatch && rx_consumed_ - k < kCreditBatch;
      lk.unlock();
      if (wake) Wake();
      return k;
    }
    if (rx_eof_) return rx_err_ ? rx_err_ : EofError();
    if (dead_) return dead_err_;
    if (std::chrono::steady_clock::now() >= read_deadline_) return TimeoutError();
    if (read_deadline_ == std::chrono::steady_clock::time_point::max())
      cv_.wait(lk);
    else
      cv_.wait_until(lk, read_deadline_);
  }
}

errs::Error Session::Write(std::span<const std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (n == 0) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return dead_ || tx_error_ || want_fin_ || tx_unacked_ < kMaxUnacked; });
  if (dead_) return dead_err_;
  if (tx_error_) return errs::Error("stream write side closed");
  if (want_fin_) return errs::Error("write on closed stream");
  // The loop has not taken what is queued yet, so it has been woken already.
  bool wake = tx_incoming_.empty();
  if (wake || tx_incoming_.back().size() + n > kChunk) {
    tx_incoming_.emplace_back();
    tx_incoming_.back().reserve(std::max(n, kChunk));
  }
  std::string& c = tx_incoming_.back();
  for (auto p : parts) c.append(reinterpret_cast<const char*>(p.data()), p.size());
  tx_unacked_ += n;
  lk.unlock();
  if (wake) Wake();
  return {};
}

void Session::SetReadDeadline(std::chrono::steady_clock::time_point t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  cv_.notify_all();
}

bool Session::Dead() {
  std::lock_guard lk(mu_);
  return dead_;
}

void Session::Shutdown() {
  if (joined_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    want_fin_ = true;
    want_close_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  h3_ = nullptr;
  conn_ = nullptr;
  tls_ = nullptr;
  cred_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

// ---------------------------------------------------------------- Conn

Conn::Conn(std::shared_ptr<Session> s, std::string local, std::string remote)
    : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
Conn::~Conn() { Close(); }

errs::Result<size_t> Conn::Read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  return s_->Read(buf, n);
}

errs::Error Conn::ReadFull(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s_->Read(buf + got, n - got);
    if (!r) return (got > 0 && IsEOF(r.error())) ? errs::Error("unexpected EOF") : r.error();
    got += *r;
  }
  return {};
}

errs::Error Conn::Write(const uint8_t* data, size_t n) {
  if (n == 0) return {};
  std::span<const uint8_t> one(data, n);
  return s_->Write(std::span<const std::span<const uint8_t>>(&one, 1));
}

errs::Error Conn::Write(std::span<const std::span<const uint8_t>> parts) { return s_->Write(parts); }

void Conn::SetReadDeadline(std::chrono::steady_clock::time_point t) { s_->SetReadDeadline(t); }
std::string Conn::LocalAddr() const { return local_; }
std::string Conn::RemoteAddr() const { return remote_; }

errs::Error Conn::Close() {
  s_->Shutdown();
  return {};
}

bool Conn::Closed() const { return s_->Dead(); }

bool Conn::IsTimeout(const errs::Error& e) { return e.Is(errs::kTimeout); }
bool Conn::IsEOF(const errs::Error& e) { return e.Is(errs::kEOF); }

// ---------------------------------------------------------------- Client

namespace {

struct UrlParts {
  std::string scheme, host, port, path;
};

errs::Result<UrlParts> ParseUrl(const std::string& url) {
  auto parts = urls::Split(url);
  if (parts.fault != urls::Fault::kNone || parts.scheme.empty())
    return errs::Error("parse \"" + url + "\": missing protocol scheme");
  UrlParts u;
  u.scheme = Lower(parts.scheme);
  u.path = parts.rest.empty() ? "/" : std::string(parts.rest);
  if (u.path[0] != '/') u.path = "/" + u.path;
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  auto a = urls::SplitAuthority(parts.authority);
  if (a.fault == urls::Fault::kNoCloseBracket) return errs::Error("parse \"" + url + "\": missing ']' in host");
  if (a.fault == urls::Fault::kJunkAfterHost) return errs::Error("parse \"" + url + "\": invalid port");
  if (!a.bracketed && a.host.find(':') != std::string_view::npos) {
    u.host = std::string(a.hostport);  // more than one ':' without brackets: all host
  } else {
    u.host = std::string(a.host);
    u.port = std::string(a.port);
  }
  if (!u.port.empty() && !urls::PortNumber(u.port))
    return errs::Error("parse \"" + url + "\": invalid port \":" + u.port + "\"");
  return u;
}

}  // namespace

errs::Result<std::string> Client::getHost(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  std::string host = u->host;
  std::string port = u->port.empty() ? "443" : u->port;
  char* ascii = nullptr;
  if (!host.empty() && idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) == IDN2_OK && ascii) {
    host = ascii;
  }
  if (ascii) idn2_free(ascii);
  if (host.find(':') != std::string::npos && !(host.front() == '[' && host.back() == ']')) host = "[" + host + "]";
  return host + ":" + port;
}

ConnectResult Client::Connect(const std::string& url, std::chrono::milliseconds stream_limit, const Header& headers) {
  ConnectResult out;
  auto hp = getHost(url);
  if (!hp) {
    out.err = hp.error();
    return out;
  }
  auto u = ParseUrl(url);
  const std::string& authority = *hp;
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  // IPv4 only, through the host's resolver.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 || !res) {
    out.err = errs::Error("lookup " + host + ": " + gai_strerror(gai));
    if (res) freeaddrinfo(res);
    return out;
  }
  sockaddr_storage remote{};
  std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
  socklen_t rlen = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);

  auto s = std::make_shared<Session>();
  if (auto e = s->Start(tls_, remote, rlen)) {
    out.err = e;
    return out;
  }
  s->SubmitRequest(authority, u->path, headers, "hello");

  // The handshake and the answer share the stream limit's order of magnitude;
  // QUIC's own handshake time-out is far longer, so bound it here.
  auto answer_deadline = std::chrono::steady_clock::now() + std::max(stream_limit, std::chrono::milliseconds(15000));
  Response resp;
  errs::Error err;
  if (!s->WaitResponse(answer_deadline, &resp, &err)) {
    s->Shutdown();
    out.err = err;
    return out;
  }
  out.resp = std::make_unique<Response>(resp);
  if (resp.status != 200) {
    s->Shutdown();
    out.err = errs::Error(std::string(kHandshakeFail) + std::to_string(resp.status));
    return out;
  }
  int w = s->WaitStream(std::chrono::steady_clock::now() + stream_limit, &err);
  if (w != 0) {
    // The body may have finished arriving meanwhile.
    out.resp->body = resp.body;
    s->Shutdown();
    out.err = errs::Error(std::string(w == 1 ? kStreamTimeout : kStreamNil));
    return out;
  }
  out.conn.reset(new Conn(s, s->local_text, s->remote_text));
  return out;
}

}  // namespace h3conn
