// SOCKS5 client bytes against a scripted peer: the peer's replies are queued
// on a socket pair before the handshake, and everything the client sent is
// read back after it.
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/socks5client/socks5.h"
#include "thread_wait.h"

using namespace socks5tun;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Joins the parts in list order with nothing between them, so a whole proxy script or a whole
// client transcript can be written as one expression.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the username/password request: version 1, then each text behind a one-byte length. "user"
// and "pass" give 1, 4, 'u' 's' 'e' 'r', 4, 'p' 'a' 's' 's', 11 bytes in all. The lengths are cut
// to 8 bits, so neither text may be longer than 255 bytes here.
Bytes AuthReq(const std::string& u, const std::string& p) {
  Bytes b{1, uint8_t(u.size())};
  b.insert(b.end(), u.begin(), u.end());
  b.push_back(uint8_t(p.size()));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Owns both ends of a connected stream and closes them at scope end. A new Pair for each table row
// means no bytes are left over from the row before.
struct Pair {
  int client = -1, peer = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = sv[0];
    peer = sv[1];
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (peer >= 0) close(peer);
  }
  // Runs before the handshake and on the same thread, so the script has to fit in the socket
  // buffer: nobody reads the other end yet, and a full buffer would block this write.
  void Script(const Bytes& b, bool thenEof) {
    if (!b.empty()) {
      EXPECT_EQ(write(peer, b.data(), b.size()), ssize_t(b.size()));
    }
    // Ends only the peer's sending side. The client reads the queued bytes and then end of file,
    // while its own writes still arrive and can be checked by Sent.
    if (thenEof) shutdown(peer, SHUT_WR);
  }
  Bytes Sent() {
    // Without this, the rows in which the client must send nothing would block in read. Now the
    // read fails at once and the result is an empty vector.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    Bytes out(4096);
    // One read is enough because the handshake has already returned. The longest transcript in the
    // table is 3 + 262 + 10 = 275 bytes, well under 4096.
    ssize_t n = read(peer, out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
};

// Offers a single method, 2 (username/password). No-auth is not on offer, which is why a proxy
// that picks 0 is an error in the table.
const Bytes kGreet{5, 1, 2};
const Bytes kMethodOk{5, 2};
// The username/password exchange carries its own version byte, 1, not the 5 of the surrounding
// protocol.
const Bytes kAuthOk{1, 0};
const Bytes kConnect10{5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xBB};  // CONNECT 10.0.0.1:443
const Bytes kReplyV4{5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90};

TEST(Socks5Handshake, ByteTable) {
  const std::string u = "user", p = "pass";
  const Bytes auth = AuthReq(u, p);
  // A name address puts a length byte after type 3. Here that makes 1 + 1 + 10 + 2 = 14 bytes of
  // bound address.
  const Bytes name10 = {5, 0, 0, 3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, 80};
  struct Case {
    const char* name;
    std::string user, pass;
    Bytes peer;       // everything the proxy answers
    // Several failing scripts stop early with the proxy still open. The client must decide from
    // those bytes alone: if it waited for more, the row would end in a timeout text instead of the
    // expected one.
    bool eof;         // proxy closes after its answer
    std::string err;  // "" = success
    // On failure this shows where the client stopped. kGreet alone means the credentials were not
    // sent after a bad method reply; an empty value means they were refused before the first byte
    // went out.
    Bytes sent;       // what the client must have written
    // Counted from the address type byte through the port: 7 for IPv4, 1 + 16 + 2 = 19 for IPv6.
    size_t boundLen;  // on success
  } cases[] = {
      {"connect v4", u, p, Cat({kMethodOk, kAuthOk, kReplyV4}), false, "", Cat({kGreet, auth, kConnect10}),
       7},
      {"bound name of 10 bytes", u, p, Cat({kMethodOk, kAuthOk, name10}), false, "",
       Cat({kGreet, auth, kConnect10}), 14},
      {"bound v6", u, p, Cat({kMethodOk, kAuthOk, Bytes{5, 0, 0, 4}, Bytes(16, 0), Bytes{0, 53}}), false, "",
       Cat({kGreet, auth, kConnect10}), 19},
      {"auth answered with 05 00", u, p, Cat({kMethodOk, Bytes{5, 0}, kReplyV4}), false, "",
       Cat({kGreet, auth, kConnect10}), 7},
      {"user of 255", std::string(255, 'u'), p, Cat({kMethodOk, kAuthOk, kReplyV4}), false, "",
       Cat({kGreet, AuthReq(std::string(255, 'u'), p), kConnect10}), 7},
      {"user of 256", std::string(256, 'u'), p, {}, false, "socks5 auth username/password too long", {}, 0},
      {"password too long",
       u,
       std::string(256, 'p'),
       {},
       false,
       "socks5 auth username/password too long",
       {},
       0},
      {"blank password", u, "   ", {}, false, "socks5 username and password are required", {}, 0},
      {"empty user", "", p, {}, false, "socks5 username and password are required", {}, 0},
      {"method version", u, p, {4, 2}, false, "socks5 version error", kGreet, 0},
      {"no-auth chosen",
       u,
       p,
       {5, 0},
       false,
       "socks5 server selected no-auth but credentials are required",
       kGreet,
       0},
      {"no acceptable", u, p, {5, 0xFF}, false, "socks5 no acceptable auth method", kGreet, 0},
      {"gssapi chosen", u, p, {5, 1}, false, "socks5 no acceptable auth method", kGreet, 0},
      {"auth failed", u, p, Cat({kMethodOk, Bytes{1, 1}}), false, "auth failed", Cat({kGreet, auth}), 0},
      {"reply version", u, p, Cat({kMethodOk, kAuthOk, Bytes{4, 0, 0}}), false, "socks5 reply version error",
       Cat({kGreet, auth, kConnect10}), 0},
      {"refused", u, p, Cat({kMethodOk, kAuthOk, Bytes{5, 5, 0}}), false, "SOCKS5 error: 5",
       Cat({kGreet, auth, kConnect10}), 0},
      {"bad bound type", u, p, Cat({kMethodOk, kAuthOk, Bytes{5, 0, 0, 7}}), false, "SOCKS5 error: 8",
       Cat({kGreet, auth, kConnect10}), 0},
      {"closed before method", u, p, {}, true, "EOF", kGreet, 0},
      {"short method reply", u, p, {5}, true, "unexpected EOF", kGreet, 0},
      {"short bound address", u, p, Cat({kMethodOk, kAuthOk, Bytes{5, 0, 0, 1, 127, 0}}), true,
       "unexpected EOF", Cat({kGreet, auth, kConnect10}), 0},
  };
  auto target = ParseAddr("10.0.0.1:443");
  // Must be fatal, since each row dereferences target.
  ASSERT_TRUE(target);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pr;
    pr.Script(c.peer, c.eof);
    auto r = clientHandshakeFd(pr.client, *target, kCmdConnect, c.user, c.pass, 2s);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->size(), c.boundLen);
    } else {
      ASSERT_FALSE(r);
      // Compared as exact text. "EOF" is for a close before the first byte of a reply, "unexpected
      // EOF" for one in the middle. Bound type 7 gives code 8 although the proxy's own reply code
      // was 0.
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_EQ(pr.Sent(), c.sent);
  }
}

