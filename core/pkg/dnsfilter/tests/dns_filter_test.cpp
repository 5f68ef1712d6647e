// DNS filter: queries built and answers decoded with ldns; block lists
// served by a small HTTP server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dnsfilter/dns_filter.h"
#include "pkg/lifecycle/wait_group.h"

// ldns maps bool to _Bool for C; undo that for the C++ below.
#include <ldns/ldns.h>
#undef bool
#undef true
#undef false

namespace {

using utils::DnsHandle;

// One question for DnsWire to encode. A name given alone asks for type A, the one record type the
// filter answers with an address in these tests.
struct Q {
  std::string name;
  ldns_rr_type type = LDNS_RR_TYPE_A;
};

// Encodes a query through ldns, so the filter is tested against wire data made by an independent
// encoder. The fixed id and the RD and CD flags are set here because Check expects to find them
// again in the answer. Names must be ones ldns can parse; a final dot makes no difference on the
// wire.
std::vector<uint8_t> DnsWire(const std::vector<Q>& qs, uint16_t id = 0x1234) {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, id);
  ldns_pkt_set_rd(p, true);
  ldns_pkt_set_cd(p, true);
  for (const auto& q : qs) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_dname_new_frm_str(q.name.c_str()));
    ldns_rr_set_type(rr, q.type);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(rr, true);
    // The packet takes ownership of rr and counts it in the question section, so the free of the
    // packet below releases it too.
    ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, rr);
  }
  uint8_t* wire = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &n), LDNS_STATUS_OK);
  // ldns allocates the wire buffer itself; it is copied into the vector before being released with
  // free.
  std::vector<uint8_t> out(wire, wire + n);
  free(wire);
  ldns_pkt_free(p);
  return out;
}

// IPv4/UDP around a DNS message, optionally with 4 bytes of IP options.
std::vector<uint8_t> Packet(const std::vector<uint8_t>& dns, bool options = false) {
  // The low half of the first byte gives the header length in 32-bit words: 20 / 4 = 5 gives 0x45,
  // and with options 24 / 4 = 6 gives 0x46.
  size_t ihl = options ? 24 : 20;
  std::vector<uint8_t> p(ihl + 8 + dns.size());
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  // Lengths and ports are big-endian. Bytes not set here stay zero, both checksums among them, so
  // an answer cannot depend on the query's checksums being right.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  // Check expects these two addresses, and the two ports below, swapped in the answer.
  uint8_t src[4] = {10, 8, 0, 2}, dst[4] = {11, 11, 11, 53};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  if (options) p[20] = 1;  // NOP options
  p[ihl] = 0xc3;
  p[ihl + 1] = 0x50;  // 50000
  p[ihl + 3] = 53;
  // The UDP length covers its own 8-byte header as well as the message, but not the IP header.
  p[ihl + 4] = static_cast<uint8_t>((8 + dns.size()) >> 8);
  p[ihl + 5] = static_cast<uint8_t>(8 + dns.size());
  memcpy(&p[ihl + 8], dns.data(), dns.size());
  return p;
}

// Adds big-endian 16-bit words for an Internet checksum; an odd last byte counts as the high half
// of a word. For 12 34 56 the sum is 0x1234 + 0x5600 = 0x6834. Carries are kept, so sums of
// several ranges can be added before Fold, as long as the ranges before the last have even length.
uint32_t Sum(const uint8_t* d, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (d[i] << 8) | d[i + 1];
  if (n % 2) s += d[n - 1] << 8;
  return s;
}
// Adds the carries back in until 16 bits are left: 0x1fffe becomes 0xfffe + 1 = 0xffff. A range
// that includes its own correct checksum folds to 0xffff, which is what Check compares with.
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// What Check hands back for a test to compare: only the first question's name is kept, while the
// answers stay in packet order.
struct Decoded {
  ldns_pkt_rcode rcode;
  size_t questions = 0;
  std::string question;
  std::vector<std::string> answers;  // "name ttl addr"
};

