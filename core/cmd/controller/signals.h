// The exit-signal watcher of the core: hang-up is logged and ignored; the
// first interrupt, quit or terminate runs the shutdown on its own thread
// and then exits 0; any second signal meanwhile exits 1 at once.
#pragma once

#include <functional>

namespace controller {

struct SignalActions {
  std::function<int()> next;       // the next signal number; < 0 ends the watcher
  std::function<void()> shutdown;  // the handler's Shutdown
  std::function<void(int)> exit;   // ends the process with the code
};

// Runs on the calling thread until the process ends (or next() < 0).
void WatchSignals(SignalActions a);

// Name of a signal as the log prints it ("interrupt", "hangup", ...).
const char* SignalName(int sig);

}  // namespace controller
