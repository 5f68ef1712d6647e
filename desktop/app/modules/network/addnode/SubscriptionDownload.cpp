/*
 * Downloads a subscription body in a coroutine, following redirects itself so that each target can
 * be checked. Every hop has its own request, timers and Hop state, while one clock limits the
 * total time across all hops. Signal handlers never throw or finish the download: they record a
 * reason in Hop and queue an abort, and the coroutine raises it as a DownloadError once the reply
 * has finished.
 */
#include "app/modules/network/addnode/SubscriptionDownload.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/net/HttpClient.h"

namespace addnode {

namespace {

// Shared by the coroutine and the handlers of one request. abortText is set only when this code
// stops the transfer, which tells that case apart from a network failure.
struct Hop {
  std::optional<QString> abortText;
  bool receiving = false;
  QByteArray body;
};

// Used only when no HTTP status arrived. The texts are fixed and leave out the URL.
QString failureText(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::SslHandshakeFailedError:
      return "subscription download failed: TLS or certificate error";
    case QNetworkReply::HostNotFoundError: return "subscription download failed: host not found";
    case QNetworkReply::ConnectionRefusedError: return "subscription download failed: connection refused";
    case QNetworkReply::RemoteHostClosedError: return "subscription download failed: connection closed";
    case QNetworkReply::OperationCanceledError: return "subscription download failed: cancelled";
    default: return "subscription download failed: network error";
  }
}

// Other 3xx codes, such as 304, are reported as a plain status failure.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

QCoro::Task<QString> _downloadSubscription(QString url, DownloadLimits lim, QObject* scope) {
  // Remembered because an empty guard alone is ambiguous: it could mean that no scope was given or
  // that the scope has been destroyed.
  const bool scoped = scope != nullptr;
  const QPointer<QObject> scopeGuard(scope);
  QNetworkAccessManager nam;
  nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // Zero turns off Qt's own transfer timeout, leaving timing to the idle and total timers.
  nam.setTransferTimeout(0);
  QElapsedTimer clock;
  clock.start();
  QUrl current(url.trimmed(), QUrl::TolerantMode);
  const QString tooLarge = QStringLiteral("subscription body is larger than %1 bytes").arg(lim.maxBytes);

  for (int redirects = 0;; ++redirects) {
    if (scoped && !scopeGuard) throw DownloadError("subscription download failed: cancelled");
    QNetworkRequest req(current);
    req.setRawHeader("user-agent", Conf::APP_NAME.toUtf8());
    if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      const auto extra = net::HttpClient::extraTrust();
      // Added to the default certificate authorities, not used in their place.
      if (!extra.isEmpty()) ssl.addCaCertificates(extra);
      req.setSslConfiguration(ssl);
    }
    QNetworkReply* r = nam.get(req);
    QPointer<QNetworkReply> guard(r);
    auto hop = std::make_shared<Hop>();
    // The abort is queued: finishing resumes this coroutine, which must not
    // happen inside one of the handlers below (they would be destroyed
    // while they run).
    auto abortWith = [hop, guard](const QString& text) {
      // The first reason wins, so a later timeout cannot replace "too large", and a finished reply
      // is left alone.
      if (hop->abortText || !guard || guard->isFinished()) return;
      hop->abortText = text;
      QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    QTimer idle, total;
    idle.setSingleShot(true);
    total.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, r, [hop, abortWith] {
      abortWith(hop->receiving ? QStringLiteral("subscription download timed out while receiving")
                               : QStringLiteral("subscription download timed out while connecting"));
    });
    QObject::connect(&total, &QTimer::timeout, r,
                     [abortWith] { abortWith(QStringLiteral("subscription download took too long")); });
    if (scopeGuard)
      QObject::connect(scopeGuard.data(), &QObject::destroyed, r,
                       [abortWith] { abortWith(QStringLiteral("subscription download failed: cancelled")); });
    // Holds references to idle and lim in the coroutine frame, so it must not run after this hop
    // ends; the disconnect after the wait ensures that.
    auto startReceiving = [hop, &idle, &lim] {
      hop->receiving = true;
      idle.start(lim.receiveMs);
    };
    QObject::connect(r, &QNetworkReply::requestSent, r, startReceiving);
    QObject::connect(r, &QNetworkReply::metaDataChanged, r,
                     [hop, guard, abortWith, &lim, tooLarge, startReceiving] {
                       // Covers a reply whose headers arrive before requestSent was seen, so the
                       // connect limit does not run on into the transfer.
                       if (!hop->receiving) startReceiving();
                       const QVariant len = guard->header(QNetworkRequest::ContentLengthHeader);
                       // Refuses early when the server declares its size. Without a declared
                       // length, the count in readyRead applies the limit.
                       if (len.isValid() && len.toLongLong() > lim.maxBytes) abortWith(tooLarge);
                     });
    QObject::connect(r, &QNetworkReply::readyRead, r,
                     [hop, guard, abortWith, &lim, tooLarge, startReceiving] {
                       if (hop->abortText) return;
                       // Each chunk restarts the idle timer, so a slow but steady download is
                       // ended only by the total limit.
                       startReceiving();
                       hop->body += guard->readAll();
                       if (hop->body.size() > lim.maxBytes) abortWith(tooLarge);
                     });
    idle.start(lim.connectMs);
    const qint64 left = lim.totalMs - clock.elapsed();
    // Later hops get only what remains: with a total of 30000 ms and 28000 used, 2000 are left. A
    // spent budget becomes 1 ms, so the timer still gets a valid interval and fires at once.
    total.start(int(std::max<qint64>(left, 1)));

    // A reply that has already finished will not emit the signal again, and waiting for it would
    // never end.
    if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
    idle.stop();
    total.stop();
    // Must come before any use of r, which dangles if the reply was destroyed during the wait.
    if (!guard) throw DownloadError("subscription download failed: cancelled");
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    // Deletion waits for the event loop, and nothing below suspends, so r stays readable for the
    // rest of this pass.
    r->deleteLater();
    // Checked before the status, because an aborted reply may already carry 200 with only part of
    // the body.
    if (hop->abortText) throw DownloadError(*hop->abortText);
    // Collects bytes that no readyRead handler took, so the size has to be checked again.
    hop->body += r->readAll();
    if (hop->body.size() > lim.maxBytes) throw DownloadError(tooLarge);

    const QVariant statusAttr = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    if (status <= 0) throw DownloadError(failureText(r->error()));
    if (status >= 200 && status <= 299) co_return QString::fromUtf8(hop->body);
    if (!isRedirect(status))
      throw DownloadError(QStringLiteral("subscription download failed: HTTP status %1").arg(status));

    const QByteArray location = r->rawHeader("location");
    if (location.isEmpty())
      throw DownloadError(QStringLiteral("subscription download failed: HTTP status %1").arg(status));
    // With a limit of 5, five redirects are followed and the sixth is refused; with 0, the first
    // one is.
    if (redirects >= lim.maxRedirects)
      throw DownloadError("subscription download failed: too many redirects");
    // A relative location is resolved against the address of this hop, not the one first
    // requested.
    const QUrl next = current.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
    const QString from = current.scheme().toLower();
    const QString to = next.scheme().toLower();
    // Never to another kind of address, and never from TLS back to plain text.
    if (!next.isValid() || next.host().isEmpty() ||
        (to != QLatin1String("http") && to != QLatin1String("https")) ||
        (from == QLatin1String("https") && to == QLatin1String("http")))
      throw DownloadError("subscription download failed: redirect to a less safe address refused");
    // The next pass compares against this address, so once a chain reaches https it cannot leave
    // it.
    current = next;
  }
}

}  // namespace addnode
