// The parts of the HTTP/3 tunnel test server that its files share.
#pragma once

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
#include <netinet/udp.h>  // UDP_SEGMENT
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace h3server {

// ---- configuration and counters (main.cpp)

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
};
extern Config cfg;

extern int tun_fd;

// Packets for the TUN device go out on a thread of their own, taken as
// the encrypted payloads of their frames: decryption and a write that runs
// the receiving host's whole stack would otherwise hold the QUIC loop.
// Bounded: a full queue drops, as a device would; a payload that does not
// decrypt counts as a failed write.
void StartTunWriter();
void TunWrite(std::string pkt);
uint64_t TunWriteFailures();

// Initial flow-control window of every stream; "stats" reports it so tests
// can tell when a stalled tunnel stream is full.
constexpr uint64_t kStreamWindow = 256 * 1024;

struct Stats {
  uint64_t handshakes = 0, accepted = 0, frames_in = 0, bytes_in = 0, decode_fail = 0, frames_out = 0;
  uint64_t cmd_in[8] = {0};
  uint64_t echo_mismatch = 0;
};
extern Stats stats;

extern std::string last_request_json;

uint64_t Now();

// ---- crypto and framing (framing.cpp)

std::string Md5Hex(const std::string& data);
std::string B64(const std::string& in);
std::optional<std::string> UnB64(const std::string& in);
void PutVar(std::string* o, uint64_t v);
bool GetVar(const std::string& s, size_t* pos, uint64_t* v);
std::string EncodePayload(const std::string& payload);
std::optional<std::string> DecodePayload(const std::string& data);
std::string Frame(uint16_t cmd, const std::string& payload);
std::string Frame(uint16_t cmd, const char* payload, size_t n);
std::string HttpDate(time_t t);
std::string JsonEscape(const std::string& s);

// ---- connections (connection.cpp)

extern int udp_fd;
extern sockaddr_storage local_addr;
extern socklen_t local_len;
extern gnutls_certificate_credentials_t cred;
extern gnutls_anti_replay_t anti_replay;

struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool answered = false;
};

struct Handler;
extern std::map<std::string, Handler*> by_cid;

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
  std::deque<std::string> tx;  // kept until acked
  uint64_t tx_base = 0, tx_written = 0, tx_queued = 0, tx_acked = 0;
  bool tx_blocked = false;
  bool tx_fin = false, tx_fin_sent = false;
  uint64_t held_credit = 0;  // bytes read while stalled, credited later

  ~Handler();

  void Queue(std::string data);
  void SendPacket(uint16_t cmd, const std::string& payload);

  void OnFrame(uint16_t cmd, std::string enc);

  void ParseFrames();

  // ---- HTTP handshake
  std::string Header(const Request& r, const std::string& name);
  bool HasHeader(const Request& r, const std::string& name);

  int Decide(const Request& r, std::string* date);

  void Answer(int64_t id, Request& r);

  // ---- I/O
  bool Send(const uint8_t* data, size_t len);

  void CloseConnection(uint64_t app_code);

  void Write();

  int SetupHttp();
};

extern std::vector<std::unique_ptr<Handler>> handlers;

int ClientHelloHook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t*);
Handler* Accept(const uint8_t* pkt, size_t len, const sockaddr_storage& from, socklen_t flen);
void OnUdp();

// ---- control port (control.cpp)

struct Control {
  int fd;
  std::string in;
};

// One control command; the answer line.
std::string Command(const std::string& line);

}  // namespace h3server
