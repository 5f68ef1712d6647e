"""The benchmarks' sums: a failed run is kept out of every figure and
counted, a ratio pairs runs of the same round only, every path leads a
round in turn, and the cores split into a client and a server half."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "gtest", "py"))
import method  # noqa: E402


class TableTest(unittest.TestCase):
    def setUp(self):
        self.t = method.Table("t")
        for rnd, ours, ref in ((0, 100.0, 50.0), (1, None, 100.0), (2, 300.0, 0), (3, 90.0, 30.0)):
            self.t.add("ours", "up", rnd, ours)
            self.t.add("ref", "up", rnd, ref)

    def test_failed_runs_are_left_out_and_counted(self):
        self.assertEqual(sorted(self.t.values("ours", "up")), [90.0, 100.0, 300.0])
        self.assertEqual(self.t.failed("ours"), 1)
        self.assertEqual(self.t.failed("ref"), 1)  # 0 Mbit/s is a failure too

    def test_ratios_pair_rounds_where_both_ran(self):
        # Round 1 (ours failed) and round 2 (the reference failed) give no ratio.
        self.assertEqual(sorted(self.t.ratios("ours", "ref", "up")), [2.0, 3.0])
        self.assertEqual(self.t.ratios("ours", "missing", "up"), [])


class OrderTest(unittest.TestCase):
    def test_every_path_leads_a_round_in_turn(self):
        paths = ["a", "b", "c"]
        rounds = [method.rotated(paths, r) for r in range(3)]
        self.assertEqual([r[0] for r in rounds], paths)
        for r in rounds:
            self.assertEqual(sorted(r), paths)

    def test_cores_split_into_client_and_server_halves(self):
        self.assertEqual(method.parse_cpus("4-7"), ([4, 5], [6, 7]))
        self.assertEqual(method.parse_cpus("0,2,4"), ([0], [2, 4]))
        for bad in ("3", "4,4"):
            with self.assertRaises(SystemExit):
                method.parse_cpus(bad)


if __name__ == "__main__":
    unittest.main(verbosity=2)
