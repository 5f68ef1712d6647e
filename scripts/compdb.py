"""The compile database read source by source. In a unity build CMake lists
the batches (CMakeFiles/<target>.dir/Unity/unity_*.cxx, each including a few
sources of the target) instead of the sources: a batch's sources are given
here one by one, each with the batch's command."""
import json
import os
import re
import shlex

UNITY = re.compile(r"/CMakeFiles/[^/]+\.dir/Unity/unity_[^/]*\.(cxx|c)$")


def arguments(entry):
    return list(entry["arguments"]) if "arguments" in entry else shlex.split(entry["command"])


def unity_members(path):
    """The sources a batch includes (absolute), in its order."""
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return []
    return [os.path.normpath(os.path.join(os.path.dirname(path), m))
            for m in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M)]


def sources(build):
    """(source, batch or None, entry) for every source in the database, in its
    order; the entry has "arguments" and "file" naming the source itself.
    Paths are absolute."""
    out = []
    for e in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        batch = path if UNITY.search(path) else None
        args = arguments(e)
        for src in unity_members(path) if batch else [path]:
            a = [src if os.path.normpath(os.path.join(e["directory"], x)) == path else x for x in args]
            out.append((src, batch, {"directory": e["directory"], "file": src, "arguments": a}))
    return out
