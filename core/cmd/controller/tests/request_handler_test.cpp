#include "cmd/controller/request_handler.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/tests/test_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/packetpath/tunio.h"
#include "pkg/elog/elog.h"
#include "pkg/encry/gob.h"

namespace {

using anyvalue::AnyValue;
using namespace std::chrono_literals;

// One ordered record of what the fakes were asked to do.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  size_t Count(const std::string& line) {
    std::lock_guard lk(mu);
    return std::count(lines.begin(), lines.end(), line);
  }
};

// The link as the handler sees it: a record of every event sent.
struct RecordingConn : interfaces::LocalConn {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  bool closed = false;
  std::function<void()> on_close;
  errs::Error Close(bool) override {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    if (on_close) on_close();
    return {};
  }
  bool IsClosed() override {
    std::lock_guard lk(mu);
    return closed;
  }
  void Send(std::string m) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(m));
    cv.notify_all();
  }
  std::string String() override { return "test"; }
  // The next event other than the status tick, or "" after the limit.
  std::string Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto it = std::find_if(sent.begin(), sent.end(), [](const std::string& s) {
        return s.find("\"event\":\"service\"") == std::string::npos;
      });
      if (it != sent.end()) {
        std::string m = *it;
        sent.erase(sent.begin(), it + 1);
        return m;
      }
      sent.clear();
      if (cv.wait_until(lk, end) == std::cv_status::timeout) return "";
    }
  }
};

// A gate a fake waits at until the test opens it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void Close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
};

struct FakeAdapter : water::Interface {
  std::shared_ptr<Journal> j;
  std::string name;
  Latch closeGate;
  bool failNetwork = false;
  FakeAdapter(std::shared_ptr<Journal> jj, std::string n) : j(std::move(jj)), name(std::move(n)) {}
  errs::Error SetTunNetwork(const std::string& cidr) override {
    j->Add(name + " address " + cidr);
    return failNetwork ? errs::Error("The parameter is incorrect.") : errs::Error();
  }
  errs::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  errs::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  errs::Error Close() override {
    closeGate.Pass();
    j->Add(name + " close");
    return {};
  }
};

struct FakeSession : service::Session {
  std::shared_ptr<Journal> j;
  std::string name;
  EventHandler h;
  std::atomic<int> state{0};
  Latch startGate;
  std::string remote = "10.200.0.1";
  std::vector<std::string> startArgs;
  bool over;
  std::string dns;
  std::shared_ptr<tun::Device> device;
  std::vector<std::string> hosts, urls;
  FakeSession(std::shared_ptr<Journal> jj, std::string n, bool o, std::string d)
      : j(std::move(jj)), name(std::move(n)), over(o), dns(std::move(d)) {}
  void SetEventHandler(EventHandler e) override { h = std::move(e); }
  errs::Error Start(const std::string& endpoint, const std::string& user, const std::string& pwd,
                    const std::string& sig, const std::string& token, const std::string& deviceId,
                    const std::string& versionNum) override {
    startArgs = {endpoint, user, pwd, sig, token, deviceId, versionNum};
    j->Add(name + " start");
    startGate.Pass();
    j->Add(name + " handshake done");
    return {};
  }
  void AttachTunDevice(std::shared_ptr<tun::Device> d, const std::vector<std::string>& hr,
                       const std::vector<std::string>& bu) override {
    device = std::move(d);
    hosts = hr, urls = bu;
    j->Add(name + " attach");
  }
  void Stop() override {
    if (state.exchange(2) == 2) return;
    j->Add(name + " stop");
    Raise(4);
  }
  int GetState() override { return state; }
  std::pair<uint64_t, uint64_t> GetUpDownBytes() override { return {10, 20}; }
  std::string GetRemoteIP() override { return remote; }
  void Raise(int code, std::optional<AnyValue> v = std::nullopt) {
    if (h) h(code, this, std::move(v));
  }
};

struct FakeManager : interfaces::NetworkManager {
  std::shared_ptr<Journal> j;
  std::string name;
  int refreshFailures = 0;
  bool failSet = false;
  std::vector<std::string> routes;
  std::string setArgs;
  FakeManager(std::shared_ptr<Journal> jj, std::string n) : j(std::move(jj)), name(std::move(n)) {}
  errs::Error DelRules(const AnyValue&) override {
    j->Add(name + " delrules");
    return {};
  }
  errs::Error RefreshDefaultGateway() override {
    j->Add(name + " refresh");
    if (refreshFailures > 0) {
      --refreshFailures;
      return errs::Error("no default route");
    }
    return {};
  }
  void RestoreNetwork() override { j->Add(name + " restore"); }
  errs::Error SeRules(const AnyValue& d) override {
    j->Add(name + " serules");
    return d.Get("fail").AsBool() ? errs::Error("switch fail,route add") : errs::Error();
  }
  errs::Error SetNetwork(const std::string& iface, const std::string& tunIP, const std::string& remoteIP,
                         const std::string& dnsIP, const std::vector<std::string>& r,
                         const AnyValue&) override {
    routes = r;
    setArgs = iface + "|" + tunIP + "|" + remoteIP + "|" + dnsIP;
    j->Add(name + " setnetwork");
    return failSet ? errs::Error("no default route") : errs::Error();
  }
};

