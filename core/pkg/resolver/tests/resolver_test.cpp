/*
 * Checks endpoint URL parsing, DNS lookups, the reachability probe and the building of host
 * routes. The suite starts a scripted DNS process on loopback and points the fixed resolver's
 * setting at it, so the expected answers and errors follow from the records given on its command
 * line. The query log of that process lets a test show that no lookup took place. The reachability
 * and route tests stand outside the fixture, since they depend on another setting and on the
 * host's own resolver.
 */
#include "pkg/resolver/resolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/hostutils/tests/host_utils_test_support.h"
#include "base/settings.h"

using namespace std::chrono_literals;

namespace {

// A DNS peer on loopback (testing/dns) holding loopback data only; the
// fixed resolver of this process is pointed at it.
class Resolve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // log.
    log_ = new std::string(std::filesystem::temp_directory_path() /
                           ("hu_dns_" + std::to_string(getpid()) + ".log"));
    peer_ = new hutest::Peer({"/usr/bin/python3", hutest::SourceDir() + "/testing/dns/dns_peer.py", "--log",
                              *log_, "two.test=A:127.0.0.9", "two.test=A:127.0.0.8", "two.test=AAAA:::1",
                              "v6only.test=AAAA:::1", "alias.test=CNAME:target.test",
                              "target.test=A:127.0.0.11", "forged.test=forged", "forged.test=A:127.0.0.10",
                              "broken.test=servfail", "silent.test=silent", "empty.test=CNAME:nowhere.test"});
    // The peer reports its port as its first line of output, so no port number is fixed here.
    port_ = peer_->ReadLine();
    ASSERT_FALSE(port_.empty()) << "dns peer did not start";
    server_ = "127.0.0.1:" + port_;
    // This has to happen before the first use of fixedResolver, which reads the setting once and
    // keeps the result. The final 1 replaces a value inherited from the environment.
    setenv(std::string(settings::kFixedResolver).c_str(), server_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete peer_;
    std::filesystem::remove(*log_);
    delete log_;
  }
  // Counts the lines of the peer's log; a test compares the count before and after a call.
  static size_t Queries() { return hutest::Count(hutest::ReadFile(*log_), "\n"); }

  // Static because gtest builds a new fixture object for each test while the peer serves the whole
  // suite.
  static hutest::Peer* peer_;
  static std::string port_, server_, *log_;
};
hutest::Peer* Resolve::peer_ = nullptr;
std::string Resolve::port_, Resolve::server_, *Resolve::log_ = nullptr;

TEST_F(Resolve, EndpointHost) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"wss://node.test:443/ws", "node.test"},
      {"wss://[2001:db8::1]:443/x", "2001:db8::1"},
      {"h3s://user:pw@node.test/x?y=1", "node.test"},
      {"wss://203.0.113.7", "203.0.113.7"},
      {"wss://node.test:/p", "node.test"},
      {"node.test:443", ""},  // a scheme "node.test" and no host
  };
  for (const auto& [url, want] : ok) {
    auto h = utils::GetHostByEndpoint(url);
    ASSERT_TRUE(h.ok()) << url << ": " << h.error().Text();
    EXPECT_EQ(*h, want) << url;
  }
  // The bad inputs are an unclosed bracket, a port with a letter, a missing scheme, a control
  // character and a scheme that starts with a digit. An octal escape ends after three digits, so
  // the "de" after \001 stays text.
  for (const std::string url :
       {"wss://[::1", "wss://node.test:44x/", "://node.test", "wss://no\001de.test/", "1wss:x/y:z"}) {
    auto h = utils::GetHostByEndpoint(url);
    EXPECT_FALSE(h.ok()) << url;
    if (!h.ok()) {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test.
      EXPECT_EQ(h.error().Text().rfind("parse \"", 0), 0u) << h.error().Text();
    }
  }
}