// Checks the IPv4/UDP framing of an answer and decodes its DNS message.
Decoded Check(const std::vector<uint8_t>& ans) {
  Decoded d{};
  EXPECT_GE(ans.size(), 28u);
  // EXPECT records a failure and carries on, so this return is what keeps the fixed offsets below
  // inside the buffer.
  if (ans.size() < 28) return d;
  // 0x45 means a 20-byte header, so an answer carries no IP options even when its query did. The
  // offsets 20 for UDP and 28 for DNS below rest on this.
  EXPECT_EQ(ans[0], 0x45);
  EXPECT_EQ((ans[2] << 8) | ans[3], int(ans.size()));
  EXPECT_EQ(Fold(Sum(ans.data(), 20)), 0xffff) << "IPv4 header checksum";
  // The UDP checksum also covers a pseudo header: both addresses, protocol 17 and the UDP length.
  // It is left unfolded and joined with the sum of the UDP part in the next step.
  uint32_t pseudo = Sum(ans.data() + 12, 8) + 17 + ((ans[24] << 8) | ans[25]);
  EXPECT_EQ(Fold(pseudo + Sum(ans.data() + 20, ans.size() - 20)), 0xffff) << "UDP checksum";
  EXPECT_EQ(std::vector<uint8_t>(ans.begin() + 12, ans.begin() + 16), (std::vector<uint8_t>{11, 11, 11, 53}));
  EXPECT_EQ(std::vector<uint8_t>(ans.begin() + 16, ans.begin() + 20), (std::vector<uint8_t>{10, 8, 0, 2}));
  EXPECT_EQ((ans[20] << 8) | ans[21], 53);
  EXPECT_EQ((ans[22] << 8) | ans[23], 50000);
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, ans.data() + 28, ans.size() - 28), LDNS_STATUS_OK);
  // After a failed decode there is no packet to read; the EXPECT above has already failed the
  // test.
  if (!p) return d;
  EXPECT_TRUE(ldns_pkt_qr(p));
  // The id and the RD and CD flags must come back as DnsWire set them, while AA must stay clear.
  EXPECT_EQ(ldns_pkt_id(p), 0x1234);
  EXPECT_TRUE(ldns_pkt_rd(p));
  EXPECT_TRUE(ldns_pkt_cd(p));
  EXPECT_FALSE(ldns_pkt_aa(p));
  d.rcode = ldns_pkt_get_rcode(p);
  d.questions = ldns_pkt_qdcount(p);
  if (d.questions > 0) {
    // ldns_rdf2str allocates its result, so it is copied and then freed. The text ends in a dot,
    // as in "ads.example.".
    char* s = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)));
    d.question = s;
    free(s);
  }
  ldns_rr_list* an = ldns_pkt_answer(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(an); i++) {
    ldns_rr* rr = ldns_rr_list_rr(an, i);
    EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_A);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    char* addr = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    d.answers.push_back(std::string(owner) + " " + std::to_string(ldns_rr_ttl(rr)) + " " + addr);
    free(owner);
    free(addr);
  }
  // The record list belongs to the packet, so this comes after the last use of an; the strings in
  // d are copies.
  ldns_pkt_free(p);
  return d;
}

// Builds a filter with custom hosts and no list URLs, waits until it reports loaded, then adds
// blockList directly if there is one. An errs::Error is true when it holds an error, so
// EXPECT_FALSE means the list was accepted.
std::shared_ptr<DnsHandle> Filter(const std::vector<std::string>& hosts, const std::string& blockList = "") {
  auto h = DnsHandle::NewDnsHanld(hosts, {});
  EXPECT_TRUE(h->WaitLoaded(std::chrono::seconds(10)));
  if (!blockList.empty()) {
    EXPECT_FALSE(h->ParseBlockList(blockList));
  }
  return h;
}