struct FakeSocks : interfaces::Socks5Service {
  std::shared_ptr<Journal> j;
  interfaces::Socks5Params p;
  errs::Error startErr;
  Latch startGate;
  std::atomic<int> state{0};
  FakeSocks(std::shared_ptr<Journal> jj, interfaces::Socks5Params pp) : j(std::move(jj)), p(std::move(pp)) {}
  errs::Error Start() override {
    startGate.Pass();
    j->Add("socks start " + p.endpoint);
    if (!startErr) state = 1;
    return startErr;
  }
  void Stop() override {
    state = 2;
    j->Add("socks stop");
  }
  int State() override { return state; }
  uint64_t UpBytes() override { return 1; }
  uint64_t DownBytes() override { return 2; }
  std::string DNSIP() override { return "198.18.0.53"; }
  std::string RemoteIP() override { return "127.0.0.9"; }
  errs::Error RecoverNetworkOnUIConnected() override {
    j->Add("socks recover");
    return {};
  }
};

struct FakeThird : interfaces::ThirdPartyService {
  std::shared_ptr<Journal> j;
  std::promise<std::optional<std::string>> exit;
  std::shared_future<std::optional<std::string>> exited = exit.get_future().share();
  std::atomic<bool> stopped{false};
  explicit FakeThird(std::shared_ptr<Journal> jj) : j(std::move(jj)) {}
  errs::Error Start() override {
    j->Add("third start");
    return {};
  }
  void Stop() override {
    if (stopped.exchange(true)) return;
    j->Add("third stop");
    Exit("stopped");
  }
  std::string TraceID() override { return "tp-1"; }
  std::string RemoteIP() override { return "127.0.0.7"; }
  LocalSocks GetLocalSocks() override { return {"socks5://127.0.0.1:7000", "u", "p"}; }
  std::optional<std::string> Done() override { return exited.get(); }
  void Exit(const std::string& why) {
    std::lock_guard lk(mu);
    if (!reported) exit.set_value(why);
    reported = true;
  }
  std::mutex mu;
  bool reported = false;
  bool Stopped() override { return stopped; }
};

// A handler wired to recording fakes.
// The platform sharer as the handler's sharing manager drives it.
struct FakeSharer : sharing::Sharer {
  std::shared_ptr<Journal> j;
  Latch enableGate;
  bool fail = false;
  explicit FakeSharer(std::shared_ptr<Journal> jj) : j(std::move(jj)) {}
  errs::Error Enable(const std::string&, const std::string& subnet, const std::string& lan) override {
    j->Add("share enabling");
    enableGate.Pass();
    j->Add("share enable " + subnet + " " + lan);
    return fail ? errs::Error("add nat interface full: exit status 1") : errs::Error();
  }
  errs::Error Disable() override {
    j->Add("share disable");
    return {};
  }
  bool Verify() override { return true; }
};

struct Rig {
  // Shared with the fakes: a stop step that ran past its limit is left
  // running by design and may still write here after the rig is gone.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Journal& j = *journal;
  std::shared_ptr<FakeSharer> sharer = std::make_shared<FakeSharer>(journal);
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::shared_ptr<FakeManager>> managers;
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  std::vector<std::shared_ptr<FakeSocks>> socks;
  std::vector<std::shared_ptr<FakeThird>> thirds;
  std::function<void(FakeSession&)> onSession;
  std::function<void(FakeAdapter&)> onAdapter;
  std::function<void(FakeManager&)> onManager;
  std::function<void(FakeSocks&)> onSocks;
  bool failDevice = false;
  std::shared_ptr<encry::Gob> gob = std::make_shared<encry::Gob>();
  std::unique_ptr<controller::RequestHandler> h;
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();

