// The connection layer with the host's real TCP/IP stack as the client: the
// test moves into a private network namespace, routes a test network into
// a TUN device and feeds the device's packets to the stack.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brimo_gtest.h"

#include "lwip/netstack.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/lifecycle/wait_group.h"
#include "netns.h"

namespace {

std::string g_skip;
int g_tun = -1;
std::atomic<bool> g_stop{false};
// When set, the pump loses every g_loseEvery-th TCP segment with data from
// the host, as a lossy link would.
std::atomic<int> g_loseEvery{0};
std::atomic<uint64_t> g_lost{0}, g_acksOut{0};

bool TcpData(const uint8_t* p, size_t n) {
  if (n < 40 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return false;
  size_t ihl = 4 * size_t(p[0] & 0xf);
  return ihl + 20 <= n && n > ihl + 4 * size_t(p[ihl + 12] >> 4);
}

// Reads the TUN device into the stack until the test ends.
void PumpTun(std::shared_ptr<netstack::Stack> st) {
  std::vector<uint8_t> buf(65536);
  uint64_t segments = 0;
  while (!g_stop) {
    struct pollfd p {
      g_tun, POLLIN, 0
    };
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(g_tun, buf.data(), buf.size());
    if (n <= 0) continue;
    int every = g_loseEvery.load();
    if (every > 0 && TcpData(buf.data(), size_t(n)) && ++segments % uint64_t(every) == 0) {
      g_lost++;
      continue;
    }
    (void)st->Write(std::span<const uint8_t>(buf.data(), size_t(n)));
  }
}

// synRetries: how often the host sends its SYN again before it gives up
// (0: the system's own, about two minutes).
int Dial(const char* ip, uint16_t port, int synRetries = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (synRetries > 0) setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &synRetries, sizeof synRetries);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The window the stack last offered to this host socket.
int64_t OfferedWindow(int fd) {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0) return -1;
  return ti.tcpi_snd_wnd;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// Sends all of data (until the peer stops taking it), then half-closes.
void SendAllThenClose(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  shutdown(fd, SHUT_WR);
}

// Everything a descriptor gives until its end or an error (nothing for -1).
std::vector<uint8_t> ReadToEnd(int fd) {
  std::vector<uint8_t> all;
  uint8_t buf[65536];
  while (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

utils::WaitGroup g_echoes;  // Echo's relays, each until its host closes

// Echoes until the host half-closes, then half-closes back.
errs::Error Echo(std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
  g_echoes.Go([c] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = c->Read(buf);
      if (!n.ok() || *n == 0) break;
      if (c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)c->CloseWrite();
    c->Close();
  });
  return {};
}

class NetstackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    netstack::RegisterOutputFn([](std::span<const uint8_t> p) {
      if (p.size() >= 40 && !TcpData(p.data(), p.size())) g_acksOut++;
      return static_cast<int>(write(g_tun, p.data(), p.size()));
    });
  }
};

TEST_F(NetstackTest, TcpEchoWithHalfCloseManyConnections) {
  std::atomic<int> seenTarget{0};
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint t) {
    if (t.IPString() == "198.51.100.7" && t.port == 7777) seenTarget++;
    return Echo(c, t);
  });
  constexpr int kConns = 40;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kConns; i++) {
    results.push_back(std::async(std::launch::async, [i] {
      int fd = Dial("198.51.100.7", 7777);
      if (fd < 0) return false;
      auto data = Pattern(i == 0 ? (4 << 20) : 20000 + i * 997, static_cast<uint8_t>(i));
      std::thread writer([&] { SendAllThenClose(fd, data); });
      std::vector<uint8_t> got;
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
      writer.join();
      close(fd);
      return got == data;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(seenTarget.load(), kConns);
}

// Every hole is told to the host with SACK blocks, so it resends just the
// lost segments at once: the stream keeps going instead of waiting for
// retransmission time-outs (200 ms or more each, 20 s and more for these).
TEST_F(NetstackTest, UploadOverALossyLinkCarriesEveryByteWithoutTimeouts) {
  auto got = std::make_shared<std::promise<std::vector<uint8_t>>>();
  auto reader = std::make_shared<utils::WaitGroup>();
  netstack::RegisterTcpHandler([got, reader](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    utils::WaitGroup::Go(reader, [c, got] {
      std::vector<uint8_t> all, buf(65536);
      for (;;) {
        auto n = c->Read(buf);
        if (!n.ok() || *n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      c->Close();
      got->set_value(std::move(all));
    });
    return errs::Error{};
  });
  int fd = Dial("198.51.100.8", 7000);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto data = Pattern(16 << 20, 5);
  g_lost = 0;
  g_acksOut = 0;
  g_loseEvery = 97;
  auto t0 = std::chrono::steady_clock::now();
  SendAllThenClose(fd, data);
  auto f = got->get_future();
  bool done = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_loseEvery = 0;
  tcp_info ti{};
  socklen_t tl = sizeof ti;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  close(fd);
  ASSERT_TRUE(done);
  reader->Wait();
  EXPECT_TRUE(f.get() == data);
  std::printf("%llu segments lost, %.2f s, %llu acknowledgements, %u segments sent again\n",
              static_cast<unsigned long long>(g_lost.load()), secs,
              static_cast<unsigned long long>(g_acksOut.load()), ti.tcpi_total_retrans);
  EXPECT_GT(g_lost.load(), 100u);
  EXPECT_LT(secs, 15.0);  // under sanitizers and load too; time-outs would take 24 s and more
}

TEST_F(NetstackTest, ConnectionsToMorePortsThanTheListenerPoolHoldsAreAccepted) {
  netstack::RegisterTcpHandler(Echo);
  // Each port takes a listener; past the pool's bound the longest idle one
  // makes room, and its port gets a new one when a connection comes again.
  auto once = [](uint16_t port) {
    int fd = Dial("198.51.100.7", port);
    if (fd < 0) return false;
    char c = 'x';
    bool ok = send(fd, &c, 1, MSG_NOSIGNAL) == 1 && recv(fd, &c, 1, 0) == 1 && c == 'x';
    close(fd);
    return ok;
  };
  constexpr uint16_t kFirst = 20000;
  constexpr int kPorts = 1100;  // lwipopts.h: MEMP_NUM_TCP_PCB_LISTEN 1024
  int failed = 0;
  for (int i = 0; i < kPorts; i++) failed += once(static_cast<uint16_t>(kFirst + i)) ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(once(kFirst));
  EXPECT_TRUE(once(kFirst + kPorts - 1));
}

TEST_F(NetstackTest, HandlerErrorResetsAndNewRegistrationReplacesOld) {
  netstack::RegisterTcpHandler(
      [](std::shared_ptr<netstack::TcpConn>, netstack::Endpoint) { return errs::Error("refused"); });
  // The stack completes the handshake before the handler runs, so the reset
  // comes after it; on a busy machine it can land before connect() wakes up,
  // which then reports it instead of the first read.
  int fd = Dial("198.51.100.9", 81);
  if (fd < 0) {
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  } else {
    char b;
    EXPECT_LT(recv(fd, &b, 1, 0), 0);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd);
  }

  netstack::RegisterTcpHandler(Echo);
  fd = Dial("198.51.100.9", 81);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(send(fd, "hi", 2, 0), 2);
  char got[2];
  ASSERT_EQ(recv(fd, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  close(fd);
  g_echoes.Wait();  // the relay ends with the host's close
}

// A handler that writes, closes and lets go while the host has not read
// yet: the stack sends the rest, then closes, with its own reference the
// last one.
TEST_F(NetstackTest, ClosedWithDataQueuedSendsItAllAfterTheHandlerLetsGo) {
  auto data = Pattern(2 << 20, 3);
  std::mutex mu;
  std::vector<std::thread> writers;
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    std::lock_guard lk(mu);
    writers.emplace_back([c = std::move(c), &data]() mutable {
      (void)c->Write(data);
      c->Close();
      c.reset();
    });
    return errs::Error();
  });
  for (int round = 0; round < 3; round++) {
    int fd = Dial("198.51.100.32", static_cast<uint16_t>(9300 + round));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close waits behind unsent data
    auto got = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  std::lock_guard lk(mu);
  for (auto& t : writers) t.join();
}

// The stack sends a connection's bytes to a socket by itself; a reader that
// lags makes it wait for room and go on, and the end of stream comes after
// the last byte.
TEST_F(NetstackTest, SinkCarriesEveryByteToASlowSocketThenTheEnd) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 16384;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::promise<bool> ended;
  auto endedF = ended.get_future();
  std::atomic<int> calls{0};
  std::shared_ptr<netstack::TcpConn> held;
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    held = c;
    c->SinkTo(sv[0], [&, fd = sv[0]](bool eof) {
      if (calls++ == 0) ended.set_value(eof);
      shutdown(fd, SHUT_WR);
    });
    return errs::Error();
  });
  int fd = Dial("198.51.100.30", 9000);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto data = Pattern(3 << 20, 9);
  std::thread writer([&] { SendAllThenClose(fd, data); });
  // The socket backs up before anything reads it.
  EXPECT_TRUE(WaitUntil([&] {
    struct pollfd p {
      sv[0], POLLOUT, 0
    };
    return poll(&p, 1, 0) == 0;
  }));
  auto got = ReadToEnd(sv[1]);
  writer.join();
  ASSERT_EQ(endedF.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(endedF.get());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(calls.load(), 1);
  held->Close();
  close(fd);
  close(sv[0]);
  close(sv[1]);
}

// The stack reads a socket itself and sends it to the host: every byte in
// order, each receive counted, then FIN; and a host that resets the
// connection ends the source with false, once.
TEST_F(NetstackTest, SourceCarriesEveryByteFromASocketThenTheEnd) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "host resets" : "end of stream");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::promise<bool> ended;
    auto endedF = ended.get_future();
    std::atomic<int> calls{0};
    std::atomic<size_t> counted{0};
    std::shared_ptr<netstack::TcpConn> held;
    netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
      held = c;
      c->SourceFrom(
          sv[0], [&](size_t n) { counted += n; },
          [&](bool eof) {
            if (calls++ == 0) ended.set_value(eof);
          });
      return errs::Error();
    });
    int fd = Dial("198.51.100.31", 9001);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto data = Pattern(reset ? 8 << 20 : 3 << 20, 11);
    std::thread writer([&] { SendAllThenClose(sv[1], data); });
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    for (;;) {
      if (reset && got.size() >= (1u << 20)) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        fd = -1;
        break;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(endedF.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(endedF.get(), !reset);
    shutdown(sv[1], SHUT_RDWR);  // a writer still blocked on the unread rest
    writer.join();
    if (!reset) {
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      EXPECT_EQ(counted.load(), data.size());
    }
    EXPECT_EQ(calls.load(), 1);
    held->Close();
    if (fd >= 0) close(fd);
    close(sv[0]);
    close(sv[1]);
  }
}

