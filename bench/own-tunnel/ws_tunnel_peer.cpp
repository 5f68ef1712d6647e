// Both ends of the WebSocket/TLS link for the own-tunnel benchmark, in C++
// so that the peer is not what limits the figure.
//
//   ws_tunnel_peer server --host H --tun NAME --key B64 --alloc-ip IP
//       the tunnel's far end: accepts any opening request (a bench peer in a
//       namespace of its own), answers allocation and heartbeats, writes
//       data-up packets into the TUN device and sends what it gives back
//       down the newest connection. Threads as a server's per-connection
//       reader, writer and TUN reader would split the work: the connection's
//       I/O thread does TLS both ways and the tunnel cipher's decryption, a
//       TUN writer thread writes each packet to the device (one write per
//       packet; the kernel's receive path runs inside that write), a TUN
//       reader thread reads the device and encrypts.
//   ws_tunnel_peer echo --host H
//       plain TLS WebSocket echo (the reference)
//   ws_tunnel_peer client --connect H:P --seconds S [--tunnel --key B64 --dst IP]
//       streams 1428-byte messages for S seconds; plain: counts the echo;
//       --tunnel: each message is an encrypted data-up packet holding a UDP
//       datagram to DST port 9, many frames per TLS write (the server alone:
//       decrypt and TUN write)
// Servers print "PORT n" and run until killed; the client prints "MBPS x".
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <pthread.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// Data-up packets on their way to the TUN device, off the connection's I/O
// thread. Bounded: at the bound the connection stops reading until the
// writer has caught up, so a slow device backs up into TCP as it would on a
// server whose reader blocks in the device write.
class TunWriter {
 public:
  static constexpr size_t kCap = 1024;
  // False when the queue is at its bound after this packet: the caller
  // pauses and resume runs (on any thread) once there is room again.
  bool Push(std::span<const uint8_t> ip, std::function<void()> resume) {
    std::unique_lock lk(mu_);
    encry::Bytes b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.assign(ip.begin(), ip.end());
    q_.push_back(std::move(b));
    bool full = q_.size() >= kCap;
    if (full) resume_.push_back(std::move(resume));  // one per paused connection
    bool wake = waits_;
    lk.unlock();
    if (wake) cv_.notify_one();
    return !full;
  }
  void Run() {
    std::vector<encry::Bytes> batch;
    for (;;) {
      std::vector<std::function<void()>> resume;
      {
        std::unique_lock lk(mu_);
        for (auto& b : batch) {
          if (spare_.size() < kCap) spare_.push_back(std::move(b));
        }
        batch.clear();
        waits_ = true;
        cv_.wait(lk, [&] { return !q_.empty(); });
        waits_ = false;
        while (!q_.empty()) {
          batch.push_back(std::move(q_.front()));
          q_.pop_front();
        }
        resume.swap(resume_);
      }
      for (auto& r : resume) r();  // the queue is empty now
      for (auto& b : batch) (void)!::write(g_tun, b.data(), b.size());
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<encry::Bytes> q_;
  std::vector<encry::Bytes> spare_;
  std::vector<std::function<void()>> resume_;
  bool waits_ = false;
};
TunWriter g_tunWriter;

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
                                         if (self->echo_) return self->Read();
                                         {
                                           std::lock_guard lk(g_newestMu);
                                           g_newest = self;
                                         }
                                         self->TunnelRead();
                                       });
                                     });
  }
  // From any thread.
  void Post(encry::Bytes msg) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), m = std::move(msg)]() mutable { self->Queue(m); });
  }

 private:
  // Echo: Beast reads and writes, one message at a time.
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto d = self->buf_.cdata();
      const auto* p = static_cast<const uint8_t*>(d.data());
      self->out_.emplace_back(p, p + d.size());
      if (self->out_.size() == 1) self->Write();
      self->buf_.consume(d.size());
      self->Read();
    });
  }
  void Write() {
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->Write();
    });
  }

  // Tunnel: after the opening handshake the frames are read and written on
  // the TLS stream directly, a server's usual buffered reader and writer:
  // every frame that has arrived is taken from one TLS read, and whatever
  // frames are queued go out in one TLS write (the client does the same).
  static constexpr size_t kReadBuf = 256 * 1024;
  static constexpr size_t kMaxQueued = 4096;  // messages; more: the client is not reading

  void TunnelRead() {
    if (rbuf_.size() < kReadBuf) rbuf_.resize(kReadBuf);
    ws_.next_layer().async_read_some(net::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       if (ec) return;
                                       self->rlen_ += n;
                                       self->Parse();
                                     });
  }
  // Handles the complete frames in the buffer, then reads on; stops early
  // when the TUN writer is full (resumed from there) or on a close frame.
  void Parse() {
    size_t at = 0;
    bool more = true;
    while (more) {
      if (rlen_ - at < 2) break;
      const uint8_t* h = rbuf_.data() + at;
      size_t hl = 2;
      uint64_t len = h[1] & 0x7f;
      if (len == 126) hl += 2;
      if (len == 127) hl += 8;
      bool masked = h[1] & 0x80;
      if (masked) hl += 4;
      if (rlen_ - at < hl) break;
      if (len == 126) len = (uint64_t{h[2]} << 8) | h[3];
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      }
      if (len > kReadBuf - hl) return End();  // larger than we take
      if (rlen_ - at < hl + len) break;
      uint8_t* p = rbuf_.data() + at + hl;
      if (masked) {
        websocket::detail::prepared_key key;
        std::memcpy(key.data(), h + hl - 4, 4);
        websocket::detail::mask_inplace(net::mutable_buffer(p, len), key);
      }
      uint8_t op = h[0] & 0x0f;
      at += hl + len;
      std::span<const uint8_t> body(p, len);
      if (op == 0x2) {
        more = OnTunnel(body);
      } else if (op == 0x9) {
        QueueFrame(0x8A, body);  // pong
      } else if (op == 0x8) {
        return End();
      }
    }
    std::memmove(rbuf_.data(), rbuf_.data() + at, rlen_ - at);
    rlen_ -= at;
    if (more) TunnelRead();
  }
  void End() {
    beast::error_code ec;
    ws_.next_layer().next_layer().close(ec);
  }
  // False when reading pauses for the TUN writer.
  bool OnTunnel(std::span<const uint8_t> msg) {
    if (g_gob->DecodeDH(msg, plain_) || plain_.size() < packet::PACKET_HEADER_LEN) return true;
    plain_ = packet::TruncateByLen(std::move(plain_));
    switch (packet::GetCmd(plain_)) {
      case packet::kCmdDataUp:
        // While paused no read holds the connection: the resume does.
        return g_tunWriter.Push(packet::Payload(plain_), [self = shared_from_this()] {
          net::post(self->ws_.get_executor(), [self] { self->Parse(); });
        });
      case packet::kCmdAllocAddress: {
        std::string body = "{\"ip\":\"" + Arg("alloc-ip", "10.8.0.6") + "\",\"route\":[]}";
        Reply(packet::kCmdAllocAddress,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        break;
      }
      case packet::kCmdHeartbeat: Reply(packet::kCmdHeartbeat, {}); break;
      default: break;
    }
    return true;
  }
  void Reply(uint16_t cmd, std::span<const uint8_t> payload) {
    packet::Packet p(packet::PACKET_HEADER_LEN + payload.size());
    packet::SetLen(p, static_cast<uint16_t>(p.size()));
    packet::SetCmd(p, cmd);
    std::copy(payload.begin(), payload.end(), p.begin() + packet::PACKET_HEADER_LEN);
    auto enc = g_gob->EncodeDH(p);
    if (enc.ok()) Queue(*enc);
  }
  void Queue(std::span<const uint8_t> msg) {
    if (queued_ >= kMaxQueued) return;  // drop, as a router would
    QueueFrame(0x82, msg);
  }
  // A server's frame: FIN and opcode, the length, no mask.
  void QueueFrame(uint8_t first, std::span<const uint8_t> body) {
    size_t n = body.size();
    pending_.push_back(first);
    if (n < 126) {
      pending_.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      pending_.insert(pending_.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
      pending_.push_back(127);
      for (int i = 7; i >= 0; --i) pending_.push_back(static_cast<uint8_t>(uint64_t{n} >> (8 * i)));
    }
    pending_.insert(pending_.end(), body.begin(), body.end());
    ++queued_;
    if (!writing_) Flush();
  }
  void Flush() {
    writing_ = true;
    inflight_.swap(pending_);
    pending_.clear();
    queued_ = 0;
    net::async_write(ws_.next_layer(), net::buffer(inflight_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return;
                       if (!self->pending_.empty()) self->Flush();
                     });
  }

  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  std::deque<encry::Bytes> out_;
  bool echo_;
  std::vector<uint8_t> rbuf_;
  size_t rlen_ = 0;
  encry::Bytes plain_;
  std::vector<uint8_t> pending_, inflight_;
  size_t queued_ = 0;
  bool writing_ = false;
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
    std::thread([] {
      pthread_setname_np(pthread_self(), "peer-tun-write");
      g_tunWriter.Run();
    }).detach();
    // What the server side's kernel sends back towards the client.
    std::thread([] {
      pthread_setname_np(pthread_self(), "peer-tun-read");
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
  pthread_setname_np(pthread_self(), "peer-io");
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
  constexpr int kBatch = 32;
  std::vector<uint8_t> batch;
  if (tunnel) {
    for (int i = 0; i < kBatch; ++i) {
      size_t n = msg.size();
      batch.insert(batch.end(), {0x82, 0x80 | 126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      uint8_t key[4];
      if (RAND_bytes(key, 4) != 1) return 1;
      batch.insert(batch.end(), key, key + 4);
      for (size_t j = 0; j < n; ++j) batch.push_back(msg[j] ^ key[j & 3]);
    }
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
    if (tunnel) {
      // The same frames again and again, many per TLS write, so that the
      // server is what this measures.
      net::async_write(ws.next_layer(), net::buffer(batch), [&](beast::error_code ec, size_t) {
        if (ec) return;
        sent += 1400 * kBatch;
        write();
      });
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
