// The SOCKS5 mode's fixed rules: endpoint parsing, upstream DNS choice, the
// synthetic AAAA answer, the DoH reply reader, the stall monitor and the
// recovery on reconnect.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "cmd/socks5tun/dns.h"
#include "cmd/socks5tun/handler.h"
#include "cmd/socks5tun/service.h"

using namespace socks5tun;

namespace {

TEST(SocksRules, NewServiceEndpointTable) {
  struct Case {
    const char* endpoint;
    const char* user;
    const char* pass;
    const char* err;  // "" = made
    const char* host = "";
    int port = 0;
    const char* wantUser = "";
    const char* wantPass = "";
  } cases[] = {
      {"socks5://1.2.3.4", "u", "p", "", "1.2.3.4", 1080, "u", "p"},
      {"  SOCKS5H://h.test:2000  ", "u", "p", "", "h.test", 2000, "u", "p"},
      {"socks5://bob:pw@1.2.3.4:1", "u", "p", "", "1.2.3.4", 1, "bob", "pw"},
      {"socks5://bob@1.2.3.4:9", "u", "p", "", "1.2.3.4", 9, "bob", "p"},
      {"socks5://b%40b:p%3Aw@[::1]:9", "", "", "", "::1", 9, "b@b", "p:w"},
      {"", "u", "p", "socks5 endpoint is empty"},
      {"http://1.2.3.4:80", "u", "p", "unsupported socks endpoint scheme: http"},
      {"socks5://:1080", "u", "p", "socks5 host is empty"},
      {"socks5://1.2.3.4:0", "u", "p", "invalid socks5 port: 0"},
      {"socks5://1.2.3.4:65536", "u", "p", "invalid socks5 port: 65536"},
      {"socks5://1.2.3.4", " ", "p", "socks5 username and password are required"},
      {"socks5://bob:@1.2.3.4", "u", "p", "socks5 username and password are required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto s = Service::NewService(c.endpoint, c.user, c.pass, {}, false, "", {}, "");
    if (*c.err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->ProxyHost(), c.host);
    EXPECT_EQ((*s)->ProxyPort(), c.port);
    EXPECT_EQ((*s)->config().User, c.wantUser);
    EXPECT_EQ((*s)->config().Password, c.wantPass);
    EXPECT_EQ((*s)->config().TraceID.rfind("socks-", 0), 0u);
    EXPECT_EQ((*s)->GetState(), 0);
  }
  auto bad = Service::NewService("socks5://1.2.3.4:x", "u", "p", {}, false, "", {}, "t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid port"), std::string::npos);
}

TEST(SocksRules, StartOnIPv6ProxyAndStopBeforeStart) {
  auto s = *Service::NewService("socks5://[::1]:1080", "u", "p", {}, false, "", {}, "t");
  EXPECT_EQ(s->Start().Text(), "socks5 proxy only supports IPv4 host for now: ::1");
  EXPECT_EQ(s->GetState(), 0);
  ServiceOptions o;
  o.resolveHost = [](const std::string&, Ms) -> errs::Result<std::string> {
    return errs::Error("no IPv4 address");
  };
  auto v6only = *Service::NewService("socks5://only6.test", "u", "p", {}, false, "", {}, "t", o);
  EXPECT_EQ(v6only->Start().Text(), "resolve socks5 proxy host only6.test: no IPv4 address");
  auto t = *Service::NewService("socks5://1.2.3.4", "u", "p", {}, false, "", {}, "t");
  t->Stop();
  EXPECT_EQ(t->GetState(), 2);
  EXPECT_EQ(t->Start().Text(), "socks5 service already started or closed");
  t->Stop();  // again: at once
}

TEST(SocksRules, UpstreamChoice) {
  EXPECT_EQ(firstUsableSocks5DNS("198.18.0.53, 1.1.1.1;8.8.8.8"), "1.1.1.1");
  EXPECT_EQ(firstUsableSocks5DNS("dns.test\t11.11.11.53"), "");
  EXPECT_EQ(firstUsableSocks5DNS("::ffff:9.9.9.9"), "9.9.9.9");
  EXPECT_EQ(selectSocks5UpstreamDNS("", "", true), "8.8.8.8");
  EXPECT_EQ(selectSocks5UpstreamDNS("", "", false), "223.5.5.5");
  EXPECT_EQ(selectSocks5UpstreamDNS("", "4.4.4.4", false), "4.4.4.4");
  EXPECT_EQ(selectSocks5UpstreamDNS("x 5.5.5.5", "4.4.4.4", true), "5.5.5.5");
  for (const char* no :
       {"10.0.0.53", "127.0.0.1", "fe80::1", "224.0.0.1", "0.0.0.0", "junk", "192.168.1.1", "fd00::1"})
    EXPECT_FALSE(shouldRouteDNSViaProxy(no)) << no;
  for (const char* yes : {"8.8.8.8", " 1.1.1.1 ", "2001:4860::8888"})
    EXPECT_TRUE(shouldRouteDNSViaProxy(yes)) << yes;
  EXPECT_TRUE(isProxyAllRules(nullptr));
  anyvalue::AnyValue r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"def":9999})"));
  EXPECT_TRUE(isProxyAllRules(&r));
  ASSERT_FALSE(r.UnmarshalJSON(R"({"def":9998})"));
  EXPECT_FALSE(isProxyAllRules(&r));
  ASSERT_FALSE(r.UnmarshalJSON(R"({"def":"9999"})"));
  EXPECT_FALSE(isProxyAllRules(&r));
}

