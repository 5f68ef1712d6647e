// Packets per second through the HTTP/3 tunnel transport on loopback, as a
// ratio against the bare QUIC stream of pkg/h3conn measured in the same run.
//
// The bare stream writes the frames the transport would send (encrypted
// once, before the clock starts) straight to the stream with one thread and
// reads the echoed frames with another, so the server does the same work in
// both and the ratio is what the transport adds on the client: the queue,
// the writer and reader threads, the cipher and the copies.
//
// Rounds alternate clear / bare / transport, each against a fresh server; the
// figures are medians over the rounds. Beside the wall-clock rate the
// program prints the CPU time per packet of every thread (from the kernel's
// per-task run time), which stays put when the machine is loaded and the
// wall-clock rate does not. A run that loses, reorders or damages a packet
// fails the program.
//
// With H3_BENCH_WS_SERVER naming the WebSocket tunnel server script, one
// WebSocket transport run is added (that server is Python, so this ratio says
// as much about the two test servers as about the two transports).
//
//   h3_bench [--packets N] [--size BYTES] [--window W] [--rounds R] [--only clear|bare|transport]
//
// A third run per round, "clear", is the bare stream against a server
// without the session key (no cipher anywhere): the cost of the test
// server's cipher shows as the gap between it and "bare".
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// ---------------------------------------------------------------- CPU time

// Run time in ns of every task of a process, summed by thread name.
std::map<std::string, uint64_t> TaskTimes(pid_t pid, const std::string& prefix = "") {
  std::map<std::string, uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = dir + "/" + e->d_name;
    std::ifstream comm(base + "/comm"), st(base + "/schedstat");
    std::string name;
    uint64_t ns = 0;
    if (!std::getline(comm, name) || !(st >> ns)) continue;
    out[prefix + name] += ns;
  }
  closedir(d);
  return out;
}

std::map<std::string, uint64_t> Minus(std::map<std::string, uint64_t> a,
                                      const std::map<std::string, uint64_t>& b) {
  for (auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end()) v -= std::min(v, it->second);
  }
  return a;
}

// ---------------------------------------------------------------- runs

struct Run {
  double pps = 0;
  bool ok = false;
  std::map<std::string, uint64_t> cpu_ns;  // per thread name, client and server
};

// Counts echoed packets and checks that packet i comes back i-th and whole.
struct Echo {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  bool bad = false;
  void Take(const uint8_t* ip, size_t len, size_t want) {
    std::lock_guard lk(mu);
    uint8_t fill = static_cast<uint8_t>(got);
    if (len != want || ip[0] != 0x45 || ip[len - 1] != fill || ip[len / 2] != fill) bad = true;
    ++got;
    cv.notify_all();
  }
  // Waits until fewer than window packets are in flight after sending i.
  bool Credit(size_t i, size_t window) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, seconds(30), [&] { return bad || i < window || got >= i - window; }) && !bad;
  }
  bool All(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, seconds(60), [&] { return bad || got >= n; }) && !bad;
  }
};

std::vector<uint8_t> Ip(size_t size, uint32_t i) {
  std::vector<uint8_t> ip(size, static_cast<uint8_t>(i));
  ip[0] = 0x45;
  ip[1] = 0;
  return ip;
}

packet::Packet Up(size_t size, uint32_t i) { return packet::WrapIPPacket(Ip(size, i), true, "8.8.8.8"); }

void NameThread(const char* n) { pthread_setname_np(pthread_self(), n); }

