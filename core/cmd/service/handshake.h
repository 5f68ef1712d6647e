// The opening request of a tunnel connection, shared by both transports:
// identification headers, the Authorization proof over the session key, one
// clock correction on 428, and the status-to-error mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/service/serve_conn.h"
#include "pkg/encry/gob.h"
#include "base/errs.h"

namespace service {

// The six handshake errors. The session acts on the first four by kind.
inline constexpr errs::Kind kReconnectIPNotExist{"reconnect ip not exist"};
inline constexpr errs::Kind kLoginVerifyFail{"login verify fail"};
inline constexpr errs::Kind kSystemClockIncorrect{"system clock incorrect"};
inline constexpr errs::Kind kNetworkError{"network error"};
const errs::Error& ErrReconnectIPNotExist();   // 400
const errs::Error& ErrLoginVerifyFail();       // 403
const errs::Error& ErrSystemClockIncorrect();  // 428 after the correction
const errs::Error& ErrNetworkError();          // 502, 504, no HTTP answer
const errs::Error& ErrMaxConnections();        // 503
const errs::Error& ErrServerUnknown();         // any other answer

errs::Error classifyHandshakeStatus(int status);

struct HandshakeRequest {
  std::string endpoint, user, pwd, sig, token, deviceId, version;
  HeaderSet headers;  // from the session: {"Host": host}
};

// base64(hex(md5(hex(md5(S + K)) + K))), always 44 characters.
std::string HandshakeProof(std::string_view timestamp, const HandshakeRequest& r,
                           const std::optional<encry::Bytes>& key);
// The header set of one attempt; digit is '2' (WebSocket) or '1' (HTTP/3).
HeaderSet BuildHandshakeHeaders(const HandshakeRequest& r, int64_t timestamp, char digit,
                                const std::optional<encry::Bytes>& key);

// Unix seconds of an HTTP date (IMF-fixdate, RFC 850, asctime, in that order).
std::optional<int64_t> ParseHttpDate(std::string_view text);

// One attempt of the opening request as the transport made it.
struct HandshakeAttempt {
  bool ok = false;
  int status = 0;                   // 0: no HTTP answer
  std::optional<std::string> date;  // the answer's "Date" field
  errs::Error cause;                // without an HTTP answer: why
};

struct HandshakeOptions {
  char digit = '2';
  std::string retryLogLine;      // "clock skew detected, retry ... handshake with server time"
  std::string failLogPrefix;     // "websocket connect fail," / "http3 connect fail,"
  bool logStatus = false;        // the HTTP/3 transport logs the status of a failed answer
  std::function<int64_t()> now;  // Unix seconds; the system clock when empty
};

// Runs the request (one retry after a 428 with a usable Date) and maps the
// final answer. clockOffset is learnt on a 428 and kept by the caller.
errs::Error RunHandshake(const HandshakeRequest& r, const encry::Gob& gob, std::atomic<int64_t>& clockOffset,
                         const HandshakeOptions& opt,
                         const std::function<HandshakeAttempt(const HeaderSet&)>& attempt);

}  // namespace service
