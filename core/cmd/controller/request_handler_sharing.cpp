// The request handler's LAN sharing (one worker, a bounded queue) and the
// client's log lines written to the core's log.
#include "cmd/controller/request_handler.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <tuple>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "pkg/elog/elog.h"
#include "pkg/encry/gob.h"
#include "cmd/packetpath/tunio.h"
#include "pkg/hostutils/host_utils.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/resolver/resolver.h"
#include "pkg/lifecycle/panic_handler.h"

namespace controller {

using anyvalue::AnyValue;

// The state is checked twice: here for a quick answer, and again in the task, which may have
// waited behind other work.
void RequestHandler::enableSharing() {
  bool connected;
  std::string user;
  {
    base::MutexLock lk(mutex_);
    connected = Status() == 2 && device_;
    user = request_.Get("User").AsStr();
  }
  if (!connected) return SendError("VPN not connected");
  if (user.empty()) return SendError("sharing is only available on custom nodes");
  bool queued = sharingTask([this] {
    std::shared_ptr<sharing::Manager> m;
    std::string tunName;
    bool connected = false;
    {
      base::MutexLock lk(mutex_);
      if (!sharing_)
        sharing_ = sharing::NewManager(deps_.newSharer ? deps_.newSharer() : sharing::NewPlatformSharer());
      m = sharing_;
      connected = Status() == 2 && device_;
      if (connected)
        if (auto ice = device_->GetInterface()) tunName = ice->Name();
    }
    // The tunnel may have gone while earlier sharing work ran. A failure is
    // answered by "error" alone.
    if (!connected) return SendError("VPN not connected");
    // Runs with mutex_ released, because enabling can be slow and would otherwise hold up start,
    // stop and the session callbacks. An adapter without an interface passes an empty name.
    if (auto e = m->Enable(tunName)) return SendError("enable sharing: " + e.Text());
    sendSharingState();
  });
  if (!queued) SendError(kSharingBusy);
}

// onAllocated calls this with mutex_ held, so the lock order is mutex_ before sharingQMu_. Code
// holding sharingQMu_ must not take mutex_.
bool RequestHandler::sharingTask(std::function<void()> f) {
  base::MutexLock l(sharingQMu_);
  // The running task has already left the queue, so with a limit of 8 there can be nine in hand:
  // one running and eight waiting.
  if (sharingQ_.size() >= kSharingQueue) return false;
  sharingQ_.push_back(std::move(f));
  if (!sharingWorker_) {
    sharingWorker_ = true;
    spawn([this] { sharingWork(); });
  }
  return true;
}

void RequestHandler::sharingWork() {
  for (;;) {
    std::function<void()> f;
    {
      base::MutexLock l(sharingQMu_);
      if (sharingQ_.empty()) {
        // Cleared under the same lock that found the queue empty. A task added afterwards sees
        // false and starts a new worker, so none is left without one.
        sharingWorker_ = false;
        return;
      }
      f = std::move(sharingQ_.front());
      sharingQ_.pop_front();
    }
    // Runs outside the queue lock, since tasks take mutex_ and others must be able to queue
    // meanwhile.
    utils::RunGuarded(f);
  }
}

// Takes mutex_, so it must not be called with that lock held. Null until sharing was first
// enabled.
std::shared_ptr<sharing::Manager> RequestHandler::sharingManager() {
  base::MutexLock lk(mutex_);
  return sharing_;
}

void RequestHandler::sendSharingState() {
  AnyValue d = AnyValue::New();
  bool enabled = false, active = false;
  std::string subnet, gateway;
  // Before the first enable there is no manager, and the event carries false and empty texts.
  if (auto m = sharingManager()) {
    enabled = m->IsEnabled();
    active = m->IsActive();
    if (auto info = m->GetLANInfoCached()) subnet = info->Subnet, gateway = info->LocalIP;
  }
  d.Set("enabled", enabled).Set("active", active).Set("subnet", subnet).Set("gateway", gateway);
  SendEvent("sharingState", d);
}

std::string RequestHandler::TodayLogFile() {
  return elog::GetLogPath() + "/" + utils::GetAppName() + "-" + utils::GetTimeNowDate() + ".log";
}

// Level "warn", timestamp "10:00", location "[main]" and message "x" give "[UI][10:00][main] x" at
// WARN. An unknown or empty level is logged as Info.
void LogUILine(const std::string& level, const std::string& timestamp, const std::string& location,
               const std::string& message) {
  if (message.empty()) return;
  std::string line = "[UI]";
  if (!timestamp.empty()) line += "[" + timestamp + "]";
  line += location;
  line += " ";
  line += message;
  std::string lv = level;
  // Taking unsigned char matters: toupper is undefined for the negative values a plain char can
  // have.
  std::transform(lv.begin(), lv.end(), lv.begin(), [](unsigned char c) { return std::toupper(c); });
  // Braces: "elog::Info(line);" would declare a variable named line.
  if (lv == "DEBUG")
    elog::Debug{line};
  else if (lv == "WARN" || lv == "WARNING")
    elog::Warn{line};
  else if (lv == "ERROR")
    elog::Error{line};
  else
    elog::Info{line};
}

void RequestHandler::writeUILog(const AnyValue& data) {
  LogUILine(data.Get("level").AsStr(), data.Get("timestamp").AsStr(), data.Get("location").AsStr(),
            data.Get("message").AsStr());
}

}  // namespace controller
