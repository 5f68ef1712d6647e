// Start-up API domain probes: all candidate domains are pinged at once and
// the first that answers "ok" becomes the API domain in use.
#pragma once

#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/net/NetErrors.h"

namespace services {

class Apiurl {
 public:
  using OnProbe = std::function<void(const QString& domain, int position, int total)>;

  static QCoro::Task<bool> findLocalDomain(QStringList domains, OnProbe onProbe = {});
  static QCoro::Task<bool> findAvailableDomain(QStringList sources,
                                               std::function<void(const QString&)> onFail);
  // The decoded remote domain-list document; none for a null body; throws
  // when the body does not decrypt or decode to a map.
  static std::optional<net::Json> getDataPro(const QByteArray& body);

  static QStringList _orderedProbeDomains(const QStringList& given);
  static void _mergeFallbackDomains(const QStringList& list);
  static bool _isPingOk(const QByteArray& body);
  static QString _shortData(const QString& text);

  // Time limits: one probe 7 s, the whole plan 10 s, a list fetch 7 s
  // (tests shorten them).
  static void setLimits(int probeMs, int budgetMs, int fetchMs);
};

}  // namespace services
