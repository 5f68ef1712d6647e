/*
 * Turns a successful run with skipped tests into exit code 77, or 1 when skips are forbidden.
 * Failures keep their own code. An unset, empty or "0" variable allows skips.
 */
#include "brimo_gtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brimo_gtest {

bool NoSkip() {
  const char* v = std::getenv("BRIMO_NO_SKIP");
  return v && *v && std::strcmp(v, "0") != 0;
}

int Finish(int rc) {
  const auto* u = ::testing::UnitTest::GetInstance();
  int skipped = u->skipped_test_count();
  if (rc != 0 || skipped == 0) return rc;
  if (NoSkip()) {
    std::fprintf(stderr, "%d test(s) skipped, and BRIMO_NO_SKIP forbids skips: failing\n", skipped);
    return 1;
  }
  std::fprintf(stderr, "%d test(s) skipped\n", skipped);
  return kSkipReturnCode;
}

}  // namespace brimo_gtest
