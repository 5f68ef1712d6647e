// Both ends of the WebSocket/TLS link for the own-tunnel benchmark, in C++
// so that the peer is not what limits the figure.
//
//   ws_tunnel_peer server --host H --tun NAME --key B64 --alloc-ip IP
//       the tunnel's far end: accepts any opening request (a bench peer in a
//       namespace of its own), answers allocation and heartbeats, writes
//       data-up packets into the TUN device and sends what it gives back
//       down the newest connection
//   ws_tunnel_peer echo --host H
//       plain TLS WebSocket echo (the reference)
//   ws_tunnel_peer client --connect H:P --seconds S [--tunnel --key B64 --dst IP]
//       streams 1428-byte messages for S seconds; plain: counts the echo;
//       --tunnel: each message is an encrypted data-up packet holding a UDP
//       datagram to DST port 9 (the server alone: decrypt and TUN write)
// Servers print "PORT n" and run until killed; the client prints "MBPS x".
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/encry/gob.h"
#include "pkg/packet/packet.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::map<std::string, std::string> g_args;

std::string Arg(const std::string& k, const std::string& def = "") {
  auto it = g_args.find(k);
  return it == g_args.end() ? def : it->second;
}

void SelfSigned(ssl::context& ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                             0);
  X509_set_issuer_name(x, n);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(x);
  EVP_PKEY_free(key);
}

std::shared_ptr<encry::Gob> MakeGob(const std::string& b64) {
  auto g = std::make_shared<encry::Gob>();
  g->SetsharedKey(b64);
  g->SetNoCompress(true);
  g->SetProtocolVersion(2);
  return g;
}

int g_tun = -1;
std::shared_ptr<encry::Gob> g_gob;

class Conn;
std::mutex g_newestMu;
std::weak_ptr<Conn> g_newest;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, ssl::context& ctx, bool echo) : ws_(std::move(s), ctx), echo_(echo) {}
  void Start() {
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.next_layer().async_handshake(ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                       if (ec) return;
                                       self->ws_.async_accept([self](beast::error_code ec) {
                                         if (ec) return;
                                         self->ws_.binary(true);
                                         if (!self->echo_) {
                                           std::lock_guard lk(g_newestMu);
                                           g_newest = self;
                                         }
                                         self->Read();
                                       });
                                     });
  }
  // From any thread.
  void Post(encry::Bytes msg) {
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(msg)]() mutable {
      if (self->out_.size() > 4096) return;  // the client is not reading: drop, as a router would
      self->out_.push_back(std::move(m));
      if (self->out_.size() == 1) self->Write();
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto d = self->buf_.cdata();
      const auto* p = static_cast<const uint8_t*>(d.data());
      if (self->echo_) {
        self->out_.emplace_back(p, p + d.size());
        if (self->out_.size() == 1) self->Write();
      } else {
        self->OnTunnel(std::span<const uint8_t>(p, d.size()));
      }
      self->buf_.consume(d.size());
      self->Read();
    });
  }
  void OnTunnel(std::span<const uint8_t> msg) {
    encry::Bytes plain;
    if (g_gob->DecodeDH(msg, plain) || plain.size() < packet::PACKET_HEADER_LEN) return;
    plain = packet::TruncateByLen(std::move(plain));
    switch (packet::GetCmd(plain)) {
      case packet::kCmdDataUp: {
        auto ip = packet::Payload(plain);
        if (g_tun >= 0) (void)!::write(g_tun, ip.data(), ip.size());
        break;
      }
      case packet::kCmdAllocAddress: {
        std::string body = "{\"ip\":\"" + Arg("alloc-ip", "10.8.0.6") + "\",\"route\":[]}";
        Reply(packet::kCmdAllocAddress,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        break;
      }
      case packet::kCmdHeartbeat: Reply(packet::kCmdHeartbeat, {}); break;
      default: break;
    }
  }
  void Reply(uint16_t cmd, std::span<const uint8_t> payload) {
    packet::Packet p(packet::PACKET_HEADER_LEN + payload.size());
    packet::SetLen(p, static_cast<uint16_t>(p.size()));
    packet::SetCmd(p, cmd);
    std::copy(payload.begin(), payload.end(), p.begin() + packet::PACKET_HEADER_LEN);
    auto enc = g_gob->EncodeDH(p);
    if (!enc.ok()) return;
    out_.push_back(std::move(*enc));
    if (out_.size() == 1) Write();
  }
  void Write() {
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->Write();
    });
  }
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::deque<encry::Bytes> out_;
  bool echo_;
};

