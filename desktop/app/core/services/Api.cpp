/*
 * Posts encrypted requests to the service API and turns each reply into its data or an
 * ApiException. A request passes through two layers: the outer one refreshes the session and
 * repeats once on a session code, the inner one moves to other domains when the network fails.
 * Concurrent callers share one state, in which a single leader searches for a working domain while
 * the others wait for its signal. When the known domains are used up, encrypted lists are fetched
 * from remote sources and merged in. Api::configure must come before the first post.
 */
#include "app/core/services/Api.h"

#include "app/utils/text/JsonText.h"

#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/async/SharedCompletion.h"
#include "app/core/net/Interceptors.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/NetSettings.h"
#include "app/core/services/ScheduledCodes.h"
#include "app/core/services/StatusCodeCenter.h"
#include "platform/base/Cipher.h"
#include "app/utils/log/P.h"

namespace services {

using net::ErrorKind;
using net::NetClient;
using net::TransportError;

namespace {
// Shared by the whole process. The three pointers are borrowed from configure(), so their objects
// must outlive the requests that use them.
struct State {
  storage::SessionStore* store = nullptr;
  storage::DeviceKeys* keys = nullptr;
  net::HandshakeService* handshake = nullptr;
  bool initDone = false;
  SharedCompletion<void> init;
  std::shared_ptr<CompletionSignal> fallback;  // set while a fallback runs
  SharedCompletion<bool> remoteRefresh;
};
State& st() {
  static State s;
  return s;
}

// Rethrows the stored exception to recover its type. A null pointer or another exception type
// gives nullopt, which callers treat as not being a transport failure.
std::optional<TransportError> asTransport(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const TransportError& t) {
    return t;
  } catch (...) {
  }
  return std::nullopt;
}

QString apiEndpointUnavailable() { return translate("api_endpoint_unavailable"); }

QString requestPath(std::exception_ptr e) {
  auto t = asTransport(e);
  return t ? t->path : QString();
}

using text::dedupe;
}  // namespace

// ---- set-up

QCoro::Task<void> Api::configure(storage::DeviceKeys& keys, net::HandshakeService& handshake,
                                 storage::SessionStore& store) {
  st().keys = &keys;
  st().handshake = &handshake;
  st().store = &store;
  NetClient::instance().init(keys, handshake, store);
  co_return;
}

// Returns at once after the first success. Callers that arrive during a running initialisation
// join it, while an unconfigured Api throws logic_error.
QCoro::Task<void> Api::_ensureInit() {
  State& s = st();
  if (s.initDone) co_return;
  if (!s.init.running() && (!s.store || !s.keys || !s.handshake))
    throw std::logic_error("Api not configured. Call Api.configure(...)");
  co_await s.init.run([]() -> QCoro::Task<void> {
    // The state is fetched again so that the lambda needs no captures, which a coroutine could
    // outlive.
    State& s = st();
    NetClient::instance().init(*s.keys, *s.handshake, *s.store);
    s.initDone = true;
    co_return;
  });
}

bool Api::isConfigured() { return st().store && st().keys && st().handshake; }

void Api::resetForTests() {
  State& s = st();
  s.store = nullptr;
  s.keys = nullptr;
  s.handshake = nullptr;
  s.initDone = false;
  s.fallback.reset();
  NetClient::resetInstance();
}

// ---- post

QCoro::Task<Json> Api::post(const QString& path, Json body) {
  co_await _ensureInit();
  // Each call builds a new request from the client that is current at that moment. A repeat
  // therefore picks up a changed base URL or a recycled transport, and the captured body is
  // copied, not moved, so it is there for the next attempt.
  Action action = [path, body]() -> QCoro::Task<net::Reply> {
    net::HttpClient* client = NetClient::instance().transport();
    net::RequestOptions r = client->request("POST", path);
    r.body = body;
    r.extra["enc"] = true;
    co_return co_await client->send(std::move(r));
  };
  co_return co_await _requestWithSessionRetry(action, canRetryPost(path), canRetrySessionPost(path));
}