// Mixes the accepted rule forms with lines that have no effect: a comment, a broken expression, a
// hosts line with a third field, lone delimiters and blanks. Filter expects the whole list to
// parse without an error, so such lines must be skipped and not fail the rest.
const char* kList =
    "# comment\n"
    "||ads.example^\n"
    "|track.example|\n"
    "|TRACK2.Example|\n"
    "/^tr[0-9]+\\./\n"
    "/([unclosed/\n"
    "0.0.0.0 tracker.example\n"
    "0.0.0.0 three.example extra\n"
    "|\n"
    "/\n"
    "  \t  \n";

// Sends one A query per row and compares the complete answer. The rows show where matching stops:
// "||ads.example^" covers x.ads.example but not bads.example, "|track.example|" covers no
// subdomain, and "*.corp.example" covers x.y.corp.example but not corp.example.
TEST(DnsFilter, AnswersTable) {
  auto h = Filter({"1.2.3.4 a.example,b.example", "5.6.7.8 ads.example", "9.9.9.9 *.corp.example",
                   "short-line-ignored", "#7.7.7.7 hash.example"},
                  kList);
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // empty: no answer at all
  } cases[] = {
      {"a.example.", {"a.example. 60 1.2.3.4"}},
      {"b.example", {"b.example. 60 1.2.3.4"}},
      {"A.Example.", {"A.Example. 60 1.2.3.4"}},
      {"x.y.corp.example.", {"x.y.corp.example. 60 9.9.9.9"}},
      {"corp.example.", {}},
      {"hash.example.", {}},                          // "#7.7.7.7" is read as an address, not IPv4: no answer
      {"ads.example.", {"ads.example. 60 5.6.7.8"}},  // custom host beats the block list
      {"x.ads.example.", {"x.ads.example. 60 0.0.0.0"}},
      {"X.Ads.Example.", {"X.Ads.Example. 60 0.0.0.0"}},
      {"bads.example.", {}},
      {"track.example.", {"track.example. 60 0.0.0.0"}},
      {"a.track.example.", {}},
      {"track2.example.", {"track2.example. 60 0.0.0.0"}},
      {"tr42.example.", {"tr42.example. 60 0.0.0.0"}},
      {"TR42.example.", {"TR42.example. 60 0.0.0.0"}},
      {"xtr42.example.", {}},
      {"tracker.example.", {"tracker.example. 60 0.0.0.0"}},
      {"three.example.", {}},
      {"other.example.", {}},
  };
  for (const auto& c : cases) {
    auto ans = h->Handle(Packet(DnsWire({{c.name}})));
    if (c.answers.empty()) {
      // A name without a match gives no packet at all, not an empty or negative answer.
      EXPECT_FALSE(ans.has_value()) << c.name;
      continue;
    }
    // ASSERT and not EXPECT, because the next step dereferences the optional; a miss ends the test
    // here.
    ASSERT_TRUE(ans.has_value()) << c.name;
    auto d = Check(*ans);
    EXPECT_EQ(d.rcode, LDNS_RCODE_NOERROR);
    EXPECT_EQ(d.questions, 1u);
    // The record's owner repeats the letter case of the query, although matching ignores case.
    EXPECT_THAT(d.answers, ::testing::ElementsAreArray(c.answers)) << c.name;
  }
}

