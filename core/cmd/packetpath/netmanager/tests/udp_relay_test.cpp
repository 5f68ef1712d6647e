// UDP relay of the direct path against a real echo socket on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/packetpath/netmanager/netmanager.h"

namespace {

using netstack::Endpoint;

// The stack side of a flow, as the handler sees it.
class FakeFlow : public netstack::UdpFlow {
 public:
  // Copies the bytes out of the span and wakes Wait. The lock is needed because the test thread
  // reads got while the handler's receive loop delivers here.
  errs::Error WriteFrom(std::span<const uint8_t> d, const Endpoint& src) override {
    std::lock_guard lk(mu);
    got.emplace_back(std::string(d.begin(), d.end()), src);
    cv.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  Endpoint LocalAddr() const override { return {}; }
  template <class P>
  bool Wait(P pred) {
    // The predicate runs with mu held, so it may read got and closed directly but must not lock mu
    // itself. A false result means 20 seconds passed without it holding.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), pred);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Endpoint>> got;
  bool closed = false;
};

struct Echo {
  int fd;
  Endpoint at;
  std::thread th;
  Echo() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, and getsockname below reads it
    // back for at.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    at.ip = {127, 0, 0, 1};
    at.port = ntohs(a.sin_port);
    // Started last, since the loop uses fd as soon as it runs.
    th = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 || (n == 4 && memcmp(buf, "stop", 4) == 0)) return;
        sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The "stop" datagram wakes the thread out of its blocking recvfrom. fd is closed only after the
  // join, so the loop cannot read a closed or reused descriptor.
  ~Echo() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(at.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    th.join();
    close(fd);
  }
};

TEST(UdpRelay, RelaysBindsAndForceCloses) {
  Echo echo;
  auto h = netmanager::NewUDPHandler(
      [] {
        return Endpoint{{127, 0, 0, 1}, 0};
      },
      std::chrono::seconds(10), std::chrono::seconds(30));
  auto flow = std::make_shared<FakeFlow>();
  const uint8_t hi[] = {'h', 'i'};
  // ReceiveTo does not open a flow by itself: before Connect there is no entry to send through.
  EXPECT_EQ(h->ReceiveTo(flow, hi, echo.at).Text(), "udp conn not found");

  ASSERT_FALSE(h->Connect(flow, echo.at));
  EXPECT_EQ(h->Active(), 1u);
  ASSERT_FALSE(h->ReceiveTo(flow, hi, echo.at));
  ASSERT_TRUE(flow->Wait([&] { return !flow->got.empty(); }));
  EXPECT_EQ(flow->got[0].first, "hi");
  EXPECT_EQ(flow->got[0].second, echo.at);  // delivered as coming from the server

  // Reset closes the host socket and, through its loop, the stack side.
  h->forceCloseAll();
  // Checked without waiting: the entry must be gone when forceCloseAll returns, while the flow's
  // Close may come later.
  EXPECT_EQ(h->Active(), 0u);
  EXPECT_TRUE(flow->Wait([&] { return flow->closed; }));
  EXPECT_EQ(h->ReceiveTo(flow, hi, echo.at).Text(), "udp conn not found");
}

TEST(UdpRelay, IdleFlowEndsAfterItsIdleTime) {
  Echo echo;
  // With no address function the host chooses the source. The 100 ms timeout is below the 250 ms
  // idle time, so a flow ended by the wrong one fails the lower bound.
  auto h = netmanager::NewUDPHandler(nullptr, std::chrono::milliseconds(100), std::chrono::milliseconds(250));
  auto flow = std::make_shared<FakeFlow>();
  ASSERT_FALSE(h->Connect(flow, echo.at));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(flow->Wait([&] { return flow->closed; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // Also unwaited, so the handler has to drop its entry before it closes the flow.
  EXPECT_EQ(h->Active(), 0u);
}

}  // namespace
