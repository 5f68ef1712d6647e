// The SOCKS5 mode's DNS answering against real resolvers in a private
// namespace: dnsmasq as the upstream and the China stand-in, our DoH peer
// behind microsocks (a good row, a 404 row, a silent one, two that never end
// their answer), DNS over TCP as the last resort, and every exchange bounded
// by its deadline.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "brimo_gtest.h"
#include "cmd/socks5tun/tests/support.h"

using namespace s5test;
using namespace socks5tun;

namespace {

// Builds one lab of DNS and DoH peers before any test runs, then checks which route, protocol and
// address the handler's DNS exchange ends with. main calls Setup once; its result lands in g_skip,
// where a non-empty text makes the tests skip. Each test gets fresh handlers from Make, which
// reads g_lab and g_proxy, so both must be set first. Queries are built as raw bytes by Query and
// answers reduced to text by FirstA. The peers give different addresses for the same name, so the
// address in an answer shows who supplied it.
std::string g_skip;
Lab* g_lab = nullptr;
uint16_t g_proxy = 0;

// The range matters as much as the host: a 10.x server is asked directly, while the public one
// below is reached through the proxy.
constexpr const char* kUpstream = "10.99.0.5";       // dnsmasq, private: asked directly
constexpr const char* kChina = "10.99.0.6";          // dnsmasq, the China stand-in
constexpr const char* kPublicDNS = "198.51.100.60";  // dnsmasq, public: by TCP through the proxy
// The DoH peers all listen on port 443, so each behaviour needs an address of its own.
constexpr const char *kDoH = "198.51.100.53", *kDoH404 = "198.51.100.54", *kDoHSilent = "198.51.100.55",
                     *kDoHChunked = "198.51.100.56", *kDoHContinue = "198.51.100.57",
                     *kDoHExtensions = "198.51.100.58";

// Builds a one-question query with recursion desired and class IN. Each label is written as a
// length byte and its text: "up.test" becomes 2 "up" 4 "test" 0, giving 12 + 9 + 4 = 25 bytes.
// Label lengths are not checked, so callers must keep each within DNS's limit of 63.
std::vector<uint8_t> Query(const std::string& name, uint16_t type) {
  std::vector<uint8_t> q = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return q;
}

// Gives empty text both for an answer that does not parse and for one without A records, so a
// comparison fails with a readable message instead of reading an empty list.
std::string FirstA(const std::vector<uint8_t>& answer) {
  auto m = ParseDNS(answer);
  if (!m || m->answerA.empty()) return "";
  return IPv4Text(m->answerA.front());
}

pid_t SpawnKeepingStdin(std::vector<std::string> argv, const std::string& log) {
  int p[2];
  // Close-on-exec keeps the peer, and programs started later, from inheriting the write end. This
  // process is then its only holder, and the peer sees end of input when this process exits.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives execv.
    dup2(p[0], 0);
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only if execv fails; _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers.
    _exit(127);
  }
  close(p[0]);  // the write end stays open for the peer's life
  return pid;
}

