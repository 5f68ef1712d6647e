/*
 * Sends HTTP requests through one QNetworkAccessManager and a chain of stages. post and get fill a
 * request from the client's options and hand it to send, which runs onRequest of the stages in the
 * order they were added, then perform, then either onResponse or onError. perform does the network
 * part: it times the phases of one transfer and reports failure as a TransportError. Timeouts, the
 * cancel token and close all end a transfer through abortWith, where the first reason wins. Once
 * closed, a client refuses further requests.
 */
#include "app/core/net/HttpClient.h"

#include "app/utils/text/JsonText.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include "app/core/net/NetSettings.h"
#include "app/utils/tls/ExtraTrust.h"

namespace net {

QString kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connectionTimeout: return "connectionTimeout";
    case ErrorKind::sendTimeout: return "sendTimeout";
    case ErrorKind::receiveTimeout: return "receiveTimeout";
    case ErrorKind::badCertificate: return "badCertificate";
    case ErrorKind::badResponse: return "badResponse";
    case ErrorKind::cancelled: return "cancel";
    case ErrorKind::connectionError: return "connectionError";
    case ErrorKind::unknown: return "unknown";
  }
  return "unknown";
}

TransportError::TransportError(ErrorKind kind, QString message, QString inner)
    : kind(kind), message(std::move(message)), inner(std::move(inner)) {}

QString TransportError::text() const {
  if (inner.isEmpty()) return message;
  if (message.isEmpty()) return inner;
  return message + " " + inner;
}

const char* TransportError::what() const noexcept {
  // Kept in a member so that the returned pointer stays valid after the call, until the next
  // what() or the end of the object.
  what_ = ("TransportError [" + kindName(kind) + "]: " + text()).toStdString();
  return what_.c_str();
}

QString ApiException::text() const {
  return "ApiException(code=" + QString::number(code) + ", message=" + message + ")";
}
const char* ApiException::what() const noexcept {
  what_ = text().toStdString();
  return what_.c_str();
}
const char* ApiEndpointException::what() const noexcept {
  what_ = text().toStdString();
  return what_.c_str();
}

QString errorText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const TransportError& t) {
    return QString::fromUtf8(t.what());
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return "unknown failure";
  }
  // Reached only for a null pointer, since a rethrown exception is caught above.
  return {};
}

// Takes the code as an integer or as text: 200 and " 200 " both give 200. A fraction, a boolean,
// other text or a missing field gives nullopt, which keeps "no code" apart from code 0.
std::optional<qint64> replyCode(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("code");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<qint64>();
  if (it->is_string()) {
    bool ok = false;
    const qint64 v = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return v;
  }
  return std::nullopt;
}

void CancelToken::cancel(const QString& reason) {
  // A second cancel keeps the first reason and emits nothing.
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = reason;
  emit cancelled(reason);
}

// Names are compared without regard to case. An absent header and one with an empty value both
// give an empty result.
QByteArray RequestOptions::header(const QByteArray& name) const {
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  return {};
}

void RequestOptions::setHeader(const QByteArray& name, const QByteArray& value) {
  for (auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
      // Only the value changes; the header keeps its place and the spelling of its name.
      h.second = value;
      return;
    }
  headers.append({name, value});
}

