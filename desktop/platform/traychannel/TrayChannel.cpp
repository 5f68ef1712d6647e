/*
 * Passes host calls to one handler shared by the whole process. It is held in a function-local
 * static, so it exists on first use, even during static initialization.
 */
#include "platform/traychannel/TrayChannel.h"

namespace platform {
namespace {
TrayChannel::Handler& handler() {
  static TrayChannel::Handler h;
  return h;
}
}  // namespace

void TrayChannel::setHandler(Handler h) { handler() = std::move(h); }
bool TrayChannel::hasHandler() { return bool(handler()); }
QVariant TrayChannel::invoke(const QString& method, const QVariant& argument) {
  if (!handler()) return {};
  return handler()(method, argument);
}

}  // namespace platform
