// Packets per second through the HTTP/3 tunnel transport on loopback, as
// ratios against references measured in the same run:
//   - the bare QUIC stream of pkg/h3conn (clear frames, no cipher, no
//     queue): what the transport costs on top of its stream;
//   - the WebSocket transport against the WebSocket tunnel server, when
//     both are built (H3_BENCH_WS_SERVER names the server script). That
//     server is Python (asyncio), so this ratio says as much about the two
//     test servers as about the two transports.
// Each run echoes N data packets through h3-tunnel-server with at most W
// in flight (the transport's queue holds 100).
//
//   h3_bench [--packets N] [--size BYTES] [--window W]
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cmd/service/http3_conn.h"
#include "peer_process.h"
#include "pkg/elog/elog.h"

#if __has_include("cmd/service/websocket_conn.h")
#include "cmd/service/websocket_conn.h"
#define H3_BENCH_HAVE_WS 1
#endif

using namespace std::chrono;

namespace {

const std::string kSig = "q83vEjRWeJASNFZ4kKvN7xI0VniQEjRWeJCrze8SNFY=";
const std::string kPassword = "bench-pw";

struct Echo {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  size_t bytes = 0;
};

packet::Packet Up(size_t size, uint32_t i) {
  std::vector<uint8_t> ip(size, static_cast<uint8_t>(i));
  ip[0] = 0x45;
  ip[1] = 0;
  return packet::WrapIPPacket(ip, true, "8.8.8.8");
}

// Echoes n packets through an already connected transport; packets/s.
double RunTransport(service::ServeConn& c, size_t n, size_t size, size_t window) {
  auto echo = std::make_shared<Echo>();
  c.SetHandler(2, [echo](packet::Packet p, service::ServeConn&) {
    std::lock_guard lk(echo->mu);
    ++echo->got;
    echo->bytes += p.size();
    echo->cv.notify_all();
  });
  c.StartProcess();
  auto t0 = steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lk(echo->mu);
      if (!echo->cv.wait_for(lk, seconds(30), [&] { return i < window || echo->got >= i - window; })) return 0;
    }
    c.Send(Up(size, static_cast<uint32_t>(i)));
  }
  std::unique_lock lk(echo->mu);
  if (!echo->cv.wait_for(lk, seconds(60), [&] { return echo->got >= n; })) return 0;
  double s = duration<double>(steady_clock::now() - t0).count();
  return static_cast<double>(n) / s;
}

double RunHttp3(const h3peer::CertDir& certs, size_t n, size_t size, size_t window) {
  h3peer::TunnelServer srv(certs, {"--session-key", kSig, "--password", kPassword});
  auto gob = std::make_shared<encry::Gob>();
  service::Http3Conn::Options opt;
  opt.serverName = "tunnel.test";
  auto c = service::Http3Conn::NewHttp3Conn(gob, opt);
  if (auto e = c->Connect(srv.Url(), "bench", kPassword, kSig, "", "bench-dev", "1.3.20.1", {{"Host", "tunnel.test"}})) {
    std::fprintf(stderr, "h3 connect: %s\n", e.Text().c_str());
    return 0;
  }
  double pps = RunTransport(*c, n, size, window);
  c->Close(false);
  return pps;
}