// A source written in bursts, each read by the host before the next is
// written: every burst's last acknowledgements (whatever room they leave)
// must bring in the next burst, not a timer (half a second per burst), and
// every byte and the end arrive.
TEST_F(NetstackTest, SourceInBurstsCarriesEachBurstWithoutATimer) {
  struct Case {
    const char* name;
    size_t burst;
    int count;
  } cases[] = {{"bursts of several windows", 3 << 20, 4},
               {"bursts of a quarter of the send buffer", 256 << 10, 20},
               {"bursts smaller than one receive from the source", 3000, 20},
               {"single bytes", 1, 20}};
  uint16_t port = 9101;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::promise<bool> ended;
    auto endedF = ended.get_future();
    std::atomic<int> calls{0};
    std::shared_ptr<netstack::TcpConn> held;
    netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
      held = c;
      c->SourceFrom(sv[0], nullptr, [&](bool eof) {
        if (calls++ == 0) ended.set_value(eof);
      });
      return errs::Error();
    });
    int fd = Dial("198.51.100.32", port++);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto data = Pattern(tc.burst * size_t(tc.count), 23);
    std::vector<uint8_t> got;
    std::atomic<size_t> gotBytes{0};
    std::thread reader([&] {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        gotBytes += size_t(n);
      }
    });
    auto start = std::chrono::steady_clock::now();
    size_t off = 0;
    for (int b = 0; b < tc.count; b++) {
      size_t end = off + tc.burst;
      while (off < end) {
        ssize_t n = send(sv[1], data.data() + off, end - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      bool arrived = WaitUntil([&] { return gotBytes.load() == off; });
      EXPECT_TRUE(arrived) << "burst " << b << ": " << gotBytes.load() << " of " << off;
      if (!arrived) break;
    }
    auto took = std::chrono::steady_clock::now() - start;
    shutdown(sv[1], SHUT_WR);
    bool done = endedF.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(done);
    if (done) {
      EXPECT_TRUE(endedF.get());  // the end of the source, not an error
    }
    shutdown(fd, SHUT_RDWR);  // a reader still waiting after a failure
    reader.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(got == data);
    // Twenty bursts, each waiting for a timer, would take 10 s.
    EXPECT_LT(took, std::chrono::seconds(5));
    held->Close();
    close(fd);
    close(sv[0]);
    close(sv[1]);
  }
}

