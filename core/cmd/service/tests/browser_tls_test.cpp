// The browser-shaped client (TlsStream towards IP literals) completes real
// handshakes with other TLS stacks started here on loopback: OpenSSL's and
// GnuTLS's own servers with TLS 1.3 and TLS 1.2 only, and a BoringSSL server
// that sends its certificate brotli-compressed (no Debian server can).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service/tls_stream.h"
#include "reserved_port.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A server process; ends with SIGTERM when the test is done.
class Server {
 public:
  // Both pipe ends exist before the fork, so the child's output can be read from its first byte.
  // If pipe fails, pid_ and out_ stay -1 and the object is an empty server whose LineWith returns
  // nothing.
  explicit Server(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // stdout and stderr share the pipe, so LineWith finds the announcement on whichever stream a
      // server prints it.
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
      // from the test process; the pipe then closes and LineWith returns empty.
      _exit(127);
    }
    // The parent must drop its own write end, or read would never see end of file after the child
    // dies and LineWith would block for good.
    close(out[1]);
    out_ = out[0];
  }
  ~Server() {
    // Only a real child is signalled: after a failed fork pid_ is -1, and kill(-1) would reach
    // every process the user may signal. waitpid then reaps the child so no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The first output line holding marker (bounded by the pipe closing).
  std::string LineWith(const std::string& marker) {
    // Reads byte by byte so nothing after the matching newline is consumed. A last line without a
    // newline is not returned.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.find(marker) != std::string::npos) return line;
      line.clear();
    }
    // The pipe closed without a match. Callers find no ':' in the empty string and leave their
    // port at 0.
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool WaitListening(uint16_t port) {
  // 100 tries with 50 ms between them give a server about 5 seconds to come up. Each try takes a
  // new socket, since one whose connect failed cannot portably be reused.
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// step names the stage that failed and is empty on success. A stream that could not be set up puts
// its InitError text in step while ec stays clear, so a caller has to check both.
struct Outcome {
  boost::system::error_code ec;
  std::string step, reply, alpn;
  int version = 0;
  bool decompressed = false;
};

// Handshake, one line out, one reply in: the way the WebSocket layer uses
// the stream, within a time limit on the lowest layer.
Outcome Talk(uint16_t port, const std::string& line) {
  net::io_context ioc;
  service::TlsStream s(ioc, "front.example.test");
  Outcome o;
  if (!s.InitError().empty()) {
    o.step = s.InitError();
    return o;
  }
  // The coroutine reaches its captures through this closure object, so the lambda is named and
  // lives until ioc.run() returns; calling a temporary would leave them dangling.
  auto run = [&]() -> net::awaitable<void> {
    auto tok = net::experimental::as_tuple(net::use_awaitable);
    auto& low = s.next_layer();
    // One 10 second deadline covers connect, handshake, write and read together, because it is not
    // renewed between the steps.
    low.expires_after(10s);
    auto [e1] = co_await low.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), tok);
    o.ec = e1;
    if (o.ec) {
      o.step = "connect";
      co_return;
    }
    auto [e2] = co_await s.async_handshake(net::ssl::stream_base::client, tok);
    o.ec = e2;
    if (o.ec) {
      o.step = "handshake";
      co_return;
    }
    // These are read only once the handshake has succeeded, since the version, the ALPN choice and
    // the certificate's form are settled by it.
    o.version = s.BrowserVersion();
    o.alpn = s.BrowserAlpn();
    o.decompressed = s.BrowserCertDecompressed();
    auto [e3, n3] = co_await net::async_write(s, net::buffer(line), tok);
    o.ec = e3;
    if (o.ec) {
      o.step = "write";
      co_return;
    }
    std::string got;
    auto [e4, n4] = co_await net::async_read_until(s, net::dynamic_buffer(got), '\n', tok);
    o.ec = e4;
    if (o.ec) {
      o.step = "read";
      co_return;
    }
    // n4 counts through the newline, while got may already hold bytes that came after it.
    o.reply = got.substr(0, n4);
    low.expires_never();
  };
  net::co_spawn(ioc, run(), net::detached);
  ioc.run();
  return o;
}

class BrowserTlsPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on side by side out of each other's directory. One
    // certificate and key serve the whole suite.
    dir_ = std::filesystem::temp_directory_path() / ("brimo-browser-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer -days 2 "
        "-keyout " +
        Key() + " -out " + Cert() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Cert() { return (dir_ / "cert.pem").string(); }
  static std::string Key() { return (dir_ / "key.pem").string(); }
  static inline std::filesystem::path dir_;
};

// The peer's port once it listens; for servers that cannot report an
// ephemeral one, a port held for them until they end.
struct Started {
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::optional<brimo_gtest::ReservedPort> reserved = std::nullopt;  // held for a server told its port
};

