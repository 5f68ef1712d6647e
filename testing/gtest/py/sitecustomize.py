# Loaded by the Python tests (brimo_pytest puts this folder on PYTHONPATH):
# a unittest run in which a case was skipped exits 77, which CTest shows as
# skipped, or fails when BRIMO_NO_SKIP is set (CI, where nothing may be
# missing), the same rule as the gtest binaries follow.
import os
import sys
import unittest

_run_tests = unittest.TestProgram.runTests


def _run_tests_with_skip_code(self):
    leave = self.exit
    self.exit = False
    _run_tests(self)
    if not leave:
        return
    result = self.result
    if result.wasSuccessful() and result.skipped:
        if os.environ.get("BRIMO_NO_SKIP", "") not in ("", "0"):
            sys.stderr.write("%d test(s) skipped, and BRIMO_NO_SKIP forbids skips: failing\n" % len(result.skipped))
            sys.exit(1)
        sys.exit(77)
    sys.exit(not result.wasSuccessful())


unittest.TestProgram.runTests = _run_tests_with_skip_code
