// The URL and host:port splitter: the cuts every caller builds on, and the
// faults it names.
#include "base/urls.h"

#include <gtest/gtest.h>

namespace {

using urls::Fault;

TEST(UrlsTest, SplitAndAuthority) {
  struct Case {
    std::string_view url, ends;
    Fault fault;
    const char *scheme, *user, *host, *port, *rest;
    bool hasPort, bracketed;
  };
  const Case cases[] = {
      {"wss://u:p@Example.com:8443/a?b#c", "/?#", Fault::kNone, "wss", "u:p", "Example.com", "8443", "/a?b#c",
       true, false},
      {"https://a@b@h/x", "/?#", Fault::kNone, "https", "a@b", "h", "", "/x", false,
       false},  // last '@' ends userinfo
      {"h3://[::1]:443?q", "/?#", Fault::kNone, "h3", "", "::1", "443", "?q", true, true},
      {"h3://[::1]", "/?#", Fault::kNone, "h3", "", "::1", "", "", false, true},
      {"h3://[::1]:", "/?#", Fault::kNone, "h3", "", "::1", "", "", true,
       true},  // empty port: callers decide
      {"h3://[::1]x:80", "/?#", Fault::kJunkAfterHost, "h3", "", "::1", "", "", false, true},
      {"h3://[::1:80/", "/?#", Fault::kNoCloseBracket, "h3", "", "", "", "/", false, false},
      {"x://::1:80", "/?#", Fault::kNone, "x", "", "::1", "80", "", true, false},  // unbracketed: last ':'
      {"ws://h#frag/x", "/?", Fault::kNone, "ws", "", "h#frag", "", "/x", false,
       false},                                                           // '#' not an end here
      {"://h", "/?#", Fault::kNone, "", "", "h", "", "", false, false},  // empty scheme: callers refuse it
      {"h:80", "/?#", Fault::kNoScheme, "", "", "", "", "", false, false},
  };
  for (auto& c : cases) {
    auto p = urls::Split(c.url, c.ends);
    // Without a scheme Split cuts nothing, so there is no authority to pass on and the row's other
    // columns are not compared.
    if (p.fault == Fault::kNoScheme) {
      EXPECT_EQ(c.fault, Fault::kNoScheme) << c.url;
      continue;
    }
    // The second step works on the first one's result, as a caller would chain them. A fault in
    // the authority leaves scheme and rest filled, which is why they are compared on those rows
    // too.
    auto a = urls::SplitAuthority(p.authority);
    EXPECT_EQ(a.fault, c.fault) << c.url;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.rest, c.rest) << c.url;
    EXPECT_EQ(a.userinfo, c.user) << c.url;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.hasPort, c.hasPort) << c.url;
    EXPECT_EQ(a.bracketed, c.bracketed) << c.url;
  }
  // The text after the bracket is kept whole on this fault, so a caller can quote it in its error.
  EXPECT_EQ(urls::SplitAuthority("[::1]x:80").afterHost, "x:80");
  // Only the user information is gone from hostport; brackets and port stay as written.
  EXPECT_EQ(urls::SplitAuthority("u@[::1]:80").hostport, "[::1]:80");
}

TEST(UrlsTest, SchemesAndPorts) {
  EXPECT_TRUE(urls::IsScheme("socks5h", true));
  // letterFirst decides only about the first character: "1ws" passes without it and fails with it.
  EXPECT_TRUE(urls::IsScheme("1ws", false));
  EXPECT_FALSE(urls::IsScheme("1ws", true));
  EXPECT_FALSE(urls::IsScheme("a/b", false));
  EXPECT_FALSE(urls::IsScheme("", false));
  struct Case {
    std::string_view text;
    std::optional<uint16_t> want;
  };
  // Leading zeros do not count against the number, so "0080" is 80. The last row is far beyond 32
  // bits and must be refused rather than wrap round to some valid port.
  const Case ports[] = {{"0", 0},
                        {"65535", 65535},
                        {"0080", 80},
                        {"65536", std::nullopt},
                        {"", std::nullopt},
                        {"8a", std::nullopt},
                        {"99999999999999999999999", std::nullopt}};
  for (auto& c : ports) EXPECT_EQ(urls::PortNumber(c.text), c.want) << c.text;
}

TEST(UrlsTest, HostPort) {
  struct Case {
    std::string_view text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Stricter than SplitAuthority: a port is required, and "::1:53" fails because the part before
  // its last ':' still holds colons. "h:065535" has six digits and fails although its value would
  // fit. An empty host passes, as ":53" shows.
  const Case cases[] = {
      {"1.1.1.1:53", true, "1.1.1.1", 53},
      {"[::1]:853", true, "::1", 853},
      {"h:0", true, "h", 0},
      {"::1:53", false, "", 0},
      {"[::1]53", false, "", 0},
      {"[::1]", false, "", 0},
      {"h", false, "", 0},
      {"h:", false, "", 0},
      {"h:065535", false, "", 0},
      {"h:65536", false, "", 0},
      {":53", true, "", 53},
  };
  for (auto& c : cases) {
    auto hp = urls::SplitHostPort(c.text);
    // ASSERT ends the whole test on a mismatch, unlike EXPECT, so the lines below see a result
    // only on rows that expect one.
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
}

}  // namespace