  Rig() {
    controller::RuntimeDeps d;
    d.newSession = [this](std::shared_ptr<encry::Gob>, bool over, const std::string& dns) {
      std::lock_guard lk(mu);
      auto s = std::make_shared<FakeSession>(journal, "s" + std::to_string(sessions.size() + 1), over, dns);
      if (onSession) onSession(*s);
      sessions.push_back(s);
      return std::static_pointer_cast<service::Session>(s);
    };
    d.newNetworkManager = [this] {
      std::lock_guard lk(mu);
      auto m = std::make_shared<FakeManager>(journal, "m" + std::to_string(managers.size() + 1));
      if (onManager) onManager(*m);
      managers.push_back(m);
      return std::static_pointer_cast<interfaces::NetworkManager>(m);
    };
    d.newTunDevice = [this]() -> errs::Result<std::shared_ptr<tun::Device>> {
      std::lock_guard lk(mu);
      if (failDevice) return errs::Error("Failed to find the name of interface");
      auto a = std::make_shared<FakeAdapter>(journal, "d" + std::to_string(adapters.size() + 1));
      if (onAdapter) onAdapter(*a);
      adapters.push_back(a);
      return std::make_shared<tun::Device>(a);
    };
    d.newSocks5 =
        [this](
            const interfaces::Socks5Params& p) -> errs::Result<std::shared_ptr<interfaces::Socks5Service>> {
      if (p.endpoint.find("refuse") != std::string::npos) return errs::Error("invalid socks5 endpoint");
      std::lock_guard lk(mu);
      auto s = std::make_shared<FakeSocks>(journal, p);
      if (onSocks) onSocks(*s);
      socks.push_back(s);
      return std::static_pointer_cast<interfaces::Socks5Service>(s);
    };
    d.newThirdParty =
        [this](const std::string&) -> errs::Result<std::shared_ptr<interfaces::ThirdPartyService>> {
      std::lock_guard lk(mu);
      auto t = std::make_shared<FakeThird>(journal);
      thirds.push_back(t);
      return std::static_pointer_cast<interfaces::ThirdPartyService>(t);
    };
    d.repairResidue = [this](std::chrono::milliseconds) {
      j.Add("repair");
      return errs::Error();
    };
    d.newSharer = [this] { return std::static_pointer_cast<sharing::Sharer>(sharer); };
    d.stepLimit = 300ms;
    d.refreshWait = 1ms;
    h = std::make_unique<controller::RequestHandler>(gob, d);
    h->OnConnected(conn);
  }
  ~Rig() {
    h->Shutdown();
    h->ClientClosed(conn);
  }
  void Send(const std::string& event, const std::string& data = "null") {
    h->OnRequest(R"({"event":")" + event + R"(","data":)" + data + "}", conn);
  }
  std::shared_ptr<FakeSession> Session(size_t i) {
    for (int k = 0; k < 1000; ++k) {
      {
        std::lock_guard lk(mu);
        if (sessions.size() > i) return sessions[i];
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  int State() {
    Send("getstate");
    std::string m = conn->Next();
    auto p = m.find("\"state\":");
    return p == std::string::npos ? -1 : std::atoi(m.c_str() + p + 8);
  }
};

const char* kStart =
    R"({"Endpoint":"wss://node.example:443/t","User":"","Password":"","sig":"{}","token":"tk","deviceId":"dev",)"
    R"("versionNum":"1.3.20.1","rules":{"def":9999,"dnsip":""},"dnsve":{"ip":"1.0.0.1","host":"1.2.3.4 a.test\n5.6.7.8 b.test","url":""},)"
    R"("UseRemoteRouteRules":true,"LocalRouteRules":"10.1.0.0/16\n10.2.0.0/16"})";

TEST(RequestHandler, IdleAnswers) {
  Rig r;
  r.Send("getstate");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"state":0},"event":"getstate"})");
  r.Send("getbytes");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"DownBytes":0,"UpBytes":0},"event":"bytes"})");
  r.Send("swrules", "{}");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"error":"client not connected"},"event":"error"})");
  r.Send("delrules", "{}");
  EXPECT_EQ(r.conn->Next(), R"({"data":"","event":"delrules"})");
  r.Send("stop");
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  r.Send("enableSharing");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"error":"VPN not connected"},"event":"error"})");
  interfaces::Reply a, b;
  r.h->SendPub(a);
  r.h->SendPub(b);
  EXPECT_NE(a.body, b.body);  // idle: a fresh key each time
  EXPECT_TRUE(r.j.Take().empty());
}