Run RunHttp3(const h3peer::CertDir& certs, size_t n, size_t size, size_t window) {
  Run out;
  h3peer::TunnelServer srv(certs, {"--session-key", kSig, "--password", kPassword});
  auto gob = std::make_shared<encry::Gob>();
  service::Http3Conn::Options opt;
  opt.serverName = "tunnel.test";
  auto c = service::Http3Conn::NewHttp3Conn(gob, opt);
  if (auto e = c->Connect(srv.Url(), "bench", kPassword, kSig, "", "bench-dev", "1.3.20.1",
                          {{"Host", "tunnel.test"}})) {
    std::fprintf(stderr, "h3 connect: %s\n", e.Text().c_str());
    return out;
  }
  auto echo = std::make_shared<Echo>();
  c->SetHandler(packet::kCmdDataDown, [echo, size](packet::Packet p, service::ServeConn&) {
    if (p.size() < packet::PACKET_HEADER_LEN + 1) {
      echo->Take(nullptr, 0, 1);
      return;
    }
    echo->Take(p.data() + packet::PACKET_HEADER_LEN, p.size() - packet::PACKET_HEADER_LEN, size);
  });
  c->StartProcess();
  std::vector<packet::Packet> ups;
  for (uint32_t i = 0; i < 256; ++i) ups.push_back(Up(size, i));
  auto cpu0 = TaskTimes(getpid());
  auto srv0 = TaskTimes(srv.pid(), "server/");
  auto t0 = steady_clock::now();
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    ok = echo->Credit(i, window);
    if (ok) c->Send(ups[i % 256]);
  }
  ok = ok && echo->All(n);
  double s = duration<double>(steady_clock::now() - t0).count();
  auto cpu = Minus(TaskTimes(getpid()), cpu0);
  auto srvt = Minus(TaskTimes(srv.pid(), "server/"), srv0);
  cpu.insert(srvt.begin(), srvt.end());
  if (c->Dropped() != 0) {
    std::fprintf(stderr, "h3: %llu packets dropped at the send queue\n",
                 static_cast<unsigned long long>(c->Dropped()));
    ok = false;
  }
  if (!ok)
    std::fprintf(stderr, "h3: %zu of %zu packets came back%s\n", echo->got, n,
                 echo->bad ? ", one damaged or out of order" : "");
  c->Close(false);
  out.ok = ok;
  out.pps = static_cast<double>(n) / s;
  out.cpu_ns = std::move(cpu);
  return out;
}

Run RunRawStream(const h3peer::CertDir& certs, size_t n, size_t size, size_t window, bool clear) {
  Run out;
  std::vector<std::string> args = {"--status", "200"};
  if (!clear) args = {"--session-key", kSig, "--password", kPassword, "--status", "200"};
  h3peer::TunnelServer srv(certs, args);
  // The frames the transport would send for the same packets.
  encry::Gob gob;
  gob.SetsharedKey(kSig);
  gob.SetNoCompress(true);
  gob.SetProtocolVersion(1);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 256; ++i) {
    packet::Packet p = Up(size, i);
    if (clear) {
      frames.push_back(p);
      continue;
    }
    auto enc = gob.EncodeDH(packet::Payload(p));
    if (!enc) return out;
    std::vector<uint8_t> f(packet::PACKET_HEADER_LEN + enc->size(), 0);
    packet::SetLen(f, static_cast<uint16_t>(f.size()));
    packet::SetCmd(f, packet::GetCmd(p));
    std::copy(enc->begin(), enc->end(), f.begin() + packet::PACKET_HEADER_LEN);
    frames.push_back(std::move(f));
  }
  h3conn::TlsConfig tls;
  tls.server_name = "tunnel.test";
  // --status 200: the server answers without checking a proof.
  auto r = h3conn::NewClient(tls).Connect(srv.Url(), seconds(15), {});
  if (r.err) {
    std::fprintf(stderr, "raw connect: %s\n", r.err.Text().c_str());
    return out;
  }
  h3conn::Conn& c = *r.conn;
  Echo echo;
  std::atomic<bool> measured{false};
  // The echo is encrypted with a fresh IV: only its length and order can be
  // checked without the cipher, so each frame's length is checked.
  std::thread reader([&] {
    NameThread("raw-read");
    std::vector<uint8_t> buf(65536);
    size_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      if (c.ReadFull(buf.data(), 2)) return;
      size_t len = (buf[0] << 8) | buf[1];
      if (len < 16 || c.ReadFull(buf.data() + 2, len - 2)) return;
      if (i == 0) want = len;
      if (clear) {
        echo.Take(buf.data() + packet::PACKET_HEADER_LEN, len - packet::PACKET_HEADER_LEN, size);
      } else {
        std::vector<uint8_t> ip = Ip(size, static_cast<uint32_t>(i));
        if (len != want) ip[0] = 0;  // counts as damaged
        echo.Take(ip.data(), ip.size(), size);
      }
    }
    // Stay until the CPU times are taken.
    while (!measured) std::this_thread::sleep_for(milliseconds(1));
  });
  auto cpu0 = TaskTimes(getpid());
  auto srv0 = TaskTimes(srv.pid(), "server/");
  auto t0 = steady_clock::now();
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    ok = echo.Credit(i, window);
    const auto& f = frames[i % 256];
    if (ok && c.Write(f.data(), f.size())) ok = false;
  }
  ok = ok && echo.All(n);
  double s = duration<double>(steady_clock::now() - t0).count();
  auto cpu = Minus(TaskTimes(getpid()), cpu0);
  auto srvt = Minus(TaskTimes(srv.pid(), "server/"), srv0);
  cpu.insert(srvt.begin(), srvt.end());
  measured = true;
  if (!ok)
    std::fprintf(stderr, "raw: %zu of %zu packets came back%s\n", echo.got, n,
                 echo.bad ? ", one damaged or out of order" : "");
  c.Close();
  reader.join();
  out.ok = ok;
  out.pps = static_cast<double>(n) / s;
  out.cpu_ns = std::move(cpu);
  return out;
}

