#!/usr/bin/python3
"""clang-tidy (.clang-tidy) over our own translation units, any finding an error.

  scripts/tidy.py [--build DIR] [--base REV] [--jobs N] [--regex RE]

Without --base every translation unit of ours in DIR/compile_commands.json is
checked. With --base only what changed since REV: a changed source, and for a
changed header one source that includes it (its own .cpp when there is one).
A change of whitespace alone is no change. In a unity build the database
lists the batches (unity_N_cxx.cxx): each source in a batch is checked on its
own, with the batch's flags.

A unit that passed is remembered (a finding never is): the key hashes the
clang-tidy version, the .clang-tidy files, the unit's compile command without
its output paths, and its preprocessed text with comments, which holds every
header it reads and every NOLINT. Paths below the checkout count relative to
it, so another clone hits the same entries. The cache is BRIMO_TIDY_CACHE,
else ~/.cache/brimo-tidy; a run given a compiler cache of its own (CCACHE_DIR,
as CI or a cold measurement) gets one of its own beside it, CCACHE_DIR-tidy.
It keeps the BRIMO_TIDY_CACHE_ENTRIES (20000) last used entries.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import compdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OURS = re.compile(r"^(core|desktop|testing|bench)/")
TIDY = "clang-tidy-16"
PREPROCESSOR = {"c": "clang-16", "c++": "clang++-16"}
# Bump when what a key covers changes.
KEY_FORMAT = b"brimo-tidy 2\n"


def rel(path, build):
    p = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
    return os.path.relpath(p, ROOT)


def ours(r):
    return OURS.match(r) and "/third_party/" not in r and not r.startswith("..")


def units(build):
    """Our sources in the compile database, each once: source -> entry, and
    unity batch -> its sources."""
    seen, batches = {}, {}
    for src, batch, entry in compdb.sources(build):
        r = rel(src, build)
        if batch:
            batches.setdefault(rel(batch, build), []).append(r)
        if ours(r) and r not in seen:
            seen[r] = entry
    return seen, batches


def deps(build, batches):
    """source -> the files it includes (from ninja's dependency log); a batch's
    includes count for each of its sources."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    except OSError:
        out = ""
    result, cur = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            cur = None
            continue
        f = line.strip()
        if not f:
            continue
        if cur is None:  # the first entry of an object is its source
            cur = rel(f, build)
            result.setdefault(cur, set())
        else:
            result[cur].add(os.path.normpath(f if os.path.isabs(f) else os.path.join(build, f)))
    for b, members in batches.items():
        for m in members:
            result.setdefault(m, set()).update(result.get(b, ()))
    return result


def squeezed(text):
    return re.sub(rb"\s+", b"", text)


def changed_since(base):
    names = subprocess.run(["git", "-C", ROOT, "diff", "--name-only", base, "--"],
                           capture_output=True, text=True, check=True).stdout.split()
    names += subprocess.run(["git", "-C", ROOT, "ls-files", "--others", "--exclude-standard"],
                            capture_output=True, text=True, check=True).stdout.split()
    out = []
    for n in names:
        path = os.path.join(ROOT, n)
        if not os.path.exists(path):
            continue
        old = subprocess.run(["git", "-C", ROOT, "show", f"{base}:{n}"], capture_output=True)
        if old.returncode != 0 or squeezed(old.stdout) != squeezed(open(path, "rb").read()):
            out.append(n)
    return out


def pick(all_units, dep, base):
    changed = changed_since(base)
    chosen = {c for c in changed if c in all_units}
    for h in changed:
        if not re.search(r"\.(h|hpp)$", h):
            continue
        absh = os.path.join(ROOT, h)
        users = sorted(u for u, d in dep.items() if absh in d and u in all_units)
        if not users or chosen & set(users):
            continue
        stem = os.path.splitext(h)[0]
        own = [u for u in users if os.path.splitext(u)[0] == stem]
        chosen.add((own or users)[0])
    return sorted(chosen)


def compile_only(entry):
    """The unit's command without the launcher and the outputs (object, dependency file)."""
    args = compdb.arguments(entry)
    if args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args = args[1:]
    out, skip = [], False
    for x in args:
        if skip:
            skip = False
        elif x in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif x not in ("-MD", "-MMD", "-c"):
            out.append(x)
    return out


def preprocess(entry):
    """The unit's text as clang-tidy's own compiler sees it (clang takes the
    branches for __clang__), with comments: NOLINT lives in them."""
    cmd = compile_only(entry)
    cmd[0] = PREPROCESSOR["c" if entry["file"].endswith(".c") else "c++"]
    return cmd + ["-Wno-unknown-warning-option", "-E", "-C", "-o", "-"]


def rooted(data):
    return data.replace(ROOT.encode(), b"<root>")


def key(entry, config):
    """None when the unit does not preprocess: it is then checked every time."""
    cmd = compile_only(entry)
    try:
        p = subprocess.run(preprocess(entry), cwd=entry["directory"], capture_output=True)
    except OSError:
        return None
    if p.returncode != 0:
        return None
    h = hashlib.sha256(KEY_FORMAT)
    h.update(config)
    h.update(rooted("\0".join(cmd).encode()) + b"\0")
    h.update(rooted(p.stdout))
    return h.hexdigest()


def cache_dir():
    d = os.environ.get("BRIMO_TIDY_CACHE")
    if not d:
        own = os.environ.get("CCACHE_DIR")
        d = own.rstrip("/") + "-tidy" if own else os.path.join(os.path.expanduser("~/.cache"), "brimo-tidy")
    os.makedirs(d, exist_ok=True)
    return d


def prune(cache, keep):
    """Drops the least recently used entries beyond `keep`."""
    entries = []
    with os.scandir(cache) as it:
        for e in it:
            if e.is_file() and re.fullmatch(r"[0-9a-f]{64}", e.name):
                entries.append((e.stat().st_mtime, e.path))
    entries.sort()
    for _, p in entries[:max(0, len(entries) - keep)]:
        try:
            os.remove(p)
        except OSError:
            pass


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=ROOT, help=argparse.SUPPRESS)  # the tests' own checkout
    ap.add_argument("--build")
    ap.add_argument("--base")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--regex", default="")
    a = ap.parse_args()
    ROOT = os.path.abspath(a.root)
    a.build = os.path.abspath(a.build or os.path.join(ROOT, "build"))

    all_units, batches = units(a.build)
    dep = deps(a.build, batches)
    if a.base and subprocess.run(["git", "-C", ROOT, "cat-file", "-e", a.base + "^{commit}"],
                                 capture_output=True).returncode != 0:
        print(f"tidy: {a.base} is not in this clone's history; checking every unit")
        a.base = None
    if a.base:
        todo = pick(all_units, dep, a.base)
        scope = f"changed since {a.base[:12]}"
    else:
        todo = sorted(all_units)
        scope = "all"
    todo = [u for u in todo if re.search(a.regex, u)]

    ours_headers = "^" + re.escape(ROOT) + "/(core|desktop|testing|bench)/"
    # The GCC-only flags of a GCC build (unity batches' -Wno-subobject-linkage)
    # are no finding.
    tidy_args = ["--quiet", "--warnings-as-errors=*", "--header-filter=" + ours_headers,
                 "--extra-arg=-Wno-unknown-warning-option"]
    configs = []
    for d, subdirs, files in os.walk(ROOT):
        r = os.path.relpath(d, ROOT)
        subdirs[:] = sorted(s for s in subdirs if not (s.startswith(".") or s == "third_party" or
                                                        (r == "." and s.startswith("build"))))
        if ".clang-tidy" in files:
            configs.append(os.path.join(d, ".clang-tidy"))
    config = b"".join(rooted(f.encode()) + b"\0" + open(f, "rb").read() for f in configs)
    config += subprocess.run([TIDY, "--version"], capture_output=True).stdout
    config += rooted("\0".join(tidy_args).encode())
    cache = cache_dir()
    with ThreadPoolExecutor(max(1, a.jobs)) as pool:
        keys = dict(zip(todo, pool.map(lambda u: key(all_units[u], config), todo)))
    run = []
    for u in todo:
        entry = keys[u] and os.path.join(cache, keys[u])
        if entry and os.path.exists(entry):
            os.utime(entry)  # last used: pruning keeps it
        else:
            run.append(u)
    print(f"tidy ({scope}): {len(todo)} units, {len(todo) - len(run)} unchanged since they passed", flush=True)

    # clang-tidy reads the sources' commands from a database of their own: in
    # a unity build the build's database names the batches only.
    dbdir = tempfile.mkdtemp(prefix="tidy-db-", dir=a.build)
    with open(os.path.join(dbdir, "compile_commands.json"), "w") as f:
        json.dump([all_units[u] for u in run], f)

    def check(u):
        # Our headers only: the build folder's generated code (moc output a
        # source includes) also sits below a "/desktop/" path.
        p = subprocess.run([TIDY, "-p", dbdir] + tidy_args + [os.path.join(ROOT, u)], capture_output=True, text=True)
        if p.returncode == 0 and keys[u]:
            with open(os.path.join(cache, keys[u]), "w") as f:
                f.write(u + "\n")
        return u, p

    failed = 0
    try:
        with ThreadPoolExecutor(max(1, a.jobs)) as pool:
            for u, p in pool.map(check, run):
                if p.returncode != 0:
                    failed += 1
                    lines = [l for l in p.stdout.splitlines() if l.strip()]
                    print(f"--- {u}\n" + "\n".join(lines) + "\n" + p.stderr.strip(), flush=True)
    finally:
        os.remove(os.path.join(dbdir, "compile_commands.json"))
        os.rmdir(dbdir)
    prune(cache, int(os.environ.get("BRIMO_TIDY_CACHE_ENTRIES", "20000")))
    print(f"tidy: {failed} of {len(run)} checked units have findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
