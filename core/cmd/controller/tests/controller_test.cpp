#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "cmd/controller/http_server.h"
#include "reserved_port.h"

namespace {

using namespace std::chrono_literals;

TEST(ControlEndpoint, OnlyRequestsForThisEndpointAreServed) {
  struct Case {
    std::optional<std::string> host, origin, fetch_site;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:35999", {}, {}, true},
      {"LOCALHOST:35999", {}, {}, true},
      {"127.0.0.1:35999", "http://127.0.0.1:35999", "same-origin", true},
      {"localhost:35999", "http://localhost:35999", "none", true},
      {{}, {}, {}, true},  // no Host at all: an HTTP/1.0 client, no page
      {{}, "http://evil.example", {}, false},
      {{}, {}, "cross-site", false},
      {"127.0.0.1", {}, {}, false},           // no port
      {"evil.example:35999", {}, {}, false},  // DNS rebinding
      {"127.0.0.1.nip.example:35999", {}, {}, false},
      {"", {}, {}, false},  // present but empty
      {"127.0.0.1:35999", "http://evil.example", {}, false},
      {"127.0.0.1:35999", "null", {}, false},
      {"127.0.0.1:35999", {}, "cross-site", false},
      {"127.0.0.1:35999", {}, "same-site", false},
      {"127.0.0.1:36000", {}, {}, false},
  };
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  for (const auto& c : cases) {
    controller::RequestOrigin r{view(c.host), view(c.origin), view(c.fetch_site)};
    EXPECT_EQ(controller::RequestAllowed(r, 35999), c.allowed)
        << c.host.value_or("(none)") << " " << c.origin.value_or("-") << " " << c.fetch_site.value_or("-");
  }
  EXPECT_EQ(std::string(controller::kForbiddenPage).size(), 161u);
}

TEST(ControlEndpoint, AcceptErrorsThatPassAndThatEndTheListener) {
  struct Case {
    int err;
    bool temporary;
  };
  const Case cases[] = {
      {EMFILE, true},       {ENFILE, true},       {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, true}, {EINTR, true},        {EAGAIN, true},  {EPROTO, true},
      {ENETDOWN, true},     {EHOSTUNREACH, true}, {EBADF, false},  {EINVAL, false},
      {ENOTSOCK, false},    {EOPNOTSUPP, false},  {EFAULT, false}, {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(controller::AcceptErrorIsTemporary(c.err), c.temporary) << c.err;
}

struct IdleHandler : interfaces::ProcessHandler {
  void ClientClosed(const std::shared_ptr<interfaces::LocalConn>&) override {}
  int GetStatus() override { return 0; }
  void OnClosed(const std::shared_ptr<interfaces::LocalConn>&, bool) override {}
  void OnConnected(const std::shared_ptr<interfaces::LocalConn>&) override {}
  void OnRequest(std::string_view, const std::shared_ptr<interfaces::LocalConn>&) override {}
  void SendPub(interfaces::Reply& r) override { r.body = "{}"; }
  void Shutdown() override {}
};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one request and reads until the server closes (or 5 s pass).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) return "(no connection)";
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fd);
  return got;
}

// The far end closed (or reset) the connection within the socket's 5 s limit.
bool Closed(int fd) {
  char c;
  ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The listening socket of this process on port (found by its address).
int ListenerFd(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 &&
        listening)
      found = fd;
  }
  if (d) ::closedir(d);
  return found;
}

struct Served {
  IdleHandler handler;
  brimo_gtest::ReservedPort port;
  controller::HttpServer server{&handler};
  std::shared_ptr<std::promise<errs::Error>> done = std::make_shared<std::promise<errs::Error>>();
  std::future<errs::Error> result = done->get_future();

  std::thread listener;  // last: joined before the server goes

