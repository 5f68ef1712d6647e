// Brings the core up: loopback repair, probe, port state, start or self-heal,
// readiness, TAP reinstall. Registered at boot; the boot and every lost
// control link call startService.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/async/SharedCompletion.h"

class ServiceController {
 public:
  // The registered controller; throws std::logic_error when there is none.
  static ServiceController& to();

  // True when the core answers "/time" at the end. Overlapping calls share
  // one run, so a core that is still starting is never restarted under it.
  QCoro::Task<bool> startService();

 private:
  QCoro::Task<bool> runStartService();
  SharedCompletion<bool> flight_;
};
