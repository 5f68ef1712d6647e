"""Python ipaddress reference for the route-list benchmark.

    py_reference.py OUTDIR N_INCLUDE N_EXCLUDE RUNS

Writes OUTDIR/inc, OUTDIR/exc (one item a line) and OUTDIR/want (the routes
Python computes), then prints the best time of RUNS computations in
microseconds (parsing the items included, as GetRoutes does)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "pkg", "cip", "tests"))
import routes_lists  # noqa: E402


def main():
    out, n_inc, n_exc, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    inc, exc = routes_lists.make_lists(7, n_inc, n_exc)
    best = None
    for _ in range(max(1, runs)):
        t0 = time.perf_counter()
        want = routes_lists.expected_routes(inc, exc)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    for name, lines in (("inc", inc), ("exc", exc), ("want", want)):
        with open(os.path.join(out, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    print("%.3f" % (best * 1e6))


if __name__ == "__main__":
    main()