void RequestOptions::removeHeader(const QByteArray& name) {
  headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// A missing key or a value that is not a boolean, such as 1, counts as false.
bool RequestOptions::extraFlag(const char* key) const {
  auto it = extra.find(key);
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

HttpClient::HttpClient(ClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), nam_(new QNetworkAccessManager(this)) {
  // Redirects are not followed: a 302 reaches perform as an ordinary status and ends as
  // badResponse unless the request accepts any status.
  nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // Zero turns off Qt's own transfer timeout, which leaves the limits to the timer in perform.
  nam_->setTransferTimeout(0);
}

// Running transfers are aborted while the manager, a child object, still exists.
HttpClient::~HttpClient() { close(); }

void HttpClient::addInterceptor(std::unique_ptr<Interceptor> stage) { stages_.push_back(std::move(stage)); }

RequestOptions HttpClient::request(const QByteArray& method, const QString& path) const {
  RequestOptions r;
  r.method = method;
  r.baseUrl = options_.baseUrl;
  r.path = path;
  r.headers = options_.defaultHeaders;
  r.connectTimeoutMs = options_.connectTimeoutMs;
  r.sendTimeoutMs = options_.sendTimeoutMs;
  r.receiveTimeoutMs = options_.receiveTimeoutMs;
  return r;
}

QList<QSslCertificate> HttpClient::extraTrust() { return tls::extraTrust(); }

void HttpClient::close() {
  if (closed_) return;
  // Set before the signal, so a flow that resumes during it and sends again is refused by perform.
  closed_ = true;
  emit closing();
}

namespace {
// State of one transfer, shared by perform and its slots. Once abortKind is set, it decides the
// reported error, whatever Qt says about the abort.
struct Flight {
  enum Phase { connecting, sending, receiving } phase = connecting;
  std::optional<ErrorKind> abortKind;
  QString abortText;
  bool sslErrors = false;
  QString sslText;
};

Json decodeBody(const QByteArray& raw) {
  if (raw.isEmpty()) return Json();
  Json j = ::text::parseJson<Json>(std::string_view(raw.constData(), raw.size()));
  // Text that is not JSON is kept as a JSON string; replyCode finds no code in it because it is
  // not an object.
  if (j.is_discarded()) return Json(raw.toStdString());
  return j;
}
}  // namespace

// req is used by reference across the wait and in the slots, so the caller must keep it alive
// until the task ends; send does so with its own copy.
QCoro::Task<Reply> HttpClient::perform(const RequestOptions& req) {
  if (closed_) throw TransportError(ErrorKind::connectionError, "connection error", "client closed");
  if (req.cancel && req.cancel->isCancelled())
    throw TransportError(ErrorKind::cancelled, req.cancel->reason());

  const QUrl url(req.url());
  QNetworkRequest nr(url);
  for (const auto& h : req.headers) nr.setRawHeader(h.first, h.second);
  if (url.scheme() == "https") {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    const auto extra = extraTrust();
    // Added to a copy of the default configuration, so the extra certificates extend the default
    // ones and apply to this request alone.
    if (!extra.isEmpty()) ssl.addCaCertificates(extra);
    nr.setSslConfiguration(ssl);
  }
  QByteArray data;
  if (req.body) data = QByteArray::fromStdString(req.body->dump());

  QNetworkReply* r =
      req.body ? nam_->sendCustomRequest(nr, req.method, data) : nam_->sendCustomRequest(nr, req.method);
  // Turns null if the reply is destroyed during the wait, for instance together with the manager.
  QPointer<QNetworkReply> guard(r);
  active_.insert(r);
  auto f = std::make_shared<Flight>();
  QTimer timer;
  timer.setSingleShot(true);
  auto abortWith = [f, guard](ErrorKind k, const QString& text) {
    if (f->abortKind || !guard || guard->isFinished()) return;
    // Stored before the abort, because abort emits finished and the code after the wait reads the
    // reason.
    f->abortKind = k;
    f->abortText = text;
    guard->abort();
  };
  QObject::connect(&timer, &QTimer::timeout, r, [f, abortWith, &req] {
    // One timer serves all three phases, and the phase tells which limit ran out.
    switch (f->phase) {
      case Flight::connecting:
        abortWith(ErrorKind::connectionTimeout,
                  "connection timeout after " + QString::number(req.connectTimeoutMs) + "ms");
        break;
      case Flight::sending:
        abortWith(ErrorKind::sendTimeout, "send timeout after " + QString::number(req.sendTimeoutMs) + "ms");
        break;
      case Flight::receiving:
        abortWith(ErrorKind::receiveTimeout,
                  "receive timeout after " + QString::number(req.receiveTimeoutMs) + "ms");
        break;
    }
  });
  QObject::connect(r, &QNetworkReply::encrypted, r, [f, &timer, &req] {
    // A signal that comes after the request was sent must not move the phase back. Plain http has
    // no such signal, so there the connect limit runs on until requestSent.
    if (f->phase != Flight::connecting) return;
    f->phase = Flight::sending;
    timer.start(req.sendTimeoutMs);
  });
  QObject::connect(r, &QNetworkReply::requestSent, r, [f, &timer, &req] {
    f->phase = Flight::receiving;
    timer.start(req.receiveTimeoutMs);
  });
  QObject::connect(r, &QNetworkReply::downloadProgress, r, [f, &timer, &req](qint64, qint64) {
    // Each piece of progress restarts the limit, so it bounds the gap between pieces, not the
    // whole download: with 5000 ms, a reply that brings data every 4 seconds can run for minutes.
    if (f->phase == Flight::receiving) timer.start(req.receiveTimeoutMs);
  });
  QObject::connect(r, &QNetworkReply::sslErrors, r, [f](const QList<QSslError>& errors) {
    // Only recorded: the errors are not ignored, so the handshake still fails, and the record lets
    // that failure be reported as badCertificate.
    f->sslErrors = true;
    if (!errors.isEmpty()) f->sslText = errors.first().errorString();
  });
  if (req.cancel)
    QObject::connect(req.cancel.data(), &CancelToken::cancelled, r,
                     [abortWith](const QString& reason) { abortWith(ErrorKind::cancelled, reason); });
  QObject::connect(this, &HttpClient::closing, r,
                   [abortWith] { abortWith(ErrorKind::cancelled, "client closed"); });
  timer.start(req.connectTimeoutMs);

  // For a reply that has already finished, the signal is past and waiting for it would not end.
  if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
  timer.stop();
  active_.remove(r);
  // Must come before r is used again; the removal above needs only the pointer's value.
  if (!guard) throw TransportError(ErrorKind::cancelled, "client closed");
  // The slots refer to timer and req, which may be gone before deleteLater destroys the reply.
  QObject::disconnect(r, nullptr, nullptr, nullptr);
  r->deleteLater();

  // Checked before the status, because an aborted reply may already have one, as when the body
  // stalls after a 200.
  if (f->abortKind) throw TransportError(*f->abortKind, f->abortText);

  const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // With a status the server has answered, so Qt's error code is not consulted: a 404 becomes a
  // badResponse that carries its reply, or a normal reply when any status is accepted.
  if (statusAttr.isValid() && statusAttr.toInt() > 0) {
    Reply reply;
    reply.status = statusAttr.toInt();
    reply.raw = r->readAll();
    reply.body = decodeBody(reply.raw);
    const bool ok = (reply.status >= 200 && reply.status <= 299) ||
                    (req.acceptAnyStatus && reply.status >= 200 && reply.status <= 599);
    if (ok) co_return reply;
    TransportError e(ErrorKind::badResponse, "bad response status=" + QString::number(reply.status));
    e.reply = std::move(reply);
    throw e;
  }

  const auto err = r->error();
  const QString qtText = r->errorString();
  switch (err) {
    case QNetworkReply::SslHandshakeFailedError: {
      // The recorded certificate error tells a bad certificate from other handshake failures,
      // which are marked innerTls instead.
      if (f->sslErrors) throw TransportError(ErrorKind::badCertificate, "bad certificate", f->sslText);
      TransportError e(ErrorKind::unknown, "tls handshake failed", qtText);
      e.innerTls = true;
      throw e;
    }
    case QNetworkReply::HostNotFoundError: {
      TransportError e(ErrorKind::connectionError, "connection error",
                       "Failed host lookup: '" + url.host() + "'");
      e.innerSocket = true;
      throw e;
    }
    case QNetworkReply::ConnectionRefusedError:
      throw [&] {
        TransportError e(ErrorKind::connectionError, "connection error", "connection refused");
        e.innerSocket = true;
        return e;
      }();
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError: {
      TransportError e(ErrorKind::connectionError, "connection error", qtText);
      e.innerSocket = true;
      throw e;
    }
    // Reached only for a cancellation that did not go through abortWith, whose cases are thrown
    // above.
    case QNetworkReply::OperationCanceledError: throw TransportError(ErrorKind::cancelled, "cancelled");
    default: throw TransportError(ErrorKind::unknown, "request failed", qtText);
  }
}

QCoro::Task<Reply> HttpClient::send(RequestOptions req) {
  std::optional<TransportError> failure;
  // Gives every stage failure one type. A TransportError keeps its kind and reply and gets method
  // and path only where they are empty; anything else becomes unknown with its text as inner.
  auto stageFailure = [&req](std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (TransportError& e) {
      if (e.method.isEmpty()) e.method = QString::fromLatin1(req.method);
      if (e.path.isEmpty()) e.path = req.path;
      return e;
    } catch (...) {
      TransportError e(ErrorKind::unknown, "request stage failed", errorText(ep));
      e.method = QString::fromLatin1(req.method);
      e.path = req.path;
      return e;
    }
  };
  for (auto& stage : stages_) {
    std::exception_ptr ep;
    try {
      co_await stage->onRequest(req);
    } catch (...) {
      ep = std::current_exception();
    }
    // Ends the send at once: the onError stages are asked only about failures of perform.
    if (ep) throw stageFailure(ep);
  }
  Reply reply;
  try {
    reply = co_await perform(req);
  } catch (TransportError& e) {
    // Carried out of the handler because co_await is not allowed inside a catch block, and the
    // onError stages are awaited.
    failure = std::move(e);
  }
  if (failure) {
    failure->method = QString::fromLatin1(req.method);
    failure->path = req.path;
    for (auto& stage : stages_) {
      std::optional<Reply> answer = co_await stage->onError(req, *failure);
      // The first stage that gives a reply ends the send with it; later stages are not asked, and
      // onResponse does not run for that reply.
      if (answer) co_return std::move(*answer);
    }
    throw *failure;
  }
  for (auto& stage : stages_) {
    std::exception_ptr ep;
    try {
      co_await stage->onResponse(req, reply);
    } catch (...) {
      ep = std::current_exception();
    }
    // A failing response stage discards the reply and skips the stages after it.
    if (ep) throw stageFailure(ep);
  }
  co_return reply;
}

QCoro::Task<Reply> HttpClient::post(const QString& path, Json body, Json extra) {
  RequestOptions r = request("POST", path);
  r.body = std::move(body);
  r.extra = std::move(extra);
  co_return co_await send(std::move(r));
}

QCoro::Task<Reply> HttpClient::get(const QString& url, CancelToken* cancel, bool anyStatus) {
  RequestOptions r = request("GET", QString());
  // The given URL takes the place of the client's base address and the path stays empty; default
  // headers and timeouts still apply.
  r.baseUrl = url;
  r.cancel = cancel;
  r.acceptAnyStatus = anyStatus;
  co_return co_await send(std::move(r));
}

}  // namespace net