std::vector<uint8_t> Query(std::vector<uint16_t> types, uint16_t flags = 0x0110) {
  std::vector<uint8_t> q = {
      0xab, 0xcd, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(types.size()), 0, 0, 0, 0, 0, 0};
  for (auto t : types) {
    for (int b : {3, int('w'), int('w'), int('w'), 4, int('t'), int('e'), int('s'), int('t'), 0})
      q.push_back(uint8_t(b));
    q.insert(q.end(), {uint8_t(t >> 8), uint8_t(t), 0, 1});
  }
  return q;
}

TEST(SocksRules, SyntheticAnswerForAAAAOnly) {
  auto s = syntheticEmptyDNSResponse(Query({28}));
  ASSERT_TRUE(s.made);
  EXPECT_EQ(s.qtypes, "AAAA");
  auto m = ParseDNS(s.reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0xabcd);
  EXPECT_EQ(m->flags, 0x8000 | 0x0080 | 0x0110);  // QR, RA, RD and CD copied, RCODE 0
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "www.test.");
  EXPECT_EQ(m->questions[0].qtype, 28);
  EXPECT_EQ(s.reply.size(), Query({28}).size());
  // A query with an A question too is not answered empty: its A answer
  // comes from the resolvers.
  auto both = syntheticEmptyDNSResponse(Query({1, 28}));
  EXPECT_FALSE(both.made);
  EXPECT_EQ(both.qtypes, "A,AAAA");
  EXPECT_FALSE(syntheticEmptyDNSResponse(Query({15})).made);
  EXPECT_TRUE(syntheticEmptyDNSResponse(std::vector<uint8_t>{1, 2, 3}).err);
  // Another opcode: RD and CD are not copied.
  auto op = syntheticEmptyDNSResponse(Query({28}, 0x2110));
  ASSERT_TRUE(op.made);
  EXPECT_EQ(ParseDNS(op.reply)->flags, 0x8000 | 0x2000 | 0x0080);
  EXPECT_TRUE(dnsQueryHasType(Query({15, 1}), 1));
  EXPECT_FALSE(dnsQueryHasType(std::vector<uint8_t>{0}, 1));
}

