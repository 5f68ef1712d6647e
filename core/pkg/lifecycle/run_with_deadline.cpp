#include "pkg/lifecycle/run_with_deadline.h"

namespace utils {

WaitGroup& Stragglers() {
  // Never destroyed: a straggler may still end after the statics are gone.
  static auto* wg = new WaitGroup;
  return *wg;
}

}  // namespace utils