// Covers what the table leaves out: a type other than A, several questions in one message, IP
// options and cut-off packets.
TEST(DnsFilter, QuestionsTypesAndFraming) {
  auto h = Filter({"1.2.3.4 a.example"}, "||ads.example^\n");
  // Non-A query for a matched name: empty NOERROR answer with its question.
  auto aaaa = h->Handle(Packet(DnsWire({{"ads.example.", LDNS_RR_TYPE_AAAA}})));
  ASSERT_TRUE(aaaa);
  auto d = Check(*aaaa);
  EXPECT_EQ(d.rcode, LDNS_RCODE_NOERROR);
  EXPECT_EQ(d.question, "ads.example.");
  EXPECT_TRUE(d.answers.empty());

  // Two questions, both matched: one question, two records.
  auto two = h->Handle(Packet(DnsWire({{"x.ads.example."}, {"a.example."}})));
  ASSERT_TRUE(two);
  d = Check(*two);
  EXPECT_EQ(d.questions, 1u);
  // The records follow the order of the questions, and each name is looked up by itself: the first
  // hits the block list, the second the custom host.
  EXPECT_THAT(d.answers, ::testing::ElementsAre("x.ads.example. 60 0.0.0.0", "a.example. 60 1.2.3.4"));

  // The UDP header is found through the IHL field.
  auto withOptions = h->Handle(Packet(DnsWire({{"a.example."}}), true));
  ASSERT_TRUE(withOptions);
  EXPECT_THAT(Check(*withOptions).answers, ::testing::ElementsAre("a.example. 60 1.2.3.4"));

  // Truncated messages get no answer, at every cut.
  auto full = Packet(DnsWire({{"a.example."}}));
  // Cuts run from the bare IP header to one byte short of the whole. The message is 12 header
  // bytes plus 15 for the question, so the packet has 20 + 8 + 27 = 55 bytes and the cuts are 20
  // to 54.
  for (size_t cut = 20; cut < full.size(); cut++) {
    std::vector<uint8_t> part(full.begin(), full.begin() + cut);
    // The IP total length is rewritten to fit the cut, so a mismatch there cannot be what stops
    // the answer. The UDP length keeps its full value.
    part[2] = static_cast<uint8_t>(cut >> 8);
    part[3] = static_cast<uint8_t>(cut);
    EXPECT_FALSE(h->Handle(part).has_value()) << cut;
  }
}

// Bounded random inputs around a real query: nothing may crash or read out
// of bounds (this runs under ASan too).
TEST(DnsFilter, RandomInputsNeverCrash) {
  // A plain host, a wildcard host, a suffix rule and an expression are all loaded, so damaged
  // names that still decode can reach each kind of matching.
  auto h = Filter({"1.2.3.4 a.example,*.w.example"}, "||ads.example^\n/a+b/\n");
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto base = Packet(DnsWire({{"a.example."}, {"x.ads.example."}}));
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> p = base;
    int flips = 1 + rng() % 8;
    // Overwrites one to eight bytes at random places; the same place may be hit twice.
    for (int f = 0; f < flips; f++) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    // About a quarter of the packets are also shortened, possibly to nothing.
    if (rng() % 4 == 0) p.resize(rng() % (p.size() + 1));
    // About one in eight is replaced by pure noise of 0 to 599 bytes.
    if (rng() % 8 == 0) {
      p.resize(rng() % 600);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    (void)h->Handle(p);
    // Feeds the decoder directly, so inputs that fail the framing checks still exercise it. The
    // size test keeps subspan within its precondition and leaves at least one byte.
    if (p.size() > 28) (void)utils::DecodeDnsQuery(std::span<const uint8_t>(p).subspan(28));
  }
  // Compression pointer loops are rejected.
  std::vector<uint8_t> loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  // The header takes 12 bytes and announces one question, whose name is the pointer c0 0c: offset
  // 12, which is the pointer itself.
  EXPECT_FALSE(utils::DecodeDnsQuery(loop).ok());
}

// Resident memory of this process in KiB, read from the VmRSS line. stol skips the blanks before
// the number and stops at the unit. Without such a line the result is -1.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Makes n distinct expression rules, /0x/, /1x/ and so on, after the text in extra. A rule matches
// anywhere in a name, so /1499x/ matches a1499x.example but not x1499.example.
std::string Numbered(size_t n, const std::string& extra = "") {
  std::string list = extra;
  for (size_t i = 0; i < n; ++i) list += "/" + std::to_string(i) + "x/\n";
  return list;
}

