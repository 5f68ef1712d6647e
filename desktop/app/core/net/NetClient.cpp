/*
 * Hands out one shared HttpClient and swaps in a new one when the current one is too old, used up
 * or reported for recycling. init has to come first; transport then checks age and use on each
 * call before counting it. A replaced client moves to retired_, where timers close and later
 * delete it, unless closeAll ends everything earlier.
 */
#include "app/core/net/NetClient.h"

#include <stdexcept>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/net/Interceptors.h"
#include "app/utils/log/P.h"

namespace net {

QString& currentApiDomain() {
  static QString domain = [] {
    const QStringList builtin = Conf::builtinDomains();
    // Evaluated once, on first use: the fourth entry if there are four or more, otherwise the
    // last, or empty text for an empty list. Later assignments through the returned reference
    // stay.
    return builtin.size() >= 4 ? builtin.at(3) : (builtin.isEmpty() ? QString() : builtin.last());
  }();
  return domain;
}

QString apiBaseUrl() { return "https://" + currentApiDomain(); }

namespace {
std::unique_ptr<NetClient>& slot() {
  static std::unique_ptr<NetClient> s;
  return s;
}

// Gives -1 for a host outside the built-in list.
int builtinIndex(const QString& url) {
  const QString host = QUrl(url).host();
  return Conf::builtinDomains().indexOf(host);
}
}  // namespace

NetClient::NetClient() = default;

NetClient::~NetClient() {
  // Only once closed: a client still open may have requests whose flows
  // would resume into it.
  if (!closed_) return;
  for (const QPointer<HttpClient>& old : retired_) delete old.data();
  delete transport_;
}

NetClient& NetClient::instance() {
  if (!slot()) slot() = std::make_unique<NetClient>();
  return *slot();
}

void NetClient::resetInstance() { slot().reset(); }

void NetClient::init(storage::DeviceKeys& keys, HandshakeService& handshake, storage::SessionStore& store) {
  // A second call is ignored together with its arguments.
  if (initialized_) return;
  keys_ = &keys;
  handshake_ = &handshake;
  store_ = &store;
  transport_ = build();
  initialized_ = true;
}

HttpClient* NetClient::build() {
  ClientOptions o;
  o.baseUrl = apiBaseUrl();
  o.connectTimeoutMs = 10000;
  o.receiveTimeoutMs = 20000;
  o.sendTimeoutMs = 10000;
  o.defaultHeaders = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  auto* c = new HttpClient(o);
  c->addInterceptor(std::make_unique<TimingStage>());
  c->addInterceptor(std::make_unique<SessionInterceptor>(*store_, *keys_, *handshake_));
  // Gets the client being built, so a re-send stays on the client that sent the request, even
  // after that one was replaced.
  c->addInterceptor(std::make_unique<AuthInterceptor>(*c, *store_, *keys_, *handshake_));
  c->addInterceptor(std::make_unique<CryptoInterceptor>(*store_));
  createdAt_ = async::Clock::instance().nowMs();
  requestCount_ = 0;
  return c;
}

HttpClient* NetClient::transport() {
  if (!initialized_) throw std::logic_error("NetClient not initialized");
  if (closed_) throw std::logic_error("NetClient closed");
  // build resets both limits. The 2000th call still gets the old client; the 2001st gets a new
  // one.
  if (async::Clock::instance().nowMs() - createdAt_ >= kMaxAgeMs)
    replaceTransport("age_limit");
  else if (requestCount_ >= kMaxRequests)
    replaceTransport("request_limit");
  ++requestCount_;
  return transport_;
}

void NetClient::replaceTransport(const QString& reason) {
  HttpClient* old = transport_;
  transport_ = build();
  P::info("[NetClient] transport recycled reason=" + reason);
  if (!old) return;
  QPointer<HttpClient> guard(old);
  // Clients already deleted leave null pointers; dropping them here keeps the list short.
  std::erase_if(retired_, [](const QPointer<HttpClient>& c) { return c.isNull(); });
  retired_.push_back(guard);
  // Closed after 60 s and deleted 60 s after that. The guard turns null if the client is deleted
  // before a timer fires.
  async::Clock::instance().later(kCloseDelayMs, nullptr, [guard] {
    if (!guard) return;
    guard->close();
    // Coroutines ended by the close may still unwind through its stages.
    async::Clock::instance().later(kCloseDelayMs, nullptr, [guard] {
      if (guard) guard->deleteLater();
    });
  });
}

void NetClient::closeAll() {
  // Set before the closing, so a flow resumed by it gets an exception from transport() instead of
  // a client.
  closed_ = true;
  for (const QPointer<HttpClient>& old : retired_)
    if (old) old->close();
  if (transport_) transport_->close();
}

void NetClient::recycleTransport(const QString& reason) {
  if (!initialized_ || closed_) return;
  const qint64 now = async::Clock::instance().nowMs();
  // After a recycle at 0 ms, one at 29999 is ignored and one at 30000 goes through. Replacements
  // by age or use do not move this mark.
  if (lastRecycleAt_ && now - *lastRecycleAt_ < kRecycleGapMs) return;
  lastRecycleAt_ = now;
  replaceTransport(reason);
}

void NetClient::updateBaseUrlFromConf() {
  if (!initialized_) return;
  const QString url = apiBaseUrl();
  if (url == transport_->baseUrl()) return;
  P::info("NetClient baseUrl switched: fromIndex=" + QString::number(builtinIndex(transport_->baseUrl())) +
          " toIndex=" + QString::number(builtinIndex(url)));
  // Changes the current client in place; retired ones keep their old URL.
  transport_->setBaseUrl(url);
}

}  // namespace net
