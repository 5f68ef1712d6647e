// One subscription download: an HTTP(S) GET on a client of its own, with the
// product's user agent, its own time limits, a size cap and a bounded,
// never-downgrading redirect policy. Failure texts never hold the URL
// (subscription URLs carry account tokens).
#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/modules/network/addnode/NodeRecord.h"

namespace addnode {

struct DownloadLimits {
  int connectMs = 12000;  // until the request is sent
  int receiveMs = 20000;  // longest silence while receiving
  int totalMs = 60000;    // the whole download, redirects included
  qint64 maxBytes = 5 * 1024 * 1024;
  int maxRedirects = 5;
};

class DownloadError : public ParseError {
 public:
  using ParseError::ParseError;
};

// The body as text (UTF-8; the empty text for no body). Throws DownloadError.
// With a scope, the download is cancelled when the scope is destroyed.
QCoro::Task<QString> _downloadSubscription(QString url, DownloadLimits limits = {}, QObject* scope = nullptr);

}  // namespace addnode