int Server(bool echo) {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  SelfSigned(ctx);
  tcp::acceptor acc{ioc, tcp::endpoint(net::ip::make_address(Arg("host", "127.0.0.1")), 0)};
  std::function<void()> accept = [&] {
    acc.async_accept([&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), ctx, echo)->Start();
      accept();
    });
  };
  accept();
  if (!echo) {
    g_gob = MakeGob(Arg("key"));
    g_tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, Arg("tun").c_str(), IFNAMSIZ - 1);
    if (g_tun < 0 || ioctl(g_tun, TUNSETIFF, &ifr) != 0) {
      perror("tun");
      return 1;
    }
    // What the server side's kernel sends back towards the client.
    std::thread([] {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        ssize_t n = ::read(g_tun, buf.data(), buf.size());
        if (n <= 0) return;
        std::shared_ptr<Conn> c;
        {
          std::lock_guard lk(g_newestMu);
          c = g_newest.lock();
        }
        if (!c) continue;
        packet::Packet p(packet::PACKET_HEADER_LEN + static_cast<size_t>(n));
        packet::SetLen(p, static_cast<uint16_t>(p.size()));
        packet::SetCmd(p, packet::kCmdDataDown);
        std::memcpy(p.data() + packet::PACKET_HEADER_LEN, buf.data(), static_cast<size_t>(n));
        auto enc = g_gob->EncodeDH(p);
        if (enc.ok()) c->Post(std::move(*enc));
      }
    }).detach();
  }
  std::printf("PORT %d\n", acc.local_endpoint().port());
  std::fflush(stdout);
  ioc.run();
  return 0;
}

// One IPv4/UDP datagram of n bytes in all to dst port 9.
encry::Bytes Datagram(const std::string& src, const std::string& dst, size_t n) {
  encry::Bytes p(n, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(n >> 8), p[3] = static_cast<uint8_t>(n);
  p[8] = 64, p[9] = 17;
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  uint32_t s = 0;
  for (int i = 0; i < 20; i += 2) s += (p[i] << 8) | p[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  p[10] = static_cast<uint8_t>(~s >> 8), p[11] = static_cast<uint8_t>(~s);
  p[20] = 0x9c, p[21] = 0x40, p[23] = 9;
  p[24] = static_cast<uint8_t>((n - 20) >> 8), p[25] = static_cast<uint8_t>(n - 20);
  return p;
}

int Client() {
  std::string hp = Arg("connect");
  auto colon = hp.rfind(':');
  bool tunnel = g_args.count("tunnel") > 0;
  double seconds = std::stod(Arg("seconds", "5"));
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(net::ip::make_address(hp.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(hp.substr(colon + 1)))));
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake(hp, "/");
  ws.binary(true);
  encry::Bytes msg;
  if (tunnel) {
    auto gob = MakeGob(Arg("key"));
    auto enc = gob->EncodeDH(
        packet::WrapIPPacket(Datagram("10.8.0.6", Arg("dst", "10.8.0.1"), 1400), false, "8.8.8.8"));
    msg = *enc;
  } else {
    msg = packet::WrapIPPacket(encry::Bytes(1400, 0x45), false, "8.8.8.8");
  }
  std::atomic<bool> done{false};
  uint64_t sent = 0, echoed = 0;
  beast::flat_buffer buf;
  std::function<void()> write, read;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  write = [&] {
    if (std::chrono::steady_clock::now() >= end) {
      done = true;
      if (tunnel) ioc.stop();
      return;
    }
    ws.async_write(net::buffer(msg), [&](beast::error_code ec, size_t) {
      if (ec) return;
      sent += 1400;
      write();
    });
  };
  read = [&] {
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      buf.consume(buf.size());
      if (ec) return;
      echoed += 1400;
      if (done && echoed >= sent) {
        ioc.stop();
        return;
      }
      read();
    });
  };
  write();
  if (!tunnel) read();
  ioc.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("MBPS %.1f\n", (tunnel ? sent : echoed) * 8 / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_tunnel_peer server|echo|client [--key value ...]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    bool value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    g_args[a.substr(2)] = value ? argv[++i] : "1";
  }
  std::string mode = argv[1];
  if (mode == "server") return Server(false);
  if (mode == "echo") return Server(true);
  if (mode == "client") return Client();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