// Returns empty text on success, otherwise the reason the tests are skipped. Addresses must exist
// before the peers can bind to them, and the certificates before the DoH peers load them.
std::string Setup(Lab& lab) {
  std::string why = lab.Enter();
  if (!why.empty()) return why;
  for (auto p : {"/usr/bin/microsocks", "/usr/sbin/dnsmasq"})
    if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
  for (auto a :
       {kUpstream, kChina, kPublicDNS, kDoH, kDoH404, kDoHSilent, kDoHChunked, kDoHContinue, kDoHExtensions})
    if (netns::Sh(std::string("ip addr add ") + a + "/32 dev lo") != 0) return "cannot add addresses";
  // With --bind-interfaces each instance binds its own address instead of the wildcard, which lets
  // several share port 53. --no-resolv and --no-hosts keep the machine's own DNS settings out of
  // the answers.
  auto dnsmasq = [&](const char* ip, std::vector<std::string> recs, const char* name) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--user=root",
                                     "--no-daemon",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     std::string("--listen-address=") + ip,
                                     "--port=53"};
    for (auto& r : recs) argv.push_back("--address=/" + r);
    lab.pids.push_back(Spawn(argv, (lab.dir / name).string()));
  };
  dnsmasq(kUpstream, {"up.test/10.1.1.1"}, "dnsmasq-up.log");
  dnsmasq(kChina, {"cn.test/192.0.2.20", "foreign.test/198.51.100.20"}, "dnsmasq-cn.log");
  dnsmasq(kPublicDNS, {"tcp.test/198.51.100.61"}, "dnsmasq-pub.log");
  std::string doh = std::string(BRIMO_SOURCE_DIR) + "/testing/peers/doh-server/doh_server.py";
  std::string certs = (lab.dir / "certs").string();
  if (std::system(("/usr/bin/python3 " + doh + " --make-certs " + certs + " doh.test").c_str()) != 0)
    return "cannot make the test CA (python3-cryptography)";
  // The mode picks the peer's flags and also names its log file.
  for (auto [ip, mode] :
       {std::pair{kDoH, "200"}, std::pair{kDoH404, "404"}, std::pair{kDoHChunked, "chunked"},
        std::pair{kDoHContinue, "continue"}, std::pair{kDoHExtensions, "extensions"}}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     doh,
                                     "--cert",
                                     certs + "/cert.pem",
                                     "--key",
                                     certs + "/key.pem",
                                     "--bind",
                                     ip,
                                     "--port",
                                     "443",
                                     "foreign.test=A:198.51.100.30",
                                     "cn.test=A:198.51.100.31",
                                     "tcp.test=A:198.51.100.32"};
    if (std::string(mode) == "chunked")
      argv.push_back("--chunked");
    else if (std::string(mode) == "continue" || std::string(mode) == "extensions")
      argv.insert(argv.end(), {"--flood", mode});
    else
      argv.insert(argv.end(), {"--status", mode});
    lab.pids.push_back(SpawnKeepingStdin(argv, (lab.dir / (std::string("doh-") + mode + ".log")).string()));
  }
  // Accepts and never speaks.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = SA(kDoHSilent, 443);
  // Nothing calls accept: the kernel completes handshakes from the backlog, so a client connects
  // and then waits. The descriptor stays open after Setup returns, which keeps the port listening.
  if (bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(silent, 16) != 0)
    return "cannot listen for the silent peer";
  g_proxy = lab.Microsocks("alice", "s3cret");
  // The silent address is left out because its listener is already up in this process.
  for (auto ip : {kDoH, kDoH404, kDoHChunked, kDoHContinue, kDoHExtensions})
    if (!WaitListening(ip, 443)) return "the DoH peer did not listen: " + Slurp(lab.dir / "doh-200.log");
  return "";
}

// Rows are tried in the order given. The default limit of 8000 ms is also what the tests' time
// bounds are measured against.
std::shared_ptr<handler> Make(std::vector<DoHUpstream> rows, bool proxyAll = false, Ms dohLimit = Ms(8000)) {
  handler::Params hp;
  hp.traceID = "socks-dns";
  hp.proxyAddr = std::string(Lab::kProxy) + ":" + std::to_string(g_proxy);
  hp.user = "alice";
  hp.pass = "s3cret";
  hp.proxyAll = proxyAll;
  hp.attr = TestGeoIP();
  hp.options.dns.chinaResolvers = {std::string(kChina) + ":53"};
  hp.options.dns.remoteResolver = std::string(kPublicDNS) + ":53";
  hp.options.dns.doh = std::move(rows);
  // The peers' certificate comes from the lab's own CA, so the handler needs this file to verify
  // them.
  hp.options.dns.dohCAFile = (g_lab->dir / "certs" / "ca.pem").string();
  hp.options.dns.dohLimit = dohLimit;
  auto h = *handler::New(hp);
  // A default only: tests that need a public forward target call this again on the returned
  // handler.
  h->SetDNSUpstream(kUpstream);
  return h;
}

