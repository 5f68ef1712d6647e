// The TLS layer under the WebSocket transport: one stream type for the two
// clients. Towards host names it is OpenSSL through Asio's ssl::stream;
// towards IP literals it is the browser-shaped BoringSSL client of
// pkg/chello, whose ciphertext goes through the same tcp_stream, so time
// limits and closes on the lowest layer work the same for both.
// Beast types: include from transport .cpp files and their tests only.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/chello/chello.h"

namespace service {

namespace tls_detail {

namespace net = boost::asio;
namespace beast = boost::beast;

// Errors of the BoringSSL client; the value is the library's packed code.
const boost::system::error_category& BrowserTlsCategory();
inline constexpr int kUnknownFailure = 1;

// The BoringSSL client over a tcp_stream it does not own. At most one
// operation reads ciphertext and at most one writes it at a time; the others
// wait on a timer that the busy one cancels when done.
class BrowserTls {
 public:
  BrowserTls(beast::tcp_stream& tcp, const chello_api* api, chello_conn* c)
      : tcp_(tcp),
        api_(api),
        c_(c),
        in_(256 * 1024),
        readDone_(tcp.get_executor()),
        writeDone_(tcp.get_executor()) {
    readDone_.expires_at(net::steady_timer::time_point::max());
    writeDone_.expires_at(net::steady_timer::time_point::max());
  }
  ~BrowserTls() { api_->conn_free(c_); }
  BrowserTls(const BrowserTls&) = delete;
  BrowserTls& operator=(const BrowserTls&) = delete;

  const chello_api* api() const { return api_; }
  chello_conn* conn() const { return c_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return Run<void(beast::error_code)>(
        [](BrowserTls& s) { return static_cast<long>(s.api_->handshake(s.c_)); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    // As many records as the ciphertext at hand holds, so that a large
    // buffer is filled by one operation.
    return Run<void(beast::error_code, size_t), true>(
        [b](BrowserTls& s) {
          auto* p = static_cast<uint8_t*>(b.data());
          long got = 0;
          while (static_cast<size_t>(got) < b.size()) {
            long r = s.api_->read(s.c_, p + got, b.size() - static_cast<size_t>(got));
            if (r == CHELLO_WANT_READ && s.FeedRecord()) continue;
            if (r <= 0) return got > 0 ? got : r;
            got += r;
          }
          return got;
        },
        std::forward<Token>(token));
  }

  // Several buffers (a frame header and its payload) go into one TLS write.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t total = std::min<size_t>(net::buffer_size(buffers), kMaxWrite);
    auto it = net::buffer_sequence_begin(buffers);
    net::const_buffer one =
        it != net::buffer_sequence_end(buffers) ? net::const_buffer(*it) : net::const_buffer();
    if (one.size() < total) {
      plain_.resize(total);
      net::buffer_copy(net::buffer(plain_), buffers);
      one = net::buffer(plain_);
    } else {
      one = net::const_buffer(one.data(), total);
    }
    return Run<void(beast::error_code, size_t)>(
        [one](BrowserTls& s) { return one.size() ? s.api_->write(s.c_, one.data(), one.size()) : 0L; },
        std::forward<Token>(token));
  }

  // Our close_notify, flushed.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run<void(beast::error_code)>(
        [](BrowserTls& s) { return static_cast<long>(s.api_->shutdown(s.c_)); }, std::forward<Token>(token));
  }

 private:
  static constexpr size_t kMaxWrite = 64 * 1024;

