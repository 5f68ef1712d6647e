// QUIC + HTTP/3 client for the tunnel: one POST handshake, then the tunnel
// runs on a bidirectional stream that the server opens after answering.
// HTTP/3 itself forbids server-opened bidirectional streams, so they are
// taken over at the QUIC level before the HTTP/3 layer sees them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errs.h"

namespace h3conn {

// Ordered list of header fields; names compare without regard to case.
using Header = std::vector<std::pair<std::string, std::string>>;

struct TlsConfig {
  std::string server_name;  // sent as SNI when not empty
  bool insecure_skip_verify = true;
  std::string ca_file;  // trust anchors when verification is on
};

// The server's answer to the POST.
struct Response {
  int status = 0;
  Header headers;
  std::string body;  // what arrived before Connect returned
  std::string Get(std::string_view name) const;
  void CloseBody() { body.clear(); }
};

class Session;

// The taken-over stream presented as a connection.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at most n bytes; blocks until data, end of stream, failure or the
  // read deadline. End of stream is the error "EOF".
  errs::Result<size_t> Read(uint8_t* buf, size_t n);
  // Reads exactly n bytes.
  errs::Error ReadFull(uint8_t* buf, size_t n);
  // Queues all n bytes on the stream; blocks while too much is unacknowledged.
  errs::Error Write(const uint8_t* data, size_t n);
  // Queues the parts back to back, as one write: no other writer's bytes
  // come between them.
  errs::Error Write(std::span<const std::span<const uint8_t>> parts);
  // A deadline in the past makes a blocked Read return at once; the default
  // (time_point::max) means none.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  // Closes the stream, the QUIC connection and its UDP socket.
  errs::Error Close();
  bool Closed() const;

  static bool IsTimeout(const errs::Error& e);
  static bool IsEOF(const errs::Error& e);

 private:
  friend class Client;
  Conn(std::shared_ptr<Session> s, std::string local, std::string remote);
  std::shared_ptr<Session> s_;
  std::string local_, remote_;
};

struct ConnectResult {
  std::unique_ptr<Conn> conn;      // set on success only
  std::unique_ptr<Response> resp;  // set whenever the server answered
  errs::Error err;
};

class Client {
 public:
  explicit Client(TlsConfig tls) : tls_(std::move(tls)) {}

  // host:port of an https URL (port 443 when none; IDNA applied when it
  // converts; IPv6 literals in brackets).
  static errs::Result<std::string> getHost(const std::string& url);

  // POSTs "hello" with the header set, then waits up to stream_limit for the
  // server's stream.
  ConnectResult Connect(const std::string& url, std::chrono::milliseconds stream_limit,
                        const Header& headers);

 private:
  TlsConfig tls_;
};

inline Client NewClient(TlsConfig tls) { return Client(std::move(tls)); }

// Error texts.
inline constexpr std::string_view kHandshakeFail = "h3 handshake fail,code=";
inline constexpr std::string_view kStreamTimeout = "h3 create stream fail,timeout";
inline constexpr std::string_view kStreamNil = "h3 create stream fail,nil stream";

}  // namespace h3conn