// The bare stream: clear frames written and read back by one thread each.
double RunRawStream(const h3peer::CertDir& certs, size_t n, size_t size, size_t window) {
  h3peer::TunnelServer srv(certs, {"--status", "200"});
  h3conn::TlsConfig tls;
  tls.server_name = "tunnel.test";
  auto r = h3conn::NewClient(tls).Connect(srv.Url(), seconds(15), {});
  if (r.err) {
    std::fprintf(stderr, "raw connect: %s\n", r.err.Text().c_str());
    return 0;
  }
  h3conn::Conn& c = *r.conn;
  Echo echo;
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < n; ++i) {
      if (c.ReadFull(buf.data(), 2)) return;
      size_t len = (buf[0] << 8) | buf[1];
      if (len < 16 || c.ReadFull(buf.data() + 2, len - 2)) return;
      std::lock_guard lk(echo.mu);
      ++echo.got;
      echo.cv.notify_all();
    }
  });
  auto t0 = steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lk(echo.mu);
      if (!echo.cv.wait_for(lk, seconds(30), [&] { return i < window || echo.got >= i - window; })) break;
    }
    packet::Packet p = Up(size, static_cast<uint32_t>(i));
    if (c.Write(p.data(), p.size())) break;
  }
  double pps = 0;
  {
    std::unique_lock lk(echo.mu);
    if (echo.cv.wait_for(lk, seconds(60), [&] { return echo.got >= n; }))
      pps = static_cast<double>(n) / duration<double>(steady_clock::now() - t0).count();
  }
  c.Close();
  reader.join();
  return pps;
}

#ifdef H3_BENCH_HAVE_WS
double RunWebSocket(size_t n, size_t size, size_t window) {
  const char* script = std::getenv("H3_BENCH_WS_SERVER");
  if (!script || access(script, R_OK) != 0) return -1;
  h3peer::Process p;
  p.Start({"/usr/bin/python3", script, "--custom-key", kSig, "--user", "bench:" + kPassword}, !std::getenv("H3_BENCH_VERBOSE"));
  std::string line = p.ReadLine();  // {"port": P, "control": C}
  auto at = line.find("\"port\"");
  if (at == std::string::npos) return -1;
  int port = std::atoi(line.c_str() + line.find(':', at) + 1);
  auto gob = std::make_shared<encry::Gob>();
  service::WebSocketConn::Options o;
  o.serverName = "tunnel.test";
  auto c = service::WebSocketConn::NewWebSocketConn(gob, o);
  errs::Error e;
  for (int i = 0; i < 10; ++i) {  // the server may still be starting its listener
    e = c->Connect("wss://127.0.0.1:" + std::to_string(port) + "/tunnel", "bench", kPassword, kSig, "", "bench-dev",
                   "1.3.20.1", {{"Host", "tunnel.test"}});
    if (!e) break;
    std::this_thread::sleep_for(milliseconds(300));
  }
  if (e) {
    std::fprintf(stderr, "ws connect: %s\n", e.Text().c_str());
    return -1;
  }
  double pps = RunTransport(*c, n, size, window);
  c->Close(false);
  return pps;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  size_t n = 20000, size = 1200, window = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    size_t v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--packets") n = std::max<size_t>(v, 1);
    else if (a == "--size") size = std::clamp<size_t>(v, 20, 60000);
    else if (a == "--window") window = std::clamp<size_t>(v, 1, 90);
  }
  if (!std::getenv("H3_TUNNEL_SERVER")) {
    std::fprintf(stderr, "set H3_TUNNEL_SERVER to the h3-tunnel-server program\n");
    return 2;
  }
  if (std::getenv("H3_BENCH_VERBOSE")) elog::Global().SetLogToStderr(true);
  h3peer::CertDir certs;
  double raw = RunRawStream(certs, n, size, window);
  double h3 = RunHttp3(certs, n, size, window);
  std::printf("packets=%zu size=%zu window=%zu\n", n, size, window);
  std::printf("bare QUIC stream:        %10.0f packets/s\n", raw);
  std::printf("HTTP/3 transport:        %10.0f packets/s\n", h3);
  if (raw > 0) std::printf("ratio transport/stream:  %10.3f\n", h3 / raw);
#ifdef H3_BENCH_HAVE_WS
  double ws = RunWebSocket(n, size, window);
  if (ws > 0) {
    std::printf("WebSocket transport:     %10.0f packets/s\n", ws);
    std::printf("ratio HTTP/3/WebSocket:  %10.3f\n", h3 / ws);
  } else {
    std::printf("WebSocket transport:     not measured (H3_BENCH_WS_SERVER unset or server failed)\n");
  }
#else
  std::printf("WebSocket transport:     not built\n");
#endif
  return raw > 0 && h3 > 0 ? 0 : 1;
}