// Code 0 returns "data", or null when it is absent, and any other code throws. A missing code
// counts as -1. With handleStatus false, the caller has to schedule the central handling itself.
Json Api::_unwrap(const net::Reply& reply, bool handleStatus) {
  const Json& body = reply.body;
  if (!body.is_object()) throw ApiException(-1, "bad response format");
  const qint64 code = net::replyCode(body).value_or(-1);
  std::optional<QString> msg;
  if (auto it = body.find("msg"); it != body.end() && !it->is_null())
    msg =
        it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
  if (code == 0) return body.contains("data") ? body.at("data") : Json();
  ApiException e(code, msg.value_or("unknown error"));
  if (handleStatus) _handleStatusCodeLater(e);
  throw e;
}

void Api::_handleStatusCodeLater(const ApiException& e) {
  // Handling is put off to the next turn of the event loop, so the exception can reach the caller
  // first. It runs only if the ticket can still be taken by then.
  const quint64 ticket = scheduled::add(e);
  QTimer::singleShot(0, [e, ticket] {
    if (scheduled::take(ticket)) StatusCodeCenter::handle(e);
  });
}

// ---- session retry

QCoro::Task<void> Api::_refreshSessionAfterServerReject() {
  if (!st().handshake) throw std::logic_error("Api not configured. Call Api.configure(...)");
  co_await st().handshake->refreshSession();
}

// Runs the request and, on paths that allow it, refreshes the session and repeats once. The action
// is taken by value so that its captures live in this frame while the inner coroutines refer to
// it.
QCoro::Task<Json> Api::_requestWithSessionRetry(Action action, bool retrySafe, bool sessionRetry) {
  const net::Reply reply = co_await _requestWithDomainFallback(action, retrySafe);
  // A coroutine cannot co_await inside a catch block, so the error is stored and dealt with after
  // it.
  std::optional<ApiException> first;
  try {
    // When a retry is possible the central handling is held back, since a rejection that the
    // refresh resolves should not be reported.
    co_return _unwrap(reply, !sessionRetry);
  } catch (const ApiException& e) {
    first = e;
  }
  // Here _unwrap has already scheduled the handling, so the error is just passed on.
  if (!sessionRetry) throw *first;
  // These are the session codes. For example, 10011 leads to a refresh and one repeat, while 10013
  // goes straight to the reporting at the end.
  if (first->code >= 10010 && first->code <= 10012) {
    std::exception_ptr refreshFailure;
    try {
      co_await _refreshSessionAfterServerReject();
    } catch (...) {
      refreshFailure = std::current_exception();
    }
    if (refreshFailure) {
      P::warning("[ApiSession] refresh failed after code=" + QString::number(first->code) + ": " +
                 net::errorText(refreshFailure));
      _handleStatusCodeLater(*first);
      // The caller gets the server's original code. The reason for the failed refresh appears only
      // in the log.
      throw *first;
    }
    const net::Reply again = co_await _requestWithDomainFallback(action, retrySafe);
    // A second rejection is final: it is reported and thrown, so the refresh cannot loop.
    co_return _unwrap(again, true);
  }
  _handleStatusCodeLater(*first);
  throw *first;
}

// ---- failure classes

bool Api::_looksLikeDnsError(const TransportError& e) { return net::looksLikeDnsText(e.text()); }

// Decides whether another domain is worth trying. An error that carries a reply shows that a
// server answered, so it does not qualify.
bool Api::_isNetworkFailure(std::exception_ptr e, bool retrySafe) {
  auto t = asTransport(e);
  if (!t || t->reply) return false;
  switch (t->kind) {
    case ErrorKind::connectionTimeout:
    case ErrorKind::sendTimeout:
    case ErrorKind::badCertificate:
    case ErrorKind::connectionError: return true;
    // The server may already have acted on the request before the answer was lost, so it is
    // repeated only where the caller marked that as harmless.
    case ErrorKind::receiveTimeout: return retrySafe;
    // Unknown errors count when a socket or TLS error lies beneath them, or when their text
    // contains a known network phrase.
    case ErrorKind::unknown: return t->innerSocket || t->innerTls || net::hasNetworkPhrase(t->text());
    default: return false;
  }
}

QString Api::_describeNetworkFailure(std::exception_ptr e) {
  auto t = asTransport(e);
  if (!t) return "error=" + net::shortText(net::errorText(e));
  return "method=" + t->method + " endpoint=" + net::safeEndpoint(t->path) +
         " type=" + net::kindName(t->kind) + " dns=" + (_looksLikeDnsError(*t) ? "true" : "false") +
         " msg=" + net::shortText(t->text());
}

// ---- domains

QString Api::_normalizeDomain(const QString& text) { return Conf::normalizeApiDomain(text); }