// Sinks nobody reads: what the hosts send waits in the stack, which must
// hold only the small starting windows, not a full window per connection;
// once the sinks are read, every byte arrives and nothing stays held.
TEST_F(NetstackTest, StalledSinksHoldSmallWindowsThenDeliverEverything) {
  constexpr int kConns = 16;
  constexpr size_t kBytes = 1 << 20;
  std::vector<int> in(kConns), out(kConns);
  for (int i = 0; i < kConns; i++) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    in[i] = sv[0];
    out[i] = sv[1];
  }
  std::atomic<int> next{0}, ends{0};
  std::vector<std::shared_ptr<netstack::TcpConn>> held(kConns);
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    int i = next++;
    if (i >= kConns) return errs::Error("too many");
    held[i] = c;
    c->SinkTo(in[i], [&, fd = in[i]](bool eof) {
      if (eof) ends++;
      shutdown(fd, SHUT_WR);
    });
    return errs::Error();
  });
  auto data = Pattern(kBytes, 5);
  std::vector<std::thread> writers;
  std::vector<std::atomic<int>> fds(kConns);
  for (auto& f : fds) f = -1;
  for (int i = 0; i < kConns; i++) {
    writers.emplace_back([&, i] {
      int fd = Dial("198.51.100.40", 9100);
      if (fd < 0) return;
      fds[i] = fd;
      SendAllThenClose(fd, data);
      char c;
      (void)!recv(fd, &c, 1, 0);  // until the stack closes
      close(fd);
    });
  }
  auto st = netstack::Stack::New();
  // Every connection is up and the stack offers none of them room any more:
  // what it holds now is all it will hold.
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& f : fds)
      if (f < 0 || OfferedWindow(f) != 0) return false;
    return true;
  })) << st->HeldBytes();
  // The starting windows (64 KiB each) and a little slack, far below the
  // 8 MiB that full windows would hold.
  EXPECT_LE(st->HeldBytes(), size_t(kConns) * (64 * 1024 + 8 * 1460));
  EXPECT_GT(st->HeldBytes(), 0u);
  std::vector<std::thread> readers;
  std::vector<size_t> got(kConns);
  std::vector<char> same(kConns);  // not vector<bool>: one writer per element
  for (int i = 0; i < kConns; i++) {
    readers.emplace_back([&, i] {
      auto all = ReadToEnd(out[i]);
      got[i] = all.size();
      same[i] = all == data;
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kConns; i++) {
    EXPECT_EQ(got[i], kBytes) << i;
    EXPECT_TRUE(same[i]) << i;
  }
  EXPECT_EQ(ends.load(), kConns);
  EXPECT_EQ(st->HeldBytes(), 0u);
  for (auto& c : held)
    if (c) c->Close();
  for (auto& t : writers) t.join();
  for (int i = 0; i < kConns; i++) {
    close(in[i]);
    close(out[i]);
  }
}

// Sources the test feeds through a socket pair each; the host reads
// every connection to its end. Returns what each host socket got.
std::vector<std::vector<uint8_t>> DownloadAll(int conns, uint16_t firstPort, const std::vector<uint8_t>& data,
                                              bool readLate) {
  std::vector<int> feed(conns, -1), src(conns, -1);
  for (int i = 0; i < conns; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    src[i] = sv[0];
    feed[i] = sv[1];
  }
  std::mutex mu;
  std::vector<std::shared_ptr<netstack::TcpConn>> held;
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint to) {
    int i = to.port - firstPort;
    if (i < 0 || i >= conns) return errs::Error("unknown port");
    {
      std::lock_guard lk(mu);
      held.push_back(c);
    }
    c->SourceFrom(src[i], nullptr, nullptr);
    return errs::Error();
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < conns; i++) writers.emplace_back([&, i] { SendAllThenClose(feed[i], data); });
  std::vector<int> fds;
  // A connection the host gave up on (after 1+2+4+8 s) must not leave its
  // writer blocked.
  auto dial = [&](int i) {
    fds.push_back(Dial("198.51.100.33", static_cast<uint16_t>(firstPort + i), 3));
    if (fds.back() < 0) shutdown(src[i], SHUT_RDWR);
  };
  for (int i = 0; i + 1 < conns; i++) dial(i);
  // Late readers: every connection's data piles up in the stack first, and
  // a new connection still comes up then.
  if (readLate) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dial(conns - 1);
  std::vector<std::vector<uint8_t>> got(conns);
  std::vector<std::thread> readers;
  for (int i = 0; i < conns; i++) readers.emplace_back([&, i] { got[i] = ReadToEnd(fds[i]); });
  for (auto& t : readers) t.join();
  for (auto& t : writers) t.join();
  std::lock_guard lk(mu);
  for (auto& c : held) c->Close();
  for (int i = 0; i < conns; i++) {
    if (fds[i] >= 0) close(fds[i]);
    close(src[i]);
    close(feed[i]);
  }
  return got;
}

