// The DoH exchange's HTTP/1.1 response reader. It keeps only the head or
// chunk-size line being read and the body, and counts every byte it takes,
// so neither memory nor time grows with what a hostile server sends.
#include <algorithm>
#include <cctype>

#include "cmd/socks5tun/dns.h"
#include "base/strs.h"

namespace socks5tun {

namespace {

using strs::Lower;

// A carriage return is trimmed at the end alone, which is how TakeChunkSize sheds the one that
// closes its line.
std::string_view TrimSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A maxReply of zero stands for the body limit plus kMaxFraming, which leaves room for heads and
// chunk lines.
HTTPReplyReader::HTTPReplyReader(size_t maxBody, size_t maxReply)
    : maxBody_(maxBody), maxReply_(maxReply ? maxReply : maxBody + kMaxFraming) {}

// The failed state is final: Feed takes no bytes after it and gives err_ again on later calls.
void HTTPReplyReader::Fail(std::string text) {
  state_ = State::kFailed;
  err_ = errs::Error(std::move(text));
}

// Takes head bytes up to and including the empty line; returns how many.
size_t HTTPReplyReader::TakeHead(std::string_view data) {
  size_t before = line_.size();
  // The four extra bytes are for the empty line's terminator, so a head of exactly kMaxHead bytes
  // still fits. The subtraction can't wrap, because a line_ that fills up without a terminator
  // fails below.
  size_t take = std::min(data.size(), kMaxHead + 4 - before);
  line_.append(data.substr(0, take));
  // The terminator may be split between two calls, so the search steps back three bytes. With 10
  // bytes held that end in "\r\n\r", it starts at 7 and matches as soon as the last "\n" comes.
  size_t end = line_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (line_.size() >= kMaxHead + 4) Fail("doh: response head too large");
    return take;
  }
  // Counts just the bytes taken from this data; in the split case above that is 7 + 4 - 10 = 1.
  // What follows the empty line stays in Feed for the next state.
  size_t used = end + 4 - before;
  line_.resize(end);
  if (end > kMaxHead) {
    Fail("doh: response head too large");
    return used;
  }
  sawHead_ = true;
  if (auto e = ParseHead()) {
    state_ = State::kFailed;
    err_ = e;
  }
  // The next head after an interim reply and the chunk-size lines are gathered in the same buffer,
  // so it must start empty.
  line_.clear();
  return used;
}

errs::Error HTTPReplyReader::ParseHead() {
  std::string_view head = line_;
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.rfind("HTTP/1.", 0) != 0) return errs::Error("doh: malformed HTTP response");
  auto sp = statusLine.find(' ');
  std::string status(sp == std::string_view::npos ? std::string_view() : TrimSP(statusLine.substr(sp + 1)));
  if (status.size() < 3 || !std::isdigit((unsigned char)status[0]))
    return errs::Error("doh: malformed HTTP response");
  if (status[0] == '1') return {};  // an interim reply; the real one follows (state stays kHead)
  bool chunked = false;
  std::optional<size_t> length;
  // A head with no fields skips the loop. When a field is repeated, the last one decides.
  while (lineEnd != std::string_view::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(
        lineEnd + 2, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
    lineEnd = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(TrimSP(line.substr(0, colon)));
    std::string value = Lower(TrimSP(line.substr(colon + 1)));
    if (name == "transfer-encoding") {
      // The value must end in "chunked", so "gzip, chunked" counts too.
      chunked = value.size() >= 7 && value.compare(value.size() - 7, 7, "chunked") == 0;
    } else if (name == "content-length") {
      // Digits alone are let through, so a sign or a list such as "5, 5" is refused, and 15 digits
      // stay within what stoull can hold.
      if (value.empty() || value.size() > 15 || value.find_first_not_of("0123456789") != std::string::npos)
        return errs::Error("doh: bad content length");
      length = size_t(std::stoull(value));
    }
  }
  reply_.status = std::move(status);
  // Chunked framing wins over a content length when the head carries both.
  if (chunked) {  // chunk sizes in hex, extensions after ';', a zero chunk last
    state_ = State::kChunkSize;
  } else if (length) {
    // A longer body is cut, not refused: with a limit of 100 and a length of 250 the reply is done
    // after 100 bytes.
    left_ = std::min(*length, maxBody_);
    state_ = left_ ? State::kLength : State::kDone;
  } else {
    state_ = maxBody_ ? State::kToClose : State::kDone;
  }
  return {};
}

// Takes a chunk-size line up to and including its line feed.
size_t HTTPReplyReader::TakeChunkSize(std::string_view data) {
  size_t nl = data.find('\n');
  size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
  // Tested before the append, so a line that never ends can't grow the buffer past this size.
  if (line_.size() + take > kMaxChunkLine + 2) {
    Fail("doh: malformed chunk size");
    return take;
  }
  line_.append(data.substr(0, take));
  if (nl == std::string_view::npos) return take;
  std::string_view text = line_;
  text.remove_suffix(1);
  if (text.empty() || text.back() != '\r') {
    Fail("doh: malformed chunk size");
    return take;
  }
  text = TrimSP(text);
  // Drops an extension: "1A;x=y" leaves "1A", which is read as 26.
  text = TrimSP(text.substr(0, text.find(';')));
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    Fail("doh: malformed chunk size");
    return take;
  }
  size_t n = size_t(std::stoull(std::string(text), nullptr, 16));
  line_.clear();
  if (n == 0) {
    state_ = State::kDone;  // trailers are not needed
  } else {
    left_ = n;
    state_ = State::kChunkData;
  }
  return take;
}

