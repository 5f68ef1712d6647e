"""scripts/tidy.py's pass cache, on a checkout of its own in a temporary
folder with real clang-tidy runs: a pass is reused, whatever the unit reads
(a header, .clang-tidy, its flags) changing makes it run again, a finding is
never remembered, and the sources of a unity batch are checked one by one
with the batch's flags."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TIDY_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tidy.py")

CONFIG = "Checks: '-*,bugprone-suspicious-semicolon'\nHeaderFilterRegex: '/core/'\n"
HEADER = "#pragma once\ninline int twice(int v) { return 2 * v; }\n"
# The batch's sources only compile with its -DBATCH_FLAG.
SOURCES = {
    "core/a/x.cpp": '#ifndef BATCH_FLAG\n#error flags\n#endif\n#include "a/h.h"\nint x() { return twice(1); }\n',
    "core/a/y.cpp": '#ifndef BATCH_FLAG\n#error flags\n#endif\nint y(int v) { if (v) return 1; return 0; }\n',
    "core/b/z.cpp": '#include "a/h.h"\nint z() { return twice(2); }\n',
}
FINDING = "int y(int v) { if (v); return 0; }\n"


@unittest.skipUnless(shutil.which("clang-tidy-16") and shutil.which("clang++-16"), "needs clang-tidy-16 and clang++-16")
class TidyCacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tidy-test-")
        self.root = os.path.join(self.dir, "src")
        self.cache = os.path.join(self.dir, "cache")
        for name, text in dict(SOURCES, **{"core/a/h.h": HEADER, ".clang-tidy": CONFIG}).items():
            self.write(name, text)
        # A GCC build's batch: -Werror and a flag clang does not know.
        self.flags = "-DBATCH_FLAG -Werror -Wno-subobject-linkage"
        self.write_database()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def write_database(self):
        """A unity batch of x.cpp and y.cpp, as CMake writes one, and z.cpp on its own."""
        build = os.path.join(self.root, "build")
        batch = "core/CMakeFiles/t.dir/Unity/unity_src0_cxx.cxx"
        self.write("build/" + batch, "".join(f'#include "{self.root}/core/a/{n}.cpp"\n' for n in "xy"))
        inc = "-I" + os.path.join(self.root, "core")
        db = [{"directory": build, "file": os.path.join(build, batch),
               "command": f"/usr/bin/c++ {inc} {self.flags} -std=c++20 -o core/t.o -c {build}/{batch}"},
              {"directory": build, "file": os.path.join(self.root, "core/b/z.cpp"),
               "command": f"/usr/bin/c++ {inc} -std=c++20 -MD -MT core/z.o -MF core/z.o.d -o core/z.o "
                          f"-c {self.root}/core/b/z.cpp"}]
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(db, f)

    def tidy(self, **env):
        p = subprocess.run([sys.executable, TIDY_PY, "--root", self.root, "--jobs", "3"],
                           env=dict(os.environ, BRIMO_TIDY_CACHE=self.cache, **env),
                           capture_output=True, text=True)
        out = p.stdout + p.stderr
        m = re.search(r"(\d+) units, (\d+) unchanged since they passed", out)
        self.assertIsNotNone(m, out)
        checked = sorted(re.findall(r"^--- (\S+)", out, re.M))
        return p.returncode, int(m.group(1)), int(m.group(2)), checked, out

    def test_a_pass_is_reused_until_what_the_unit_reads_changes(self):
        self.assertEqual(self.tidy()[:3], (0, 3, 0))
        self.assertEqual(self.tidy()[:3], (0, 3, 3))
        # Each change, then the units it reaches are checked again (and pass).
        changes = [
            ("a header the units include", lambda: self.write("core/a/h.h", HEADER + "inline int thrice(int v) { return 3 * v; }\n"), 2),
            ("a NOLINT comment in a source", lambda: self.write("core/b/z.cpp", SOURCES["core/b/z.cpp"] + "// NOLINT\n"), 1),
            (".clang-tidy", lambda: self.write(".clang-tidy", CONFIG + "# another\n"), 3),
            ("the batch's flags", lambda: (setattr(self, "flags", self.flags + " -DMORE"), self.write_database()), 2),
        ]
        for what, change, rerun in changes:
            with self.subTest(what):
                change()
                self.assertEqual(self.tidy()[:3], (0, 3, 3 - rerun))
                self.assertEqual(self.tidy()[:3], (0, 3, 3))

    def test_a_finding_is_checked_every_time(self):
        self.write("core/a/y.cpp", SOURCES["core/a/y.cpp"].replace("int y(int v) { if (v) return 1; return 0; }\n", FINDING))
        for _ in range(2):
            rc, units, hits, checked, out = self.tidy()
            self.assertEqual((rc, hits, checked), (1, 2 if _ else 0, ["core/a/y.cpp"]), out)
            self.assertIn("suspicious-semicolon", out)
            self.assertIn("1 of", out)
        self.write("core/a/y.cpp", SOURCES["core/a/y.cpp"])
        self.assertEqual(self.tidy()[:3], (0, 3, 2))
        self.assertEqual(self.tidy()[:3], (0, 3, 3))

    def test_the_cache_keeps_the_last_used_entries(self):
        self.tidy(BRIMO_TIDY_CACHE_ENTRIES="2")
        self.assertEqual(len(os.listdir(self.cache)), 2)
        self.assertEqual(self.tidy()[:3], (0, 3, 2))
        self.assertEqual(len(os.listdir(self.cache)), 3)


if __name__ == "__main__":
    unittest.main()