  // One TLS call, then: flush what it produced, feed ciphertext while it
  // wants more and call again, complete with its result.
  template <class Call, bool kWithSize, bool kIsRead>
  struct IoOp {
    IoOp(BrowserTls& st, Call c) : s(st), call(std::move(c)) {}
    BrowserTls& s;
    Call call;
    enum Phase { kStart, kWrote, kRead, kWoken, kDeferred } phase = kStart;
    bool needCall = true;
    bool suspended = false;  // an asynchronous step has run
    long result = 0;
    beast::error_code doneEc;
    size_t doneN = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      if (phase != kStart) suspended = true;
      switch (phase) {
        case kStart:
        case kWoken: break;
        case kDeferred: return Finish(self, doneEc, doneN);
        case kWrote:
          s.writing_ = false;
          s.inflight_.clear();
          if (ec) s.failed_ = ec;
          s.writeDone_.cancel();
          break;
        case kRead:
          s.reading_ = false;
          if (ec == net::error::eof) {
            s.api_->feed_eof(s.c_);
          } else if (ec) {
            s.failed_ = ec;
          } else {
            s.inEnd_ = n;
            s.inAt_ = 0;
            s.FeedRecord();
          }
          s.readDone_.cancel();
          needCall = true;
          break;
      }
      for (;;) {
        if (needCall) {
          result = call(s);
          needCall = false;
          s.collect();
        }
        if (!s.out_.empty() || s.writing_) {  // ours goes out before we finish
          if (s.failed_) return Finish(self, s.failed_);
          if (!s.writing_) {
            s.writing_ = true;
            s.inflight_.swap(s.out_);
            phase = kWrote;
            return net::async_write(s.tcp_, net::buffer(s.inflight_), std::move(self));
          }
          // A read does not wait for a write on its way (that write sends
          // what the read added to out_ before it ends): a peer that stops
          // reading until we read would otherwise hold both.
          if (!kIsRead) {
            phase = kWoken;
            return s.writeDone_.async_wait(std::move(self));
          }
        }
        if (result != CHELLO_WANT_READ) break;
        if (s.failed_) return Finish(self, s.failed_);
        if (s.FeedRecord()) {  // ciphertext read before and not yet fed
          needCall = true;
          continue;
        }
        if (s.reading_) {  // another operation brings the ciphertext
          phase = kWoken;
          needCall = true;
          return s.readDone_.async_wait(std::move(self));
        }
        s.reading_ = true;
        phase = kRead;
        return s.tcp_.async_read_some(net::buffer(s.in_), std::move(self));
      }
      // What the call produced has gone out or failed: a write (or
      // handshake, shutdown) whose bytes did not reach the socket fails. A
      // read keeps what it decrypted; the next read reports the failure.
      if (!kIsRead && s.failed_) return Finish(self, s.failed_);
      if (result >= 0) return Finish(self, {}, static_cast<size_t>(result));
      switch (result) {
        case CHELLO_CLOSED: return Finish(self, net::error::eof);
        case CHELLO_TRUNCATED: return Finish(self, net::ssl::error::stream_truncated);
        default: {
          unsigned long code = s.api_->last_error(s.c_);
          int v = code && code <= static_cast<unsigned long>(std::numeric_limits<int>::max())
                      ? static_cast<int>(code)
                      : kUnknownFailure;
          return Finish(self, beast::error_code(v, BrowserTlsCategory()));
        }
      }
    }

    template <class Self>
    void Finish(Self& self, beast::error_code ec, size_t n = 0) {
      if (!suspended) {  // never complete inside the initiating call
        doneEc = ec;
        doneN = n;
        phase = kDeferred;
        return net::post(s.tcp_.get_executor(), std::move(self));
      }
      if constexpr (kWithSize) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  template <class Signature, bool kIsRead = false, class Call, class Token>
  auto Run(Call call, Token&& token) {
    constexpr bool kWithSize = std::is_same_v<Signature, void(beast::error_code, size_t)>;
    return net::async_compose<Token, Signature>(IoOp<Call, kWithSize, kIsRead>(*this, std::move(call)), token,
                                                tcp_);
  }

  // Hands the library the ciphertext read up to the end of the next record
  // (or all that is left of a partial one); false when nothing was left.
  // Fed all at once, every record the library takes would move the rest of
  // its input buffer to the front: per record, not per read.
  bool FeedRecord() {
    if (failed_ || inAt_ >= inEnd_) return false;
    const uint8_t* p = in_.data() + inAt_;
    size_t avail = inEnd_ - inAt_, take = 0;
    while (take < avail) {
      if (recLeft_ > 0) {
        size_t k = std::min(recLeft_, avail - take);
        take += k;
        recLeft_ -= k;
        if (recLeft_ == 0) break;
        continue;
      }
      head_[headHave_++] = p[take++];
      if (headHave_ == sizeof head_) {
        headHave_ = 0;
        recLeft_ = (size_t{head_[3]} << 8) | head_[4];
        if (recLeft_ == 0) break;
      }
    }
    inAt_ += take;
    if (api_->feed(c_, p, take) != CHELLO_OK)
      failed_ = beast::error_code(kUnknownFailure, BrowserTlsCategory());
    return true;
  }

  void collect() {
    for (size_t n; (n = api_->pending(c_)) > 0;) {
      size_t at = out_.size();
      out_.resize(at + n);
      out_.resize(at + api_->take(c_, out_.data() + at, n));
    }
  }

  beast::tcp_stream& tcp_;
  const chello_api* api_;
  chello_conn* c_;
  std::vector<uint8_t> in_, out_, inflight_, plain_;
  size_t inAt_ = 0, inEnd_ = 0;  // in_: read from the socket up to inEnd_, fed up to inAt_
  uint8_t head_[5] = {};         // the record header being fed, headHave_ bytes of it
  size_t headHave_ = 0, recLeft_ = 0;
  bool reading_ = false, writing_ = false;
  beast::error_code failed_;  // the transport failed: every later operation ends with it
  net::steady_timer readDone_, writeDone_;
};

}  // namespace tls_detail

class TlsStream {
  using tcp_stream = boost::beast::tcp_stream;
  using OpenSsl = boost::asio::ssl::stream<tcp_stream&>;