// Candidates in order of preference: the current domain, those learned at run time, then the
// built-in ones, without duplicates.
QStringList Api::_fallbackDomains(const QString& domain) {
  QStringList all{_normalizeDomain(domain)};
  for (const QString& d : Conf::domainloca()) all << _normalizeDomain(d);
  for (const QString& d : Conf::builtinDomains()) all << d;
  return dedupe(all);
}

// Log lines carry this position in place of the domain name, with -1 for a domain that is not
// listed. The list is built around the current domain, so positions can shift after a switch.
int Api::_domainIndex(const QString& domain) {
  return int(_fallbackDomains(net::currentApiDomain()).indexOf(domain));
}

void Api::_cacheSuccessfulDomain(const QString& domain) {
  if (!st().store) return;
  // The request has already succeeded, so a storage error is logged and must not turn it into a
  // failure.
  try {
    const QString n = _normalizeDomain(domain);
    if (!n.isEmpty()) st().store->setCachedApiDomain(n);
  } catch (const std::exception& e) {
    P::info(QString("[Api] cache fallback domain skipped: ") + e.what());
  }
}

void Api::_resetDomainCacheAfterAllFailed(const QString& previous) {
  const QStringList builtin = Conf::builtinDomains();
  const QString first = builtin.isEmpty() ? QString() : builtin.first();
  if (net::currentApiDomain() != first)
    P::warning("[ApiFallback] reset runtime domain previous=" + QString::number(_domainIndex(previous)) +
               " fallback=0");
  // Returns to the first built-in domain, or to an empty one if there is none, and updates the
  // client to match. The cached domain is cleared too, so it does not bring back the failed
  // choice.
  net::currentApiDomain() = first;
  NetClient::instance().updateBaseUrlFromConf();
  if (st().store) {
    try {
      st().store->clearCachedApiDomain();
    } catch (const std::exception& e) {
      P::info(QString("[ApiFallback] clear cached domain skipped: ") + e.what());
    }
  }
}

// Tries each candidate that is not yet in tried and returns the first reply, or nullopt when all
// of them fail on the network. The caller keeps the set across phases, so the remote pass skips
// what the local pass has used.
QCoro::Task<std::optional<net::Reply>> Api::_tryFallbackDomains(const Action& action, bool retrySafe,
                                                                std::exception_ptr failure,
                                                                const QString& phase, bool log,
                                                                QSet<QString>& tried) {
  // Taken once before the loop, because the loop changes the current domain from which the list is
  // built.
  const QStringList list = _fallbackDomains(net::currentApiDomain());
  for (const QString& entry : list) {
    const QString n = _normalizeDomain(entry);
    if (n.isEmpty() || tried.contains(n)) continue;
    tried.insert(n);
    if (log)
      P::warning("[ApiFallback] retry phase=" + phase +
                 " currentIndex=" + QString::number(_domainIndex(net::currentApiDomain())) +
                 " nextIndex=" + QString::number(_domainIndex(n)) + " " + _describeNetworkFailure(failure));
    // The domain and the client's base URL must both change before the action runs, since it takes
    // its address from them. After a success they stay, so later requests start here.
    net::currentApiDomain() = n;
    NetClient::instance().updateBaseUrlFromConf();
    std::exception_ptr err;
    try {
      net::Reply reply = co_await action();
      _cacheSuccessfulDomain(n);
      if (log)
        P::info("[ApiFallback] success phase=" + phase + " domainIndex=" + QString::number(_domainIndex(n)));
      co_return reply;
    } catch (...) {
      err = std::current_exception();
    }
    if (log)
      P::warning("[ApiFallback] retry_failed phase=" + phase +
                 " domainIndex=" + QString::number(_domainIndex(n)) + " " + _describeNetworkFailure(err));
    // Any other error ends the search and goes to the caller, because changing the domain would
    // not cure it.
    if (!_isNetworkFailure(err, retrySafe)) std::rethrow_exception(err);
  }
  co_return std::nullopt;
}

