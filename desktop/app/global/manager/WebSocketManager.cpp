/*
 * Keeps one WebSocket link to the control host and port alive and carries encrypted event frames,
 * heartbeat pings, log lines and log requests over it. connect() opens a socket under a new
 * generation number; each socket signal carries that number, so events of a dropped socket are
 * ignored. The first sign of life starts the heartbeat and routes log lines to the socket. A link
 * that ends or fails goes through handleReconnect(), which counts attempts and checks the runtime
 * files, while a failed send or late pong goes through forceReconnect(). close() ends both cycles.
 */
#include "app/global/manager/WebSocketManager.h"

#include "app/utils/text/JsonText.h"

#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "app/config/Conf.h"
#include "app/core/boot/Checker.h"
#include "app/core/async/Detached.h"
#include "app/core/async/SharedCompletion.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/routes/AppPages.h"
#include "app/utils/encrtpt/CipherSettings.h"
#include "app/utils/encrtpt/Encrypt.h"
#include "app/utils/log/P.h"

// State of the one log request in flight, shared by requestLogs(), its timer, onFrame() and the
// destructor. Whoever ends it fills in its outcome before calling waiters.finish(), because the
// waiting coroutine reads timedOut, then failure, then text as soon as it resumes.
struct WebSocketManager::LogRequest {
  CompletionWaiters waiters;
  std::optional<QString> text;
  std::optional<std::string> failure;
  bool timedOut = false;
  std::unique_ptr<LinkTimer> timer;
};

namespace {

// Suspends for ms on the given clock. The timer handle has to stay in this coroutine's frame until
// the wait ends, as dropping a handle is how timers are stopped here.
QCoro::Task<> delayOn(LinkClock& clock, int ms) {
  auto w = std::make_shared<CompletionWaiters>();
  std::unique_ptr<LinkTimer> t = clock.start(ms, false, [w] { w->finish(); });
  co_await w->wait();
}

// Builds the encrypted text of one outgoing frame. With event "ping" and data 5000 the plain text
// is {"data":5000,"event":"ping"}; the ordered type keeps data ahead of event.
QString frameText(const std::string& event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json req;
  req["data"] = data;
  req["event"] = event;
  // Texts from outside may hold broken UTF-8; replace rather than fail the frame.
  const std::string text = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const QString pass = encrtpt::controlPassphrase();
  return encrtpt::Encrypt().wsencrypt(QString::fromStdString(text), encrtpt::Encrypt::controlKeyText(pass),
                                      encrtpt::Encrypt::controlIvText(pass));
}

// Writes one text frame; throws when the socket does not take it whole.
void writeFrame(QWebSocket* socket, const QString& text) {
  if (socket->state() != QAbstractSocket::ConnectedState) throw std::runtime_error("socket is not open");
  const qint64 sent = socket->sendTextMessage(text);
  // sendTextMessage counts UTF-8 bytes, so the comparison needs the encoded size: "連" is one
  // QString unit but three bytes.
  if (sent < text.toUtf8().size())
    throw std::runtime_error("frame not written: " + socket->errorString().toStdString());
}

}  // namespace

WebSocketManager::WebSocketManager(LinkClock& clock, QObject* parent)
    : QObject(parent),
      clock_(clock),
      url_(QStringLiteral("ws://%1:%2").arg(Conf::controlHost()).arg(Conf::controlPort())) {
  lastPongAt_ = clock_.nowMs();
  lastHeartbeatAt_ = lastPongAt_;
  // Coroutines, so a missing controller fails inside the task, not in the caller.
  hooks_.startService = []() -> QCoro::Task<bool> {
    co_return co_await ServiceController::to().startService();
  };
  hooks_.runtimeFilesPresent = [] { return Checker::checkRuntimeFiles(ServiceManager::programDir()); };
  hooks_.openSplash = [] { Navigation::offAllNamed(QStringLiteral("/splash")); };
}

