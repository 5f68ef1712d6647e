// The client: the connection over the tunnel stream and the request that opens it.
#include "pkg/h3conn/session.h"

#include "base/urls.h"

namespace h3conn {

std::string Response::Get(std::string_view name) const {
  // Both sides are lowered for the comparison and the first match wins. A missing field and an
  // empty one both give "".
  std::string n = Lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (Lower(k) == n) return v;
  return "";
}

// ---------------------------------------------------------------- Conn

Conn::Conn(std::shared_ptr<Session> s, std::string local, std::string remote)
    : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
// Close may have run already; Shutdown returns at once the second time.
Conn::~Conn() { Close(); }

errs::Result<size_t> Conn::Read(uint8_t* buf, size_t n) {
  // Session::Read would wait for data even when there is no room for it.
  if (n == 0) return size_t{0};
  return s_->Read(buf, n);
}

// The plain EOF error comes back only when the stream ends before the first byte. If 2 of 4 bytes
// arrive and the stream then ends, the error is "unexpected EOF", so a caller can tell a clean end
// from a cut record.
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
  // The span lives on this stack frame, which is enough because Session::Write copies the bytes
  // before it returns.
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
  // A rest such as "?x=1" becomes "/?x=1", since a request path has to start with a slash.
  if (u.path[0] != '/') u.path = "/" + u.path;
  // A fragment is for the client alone and is not sent: "/a?b#c" becomes "/a?b".
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  auto a = urls::SplitAuthority(parts.authority);
  if (a.fault == urls::Fault::kNoCloseBracket)
    return errs::Error("parse \"" + url + "\": missing ']' in host");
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
  // A host that does not convert is kept as written instead of failing the call.
  if (!host.empty() && idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) == IDN2_OK && ascii) {
    host = ascii;
  }
  if (ascii) idn2_free(ascii);
  // With brackets the last colon is sure to precede the port, which Connect relies on: "::1"
  // becomes "[::1]:443".
  if (host.find(':') != std::string::npos && !(host.front() == '[' && host.back() == ']'))
    host = "[" + host + "]";
  return host + ":" + port;
}

ConnectResult Client::Connect(const std::string& url, std::chrono::milliseconds stream_limit,
                              const Header& headers) {
  ConnectResult out;
  auto hp = getHost(url);
  if (!hp) {
    out.err = hp.error();
    return out;
  }
  // Needs no check, as getHost has just parsed the same text successfully.
  auto u = ParseUrl(url);
  const std::string& authority = *hp;
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  // The resolver takes an address literal without its brackets.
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
  // The address must be copied out before freeaddrinfo releases the list.
  std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
  socklen_t rlen = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);

  auto s = std::make_shared<Session>();
  if (auto e = s->Start(tls_, remote, rlen)) {
    out.err = e;
    return out;
  }
  // The loop thread is already running by now; the request is only queued, and it leaves once the
  // handshake is done.
  s->SubmitRequest(authority, u->path, headers, "hello");

  // The handshake and the answer share the stream limit's order of magnitude;
  // QUIC's own handshake time-out is far longer, so bound it here.
  auto answer_deadline =
      std::chrono::steady_clock::now() + std::max(stream_limit, std::chrono::milliseconds(15000));
  Response resp;
  errs::Error err;
  if (!s->WaitResponse(answer_deadline, &resp, &err)) {
    s->Shutdown();
    out.err = err;
    return out;
  }
  // Set before the status is judged, so that the caller can also look at an answer that refuses.
  out.resp = std::make_unique<Response>(resp);
  if (resp.status != 200) {
    s->Shutdown();
    out.err = errs::Error(std::string(kHandshakeFail) + std::to_string(resp.status));
    return out;
  }
  // This limit starts anew here, so the time spent waiting for the answer does not count against
  // it.
  int w = s->WaitStream(std::chrono::steady_clock::now() + stream_limit, &err);
  if (w != 0) {
    // The body may have finished arriving meanwhile.
    out.resp->body = resp.body;
    s->Shutdown();
    // Result 1 is a time-out and 2 a connection that died; the caller gets a fixed text for each,
    // not the cause in err.
    out.err = errs::Error(std::string(w == 1 ? kStreamTimeout : kStreamNil));
    return out;
  }
  // The constructor is private and open to Client as a friend; std::make_unique could not call it.
  out.conn.reset(new Conn(s, s->local_text, s->remote_text));
  return out;
}

}  // namespace h3conn