  explicit Served(controller::HttpLimits limits = {}) {
    server.SetLimits(limits);
    listener = std::thread([this, d = done, addr = "127.0.0.1:" + std::to_string(port.port())] {
      d->set_value(server.Listen(addr));
    });
    for (int i = 0; i < 500 && Exchange(port.port(), "GET /time HTTP/1.0\r\n\r\n").rfind("HTTP/", 0) != 0;
         ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Served() {
    server.Stop();
    listener.join();
  }
};

// A listener that fails for good ends Listen with the failure (main then
// logs "start service fail," at FATAL); it does not retry for ever.
TEST(ControlEndpoint, ListenerGoneForGoodEndsListen) {
  auto s = std::make_unique<Served>();
  int fd = ListenerFd(s->port.port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL
  ASSERT_EQ(s->result.wait_for(10s), std::future_status::ready) << "the accept loop still retries";
  auto err = s->result.get();
  EXPECT_EQ(err.Text(), "accept tcp 127.0.0.1:" + std::to_string(s->port.port()) + ": Invalid argument");
}

// Stop ends Listen and the connections it serves, so that the server's
// workers end with it.
TEST(ControlEndpoint, StopEndsListenAndItsConnections) {
  auto s = std::make_unique<Served>();
  int idle = Dial(s->port.port());
  // Taken by a worker once it is served: an answered request on a second one
  // shows the accept loop has passed the first.
  EXPECT_EQ(Exchange(s->port.port(), "GET /time HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  s->server.Stop();
  ASSERT_EQ(s->result.wait_for(10s), std::future_status::ready) << "Listen goes on after Stop";
  EXPECT_EQ(s->result.get().Text(), "http: Server closed");
  EXPECT_TRUE(Closed(idle)) << "a connection outlived the stop";
  ::close(idle);
  s.reset();  // joins the workers: none is left serving
}

TEST(ControlEndpoint, RequestsWithoutHost) {
  auto s = std::make_unique<Served>();
  uint16_t p = s->port.port();
  std::string time10 = Exchange(p, "GET /time HTTP/1.0\r\n\r\n");
  EXPECT_EQ(time10.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << time10;
  EXPECT_NE(time10.find("\r\n\r\n" + s->server.TimeStr()), std::string::npos) << time10;
  std::string check = Exchange(p, "POST /check?version=1.1.5 HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(check.find("\r\n\r\nok"), std::string::npos) << check;
  // HTTP/1.1 requires the field.
  std::string time11 = Exchange(p, "GET /time HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(time11.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << time11;
  // What a page can send is still refused.
  for (const char* req : {"GET /time HTTP/1.0\r\nSec-Fetch-Site: cross-site\r\n\r\n",
                          "GET /getPub HTTP/1.0\r\nOrigin: http://evil.example\r\n\r\n",
                          "GET /time HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"}) {
    std::string got = Exchange(p, req);
    EXPECT_NE(got.find(" 403 Forbidden\r\n"), std::string::npos) << req << got;
    EXPECT_NE(got.find("Server: nginx/1.10.3\r\n"), std::string::npos) << got;
  }
}

// Idle connections beyond the cap make room for new ones.
TEST(ControlEndpoint, ConnectionCapClosesTheLongestIdle) {
  controller::HttpLimits l;
  l.maxConnections = 4;
  l.headerLimit = 60s;
  auto s = std::make_unique<Served>(l);
  uint16_t p = s->port.port();
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(Dial(p));
  const std::string ok =
      "GET /time HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Exchange(p, ok).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  char c;
  EXPECT_TRUE(Closed(idle.front())) << "the oldest idle connection was closed";
  EXPECT_EQ(::recv(idle.back(), &c, 1, MSG_DONTWAIT), -1) << "the newest waits on";
  EXPECT_EQ(errno, EAGAIN);
  for (int fd : idle) ::close(fd);
}

// A client that sends part of its headers and then nothing is cut at the
// deadline; so is one that sends a line now and then.
TEST(ControlEndpoint, HeaderDeadline) {
  controller::HttpLimits l;
  l.headerLimit = 1s;
  auto s = std::make_unique<Served>(l);
  uint16_t p = s->port.port();
  int slow = Dial(p), trickle = Dial(p);
  std::string part = "GET /time HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n";
  (void)!::write(slow, part.data(), part.size());
  (void)!::write(trickle, part.data(), part.size());
  // The trickle goes on until it is cut (a line does not move the
  // deadline); given up after three limits.
  bool cut = false;
  for (int i = 0; i < 15 && !cut; ++i) {
    std::this_thread::sleep_for(200ms);
    (void)!::send(trickle, "X-A: b\r\n", 8, MSG_NOSIGNAL);
    char c;
    ssize_t n = ::recv(trickle, &c, 1, MSG_DONTWAIT);
    cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(Closed(slow)) << "closed at its deadline";
  EXPECT_TRUE(cut) << "closed at its deadline while still sending";
  ::close(slow);
  ::close(trickle);
}

}  // namespace