WebSocketManager::~WebSocketManager() {
  // The installed writer captures this, so it has to be withdrawn before the object goes.
  if (isConnected_) P::setRemoteWriter({});
  heartbeatTimer_.reset();
  reconnectTimer_.reset();
  // Ends a waiting requestLogs() with an error instead of leaving it suspended. After resuming,
  // that coroutine touches only its own shared request, not this manager.
  if (auto r = std::move(logRequest_)) {
    r->timer.reset();
    r->failure = "WebSocket closed";
    r->waiters.finish();
  }
  if (socket_) socket_->abort();
}

void WebSocketManager::connect() {
  // Does nothing while a link is up, opening or scheduled, so repeated calls, such as those from
  // waitConnected(), cannot open a second socket. After close() it stays a no-op until
  // forceReconnect() sets shouldReconnect_ again.
  if (!shouldReconnect_ || isConnected_ || isConnecting_ || isReconnecting_) return;
  isConnecting_ = true;
  const qint64 gen = ++generation_;
  try {
    dropSocket(true, false);
    auto* s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_ = s;
    QObject::connect(s, &QWebSocket::connected, this, [this, s, gen] { markConnected(s, gen); });
    QObject::connect(s, &QWebSocket::textMessageReceived, this,
                     [this, s, gen](const QString& t) { onFrame(s, gen, t); });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, this,
                     [this, s, gen](const QByteArray& b) { onFrame(s, gen, QString::fromUtf8(b)); });
    QObject::connect(s, &QWebSocket::disconnected, this, [this, s, gen] { onEnded(s, gen); });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this, s, gen](QAbstractSocket::SocketError) { onError(s, gen, s->errorString()); });
    // Starts the pong age afresh, so time spent offline is not held against the new link.
    lastPongAt_ = clock_.nowMs();
    P::info("WebSocket 連接中: " + url_);
    // Opening is asynchronous: success or failure arrives through the signals above, and the catch
    // below sees only what is thrown during setup.
    s->open(QUrl(url_));
  } catch (const std::exception& e) {
    isConnecting_ = false;
    const QString error = QString::fromUtf8(e.what());
    P::info("WebSocket 連接失敗: " + error);
    if (errorCallback) errorCallback(error);
    handleReconnect();
  }
}

// Runs for the connected signal and again for each frame, so whichever comes first brings the link
// up; later calls stop at the isConnected_ check.
void WebSocketManager::markConnected(QWebSocket* socket, qint64 gen) {
  if (!current(socket, gen)) return;
  isConnecting_ = false;
  if (isConnected_) return;
  isConnected_ = true;
  reconnectAttempts_ = 0;
  // Every way out of the connected state, the destructor too, takes it back.
  P::setRemoteWriter([this](const UILogRecord& record) { _remoteLogWriter(record); });
  if (connectedCallback) connectedCallback();
  P::info("WebSocket 已連接: " + url_);
  startHeartbeat();
}

void WebSocketManager::onFrame(QWebSocket* socket, qint64 gen, const QString& text) {
  if (!current(socket, gen)) return;
  markConnected(socket, gen);
  if (!current(socket, gen)) return;  // the connected callback may have closed the link
  reconnectAttempts_ = 0;
  const nlohmann::json j = ::text::parseJson<nlohmann::json>(text.toStdString());
  std::string event;
  if (j.is_object()) {
    auto it = j.find("event");
    if (it != j.end() && it->is_string()) event = it->get<std::string>();
  }
  // A pong only refreshes the time heartbeatTick() checks and is not passed on to messageCallback.
  // Other frames, including those without a string "event", reach it as raw text.
  if (event == "pong") {
    lastPongAt_ = clock_.nowMs();
    return;
  }
  if (event == "logs" && logRequest_) {
    // The slot is emptied before the waiter is woken, so resumed code can issue a new request at
    // once. A reply lacking a "logs" string completes the request with empty text, not an error.
    std::shared_ptr<LogRequest> r = std::move(logRequest_);
    logRequest_.reset();
    QString logs;
    auto data = j.find("data");
    if (data != j.end() && data->is_object()) {
      auto l = data->find("logs");
      if (l != data->end() && l->is_string()) logs = QString::fromStdString(l->get<std::string>());
    }
    r->text = logs;
    r->timer.reset();
    r->waiters.finish();
  }
  if (messageCallback) messageCallback(text);
}

