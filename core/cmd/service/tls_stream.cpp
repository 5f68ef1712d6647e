/*
 * Makes the browser client through the library's function table and reads its state back. When
 * that fails, initError_ holds the reason, bssl_ stays null and the accessors return empty, 0 or
 * false.
 */
#include "cmd/service/tls_stream.h"

#include "pkg/chello/library.h"

namespace service {

namespace tls_detail {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "browser-tls"; }
  std::string message(int code) const override {
    auto api = chello::Api();
    // kUnknownFailure is this side's own value, not a packed library code, so error_text is not
    // asked.
    if (code == kUnknownFailure || !api) return "browser tls failure";
    char buf[256] = {};
    (*api)->error_text(static_cast<unsigned long>(code), buf, sizeof buf);
    return buf;
  }
};

}  // namespace

const boost::system::error_category& BrowserTlsCategory() {
  // One instance, because error codes compare categories by address.
  static const Category c;
  return c;
}

}  // namespace tls_detail

TlsStream::TlsStream(boost::asio::io_context& ioc, const std::string& serverName) : tcp_(ioc) {
  auto api = chello::Api();
  if (!api) {
    initError_ = api.error().Text();
    return;
  }
  char err[256] = {};
  chello_conn* c = (*api)->conn_new(serverName.c_str(), err, sizeof err);
  if (!c) {
    initError_ = std::string("browser tls client: ") + err;
    return;
  }
  // BrowserTls owns c from here and frees it in its destructor.
  bssl_ = std::make_unique<tls_detail::BrowserTls>(tcp_, *api, c);
}

std::string TlsStream::BrowserAlpn() const {
  if (!bssl_) return {};
  char buf[256];
  size_t n = bssl_->api()->alpn(bssl_->conn(), buf, sizeof buf);
  // The cap keeps the copy within buf if n exceeds 256.
  return std::string(buf, std::min(n, sizeof buf));
}

int TlsStream::BrowserVersion() const { return bssl_ ? bssl_->api()->version(bssl_->conn()) : 0; }

bool TlsStream::BrowserCertDecompressed() const {
  return bssl_ && bssl_->api()->cert_decompressed(bssl_->conn()) != 0;
}

}  // namespace service
