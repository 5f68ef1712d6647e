// The core's events on the control socket and what they do to the
// connection: the wait for "allocated" after "started" and "reconnected",
// the "service" ticks with their state corrections, traffic and elapsed
// texts and the rights stop, and the error dialogs. Also the one sender of
// control requests.
#pragma once

#include <QString>

#include "app/global/controller/JsonRead.h"

class HomeController;
class WebSocketManager;

namespace wsman {

using Json = ctl::Json;

// Encrypts {"data", "event"} and writes it; false when the socket is not up
// or the write failed.
bool sendMsg(const Json& data, const QString& event, WebSocketManager* m);

void onMessage(const QString& frame, HomeController& c);
void wsData(const Json& event, HomeController& c);
void serviceMan(const Json& event, HomeController& c);
QString getBytes(const Json& event, const char* member);

void _finishStarted(HomeController& c);
void _finishReconnected(HomeController& c);
void _clearStartedPending();
void _clearReconnectPending();
bool startedPending();
bool reconnectPending();

QString _connectionErrorText(const Json& error);
QString _connectionErrorMessage(const Json& error, bool startFailure);
void _showConnectionError(const Json& error, HomeController& c, bool includeStatus = true,
                          bool startFailure = false);
void _showConnectedError(const Json& error, HomeController& c);
void _showStartFailureOnce(const Json& error, HomeController& c);
bool shouldIgnoreRecentStartFailure(const Json& error, HomeController& c);
std::optional<Json> consumeStartFailureNotice(const Json& error, HomeController& c);
void markStartSucceeded(HomeController& c);

// The page is closing: the limits it armed no longer fire (a wait stays
// pending, for the core's answer to end).
void dropLimitsOf(const HomeController& c);

// Drops the process-wide waits (tests start each case clean).
void resetForTests();

}  // namespace wsman