#ifdef H3_BENCH_HAVE_WS
double RunWebSocket(size_t n, size_t size, size_t window) {
  const char* script = std::getenv("H3_BENCH_WS_SERVER");
  if (!script || access(script, R_OK) != 0) return -1;
  h3peer::Process p;
  p.Start({"/usr/bin/python3", script, "--custom-key", kSig, "--user", "bench:" + kPassword},
          !std::getenv("H3_BENCH_VERBOSE"));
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
    e = c->Connect("wss://127.0.0.1:" + std::to_string(port) + "/tunnel", "bench", kPassword, kSig, "",
                   "bench-dev", "1.3.20.1", {{"Host", "tunnel.test"}});
    if (!e) break;
    std::this_thread::sleep_for(milliseconds(300));
  }
  if (e) {
    std::fprintf(stderr, "ws connect: %s\n", e.Text().c_str());
    return -1;
  }
  auto echo = std::make_shared<Echo>();
  c->SetHandler(packet::kCmdDataDown, [echo, size](packet::Packet p, service::ServeConn&) {
    if (p.size() <= packet::PACKET_HEADER_LEN) return echo->Take(nullptr, 0, 1);
    echo->Take(p.data() + packet::PACKET_HEADER_LEN, p.size() - packet::PACKET_HEADER_LEN, size);
  });
  c->StartProcess();
  auto t0 = steady_clock::now();
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    ok = echo->Credit(i, window);
    if (ok) c->Send(Up(size, static_cast<uint32_t>(i)));
  }
  ok = ok && echo->All(n);
  double s = duration<double>(steady_clock::now() - t0).count();
  c->Close(false);
  return ok ? static_cast<double>(n) / s : 0;
}
#endif

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Median per thread name of ns per packet over the rounds.
std::map<std::string, double> CpuPerPacket(const std::vector<Run>& runs, size_t n) {
  std::map<std::string, std::vector<double>> all;
  for (const auto& r : runs)
    for (const auto& [k, v] : r.cpu_ns) all[k].push_back(static_cast<double>(v) / static_cast<double>(n));
  std::map<std::string, double> out;
  for (auto& [k, v] : all) {
    v.resize(runs.size(), 0.0);  // a thread missing from a round used nothing there
    out[k] = Median(v);
  }
  return out;
}

