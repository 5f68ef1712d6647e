// Event polling: every 20 s the client posts the last event version it has
// seen and acts on the answer (sign-out, version information, resync). A
// failed poll backs off 5, 10, 20 then 30 s.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/core/events/Sync.h"
#include "app/core/net/HandshakeService.h"
#include "app/core/storage/SessionStore.h"

namespace events {

class PollEvent {
 public:
  using Handler = std::function<void(const Json& d)>;
  PollEvent() = delete;
  // Handlers of events other than "sync.all", by event name.
  static void on(const QString& name, Handler handler);
  static void dispatch(const Json& item);
  static void clear();

 private:
  static std::map<QString, std::vector<Handler>>& listeners();
};

class PollService {
 public:
  static PollService& instance();

  // The transport's device keys, handshake service and session store; post
  // defaults to the facade. Pauses and times come from async::Clock.
  void configure(storage::DeviceKeys& keys, net::HandshakeService& handshake, storage::SessionStore& store,
                 Post post = {});

  // Starts the loop once; fails when the first session cannot be made.
  QCoro::Task<void> start();
  // Ends the loop after its current step (process end, tests).
  void stop();
  QCoro::Task<void> pollOnce();
  // One full synchronisation per process unless it failed; never fails.
  QCoro::Task<void> forceSyncOnce();

  // Pause after the given number of consecutive failures.
  static int retryPauseSec(int failures);
  static const QString& instanceId();

  bool running() const { return running_; }
  int failures() const { return failures_; }
  qint64 sinceVer() const { return sinceVer_; }
  bool isStartup() const { return isStartup_; }
  bool syncing() const { return syncing_; }
  bool forceSyncDone() const { return forceSyncDone_; }
  // Completes when the loop has ended (after stop()).
  QCoro::Task<void> loopEnded();
  void resetForTests();

  static constexpr int kPeriodSec = 20;
  static constexpr int kNotifyEverySec = 60;

 private:
  QCoro::Task<void> loop(quint64 generation);
  QCoro::Task<void> refreshNotificationsIfDue();
  qint64 now() const;

  storage::DeviceKeys* keys_ = nullptr;
  net::HandshakeService* handshake_ = nullptr;
  storage::SessionStore* store_ = nullptr;
  Post post_;

  bool running_ = false;
  int failures_ = 0;
  std::optional<QString> did_;
  qint64 sinceVer_ = 0;
  bool isStartup_ = true;
  std::optional<qint64> lastNotifyAt_;
  bool syncing_ = false;
  bool forceSyncDone_ = false;
  bool loopRunning_ = false;
  quint64 generation_ = 0;
};

}  // namespace events