errs::Result<std::optional<HTTPReply>> HTTPReplyReader::Feed(std::string_view data, bool closed) {
  using Out = std::optional<HTTPReply>;
  while (!data.empty() && state_ != State::kDone && state_ != State::kFailed) {
    if (consumed_ >= maxReply_) {
      Fail("doh: response too large");
      break;
    }
    // Cutting the part to what is left of the limit keeps consumed_ from passing maxReply_,
    // whichever state takes the bytes.
    std::string_view part = data.substr(0, maxReply_ - consumed_);
    size_t used = 0;
    switch (state_) {
      case State::kHead: used = TakeHead(part); break;
      case State::kChunkSize: used = TakeChunkSize(part); break;
      case State::kChunkData: {
        used = std::min(left_, part.size());
        // Bytes past the body limit are still counted as used but not stored.
        size_t keep = std::min(used, maxBody_ - reply_.body.size());
        reply_.body.append(part.substr(0, keep));
        left_ -= used;
        if (reply_.body.size() >= maxBody_) {
          state_ = State::kDone;  // the rest is beyond the limit
        } else if (left_ == 0) {
          left_ = 2;
          state_ = State::kChunkEnd;
        }
        break;
      }
      case State::kChunkEnd:
        used = std::min(left_, part.size());
        for (size_t i = 0; i < used; ++i) {
          // The index goes on where the last call stopped: with one byte still due, left_ is 1 and
          // the first byte is compared with "\n".
          if (part[i] != "\r\n"[2 - left_ + i]) {
            Fail("doh: malformed chunk");
            break;
          }
        }
        if (state_ == State::kFailed) break;
        left_ -= used;
        if (left_ == 0) state_ = State::kChunkSize;
        break;
      case State::kLength:
        used = std::min(left_, part.size());
        reply_.body.append(part.substr(0, used));
        left_ -= used;
        if (left_ == 0) state_ = State::kDone;
        break;
      case State::kToClose:
        used = std::min(maxBody_ - reply_.body.size(), part.size());
        reply_.body.append(part.substr(0, used));
        if (reply_.body.size() >= maxBody_) state_ = State::kDone;
        break;
      case State::kDone:
      case State::kFailed: break;
    }
    consumed_ += used;
    data.remove_prefix(used);
  }
  // The close of the connection is a valid end just for a body without framing; in the other
  // unfinished states it means a cut reply.
  if (closed) {
    switch (state_) {
      case State::kHead: Fail("doh: malformed HTTP response"); break;
      case State::kChunkSize:
      case State::kChunkData:
      case State::kChunkEnd: Fail("doh: chunked body ended early"); break;
      case State::kLength: Fail("doh: response body ended early"); break;
      case State::kToClose: state_ = State::kDone; break;
      case State::kDone:
      case State::kFailed: break;
    }
  }
  if (state_ == State::kFailed) return err_;
  if (state_ == State::kDone) return Out(reply_);
  // An empty optional tells the caller to feed more bytes.
  return Out();
}

// One-shot form for data already at hand, with the default limit on the whole reply.
errs::Result<std::optional<HTTPReply>> ParseHTTPReply(std::string_view data, bool closed, size_t maxBody) {
  HTTPReplyReader r(maxBody);
  return r.Feed(data, closed);
}

}  // namespace socks5tun
