// The speed test probe: request forms and targets as tables, and the time
// limits against a black-holed address inside a network namespace of the
// test's own (a device that never answers).
#include "cmd/controller/speedtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "netns.h"

using namespace controller;
using namespace std::chrono_literals;

namespace {

// Why the network tests cannot run; main fills it before the tests start, and empty means the
// namespace and the device are ready.
std::string g_skip;

TEST(SpeedTest, RequestFormsAndTargets) {
  // Without an explicit port the scheme decides: wss gives 443, socks5 1080, http 80. A host and
  // port given in the body win over an endpoint, and an endpoint without a scheme, such as "h:1",
  // yields no target.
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
      {"POST", "/speedtest", R"({"host":5})",
       "error: decode request: json: cannot unmarshal number into Go struct field speedTestRequest.host of type string"},
      {"POST", "/speedtest", "{", "error: decode request: unexpected end of JSON input or invalid character"},
      {"POST", "/speedtest", R"({"host":"h","port":1} trailing)", "h:1"},
      {"PUT", "/speedtest", "", "error: method not allowed"},
  };
  for (auto& c : cases) {
    auto req = decodeSpeedTestRequest(c.method, c.target, c.body);
    // Decoding errors and target errors are folded into one string, so a single column can hold
    // either outcome.
    std::string got;
    if (!req.ok()) {
      got = "error: " + req.error().Text();
    } else {
      auto t = speedTestTarget(req.value());
      // The host comes back without brackets, so the IPv6 case joins "2001:db8::1" and 8080 into
      // "2001:db8::1:8080".
      got = t.ok() ? t->first + ":" + std::to_string(t->second) : "error: " + t.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.method << " " << c.target << " " << c.body;
  }
  // This body is 9 + 70000 + 11 = 70020 bytes of valid JSON, so only its size can be the reason
  // for the refusal.
  std::string big = R"({"host":")" + std::string(70000, 'a') + R"(","port":1})";
  EXPECT_EQ(decodeSpeedTestRequest("POST", "/", big).error().Text(),
            "decode request: http: request body too large");
}

TEST(SpeedTest, AnswerMembersInTheirOrderWithoutEmptyOnes) {
  speedTestResponse r;
  EXPECT_EQ(EncodeSpeedTestResponse(r), "{\"ok\":false}\n");
  r.Error = "no-target";
  EXPECT_EQ(EncodeSpeedTestResponse(r), "{\"ok\":false,\"error\":\"no-target\"}\n");
  speedTestResponse ok{true, 12, "", "a<b>&", 443, "10.0.0.1:5000", "192.0.2.1:443"};
  EXPECT_EQ(
      EncodeSpeedTestResponse(ok),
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
  // Names under .invalid never resolve, but a resolver may say so or stay silent, hence either
  // error is accepted.
  auto unknown = SpeedTest({"", "no-such-node.invalid", 443});
  EXPECT_FALSE(unknown.OK);
  EXPECT_TRUE(unknown.Error == "fail" || unknown.Error == "timeout") << unknown.Error;
}

// Reads the kernel's count of this process's threads; the 8 skips "Threads:" and atoi passes over
// the blanks after it. Gives -1 if the line is not found.
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Kept apart from g_skip so that a host without a usable resolver loses only the look-up test, not
// the connect test.
std::string g_dns_skip;

// A resolver that never answers: probes for names do not each leave a
// look-up thread behind; over the bound they answer "fail" at once.
TEST(SpeedTest, HangingResolverKeepsLookupThreadsBounded) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  if (!g_dns_skip.empty()) GTEST_SKIP() << g_dns_skip;
  int before = ThreadCount();
  const int kProbes = 40;
  // Sized before the threads start: each probe writes only its own element, so no lock is needed
  // and the vector never reallocates under them.
  std::vector<std::string> errors(kProbes);
  std::vector<std::thread> probes;
  for (int i = 0; i < kProbes; ++i)
    probes.emplace_back([&, i] {
      errors[i] = SpeedTest({"", "hang" + std::to_string(i) + ".example", 443}).Error;
    });
  for (auto& t : probes) t.join();
  // Counted after the joins, so the probe threads are gone and what exceeds the first count was
  // left behind by look-ups.
  int after = ThreadCount();
  int timeouts = 0, fails = 0;
  // The condition picks the counter and the right side adds 1 only for a known error. Any other
  // text adds 0, which leaves the sum below kProbes and fails the check on it.
  for (auto& e : errors) (e == "timeout" ? timeouts : fails) += (e == "timeout" || e == "fail");
  std::printf("threads: %d before, %d after %d probes against a silent resolver (%d timeout, %d fail)\n",
              before, after, kProbes, timeouts, fails);
  EXPECT_LE(after, before + 16);
  EXPECT_EQ(timeouts + fails, kProbes);
  // With at most 16 look-ups allowed to hang until the timeout, at least 40 - 16 = 24 probes must
  // be turned away with "fail".
  EXPECT_GE(fails, kProbes - 16);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The probe asks the simulated host for the LAN address: keep its state here.
  std::string state = ::testing::TempDir() + "speedtest-host-" + std::to_string(::getpid()) + ".json";
  ::setenv("BRIMO_HOST_STATE", state.c_str(), 1);
  // Comes before the device, addresses and routes below, so that they are made inside the private
  // namespace and not on the host. A non-empty result is the reason for skipping.
  g_skip = netns::EnterPrivateNetns();
  // A TUN device that nobody reads: what is routed into it never answers.
  int hole = -1;
  if (g_skip.empty()) {
    std::string why;
    hole = netns::OpenTun("bhole0", &why);
    if (hole < 0)
      g_skip = why;
    else if (netns::Sh("ip addr add 198.51.100.1/24 dev bhole0 && ip link set bhole0 up") != 0)
      g_skip = "cannot configure the test device";
  }
  // The host's resolvers, inside this namespace, take queries and never answer.
  std::vector<int> silent;
  if (g_skip.empty()) {
    std::ifstream rc("/etc/resolv.conf");
    std::string word, addr;
    while (rc >> word)
      if (word == "nameserver" && rc >> addr) {
        in_addr a{};
        // An address that is not IPv4 is passed over; it does not count as silenced.
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) continue;
        if ((ntohl(a.s_addr) >> 24) == 127) {
          int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(53);
          sa.sin_addr = a;
          if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            silent.push_back(fd);
          else
            ::close(fd);
        } else if (netns::Sh("ip route add " + addr + "/32 dev bhole0") == 0) {
          // No socket is needed for a routed resolver; -1 only marks that one was silenced, and
          // the closing loop passes over it.
          silent.push_back(-1);
        }
      }
    if (silent.empty()) g_dns_skip = "no IPv4 resolver in /etc/resolv.conf to silence";
  }
  int rc = RUN_ALL_TESTS();
  // The sockets and the device stay open until the tests have returned, since closing them earlier
  // would end the silence the tests rely on.
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
  std::remove(state.c_str());
  if (hole >= 0) ::close(hole);
  return rc;
}
