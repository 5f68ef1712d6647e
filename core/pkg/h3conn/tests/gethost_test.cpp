// In-process parts of the HTTP/3 client (no peer needed).
#include <gtest/gtest.h>

#include "pkg/h3conn/h3conn.h"

namespace {

// Each row pairs a URL with the host:port expected from it: 443 fills in for an absent port, user
// info is dropped, IPv6 brackets stay, and a non-ASCII host becomes punycode. A missing scheme, a
// port above 65535 or letters after the port must be errors.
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
      {"https://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example:443", true},
      {"https://user@host.example:444/", "host.example:444", true},
      {"no-scheme", "", false},
      {"https://host:99999/", "", false},
      {"https://host:12ab/", "", false},
  };
  for (const auto& c : cases) {
    auto r = h3conn::Client::getHost(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    // Both flags are checked so that an unexpected error is reported above and never dereferenced
    // here.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.url;
    }
  }
}

// A URL that does not parse fails before any packet is sent.
TEST(H3Offline, BadUrlIsAnErrorWithoutAnswer) {
  auto r = h3conn::NewClient({}).Connect("not a url", std::chrono::seconds(1), {});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.resp);
  EXPECT_FALSE(r.conn);
}

}  // namespace
