// Packets per second and MB/s through the WebSocket tunnel transport (cipher,
// packet header, queue and threads) against an in-process C++ echo peer,
// as a ratio against a plain TLS WebSocket echo of the same bytes without the
// tunnel cipher, measured in the same run over loopback.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "cmd/service/websocket_conn.h"
#include "pkg/encry/gob.h"
#include "pkg/packet/packet.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPackets = 60000;
constexpr size_t kPayload = 1400;
const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void SelfSigned(ssl::context& ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Echo server session: each binary message goes back unchanged, so both runs
// put the same work on the peer and the figures show the client's own cost.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, ssl::context& ctx) : ws_(std::move(s), ctx) {}
  void Start() {
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.async_accept([self](beast::error_code ec) {
        if (!ec) self->Read();
      });
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto d = self->buf_.cdata();
      const auto* p = static_cast<const uint8_t*>(d.data());
      encry::Bytes msg(p, p + d.size());
      self->buf_.consume(d.size());
      self->out_.push_back(std::move(msg));
      if (self->out_.size() == 1) self->Write();
      self->Read();
    });
  }
  void Write() {
    ws_.binary(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->Write();
    });
  }
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::deque<encry::Bytes> out_;
};

struct EchoServer {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acc{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread th;
  EchoServer() {
    SelfSigned(ctx);
    Accept();
    th = std::thread([this] { ioc.run(); });
  }
  ~EchoServer() {
    ioc.stop();
    th.join();
  }
  void Accept() {
    acc.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), ctx)->Start();
      Accept();
    });
  }
  int Port() const { return acc.local_endpoint().port(); }
};

double Report(const char* what, double secs) {
  double pps = kPackets / secs;
  std::printf("%-40s %9.0f packets/s %8.1f MB/s\n", what, pps, pps * kPayload / 1e6);
  return pps;
}

// Reference: the same packets, unencrypted, over a plain TLS WebSocket.
double PlainEcho() {
  EchoServer server;
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws(ioc, ctx);
  ws.next_layer().next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  packet::Packet pkt = packet::WrapIPPacket(packet::Packet(kPayload, 0x45), false, "8.8.8.8");
  int sent = 0, got = 0;
  beast::flat_buffer buf;
  std::function<void()> write, read;
  write = [&] {
    ws.async_write(net::buffer(pkt), [&](beast::error_code ec, size_t) {
      if (!ec && ++sent < kPackets) write();
    });
  };
  read = [&] {
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      buf.consume(buf.size());
      if (!ec && ++got < kPackets) read();
    });
  };
  auto start = Clock::now();
  write();
  read();
  ioc.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ec;
  ws.next_layer().next_layer().close(ec);
  return Report("plain TLS WebSocket echo (reference)", secs);
}

bool g_lost = false;

double TunnelEcho() {
  EchoServer server;
  auto gob = std::make_shared<encry::Gob>();
  auto conn = service::WebSocketConn::NewWebSocketConn(gob, {});
  if (auto e = conn->Connect("wss://127.0.0.1:" + std::to_string(server.Port()) + "/", "bench", "pw", kKeyB64, "",
                             "dev", "1.0.0.1", {{"Host", "127.0.0.1"}})) {
    std::fprintf(stderr, "connect: %s\n", e.Text().c_str());
    std::exit(1);
  }
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  // The peer hands our data-up packets back: decrypted, they arrive as command 3.
  conn->SetHandler(packet::kCmdDataUp, [&](packet::Packet, service::ServeConn&) {
    std::lock_guard lk(mu);
    if (++got == kPackets) cv.notify_all();
  });
  conn->StartProcess();
  packet::Packet ip(kPayload, 0x45);
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) conn->Send(packet::WrapIPPacket(ip, false, "8.8.8.8"));
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return got == kPackets; })) {
      std::fprintf(stderr, "tunnel echo: only %d of %d packets came back (dropped %llu)\n", got, kPackets,
                   static_cast<unsigned long long>(conn->Dropped()));
      g_lost = true;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  conn->Close(false);
  for (int i = 0; i < 100 && service::WebSocketConn::LiveTasks() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Report("tunnel transport (cipher, header, queue)", secs);
}

}  // namespace

// Rounds alternate the two so that load on the machine hits both alike; the
// median ratio is the figure. A run that lost packets fails.
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<double> ratios;
  for (int r = 0; r < rounds && !g_lost; ++r) {
    double ref = PlainEcho();
    double tun = TunnelEcho();
    std::printf("round %d ratio tunnel/plain: %.2f\n", r + 1, tun / ref);
    ratios.push_back(tun / ref);
  }
  if (g_lost) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio tunnel/plain: %.2f (target >= 0.8)\n", ratios[ratios.size() / 2]);
  return 0;
}
