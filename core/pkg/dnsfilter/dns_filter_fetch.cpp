// Block-list download: one HTTP(S) GET with a time limit and a size limit,
// following a few redirects. Kept in its own file because of Beast.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

#include "base/settings.h"
#include "pkg/dnsfilter/dns_filter.h"
#include "base/strs.h"
#include "base/urls.h"

namespace utils {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The pieces one request needs, as ParseUrl leaves them: host in lower case, port as one to five
// digits, target starting with "/" and without a fragment.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

using strs::Lower;

errs::Result<Url> ParseUrl(const std::string& text) {
  auto parts = urls::Split(text);
  if (parts.fault != urls::Fault::kNone) return errs::Error("unsupported URL (only http and https): " + text);
  std::string scheme = Lower(parts.scheme);
  Url u;
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return errs::Error("unsupported URL (only http and https): " + text);
  }
  u.target = parts.rest.empty() ? "/" : std::string(parts.rest);
  // A rest of "?x=1" becomes "/?x=1", since a request target has to start with a slash. The cut at
  // '#' below therefore always leaves at least "/".
  if (u.target[0] != '/') u.target = "/" + u.target;
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  // Text after "[host]" that is not ":port" is ignored.
  auto a = urls::SplitAuthority(parts.authority);
  if (a.fault == urls::Fault::kNoCloseBracket) return errs::Error("bad URL host: " + text);
  u.host = std::string(a.host);
  u.port = std::string(a.port);
  if (u.host.empty()) return errs::Error("bad URL host: " + text);
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  // Five digits at most also keep the stoi in IsControlEndpoint from overflowing.
  if (!urls::IsDigits(u.port) || u.port.size() > 5) return errs::Error("bad URL port: " + text);
  u.host = Lower(u.host);
  return u;
}

// The core's own control endpoint must never be fetched: a block-list URL
// is text a user imported.
bool IsControlEndpoint(const Url& u) {
  int control = settings::GetInt(settings::kControlPort, 35999);
  // Compared as numbers, so leading zeros make no difference: "08080" is port 8080.
  if (std::stoi(u.port) != control) return false;
  // Names have to be tested as text, because make_address accepts only literal addresses.
  if (u.host == "localhost" || u.host.ends_with(".localhost") || u.host == "::1" || u.host == "0.0.0.0")
    return true;
  boost::system::error_code ec;
  auto a = net::ip::make_address(u.host, ec);
  if (ec) return false;
  if (a.is_loopback() || a.is_unspecified()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
}

struct Reply {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// One body for the plain and the TLS stream, which must be connected, and for TLS past its
// handshake, beforehand. Errors leave as exceptions and are turned into text by GetOnce.
template <class Stream>
net::awaitable<void> Exchange(Stream& s, const Url& u, size_t maxBytes, Reply& out) {
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "brimocore");
  req.set(http::field::connection, "close");
  co_await http::async_write(s, req, net::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Set before reading, so an oversized body ends the transfer instead of filling memory first.
  p.body_limit(maxBytes);
  co_await http::async_read(s, buf, p, net::use_awaitable);
  auto& res = p.get();
  out.status = res.result_int();
  if (auto it = res.find(http::field::location); it != res.end()) out.location = std::string(it->value());
  out.body = std::move(res.body());
}

// Runs the whole request on a private io_context in the calling thread, so the call blocks until
// the exchange ends, the limit passes or a stop arrives.
errs::Result<Reply> GetOnce(const Url& u, const BlockListLimits& lim, std::stop_token stop) {
  net::io_context ioc;
  Reply reply;
  std::string failure;
  // Together with failure this tells three endings apart: done is success, a failure text is an
  // error, and neither means the loop was ended early by the limit or a stop.
  bool done = false;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(net::ssl::verify_peer);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        try {
          tcp::resolver r(ioc);
          auto eps = co_await r.async_resolve(u.host, u.port, net::use_awaitable);
          if (u.tls) {
            beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
            // Names the host during the handshake, so a server with several sites can choose the
            // matching certificate.
            if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str()))
              throw std::runtime_error("bad TLS server name");
            // verify_peer checks the certificate chain; this callback adds that the certificate
            // belongs to the host asked for.
            s.set_verify_callback(net::ssl::host_name_verification(u.host));
            co_await beast::get_lowest_layer(s).async_connect(eps, net::use_awaitable);
            co_await s.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
            co_await Exchange(s, u, lim.maxBytes, reply);
          } else {
            beast::tcp_stream s(ioc);
            co_await s.async_connect(eps, net::use_awaitable);
            co_await Exchange(s, u, lim.maxBytes, reply);
          }
          done = true;
        } catch (const boost::system::system_error& e) {
          failure = e.code() == http::error::body_limit ? "body larger than the limit" : e.code().message();
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      net::detached);
  {
    // May run on the stopping thread, and runs at once if the stop came earlier. The block removes
    // the callback before ioc goes away.
    std::stop_callback cancel(stop, [&] { ioc.stop(); });
    // One limit covers resolving, connecting, handshake and transfer together; each redirect
    // starts it anew.
    ioc.run_for(lim.timeout);
  }
  if (!done && failure.empty()) failure = stop.stop_requested() ? "stopped" : "timed out";
  if (!done) return errs::Error("failed to fetch URL: " + failure);
  return reply;
}

}  // namespace

errs::Result<std::string> FetchBlockList(const std::string& url, const BlockListLimits& limits,
                                         std::stop_token stop) {
  std::string current = url;
  // Hops 0 to 5 allow six requests, that is five redirects.
  for (int hop = 0; hop <= 5; hop++) {
    auto u = ParseUrl(current);
    if (!u.ok()) return u.error();
    // Tested on every hop, since a redirect could lead to the control endpoint just as well as the
    // first URL.
    if (IsControlEndpoint(*u))
      return errs::Error("refusing to fetch the core's own control endpoint: " + current);
    auto r = GetOnce(*u, limits, stop);
    if (!r.ok()) return r.error();
    unsigned st = r->status;
    if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !r->location.empty()) {
      std::string loc = r->location;
      if (loc.find("://") == std::string::npos) {
        // The parsed IPv6 host has no brackets; without them its colons would be taken for the
        // port separator when the new URL is parsed.
        std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        std::string base = (u->tls ? "https://" : "http://") + host + ":" + u->port;
        loc = base + (loc[0] == '/' ? loc : "/" + loc);
      }
      current = loc;
      continue;
    }
    if (st != 200) return errs::Error("non-200 status code: " + std::to_string(st));
    return std::move(r->body);
  }
  return errs::Error("failed to fetch URL: too many redirects");
}

}  // namespace utils
