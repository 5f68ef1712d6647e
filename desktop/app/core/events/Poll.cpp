/*
 * Runs the polling loop, acts on each answer and hands events to their handlers. start() makes a
 * session, loads the stored event version and launches loop(), which calls pollOnce(), then sleeps
 * for the normal period or a growing pause after failures. pollOnce() refreshes notifications when
 * due, posts the version, saves the new one, and then deals with sign-out, version data and
 * events; "sync.all" leads to SyncService, other events to PollEvent. configure() must come before
 * start(). The generation number lets a newer start retire an older loop, and forceSyncOnce()
 * works beside the loop under its own two flags.
 */
#include "app/core/events/Poll.h"

#include <QDateTime>
#include <QStringList>
#include <chrono>
#include <stdexcept>
#include <typeinfo>

#include "app/core/async/AsyncLock.h"
#include "app/core/async/Clock.h"
#include "app/core/net/AeadCipher.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/utils/log/P.h"
#include "app/utils/text/JsonText.h"

namespace events {

using async::AsyncLock;
using async::WaitList;

namespace {
// C++ keeps no stack trace in an exception; the type is what is left of it.
QString stackOf(std::exception_ptr e) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to reach the object.
  // typeid on the reference gives the actual type, not std::exception; its spelling depends on the
  // compiler.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromLatin1(typeid(x).name());
  } catch (...) {
    return QStringLiteral("<unknown>");
  }
}

WaitList& loopDone() {
  static WaitList w;
  return w;
}

// Null and {} count as empty; an empty list does not, and pollOnce() rejects it as not a map.
bool isEmptyAnswer(const Json& d) { return d.is_null() || (d.is_object() && d.empty()); }
}  // namespace

// ---- PollEvent

std::map<QString, std::vector<PollEvent::Handler>>& PollEvent::listeners() {
  static std::map<QString, std::vector<Handler>> table;
  return table;
}

void PollEvent::on(const QString& name, Handler handler) { listeners()[name].push_back(std::move(handler)); }
void PollEvent::clear() { listeners().clear(); }

// Expects {"d": {"event": "name", ...}} and passes handlers the inner "d", not the whole item.
// Something other than an object is ignored silently, while an object without a name is logged.
void PollEvent::dispatch(const Json& item) {
  if (!item.is_object()) return;
  std::optional<QString> name;
  if (auto d = item.find("d"); d != item.end() && d->is_object()) {
    if (auto ev = d->find("event"); ev != d->end() && !ev->is_null()) name = text::jsonText(*ev);
  }
  if (!name) {
    // The event name and the shape are enough to find a bad event.
    P::warning("[PollEvent] bad event = " + shapeOf(item));
    return;
  }
  auto it = listeners().find(*name);
  if (it == listeners().end() || it->second.empty()) return;
  P::debug("[PollEvent] dispatch -> " + *name);
  const Json& d = item.at("d");
  const std::vector<Handler> handlers = it->second;  // a handler may add others
  for (const Handler& h : handlers) {
    // Caught per handler, so one that throws neither stops the others nor fails the poll.
    try {
      h(d);
    } catch (...) {
      P::error("[PollEvent] handler error = " + net::errorText(std::current_exception()));
    }
  }
}

// ---- PollService

PollService& PollService::instance() {
  static PollService s;
  return s;
}

const QString& PollService::instanceId() {
  // Sixteen random bytes give 32 hex digits, made once, so the id stays the same until the process
  // ends.
  static const QString id = QString::fromLatin1(net::AeadCipher::randBytes(16).toHex());
  return id;
}

// Failures 1 and 2 wait 5 s, 3 to 5 wait 10 s, 6 to 9 wait 20 s, and from the tenth on it stays at
// 30 s.
int PollService::retryPauseSec(int failures) {
  if (failures <= 2) return 5;
  if (failures <= 5) return 10;
  if (failures <= 9) return 20;
  return 30;
}

