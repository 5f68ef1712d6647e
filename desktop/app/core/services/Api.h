// The one facade of the service API: post a JSON map to a catalogue path and
// get the reply's "data", or an ApiException / transport error. Underneath:
// session retry, domain fallback with remote domain lists, and the shared
// encrypted transport of NetClient.
#pragma once

#include <QSet>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/core/net/HandshakeService.h"
#include "app/core/net/HttpClient.h"
#include "app/core/services/ApiPaths.h"
#include "app/core/storage/SessionStore.h"

namespace services {

using net::ApiException;
using net::Json;

// Translation of a key by the installed translator (the key itself without one).
QString translate(const QString& key);

class Api {
 public:
  Api() = delete;
  using Action = std::function<QCoro::Task<net::Reply>()>;

  static QCoro::Task<void> configure(storage::DeviceKeys& keys, net::HandshakeService& handshake,
                                     storage::SessionStore& store);
  static QCoro::Task<Json> post(const QString& path, Json body = Json::object());
  // The store, device keys and handshake service are set (configure ran).
  static bool isConfigured();
  // A code-0 reply whose data is not a T fails with nlohmann's type error.
  template <class T>
  static QCoro::Task<T> postAs(const QString& path, Json body = Json::object()) {
    Json data = co_await post(path, std::move(body));
    co_return data.get<T>();
  }

  // The steps beneath post, public for tests of the retry and fallback rules.
  static QCoro::Task<Json> _requestWithSessionRetry(Action action, bool retrySafe, bool sessionRetry);
  static QCoro::Task<net::Reply> _requestWithDomainFallback(Action action, bool retrySafe);
  static Json _unwrap(const net::Reply& reply, bool handleStatus = true);
  static bool _isNetworkFailure(std::exception_ptr e, bool retrySafe);
  static bool _looksLikeDnsError(const net::TransportError& e);
  static QString _normalizeDomain(const QString& text);
  static QStringList _fallbackDomains(const QString& domain);
  static int _domainIndex(const QString& domain);
  static QCoro::Task<bool> _refreshDomainsFromRemote(bool log);
  // The decoded remote domain-list document, or none.
  static std::optional<Json> _decodeRemoteDomainConfig(const QByteArray& body);
  static QString _describeNetworkFailure(std::exception_ptr e);
  static void _handleStatusCodeLater(const ApiException& e);

  // Remote domain-list cipher texts derived from the settings.
  static QString domainListKeyText();
  static QString domainListIvText();
  // null plaintext for an empty body; throws on bad base64 or padding.
  static std::optional<QString> decryptki(const QByteArray& body, const QString& keyText,
                                          const QString& ivText);

  static void resetForTests();

 private:
  static QCoro::Task<void> _ensureInit();
  static QCoro::Task<std::optional<net::Reply>> _tryFallbackDomains(const Action& action, bool retrySafe,
                                                                    std::exception_ptr failure,
                                                                    const QString& phase, bool log,
                                                                    QSet<QString>& tried);
  static QCoro::Task<net::Reply> _leaderFallback(const Action& action, bool retrySafe,
                                                 std::exception_ptr failure);
  static QCoro::Task<bool> _doRefreshDomainsFromRemote(bool log);
  static void _cacheSuccessfulDomain(const QString& domain);
  static void _resetDomainCacheAfterAllFailed(const QString& previous);
  static QCoro::Task<void> _refreshSessionAfterServerReject();
};

}  // namespace services
