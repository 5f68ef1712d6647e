#include "cmd/controller/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/encry/gob.h"

namespace {

using anyvalue::AnyValue;
using namespace std::chrono_literals;

// The link as the handler sees it: a record of every event sent.
struct RecordingConn : interfaces::LocalConn {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  bool closed = false;
  std::function<void()> on_close;  // the link's end report, as its writer makes it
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
  // The next event other than the status tick, within a generous limit.
  std::string Next() {
    std::unique_lock lk(mu);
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
      if (cv.wait_for(lk, 20s) == std::cv_status::timeout) return "";
    }
  }
};

struct FakeRuntime : interfaces::Runtime {
  Kind kind;
  std::atomic<int> torn_down{0};
  std::vector<std::string> switched;
  explicit FakeRuntime(Kind k) : kind(k) {}
  Kind GetKind() const override { return kind; }
  int State() const override { return 3; }
  uint64_t UpBytes() const override { return 10; }
  uint64_t DownBytes() const override { return 20; }
  void Teardown() override { ++torn_down; }
  errs::Error SwitchRules(const AnyValue& d) override {
    switched.push_back(*d.EncodeJson());
    return d.Get("fail").AsBool() ? errs::Error("switch fail,route add") : errs::Error();
  }
  errs::Error DeleteRules(const AnyValue&) override { return {}; }
};

struct FakeFactory : interfaces::RuntimeFactory {
  std::vector<std::shared_ptr<FakeRuntime>> made;
  interfaces::EventSink sink;
  errs::Result<std::shared_ptr<interfaces::Runtime>> Start(const AnyValue& req, interfaces::EventSink s) override {
    std::string ep = req.Get("Endpoint").AsStr();
    if (ep.empty()) return errs::Error("invalid protocol");
    auto rt = std::make_shared<FakeRuntime>(ep.rfind("socks5", 0) == 0 ? interfaces::Runtime::Kind::kSocks5
                                                                        : interfaces::Runtime::Kind::kTunnel);
    made.push_back(rt);
    sink = std::move(s);
    return std::shared_ptr<interfaces::Runtime>(rt);
  }
};

std::string Req(const std::string& event, const std::string& data = "null") {
  return R"({"event":")" + event + R"(","data":)" + data + "}";
}

TEST(RequestHandler, RuntimeSeamStatusAndAnswers) {
  auto gob = std::make_shared<encry::Gob>();
  controller::RequestHandler h(gob);
  auto conn = std::make_shared<RecordingConn>();
  h.OnConnected(conn);

  // Without a runtime maker every start is refused.
  h.OnRequest(Req("start", R"({"Endpoint":"wss://127.0.0.1:1"})"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"no runtime available"},"event":"error"})");

  auto factory = std::make_shared<FakeFactory>();
  h.SetRuntimeFactory(factory);
  h.OnRequest(Req("start", R"({"Endpoint":""})"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"invalid protocol"},"event":"error"})");
  h.OnRequest(Req("getstate"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"state":0},"event":"getstate"})");

  interfaces::Reply a, b;
  h.SendPub(a);
  h.SendPub(b);
  EXPECT_NE(a.body, b.body);  // idle: a fresh key each time

  h.OnRequest(Req("start", R"({"Endpoint":"wss://127.0.0.1:1"})"), conn);
  h.OnRequest(Req("getstate"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"state":1},"event":"getstate"})");  // still starting
  h.SetStatus(2);
  h.OnRequest(Req("getstate"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"state":3},"event":"getstate"})");  // the runtime's own state
  h.OnRequest(Req("getbytes"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"DownBytes":20,"UpBytes":10},"event":"bytes"})");
  h.SendPub(a);
  h.SendPub(b);
  EXPECT_EQ(a.body, b.body);  // the key of the running session
  EXPECT_EQ(a.body, gob->PubKey());
  h.OnRequest(Req("swrules", R"({"fail":true})"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"switch fail,route add"},"event":"error"})");
  EXPECT_EQ(conn->Next(), R"({"data":"","event":"swrules"})");

  // A second start replaces the first; reports of the replaced one are dropped.
  auto first_sink = factory->sink;
  auto first = factory->made.back();
  h.OnRequest(Req("start", R"({"Endpoint":"socks5://127.0.0.1:1080"})"), conn);
  EXPECT_EQ(first->torn_down, 1);
  AnyValue ev = AnyValue::New();
  ev.Set("event", "reconnecting");
  first_sink(first.get(), ev);
  factory->sink(factory->made.back().get(), AnyValue::New().Set("event", "started").Set("data", AnyValue()));
  EXPECT_EQ(conn->Next(), R"({"data":null,"event":"started"})");
  h.OnRequest(Req("swrules", "{}"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"error":"rules switching is not supported in SOCKS5 mode"},"event":"error"})");

  h.OnRequest(Req("stop"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":null,"event":"stoped"})");
  h.Shutdown();  // waits for the teardown that stop began
  EXPECT_EQ(factory->made.back()->torn_down, 1);
  EXPECT_EQ(conn->Next(), R"({"data":null,"event":"stoped"})");  // Shutdown stops too
  h.OnRequest(Req("getbytes"), conn);
  EXPECT_EQ(conn->Next(), R"({"data":{"DownBytes":0,"UpBytes":0},"event":"bytes"})");
  h.ClientClosed(conn);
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