// Nothing is scripted and the peer stays open, so neither data nor end of file can end the
// handshake, only its 300 ms limit.
TEST(Socks5Handshake, SilentProxyMeetsTheDeadline) {
  Pair pr;  // accepts, never answers
  auto t0 = std::chrono::steady_clock::now();
  auto r = clientHandshakeFd(pr.client, *ParseAddr("1.2.3.4:80"), kCmdConnect, "u", "p", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Socks5Addr, ParseAndText) {
  struct Case {
    const char* in;
    // Wire form: type, address, then the port with its high byte first, so 443 is 1, 0xBB. A valid
    // address is never empty, which leaves the empty value free to mean refusal.
    Bytes want;  // empty = refused
    // Can differ from the input: an IPv4-mapped IPv6 address is stored as type 1 and prints as
    // plain IPv4.
    const char* text;
  } cases[] = {
      {"10.0.0.1:443", {1, 10, 0, 0, 1, 1, 0xBB}, "10.0.0.1:443"},
      {"[::ffff:1.2.3.4]:53", {1, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53"},
      {"[2001:db8::1]:8080", Cat({Bytes{4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), Bytes{1, 0x1F, 0x90}}),
       "[2001:db8::1]:8080"},
      {"example.com:80",
       Cat({Bytes{3, 11}, Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, Bytes{0, 80}}),
       "example.com:80"},
      {"host:65536", {}, ""},
      {"host:", {}, ""},
      {"host:8x", {}, ""},
      {"nocolon", {}, ""},
      {"2001:db8::1:80", {}, ""},
      {"[::1:80", {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, c.want);
    EXPECT_EQ(AddrString(*a), c.text);
  }
  // The name length travels in one byte, so 255 is the longest name that can be encoded and 256
  // must be refused.
  EXPECT_TRUE(ParseAddr(std::string(255, 'n') + ":1"));
  EXPECT_FALSE(ParseAddr(std::string(256, 'n') + ":1"));
}

TEST(Socks5UDP, HeaderDecodeErrors) {
  struct Case {
    const char* name;
    // Two reserved bytes, fragment number, address type, address, port, payload. The name row
    // claims 20 bytes but carries two, so the decoder must check the length byte against the
    // packet size.
    Bytes pkt;
    const char* err;
  } cases[] = {
      {"short", {0, 0, 0, 1}, "insufficient length of packet"},
      {"rsv", {0, 1, 0, 1, 1, 2, 3, 4, 0, 53}, "reserved fields should be zero"},
      {"frag", {0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 'x'}, "discarding fragmented payload"},
      {"atyp", {0, 0, 0, 9, 1, 2, 3, 4, 0, 53}, "failed to read UDP header"},
      {"cut v4", {0, 0, 0, 1, 1, 2, 3}, "failed to read UDP header"},
      {"cut name", {0, 0, 0, 3, 20, 'a', 'b'}, "failed to read UDP header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = DecodeUDPHeader(c.pkt.data(), c.pkt.size());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.err);
  }
}

// Binds to port 0 so the system picks a free one, then reads the choice back into bound. The
// caller owns the returned descriptor.
int UdpSocket(sockaddr_storage* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: " << std::strerror(errno);
  socklen_t l = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &l);
  return fd;
}

// The relay side as a plain UDP socket: header bytes out, replies from the
// relay kept, strangers dropped, Close ends a blocked read.
TEST(Socks5UDP, EndpointAgainstScriptedRelay) {
  sockaddr_storage relayAddr{}, clientAddr{}, strangerAddr{};
  int relay = UdpSocket(&relayAddr);
  int stranger = UdpSocket(&strangerAddr);
  int cl = UdpSocket(&clientAddr);
  int ctl[2];
  // Stands in for the TCP control connection. conn gets ctl[0]; the test keeps ctl[1] to see when
  // the other end is closed.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
  socksUDPConn conn(cl, ctl[0], *ParseAddr("1.2.3.4:53"), relayAddr);

  const uint8_t payload[3] = {'a', 'b', 'c'};
  ASSERT_TRUE(conn.WriteTo(payload, 3));
  uint8_t got[64];
  ssize_t n = recv(relay, got, sizeof got, 0);
  // Ten header bytes, with port 53 as 0, 0x35, then the payload. The target is the one given to
  // the constructor.
  EXPECT_EQ(Bytes(got, got + n), (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35, 'a', 'b', 'c'}));
  // This overload names a target for one datagram, and the header must carry that one instead of
  // the default.
  ASSERT_TRUE(conn.WriteTo(payload, 1, *ParseAddr("5.6.7.8:123")));
  n = recv(relay, got, sizeof got, 0);
  EXPECT_EQ(Bytes(got, got + n), (Bytes{0, 0, 0, 1, 5, 6, 7, 8, 0, 123, 'a'}));

  auto sendFrom = [&](int fd, const Bytes& b) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
  };
  // Sent first so that it is first in the queue. The single ReadFrom below must skip it and go on
  // to the relay's datagram.
  sendFrom(stranger, {0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'z'});      // not the relay: dropped
  sendFrom(relay, {0, 0, 0, 1, 5, 6, 7, 8, 0, 123, 'o', 'k'});  // real source kept
  uint8_t buf[16];
  auto d = conn.ReadFrom(buf, sizeof buf, 2000ms);
  ASSERT_TRUE(d) << d.error().Text();
  // n counts the payload only: the 12-byte datagram less its 10-byte header leaves 2.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), d->n), "ok");
  EXPECT_EQ(AddrString(d->from), "5.6.7.8:123");

  // The third byte is a nonzero fragment number. Unlike a stranger's datagram, this ends the call
  // with an error.
  sendFrom(relay, {0, 0, 1, 1, 5, 6, 7, 8, 0, 123, 'f'});
  d = conn.ReadFrom(buf, sizeof buf, 2000ms);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "discarding fragmented payload");

  // The failed read has consumed the fragment, so nothing is queued and only the limit can end
  // this call.
  d = conn.ReadFrom(buf, sizeof buf, 100ms);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "i/o timeout");

  // Close must wake a reader that already sleeps in poll, not only one that
  // comes late and sees the closed flag.
  std::atomic<pid_t> readerTid{0};
  // A future can be waited on with a limit, which join cannot. It carries true when the read ended
  // in an error.
  std::promise<bool> readerFailed;
  auto readerEnded = readerFailed.get_future();
  std::thread reader([&] {
    // Published before the read so the main thread can watch this very thread go to sleep.
    readerTid = gettid();
    readerFailed.set_value(!conn.ReadFrom(buf, sizeof buf));
  });
  while (readerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(brimo_gtest::WaitUntilInPoll(readerTid, 10s)) << "the reader never blocked";
  EXPECT_FALSE(conn.Close());
  bool ended = readerEnded.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Close left the blocked reader waiting";
  // If Close did not wake the reader, this datagram does. Otherwise join would hang the whole test
  // run instead of reporting the failure.
  if (!ended) sendFrom(relay, {0, 0, 0, 1, 5, 6, 7, 8, 0, 123, 'x'});  // let it go
  reader.join();
  EXPECT_TRUE(readerEnded.get()) << "the read ended without an error";
  EXPECT_FALSE(conn.Close());  // twice is harmless
  char c;
  // End of file on the kept end proves that ctl[0] is closed, so the test must not close it again
  // below.
  EXPECT_EQ(read(ctl[1], &c, 1), 0);  // the control connection went with it
  close(ctl[1]);
  close(relay);
  close(stranger);
}

TEST(Socks5Relay, UnspecifiedBoundMeansTheProxy) {
  sockaddr_storage proxy{};
  auto* p = reinterpret_cast<sockaddr_in*>(&proxy);
  p->sin_family = AF_INET;
  p->sin_addr.s_addr = htonl(0x7f000002);
  p->sin_port = htons(1080);
  auto r = RelayAddress(*ParseAddr("0.0.0.0:4000"), proxy);
  ASSERT_TRUE(r);
  EXPECT_EQ(AddrString(AddrFromSockaddr(*r)), "127.0.0.2:4000");
  // A concrete bound address is used as it stands, even when it differs from the proxy's.
  r = RelayAddress(*ParseAddr("127.0.0.9:4001"), proxy);
  ASSERT_TRUE(r);
  EXPECT_EQ(AddrString(AddrFromSockaddr(*r)), "127.0.0.9:4001");
}

}  // namespace
