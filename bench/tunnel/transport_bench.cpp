// Packets per second and MB/s through the WebSocket tunnel transport (cipher,
// packet header, queue and threads) against an in-process C++ echo peer,
// as a ratio against a plain TLS WebSocket echo of the same bytes without the
// tunnel cipher, measured in the same run over loopback.
//
// Beside the wall-clock rate each run prints the CPU time per packet of the
// client side (every thread but the echo server's) and of each client thread,
// read from the scheduler's per-thread run time. Under machine load the rate
// swings with wake-up latency; the CPU time per packet stays steadier.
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
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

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
const char* kServerThread = "echo-srv";

// Run time of every thread of the process in ns, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  uint64_t ns = 0;
};
using CpuSnap = std::map<int, ThreadCpu>;

CpuSnap SnapThreads() {
  CpuSnap out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream st(dir + "/schedstat"), cm(dir + "/comm");
    ThreadCpu t;
    if (!(st >> t.ns)) continue;
    std::getline(cm, t.name);
    out[std::atoi(e->d_name)] = t;
  }
  closedir(d);
  return out;
}

struct Run {
  double pps = 0;
  double clientUs = 0;                      // client CPU per packet, all client threads
  std::map<std::string, double> perThread;  // client CPU per packet by thread name
};

// CPU per packet between two snapshots; threads born in between count from 0.
// Threads that ended in between are lost, so callers take the second
// snapshot while the threads still run.
void Account(const CpuSnap& a, const CpuSnap& b, Run& r) {
  for (const auto& [tid, t] : b) {
    auto it = a.find(tid);
    uint64_t ns = t.ns - (it != a.end() ? it->second.ns : 0);
    if (t.name == kServerThread) continue;
    double us = ns / 1e3 / kPackets;
    r.clientUs += us;
    r.perThread[t.name] += us;
  }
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

// Echo server session: each binary message goes back unchanged, so both runs
// put the same work on the peer and the figures show the client's own cost.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, ssl::context& ctx) : ws_(std::move(s), ctx) {}
  void Start() {
    ws_.next_layer().async_handshake(ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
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
    th = std::thread([this] {
      pthread_setname_np(pthread_self(), kServerThread);
      ioc.run();
    });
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

void Report(const char* what, double secs, Run& r) {
  r.pps = kPackets / secs;
  std::printf("%-40s %9.0f packets/s %7.1f MB/s  client CPU %5.2f us/packet (", what, r.pps,
              r.pps * kPayload / 1e6, r.clientUs);
  bool first = true;
  for (const auto& [name, us] : r.perThread) {
    if (us < 0.005) continue;
    std::printf("%s%s %.2f", first ? "" : ", ", name.c_str(), us);
    first = false;
  }
  std::printf(")\n");
}

// Reference: the same packets, unencrypted, over a plain TLS WebSocket.
Run PlainEcho() {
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
  Run r;
  auto cpu0 = SnapThreads();
  auto start = Clock::now();
  write();
  read();
  ioc.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Account(cpu0, SnapThreads(), r);
  beast::error_code ec;
  ws.next_layer().next_layer().close(ec);
  Report("plain TLS WebSocket echo (reference)", secs, r);
  return r;
}

bool g_lost = false;

// byName: the endpoint names a host (the ordinary OpenSSL client) instead of
// an IP literal (the browser-shaped client).
Run TunnelEcho(bool byName) {
  EchoServer server;
  auto gob = std::make_shared<encry::Gob>();
  service::WebSocketConn::Options opt;
  opt.resolve = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto conn = service::WebSocketConn::NewWebSocketConn(gob, opt);
  std::string host = byName ? "bench.test" : "127.0.0.1";
  if (auto e = conn->Connect("wss://" + host + ":" + std::to_string(server.Port()) + "/", "bench", "pw",
                             kKeyB64, "", "dev", "1.0.0.1", {{"Host", host}})) {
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
  Run r;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the transport's threads are up
  auto cpu0 = SnapThreads();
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
  Account(cpu0, SnapThreads(), r);
  conn->Close(false);
  for (int i = 0; i < 100 && service::WebSocketConn::LiveTasks() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Report(byName ? "tunnel transport, host name (OpenSSL)" : "tunnel transport, IP literal (browser TLS)",
         secs, r);
  return r;
}

}  // namespace

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round measures the reference and both tunnel variants, in an order
// that rotates from round to round, so that load on the machine and its drift
// hit all alike; medians are the figures. A run that lost packets fails.
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  pthread_setname_np(pthread_self(), "bench-main");
  enum { kRef, kLiteral, kName, kKinds };
  const char* names[kKinds] = {"plain", "tunnel (IP literal)", "tunnel (host name)"};
  std::vector<double> pps[kKinds], us[kKinds], ratio[kKinds], cpuRatio[kKinds];
  for (int r = 0; r < rounds && !g_lost; ++r) {
    Run run[kKinds];
    for (int k = 0; k < kKinds && !g_lost; ++k) {
      int kind = (k + r) % kKinds;
      run[kind] = kind == kRef ? PlainEcho() : TunnelEcho(kind == kName);
    }
    if (g_lost) break;
    std::printf("round %d", r + 1);
    for (int k = 0; k < kKinds; ++k) {
      pps[k].push_back(run[k].pps);
      us[k].push_back(run[k].clientUs);
      if (k == kRef) continue;
      ratio[k].push_back(run[k].pps / run[kRef].pps);
      cpuRatio[k].push_back(run[kRef].clientUs / run[k].clientUs);
      std::printf("  %s/plain: rate %.2f, CPU per packet %.2f", names[k], ratio[k].back(),
                  cpuRatio[k].back());
    }
    std::printf("\n");
  }
  if (g_lost) return 1;
  std::printf("\nmedians over %d rounds:\n", rounds);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("  %-20s %9.0f packets/s, client CPU %5.2f us/packet", names[k], Median(pps[k]),
                Median(us[k]));
    if (k != kRef)
      std::printf("; ratio to plain: rate %.2f, CPU per packet (plain/tunnel) %.2f", Median(ratio[k]),
                  Median(cpuRatio[k]));
    std::printf("\n");
  }
  std::printf("median ratio tunnel/plain: %.2f IP literal, %.2f host name (target >= 0.8)\n",
              Median(ratio[kLiteral]), Median(ratio[kName]));
  return 0;
}
