#include "pkg/elog/elog.h"

int main() {
  elog::Info("brimocore starting");
  return 0;
}
