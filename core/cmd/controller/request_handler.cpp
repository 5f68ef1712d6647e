// The request handler's link and dispatch: the current client link, the
// events sent on it, the requests it brings, the status and the hooks
// around a new link.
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
#include "pkg/lifecycle/run_with_deadline.h"
#include "pkg/hostutils/host_utils.h"
#include "pkg/hostnet/loopback_repair.h"
#include "pkg/resolver/resolver.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/lifecycle/wait_group.h"

namespace controller {

using anyvalue::AnyValue;

// Each factory or hook left empty in deps gets a default here, so the rest of the class calls them
// without testing for an empty std::function, which would throw std::bad_function_call.
RequestHandler::RequestHandler(std::shared_ptr<encry::Gob> gob, RuntimeDeps deps)
    : request_(AnyValue::New()), gob_(std::move(gob)), deps_(std::move(deps)) {
  if (!deps_.newSession)
    deps_.newSession = [](std::shared_ptr<encry::Gob> g, bool over, const std::string& dns) {
      return std::static_pointer_cast<service::Session>(
          service::Service::NewService(std::move(g), over, dns));
    };
  // The default factory yields a null manager, so a session can exist without one; users of
  // networkmgr test the pointer first.
  if (!deps_.newNetworkManager)
    deps_.newNetworkManager = [] { return std::shared_ptr<interfaces::NetworkManager>(); };
  if (!deps_.newTunDevice) deps_.newTunDevice = [] { return tun::NewTunDevice(); };
  if (!deps_.repairResidue) deps_.repairResidue = utils::RepairWindowsNetworkResidue;
}
RequestHandler::~RequestHandler() {
  {
    // The lock covers only the firing. Waiting for the threads with mutex_ still held would
    // deadlock with a thread that needs it to finish.
    base::MutexLock lk(mutex_);
    if (notifyStop_) notifyStop_->Fire();
  }
  // Threads of this handler end before it goes (the process-wide handler
  // never does; tests make many).
  threads_.Wait();
}

std::shared_ptr<RequestHandler> NewRequestHandler(std::shared_ptr<encry::Gob> gob, RuntimeDeps deps) {
  return std::make_shared<RequestHandler>(std::move(gob), std::move(deps));
}

RequestHandler::Snapshot RequestHandler::snapshot() {
  base::MutexLock lk(snapMu_);
  return snap_;
}

// Reads the three members without taking mutex_, so the caller must hold it. Readers of snap_ then
// need only the short snapMu_ and see the three pointers as one consistent set. The lock order is
// mutex_ before snapMu_.
void RequestHandler::publishLocked() {
  base::MutexLock lk(snapMu_);
  snap_ = {service_, socks_, networkmgr_};
}

std::shared_ptr<interfaces::LocalConn> RequestHandler::connSnapshot() {
  base::MutexLock lk(conn_mu_);
  return ClientConn;
}

// The status has its own mutex, so it can be read and set whether or not the caller holds mutex_.
void RequestHandler::SetStatus(int s) {
  base::MutexLock lk(statusMu_);
  status_ = s;
}

int RequestHandler::Status() {
  base::MutexLock lk(statusMu_);
  return status_;
}

// ---- link ----

void RequestHandler::onCallback(const AnyValue& event) {
  // Works on a copy of the pointer, so conn_mu_ is free again before encoding and sending, and the
  // link object stays alive if OnConnected replaces it meanwhile. Without a link the event is
  // dropped, not queued.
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
  // The client sees one object per event: a ping with data 7 is answered by event "pong" with data
  // 7.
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
    base::MutexLock lk(mutex_);
    // Ends the previous link's notifier before its stop object is replaced; after that nothing
    // here could reach it.
    if (notifyStop_) notifyStop_->Fire();
    notifyStop_ = stop = std::make_shared<NotifyStop>();
    // Taken inside mutex_, the same order as in ClientClosed, which calls connSnapshot while
    // holding mutex_. Reversing it in one place could deadlock.
    base::MutexLock cl(conn_mu_);
    old = std::exchange(ClientConn, conn);
  }
  // Closed after both locks are released, so an end report that reaches ClientClosed during Close
  // can take mutex_.
  if (old) old->Close(true);
  // The thread gets its own reference to the stop object, so it keeps watching the one made for
  // its link after notifyStop_ moves on to a newer link.
  spawn([this, stop] { SendNotify(stop); });
}

void RequestHandler::ClientClosed(const std::shared_ptr<interfaces::LocalConn>& conn) {
  base::MutexLock lk(mutex_);
  // Only the current link may stop the notifier; a late report from a replaced link compares
  // unequal and does nothing. After the reset a repeated report finds notifyStop_ null.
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
      // Doubles as the one-second tick and the stop signal. The predicate is checked before
      // sleeping, so a stop fired earlier is not missed; a timeout returns false and goes on to
      // send. The first event thus comes about a second after the link.
      if (stop->cv.wait_for(lk, std::chrono::seconds(1), [&] { return stop->fired; })) return;
    }
    uint64_t up = 0, down = 0;
    int state = 0;
    auto snap = snapshot();
    // With neither a service nor a socks session the event still goes out, with zero bytes and
    // state 0.
    if (snap.service) {
      std::tie(up, down) = snap.service->GetUpDownBytes();
      state = snap.service->GetState();
    } else if (snap.socks) {
      up = snap.socks->UpBytes(), down = snap.socks->DownBytes();
      state = snap.socks->State();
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
      auto snap = snapshot();
      if (snap.service)
        std::tie(up, down) = snap.service->GetUpDownBytes();
      else if (snap.socks)
        up = snap.socks->UpBytes(), down = snap.socks->DownBytes();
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
      elog::Flush();  // ending at once would lose the buffered lines
      std::_Exit(0);
    } else if (name == "enableSharing") {
      enableSharing();
    } else if (name == "disableSharing") {
      // An enable whose command hangs is ended now, not waited for.
      if (auto m = sharingManager()) m->CancelEnable();
      // A false result means the task was not taken, so the client gets the busy error in place of
      // a sharing state.
      if (!sharingTask([this] {
            if (auto m = sharingManager()) m->Disable();
            sendSharingState();
          }))
        SendError(kSharingBusy);
    } else if (name == "getSharingState") {
      if (!sharingTask([this] { sendSharingState(); })) SendError(kSharingBusy);
    } else {
      elog::Error("invalid event,", name);
    }
  });
}

