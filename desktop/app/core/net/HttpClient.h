// The HTTP client of the service calls over QNetworkAccessManager, with what
// Qt does not give: an interceptor chain (request, reply and error stages),
// separate connect, send and receive time-outs, per-request extra values that
// are never sent, cancellation and a forced close. Certificates are verified
// normally; a test CA may be added to the trust through a setting.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/net/NetErrors.h"

class QNetworkReply;

namespace net {

class CancelToken : public QObject {
  Q_OBJECT
 public:
  void cancel(const QString& reason);
  bool isCancelled() const { return cancelled_; }
  const QString& reason() const { return reason_; }
 signals:
  void cancelled(const QString& reason);

 private:
  bool cancelled_ = false;
  QString reason_;
};

struct RequestOptions {
  QByteArray method = "POST";
  QString baseUrl;
  QString path;
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<Json> body;  // none: no body
  Json extra = Json::object();
  int connectTimeoutMs = 10000;
  int sendTimeoutMs = 10000;
  int receiveTimeoutMs = 20000;
  bool acceptAnyStatus = false;  // statuses 200..599 are replies, not errors
  QPointer<CancelToken> cancel;

  QByteArray header(const QByteArray& name) const;
  void setHeader(const QByteArray& name, const QByteArray& value);
  void removeHeader(const QByteArray& name);
  bool extraFlag(const char* key) const;
  QString url() const { return baseUrl + path; }
};

class HttpClient;

// Stages run in the order they were added. A stage fails by throwing; a
// failure in a request or reply stage ends the request without error stages.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual QCoro::Task<void> onRequest(RequestOptions&) { co_return; }
  virtual QCoro::Task<void> onResponse(const RequestOptions&, Reply&) { co_return; }
  // A reply answers the failed request; none passes the error on.
  virtual QCoro::Task<std::optional<Reply>> onError(const RequestOptions&, const TransportError&) {
    co_return std::nullopt;
  }
};

struct ClientOptions {
  QString baseUrl;
  int connectTimeoutMs = 10000;
  int sendTimeoutMs = 10000;
  int receiveTimeoutMs = 20000;
  QList<QPair<QByteArray, QByteArray>> defaultHeaders;
};

class HttpClient : public QObject {
  Q_OBJECT
 public:
  explicit HttpClient(ClientOptions options, QObject* parent = nullptr);
  ~HttpClient() override;

  void addInterceptor(std::unique_ptr<Interceptor> stage);
  const QString& baseUrl() const { return options_.baseUrl; }
  void setBaseUrl(const QString& url) { options_.baseUrl = url; }
  const ClientOptions& options() const { return options_; }

  // A request with this client's defaults, for path.
  RequestOptions request(const QByteArray& method, const QString& path) const;

  // Runs the whole chain. Throws TransportError (or what a stage throws).
  QCoro::Task<Reply> send(RequestOptions req);
  QCoro::Task<Reply> post(const QString& path, Json body, Json extra = Json::object());
  // anyStatus: statuses 200..599 come back as replies.
  QCoro::Task<Reply> get(const QString& url, CancelToken* cancel = nullptr, bool anyStatus = false);

  // Ends every request under way (as cancelled) and refuses new ones.
  void close();
  bool isClosed() const { return closed_; }
  int activeRequests() const { return int(active_.size()); }

  // Extra trusted CA certificates (tls::extraTrust).
  static QList<QSslCertificate> extraTrust();

 signals:
  void closing();

 private:
  QCoro::Task<Reply> perform(const RequestOptions& req);

  ClientOptions options_;
  QNetworkAccessManager* nam_;
  std::vector<std::unique_ptr<Interceptor>> stages_;
  QSet<QNetworkReply*> active_;
  bool closed_ = false;
};

}  // namespace net
