// The bindings of the home page and the node list page.
#pragma once

#include <QObject>
#include <QVariantMap>

#include "app/modules/home/NodeListState.h"

namespace HomeBinding {
// Registers HomeController lazily, and a permanent NotificationController
// when none is registered yet.
void dependencies();
}  // namespace HomeBinding

// The node list page's controller: which subscription groups are unfolded
// and the latest latency text per node code.
class CountryController : public NodeListState {
  Q_OBJECT
 public:
  void onInit();
  void onClose();
};

namespace CountryBinding {
void dependencies();
}