// More downloads at once than the segment pool holds, which nobody reads
// at first: connections that find the pool empty wait in line for freed
// segments, the last one is still accepted, and every byte of every one
// of them arrives.
TEST_F(NetstackTest, ManySourcesAtOnceEachCarryEveryByte) {
  constexpr int kConns = 200;
  auto data = Pattern(512 * 1024, 17);
  auto got = DownloadAll(kConns, 20000, data, true);
  ASSERT_EQ(got.size(), size_t(kConns));
  for (int i = 0; i < kConns; i++) {
    EXPECT_EQ(got[i].size(), data.size()) << i;
    EXPECT_TRUE(got[i] == data) << i;
  }
}

// Hosts that read nothing while their connections' handlers write in
// small pieces: the unsent data takes segment after segment of the pool,
// and still a new connection is accepted and carries all its data while
// the others stay unread (a stall ends its read after 30 s); then
// everything arrives.
TEST_F(NetstackTest, NewConnectionAcceptedWhileUnreadDataFillsTheStack) {
  constexpr int kConns = 100;
  auto data = Pattern(512 * 1024, 29);
  std::mutex mu;
  std::vector<std::thread> writers;
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    std::lock_guard lk(mu);
    writers.emplace_back([c, &data] {
      for (size_t off = 0; off < data.size(); off += 1460)
        if (c->Write(std::span<const uint8_t>(data).subspan(off, std::min<size_t>(1460, data.size() - off))))
          break;
      (void)c->CloseWrite();
      c->Close();
    });
    return errs::Error();
  });
  // Each dial the host gives up on takes 1+2+4+8 s: the first failure ends
  // the dialling.
  std::vector<int> fds;
  for (int i = 0; i < kConns && (fds.empty() || fds.back() >= 0); i++)
    fds.push_back(Dial("198.51.100.34", static_cast<uint16_t>(9400 + i), 3));
  EXPECT_GE(fds.back(), 0) << "connection " << fds.size() - 1 << ": " << std::strerror(errno);
  if (fds.back() >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pool fills meanwhile
    // Read to its end while the others stay unread.
    int late = Dial("198.51.100.34", 9400 + kConns, 3);
    EXPECT_GE(late, 0) << std::strerror(errno);
    auto all = ReadToEnd(late);
    EXPECT_EQ(all.size(), data.size());
    EXPECT_TRUE(all == data);
    if (late >= 0) close(late);
  }
  std::vector<size_t> got(fds.size());
  std::vector<char> same(fds.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < fds.size(); i++)
    readers.emplace_back([&, i] {
      auto all = ReadToEnd(fds[i]);
      got[i] = all.size();
      same[i] = all == data;
    });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < fds.size(); i++) {
    EXPECT_EQ(got[i], data.size()) << i;
    EXPECT_TRUE(same[i]) << i;
    if (fds[i] >= 0) close(fds[i]);
  }
  std::lock_guard lk(mu);
  for (auto& t : writers) t.join();
}

