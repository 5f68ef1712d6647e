/*
 * Registers the controller at boot and brings the core to a state where it answers. A healthy core
 * ends the run early; otherwise the port state chooses between a plain start and a forced restart,
 * and the readiness wait alone decides the result.
 */
#include "app/global/manager/ServiceController.h"

#include <exception>

#include "app/config/Conf.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/manager/ServiceManager.h"
#include "app/utils/log/P.h"

namespace {

BootControllerRegistrar registrar{BootOrder::ServiceController, "ServiceController", [](ServiceLocator& l) {
                                    l.put(std::make_unique<ServiceController>(), true);
                                    BootHooks::instance().startService = []() -> QCoro::Task<> {
                                      co_await ServiceController::to().startService();
                                    };
                                  }};

}  // namespace

ServiceController& ServiceController::to() { return ServiceLocator::instance().get<ServiceController>(); }

QCoro::Task<bool> ServiceController::startService() {
  co_return co_await flight_.run([this] { return runStartService(); });
}

QCoro::Task<bool> ServiceController::runStartService() {
  try {
    co_await ServiceManager::repairLoopbackRoute();
  } catch (...) {
    P::info("loopback repair skipped (run.dll may be outdated): " +
            async::failureText(std::current_exception()));
  }

  if (co_await ServiceManager::isDaemonReady()) {
    P::info("brimocore already ready");
    co_return true;
  }

  const int port = Conf::controlPort();
  const int status = co_await ServiceManager::portStatus();
  // Status 0 means the port is taken. As the probe above has just failed, its holder is not a
  // healthy core, so a plain start would not get the port.
  if (status != 0) {
    co_await ServiceManager::runServer();
  } else {
    P::info("port " + QString::number(port) + " occupied but daemon unhealthy, force restart");
    // A failed self-heal is only logged; the wait below still finds out whether the core came up.
    try {
      co_await ServiceManager::ensurePortReserved();
      co_await ServiceManager::restartServer();
    } catch (...) {
      P::info("self-heal failed (run.dll may be outdated): " + async::failureText(std::current_exception()));
    }
  }

  // 30 probes with 500 ms between them: 14.5 s of pauses plus probe time.
  const bool ready = co_await ServiceManager::waitUntilReady(30);
  if (ready) co_await ServiceManager::initTap();
  P::info("brimocore start result port=" + QString::number(status) + " ready=" + (ready ? "true" : "false"));
  co_return ready;
}