// The own tunnel from "start" to "stop", with every session code.
TEST(RequestHandler, OwnTunnelLifecycle) {
  Rig r;
  r.Send("start", kStart);
  auto s = r.Session(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  EXPECT_EQ(s->startArgs,
            (std::vector<std::string>{"wss://node.example:443/t", "", "", "{}", "tk", "dev", "1.3.20.1"}));
  EXPECT_TRUE(s->over);
  EXPECT_EQ(s->dns, "1.0.0.1");
  EXPECT_EQ(r.State(), 1);  // starting

  s->state = 1;
  s->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
  ASSERT_TRUE(s->device);
  EXPECT_EQ(s->hosts, (std::vector<std::string>{"1.2.3.4 a.test", "5.6.7.8 b.test"}));
  EXPECT_TRUE(s->urls.empty());

  AnyValue alloc;
  ASSERT_FALSE(alloc.UnmarshalJSON(R"({"ip":"10.8.0.6","route":["10.9.0.0/16"],"extra":1})"));
  s->Raise(1, alloc);
  EXPECT_EQ(
      r.conn->Next(),
      R"({"data":{"extra":1,"ip":"10.8.0.6","remoteIp":"10.200.0.1","route":["10.9.0.0/16"]},"event":"allocated"})");
  EXPECT_EQ(r.managers[0]->setArgs, "|10.8.0.6|10.200.0.1|8.8.8.8");
  EXPECT_EQ(r.managers[0]->routes, (std::vector<std::string>{"10.9.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(r.State(), 1);  // the session's own state now
  interfaces::Reply a, b;
  r.h->SendPub(a);
  r.h->SendPub(b);
  EXPECT_EQ(a.body, b.body);  // the key in use
  r.Send("getbytes");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"DownBytes":20,"UpBytes":10},"event":"bytes"})");
  r.Send("swrules", R"({"fail":true})");
  EXPECT_EQ(r.conn->Next(), R"({"data":{"error":"switch fail,route add"},"event":"error"})");
  EXPECT_EQ(r.conn->Next(), R"({"data":"","event":"swrules"})");
  r.Send("enableSharing");  // a service node: no user name
  EXPECT_EQ(r.conn->Next(),
            R"({"data":{"error":"sharing is only available on custom nodes"},"event":"error"})");

  r.managers[0]->refreshFailures = 2;
  s->Raise(2);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"reconnecting"})");
  s->Raise(7);  // a new adapter for the new link
  s->Raise(6);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"reconnected"})");
  AnyValue err = AnyValue::New();
  err.Set("error", "node ip rotated, please reconnect").Set("type", "network");
  s->Raise(5, err);
  EXPECT_EQ(r.conn->Next(),
            R"({"data":{"error":"node ip rotated, please reconnect","type":"network"},"event":"error"})");
  s->Raise(99);

  r.Send("stop");
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  r.h->Shutdown();  // waits for stop's teardown, and answers "stoped" itself
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  EXPECT_EQ(r.conn->Next(500ms), "");  // the session's own stop report is not current any more
  EXPECT_EQ(r.j.Take(), (std::vector<std::string>{"s1 start", "s1 handshake done", "s1 attach",
                                                  "d1 address 10.8.0.6/30", "m1 setnetwork", "m1 serules",
                                                  "m1 restore", "m1 refresh", "m1 refresh", "m1 refresh",
                                                  "d1 close",  // the stale adapter of code 7
                                                  "s1 attach", "s1 stop", "d2 close", "m1 restore"}));
}

// Start requests as the client may send them: which runtime, which DNS,
// proxy-all or not.
TEST(RequestHandler, StartRequestForms) {
  struct Case {
    const char* name;
    const char* data;
    std::string want;    // what was made
    std::string answer;  // the first event, "" for none
  };
  const std::vector<Case> cases = {
      {"upper-case SOCKS5 with spaces",
       R"({"Endpoint":"  SOCKS5://127.0.0.1:1080","dnsve":{"ip":"9.9.9.9"}})",
       "socks   SOCKS5://127.0.0.1:1080 dns=9.9.9.9 bypass=0 trace=socks-",
       R"({"data":null,"event":"started"})"},
      {"socks5h", R"({"Endpoint":"socks5h://u:p@127.0.0.1:1080"})",
       "socks socks5h://u:p@127.0.0.1:1080 dns= bypass=0 trace=socks-", R"({"data":null,"event":"started"})"},
      {"SOCKS5 mode refused", R"({"Endpoint":"socks5://refuse"})", "",
       R"({"data":{"error":"invalid socks5 endpoint"},"event":"error"})"},
      {"def as text is not proxy-all",
       R"({"Endpoint":"wss://1.2.3.4:443","rules":{"def":"9999"},"dnsve":[]})",
       "session over=0 dns=8.8.8.8 hosts=0", ""},
      {"def as number", R"({"Endpoint":"h3s://1.2.3.4:443","rules":{"def":9999}})",
       "session over=1 dns=8.8.8.8 hosts=0", ""},
      {"empty endpoint goes to the own tunnel", R"({"Endpoint":""})", "session over=0 dns=8.8.8.8 hosts=0",
       ""},
      {"no data at all", "null", "session over=0 dns=8.8.8.8 hosts=0", ""},
      {"share link", R"({"Endpoint":"VLESS://id@127.0.0.1:443"})", "third",
       R"({"data":null,"event":"started"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Send("start", c.data);
    std::string got;
    std::shared_ptr<FakeSession> session;
    {
      std::lock_guard lk(r.mu);
      if (!r.thirds.empty()) {
        got = "third";
      } else if (!r.socks.empty()) {
        auto& p = r.socks[0]->p;
        got = "socks " + p.endpoint + " dns=" + p.dns + " bypass=" + std::to_string(p.bypass.size()) +
              " trace=" + p.traceId.substr(0, 6);
      } else if (!r.sessions.empty()) {
        session = r.sessions[0];
      }
    }
    if (session) {
      r.j.WaitFor("s1 handshake done");
      session->Raise(3);
      got = "session over=" + std::to_string(session->over) + " dns=" + session->dns +
            " hosts=" + std::to_string(session->hosts.size());
    }
    EXPECT_EQ(got, c.want);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.conn->Next(), c.answer);
    }
  }
}

