#include "cmd/controller/request_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "pkg/elog/elog.h"
#include "pkg/encry/gob.h"
#include "pkg/utils/host_utils.h"
#include "pkg/utils/panic_handler.h"

namespace controller {

using anyvalue::AnyValue;

RequestHandler::RequestHandler(std::shared_ptr<encry::Gob> gob) : request_(AnyValue::New()), gob_(std::move(gob)) {}
RequestHandler::~RequestHandler() {
  {
    std::lock_guard lk(mutex_);
    if (notifyStop_) notifyStop_->Fire();
  }
  threads_.Wait();  // they reach this handler
}

std::shared_ptr<RequestHandler> NewRequestHandler(std::shared_ptr<encry::Gob> gob) {
  return std::make_shared<RequestHandler>(std::move(gob));
}

void RequestHandler::SetRuntimeFactory(std::shared_ptr<interfaces::RuntimeFactory> f) {
  std::lock_guard lk(mutex_);
  factory_ = std::move(f);
}

std::shared_ptr<interfaces::Runtime> RequestHandler::runtimeSnapshot() {
  std::lock_guard lk(rt_mu_);
  return runtime_;
}

std::shared_ptr<interfaces::LocalConn> RequestHandler::connSnapshot() {
  std::lock_guard lk(conn_mu_);
  return ClientConn;
}

bool RequestHandler::IsCurrent(const interfaces::Runtime* rt) {
  std::lock_guard lk(mutex_);
  return rt && runtimeSnapshot().get() == rt;
}

void RequestHandler::SetStatus(int s) {
  std::lock_guard lk(statusMu_);
  status_ = s;
}

// ---- link ----

void RequestHandler::onCallback(const AnyValue& event) {
  auto conn = connSnapshot();
  if (!conn) return;
  auto json = event.EncodeJson();
  if (!json.ok()) {
    elog::Error("encode event fail,", json.error());
    return;
  }
  conn->Send(std::move(*json));
}

void RequestHandler::SendEvent(const std::string& name, AnyValue data) {
  AnyValue ev = AnyValue::New();
  ev.Set("event", name).Set("data", std::move(data));
  onCallback(ev);
}

void RequestHandler::OnConnected(const std::shared_ptr<interfaces::LocalConn>& conn) {
  std::shared_ptr<NotifyStop> stop;
  std::shared_ptr<interfaces::LocalConn> old;
  {
    // The new link is current before the old one closes: the old link's
    // end report must not stop the new link's notifier.
    std::lock_guard lk(mutex_);
    if (notifyStop_) notifyStop_->Fire();
    notifyStop_ = stop = std::make_shared<NotifyStop>();
    std::lock_guard cl(conn_mu_);
    old = std::exchange(ClientConn, conn);
  }
  if (old) old->Close(true);
  threads_.Go([this, stop] { SendNotify(stop); });
}

void RequestHandler::ClientClosed(const std::shared_ptr<interfaces::LocalConn>& conn) {
  std::lock_guard lk(mutex_);
  if (conn && connSnapshot() == conn && notifyStop_) {
    notifyStop_->Fire();
    notifyStop_.reset();
  }
}

void RequestHandler::OnClosed(const std::shared_ptr<interfaces::LocalConn>&, bool) {}

void RequestHandler::SendNotify(std::shared_ptr<NotifyStop> stop) {
  for (;;) {
    {
      std::unique_lock lk(stop->mu);
      if (stop->cv.wait_for(lk, std::chrono::seconds(1), [&] { return stop->fired; })) return;
    }
    uint64_t up = 0, down = 0;
    int state = 0;
    if (auto rt = runtimeSnapshot()) {
      up = rt->UpBytes();
      down = rt->DownBytes();
      state = rt->State();
    }
    AnyValue d = AnyValue::New();
    d.Set("UpBytes", up).Set("DownBytes", down).Set("service", state);
    SendEvent("service", d);
  }
}

// ---- requests ----

void RequestHandler::OnRequest(std::string_view bytes, const std::shared_ptr<interfaces::LocalConn>&) {
  utils::RunGuarded([&] {
    AnyValue req;
    if (auto e = req.UnmarshalJSON(bytes)) {
      elog::Error("decode json fail,", e);
      return;
    }
    std::string name = req.Get("event").AsStr();
    AnyValue data = req.Get("data");
    if (name == "start") {
      if (auto e = start(data)) {
        AnyValue d = AnyValue::New();
        d.Set("error", e.Text());
        SendEvent("error", d);
      }
    } else if (name == "stop") {
      stop();
    } else if (name == "getstate") {
      AnyValue d = AnyValue::New();
      d.Set("state", GetStatus());
      SendEvent("getstate", d);
    } else if (name == "getlogs") {
      std::ifstream f(TodayLogFile(), std::ios::binary);
      if (!f) {
        elog::Error("read log fail,", "open " + TodayLogFile() + ": no such file or directory");
        return;
      }
      std::stringstream ss;
      ss << f.rdbuf();
      AnyValue d = AnyValue::New();
      d.Set("logs", ss.str());
      SendEvent("logs", d);
    } else if (name == "getbytes") {
      uint64_t up = 0, down = 0;
      if (auto rt = runtimeSnapshot()) up = rt->UpBytes(), down = rt->DownBytes();
      AnyValue d = AnyValue::New();
      d.Set("UpBytes", up).Set("DownBytes", down);
      SendEvent("bytes", d);
    } else if (name == "ping") {
      SendEvent("pong", data);
    } else if (name == "uilog") {
      writeUILog(data);
    } else if (name == "swrules") {
      swRules(data);
    } else if (name == "delrules") {
      delRules(data);
    } else if (name == "restartSelf") {
      elog::Flush();  // the Part's "at once" would lose the buffered lines
      std::_Exit(0);
    } else if (name == "enableSharing") {
      AnyValue d = AnyValue::New();
      d.Set("error", "VPN not connected");
      SendEvent("error", d);
    } else if (name == "disableSharing" || name == "getSharingState") {
      AnyValue d = AnyValue::New();
      d.Set("enabled", false).Set("active", false).Set("subnet", "").Set("gateway", "");
      SendEvent("sharingState", d);
    } else {
      elog::Error("invalid event,", name);
    }
  });
}

void RequestHandler::swRules(const AnyValue& data) {
  auto rt = runtimeSnapshot();
  AnyValue err = AnyValue::New();
  if (rt && rt->GetKind() != interfaces::Runtime::Kind::kTunnel) {
    err.Set("error", "rules switching is not supported in SOCKS5 mode");
    SendEvent("error", err);
    return;
  }
  if (!rt) {
    err.Set("error", "client not connected");
    SendEvent("error", err);
    return;
  }
  if (auto e = rt->SwitchRules(data)) {
    err.Set("error", e.Text());
    SendEvent("error", err);
  }
  SendEvent("swrules", AnyValue(""));
}

void RequestHandler::delRules(const AnyValue& data) {
  auto rt = runtimeSnapshot();
  if (rt && rt->GetKind() == interfaces::Runtime::Kind::kTunnel) {
    if (auto e = rt->DeleteRules(data)) {
      AnyValue err = AnyValue::New();
      err.Set("error", e.Text());
      SendEvent("error", err);
    }
  }
  // Nothing to act on otherwise: the rule routes are gone already.
  SendEvent("delrules", AnyValue(""));
}

std::string RequestHandler::TodayLogFile() {
  return elog::GetLogPath() + "/" + utils::GetAppName() + "-" + utils::GetTimeNowDate() + ".log";
}

void LogUILine(const std::string& level, const std::string& timestamp, const std::string& location,
               const std::string& message) {
  if (message.empty()) return;
  std::string line = "[UI]";
  if (!timestamp.empty()) line += "[" + timestamp + "]";
  line += location;
  line += " ";
  line += message;
  std::string lv = level;
  std::transform(lv.begin(), lv.end(), lv.begin(), [](unsigned char c) { return std::toupper(c); });
  // Braces: "elog::Info(line);" would declare a variable named line.
  if (lv == "DEBUG") elog::Debug{line};
  else if (lv == "WARN" || lv == "WARNING") elog::Warn{line};
  else if (lv == "ERROR") elog::Error{line};
  else elog::Info{line};
}

void RequestHandler::writeUILog(const AnyValue& data) {
  LogUILine(data.Get("level").AsStr(), data.Get("timestamp").AsStr(), data.Get("location").AsStr(),
            data.Get("message").AsStr());
}

int RequestHandler::GetStatus() {
  {
    std::lock_guard lk(statusMu_);
    if (status_ == 1) return 1;
  }
  if (auto rt = runtimeSnapshot()) return rt->State();
  return 0;
}

void RequestHandler::SendPub(interfaces::Reply& reply) {
  std::lock_guard lk(mutex_);
  int st;
  {
    std::lock_guard sl(statusMu_);
    st = status_;
  }
  auto rt = runtimeSnapshot();
  bool session = rt && rt->GetKind() == interfaces::Runtime::Kind::kTunnel;
  reply.status = 200;
  reply.body = (st != 0 && session) ? gob_->PubKey() : gob_->GenerateKeyGet();
}

// ---- start / stop ----

void RequestHandler::waitCleanup() {
  std::unique_lock lk(cleanupMu_);
  cleanupCv_.wait(lk, [&] { return !cleaning_; });
}

void RequestHandler::teardown(std::shared_ptr<interfaces::Runtime> rt) {
  utils::RunGuarded([&] { rt->Teardown(); });
  std::lock_guard lk(cleanupMu_);
  cleaning_ = false;
  cleanupCv_.notify_all();
}

errs::Error RequestHandler::start(const AnyValue& data) {
  std::lock_guard tl(transitionMu_);
  waitCleanup();
  std::shared_ptr<interfaces::Runtime> old;
  {
    std::lock_guard lk(mutex_);
    std::lock_guard rl(rt_mu_);
    old = std::move(runtime_);
    runtime_.reset();
  }
  if (old) {
    {
      std::unique_lock cl(cleanupMu_);
      cleaning_ = true;
    }
    teardown(std::move(old));
  }
  std::lock_guard lk(mutex_);
  SetStatus(1);
  request_ = data;
  if (!factory_) {
    SetStatus(0);
    return errs::Error("no runtime available");
  }
  // The runtime's reports reach the client only while it is current.
  auto sink = [this](const interfaces::Runtime* from, AnyValue ev) {
    if (IsCurrent(from)) onCallback(ev);
  };
  auto rt = factory_->Start(data, sink);
  if (!rt.ok()) {
    SetStatus(0);
    return rt.error();
  }
  std::lock_guard rl(rt_mu_);
  runtime_ = *rt;
  return {};
}

void RequestHandler::stop() {
  std::lock_guard tl(transitionMu_);
  std::shared_ptr<interfaces::Runtime> rt;
  {
    std::lock_guard lk(mutex_);
    {
      std::lock_guard rl(rt_mu_);
      rt = std::move(runtime_);
      runtime_.reset();
    }
    SetStatus(0);
  }
  SendEvent("stoped", AnyValue());
  if (!rt) return;
  {
    // A teardown still running is waited for before the next one starts.
    std::unique_lock cl(cleanupMu_);
    cleanupCv_.wait(cl, [&] { return !cleaning_; });
    cleaning_ = true;
  }
  threads_.Go([this, rt] { teardown(rt); });
}

void RequestHandler::Shutdown() {
  stop();
  waitCleanup();
}

void ShutdownAndExit(interfaces::ProcessHandler* h, std::chrono::milliseconds limit) {
  std::thread([h, limit] {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([h, done] {
      utils::RunGuarded([&] { h->Shutdown(); });
      done->set_value();
    }).detach();
    if (fut.wait_for(limit) == std::future_status::timeout) elog::Warn("http /exit shutdown cleanup timeout");
    elog::Flush();
    std::_Exit(0);
  }).detach();
}

}  // namespace controller