TEST(SocksRules, HTTPReplyReader) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string data;
    bool closed;
    const char* want;  // body, "…" = needs more, "!text" = that error
    const char* status = "200 OK";
    size_t limit = 64;
  } cases[] = {
      {ok + "Content-Length: 3\r\n\r\nabcdef", false, "abc"},
      {ok + "Content-Length: 3\r\n\r\nab", false, "…"},
      {ok + "Content-Length: 3\r\n\r\nab", true, "!doh: response body ended early"},
      {ok + "Content-Length: x1\r\n\r\nab", false, "!doh: bad content length"},
      {ok + "\r\nuntil the close", false, "…"},
      {ok + "\r\nuntil the close", true, "until the close"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, "…"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, "!doh: chunked body ended early"},
      // Chunks with extensions, upper-case hex, a trailer; the length loses.
      {ok +
           "transfer-encoding:  Chunked\r\nContent-Length: 1\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       false, "abc0123456789"},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, "ab"},
      {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", false, "!doh: malformed chunk size"},
      {ok + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false, "!doh: malformed chunk size"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, "!doh: malformed chunk"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(2000, '1'), false,
       "!doh: malformed chunk size"},
      // A body beyond the limit stops at it.
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n", false, "01234567", "200 OK", 8},
      {ok + "Content-Length: 20\r\n\r\n0123456789", false, "01234567", "200 OK", 8},
      {ok + "\r\n0123456789", false, "01234567", "200 OK", 8},
      {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", false, "hi"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "", "404 Not Found"},
      {"HTTP/1.1 200 OK\r\nContent-Le", false, "…"},
      {"HTTP/1.1 200 OK\r\nContent-Le", true, "!doh: malformed HTTP response"},
      {"SSH-2.0-x\r\n\r\n", false, "!doh: malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\n" + std::string(17000, 'h'), false, "!doh: response head too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 120));
    auto r = ParseHTTPReply(c.data, c.closed, c.limit);
    std::string want = c.want;
    if (want[0] == '!') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), want.substr(1));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    if (want == "…") {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->body, want);
  }
  // Byte by byte, the reader ends the same way as with all bytes at once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 120));
    auto whole = ParseHTTPReply(c.data, c.closed, c.limit);
    HTTPReplyReader reader(c.limit);
    errs::Result<std::optional<HTTPReply>> r = std::optional<HTTPReply>();
    for (size_t i = 0; i < c.data.size() && r && !*r; ++i) r = reader.Feed(c.data.substr(i, 1), false);
    if (r && !*r) r = reader.Feed({}, c.closed);
    ASSERT_EQ(bool(r), bool(whole)) << (r ? whole.error().Text() : r.error().Text());
    if (!r) {
      EXPECT_EQ(r.error().Text(), whole.error().Text());
      continue;
    }
    ASSERT_EQ(bool(*r), bool(*whole));
    if (*r) {
      EXPECT_EQ((*r)->body, (*whole)->body);
    }
  }
}

// What a hostile server can send is bounded: each stream (1 MiB) is fed in
// 4 KiB reads, as the DoH exchange reads, and must be refused once the reply
// passes its bound, having taken no more than that.
TEST(SocksRules, HTTPReplyReaderRefusesEndlessReplies) {
  const size_t kBody = 65535;
  struct Case {
    const char* what;
    std::string head, repeat;
  } cases[] = {
      {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"1-byte chunks with 1000-byte extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1;" + std::string(1000, 'e') + "\r\nA\r\n"},
      {"interim replies with long heads", "",
       "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(9000, 'l') + "\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream = c.head;
    while (stream.size() < (1u << 20)) stream += c.repeat;
    HTTPReplyReader reader(kBody);
    std::clock_t c0 = std::clock();
    size_t fed = 0;
    errs::Result<std::optional<HTTPReply>> r = std::optional<HTTPReply>();
    while (r && !*r && fed < stream.size()) {
      auto piece = std::string_view(stream).substr(fed, 4096);
      r = reader.Feed(piece, false);
      fed += piece.size();
    }
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("%s: refused after %zu bytes fed, %zu taken, %.4f s CPU\n", c.what, fed, reader.Consumed(),
                cpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "doh: response too large");
    EXPECT_LE(reader.Consumed(), kBody + HTTPReplyReader::kMaxFraming);
    EXPECT_LE(fed, kBody + HTTPReplyReader::kMaxFraming + 4096);
  }
  // A full-size body in modest chunks, one byte per read, still comes whole.
  std::string body(kBody, 'b');
  std::string wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 4000) {
    size_t n = std::min<size_t>(4000, body.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx;k=v\r\n", n);
    wire += size + body.substr(at, n) + "\r\n";
  }
  wire += "0\r\n\r\n";
  HTTPReplyReader reader(kBody);
  std::clock_t c0 = std::clock();
  errs::Result<std::optional<HTTPReply>> r = std::optional<HTTPReply>();
  for (size_t i = 0; i < wire.size() && r && !*r; ++i)
    r = reader.Feed(std::string_view(wire).substr(i, 1), false);
  std::printf("a %zu-byte chunked reply one byte per read: %.4f s CPU\n", wire.size(),
              double(std::clock() - c0) / CLOCKS_PER_SEC);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->body, body);
}