 public:
  using executor_type = tcp_stream::executor_type;
  using next_layer_type = tcp_stream;

  // The ordinary OpenSSL client, configured by ctx.
  TlsStream(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx)
      : tcp_(ioc), ossl_(std::make_unique<OpenSsl>(tcp_, ctx)) {}
  // The browser-shaped client towards serverName; InitError() tells when it
  // could not be made.
  TlsStream(boost::asio::io_context& ioc, const std::string& serverName);

  const std::string& InitError() const { return initError_; }
  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  tcp_stream& next_layer() noexcept { return tcp_; }
  SSL* native_handle() { return ossl_ ? ossl_->native_handle() : nullptr; }
  bool IsBrowser() const { return bssl_ != nullptr; }
  // The browser client's state after its handshake (tests and logs).
  std::string BrowserAlpn() const;
  int BrowserVersion() const;
  bool BrowserCertDecompressed() const;

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, type](auto h) {
          if (ossl_) return ossl_->async_handshake(type, std::move(h));
          if (bssl_) return bssl_->async_handshake(std::move(h));
          Fail(std::move(h));
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto h, const MutableBuffers& bufs) {
          if (ossl_) return ossl_->async_read_some(bufs, std::move(h));
          if (bssl_) return bssl_->async_read_some(bufs, std::move(h));
          Fail(std::move(h), size_t{0});
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto h, const ConstBuffers& bufs) {
          if (ossl_) return ossl_->async_write_some(bufs, std::move(h));
          if (bssl_) return bssl_->async_write_some(bufs, std::move(h));
          Fail(std::move(h), size_t{0});
        },
        token, b);
  }

  // The WebSocket close: TLS close_notify, then the TCP teardown.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
    if (s.ossl_) return boost::beast::async_teardown(role, *s.ossl_, std::forward<Handler>(handler));
    // Ours: close_notify, then the TCP teardown whatever became of it.
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        [&s, role, stage = 0](auto& self, boost::system::error_code ec = {}) mutable {
          if (stage == 0 && s.bssl_) {
            stage = 1;
            return s.bssl_->async_shutdown(std::move(self));
          }
          if (stage <= 1) {
            stage = 2;
            return boost::beast::async_teardown(role, s.tcp_, std::move(self));
          }
          self.complete(ec);
        },
        handler, s.tcp_);
  }
  friend void teardown(boost::beast::role_type role, TlsStream& s, boost::system::error_code& ec) {
    if (s.ossl_) return boost::beast::teardown(role, *s.ossl_, ec);
    boost::beast::teardown(role, s.tcp_, ec);
  }

 private:
  template <class Handler, class... Args>
  void Fail(Handler&& h, Args... args) {
    auto ex = boost::asio::get_associated_executor(h, tcp_.get_executor());
    boost::asio::post(ex, [h = std::forward<Handler>(h), args...]() mutable {
      std::move(h)(boost::system::error_code(tls_detail::kUnknownFailure, tls_detail::BrowserTlsCategory()),
                   args...);
    });
  }

  tcp_stream tcp_;
  std::unique_ptr<OpenSsl> ossl_;
  std::unique_ptr<tls_detail::BrowserTls> bssl_;
  std::string initError_;
};

}  // namespace service