void PollService::configure(storage::DeviceKeys& keys, net::HandshakeService& handshake,
                            storage::SessionStore& store, Post post) {
  // Only the addresses are kept, so the three objects must outlive this service.
  keys_ = &keys;
  handshake_ = &handshake;
  store_ = &store;
  post_ = post ? std::move(post) : defaultPost();
  // SyncService gets the same post, so a resync set off by a poll uses the same transport.
  SyncService::instance().setPost(post_);
}

qint64 PollService::now() const { return async::Clock::instance().nowMs(); }

void PollService::resetForTests() {
  running_ = false;
  ++generation_;
  failures_ = 0;
  did_.reset();
  sinceVer_ = 0;
  isStartup_ = true;
  lastNotifyAt_.reset();
  syncing_ = false;
  forceSyncDone_ = false;
}

QCoro::Task<void> PollService::start() {
  if (running_) co_return;
  // Set before the first wait, so a second start() during the handshake returns at once.
  running_ = true;
  failures_ = 0;
  isStartup_ = true;
  P::info("[PollService] start");
  std::exception_ptr failure;
  try {
    if (!keys_ || !handshake_ || !store_) throw std::logic_error("PollService not configured");
    if (!did_) {
      did_ = keys_->getOrCreateDeviceId();
      P::info("[PollService] DID ready = " + did_->left(8));
    }
    co_await handshake_->ensureSession();
    sinceVer_ = store_->getEventVersion().value_or(0);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("[PollService] start failed: " + net::errorText(failure));
    // Cleared so that a later start() can try again.
    running_ = false;
    std::rethrow_exception(failure);
  }
  // The new number retires a loop still asleep from an earlier start. If stop() came during the
  // handshake, running_ is already false and this loop ends without polling.
  loop(++generation_);  // runs on by itself
}

// A sleeping loop notices this when its pause is over; use loopEnded() to wait for that.
void PollService::stop() { running_ = false; }

QCoro::Task<void> PollService::loopEnded() {
  if (loopRunning_) co_await loopDone().wait();
}

QCoro::Task<void> PollService::loop(quint64 generation) {
  loopRunning_ = true;
  while (running_ && generation == generation_) {
    std::exception_ptr failure;
    try {
      co_await pollOnce();
    } catch (...) {
      // Kept for later because C++ forbids co_await inside a catch block, and the pause has to
      // follow.
      failure = std::current_exception();
    }
    // stop() or a new start may have come during the poll. Such a loop leaves before touching
    // failures_, which may belong to its successor.
    if (!running_ || generation != generation_) break;
    int pause = kPeriodSec;
    if (!failure) {
      failures_ = 0;
    } else {
      ++failures_;
      P::error("[PollService] error=" + net::errorText(failure));
      P::error("[PollService] stack=" + stackOf(failure));
      pause = retryPauseSec(failures_);
      P::warning("[PollService] retry in " + QString::number(pause) + " sec");
    }
    try {
      co_await async::Clock::instance().sleep(qint64(pause) * 1000);
    } catch (const async::Cancelled&) {
      break;  // the program quits
    }
  }
  // A retired loop must not report the end while its successor is running.
  if (generation == generation_) {
    loopRunning_ = false;
    loopDone().wake();
  }
}

QCoro::Task<void> PollService::refreshNotificationsIfDue() {
  NotifySyncTarget* notify = SyncTargets::notify();
  if (!notify) co_return;
  // No time yet means due at once. At exactly 60000 ms the refresh is due again.
  if (lastNotifyAt_ && now() - *lastNotifyAt_ < qint64(kNotifyEverySec) * 1000) co_return;
  co_await notify->feed();
  // Set after feed() has succeeded, so a failed refresh stays due for the next poll.
  lastNotifyAt_ = now();
}