// The second value is the name the certificate must match; the certificate was made for doh.test.
const DoHUpstream kGood{std::string(kDoH) + ":443", "doh.test"};
const DoHUpstream k404{std::string(kDoH404) + ":443", "doh.test"};
const DoHUpstream kSilent{std::string(kDoHSilent) + ":443", "doh.test"};
const DoHUpstream kChunked{std::string(kDoHChunked) + ":443", "doh.test"};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on.
#define SKIP_IF_NEEDED() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

TEST(SocksDNS, SplitByChinaResolversThenDoH) {
  SKIP_IF_NEEDED();
  auto h = Make({kGood});
  auto capture = EP(kCaptureDNS, 53);
  auto cn = h->exchangeDNS(Query("cn.test", 1), capture);
  ASSERT_FALSE(cn.err) << cn.err.Text();
  EXPECT_EQ(cn.route + "/" + cn.protocol, "direct/udp-cn");
  EXPECT_EQ(FirstA(cn.answer), "192.0.2.20");
  // A foreign answer from the China resolver is not used.
  auto foreign = h->exchangeDNS(Query("foreign.test", 1), capture);
  ASSERT_FALSE(foreign.err) << foreign.err.Text();
  EXPECT_EQ(foreign.route + "/" + foreign.protocol, "proxy/doh");
  EXPECT_EQ(FirstA(foreign.answer), "198.51.100.30");
  // Another type skips the China step and asks the private upstream directly.
  auto mx = h->exchangeDNS(Query("up.test", 15), capture);
  ASSERT_FALSE(mx.err) << mx.err.Text();
  EXPECT_EQ(mx.route + "/" + mx.protocol, "direct/udp");
  // A private server asked by name is asked directly.
  auto priv = h->exchangeDNS(Query("up.test", 1), EP(kUpstream, 53));
  EXPECT_EQ(priv.route + "/" + priv.protocol, "direct/udp");
  EXPECT_EQ(FirstA(priv.answer), "10.1.1.1");
  // Type 28 is AAAA; the handler answers it itself, with no resolver involved.
  auto aaaa = h->exchangeDNS(Query("foreign.test", 28), capture);
  EXPECT_EQ(aaaa.route + "/" + aaaa.protocol, "local/synthetic");
}

TEST(SocksDNS, ProxyAllNeverAsksTheChinaResolvers) {
  SKIP_IF_NEEDED();
  auto h = Make({kGood}, true);
  // Replaces the private upstream set by Make, which would otherwise qualify for being asked
  // directly.
  h->SetDNSUpstream("8.8.8.8");
  auto cn = h->exchangeDNS(Query("cn.test", 1), EP(kCaptureDNS, 53));
  ASSERT_FALSE(cn.err) << cn.err.Text();
  EXPECT_EQ(cn.route + "/" + cn.protocol, "proxy/doh");
  EXPECT_EQ(FirstA(cn.answer), "198.51.100.31");
}

