// Inside the HTTP/3 client: one QUIC session, its socket and the thread
// that drives it. Not for use outside pkg/h3conn.
#pragma once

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

#include "pkg/h3conn/h3conn.h"
#include "pkg/h3conn/udp.h"
#include "base/strs.h"
#include "base/unique_fd.h"

namespace h3conn {

inline constexpr size_t kMaxUnacked = 4 << 20;  // Write blocks beyond this (a 20 ms path at 1.6 Gbit/s)
inline constexpr size_t kMaxPacket = 1452;      // largest UDP payload sent (fits PPPoE paths)
inline constexpr size_t kChunk = 16384;         // small writes share a chunk up to this
// Acknowledged chunks kept for Write to fill again: a fresh buffer per
// batch would be faulted in by the writer and given back to the system
// by the loop, at a cost per packet. At most 2 MB are kept.
inline constexpr size_t kSpareChunks = 16;
inline constexpr size_t kSpareChunkMax = 128 << 10;
inline constexpr uint64_t kCreditBatch = 65536;  // read bytes credited to the peer at once
inline constexpr size_t kStreamWindow = 1 << 20;
inline constexpr size_t kConnWindow = 4 << 20;
inline constexpr uint64_t kUndefinedFrameTypeMax = 13;  // frame types HTTP/3 defines

inline constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

using strs::Lower;

uint64_t Now();  // ngtcp2 time
std::string AddrText(const sockaddr* sa);
// The read errors of a Conn.
const errs::Error& TimeoutError();
const errs::Error& EofError();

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
  bool SendBatch(size_t len, size_t seg);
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
  static int H3RecvHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                          uint8_t, void* ud, void*);
  static int H3EndHeaders(nghttp3_conn*, int64_t id, int fin, void* ud, void*);
  static int H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*);
  static int H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*);
  static nghttp3_ssize H3ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                  uint32_t* pflags, void* ud, void*);

  int RecvTunnelData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);

  base::UniqueFd fd_;
  base::UniqueFd wake_;
  std::unique_ptr<DatagramSocket> udp_;
  std::vector<uint8_t> tx_batch_;  // packets of one send, back to back
  std::vector<uint8_t> rx_buf_;    // one receive, possibly many datagrams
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
  std::string type_buf_;  // frame type bytes until the varint is complete
  bool type_done_ = false;
  std::deque<std::string> tx_chunks_;  // kept until acknowledged
  std::vector<std::string> tx_taken_;  // what TakeCommands took from tx_incoming_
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
  // Readers and the handshake wait on cv_, writers on tx_cv_: an
  // acknowledgement wakes only a blocked writer, new data only a reader.
  std::condition_variable cv_;
  std::condition_variable tx_cv_;
  bool dead_ = false;  // connection over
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
  uint64_t rx_consumed_ = 0;  // read by the user, not yet credited
  bool tx_error_ = false;
  std::vector<std::string> tx_incoming_;
  bool waiting_ = false;               // the loop waits in poll and wants a wake-up for new work
  std::vector<std::string> tx_spare_;  // emptied acknowledged chunks
  size_t tx_unacked_ = 0;
  bool want_fin_ = false;
  bool want_close_ = false;
  std::chrono::steady_clock::time_point read_deadline_ = std::chrono::steady_clock::time_point::max();

  void NotifyAll() {
    cv_.notify_all();
    tx_cv_.notify_all();
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_.get(), &one, sizeof(one));
    (void)r;
  }
};

}  // namespace h3conn
