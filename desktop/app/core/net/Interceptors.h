// The stages of the shared transport, in chain order: timing (error log
// line), session (make sure a device session exists), auth headers with the
// 401 session refresh, and the encrypted envelope.
#pragma once

#include "app/core/async/SharedCompletion.h"
#include "app/core/net/AeadCipher.h"
#include "app/core/net/HandshakeService.h"
#include "app/core/net/HttpClient.h"
#include "app/core/storage/SessionStore.h"

namespace net {

// "/cli/v2/x" -> "/cli/*/x"
QString safeEndpoint(const QString& path);
bool isNoisyEndpoint(const QString& path);
// Lower-case error text contains one of the five name-lookup phrases.
bool looksLikeDnsText(const QString& text);
// ... or one of the nine network-failure phrases.
bool hasNetworkPhrase(const QString& text);

class TimingStage : public Interceptor {
 public:
  QCoro::Task<void> onRequest(RequestOptions& req) override;
  QCoro::Task<std::optional<Reply>> onError(const RequestOptions& req, const TransportError& e) override;
};

class SessionInterceptor : public Interceptor {
 public:
  SessionInterceptor(storage::SessionStore& store, storage::DeviceKeys& keys, HandshakeService& hs)
      : store_(store), keys_(keys), hs_(hs) {}
  QCoro::Task<void> onRequest(RequestOptions& req) override;

 private:
  storage::SessionStore& store_;
  storage::DeviceKeys& keys_;
  HandshakeService& hs_;
};

class AuthInterceptor : public Interceptor {
 public:
  AuthInterceptor(HttpClient& client, storage::SessionStore& store, storage::DeviceKeys& keys,
                  HandshakeService& hs)
      : client_(client), store_(store), keys_(keys), hs_(hs) {}
  QCoro::Task<void> onRequest(RequestOptions& req) override;
  QCoro::Task<std::optional<Reply>> onError(const RequestOptions& req, const TransportError& e) override;

  static bool shouldRefreshSession(const TransportError& e);
  static std::optional<qint64> responseCode(const Json& body);

 private:
  QCoro::Task<void> ensureSessionOnce();
  // The store holds another session than the one req was sent under.
  bool sessionReplacedSince(const RequestOptions& req) const;

  HttpClient& client_;
  storage::SessionStore& store_;
  storage::DeviceKeys& keys_;
  HandshakeService& hs_;
  SharedCompletion<void> refresh_;
};

class CryptoInterceptor : public Interceptor {
 public:
  explicit CryptoInterceptor(storage::SessionStore& store) : store_(store) {}
  QCoro::Task<void> onRequest(RequestOptions& req) override;
  QCoro::Task<void> onResponse(const RequestOptions& req, Reply& reply) override;

 private:
  void encryptRequest(RequestOptions& req);
  void decryptReply(const RequestOptions& req, Reply& reply);

  storage::SessionStore& store_;
  AeadCipher cipher_;
};

// The client headers that every stage agrees on.
void setClientHeaders(RequestOptions& req);

}  // namespace net