// Recovery steps in order: a new transport, one more try on the same domain for DNS errors, the
// known domains, the remotely listed ones, and finally a reset with error -90001.
QCoro::Task<net::Reply> Api::_leaderFallback(const Action& action, bool retrySafe,
                                             std::exception_ptr failure) {
  const auto t = asTransport(failure);
  const bool dns = t && _looksLikeDnsError(*t);
  NetClient::instance().recycleTransport(dns ? "dns_failure" : "network_failure");
  // A name lookup may work again on the new transport, so the current domain gets another chance
  // before it is given up. If that fails on the network too, the newer error replaces the first in
  // the logs.
  if (dns) {
    std::exception_ptr again;
    try {
      co_return co_await action();
    } catch (...) {
      again = std::current_exception();
    }
    if (!_isNetworkFailure(again, retrySafe)) std::rethrow_exception(again);
    failure = again;
  }
  const QString previous = net::currentApiDomain();
  const bool log = !net::isNoisyEndpoint(requestPath(failure));
  // Starts with the domain that has just failed, so the search does not repeat it.
  QSet<QString> tried{_normalizeDomain(previous)};
  if (auto r = co_await _tryFallbackDomains(action, retrySafe, failure, "local", log, tried))
    co_return std::move(*r);
  if (co_await _refreshDomainsFromRemote(log)) {
    if (auto r = co_await _tryFallbackDomains(action, retrySafe, failure, "remote", log, tried))
      co_return std::move(*r);
  }
  if (log) P::error("[ApiFallback] all_failed " + _describeNetworkFailure(failure));
  _resetDomainCacheAfterAllFailed(previous);
  throw ApiException(-90001, apiEndpointUnavailable());
}

// Runs the action and lets one failed request at a time lead the search for a domain. If three
// requests fail together, the first leads and the other two wait, then each repeats its own action
// once.
QCoro::Task<net::Reply> Api::_requestWithDomainFallback(Action action, bool retrySafe) {
  std::exception_ptr failure;
  try {
    co_return co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_isNetworkFailure(failure, retrySafe)) std::rethrow_exception(failure);

  // The local copy keeps the signal object alive while waiting, even after the leader has cleared
  // the shared pointer.
  if (std::shared_ptr<CompletionSignal> running = st().fallback) {
    co_await qCoro(running.get(), &CompletionSignal::finished);
    std::exception_ptr again;
    try {
      co_return co_await action();
    } catch (...) {
      again = std::current_exception();
    }
    // A waiter whose repeat also fails on the network gives up here and does not start a search of
    // its own.
    if (_isNetworkFailure(again, retrySafe)) throw ApiException(-90001, apiEndpointUnavailable());
    std::rethrow_exception(again);
  }

  auto flight = std::make_shared<CompletionSignal>();
  // There is no suspension point between the check above and this assignment, so two requests on
  // the same event loop cannot both become leader.
  st().fallback = flight;
  std::exception_ptr outcome;
  std::optional<net::Reply> result;
  try {
    result = co_await _leaderFallback(action, retrySafe, failure);
  } catch (...) {
    outcome = std::current_exception();
  }
  // Cleared before the signal so that resumed waiters do not see a finished search as running. The
  // comparison leaves a newer search in place.
  if (st().fallback == flight) st().fallback.reset();
  // Emitted after a failure as well, otherwise the waiters would stay suspended.
  emit flight->finished();
  if (outcome) std::rethrow_exception(outcome);
  co_return std::move(*result);
}

// ---- remote domain lists

QString Api::domainListKeyText() {
  // The 32 hex digits of the MD5 are used as text, which gives a key of 32 bytes, the AES-256
  // size.
  return QString::fromLatin1(encrtpt::md5Hex(conf::value(net::kDomainListPassphrase).toUtf8()));
}

QString Api::domainListIvText() {
  const QString key = domainListKeyText();
  // Hashes the key text followed by the suffix and keeps 16 hex digits, exactly one AES block, as
  // CBC needs for its IV.
  return QString::fromLatin1(encrtpt::md5Hex((key + conf::value(net::kDomainListIvSuffix)).toUtf8()))
      .left(16);
}

std::optional<QString> Api::decryptki(const QByteArray& body, const QString& keyText, const QString& ivText) {
  // Only a null body means there is nothing to decode. An empty but non-null one goes on to the
  // decoding below.
  if (body.isNull()) return std::nullopt;
  bool ok = false;
  const QByteArray raw = encrtpt::base64DecodeStrict(body.trimmed(), &ok);
  if (!ok) throw std::runtime_error("bad base64");
  const QByteArray plain = encrtpt::aesCbcDecrypt(keyText.toUtf8(), ivText.toUtf8(), raw);
  return QString::fromUtf8(plain);  // malformed sequences become replacement characters
}

