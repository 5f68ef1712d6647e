// What the transport needs of the device session: a valid session before an
// encrypted request, and a new one when the service rejected the old.
#pragma once

#include <qcoro/qcorotask.h>

namespace net {

class HandshakeService {
 public:
  virtual ~HandshakeService() = default;
  // Returns once the stored session is valid (single-flight).
  virtual QCoro::Task<void> ensureSession() = 0;
  // Drops the stored session and makes a new one (shared with ensureSession).
  virtual QCoro::Task<void> refreshSession() = 0;
};

}  // namespace net
