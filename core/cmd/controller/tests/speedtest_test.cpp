// The speed test probe: request forms and targets as tables, and the time
// limits against a black-holed address inside a network namespace of the
// test's own (a device that never answers).
#include "cmd/controller/speedtest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "netns.h"

using namespace controller;
using namespace std::chrono_literals;

namespace {

std::string g_skip;

TEST(SpeedTest, RequestFormsAndTargets) {
  struct Case {
    std::string method, target, body;
    std::string want;  // "host:port" or "error: ..."
  } cases[] = {
      {"GET", "/speedtest?host=192.0.2.1&port=443", "", "192.0.2.1:443"},
      {"GET", "/speedtest?endpoint=wss%3A%2F%2Fnode.example%2Fws", "", "node.example:443"},
      {"GET", "/speedtest?host=h&port=4x", "", "error: invalid port: 4x"},
      {"POST", "/speedtest", R"({"endpoint":"wss://n.example"})", "n.example:443"},
      {"POST", "/speedtest", R"({"Endpoint":"socks5://u:p@n.example"})", "n.example:1080"},
      {"POST", "/speedtest", R"({"endpoint":"http://n.example"})", "n.example:80"},
      {"POST", "/speedtest", R"({"endpoint":"ws://[2001:db8::1]:8080/x"})", "2001:db8::1:8080"},
      {"POST", "/speedtest", R"({"endpoint":"trojan://pw@t.example"})", "t.example:443"},
      {"POST", "/speedtest", R"({"endpoint":"h:1","host":"x.example","port":22})", "x.example:22"},
      {"POST", "/speedtest", R"({"endpoint":"h:1"})", "error: speedtest target is empty"},
      {"POST", "/speedtest", R"({"host":"h","port":0})", "error: speedtest target is empty"},
      {"POST", "/speedtest", R"({"host":"h","port":65536})", "error: speedtest target is empty"},
      {"POST", "/speedtest", R"({"endpoint":"wss://n.example:99999"})", "error: speedtest target is empty"},
      {"POST", "/speedtest", R"({"endpoint":"vless://u@"})", "error: proxy host is empty"},
      {"POST", "/speedtest", R"({"host":5})", "error: decode request: json: cannot unmarshal number into Go struct field speedTestRequest.host of type string"},
      {"POST", "/speedtest", "{", "error: decode request: unexpected end of JSON input or invalid character"},
      {"POST", "/speedtest", R"({"host":"h","port":1} trailing)", "h:1"},
      {"PUT", "/speedtest", "", "error: method not allowed"},
  };
  for (auto& c : cases) {
    auto req = decodeSpeedTestRequest(c.method, c.target, c.body);
    std::string got;
    if (!req.ok()) {
      got = "error: " + req.error().Text();
    } else {
      auto t = speedTestTarget(req.value());
      got = t.ok() ? t->first + ":" + std::to_string(t->second) : "error: " + t.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.method << " " << c.target << " " << c.body;
  }
  std::string big = R"({"host":")" + std::string(70000, 'a') + R"(","port":1})";
  EXPECT_EQ(decodeSpeedTestRequest("POST", "/", big).error().Text(), "decode request: http: request body too large");
}

TEST(SpeedTest, AnswerMembersInTheirOrderWithoutEmptyOnes) {
  speedTestResponse r;
  EXPECT_EQ(EncodeSpeedTestResponse(r), "{\"ok\":false}\n");
  r.Error = "no-target";
  EXPECT_EQ(EncodeSpeedTestResponse(r), "{\"ok\":false,\"error\":\"no-target\"}\n");
  speedTestResponse ok{true, 12, "", "a<b>&", 443, "10.0.0.1:5000", "192.0.2.1:443"};
  EXPECT_EQ(EncodeSpeedTestResponse(ok),
            "{\"ok\":true,\"latency_ms\":12,\"host\":\"a\\u003cb\\u003e\\u0026\",\"port\":443,\"local\":\"10.0.0.1:5000\","
            "\"remote\":\"192.0.2.1:443\"}\n");
}

TEST(SpeedTest, BlackHoledAddressTimesOutWithinTheLimits) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto t0 = std::chrono::steady_clock::now();
  auto r = SpeedTest({"", "198.51.100.99", 443});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "timeout");
  EXPECT_EQ(r.Host, "198.51.100.99");
  EXPECT_EQ(r.Port, 443);
  // one connect, limited to 4 s inside the 6 s deadline
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6500ms);
  auto unknown = SpeedTest({"", "no-such-node.invalid", 443});
  EXPECT_FALSE(unknown.OK);
  EXPECT_TRUE(unknown.Error == "fail" || unknown.Error == "timeout") << unknown.Error;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The probe asks the simulated host for the LAN address: keep its state here.
  std::string state = ::testing::TempDir() + "speedtest-host-" + std::to_string(::getpid()) + ".json";
  ::setenv("BRIMO_HOST_STATE", state.c_str(), 1);
  g_skip = netns::EnterPrivateNetns();
  // A TUN device that nobody reads: what is routed into it never answers.
  int hole = -1;
  if (g_skip.empty()) {
    std::string why;
    hole = netns::OpenTun("bhole0", &why);
    if (hole < 0) g_skip = why;
    else if (netns::Sh("ip addr add 198.51.100.1/24 dev bhole0 && ip link set bhole0 up") != 0)
      g_skip = "cannot configure the test device";
  }
  int rc = RUN_ALL_TESTS();
  std::remove(state.c_str());
  if (hole >= 0) ::close(hole);
  return rc;
}
