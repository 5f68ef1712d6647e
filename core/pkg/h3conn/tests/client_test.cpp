// pkg/h3conn against our tunnel server and against Debian's gtlsserver.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "peer_process.h"
#include "pkg/h3conn/h3conn.h"

using namespace std::chrono_literals;

namespace {

h3peer::CertDir& Certs() {
  static h3peer::CertDir c;
  return c;
}

h3conn::Client TestClient() {
  h3conn::TlsConfig tls;
  tls.server_name = "tunnel.test";
  return h3conn::NewClient(tls);
}

std::string ClearFrame(uint16_t cmd, const std::string& payload) {
  size_t len = 16 + payload.size();
  std::string f(16, '\0');
  f[0] = static_cast<char>(len >> 8);
  f[1] = static_cast<char>(len);
  f[2] = static_cast<char>(cmd >> 8);
  f[3] = static_cast<char>(cmd);
  return f + payload;
}

// Reads one frame: (cmd, payload).
std::pair<int, std::string> ReadFrame(h3conn::Conn& c) {
  uint8_t hd[16];
  if (auto e = c.ReadFull(hd, 16)) return {-1, e.Text()};
  size_t len = (hd[0] << 8) | hd[1];
  std::string p(len - 16, '\0');
  if (auto e = c.ReadFull(reinterpret_cast<uint8_t*>(p.data()), p.size())) return {-1, e.Text()};
  return {(hd[2] << 8) | hd[3], p};
}

TEST(H3Client, TakesOverServerStreamAndExchangesFrames) {
  h3peer::TunnelServer srv(Certs(), {"--status", "200"});
  auto r = TestClient().Connect(srv.Url(), 15s, {{"Host", "tunnel.test"}, {"X-Test", "yes"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.conn);
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->status, 200);
  EXPECT_EQ(r.conn->RemoteAddr(), "127.0.0.1:" + std::to_string(srv.port));
  EXPECT_NE(r.conn->LocalAddr(), "");

  // The POST itself: lower-case names, body "hello", no host field.
  std::string req = srv.Control("lastreq");
  EXPECT_NE(req.find("\"x-test\":\"yes\""), std::string::npos) << req;
  EXPECT_NE(req.find("\":method\":\"POST\""), std::string::npos) << req;
  EXPECT_NE(req.find("\"_body\":\"hello\""), std::string::npos) << req;
  EXPECT_EQ(req.find("\"host\""), std::string::npos) << req;
  EXPECT_NE(req.find("\":authority\":\"127.0.0.1:" + std::to_string(srv.port) + "\""), std::string::npos)
      << req;

  // Data up comes back as data down, in order, whole.
  for (int i = 0; i < 50; ++i) {
    std::string payload(100 + i * 37, static_cast<char>(i));
    std::string f = ClearFrame(3, payload);
    ASSERT_FALSE(r.conn->Write(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
    auto [cmd, got] = ReadFrame(*r.conn);
    ASSERT_EQ(cmd, 2) << got;
    ASSERT_EQ(got, payload);
  }
  EXPECT_FALSE(r.conn->Close());
}

TEST(H3Client, BurstOfFramesComesBackWholeAndInOrder) {
  // Frames written back to back leave in batches of datagrams (one send
  // each, buffers reused once acknowledged) and come back the same way:
  // every frame whole, none lost or reordered.
  h3peer::TunnelServer srv(Certs(), {"--status", "200"});
  auto r = TestClient().Connect(srv.Url(), 15s, {{"Host", "tunnel.test"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.conn);
  constexpr int kFrames = 6000;  // about 5 MB each way, past the unacknowledged bound
  auto payload = [](int i) {
    std::string p(100 + (i * 97) % 1400, '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>(i * 13 + j * 7);
    return p;
  };
  std::atomic<bool> write_failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string f = ClearFrame(3, payload(i));
      if (r.conn->Write(reinterpret_cast<const uint8_t*>(f.data()), f.size())) {
        write_failed = true;
        return;
      }
    }
  });
  struct Join {
    std::thread& t;
    h3conn::Conn& c;
    ~Join() {
      c.Close();  // ends a writer still blocked when a check below failed
      t.join();
    }
  } join{writer, *r.conn};
  r.conn->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  for (int i = 0; i < kFrames; ++i) {
    auto [cmd, got] = ReadFrame(*r.conn);
    ASSERT_EQ(cmd, 2) << "frame " << i << ": " << got;
    ASSERT_EQ(got, payload(i)) << "frame " << i;
  }
  EXPECT_FALSE(write_failed);
}

TEST(H3Client, HandshakeFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;  // 0: no answer expected
    std::string err;
  } cases[] = {
      {{"--status", "403"}, 403, "h3 handshake fail,code=403"},
      {{"--status", "503"}, 503, "h3 handshake fail,code=503"},
      {{"--status", "200", "--no-stream"}, 200, "h3 create stream fail,timeout"},
      // A stream that starts with a frame type HTTP/3 defines is not ours.
      {{"--status", "200", "--frame-type", "13"}, 200, "h3 create stream fail,timeout"},
  };
  for (const auto& c : cases) {
    h3peer::TunnelServer srv(Certs(), c.args);
    auto r = TestClient().Connect(srv.Url(), 1500ms, {});
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_FALSE(r.conn);
    ASSERT_TRUE(r.resp) << c.err;
    EXPECT_EQ(r.resp->status, c.status);
  }
  // Stream types above 13 are taken whatever their value.
  for (const char* type : {"14", "0x41", "0x3fff"}) {
    h3peer::TunnelServer srv(Certs(), {"--status", "200", "--frame-type", type});
    auto r = TestClient().Connect(srv.Url(), 5s, {});
    EXPECT_FALSE(r.err) << type << ": " << r.err.Text();
  }
}

TEST(H3Client, NoServerFailsWithoutAnswer) {
  int port = h3peer::FreeUdpPort();
  auto r = TestClient().Connect("https://127.0.0.1:" + std::to_string(port) + "/", 15s, {});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.resp);
  EXPECT_FALSE(r.conn);
}

TEST(H3Client, ReadDeadlineAndServerClose) {
  h3peer::TunnelServer srv(Certs(), {"--status", "200"});
  auto r = TestClient().Connect(srv.Url(), 15s, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  auto& c = *r.conn;

  uint8_t b[16];
  c.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  auto rr = c.Read(b, sizeof(b));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(h3conn::Conn::IsTimeout(rr.error())) << rr.error().Text();

  // The stream survives a time-out.
  c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  srv.Control("send 4 ");
  auto [cmd, payload] = ReadFrame(c);
  EXPECT_EQ(cmd, 4) << payload;

  // Closing the stream ends reads with EOF.
  c.SetReadDeadline(std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(srv.Control("close-stream"), "OK 1");
  rr = c.Read(b, sizeof(b));
  ASSERT_FALSE(rr.ok());
  EXPECT_TRUE(h3conn::Conn::IsEOF(rr.error())) << rr.error().Text();
}

TEST(H3Client, ServerClosingConnectionEndsReadsAndWrites) {
  h3peer::TunnelServer srv(Certs(), {"--status", "200"});
  auto r = TestClient().Connect(srv.Url(), 15s, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(srv.Control("close-conn"), "OK 1");
  uint8_t b[16];
  r.conn->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  auto rr = r.conn->Read(b, sizeof(b));
  ASSERT_FALSE(rr.ok());
  EXPECT_FALSE(h3conn::Conn::IsTimeout(rr.error())) << rr.error().Text();
  std::string f = ClearFrame(4, "");
  EXPECT_TRUE(r.conn->Write(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
}

// An HTTP/3 server we did not write answers our POST.
TEST(H3Client, PostRoundTripWithGtlsserver) {
  const char* bin = std::getenv("GTLSSERVER");
  if (!bin || access(bin, X_OK) != 0) GTEST_FAIL() << "gtlsserver not installed (ngtcp2-server)";
  std::string docs = Certs().dir + "/htdocs";
  std::filesystem::create_directories(docs);
  std::string content = "tunnel answer from gtlsserver\n";
  std::ofstream(docs + "/answer.txt") << content;

  int port = h3peer::FreeUdpPort();
  h3peer::Process p;
  p.Start({bin, "-q", "-d", docs, "127.0.0.1", std::to_string(port), Certs().key, Certs().cert});
  std::string base = "https://127.0.0.1:" + std::to_string(port);

  // The server needs a moment to bind; retry the first request a few times.
  h3conn::ConnectResult r;
  for (int i = 0; i < 20; ++i) {
    r = TestClient().Connect(base + "/answer.txt", 1s, {{"X-Device-ID", "dev-1"}});
    if (r.resp) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r.resp) << r.err.Text();
  EXPECT_EQ(r.resp->status, 200);
  EXPECT_EQ(r.resp->body, content);
  EXPECT_EQ(r.resp->Get("Content-Length"), std::to_string(content.size()));
  // gtlsserver opens no tunnel stream.
  EXPECT_EQ(r.err.Text(), "h3 create stream fail,timeout");

  r = TestClient().Connect(base + "/missing", 1s, {});
  ASSERT_TRUE(r.resp) << r.err.Text();
  EXPECT_EQ(r.resp->status, 404);
  EXPECT_EQ(r.err.Text(), "h3 handshake fail,code=404");
}

}  // namespace
