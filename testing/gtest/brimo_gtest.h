// Test binaries that need their own main() end it with
//   return brimo_gtest::Finish(RUN_ALL_TESTS());
// so a skipped case shows as skipped in CTest (exit 77), and as a failure
// when the environment sets BRIMO_NO_SKIP=1 (CI, where nothing may be
// missing).
#pragma once

namespace brimo_gtest {

inline constexpr int kSkipReturnCode = 77;

int Finish(int rc);

// Whether skips count as failures in this run.
bool NoSkip();

}  // namespace brimo_gtest
