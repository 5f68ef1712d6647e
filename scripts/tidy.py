#!/usr/bin/python3
"""clang-tidy (.clang-tidy) over our own translation units, any finding an error.

  scripts/tidy.py [--build DIR] [--base REV] [--jobs N] [--regex RE]

Without --base every translation unit of ours in DIR/compile_commands.json is
checked. With --base only what changed since REV: a changed source, and for a
changed header one source that includes it (its own .cpp when there is one).
A change of whitespace alone is no change. A unit that passed is remembered by
the hash of its text, the texts it includes, its flags and the checks, so an
unchanged unit is not checked again (cache: BRIMO_TIDY_CACHE, else beside
ccache's).
"""
import argparse
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OURS = re.compile(r"^(core|desktop|testing|bench)/")
TIDY = "clang-tidy-16"


def rel(path, build):
    p = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
    return os.path.relpath(p, ROOT)


def ours(r):
    return OURS.match(r) and "/third_party/" not in r and not r.startswith("..")


def units(build):
    """Our sources in the compile database, each once."""
    seen = {}
    for e in json.load(open(os.path.join(build, "compile_commands.json"))):
        r = rel(os.path.join(e["directory"], e["file"]), build)
        if ours(r) and r not in seen:
            seen[r] = e
    return seen


def deps(build):
    """source -> the files it includes (from ninja's dependency log)."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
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


def key(unit, entry, dep, config):
    h = hashlib.sha256()
    h.update(config)
    # Paths relative to the checkout and text without whitespace, so that
    # another clone or a formatting pass finds the same key.
    command = entry.get("command", " ".join(entry.get("arguments", [])))
    h.update(command.replace(ROOT, "<root>").encode())
    rooted = lambda f: f.replace(ROOT, "<root>")
    for f in [os.path.join(ROOT, unit)] + sorted(dep.get(unit, ()), key=rooted):
        h.update(rooted(f).encode())
        h.update(digest(f))
    return h.hexdigest()


_digests = {}


def digest(path):
    if path not in _digests:
        try:
            _digests[path] = hashlib.sha256(squeezed(open(path, "rb").read())).digest()
        except OSError:
            _digests[path] = b"<gone>"
    return _digests[path]


def cache_dir():
    d = os.environ.get("BRIMO_TIDY_CACHE")
    if not d:
        try:
            base = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True).stdout.strip()
        except OSError:
            base = ""
        d = os.path.join(base or os.path.expanduser("~/.cache"), "brimo-tidy")
    os.makedirs(d, exist_ok=True)
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--base")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--regex", default="")
    a = ap.parse_args()

    all_units = units(a.build)
    dep = deps(a.build)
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
    config = b"".join(open(f, "rb").read() for f in sorted(set(
        glob.glob(os.path.join(ROOT, "**", ".clang-tidy"), recursive=True) + [os.path.join(ROOT, ".clang-tidy")]))
        if "/third_party/" not in f and "/build" not in f)
    config += subprocess.run([TIDY, "--version"], capture_output=True).stdout
    cache = cache_dir()
    keys = {u: key(u, all_units[u], dep, config) for u in todo}
    run = [u for u in todo if not os.path.exists(os.path.join(cache, keys[u]))]
    print(f"tidy ({scope}): {len(todo)} units, {len(todo) - len(run)} unchanged since they passed", flush=True)

    ours_headers = "^" + re.escape(ROOT) + "/(core|desktop|testing|bench)/"

    def check(u):
        # Our headers only: the build folder's generated code (moc output a
        # source includes) also sits below a "/desktop/" path.
        p = subprocess.run([TIDY, "-p", a.build, "--quiet", "--warnings-as-errors=*", "--header-filter=" + ours_headers,
                            os.path.join(ROOT, u)], capture_output=True, text=True)
        if p.returncode == 0:
            open(os.path.join(cache, keys[u]), "w").close()
        return u, p

    failed = 0
    with ThreadPoolExecutor(max(1, a.jobs)) as pool:
        for u, p in pool.map(check, run):
            if p.returncode != 0:
                failed += 1
                lines = [l for l in p.stdout.splitlines() if l.strip()]
                print(f"--- {u}\n" + "\n".join(lines) + "\n" + p.stderr.strip(), flush=True)
    print(f"tidy: {failed} of {len(run)} checked units have findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