void WebSocketManager::onEnded(QWebSocket* socket, qint64 gen) {
  if (!current(socket, gen)) return;
  isConnecting_ = false;
  // This link is over: its own lines go to the file, not down the socket.
  P::setRemoteWriter({});
  P::info(QStringLiteral("WebSocket 連線關閉"));
  handleReconnect();
}

// A failing socket can report both an error and a disconnect. The first one handled moves the
// generation on in handleReconnect(), so the second is dropped and one loss counts as one attempt.
void WebSocketManager::onError(QWebSocket* socket, qint64 gen, const QString& error) {
  if (!current(socket, gen)) return;
  const bool wasReady = isConnected_;
  isConnecting_ = false;
  // A failed socket may still read as connected and would swallow the line.
  P::setRemoteWriter({});
  P::info((wasReady ? "WebSocket 錯誤: " : "WebSocket ready failed: ") + error);
  if (errorCallback) errorCallback(error);
  // errorCallback may have closed or rebuilt the link; going on would then tear down the newer
  // state.
  if (!current(socket, gen)) return;
  handleReconnect();
}

void WebSocketManager::startHeartbeat() {
  if (heartbeatTimer_) return;
  heartbeatTimer_ = clock_.start(kHeartbeatMs, true, [this] { heartbeatTick(); });
}

// Infers sleep from ticks lying further apart than kSleepGapMs. Each call moves lastHeartbeatAt_,
// so a gap is reported once and the method belongs only in the tick.
bool WebSocketManager::detectSystemSleep() {
  const qint64 now = clock_.nowMs();
  const qint64 gap = now - lastHeartbeatAt_;
  lastHeartbeatAt_ = now;
  if (gap > kSleepGapMs) {
    P::info(QStringLiteral("system sleep detected"));
    return true;
  }
  return false;
}

void WebSocketManager::heartbeatTick() {
  if (!isConnected_) return;
  // The tick after a long gap neither pings nor judges the pong age; the next one does both.
  if (detectSystemSleep()) return;
  const qint64 now = clock_.nowMs();
  QString frame;
  try {
    frame = frameText("ping", now);
  } catch (const std::exception& e) {
    P::info(QStringLiteral("發送失敗: ") + e.what());
    forceReconnect();
    return;
  }
  // A failed send has already called forceReconnect(); should the check below call it again,
  // isReconnecting_ makes that a no-op.
  sendMessage(frame);
  // Checked after the send, so this tick's own pong cannot count for it.
  if (now - lastPongAt_ > kPongTimeoutMs) {
    P::warning(QStringLiteral("⚠️ 心跳超時，判定服務假死"));
    forceReconnect();
  }
}

// Sends text exactly as given, so callers encrypt it first, as the heartbeat does with
// frameText(). Failure is reported by false, and a failed write also rebuilds the link.
bool WebSocketManager::sendMessage(const QString& text) {
  if (isConnected_ && socket_) {
    try {
      writeFrame(socket_, text);
      return true;
    } catch (const std::exception& e) {
      P::info(QStringLiteral("發送失敗: ") + e.what());
      forceReconnect();
      return false;
    }
  }
  P::info(QStringLiteral("無法發送訊息，WebSocket 未連接"));
  return false;
}