TEST(RequestHandler, MissingRuntimeRefusesClearly) {
  controller::RequestHandler h(std::make_shared<encry::Gob>());
  auto conn = std::make_shared<RecordingConn>();
  h.OnConnected(conn);
  h.OnRequest(R"({"event":"start","data":{"Endpoint":"socks5://127.0.0.1:1"}})", conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"no runtime for this endpoint"},"event":"error"})");
  h.OnRequest(R"({"event":"start","data":{"Endpoint":"trojan://x@127.0.0.1:1"}})", conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"no runtime for this endpoint"},"event":"error"})");
  EXPECT_EQ(h.GetStatus(), 0);
  h.ClientClosed(conn);
}

// "start" while a runtime runs: the old one is torn down first and never
// reports again; only the new runtime's events reach the client.
TEST(RequestHandler, StartWhileRunningReplaces) {
  Rig r;
  r.Send("start", kStart);
  auto s1 = r.Session(0);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  s1->state = 1;
  s1->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
  r.j.Take();

  r.Send("start", kStart);
  auto s2 = r.Session(1);
  ASSERT_TRUE(r.j.WaitFor("s2 handshake done"));
  auto order = r.j.Take();
  EXPECT_EQ(order,
            (std::vector<std::string>{"s1 stop", "d1 close", "m1 restore", "s2 start", "s2 handshake done"}));
  AnyValue alloc;
  ASSERT_FALSE(alloc.UnmarshalJSON(R"({"ip":"10.8.0.6"})"));
  s1->Raise(1, alloc);  // late reports of the replaced session
  s1->Raise(2);
  s1->Raise(4);
  s2->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");  // no "stoped" before it
  EXPECT_EQ(r.managers[0]->setArgs, "");
  EXPECT_EQ(r.j.Count("m1 refresh"), 0u);
  s2->Raise(4);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  EXPECT_TRUE(r.j.WaitFor("m2 restore"));
  EXPECT_EQ(r.State(), 0);
}

// "start" right after "stop" waits for stop's teardown; "stop" never waits
// for a handshake that hangs; a hanging adapter close is abandoned.
TEST(RequestHandler, TeardownGateAndHangs) {
  Rig r;
  r.onSession = [](FakeSession& s) {
    if (s.name == "s1") s.startGate.Close();
  };
  r.onAdapter = [](FakeAdapter& a) { a.closeGate.Close(); };
  r.Send("start", kStart);
  auto s1 = r.Session(0);
  ASSERT_TRUE(r.j.WaitFor("s1 start"));
  // Connected enough to own an adapter, then the next handshake hangs.
  s1->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");

  auto t0 = std::chrono::steady_clock::now();
  r.Send("stop");
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  r.Send("start", kStart);  // waits at the gate: the adapter close hangs up to the limit
  EXPECT_TRUE(r.j.WaitFor("s2 start"));
  auto order = r.j.Take();
  auto pos = [&](const std::string& l) { return std::find(order.begin(), order.end(), l) - order.begin(); };
  EXPECT_LT(pos("s1 stop"), pos("m1 restore"));
  EXPECT_LT(pos("m1 restore"), pos("s2 start"));  // the restore went on without the adapter
  EXPECT_EQ(pos("d1 close"), static_cast<long>(order.size()));

  r.adapters[0]->closeGate.Open();
  s1->startGate.Open();  // the hung handshake ends late: nothing reaches the client
  EXPECT_TRUE(r.j.WaitFor("s1 handshake done"));
  elog::Flush();
  std::ifstream f(controller::RequestHandler::TodayLogFile());
  std::stringstream log;
  log << f.rdbuf();
  EXPECT_NE(log.str().find("controller tun device close timeout after 5s"), std::string::npos);
}

// Code 1 set-up failures: an "error", then the session stops and "stoped".
TEST(RequestHandler, AllocationFailures) {
  struct Case {
    const char* name;
    bool adapterFails, managerFails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"adapter address", true, false,
       R"({"data":{"error":"set tun network fail,The parameter is incorrect.","type":"io"},"event":"error"})"},
      {"host network", false, true,
       R"({"data":{"error":"set network fail,no default route","type":"network"},"event":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.onAdapter = [&](FakeAdapter& a) { a.failNetwork = c.adapterFails; };
    r.onManager = [&](FakeManager& m) { m.failSet = c.managerFails; };
    r.Send("start", kStart);
    auto s = r.Session(0);
    ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
    s->Raise(3);
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    AnyValue alloc;
    ASSERT_FALSE(alloc.UnmarshalJSON(R"({"ip":"10.8.0.6"})"));
    s->Raise(1, alloc);
    EXPECT_EQ(r.conn->Next(), c.error);
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
    EXPECT_TRUE(r.j.WaitFor("m1 restore"));
    EXPECT_EQ(r.State(), 0);
  }
  // No adapter can be made: only "stoped".
  Rig r;
  r.failDevice = true;
  r.Send("start", kStart);
  auto s = r.Session(0);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  s->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
}

TEST(RequestHandler, GatewayRefreshGivesUpAfterTen) {
  Rig r;
  r.onManager = [](FakeManager& m) { m.refreshFailures = 100; };
  r.Send("start", kStart);
  auto s = r.Session(0);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  s->Raise(2);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"reconnecting"})");
  EXPECT_EQ(r.j.Count("m1 refresh"), 10u);
}

