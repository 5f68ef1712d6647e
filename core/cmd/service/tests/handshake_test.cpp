/*
 * Checks the client side of the tunnel handshake without a network: the error text for each HTTP
 * status, the parsing of server dates, the headers and proof of a request, and the single retry
 * after a clock error. The functions are called directly, and in the retry test a lambda plays the
 * server, handing out prepared answers in order and recording the headers of each attempt. The
 * expected proof is computed here by two small helpers instead of being taken from the code under
 * test. Times are passed in as fixed values, so the results do not depend on the machine's clock.
 */
#include "cmd/service/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using service::HandshakeAttempt;
using service::HandshakeRequest;
using service::HeaderSet;

TEST(Handshake, StatusMapping) {
  // A plain 200 is an error as well: it means the server answered without switching protocols.
  const std::pair<int, std::string> cases[] = {
      {400, "reconnect ip is not exist"},
      {403, "login verify fail"},
      {428, "system clock incorrect"},
      {502, "network error"},
      {504, "network error"},
      {503, "exceeding the maximum number of connections"},
      {404, "server unknown error"},
      {200, "server unknown error"},
      {500, "server unknown error"},
  };
  for (const auto& [status, text] : cases)
    EXPECT_EQ(service::classifyHandshakeStatus(status).Text(), text) << status;
}

TEST(Handshake, HttpDateLayouts) {
  // HTTP's three date layouts must give the same second, with two-digit years 94 and 26 read as
  // 1994 and 2026. A zone other than GMT, 31 February, hour 25 and a bare number are refused
  // instead of being adjusted.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 15 Dec 2026 20:00:00 GMT", 1797364800},
      {"Tuesday, 15-Dec-26 20:00:00 GMT", 1797364800},
      {"Tue Dec 15 20:00:00 2026", 1797364800},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"1797364800", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(service::ParseHttpDate(text), want) << text;
}

std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char out[33];
  // Each call writes two digits and a terminator that the next call overwrites. The last one, at i
  // = 15, puts it in out[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return std::string(out, 32);
}

std::string B64(const std::string& s) {
  // Base64 makes 4 characters from every 3 bytes begun, plus a terminator, so this buffer takes
  // inputs of up to 93 bytes. The 32-digit hash used here needs 45.
  unsigned char out[128];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Handshake, HeadersAndProof) {
  struct Case {
    std::string user, pwd, token;
    bool withKey;
    std::string credentials;  // what the proof covers after the version
  };
  const Case cases[] = {
      {"alice", "pw", "tok", true, "alicepw"},  // user wins over token
      {"", "pw", "tok", true, "tok"},
      {"", "", "", false, ""},
  };
  for (const auto& c : cases) {
    HandshakeRequest r{"wss://h/x", c.user, c.pwd, "", c.token, "dev-1", "1.2.3.1", {{"host", "h.example"}}};
    std::optional<encry::Bytes> key;
    // The zero byte in the key would shorten the proof if the key were handled as a C string.
    if (c.withKey) key = encry::Bytes{1, 2, 3, 0, 250};
    HeaderSet h = service::BuildHandshakeHeaders(r, 1700000000, '2', key);
    // The caller passes "host" in lower case; it must be found as "Host", exactly once.
    EXPECT_EQ(h.count("Host"), 1u);
    EXPECT_EQ(h["Timestamp"], "1700000000");
    EXPECT_EQ(h["X-Device-ID"], "dev-1");
    EXPECT_EQ(h["X-Device-Type"], "Windows");
    EXPECT_EQ(h["VersionNum"], "1.2.3.1");
    EXPECT_EQ(h["X-Compress"], "2");
    EXPECT_EQ(h["X-Clock-Sync"], "1");
    // Exactly one of the two is sent. With neither a user nor a token it is Token, with an empty
    // value.
    EXPECT_EQ(h.count("User") + h.count("Token"), 1u);
    if (!c.user.empty()) {
      EXPECT_EQ(h["User"], c.user);
    } else {
      EXPECT_EQ(h["Token"], c.token);
    }
    std::string k = key ? std::string(key->begin(), key->end()) : "";
    std::string a = Md5Hex("1700000000dev-11.2.3.1" + c.credentials + k);
    std::string want = "Bearer 2" + B64(Md5Hex(a + k));
    EXPECT_EQ(h["Authorization"], want);
    // "Bearer 2" is 8 characters, and 32 hex digits become 44 in base64.
    EXPECT_EQ(want.size(), 8u + 44u);
  }
}

TEST(Handshake, ClockCorrectionOnce) {
  encry::Gob gob;
  HandshakeRequest r{"wss://h/x", "u", "p", "", "", "d", "v", {}};
  struct Case {
    std::vector<HandshakeAttempt> answers;
    std::string error;  // empty: success
    size_t attempts;
    int64_t offset;
  };
  const int64_t local = 1797364000;
  // The server's date is 1797364800 and the local clock 1797364000, so the offset learnt is 800.
  // It is kept even if the second attempt fails too. A 428 without a readable date leaves nothing
  // to correct by and is not retried.
  const Case cases[] = {
      {{{false, 428, "Tue, 15 Dec 2026 20:00:00 GMT", {}}, {true, 101, {}, {}}}, "", 2, 800},
      {{{false, 428, "Tuesday, 15-Dec-26 20:00:00 GMT", {}},
        {false, 428, "Tue, 15 Dec 2026 20:00:00 GMT", {}}},
       "system clock incorrect",
       2,
       800},
      {{{false, 428, std::nullopt, {}}}, "system clock incorrect", 1, 0},
      {{{false, 428, "garbage", {}}}, "system clock incorrect", 1, 0},
      {{{false, 0, std::nullopt, errs::Error("connection refused")}}, "network error", 1, 0},
      {{{false, 503, std::nullopt, {}}}, "exceeding the maximum number of connections", 1, 0},
  };
  for (const auto& c : cases) {
    std::atomic<int64_t> offset{0};
    std::vector<HeaderSet> seen;
    service::HandshakeOptions opt{'2', "clock skew detected, retry websocket handshake with server time",
                                  "websocket connect fail,", false, [] { return local; }};
    auto err = service::RunHandshake(r, gob, offset, opt, [&](const HeaderSet& h) {
      // Recorded before the answer is picked, so the first attempt takes answers[0].
      seen.push_back(h);
      return c.answers[seen.size() - 1];
    });
    EXPECT_EQ(err ? err.Text() : "", c.error);
    // Must stop the test on a mismatch, since seen is indexed below.
    ASSERT_EQ(seen.size(), c.attempts);
    EXPECT_EQ(offset.load(), c.offset);
    EXPECT_EQ(seen[0].at("Timestamp"), std::to_string(local));
    if (c.attempts == 2) {
      // Local time plus 800. The proof covers the timestamp, so it has to be computed anew for the
      // retry.
      EXPECT_EQ(seen[1].at("Timestamp"), "1797364800");
      EXPECT_NE(seen[1].at("Authorization"), seen[0].at("Authorization"));
    }
  }
}

}  // namespace
