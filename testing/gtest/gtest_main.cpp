// Kept apart from Finish(): a test with its own main() links Finish alone.
#include <gtest/gtest.h>

#include "brimo_gtest.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return brimo_gtest::Finish(RUN_ALL_TESTS());
}