// Every std::exception from decoding, decryption or parsing is logged and becomes nullopt, so a
// bad document counts as a source without domains.
std::optional<Json> Api::_decodeRemoteDomainConfig(const QByteArray& body) {
  try {
    const auto plain = decryptki(body, domainListKeyText(), domainListIvText());
    if (!plain) return std::nullopt;
    Json j = ::text::parseJson<Json>(plain->toStdString());
    if (j.is_discarded()) throw std::runtime_error("not JSON");
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception& e) {
    P::warning("[ApiFallback] remote config decode failed " + net::shortText(QString::fromUtf8(e.what())));
    return std::nullopt;
  }
}

namespace {
// Source and client are taken by value because the task outlives the loop iteration that starts
// it. Failures stay inside, so one broken source cannot stop the others.
QCoro::Task<QStringList> fetchRemoteDomains(QString source, std::shared_ptr<net::HttpClient> client,
                                            bool log) {
  std::exception_ptr failure;
  QStringList out;
  try {
    const net::Reply reply = co_await client->get(source, nullptr, true);
    if (reply.status != 200 || reply.raw.isEmpty()) co_return out;
    const auto config = Api::_decodeRemoteDomainConfig(reply.raw);
    if (!config) co_return out;
    auto code = config->find("code");
    auto data = config->find("data");
    // These documents signal success with 200, unlike the API replies with their 0. The number is
    // compared as a double, so 200.0 passes while the string "200" does not.
    if (code == config->end() || !code->is_number() || code->get<double>() != 200 || data == config->end() ||
        !data->is_array())
      co_return out;
    for (const Json& item : *data) {
      if (!item.is_string()) continue;
      const QString n = Api::_normalizeDomain(QString::fromStdString(item.get<std::string>()));
      if (!n.isEmpty()) out << n;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log)
    P::warning("[ApiFallback] remote source failed " + Api::_describeNetworkFailure(failure));
  co_return out;
}
}  // namespace

// Callers that overlap share one run. An exception becomes false, so the leader goes on to its
// reset and the caller still gets the usual error.
QCoro::Task<bool> Api::_refreshDomainsFromRemote(bool log) {
  std::exception_ptr failure;
  try {
    co_return co_await st().remoteRefresh.run(
        [log]() -> QCoro::Task<bool> { co_return co_await _doRefreshDomainsFromRemote(log); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (log) P::warning("[ApiFallback] remote_refresh_failed " + net::shortText(net::errorText(failure)));
  co_return false;
}

QCoro::Task<bool> Api::_doRefreshDomainsFromRemote(bool log) {
  QStringList sources;
  for (const QString& s : Conf::domainList())
    if (!s.trimmed().isEmpty()) sources << s.trimmed();
  if (sources.isEmpty()) co_return false;
  if (log) P::warning("[ApiFallback] fetch remote domains sources=" + QString::number(sources.size()));

  net::ClientOptions o;
  // Short limits, because the failed request is still waiting for the outcome of this fetch.
  o.connectTimeoutMs = 3000;
  o.receiveTimeoutMs = 5000;
  std::shared_ptr<net::HttpClient> client(new net::HttpClient(o),
                                          [](net::HttpClient* c) { c->deleteLater(); });
  std::vector<QCoro::Task<QStringList>> fetches;
  // The tasks start as they are created, so the sources are fetched side by side. Awaiting them in
  // turn below keeps the results in source order, whichever answers first.
  for (const QString& s : sources) fetches.push_back(fetchRemoteDomains(s, client, log));
  QStringList remote;
  for (auto& f : fetches) remote << co_await f;
  client->close();
  remote = dedupe(remote);

  if (remote.isEmpty()) {
    if (log) P::warning("[ApiFallback] remote domains empty");
    co_return false;
  }
  // Remote domains come first, then the ones already known and the built-in ones. The second
  // search reads this list and so tries the new entries early.
  QStringList merged = remote;
  for (const QString& d : Conf::domainloca()) merged << _normalizeDomain(d);
  for (const QString& d : Conf::builtinDomains()) merged << _normalizeDomain(d);
  Conf::domainloca() = dedupe(merged);
  if (log)
    P::info("[ApiFallback] remote domains merged remote=" + QString::number(remote.size()) +
            " total=" + QString::number(Conf::domainloca().size()));
  co_return true;
}

}  // namespace services