QCoro::Task<void> PollService::pollOnce() {
  if (!post_) throw std::logic_error("PollService not configured");
  P::debug("[PollService] poll ver=" + QString::number(sinceVer_) +
           ", isFirstPoll=" + (isStartup_ ? QStringLiteral("true") : QStringLiteral("false")));
  co_await refreshNotificationsIfDue();
  Json body = Json::object();
  body["since_ver"] = sinceVer_;
  body["max"] = 20;
  body["is_startup"] = isStartup_;
  body["instance"] = instanceId().toStdString();
  const Json d = co_await post_(services::ApiPaths::eventsPoll, std::move(body));
  // Returns before isStartup_ is cleared, so polls keep saying is_startup until an answer has
  // content.
  if (isEmptyAnswer(d)) co_return;
  if (!d.is_object()) throw std::runtime_error("poll answer is not a map");
  if (isStartup_) {
    isStartup_ = false;
    P::info("[PollService] 首次轮询完成");
  }
  if (auto v = d.find("ver"); v != d.end() && v->is_number_integer()) {
    sinceVer_ = v->get<qint64>();
    // Stored so that the next start() continues from here.
    store_->setEventVersion(sinceVer_);
  }
  // Accepts 1 and 1.0, but not true or the text "1".
  if (auto v = d.find("logout"); v != d.end() && v->is_number() && v->get<double>() == 1.0) {
    if (UserSyncTarget* u = SyncTargets::user())
      co_await u->clearLogin();
    else
      P::debug("[PollService] no user controller; logout not applied");
  }
  if (auto v = d.find("version"); v != d.end() && v->is_object() && v->contains("ver")) {
    if (VpnSyncTarget* vpn = SyncTargets::vpn()) co_await vpn->setVersionData(*v);
  }
  auto events = d.find("events");
  if (events == d.end() || !events->is_array()) co_return;
  for (const Json& item : *events) {
    // Points into `d`, which the coroutine keeps alive across the waits below.
    const Json* ev = nullptr;
    if (item.is_object()) {
      auto di = item.find("d");
      if (di != item.end() && di->is_object()) {
        auto name = di->find("event");
        if (name != di->end() && name->is_string() && name->get<std::string>() == "sync.all") ev = &*di;
      }
    }
    if (!ev) {
      PollEvent::dispatch(item);
      continue;
    }
    P::warning("[PollService] sync.all received");
    QStringList pending;
    if (auto p = ev->find("pending"); p != ev->end() && p->is_array())
      for (const Json& x : *p) pending << text::jsonText(x);
    NotifySyncTarget* notify = SyncTargets::notify();
    if (pending.contains("notify") && notify) {
      co_await notify->feed();
      lastNotifyAt_ = now();
    }
    // An empty or absent "pending" asks for a full sync. ["notify"] alone refreshes notifications
    // only; ["notify","user"] does both.
    bool other = pending.isEmpty();
    for (const QString& p : pending) other = other || p != "notify";
    if (other) co_await SyncService::instance().syncAll();
    // Ends the list: events before "sync.all" have been dispatched, those after it are not.
    break;
  }
}

QCoro::Task<void> PollService::forceSyncOnce() {
  // "syncing" first: while the first run is under way it is also marked done.
  if (syncing_) {
    P::debug("[Poll] forceSyncOnce skipped (syncing)");
    co_return;
  }
  if (forceSyncDone_) {
    P::debug("[Poll] forceSyncOnce skipped (already done)");
    co_return;
  }
  // Both flags are set before the first wait, so an overlapping call is turned away.
  forceSyncDone_ = true;
  syncing_ = true;
  P::info("[Poll] 🚀 force sync start");
  std::exception_ptr failure;
  try {
    const Post post = post_ ? post_ : defaultPost();
    const quint64 seq = SyncData::nextSeq();
    const Json data = co_await post(services::ApiPaths::eventsSync, Json::object());
    P::debug("[Poll] sync data: " + shapeOf(data));
    if (isEmptyAnswer(data))
      P::error("[SyncService] sync response null");
    else
      co_await SyncData::init(data, seq);
    P::info("[Poll] ✅ force sync done");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("[Poll] ❌ force sync failed: " + net::errorText(failure));
    P::error("[Poll] stack=" + stackOf(failure));
    // Allows another attempt; the error itself stays here and is not passed to the caller.
    forceSyncDone_ = false;
  }
  syncing_ = false;
}

}  // namespace events
