// Pieces of the SOCKS5 mode's DNS answering that stand on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errs.h"

namespace socks5tun {

struct HTTPReply {
  std::string status;  // "200 OK"
  std::string body;
};

// Reads one HTTP/1.1 response as its bytes arrive, looking at each byte
// once: interim 1xx replies are skipped, the body ends by Content-Length,
// by chunks or at the close, and at most maxBody bytes of it are kept. The
// whole reply a server may send is bounded too (heads, interim replies,
// chunk framing and body: maxReply bytes, by default maxBody plus
// kMaxFraming), so a server that keeps talking is refused, not buffered.
class HTTPReplyReader {
 public:
  static constexpr size_t kMaxHead = 16384;      // one head without its empty line
  static constexpr size_t kMaxChunkLine = 1024;  // a chunk-size line with its extensions
  static constexpr size_t kMaxFraming = 64 * 1024;

  explicit HTTPReplyReader(size_t maxBody, size_t maxReply = 0);

  // The next bytes from the peer; closed says the peer closed after them.
  // None while more bytes are needed, the reply once complete, or an error
  // for a malformed or oversized one. Once it has answered, it answers the
  // same again.
  errs::Result<std::optional<HTTPReply>> Feed(std::string_view data, bool closed);

  bool SawHead() const { return sawHead_; }  // a whole head, interim ones included
  size_t Consumed() const { return consumed_; }

 private:
  enum class State { kHead, kChunkSize, kChunkData, kChunkEnd, kLength, kToClose, kDone, kFailed };
  size_t TakeHead(std::string_view data);
  size_t TakeChunkSize(std::string_view data);
  errs::Error ParseHead();
  void Fail(std::string text);

  size_t maxBody_, maxReply_;
  State state_ = State::kHead;
  std::string line_;  // the head or chunk-size line being read
  size_t left_ = 0;   // bytes still due in this chunk, CRLF or length-bounded body
  size_t consumed_ = 0;
  bool sawHead_ = false;
  HTTPReply reply_;
  errs::Error err_;
};

// One HTTP/1.1 response read at once (see HTTPReplyReader); none while
// more bytes are needed. closed says the peer has closed the connection.
errs::Result<std::optional<HTTPReply>> ParseHTTPReply(std::string_view data, bool closed, size_t maxBody);

}  // namespace socks5tun
