#!/usr/bin/python3
"""Repeat-under-load check: finds flaky tests.

Runs every test of a build tree RUNS times (default 50), JOBS at a time
(default 16), each run exactly as ctest runs it (command, environment,
working folder, time limit), and lists each test that ever failed with the
output of its first failure. Not a CI gate: a tool to run before trusting
a test suite.

  scripts/repeat-tests.py                    # the asan build, every test
  scripts/repeat-tests.py -L unit -n 200     # unit tests only, 200 runs each
  scripts/repeat-tests.py -B build -R '^dt_' # the default build's desktop tests

Exit status 0 when no run failed, 1 otherwise. The full output of every
failed run is kept under the log folder printed at the end.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def preset_env(build_dir):
    """The environment the matching ctest preset adds (sanitizer options)."""
    try:
        with open(os.path.join(ROOT, "CMakePresets.json")) as f:
            presets = json.load(f)
    except OSError:
        return {}
    dirs = {p["name"]: p.get("binaryDir", "").replace("${sourceDir}", ROOT)
            for p in presets.get("configurePresets", [])}
    for tp in presets.get("testPresets", []):
        if os.path.realpath(dirs.get(tp.get("configurePreset"), "")) == os.path.realpath(build_dir):
            # ctest expands the preset macro; a raw path would name no file.
            return {k: v.replace("${sourceDir}", ROOT) for k, v in tp.get("environment", {}).items()}
    return {}


def list_tests(build_dir, regex, label):
    args = ["ctest", "--test-dir", build_dir, "--show-only=json-v1"]
    if regex:
        args += ["-R", regex]
    if label:
        args += ["-L", label]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    tests = []
    for t in json.loads(out).get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        env = {}
        for kv in props.get("ENVIRONMENT", []):
            k, _, v = kv.partition("=")
            env[k] = v
        tests.append({
            "name": t["name"],
            "command": t["command"],
            "env": env,
            "cwd": props.get("WORKING_DIRECTORY", build_dir),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "skip_rc": props.get("SKIP_RETURN_CODE"),
        })
    return tests


class Results:
    def __init__(self, log_dir):
        self.lock = threading.Lock()
        self.log_dir = log_dir
        self.runs = defaultdict(int)
        self.fails = defaultdict(int)
        self.skips = defaultdict(int)
        self.first = {}
        self.done = 0

    def record(self, name, run, status, output):
        with self.lock:
            self.done += 1
            self.runs[name] += 1
            if status == "skip":
                self.skips[name] += 1
            elif status != "pass":
                self.fails[name] += 1
                path = os.path.join(self.log_dir, f"{name}.run{run}.log")
                with open(path, "w", errors="replace") as f:
                    f.write(output)
                if name not in self.first:
                    self.first[name] = (run, status, output, path)
                    print(f"\n*** {name}: run {run} {status} (log {path})", flush=True)


def run_once(test, run, base_env, results, stop):
    if stop.is_set():
        return
    env = dict(base_env)
    env.update(test["env"])
    start = time.monotonic()
    try:
        p = subprocess.Popen(test["command"], cwd=test["cwd"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    except OSError as e:
        results.record(test["name"], run, "could not start", str(e))
        return
    try:
        out, _ = p.communicate(timeout=test["timeout"])
        status = "pass" if p.returncode == 0 else f"exit {p.returncode}"
        if p.returncode < 0:
            status = f"signal {signal.Signals(-p.returncode).name}"
        elif test["skip_rc"] is not None and str(p.returncode) == str(test["skip_rc"]):
            status = "skip"
    except subprocess.TimeoutExpired:
        # TERM first so the launcher removes its folder, then KILL.
        os.killpg(p.pid, signal.SIGTERM)
        try:
            out, _ = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
        status = f"timeout after {test['timeout']:.0f} s"
    text = out.decode("utf-8", "replace")
    text = f"$ {' '.join(test['command'])}\n({time.monotonic() - start:.1f} s)\n{text}"
    results.record(test["name"], run, status, text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-B", "--build-dir", default=os.path.join(ROOT, "build-asan"))
    ap.add_argument("-n", "--runs", type=int, default=50)
    ap.add_argument("-j", "--jobs", type=int, default=16)
    ap.add_argument("-R", "--regex", help="only tests whose name matches (ctest -R)")
    ap.add_argument("-L", "--label", help="only tests with this label (ctest -L)")
    ap.add_argument("--lines", type=int, default=80, help="lines of each first failure to print")
    ap.add_argument("--stop-on-failure", action="store_true", help="stop starting runs after a failure")
    a = ap.parse_args()

    build_dir = os.path.abspath(a.build_dir)
    tests = list_tests(build_dir, a.regex, a.label)
    if not tests:
        print("no tests found in", build_dir, file=sys.stderr)
        return 2
    base_env = dict(os.environ)
    for k, v in preset_env(build_dir).items():
        base_env.setdefault(k, v)

    # Every test's runs spread over the whole check, so each binary meets
    # the others under load rather than only copies of itself.
    jobs = [(t, r) for r in range(1, a.runs + 1) for t in tests]
    random.Random(1).shuffle(jobs)
    log_dir = tempfile.mkdtemp(prefix="brimo-repeat-")
    results = Results(log_dir)
    stop = threading.Event()
    total = len(jobs)
    print(f"{len(tests)} tests x {a.runs} runs, {a.jobs} at a time, build {build_dir}", flush=True)
    t0 = time.monotonic()

    def progress():
        while not finished.wait(30):
            with results.lock:
                nf = len(results.fails)
                print(f"[{time.monotonic() - t0:6.0f} s] {results.done}/{total} runs, {nf} tests failed so far",
                      flush=True)

    finished = threading.Event()
    threading.Thread(target=progress, daemon=True).start()

    def one(job):
        run_once(job[0], job[1], base_env, results, stop)
        if a.stop_on_failure and results.fails:
            stop.set()

    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        list(pool.map(one, jobs))
    finished.set()

    print(f"\n{results.done} runs in {time.monotonic() - t0:.0f} s")
    for t in tests:
        n = t["name"]
        if results.skips[n]:
            print(f"  {n}: skipped in {results.skips[n]} of {results.runs[n]} runs")
    if not results.fails:
        print("no failures")
        shutil.rmtree(log_dir, ignore_errors=True)
        return 0
    print(f"\nFAILED ({len(results.fails)} tests); every failed run's output is in {log_dir}")
    for t in tests:
        n = t["name"]
        if n not in results.fails:
            continue
        run, status, out, path = results.first[n]
        print(f"\n=== {n}: failed {results.fails[n]} of {results.runs[n]} runs; first: run {run}, {status}")
        lines = out.splitlines()
        if len(lines) > a.lines:
            print(f"... ({len(lines) - a.lines} lines before, see {path})")
            lines = lines[-a.lines:]
        print("\n".join(lines))
    return 1


if __name__ == "__main__":
    sys.exit(main())
