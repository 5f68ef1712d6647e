// In-process parts of the HTTP/3 client and transport (no peer needed).
#include <gtest/gtest.h>

#include "cmd/service/http3_conn.h"
#include "pkg/h3conn/h3conn.h"

namespace {

TEST(H3Offline, GetHost) {
  struct Case {
    std::string url, want;
    bool ok;
  } cases[] = {
      {"https://example.com/tunnel", "example.com:443", true},
      {"https://example.com:8443/x?y=1", "example.com:8443", true},
      {"https://127.0.0.1", "127.0.0.1:443", true},
      {"https://[::1]:9000/", "[::1]:9000", true},
      {"https://[fe80::1]", "[fe80::1]:443", true},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example:443", true},
      {"https://user@host.example:444/", "host.example:444", true},
      {"no-scheme", "", false},
      {"https://host:99999/", "", false},
      {"https://host:12ab/", "", false},
  };
  for (const auto& c : cases) {
    auto r = h3conn::Client::getHost(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.url;
    }
  }
}

// Before the first Connect the transport is closed: packets are dropped
// without counting, closing does nothing and nothing is notified.
TEST(H3Offline, TransportBeforeConnect) {
  auto c = service::Http3Conn::NewHttp3Conn(std::make_shared<encry::Gob>());
  int notified = 0;
  c->SetHandler(5, [&](packet::Packet, service::ServeConn&) { ++notified; });
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->String(), "<nil-h3conn>");
  for (int i = 0; i < 300; ++i) c->Send(packet::NewRequest(packet::kCmdHeartbeat, false, ""));
  EXPECT_EQ(c->Dropped(), 0u);
  EXPECT_FALSE(c->Close(true));
  c->StartProcess();  // no stream: the threads end at once
  EXPECT_EQ(c->GetUpDownBytes(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(notified, 0);
}

// A URL that does not parse fails before any packet is sent.
TEST(H3Offline, BadUrlIsAnErrorWithoutAnswer) {
  auto r = h3conn::NewClient({}).Connect("not a url", std::chrono::seconds(1), {});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.resp);
  EXPECT_FALSE(r.conn);
}

}  // namespace
