// The bindings of the home page and the node list page.
#pragma once

#include <QObject>
#include <QVariantMap>

namespace HomeBinding {
// Registers HomeController lazily, and a permanent NotificationController
// when none is registered yet.
void dependencies();
}  // namespace HomeBinding

// The node list page's controller: which subscription groups are unfolded
// and the latest latency text per node code.
class CountryController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap expandedSubscriptions READ expandedSubscriptions NOTIFY changed)
  Q_PROPERTY(QVariantMap nodeLatencies READ nodeLatencies NOTIFY changed)
 public:
  QVariantMap expandedSubscriptions() const { return expanded_; }
  QVariantMap nodeLatencies() const { return latencies_; }
  void onInit();
  void onClose();
 signals:
  void changed();

 private:
  QVariantMap expanded_;
  QVariantMap latencies_;
};

namespace CountryBinding {
void dependencies();
}
