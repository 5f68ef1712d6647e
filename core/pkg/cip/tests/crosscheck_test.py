"""GetRoutes on realistic lists of thousands of ranges against Python's
ipaddress (collapse_addresses, address_exclude)."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routes_lists  # noqa: E402

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.environ.get("BRIMO_BUILD_DIR", "build"), "core", "pkg", "cip", "cip_routes")


def run_tool(inc, exc):
    with tempfile.TemporaryDirectory() as d:
        fi, fe = os.path.join(d, "inc"), os.path.join(d, "exc")
        with open(fi, "w") as f:
            f.write("\n".join(inc) + "\n")
        with open(fe, "w") as f:
            f.write("\n".join(exc) + "\n")
        out = subprocess.run([TOOL, fi, fe], check=True, capture_output=True, text=True, timeout=120)
    return out.stdout.split()


class CrossCheck(unittest.TestCase):
    def test_large_lists_match_ipaddress(self):
        for seed, n_inc, n_exc in [(1, 5000, 800), (2, 3000, 3000), (3, 200, 20)]:
            with self.subTest(seed=seed):
                inc, exc = routes_lists.make_lists(seed, n_inc, n_exc)
                want = routes_lists.expected_routes(inc, exc)
                got = run_tool(inc, exc)
                self.assertGreater(len(want), 100 if n_inc > 1000 else 10)
                self.assertEqual(got, want)

    def test_nothing_left_is_no_line(self):
        self.assertEqual(run_tool(["10.0.0.0/8", "2001:db8::/32"], ["10.0.0.0/7", "2001:db8::/31"]), [])


if __name__ == "__main__":
    unittest.main()
