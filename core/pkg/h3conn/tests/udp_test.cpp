// The HTTP/3 client's batched datagrams over real loopback sockets: what one
// segmented send carries arrives as the same datagrams, whole and in order,
// whether the receiver takes them one by one or coalesced, and a socket
// that refuses segmentation still gets every datagram out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/h3conn/udp.h"

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in Loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Two non-blocking UDP sockets on 127.0.0.1 connected to each other.
void Pair(Fd& a, Fd& b) {
  a.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  b.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  sockaddr_in sa = Loopback(), sb = Loopback();
  socklen_t l = sizeof(sa);
  ASSERT_EQ(bind(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(bind(b.fd, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)), 0);
  ASSERT_EQ(getsockname(a.fd, reinterpret_cast<sockaddr*>(&sa), &l), 0);
  ASSERT_EQ(getsockname(b.fd, reinterpret_cast<sockaddr*>(&sb), &l), 0);
  ASSERT_EQ(connect(a.fd, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)), 0);
  ASSERT_EQ(connect(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  int big = 4 << 20;
  setsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
}

// Datagram i: its number, then bytes that differ per datagram and position.
std::string Datagram(size_t i, size_t len) {
  std::string d(len, '\0');
  for (size_t j = 0; j < len; ++j) d[j] = static_cast<char>(i * 31 + j * 7);
  if (len >= 2) {
    d[0] = static_cast<char>(i >> 8);
    d[1] = static_cast<char>(i);
  }
  return d;
}

bool KernelSegments() {
  Fd f;
  f.fd = socket(AF_INET, SOCK_DGRAM, 0);
  int zero = 0;
  return setsockopt(f.fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
}

TEST(H3Datagrams, BatchArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t seg, count, last;  // count datagrams of seg bytes, then one of last bytes (0: none)
    bool refuse;              // the sending socket cannot segment (checksums off)
    bool coalesce;            // the receiver takes runs of datagrams
  } cases[] = {
      {"more than one send holds, receiver one by one", 1200, 64, 0, false, false},
      {"full batch, receiver coalesced", 1200, 54, 0, false, true},
      {"short last datagram, coalesced", 1452, 40, 333, false, true},
      {"one datagram", 1452, 1, 0, false, true},
      {"refused, one by one", 1200, 20, 77, true, false},
      {"refused, coalescing receiver", 1200, 20, 77, true, true},
  };
  const bool kernel_segments = KernelSegments();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd tx, rx;
    Pair(tx, rx);
    if (c.refuse) {
      int one = 1;  // the kernel will not segment without UDP checksums
      ASSERT_EQ(setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one)), 0);
    }
    std::vector<std::string> want;
    std::string batch;
    for (size_t i = 0; i < c.count; ++i) want.push_back(Datagram(i, c.seg));
    if (c.last) want.push_back(Datagram(c.count, c.last));
    for (auto& d : want) batch += d;

    std::optional<h3conn::DatagramSocket> receiver;
    if (c.coalesce) receiver.emplace(rx.fd);  // before the send: it decides how datagrams queue
    h3conn::DatagramSocket sender(tx.fd);
    ASSERT_EQ(sender.Send(reinterpret_cast<const uint8_t*>(batch.data()), batch.size(), c.seg), "");
    if (c.refuse) {
      EXPECT_FALSE(sender.segmenting());
    } else if (kernel_segments) {
      EXPECT_TRUE(sender.segmenting());
    }

    std::vector<std::string> got;
    size_t reads = 0;
    std::vector<uint8_t> buf(h3conn::DatagramSocket::kMaxRead);
    if (c.coalesce) {
      while (got.size() < want.size()) {
        pollfd p{rx.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "got " << got.size() << " of " << want.size();
        size_t seg = 0;
        ssize_t n = receiver->Receive(buf.data(), &seg);
        ASSERT_GT(n, 0);
        ASSERT_GT(seg, 0u);
        ++reads;
        for (size_t off = 0; off < static_cast<size_t>(n); off += seg)
          got.emplace_back(reinterpret_cast<char*>(buf.data()) + off,
                           std::min(seg, static_cast<size_t>(n) - off));
      }
      // One segmented send reaches a coalescing receiver as one run.
      if (!c.refuse && kernel_segments && receiver->coalescing()) {
        EXPECT_EQ(reads, 1u);
      }
    } else {
      while (got.size() < want.size()) {
        pollfd p{rx.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "got " << got.size() << " of " << want.size();
        ssize_t n = recv(rx.fd, buf.data(), buf.size(), 0);
        ASSERT_GE(n, 0);
        got.emplace_back(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      }
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "datagram " << i;
  }
}

TEST(H3Datagrams, SendErrorsAreReported) {
  // A socket that is not connected has nowhere to send: an error, not success.
  Fd f;
  f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(f.fd, 0);
  h3conn::DatagramSocket s(f.fd);
  std::string batch(3 * 1200, 'x');
  EXPECT_NE(s.Send(reinterpret_cast<const uint8_t*>(batch.data()), batch.size(), 1200), "");
  EXPECT_NE(s.Send(reinterpret_cast<const uint8_t*>(batch.data()), 1200, 1200), "");
  // Nothing waiting is no datagram and no error.
  std::vector<uint8_t> buf(h3conn::DatagramSocket::kMaxRead);
  size_t seg = 0;
  EXPECT_EQ(s.Receive(buf.data(), &seg), 0);
}

}  // namespace
