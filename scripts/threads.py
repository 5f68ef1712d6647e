#!/usr/bin/python3
"""The core's thread rules, checked.

  scripts/threads.py [--build DIR] [--jobs N]

1. Owners: a thread is a joined member or counted by utils::WaitGroup
   (core/pkg/lifecycle/wait_group.h), the one place that detaches. A `.detach()`
   anywhere else in core/ fails, except the sites listed in
   scripts/threads-detached.txt ("<file> <count>"), which are still to move
   to an owner: a file may not gain one, and a listed count that is too high
   fails too, so the list only shrinks.
2. Locks: every unit of the core that includes base/mutex.h (itself or
   through our headers) is compiled by clang++-16 with -Wthread-safety as an
   error (syntax only; the build itself stays GCC), with the flags of
   DIR/compile_commands.json.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import compdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OWNER = "core/pkg/lifecycle/wait_group.h"
LISTED = os.path.join(ROOT, "scripts", "threads-detached.txt")
CLANG = "clang++-16"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def detach_sites():
    out = subprocess.run(["git", "grep", "--untracked", "-n", r"\.detach()", "--", "core"], cwd=ROOT, capture_output=True,
                         text=True).stdout
    sites = {}
    for line in out.splitlines():
        f = line.split(":", 1)[0]
        if f != OWNER:
            sites.setdefault(f, []).append(line)
    return sites


def listed():
    allowed = {}
    if os.path.exists(LISTED):
        for line in open(LISTED):
            line = line.split("#", 1)[0].split()
            if len(line) == 2:
                allowed[line[0]] = int(line[1])
    return allowed


def check_owners():
    sites, allowed, bad = detach_sites(), listed(), []
    for f, lines in sorted(sites.items()):
        if len(lines) > allowed.get(f, 0):
            bad.append(f"{f}: {len(lines)} detached thread(s), {allowed.get(f, 0)} allowed; give the "
                       "thread an owner (a joined member or utils::WaitGroup):\n  " + "\n  ".join(lines))
    for f, n in sorted(allowed.items()):
        have = len(sites.get(f, []))
        if have < n:
            bad.append(f"{f}: {n} listed in scripts/threads-detached.txt, {have} left: lower the count")
    return bad


def includes_mutex(path, seen):
    if path in seen:
        return seen[path]
    seen[path] = False
    try:
        text = open(os.path.join(ROOT, path), errors="replace").read()
    except OSError:
        return False
    for inc in INCLUDE.findall(text):
        if inc == "base/mutex.h" or includes_mutex(os.path.join("core", inc), seen):
            seen[path] = True
            break
    return seen[path]


def clang_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [CLANG], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-W") or a.startswith("-f") and "sanitize" in a:
            continue
        out.append(a)
    return out + ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]


def check_locks(build, jobs):
    db = os.path.join(build, "compile_commands.json")
    if not os.path.exists(db):
        return [f"{db} missing: configure the build first"]
    seen, todo, done = {}, [], set()
    for src, _, e in compdb.sources(build):
        f = os.path.relpath(src, ROOT)
        if f.startswith("core/") and f not in done and includes_mutex(f, seen):
            done.add(f)
            todo.append((f, e))
    if not todo:
        return ["no unit of the core includes base/mutex.h: nothing was checked"]

    def run(item):
        f, e = item
        r = subprocess.run(clang_command(e), cwd=e["directory"], capture_output=True, text=True)
        return f, r.returncode, r.stderr

    bad = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for f, rc, err in pool.map(run, todo):
            if rc != 0:
                bad.append(f"{f}: lock rules broken\n{err}")
    print(f"threads: lock rules hold in {len(todo)} unit(s)")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    bad = check_owners()
    if not bad:
        print("threads: every detached thread is counted by its owner or listed")
    bad += check_locks(a.build, a.jobs)
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