// Unlike sendMessage(), this throws and leaves the link alone. The log writer passes logErrors as
// false, since logging a failure from inside the writer would lead back into it.
void WebSocketManager::_sendEvent(const std::string& event, const nlohmann::ordered_json& data,
                                  bool logErrors) {
  if (!isConnected_ || !socket_) {
    if (logErrors) P::info(QStringLiteral("無法發送訊息，WebSocket 未連接"));
    throw LinkStateError("WebSocket not connected");
  }
  try {
    writeFrame(socket_, frameText(event, data));
  } catch (const std::exception& e) {
    if (logErrors) P::info(QStringLiteral("發送失敗: ") + e.what());
    throw;
  }
}

void WebSocketManager::_remoteLogWriter(const UILogRecord& record) {
  nlohmann::ordered_json data;
  data["level"] = record.level.toStdString();
  data["timestamp"] = record.timestamp.toStdString();
  data["location"] = record.location.toStdString();
  data["message"] = record.message.toStdString();
  _sendEvent("uilog", data, false);
}

QCoro::Task<QString> WebSocketManager::requestLogs() {
  if (logRequest_) throw LinkStateError("Log request already running");
  auto req = std::make_shared<LogRequest>();
  // Occupies the single slot before sending; a failed send frees it again, otherwise later
  // requests would be refused.
  logRequest_ = req;
  try {
    _sendEvent("getlogs", nlohmann::ordered_json::object());
  } catch (...) {
    logRequest_.reset();
    throw;
  }
  // The request owns the timer and the timer owns the callback, so a strong pointer in there would
  // keep the request alive in a cycle.
  std::weak_ptr<LogRequest> weak = req;
  // The timer goes with the request, which this manager ends when it goes.
  req->timer = clock_.start(kLogRequestMs, false, [this, weak] {
    auto r = weak.lock();
    if (!r || r->waiters.done) return;
    r->timedOut = true;
    if (logRequest_ == r) logRequest_.reset();
    r->waiters.finish();
  });
  co_await req->waiters.wait();
  if (req->timedOut) throw LinkTimeoutError("Get logs timeout");
  if (req->failure) throw LinkStateError(*req->failure);
  co_return req->text.value_or(QString());
}

QCoro::Task<bool> WebSocketManager::waitUntilConnected(int timeoutMs) {
  return flows_.keep([this, timeoutMs] { return waitConnected(timeoutMs); });
}

QCoro::Task<bool> WebSocketManager::waitConnected(int timeoutMs) {
  if (isConnected_ && socket_) co_return true;
  if (!shouldReconnect_) co_return false;
  // Returns at once without effect if an attempt or a scheduled reconnect is already running; the
  // loop then waits for that one.
  connect();
  LinkClock& clock = clock_;
  const qint64 deadline = clock.nowMs() + timeoutMs;
  while (clock.nowMs() < deadline) {
    // Polls every 200 ms with the last step cut to fit: a timeout of 500 waits 200, 200 and 100. A
    // timeout of 0 skips the loop, and a link that is not up is rebuilt straight away.
    co_await delayOn(clock, int(std::min<qint64>(200, deadline - clock.nowMs())));
    if (flows_.retired()) co_return false;  // the owner let go of this link
    if (isConnected_ && socket_) co_return true;
    if (!shouldReconnect_) co_return false;
  }
  const bool up = isConnected_ && socket_;
  if (!up && shouldReconnect_) {
    P::info(QStringLiteral("WebSocket wait timed out; rebuild local control connection"));
    forceReconnect();
  }
  co_return up;
}

// Rebuilds the link without the file check, service start or linkLostCallback of
// handleReconnect(). It also resets the attempt count and re-enables a manager that close() had
// stopped.
void WebSocketManager::forceReconnect() {
  if (isReconnecting_) return;
  P::warning(QStringLiteral("⚠️ forceReconnect triggered"));
  isReconnecting_ = true;
  shouldReconnect_ = true;
  isConnected_ = false;
  isConnecting_ = false;
  reconnectAttempts_ = 0;
  ++generation_;
  P::setRemoteWriter({});
  heartbeatTimer_.reset();
  dropSocket(true, false);
  reconnectTimer_ = clock_.start(kForcedReconnectMs, false, [this] {
    // Must be cleared first, because connect() returns early while it is set.
    isReconnecting_ = false;
    connect();
  });
}