TEST_F(Resolve, EndpointAddress) {
  struct Case {
    const char* url;
    std::string want;  // address, or the error text it must contain
    bool ok;
  };
  const std::vector<Case> cases = {
      {"wss://two.test:443/ws", "127.0.0.9", true},  // the first A record
      {"wss://alias.test/ws", "127.0.0.11", true},   // through a CNAME
      {"wss://forged.test/ws", "127.0.0.10", true},  // a reply for another query is ignored
      {"wss://TWO.test/ws", "127.0.0.9", true},      // names match without regard to case
      {"wss://v6only.test/ws", "no IPv4 resolved for v6only.test", false},
      {"wss://empty.test/ws", "no IPv4 resolved for empty.test", false},
      {"wss://missing.test/ws", "lookup missing.test: no such host", false},
      {"wss://broken.test/ws", "lookup broken.test: server misbehaving", false},
      {"wss://bad_name!.test/ws", "no such host", false},
      {"wss://[::1/ws", "parse \"", false},
  };
  for (const auto& c : cases) {
    auto r = utils::GetRemoteIPByEndpoint(c.url);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.url;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when r holds a value.
      ASSERT_FALSE(r.ok()) << c.url << " gave " << *r;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.url << ": " << r.error().Text();
    }
  }
}

TEST_F(Resolve, LiteralsNeedNoLookup) {
  // Earlier tests in this process may have added queries, so the count is compared with itself and
  // not with zero.
  size_t before = Queries();
  EXPECT_EQ(*utils::GetRemoteIPByEndpoint("wss://203.0.113.7:443/ws"), "203.0.113.7");
  EXPECT_EQ(*utils::GetRemoteIPByEndpoint("h3s://[2001:db8::1]:443/ws"), "2001:db8::1");
  EXPECT_EQ(Queries(), before);
}

TEST_F(Resolve, ResolverLookups) {
  utils::Resolver r(server_);
  EXPECT_EQ(*r.LookupIPv4("two.test", 3s), (std::vector<std::string>{"127.0.0.9", "127.0.0.8"}));
  EXPECT_EQ(*r.LookupIPv6("two.test", 3s), (std::vector<std::string>{"::1"}));
  EXPECT_EQ(*r.LookupIP("two.test", 3s), (std::vector<std::string>{"127.0.0.9", "127.0.0.8", "::1"}));
  EXPECT_EQ(*r.LookupIP("v6only.test", 3s), (std::vector<std::string>{"::1"}));

  // A server that never answers: the limit holds and the error says so.
  auto silent = r.LookupIPv4("silent.test", 400ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Text(), "lookup silent.test: i/o timeout");

  // Nobody on the port: refused (loopback answers with an ICMP error) or a time-out.
  hutest::Peer other({"/usr/bin/python3", "-c",
                      "import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                      "s.bind(('127.0.0.1',0));print(s.getsockname()[1])"});
  // The script exits after printing, which gives up its socket and leaves a port that was free a
  // moment ago.
  std::string closedPort = other.ReadLine();
  auto none = utils::Resolver("127.0.0.1:" + closedPort).LookupIPv4("two.test", 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text().rfind("lookup two.test: ", 0), 0u) << none.error().Text();

  EXPECT_FALSE(utils::Resolver("not an address").LookupIPv4("two.test", 1s).ok());
}

TEST(Reachability, OpensAUdpSocketTowardsTheTarget) {
  // True asks for a well-formed address and port, not for a listener: opening a UDP socket sends
  // nothing. 99999 fails because a port ends at 65535.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:53", true}, {"127.0.0.53:9", true},     {"not-an-address", false},
      {"127.0.0.1", false},   {"127.0.0.1:99999", false}, {"", false},
  };
  std::string key(settings::kReachabilityTarget);
  for (const auto& [target, want] : cases) {
    // One process sees both outcomes, so the setting has to be read again on each call, unlike
    // that of the fixed resolver.
    setenv(key.c_str(), target.c_str(), 1);
    EXPECT_EQ(utils::IsNetworkReachable(), want) << target;
  }
  unsetenv(key.c_str());
}

TEST(RouteIpsFromDomain, IPv4AnswersAsHostRoutes) {
  // The host's resolver: names from the hosts file and literals; a name with
  // a label over 63 characters fails before any query is sent.
  std::string overlong(70, 'a');
  overlong += ".test";
  // localhost stands at both ends of the input to show that order and duplicates survive, while
  // the entries without an IPv4 answer leave no gap.
  EXPECT_EQ(utils::GetRouteIpsFromDomain({"localhost", "::1", overlong, "127.0.0.2", "", "localhost"}),
            (std::vector<std::string>{"127.0.0.1/32", "127.0.0.2/32", "127.0.0.1/32"}));
  EXPECT_TRUE(utils::GetRouteIpsFromDomain({}).empty());
  EXPECT_TRUE(utils::GetRouteIpsFromDomain({"::1", overlong}).empty());
}

}  // namespace