TEST(SocksDNS, DoHRowsInOrderThenTcpThroughTheProxy) {
  SKIP_IF_NEEDED();
  // The failing row comes first, so a correct answer shows that a 404 moves on to the next row.
  auto h = Make({k404, kGood});
  auto r = h->exchangeDNSOverHTTPS(Query("foreign.test", 1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(FirstA(*r), "198.51.100.30");
  auto only404 = Make({k404});
  EXPECT_EQ(only404->exchangeDNSOverHTTPS(Query("foreign.test", 1)).error().Text(),
            "doh status: 404 Not Found");
  EXPECT_EQ(Make({})->exchangeDNSOverHTTPS(Query("x.test", 1)).error().Text(), "no doh upstream available");
  // Every DoH row failing (one never answers: its deadline ends it) leaves
  // DNS over TCP to the public forward target, through the proxy.
  auto h2 = Make({k404, kSilent}, false, Ms(600));
  // The query has type 15, so the China step is skipped, and the public target rules out a direct
  // exchange.
  h2->SetDNSUpstream(kPublicDNS);
  auto t0 = std::chrono::steady_clock::now();
  auto tcp = h2->exchangeDNS(Query("tcp.test", 15), EP(kCaptureDNS, 53));
  // With the 600 ms limit this passes easily; waiting out the default 8000 ms on the silent row
  // would not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(tcp.err) << tcp.err.Text();
  EXPECT_EQ(tcp.route + "/" + tcp.protocol, "proxy/tcp");
  EXPECT_FALSE(tcp.answer.empty());
  // A chunked answer on a connection the server holds open ends with its
  // last chunk, not at the deadline.
  t0 = std::chrono::steady_clock::now();
  auto chunked = Make({kChunked})->exchangeDNSOverHTTPS(Query("foreign.test", 1));
  // Below the 8 s limit, so a reader that waits for the connection to close fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_TRUE(chunked) << chunked.error().Text();
  EXPECT_EQ(FirstA(*chunked), "198.51.100.30");
  // A wrong name for the certificate fails the TLS handshake.
  auto wrong = Make({{std::string(kDoH) + ":443", "other.test"}});
  auto w = wrong->exchangeDNSOverHTTPS(Query("foreign.test", 1));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("tls"), std::string::npos) << w.error().Text();
}

// A server that never ends its answer is refused once the reply passes its
// bound, long before the exchange's deadline would end it.
TEST(SocksDNS, EndlessDoHAnswersAreRefused) {
  SKIP_IF_NEEDED();
  for (auto ip : {kDoHContinue, kDoHExtensions}) {
    SCOPED_TRACE(ip);
    // The 20 s limit is generous so that the size bound, not the deadline, ends the exchange; the
    // exact error text below tells the two apart.
    auto h = Make({{std::string(ip) + ":443", "doh.test"}}, false, Ms(20000));
    auto t0 = std::chrono::steady_clock::now();
    // std::clock counts this process's CPU time, so the peer's work is not included. The figures
    // are printed, not checked.
    std::clock_t c0 = std::clock();
    auto r = h->exchangeDNSOverHTTPS(Query("foreign.test", 1));
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("endless DoH answer from %s: refused after %.3f s (%.3f s CPU)\n", ip, wall, cpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "doh: response too large");
  }
}

TEST(SocksDNS, SizeAndAddressErrors) {
  SKIP_IF_NEEDED();
  auto h = Make({kGood});
  EXPECT_EQ(h->exchangeDNSOverUDPWithTimeout({}, "1.2.3.4:53", Ms(100)).error().Text(),
            "invalid dns query size: 0");
  EXPECT_EQ(h->exchangeDNSOverTCP({}, "1.2.3.4:53").error().Text(), "invalid dns query size: 0");
  // One byte more than the two-byte length prefix of DNS over TCP can express, 65535.
  std::vector<uint8_t> big(65536, 0);
  EXPECT_EQ(h->exchangeDNSOverTCP(big, "1.2.3.4:53").error().Text(), "invalid dns query size: 65536");
  EXPECT_EQ(h->exchangeDNSOverHTTPSOnce({}, "1.2.3.4:443", "a", "a").error().Text(),
            "invalid dns query size: 0");
  // A resolver that never answers ends at the limit.
  auto t0 = std::chrono::steady_clock::now();
  auto r = h->exchangeDNSOverUDPWithTimeout(Query("x.test", 1), std::string(Lab::kCN) + ":9", Ms(300));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives in main's frame, so g_lab stays valid for the whole test run.
  Lab lab;
  g_lab = &lab;
  g_skip = Setup(lab);
  return brimo_gtest::Finish(RUN_ALL_TESTS());
}
