#include "app/core/appservices/AppServices.h"

#include "app/core/async/Detached.h"
#include "app/core/events/Poll.h"
#include "app/core/locator/Registry.h"
#include "app/core/services/Api.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"

AppServices::AppServices() : keys_(store_), handshake_(store_, keys_) {}

AppServices& AppServices::instance() {
  static AppServices* s = new AppServices;  // lives as long as the process
  return *s;
}

void AppServices::start() {
  if (started_) return;
  sql::Dbase::instance().db();  // opens it, building the tables on first use
  P::info("[AppServices] database open");
  async::detach(services::Api::configure(keys_, handshake_, store_), "[AppServices] Api.configure");
  events::PollService::instance().configure(keys_, handshake_, store_);
  started_ = true;
}

namespace {
// The boot's database step of the real program.
struct InstallDatabaseStep {
  InstallDatabaseStep() {
    BootHooks::instance().initDatabase = [] { AppServices::instance().start(); };
  }
} installDatabaseStep;
}  // namespace