// An adapter that has no room refuses segments for now: they stay with
// their connections and go out, intact and in order, on the retry.
TEST_F(NetstackTest, SegmentsTheAdapterRefusesGoOutOnRetry) {
  // The stack may still call the function after the test (closing
  // connections): what it counts lives with it.
  struct Counts {
    std::atomic<int> calls{0}, refused{0};
    std::atomic<bool> retry{false};
  };
  auto n = std::make_shared<Counts>();
  netstack::RegisterHoldFn([n](std::span<const uint8_t> p, void* ref) {
    if (++n->calls % 5 == 0) {
      n->refused++;
      n->retry = true;
      return netstack::Held::kBusy;
    }
    (void)!write(g_tun, p.data(), p.size());
    void* refs[] = {ref};
    netstack::ReleaseOutput(refs);
    return netstack::Held::kTaken;
  });
  std::atomic<bool> done{false};
  std::thread retrier([&] {
    while (!done) {
      if (n->retry.exchange(false)) netstack::RetryOutput();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto data = Pattern(4 << 20, 23);
  auto got = DownloadAll(2, 21000, data, false);
  done = true;
  retrier.join();
  ASSERT_EQ(got.size(), 2u);
  for (auto& g : got) {
    EXPECT_EQ(g.size(), data.size());
    EXPECT_TRUE(g == data);
  }
  EXPECT_GT(n->refused.load(), 0);
}

class UdpEcho : public netstack::UdpHandler {
 public:
  std::atomic<int> connects{0};
  errs::Error Connect(std::shared_ptr<netstack::UdpFlow>, netstack::Endpoint) override {
    connects++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // datagrams queue meanwhile
    return {};
  }
  errs::Error ReceiveTo(std::shared_ptr<netstack::UdpFlow> f, std::span<const uint8_t> d,
                        netstack::Endpoint target) override {
    if (d.size() == 5 && std::memcmp(d.data(), "close", 5) == 0) {
      f->Close();
      return {};
    }
    return f->WriteFrom(d, target);
  }
};

TEST_F(NetstackTest, UdpFlowsEchoWithChosenSourceIncludingFragments) {
  auto h = std::make_shared<UdpEcho>();
  netstack::RegisterUdpHandler(h);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  struct Case {
    const char* ip;
    uint16_t port;
    size_t size;
  } cases[] = {{"198.51.100.20", 53, 40}, {"198.51.100.21", 9999, 1}, {"198.51.100.20", 53, 6000}};
  // Send all first: the early ones wait in the flow while Connect runs.
  for (auto& c : cases) {
    auto d = Pattern(c.size, static_cast<uint8_t>(c.port));
    auto a = to(c.ip, c.port);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(d.size()));
  }
  for (auto& c : cases) {
    std::vector<uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, ssize_t(c.size)) << c.ip << ":" << c.port;
    char ip[32];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, c.ip);
    EXPECT_EQ(ntohs(from.sin_port), c.port);
    buf.resize(size_t(n));
    EXPECT_EQ(buf, Pattern(c.size, static_cast<uint8_t>(c.port)));
  }
  EXPECT_EQ(h->connects.load(), 1);  // one flow per local source port

  // Closing the flow makes the next datagram start a new one.
  auto a = to("198.51.100.20", 53);
  sendto(fd, "close", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  for (int i = 0; i < 200 && h->connects.load() < 2; i++) {
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h->connects.load(), 2);
  close(fd);
}

// Keeps every flow in Connect until released, as a handler dialing a proxy
// that never answers does.
class HeldConnects : public netstack::UdpHandler {
 public:
  std::atomic<size_t> connects{0};
  errs::Error Connect(std::shared_ptr<netstack::UdpFlow>, netstack::Endpoint) override {
    connects++;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
    return errs::Error("released");
  }
  errs::Error ReceiveTo(std::shared_ptr<netstack::UdpFlow>, std::span<const uint8_t>,
                        netstack::Endpoint) override {
    return {};
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(NetstackTest, DatagramsOfNewFlowsPastTheBoundAreDropped) {
  auto h = std::make_shared<HeldConnects>();
  netstack::RegisterUdpHandler(h);
  auto st = netstack::Stack::New();
  const size_t open = st->UdpCount();
  const uint64_t refused = st->UdpRefused();
  const size_t room = netstack::kMaxUdpFlows - open, extra = 300;
  const uint8_t payload[] = {1, 2, 3};
  // Each from a source port of its own: any program on the PC can send these.
  for (size_t i = 0; i < room + extra; i++)
    ASSERT_TRUE(
        st->Write(ipv4::BuildUdp({10, 66, 0, 1}, uint16_t(20000 + i), {198, 51, 100, 30}, 7777, payload)));
  EXPECT_TRUE(WaitUntil([&] { return st->UdpRefused() - refused == extra; }));
  EXPECT_TRUE(WaitUntil([&] { return h->connects.load() == room; }));
  EXPECT_EQ(st->UdpCount(), netstack::kMaxUdpFlows);
  h->Release();
  // Flows that end make room again.
  EXPECT_TRUE(WaitUntil([&] { return st->UdpCount() == open; }));
  ASSERT_TRUE(st->Write(ipv4::BuildUdp({10, 66, 0, 1}, 19999, {198, 51, 100, 30}, 7777, payload)));
  EXPECT_TRUE(WaitUntil([&] { return h->connects.load() == room + 1; }));
  EXPECT_EQ(st->UdpRefused() - refused, extra);
}

// The stack's handler threads: a flood of connections gets no more than the
// bound (the rest are reset, and a new flow is dropped), and the stack's
// stop (CloseAll, then the wait) ends with every one of them returned.
TEST_F(NetstackTest, HandlerThreadsHoldTheirBoundAndAStopWaitsForThem) {
  auto st = netstack::Stack::New();
  ASSERT_TRUE(st->WaitSmallThreads(std::chrono::seconds(20)));  // earlier tests' relays
  constexpr size_t kBound = 8, kFlood = 30;
  netstack::SetMaxSmallThreads(kBound);
  std::atomic<size_t> entered{0}, returned{0};
  // Each keeps its thread until its connection ends.
  netstack::RegisterTcpHandler([&](std::shared_ptr<netstack::TcpConn> c, netstack::Endpoint) {
    entered++;
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto n = c->Read(buf);
      if (!n.ok() || *n == 0) break;
    }
    returned++;
    return errs::Error("ended");
  });
  const uint64_t refused = st->SmallRefused();
  std::vector<int> fds;
  for (size_t i = 0; i < kFlood; i++) {
    int fd = Dial("198.51.100.40", 9000, 2);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return st->SmallRefused() - refused == kFlood - kBound; }))
      << st->SmallRefused() - refused;
  // A thread is counted before it starts: its handler enters a moment later.
  EXPECT_TRUE(WaitUntil([&] { return entered.load() == kBound; })) << entered.load();
  EXPECT_EQ(st->SmallThreads(), kBound);
  // The ones past the bound were reset, the others stay open.
  size_t reset = 0;
  EXPECT_TRUE(WaitUntil([&] {
    reset = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) reset++;
    }
    return reset + (kFlood - fds.size()) == kFlood - kBound;
  })) << reset;
  // A new UDP flow needs a thread too: dropped, and its flow gone.
  auto h = std::make_shared<HeldConnects>();
  netstack::RegisterUdpHandler(h);
  const size_t flows = st->UdpCount();
  const uint8_t payload[] = {1};
  ASSERT_TRUE(st->Write(ipv4::BuildUdp({10, 66, 0, 1}, 18000, {198, 51, 100, 41}, 7777, payload)));
  EXPECT_TRUE(WaitUntil([&] { return st->SmallRefused() - refused == kFlood - kBound + 1; }));
  EXPECT_TRUE(WaitUntil([&] { return st->UdpCount() == flows; }));
  EXPECT_EQ(h->connects.load(), 0u);

  st->CloseAll();
  EXPECT_TRUE(st->WaitSmallThreads(std::chrono::seconds(20)));
  EXPECT_EQ(returned.load(), kBound);  // nothing left running after the stop
  EXPECT_EQ(st->SmallThreads(), 0u);
  // The bound frees as they end.
  int fd = Dial("198.51.100.40", 9000, 2);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(WaitUntil([&] { return entered.load() == kBound + 1; }));
  if (fd >= 0) close(fd);
  for (int f : fds) close(f);
  EXPECT_TRUE(st->WaitSmallThreads(std::chrono::seconds(20)));
  netstack::SetMaxSmallThreads(0);
  h->Release();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_skip = netns::EnterPrivateNetns();
  std::shared_ptr<netstack::Stack> st;
  std::thread pump;
  if (g_skip.empty()) {
    std::string why;
    g_tun = netns::OpenTun("bstk0", &why);
    if (g_tun < 0) {
      g_skip = why;
    } else {
      netns::Sh(
          "ip addr add 10.66.0.1/24 dev bstk0 && ip link set bstk0 up && "
          "ip route add 198.51.100.0/24 dev bstk0");
      st = netstack::Stack::New();
      pump = std::thread(PumpTun, st);
    }
  }
  int rc = brimo_gtest::Finish(RUN_ALL_TESTS());
  g_stop = true;
  if (pump.joinable()) pump.join();
  return rc;
}