Started OpenSsl(const std::string& cert, const std::string& key, bool tls12) {
  std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",   cert,
                                "-key",    key,        "-rev",    "-alpn",       "http/1.1"};
  if (tls12) a.push_back("-tls1_2");
  Started s{std::make_unique<Server>(a)};
  std::string line = s.server->LineWith("ACCEPT");
  if (auto c = line.rfind(':'); c != std::string::npos)
    s.port = static_cast<uint16_t>(std::stoi(line.substr(c + 1)));
  return s;
}

Started GnuTls(const std::string& cert, const std::string& key, bool tls12) {
  brimo_gtest::ReservedPort reserved;
  const uint16_t port = reserved.port();
  std::vector<std::string> a = {
      "gnutls-serv", "-p",     std::to_string(port), "--x509certfile", cert, "--x509keyfile",
      key,           "--echo", "--alpn=http/1.1"};
  if (tls12) a.push_back("--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2");
  // The reservation moves into the result, so it is held while the caller keeps the server. port
  // was copied out beforehand.
  Started s{std::make_unique<Server>(a), port, std::move(reserved)};
  if (WaitListening(port)) return s;
  // An empty Started has port 0, which the test reports as a server that did not start; leaving
  // the function ends the process held by s.
  return {};
}

Started Brotli(const std::string& cert, const std::string& key) {
  // The variable may name another binary; without it execvp looks the default name up in PATH.
  const char* bin = std::getenv("BRIMO_BROTLI_SERVER");
  Started s{
      std::make_unique<Server>(std::vector<std::string>{bin ? bin : "chello_brotli_server", cert, key})};
  std::string line = s.server->LineWith("port");
  if (auto c = line.rfind(':'); c != std::string::npos)
    s.port = static_cast<uint16_t>(std::stoi(line.substr(c + 1)));
  return s;
}

// 0x0304 is TLS 1.3 and 0x0303 TLS 1.2. The reply shows that data passes both ways: s_server turns
// "ping" into "gnip", the others echo it.
TEST_F(BrowserTlsPeers, HandshakesWithOtherStacks) {
  struct Case {
    const char* name;
    std::function<Started()> start;
    int version;
    const char* reply;  // to "ping\n"
    const char* alpn;
    bool decompressed;
  } cases[] = {
      {"openssl s_server, TLS 1.3", [] { return OpenSsl(Cert(), Key(), false); }, 0x0304, "gnip\n",
       "http/1.1", false},
      {"openssl s_server, TLS 1.2 only", [] { return OpenSsl(Cert(), Key(), true); }, 0x0303, "gnip\n",
       "http/1.1", false},
      {"gnutls-serv, TLS 1.3", [] { return GnuTls(Cert(), Key(), false); }, 0x0304, "ping\n", "http/1.1",
       false},
      {"gnutls-serv, TLS 1.2 only", [] { return GnuTls(Cert(), Key(), true); }, 0x0303, "ping\n", "http/1.1",
       false},
      {"BoringSSL, brotli-compressed certificate", [] { return Brotli(Cert(), Key()); }, 0x0304, "ping\n", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Servers are started inside the loop and end with each iteration, so one runs at a time.
    Started peer = c.start();
    ASSERT_NE(peer.port, 0) << "server did not start";
    Outcome o = Talk(peer.port, "ping\n");
    ASSERT_FALSE(o.ec) << o.step << ": " << o.ec.message();
    ASSERT_TRUE(o.step.empty()) << o.step;
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.reply, c.reply);
    EXPECT_EQ(o.alpn, c.alpn);
    EXPECT_EQ(o.decompressed, c.decompressed);
  }
}

// A peer that is no TLS server: the handshake fails with the library's own
// reason, not a generic text.
TEST_F(BrowserTlsPeers, NonTlsPeerFailsWithReason) {
  net::io_context srv;
  // The acceptor listens before the thread starts, so Talk can connect even if accept has not been
  // called yet.
  tcp::acceptor acc(srv, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  std::thread t([&] {
    tcp::socket sock(srv);
    acc.accept(sock);
    boost::system::error_code ec;
    net::write(sock, net::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
    // Keeps the socket open while the client reads the answer; closing with the client's hello
    // still unread could reset the connection and lose it.
    std::this_thread::sleep_for(200ms);
  });
  Outcome o = Talk(port, "ping\n");
  // The thread uses srv and acc by reference and must end before they go.
  t.join();
  EXPECT_EQ(o.step, "handshake");
  EXPECT_TRUE(o.ec);
  EXPECT_NE(o.ec.message(), "browser tls failure");
  // Read as a TLS record header, "HTT" gives type 'H' and version "TT" (0x5454), which is no TLS
  // version.
  EXPECT_NE(o.ec.message().find("WRONG_VERSION_NUMBER"), std::string::npos) << o.ec.message();
}

}  // namespace
