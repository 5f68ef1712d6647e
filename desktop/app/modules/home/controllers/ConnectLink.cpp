// The control socket's wiring: the WebSocketManager of the flow, its
// callbacks, and the send and wait faces the flow uses (or the test's).
#include "app/global/manager/LinkClock.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/controllers/pkg/wsManager.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"

// ---- socket wiring

void ConnectFlow::initWebSocket() {
  if (ws_) return;
  ws_.reset(new WebSocketManager(deps_.linkClock ? *deps_.linkClock : LinkClock::system()));
  home_.ws = ws_.get();
  // The callbacks are dropped when the socket closes and when this flow goes.
  ws_->messageCallback = [this](const QString& frame) {
    if (!frame.isNull()) wsman::onMessage(frame, home_);
  };
  ws_->connectedCallback = [this] {
    P::info(QStringLiteral("WebSocket 連線成功"));
    syncDaemonStateAfterWsConnected();
  };
  ws_->linkLostCallback = [this] { markDaemonResumePending(); };
  ws_->closedCallback = [this] {
    HomeController& c = home_;
    if (c.daemonResumePending) {
      P::info(QStringLiteral("WebSocket closed while waiting for brimocore restart"));
      return;
    }
    const int st = c.getConnstatus();
    if (st == 0 || st == 1) return;
    c.setConnstatus(0);
    c.stoped();
    HomeController::delStartVpn();
    UiShell::instance().showWindow();
    P::info(QStringLiteral("WebSocket 關閉成功 斷開連線回調"));
  };
  ws_->errorCallback = [](const QString& error) { P::info("WebSocket 錯誤: " + error); };
  if (!ws_->isConnected()) ws_->connect();
}

void ConnectFlow::closeWebSocket() {
  clearDaemonResumePending();
  wsman::dropLimitsOf(home_);
  if (!ws_) return;
  // The manager reports its close at once; the callbacks go first so that
  // leaving the home page never touches the connection.
  ws_->messageCallback = {};
  ws_->connectedCallback = {};
  ws_->linkLostCallback = {};
  ws_->closedCallback = {};
  ws_->errorCallback = {};
  ws_->close();
}

bool ConnectFlow::sendMsg(const Json& data, const QString& event) {
  if (deps_.send) return deps_.send(data, event);
  return wsman::sendMsg(data, event, ws_.get());
}

bool ConnectFlow::linkUp() const {
  if (deps_.linkUp) return deps_.linkUp();
  return ws_ && ws_->isConnected();
}

QCoro::Task<bool> ConnectFlow::waitLink(int timeoutMs) {
  if (deps_.waitLink) co_return co_await deps_.waitLink(timeoutMs);
  if (!ws_) co_return false;
  co_return co_await ws_->waitUntilConnected(timeoutMs);
}