// Handles a link that ended or never came up. The attempt count returns to zero on a connection or
// frame, so the limit applies to consecutive failures. Once it is reached, isReconnecting_ is
// cleared, which leaves a later connect() possible.
void WebSocketManager::handleReconnect() {
  if (isReconnecting_) return;
  isReconnecting_ = true;
  isConnected_ = false;
  isConnecting_ = false;
  ++generation_;
  dropSocket(false, false);  // the stream has ended already
  P::setRemoteWriter({});
  if (linkLostCallback) linkLostCallback();
  heartbeatTimer_.reset();
  if (shouldReconnect_ && reconnectAttempts_ < kMaxReconnectAttempts) {
    ++reconnectAttempts_;
    flows_.run([this, gen = generation_] { return afterLinkLoss(gen); }, QStringLiteral("link loss handler"));
  } else {
    P::info(QStringLiteral("達到最大重連次數，停止重試"));
    isReconnecting_ = false;
    if (closedCallback) closedCallback();
  }
}

// isReconnecting_ stays set while the file check runs, which holds off connect() and
// forceReconnect(); close() still gets through and changes the generation. A check that throws
// counts as missing files.
QCoro::Task<> WebSocketManager::afterLinkLoss(qint64 gen) {
  bool files = false;
  try {
    files = co_await hooks_.runtimeFilesPresent();
  } catch (...) {
    files = false;
  }
  // A close (or anything newer) while the check ran wins.
  if (flows_.retired() || gen != generation_ || !shouldReconnect_) co_return;
  if (files) {
    // The service start is detached, so the reconnect timer runs from now and does not wait for
    // its result.
    if (hooks_.startService)
      async::detach(hooks_.startService(), QStringLiteral("startService after link loss"));
    reconnectTimer_ = clock_.start(kLinkLossReconnectMs, false, [this] {
      isReconnecting_ = false;
      connect();
    });
  } else {
    close();
    if (hooks_.openSplash) hooks_.openSplash();
  }
}

// Stops the link until forceReconnect() is called. The new generation also cancels an
// afterLinkLoss() still waiting on its check. closedCallback fires on every call, even when no
// socket was open.
void WebSocketManager::close() {
  shouldReconnect_ = false;
  isConnected_ = false;
  isConnecting_ = false;
  isReconnecting_ = false;
  ++generation_;
  P::setRemoteWriter({});
  heartbeatTimer_.reset();
  reconnectTimer_.reset();
  dropSocket(true, true);
  P::info(QStringLiteral("WebSocket 已關閉"));
  if (closedCallback) closedCallback();
}

// Lets go of the socket in one of three ways: a closing handshake, an abort, or plain deletion
// when the stream is already over.
void WebSocketManager::dropSocket(bool closeIt, bool normalClose) {
  QWebSocket* s = socket_;
  socket_ = nullptr;
  if (!s) return;
  // Handlers come off before close or abort, whose signals would otherwise re-enter this manager
  // as a lost link.
  s->disconnect(this);
  if (closeIt && normalClose && s->state() == QAbstractSocket::ConnectedState) {
    QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
    s->close(QWebSocketProtocol::CloseCodeNormal);
    // Gives the handshake one second, then aborts. With the socket as context, the timer does not
    // fire if the socket was deleted earlier.
    QTimer::singleShot(1000, s, [s] {
      s->abort();
      s->deleteLater();
    });
    return;
  }
  if (closeIt) s->abort();
  // Deletion is deferred because this can run inside one of the socket's own signals, for example
  // from onError().
  s->deleteLater();
}