// The hooks around a new client link, by what runs.
TEST(RequestHandler, UiLinkHooks) {
  struct Case {
    const char* name;
    int sessionState;  // -1: no session
    bool socks;
    bool repair;
    size_t refreshes;
  };
  const std::vector<Case> cases = {
      {"idle", -1, false, true, 0},
      {"own session running", 1, false, false, 5},
      {"own session reconnecting", 3, false, true, 0},
      {"SOCKS5 mode", -1, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.onManager = [](FakeManager& m) { m.refreshFailures = 100; };
    if (c.sessionState >= 0) {
      r.Send("start", kStart);
      ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
      auto s = r.Session(0);
      ASSERT_TRUE(s);
      s->state.store(c.sessionState);
    }
    if (c.socks) {
      r.Send("start", R"({"Endpoint":"socks5://127.0.0.1:1080"})");
      ASSERT_TRUE(r.j.WaitFor("socks start socks5://127.0.0.1:1080"));
    }
    r.j.Take();
    r.h->BeforeUIConnected();
    r.h->OnUIConnected();
    EXPECT_EQ(r.j.Count("repair"), c.repair ? 1u : 0u);
    EXPECT_EQ(r.j.Count("m1 refresh"), c.refreshes);
    EXPECT_EQ(r.j.Count("socks recover"), c.socks ? 1u : 0u);
  }
}

// The SOCKS5 branch and the external core in front of it.
TEST(RequestHandler, ProxyModes) {
  {
    SCOPED_TRACE("SOCKS5 up, then its start fails for the next one");
    Rig r;
    r.Send("start", R"({"Endpoint":"socks5://127.0.0.1:1080","dnsve":{"ip":"9.9.9.9"}})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    EXPECT_EQ(
        r.conn->Next(),
        R"({"data":{"dns":"198.18.0.53","ip":"10.88.0.2","remoteIp":"127.0.0.9"},"event":"allocated"})");
    EXPECT_EQ(r.State(), 1);
    r.Send("swrules", "{}");
    EXPECT_EQ(r.conn->Next(),
              R"({"data":{"error":"rules switching is not supported in SOCKS5 mode"},"event":"error"})");
    r.Send("getbytes");
    EXPECT_EQ(r.conn->Next(), R"({"data":{"DownBytes":2,"UpBytes":1},"event":"bytes"})");
    r.onSocks = [](FakeSocks& s) { s.startErr = errs::Error("dial tcp 127.0.0.1:1081: connection refused"); };
    r.Send("start", R"({"Endpoint":"socks5://127.0.0.1:1081"})");
    EXPECT_EQ(
        r.conn->Next(),
        R"({"data":{"error":"dial tcp 127.0.0.1:1081: connection refused","type":"network"},"event":"error"})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
    EXPECT_EQ(r.State(), 0);
    EXPECT_EQ(r.j.Count("socks stop"), 1u);  // the first mode, torn down by the switch
  }
  {
    SCOPED_TRACE("a SOCKS5 start replaced before it finished never reports");
    Rig r;
    r.onSocks = [](FakeSocks& s) { s.startGate.Close(); };
    r.Send("start", R"({"Endpoint":"socks5://127.0.0.1:1080"})");
    r.Send("stop");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
    r.socks[0]->startGate.Open();
    EXPECT_TRUE(r.j.WaitFor("socks start socks5://127.0.0.1:1080"));
    EXPECT_EQ(r.conn->Next(1s), "");
  }
  {
    SCOPED_TRACE("external core exits after allocated");
    Rig r;
    r.Send("start", R"({"Endpoint":"vless://id@127.0.0.7:443","dnsve":{"ip":"9.9.9.9"}})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    EXPECT_EQ(
        r.conn->Next(),
        R"({"data":{"dns":"198.18.0.53","ip":"10.88.0.2","remoteIp":"127.0.0.9"},"event":"allocated"})");
    auto& p = r.socks[0]->p;
    EXPECT_EQ(
        p.endpoint + " " + p.user + " " + p.password + " " + p.dns + " " + p.bypass.at(0) + " " + p.traceId,
        "socks5://127.0.0.1:7000 u p 9.9.9.9 127.0.0.7 tp-1");
    r.thirds[0]->Exit("exit status 2");
    EXPECT_EQ(r.conn->Next(),
              R"({"data":{"error":"third-party proxy exited","type":"network"},"event":"error"})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
    EXPECT_TRUE(r.j.WaitFor("socks stop"));
    EXPECT_EQ(r.State(), 0);
  }
  {
    SCOPED_TRACE("the SOCKS5 mode's self-exit also stops the external core; a plain SOCKS5 mode has no hook");
    Rig r;
    r.Send("start", R"({"Endpoint":"socks5://127.0.0.1:1080"})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    r.conn->Next();  // allocated
    EXPECT_FALSE(r.socks[0]->p.onSelfExit);
    r.Send("start", R"({"Endpoint":"trojan://pw@127.0.0.7:443"})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    r.conn->Next();
    ASSERT_EQ(r.socks.size(), 2u);
    ASSERT_TRUE(r.socks[1]->p.onSelfExit);
    EXPECT_EQ(r.j.Count("third stop"), 0u);
    r.socks[1]->p.onSelfExit();
    EXPECT_EQ(r.j.Count("third stop"), 1u);
  }
  {
    SCOPED_TRACE("external core stopped on request: no error event; the SOCKS5 mode goes down first");
    Rig r;
    r.Send("start", R"({"Endpoint":"vless://id@127.0.0.7:443"})");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
    r.conn->Next();
    r.Send("stop");
    EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
    EXPECT_TRUE(r.j.WaitFor("third stop"));
    EXPECT_EQ(r.conn->Next(1s), "");
    auto lines = r.j.Take();
    auto at = [&](const char* l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("socks stop"), at("third stop"));
  }
}

TEST(RequestHandler, LogTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"  SOCKS5://user:pass@1.2.3.4:1080/path?q=1", "socks5://1.2.3.4:1080"},
           {"vless://uuid@host.example:443?security=tls#name", "vless://host.example:443"},
           {"ss://YWVzOnBhc3M=", "ss://YWVzOnBhc3M="},
           {"vmess://", "vmess://<payload>"},
           {"weird scheme://x", "weird scheme://<invalid>"},
           {"no scheme at all", "<invalid>"},
           {"://x", "<invalid>"},
       }) {
    EXPECT_EQ(controller::endpointSummaryForLog(c.in), c.want) << c.in;
  }
  std::string id = controller::newControllerTraceID("socks");
  ASSERT_EQ(id.size(), 6u + 6u + 9u);
  EXPECT_EQ(id.substr(0, 6), "socks-");
  EXPECT_EQ(id.find_first_not_of("0123456789", 6), std::string::npos);
}

TEST(RequestHandler, ReplacedLinkEndLeavesNewLinkTicking) {
  controller::RequestHandler h(std::make_shared<encry::Gob>());
  auto first = std::make_shared<RecordingConn>();
  auto second = std::make_shared<RecordingConn>();
  first->on_close = [&] { h.ClientClosed(first); };  // reported while the second is adopted
  h.OnConnected(first);
  h.OnConnected(second);
  EXPECT_TRUE(first->IsClosed());
  std::unique_lock lk(second->mu);
  ASSERT_TRUE(second->cv.wait_for(lk, 20s, [&] {
    return std::count_if(second->sent.begin(), second->sent.end(), [](const std::string& m) {
             return m == R"({"data":{"DownBytes":0,"UpBytes":0,"service":0},"event":"service"})";
           }) >= 2;
  }));
  lk.unlock();
  h.ClientClosed(second);
}

}  // namespace

// LAN sharing through the handler: only on a connected custom node, its
// commands never hold up the link's reader, and it follows the tunnel.
TEST(RequestHandler, LanSharing) {
  platform_test::StatePath();
  platform::Host::Get().Reset();  // the LAN the manager finds: the default PC's Ethernet
  Rig r;
  std::string start = kStart;
  start.replace(start.find(R"("User":"")"), 9, R"("User":"alice")");
  r.Send("start", start);
  auto s = r.Session(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  s->state = 1;
  s->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
  r.Send("enableSharing");  // started, not allocated: status 1
  EXPECT_EQ(r.conn->Next(), R"({"data":{"error":"VPN not connected"},"event":"error"})");
  AnyValue alloc;
  ASSERT_FALSE(alloc.UnmarshalJSON(R"({"ip":"10.8.0.6"})"));
  s->Raise(1, alloc);
  ASSERT_NE(r.conn->Next().find("allocated"), std::string::npos);

  // Enable hangs in its commands: "ping" is still answered meanwhile.
  r.sharer->enableGate.Close();
  r.Send("enableSharing");
  r.Send("ping", "123");
  EXPECT_EQ(r.conn->Next(), R"({"data":123,"event":"pong"})");
  r.sharer->enableGate.Open();
  EXPECT_EQ(
      r.conn->Next(),
      R"({"data":{"active":true,"enabled":true,"gateway":"192.168.1.100","subnet":"192.168.1.0/24"},"event":"sharingState"})");

  // A new allocation after a reconnect keeps wanted sharing; the tunnel's end pauses it.
  s->Raise(4);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"stoped"})");
  ASSERT_TRUE(r.j.WaitFor("share disable"));
  r.Send("getSharingState");
  EXPECT_EQ(
      r.conn->Next(),
      R"({"data":{"active":false,"enabled":true,"gateway":"192.168.1.100","subnet":"192.168.1.0/24"},"event":"sharingState"})");

  r.sharer->fail = true;
  r.Send("start", start);
  auto s2 = r.Session(1);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(r.j.WaitFor("s2 handshake done"));
  s2->state = 1;
  s2->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
  s2->Raise(1, alloc);
  ASSERT_NE(r.conn->Next().find("allocated"), std::string::npos);
  r.Send("enableSharing");  // failing NAT: "error" alone, never reported as active (still wanted from before)
  EXPECT_EQ(r.conn->Next(),
            R"({"data":{"error":"enable sharing: add nat interface full: exit status 1"},"event":"error"})");
  r.Send("getSharingState");
  std::string state = r.conn->Next();
  EXPECT_EQ(state.find("\"error\""), std::string::npos) << state;
  EXPECT_NE(state.find(R"("active":false,"enabled":true)"), std::string::npos) << state;

  r.sharer->fail = false;
  r.Send("enableSharing");
  EXPECT_NE(r.conn->Next().find(R"("active":true,"enabled":true)"), std::string::npos);
  r.Send("disableSharing");
  EXPECT_NE(r.conn->Next().find(R"("active":false,"enabled":false)"), std::string::npos);
  EXPECT_EQ(r.j.Count("share disable"), 2u);
}

namespace {
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}
}  // namespace

// A client that repeats sharing requests while a NAT command hangs: one
// worker runs them in turn, a few wait, the rest are answered at once.
TEST(RequestHandler, SharingRequestsWhileACommandHangsStayBounded) {
  platform_test::StatePath();
  platform::Host::Get().Reset();
  Rig r;
  std::string start = kStart;
  start.replace(start.find(R"("User":"")"), 9, R"("User":"alice")");
  r.Send("start", start);
  auto s = r.Session(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(r.j.WaitFor("s1 handshake done"));
  s->state = 1;
  s->Raise(3);
  EXPECT_EQ(r.conn->Next(), R"({"data":null,"event":"started"})");
  AnyValue alloc;
  ASSERT_FALSE(alloc.UnmarshalJSON(R"({"ip":"10.8.0.6"})"));
  s->Raise(1, alloc);
  ASSERT_NE(r.conn->Next().find("allocated"), std::string::npos);

  r.sharer->enableGate.Close();
  r.Send("enableSharing");
  ASSERT_TRUE(r.j.WaitFor("share enabling"));
  int before = ThreadCount();
  const int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) r.Send(i % 2 ? "getSharingState" : "disableSharing");
  int during = ThreadCount();
  std::printf("threads: %d before the requests, %d with %d requests while the command hangs\n", before,
              during, kRequests);
  EXPECT_LE(during, before + 1);
  const std::string busy =
      R"({"data":{"error":"sharing busy: too many sharing requests waiting"},"event":"error"})";
  for (size_t i = 0; i < kRequests - controller::RequestHandler::kSharingQueue; ++i)
    EXPECT_EQ(r.conn->Next(), busy);
  r.sharer->enableGate.Open();
  EXPECT_NE(r.conn->Next().find(R"("active":true,"enabled":true)"), std::string::npos);
  for (size_t i = 0; i < controller::RequestHandler::kSharingQueue; ++i)
    EXPECT_NE(r.conn->Next().find("sharingState"), std::string::npos);
  // The queue is free again.
  r.Send("getSharingState");
  EXPECT_NE(r.conn->Next().find(R"("active":false,"enabled":false)"), std::string::npos);
}
