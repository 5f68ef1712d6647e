#!/bin/sh
# Builds the exchange-text libFuzzer target with clang (ASan + UBSan), seeds
# its corpus with rule and DNS texts and runs it for SECONDS (default 60).
# Usage: desktop/app/modules/network/lists/fuzz/run_fuzz.sh [SECONDS] [OUTDIR]
set -e
SECS=${1:-60}
OUT=${2:-/tmp/brimo-lists-fuzz-$$}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../../../../.." && pwd)
DESK=$ROOT/desktop
mkdir -p "$OUT/corpus"
FLAGS="-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -I$DESK $(pkg-config --cflags Qt6Core Qt6Network)"
clang++ $FLAGS "$HERE/fuzz_exchange_text.cpp" "$DESK/app/modules/network/lists/ListTexts.cpp" \
  $(pkg-config --libs Qt6Core Qt6Network) -lpthread -o "$OUT/fuzz_exchange_text"
i=0
for s in 'Rules:eyJuYW1lIjoiYSIsImRlZiI6MCwiZm9yd2FyZElwIjpbIjEuMi4zLjQvMzIiXX0=' \
  '{"name":"r","def":9998,"forwardDomain":["*.example.com"],"letgoIp":["10.0.0.0-10.0.0.9"]}' \
  'Dns:eyJuYW1lIjoiZCIsImlwIjoiMS4xLjEuMSIsImhvc3QiOiIxLjIuMy40IGEuZXhhbXBsZSIsInVybCI6IiJ9' \
  '{"name":"d","ip":"8.8.8.8","host":"1.2.3.4 a.example,b.example","url":"https://lists.example/ads.txt"}'; do
  i=$((i + 1))
  printf '%s' "$s" > "$OUT/corpus/seed$i"
done
"$OUT/fuzz_exchange_text" -max_total_time="$SECS" -max_len=4096 -timeout=10 "$OUT/corpus"