// Expression rules are bounded in number, text and compiled size for the
// whole filter; a list past a bound is refused whole, with the bound named,
// after one read of its text. Within the bounds, all of them are matched
// together.
TEST(DnsFilter, ExpressionRulesAreBoundedAndMatchedTogether) {
  // These 1500 expressions leave room for 500 more under the bound of 2000. The exact rule at the
  // front is not an expression and takes no room.
  auto h = Filter({}, "|first.example|\n" + Numbered(1500));
  // Each list opens with the valid rule for in-refused.example. If a refused list were applied up
  // to the point of refusal, that name would be blocked.
  struct Case {
    const char* what;
    std::string list;
    const char* err;
  } cases[] = {
      {"200,000 rules", Numbered(200000, "|in-refused.example|\n"),
       "block list refused: more than 2000 expression rules"},
      {"600 more rules", Numbered(600, "|in-refused.example|\n"),
       "block list refused: more than 2000 expression rules"},
      {"long texts",
       "|in-refused.example|\n" +
           [] {
             std::string l;
             // 100 rules of 1401 or 1402 characters make 140,190 bytes. That passes the text bound
             // of 131,072 while the number of rules stays far below its own bound.
             for (int i = 0; i < 100; ++i) l += "/" + std::to_string(i) + std::string(1400, 'y') + "/\n";
             return l;
           }(),
       "block list refused: expression rules longer than 131072 bytes together"},
      {"too large compiled",
       "|in-refused.example|\n" +
           [] {
             std::string l;
             // The texts are short and 1500 + 400 rules stay under 2000, but each repeats a
             // character class 1000 times, so the compiled size is the bound that gives way.
             for (int i = 0; i < 400; ++i) l += "/" + std::to_string(i) + "[a-z0-9]{1000}/\n";
             return l;
           }(),
       "block list refused: expression rules need more than 8 MiB compiled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long before = RssKiB();
    // clock() counts CPU time of the process, not elapsed time. The figure is printed for reading;
    // the test sets no limit on it.
    std::clock_t c0 = std::clock();
    errs::Error err = h->ParseBlockList(c.list);
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    long grown = RssKiB() - before;
    std::printf("%s (%zu bytes): refused in %.3f s CPU, RSS +%ld KiB\n", c.what, c.list.size(), cpu, grown);
    EXPECT_EQ(err.Text(), c.err);
    // The growth is in KiB, so the limit is 64 MiB.
    EXPECT_LT(grown, 64 * 1024);
    EXPECT_FALSE(h->IsBlockedDomain("in-refused.example"));  // nothing of a refused list
  }
  // The earlier list still holds, expressions and all, and one more list
  // up to the bound comes into force.
  EXPECT_TRUE(h->IsBlockedDomain("first.example"));
  EXPECT_TRUE(h->IsBlockedDomain("a1499x.example"));
  EXPECT_FALSE(h->IsBlockedDomain("x1499.example"));
  // With the late rule, the broken one and 498 numbered ones, the list has 500 expression lines,
  // which brings the filter to exactly 2000 with the earlier 1500. The broken expression must not
  // make the list fail.
  EXPECT_FALSE(h->ParseBlockList("/^late[0-9]+\\./\n/([bad/\n" + Numbered(498)));
  EXPECT_TRUE(h->IsBlockedDomain("late7.example"));
  EXPECT_TRUE(h->IsBlockedDomain("LATE7.example"));
  EXPECT_FALSE(h->IsBlockedDomain("xlate7.example"));
  EXPECT_FALSE(h->IsBlockedDomain("plain.example"));
  // 2,000 expressions: each query is one pass over the name.
  std::clock_t c0 = std::clock();
  // A name that matches nothing cannot end the search early, so it shows the full cost of a query.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(h->IsBlockedDomain("www.nothing-matches.example"));
  // Total seconds over 1000 queries, times 1e3, is microseconds per query: 0.02 s in total would
  // print 20.0.
  std::printf("a query against %d expressions: %.1f us CPU\n", 2000,
              double(std::clock() - c0) / CLOCKS_PER_SEC * 1e3);
}

// A tiny HTTP server on loopback with one behaviour per path.
class ListServer {
 public:
  // Binds to port 0 so the kernel picks a free port, and reads the number back for Url. Listening
  // starts before the constructor returns, so a client may connect at once. The thread comes last
  // because Serve uses fd_.
  ListServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 16);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~ListServer() {
    // The order matters: stop_ ends the waiting loops in Answer, shutdown wakes the thread blocked
    // in accept, and the join makes sure no further answer is started before the wait for the
    // running ones.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
    answers_.Wait();  // an answer in progress still reads stop_
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Set by the /stall path and polled by the test: first when the request has arrived, then when
  // the client has gone while the server was still running.
  std::atomic<bool> stalled_{false}, stall_closed_{false};

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      // A failed accept ends the loop; this is how the destructor's shutdown gets the thread out.
      if (c < 0) return;
      answers_.Go([this, c] { Answer(c); });
    }
  }
  // Handles one request and owns c, which it closes at the end. The request line is expected in
  // the first recv.
  void Answer(int c) {
    char buf[4096];
    ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    std::string req(buf, n > 0 ? size_t(n) : 0);
    // Takes the text between "GET " and the next space: in "GET /good HTTP/1.1" that space is at
    // 9, so 9 - 4 = 5 characters give "/good".
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    auto send200 = [&](const std::string& body) {
      std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // MSG_NOSIGNAL turns a write to a client that has already gone into an error return; a
      // SIGPIPE would end the test program.
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
    };
    if (path == "/good") {
      send200("||good-ads.example^\n0.0.0.0 hosts.example\n");
    } else if (path == "/moved") {
      std::string r = "HTTP/1.1 302 Found\r\nLocation: /good2\r\nContent-Length: 0\r\n\r\n";
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
    } else if (path == "/good2") {
      send200("|moved.example|\n");
    } else if (path == "/longline") {
      // A line of 70 KiB between two rules: the reader must fail on it with the first rule already
      // taken and the last one not reached.
      send200("|before.example|\n" + std::string(70 * 1024, 'x') + "\n|after.example|\n");
    } else if (path == "/expressions") {
      send200(Numbered(3000, "|in-refused.example|\n"));
    } else if (path == "/huge") {
      // Twice the 1 MiB that the test allows for one download.
      send200(std::string(2 * 1024 * 1024, '#'));
    } else if (path == "/stall") {
      // Answers nothing and waits for the client to go. The end of the
      // stream sets no errno: an EAGAIN left by an earlier tick must not
      // turn it into one more tick.
      stalled_ = true;
      // The 50 ms receive timeout lets the loop look at stop_ regularly, so the destructor is not
      // held up by a silent client.
      timeval tick{0, 50 * 1000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      char more;
      while (!stop_) {
        ssize_t got = recv(c, &more, 1, 0);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        break;  // closed or reset by the client
      }
      // Stays false when the loop ended because the server is stopping, so it tells only of a
      // client that left by itself.
      stall_closed_ = !stop_;
    } else if (path == "/slow") {
      // Promises 100 bytes and sends 5, then holds the connection for up to 100 x 50 ms = 5 s,
      // well past the 1.5 s limit of the test.
      std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n|slow";
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 100 && !stop_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  utils::WaitGroup answers_;
};

// Loads eleven URLs in one filter, the failing ones mixed with good ones, and checks that each
// failure is logged with its URL and does not keep later lists from loading.
TEST(DnsFilter, BlockListsFromLoopbackServer) {
  ListServer srv;
  // A port nobody listens on: bind, read the port, close.
  int tmp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(tmp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  getsockname(tmp, reinterpret_cast<sockaddr*>(&a), &l);
  std::string gone = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/list";
  close(tmp);

  // Capture starts before the filter exists and ends after WaitLoaded, so the messages of the
  // whole load are in the log.
  testing::internal::CaptureStderr();
  // The slow list comes first and the good one last. That keeps the load busy while the early
  // queries below run, and puts /good behind all the failures.
  auto h = DnsHandle::NewDnsHanld(
      {"1.2.3.4 custom.example"},
      {srv.Url("/slow"), srv.Url("/missing"), srv.Url("/huge"), gone, "ftp://127.0.0.1/list",
       "http://127.0.0.1:35999/", "http://LOCALHOST:35999/x", srv.Url("/longline"), srv.Url("/expressions"),
       srv.Url("/moved"), srv.Url("/good")},
      utils::BlockListLimits{std::chrono::milliseconds(1500), 1024 * 1024});
  // While the slow list downloads, queries are answered without waiting.
  auto early = h->Handle(Packet(DnsWire({{"custom.example."}})));
  ASSERT_TRUE(early);
  // The rule for this name is in /good, which is not loaded yet, so there is no answer at this
  // moment; the same name is blocked further down.
  EXPECT_FALSE(h->Handle(Packet(DnsWire({{"x.good-ads.example."}}))));
  ASSERT_TRUE(h->WaitLoaded(std::chrono::seconds(60)));
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_THAT(
      log, ::testing::HasSubstr("Failed to load from URL " + srv.Url("/slow") + ": failed to fetch URL: "));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL " + srv.Url("/missing") +
                                        ": non-200 status code: 404"));
  EXPECT_THAT(
      log, ::testing::HasSubstr("Failed to load from URL " + srv.Url("/huge") + ": failed to fetch URL: "));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL " + gone + ": failed to fetch URL: "));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL ftp://127.0.0.1/list: unsupported URL"));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL http://127.0.0.1:35999/: refusing"));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL http://LOCALHOST:35999/x: refusing"));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL " + srv.Url("/longline") +
                                        ": failed to parse domain list: token too long"));
  EXPECT_THAT(log, ::testing::HasSubstr("Failed to load from URL " + srv.Url("/expressions") +
                                        ": block list refused: more than 2000 expression rules"));

  EXPECT_TRUE(h->IsBlockedDomain("x.good-ads.example"));
  EXPECT_EQ(h->MatchRule("hosts.example."), "0.0.0.0");
  EXPECT_TRUE(h->IsBlockedDomain("moved.example"));   // after a redirect
  EXPECT_TRUE(h->IsBlockedDomain("before.example"));  // rules before the error stay
  EXPECT_FALSE(h->IsBlockedDomain("after.example"));
  // The download broke off after "|slow", and nothing of the partial body may become a rule.
  EXPECT_FALSE(h->IsBlockedDomain("slow"));
  EXPECT_FALSE(h->IsBlockedDomain("in-refused.example"));
}

// Dropping the filter ends a download in progress: nothing it started
// goes on using the network once its owner is gone.
TEST(DnsFilter, DroppingTheFilterStopsItsDownload) {
  // Declared before the filter, so the server is still there to see the connection close.
  ListServer srv;
  // The two-minute limit is far longer than the waits below, so a close seen in time comes from
  // dropping the filter and not from the limit.
  auto h = DnsHandle::NewDnsHanld({}, {srv.Url("/stall"), srv.Url("/good")},
                                  utils::BlockListLimits{std::chrono::minutes(2), 1024 * 1024});
  for (int i = 0; i < 1000 && !srv.stalled_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without a request known to be in progress, the reset could come before the download began and
  // the test would show nothing.
  ASSERT_TRUE(srv.stalled_);
  // Releases the test's reference, the only one it holds; the poll below then gives the connection
  // up to 1000 x 10 ms = 10 s to close.
  h.reset();
  for (int i = 0; i < 1000 && !srv.stall_closed_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(srv.stall_closed_) << "the download outlived the filter";
}

}  // namespace
