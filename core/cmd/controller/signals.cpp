#include "cmd/controller/signals.h"

#include <csignal>
#include <thread>

#include "pkg/elog/elog.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/lifecycle/wait_group.h"

namespace controller {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal";
  }
}

void WatchSignals(SignalActions a) {
  for (;;) {
    int sig = a.next();
    if (sig < 0) return;
    if (sig == SIGHUP) {
      elog::Infof("ignore signal %v", SignalName(sig));
      continue;
    }
    elog::Infof("receive exit signal %v, exit", SignalName(sig));
    utils::GoUntilExit([a] {
      utils::RunGuarded([&] { a.shutdown(); });
      a.exit(0);
    });
    if (a.next() < 0) return;  // any second signal, hang-up included
    elog::Error("force exit by second signal");
    a.exit(1);
    return;
  }
}

}  // namespace controller
