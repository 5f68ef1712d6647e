#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# SECONDS (default 60). Usage: core/cmd/tun/fuzz/run_fuzz.sh [SECONDS] [OUTDIR]
set -e
SECS=${1:-60}
OUT=${2:-/tmp/brimo-fuzz}
ROOT=$(cd "$(dirname "$0")/../../../.." && pwd)
CORE=$ROOT/core
mkdir -p "$OUT"
FLAGS="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I$CORE"
clang++ $FLAGS "$CORE/cmd/tun/fuzz/fuzz_ipv4_packet.cpp" "$CORE/pkg/utils/packet_info.cpp" -o "$OUT/fuzz_ipv4_packet"
clang++ $FLAGS "$CORE/cmd/tun/fuzz/fuzz_dns_query.cpp" "$CORE/pkg/utils/dns_filter.cpp" \
  "$CORE/pkg/settings/settings.cpp" $(pkg-config --cflags --libs re2) -lpthread -o "$OUT/fuzz_dns_query"
for t in fuzz_ipv4_packet fuzz_dns_query; do
  mkdir -p "$OUT/corpus-$t"
  "$OUT/$t" -max_total_time="$SECS" -max_len=1500 "$OUT/corpus-$t"
done