TEST(SocksRules, StallMonitorIdleRule) {
  StallMonitor m;
  std::vector<StallMonitor::Act> acts;
  for (int i = 0; i < 6; ++i) acts.push_back(m.Tick(0, 0, 12).act);
  using A = StallMonitor::Act;
  EXPECT_EQ(acts, (std::vector<A>{A::kNone, A::kNone, A::kSuspect, A::kSuspect, A::kSuspect, A::kClose}));
  // With fewer than 10 relays nothing happens.
  StallMonitor few;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(few.Tick(0, 0, 9).act, A::kNone);
}

TEST(SocksRules, StallMonitorUploadRules) {
  using A = StallMonitor::Act;
  StallMonitor m;
  auto a = m.Tick(20000, 100, 15);
  EXPECT_EQ(a.act, A::kSuspect);
  EXPECT_EQ(a.reason, "silent-upload");
  auto b = m.Tick(40000, 200, 15);
  EXPECT_EQ(b.act, A::kClose);
  EXPECT_EQ(b.consecutive, 2);
  StallMonitor asym;
  auto c = asym.Tick(300000, 14000, 15);
  EXPECT_EQ(c.reason, "upload-downstream-asymmetry");
  StallMonitor edge;
  EXPECT_EQ(edge.Tick(16384, 0, 15).act, A::kNone);  // exactly 16,384 is not a silent upload
  StallMonitor none;
  EXPECT_EQ(none.Tick(20000, 100, 0).act, A::kNone);
  // Fewer than 10 relays: suspected each tick, never closed.
  StallMonitor few;
  EXPECT_EQ(few.Tick(20000, 0, 5).act, A::kSuspect);
  EXPECT_EQ(few.Tick(40000, 0, 5).act, A::kSuspect);
}

TEST(SocksRules, RecoverOnUIConnected) {
  int64_t now = int64_t(1000e9);
  EXPECT_EQ(ChooseRecoverOnUIConnected(now - int64_t(29e9), now, 50).skip, "recent-traffic");
  EXPECT_TRUE(ChooseRecoverOnUIConnected(now - int64_t(30e9), now, 10).trigger);
  EXPECT_EQ(ChooseRecoverOnUIConnected(now - int64_t(30e9), now, 9).skip, "low-active-tcp");
  EXPECT_TRUE(ChooseRecoverOnUIConnected(0, now, 10).trigger);
  // A shorter quiet time from the setting.
  EXPECT_TRUE(ChooseRecoverOnUIConnected(now - int64_t(2e9), now, 10, std::chrono::seconds(2)).trigger);
  EXPECT_EQ(ChooseRecoverOnUIConnected(now - int64_t(1e9), now, 10, std::chrono::seconds(2)).skip,
            "recent-traffic");
  EXPECT_TRUE(ChooseRecoverOnUIConnected(now, now, 10, std::chrono::seconds(0)).trigger);
}

TEST(SocksRules, GeoIPOnlyInTheCoresFolders) {
  auto c = geoIPCandidatePaths("/opt/brimo/cmd");
  EXPECT_EQ(c, (std::vector<std::string>{"/opt/brimo/cmd/brimo.mmdb", "/opt/brimo/cmd/Cmd/brimo.mmdb",
                                         "/opt/brimo/Resources/Cmd/brimo.mmdb",
                                         "/opt/brimo/Resources/brimo.mmdb"}));
}

TEST(SocksRules, DurationTexts) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(5s), "5s");
  EXPECT_EQ(DurationText(250ms), "250ms");
  EXPECT_EQ(DurationText(0s), "0s");
}

}  // namespace