void RequestHandler::swRules(const AnyValue& data) {
  auto snap = snapshot();
  if (snap.socks) {
    SendError("rules switching is not supported in SOCKS5 mode");
    return;
  }
  if (!snap.service) {
    SendError("client not connected");
    return;
  }
  if (snap.networkmgr) {
    if (auto e = snap.networkmgr->SeRules(data)) SendError(e.Text());
  }
  // Also sent after a SeRules error, so it tells the client that the request was handled, not that
  // the rules were applied.
  SendEvent("swrules", AnyValue(""));
}

void RequestHandler::delRules(const AnyValue& data) {
  auto snap = snapshot();
  if (!snap.socks && snap.networkmgr) {
    if (auto e = snap.networkmgr->DelRules(data)) SendError(e.Text());
  }
  // Nothing to act on otherwise: no rule routes exist.
  SendEvent("delrules", AnyValue(""));
}
int RequestHandler::GetStatus() {
  // Status 1 wins over the state of any session; otherwise the session answers for itself, and 0
  // means there is none.
  if (Status() == 1) return 1;
  auto snap = snapshot();
  if (snap.socks) return snap.socks->State();
  if (snap.service) return snap.service->GetState();
  return 0;
}

void RequestHandler::SendPub(interfaces::Reply& reply) {
  // A running session keeps its key; otherwise each request makes a pair.
  auto snap = snapshot();
  // Both conditions are needed: a service object that is still set while the status is 0 does not
  // count as a session, and the request gets a fresh pair.
  bool session = snap.service != nullptr && Status() != 0;
  reply.status = 200;
  reply.body = session ? gob_->PubKey() : gob_->GenerateKeyGet();
}

// ---- hooks around a new client link ----

void RequestHandler::BeforeUIConnected() {
  Snapshot snap;
  {
    // Reads the members under mutex_ instead of the published copy, so it waits for whoever is
    // changing them. The lock is dropped before the repair, which is given 8 seconds.
    base::MutexLock lk(mutex_);
    snap = {service_, socks_, networkmgr_};
  }
  if (snap.socks) return;
  // A running session with a network manager is left alone. A service in another state, or without
  // a manager, still gets the repair, and a failed repair is only logged.
  if (snap.service && snap.networkmgr && snap.service->GetState() == service::kStateRunning) return;
  if (auto e = deps_.repairResidue(std::chrono::seconds(8)))
    elog::Warn("windows residue repair before UI connected fail: ", e);
  else
    elog::Info("windows residue repair before UI connected ok");
}

void RequestHandler::OnUIConnected() {
  Snapshot snap;
  {
    base::MutexLock lk(mutex_);
    snap = {service_, socks_, networkmgr_};
  }
  if (snap.socks) {
    if (auto e = snap.socks->RecoverNetworkOnUIConnected())
      elog::Warn("socks5 recover on UI connected fail: ", e);
    return;
  }
  if (!snap.service || !snap.networkmgr || snap.service->GetState() != service::kStateRunning) return;
  errs::Error last;
  // Each failed try is followed by refreshWait, so with a wait of 200 ms five failures take at
  // least one second. The first success returns, and only the last error reaches the final log
  // line.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    last = snap.networkmgr->RefreshDefaultGateway();
    if (!last) {
      elog::Info("brimo windows refresh default gateway on UI connected ok");
      return;
    }
    elog::Warn("brimo windows refresh default gateway on UI connected fail retry=", attempt, " err=", last);
    std::this_thread::sleep_for(deps_.refreshWait);
  }
  elog::Error("brimo windows refresh default gateway on UI connected failed: ", last);
}

// Blocks until the cleanup has ended and sets no time limit itself; ShutdownAndExit adds one.
void RequestHandler::Shutdown() {
  if (auto m = sharingManager()) m->Disable();
  stop();
  waitCleanup();
}

void ShutdownAndExit(interfaces::ProcessHandler* h, std::chrono::milliseconds limit) {
  utils::GoUntilExit([h, limit] {
    // An empty result means the limit passed first. The process exits either way, even if Shutdown
    // is still running, so h must stay valid until then.
    auto done = utils::RunWithDeadline<errs::Error>(
        [h] {
          h->Shutdown();
          return errs::Error();
        },
        limit);
    if (!done) elog::Warn("http /exit shutdown cleanup timeout");
    // _Exit runs no destructors or atexit handlers, so buffered log lines must be written out
    // before it.
    elog::Flush();
    std::_Exit(0);
  });
}

}  // namespace controller
