// The main of the tests that run a real core through the helper library: an
// event loop for the link and the probes, and an app data folder of its own.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/utils/log/P.h"
#include "brimo_gtest.h"

int main(int argc, char** argv) {
  QTemporaryDir appData;
  qputenv("BRIMO_APPDATA_DIR", appData.path().toUtf8());
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  P::flush();
  return brimo_gtest::Finish(rc);
}
