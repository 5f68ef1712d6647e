#!/bin/sh
# Builds every libFuzzer target (the "fuzz" preset: clang, ASan + UBSan) and
# runs each for SECONDS (default 60). A crash fails the run and leaves its
# input beside the target in build-fuzz/.
# Usage: scripts/fuzz.sh [SECONDS] [NAME-REGEX]
set -e
cd "$(dirname "$0")/.."
SECS=${1:-60}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset fuzz -DBRIMO_FUZZ_SECONDS="$SECS" >/dev/null
cmake --build --preset fuzz
if [ -n "$2" ]; then
  ctest --preset fuzz -R "$2"
else
  ctest --preset fuzz
fi
