/*
 * Ends waiting flows in order: sleeps first, then requests, then some event loop turns in which
 * their unwinding can finish.
 */
#include "app/core/net/EndFlows.h"

#include <QCoreApplication>
#include <QEvent>

#include "app/core/async/Clock.h"
#include "app/core/net/NetClient.h"

namespace net {

void settleEvents() {
  for (int i = 0; i < 10; ++i) {
    // Sent explicitly because processEvents by itself does not carry out deferred deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

void endWaitingFlows() {
  async::Clock::instance().stop();
  NetClient::instance().closeAll();
  settleEvents();
}

}  // namespace net