double Sum(const std::map<std::string, double>& m, bool server) {
  double s = 0;
  for (const auto& [k, v] : m)
    if ((k.rfind("server/", 0) == 0) == server) s += v;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 40000, size = 1200, window = 64, rounds = 5;
  std::string only;  // one of clear, bare, transport: that run alone (for profiling)
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--only") {
      only = argv[i + 1];
      continue;
    }
    size_t v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--packets")
      n = std::max<size_t>(v, 1);
    else if (a == "--size")
      size = std::clamp<size_t>(v, 20, 60000);
    else if (a == "--window")
      window = std::clamp<size_t>(v, 1, 90);
    else if (a == "--rounds")
      rounds = std::clamp<size_t>(v, 1, 50);
  }
  if (!std::getenv("H3_TUNNEL_SERVER")) {
    std::fprintf(stderr, "set H3_TUNNEL_SERVER to the h3-tunnel-server program\n");
    return 2;
  }
  if (std::getenv("H3_BENCH_VERBOSE")) elog::Global().SetLogToStderr(true);
  NameThread("bench-send");
  h3peer::CertDir certs;
  std::vector<Run> clear, raw, h3;
  std::vector<double> ratios, clear_ratios;
  bool ok = true;
  std::printf("packets=%zu size=%zu window=%zu rounds=%zu\n", n, size, window, rounds);
  std::printf(
      "bare: pre-encrypted frames (the server does the transport's work); clear: no cipher anywhere\n");
  for (size_t r = 0; r < rounds; ++r) {
    if (!only.empty()) {
      Run x = only == "clear"  ? RunRawStream(certs, n, size, window, true)
              : only == "bare" ? RunRawStream(certs, n, size, window, false)
                               : RunHttp3(certs, n, size, window);
      std::printf("round %zu: %s %7.0f packets/s%s\n", r + 1, only.c_str(), x.pps,
                  x.ok ? "" : "  (LOST PACKETS)");
      ok = ok && x.ok;
      continue;
    }
    clear.push_back(RunRawStream(certs, n, size, window, true));
    raw.push_back(RunRawStream(certs, n, size, window, false));
    h3.push_back(RunHttp3(certs, n, size, window));
    bool good = clear.back().ok && raw.back().ok && h3.back().ok;
    ok = ok && good;
    double q = raw.back().pps > 0 ? h3.back().pps / raw.back().pps : 0;
    double qc = clear.back().pps > 0 ? h3.back().pps / clear.back().pps : 0;
    ratios.push_back(q);
    clear_ratios.push_back(qc);
    std::printf(
        "round %zu: clear %7.0f  bare %7.0f  transport %7.0f packets/s  transport/bare %.3f  /clear %.3f%s\n",
        r + 1, clear.back().pps, raw.back().pps, h3.back().pps, q, qc, good ? "" : "  (LOST PACKETS)");
    std::fflush(stdout);
  }
  if (!only.empty()) return ok ? 0 : 1;
  auto pps = [](const std::vector<Run>& v) {
    std::vector<double> x;
    for (auto& r : v) x.push_back(r.pps);
    return Median(x);
  };
  std::printf("clear QUIC stream:       %10.0f packets/s (median)\n", pps(clear));
  std::printf("bare QUIC stream:        %10.0f packets/s (median)\n", pps(raw));
  std::printf("HTTP/3 transport:        %10.0f packets/s (median)\n", pps(h3));
  std::printf("ratio transport/stream:  %10.3f (median of the rounds' ratios)\n", Median(ratios));
  std::printf("ratio transport/clear:   %10.3f\n", Median(clear_ratios));

  auto cc = CpuPerPacket(clear, n), cr = CpuPerPacket(raw, n), ch = CpuPerPacket(h3, n);
  std::printf("CPU per packet, us (median over rounds)  clear     bare  transport\n");
  std::map<std::string, int> names;
  for (auto* m : {&cc, &cr, &ch})
    for (auto& [k, v] : *m) names[k];
  auto at = [](std::map<std::string, double>& m, const std::string& k) {
    return m.count(k) ? m[k] / 1000 : 0.0;
  };
  for (auto& [k, v] : names) {
    double a = at(cc, k), b = at(cr, k), c = at(ch, k);
    if (a < 0.05 && b < 0.05 && c < 0.05) continue;
    std::printf("  %-36s %7.2f %8.2f %9.2f\n", k.c_str(), a, b, c);
  }
  std::printf("  %-36s %7.2f %8.2f %9.2f\n", "client total", Sum(cc, false) / 1000, Sum(cr, false) / 1000,
              Sum(ch, false) / 1000);
  std::printf("  %-36s %7.2f %8.2f %9.2f\n", "server total", Sum(cc, true) / 1000, Sum(cr, true) / 1000,
              Sum(ch, true) / 1000);
#ifdef H3_BENCH_HAVE_WS
  double ws = RunWebSocket(n, size, window);
  if (ws > 0) {
    std::printf("WebSocket transport:     %10.0f packets/s\n", ws);
    std::printf("ratio HTTP/3/WebSocket:  %10.3f\n", pps(h3) / ws);
  } else if (ws == 0) {
    std::printf("WebSocket transport:     LOST PACKETS\n");
    ok = false;
  } else {
    std::printf("WebSocket transport:     not measured (H3_BENCH_WS_SERVER unset or server failed)\n");
  }
#else
  std::printf("WebSocket transport:     not built\n");
#endif
  if (!ok) std::printf("FAILED: a run lost, damaged or reordered packets\n");
  return ok && pps(raw) > 0 && pps(h3) > 0 ? 0 : 1;
}
