#!/bin/sh
# Builds the node parsers' libFuzzer targets with clang (ASan + UBSan) against
# the client libraries of a build tree, seeds each corpus with real inputs
# and runs each target for SECONDS (default 60).
# Usage: desktop/app/modules/network/addnode/fuzz/run_fuzz.sh [SECONDS] [OUTDIR] [BUILDDIR]
set -e
SECS=${1:-60}
OUT=${2:-/tmp/brimo-node-fuzz-$$}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../../../../.." && pwd)
BUILD=${3:-$ROOT/build}
DESK=$ROOT/desktop
SRC=$DESK/app/modules/network/addnode
mkdir -p "$OUT"
LIBS="$BUILD/desktop/app/utils/encrtpt/libdt_encrtpt.a $BUILD/desktop/app/utils/encrtpt/libdt_cipher.a \
  $BUILD/desktop/app/utils/log/libdt_log.a \
  $BUILD/desktop/app/config/libdt_conf.a $BUILD/desktop/platform/libdt_platform.a"
for l in $LIBS; do [ -f "$l" ] || { echo "build the tree first (missing $l)"; exit 2; }; done
FLAGS="-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -I$DESK $(pkg-config --cflags Qt6Core Qt6Network)"
PARSE="$SRC/NodeRecord.cpp $SRC/LinkParsers.cpp $SRC/ClashYaml.cpp $SRC/Subscription.cpp"
for t in fuzz_node_text fuzz_node_code fuzz_clash_yaml; do
  clang++ $FLAGS "$HERE/$t.cpp" $PARSE $LIBS $(pkg-config --libs Qt6Core Qt6Network Qt6Gui libcrypto) -lpthread -o "$OUT/$t"
done
# Seeds: the link kinds and Clash shapes of the tests.
mkdir -p "$OUT/corpus-fuzz_node_text" "$OUT/corpus-fuzz_node_code" "$OUT/corpus-fuzz_clash_yaml"
i=0
for s in "vless://id@[2001:db8::1]:443?security=reality&pbk=K#%F0%9F%87%AD" "trojan://p%40ss@t.example:443#T" \
  "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#E" "ss://YmYtY2ZiOnRlc3RAMTkyLjE2OC4xMDAuMTo4ODg4#e" \
  "vmess://eyJ2IjoiMiIsImFkZCI6ImgiLCJwb3J0IjoiNDQzIiwiaWQiOiJpIn0" "socks5h://u:p@[::1]:1080" \
  "sub://aHR0cHM6Ly9zdWIuZXhhbXBsZS94" "{\"ip\":\"1.2.3.4\",\"port\":443,\"endpoint\":\"wss://x\"}"; do
  i=$((i + 1))
  printf '%s' "$s" > "$OUT/corpus-fuzz_node_text/seed$i"
  printf '%s' "$s" > "$OUT/corpus-fuzz_node_code/seed$i"
done
printf 'proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: c, password: "p#1", ws-opts: {headers: {Host: h}}}\n  - name: b\n    type: vless\n    reality-opts:\n      public-key: k\n' \
  > "$OUT/corpus-fuzz_clash_yaml/seed1"
export BRIMO_APPDATA_DIR="$OUT/appdata" HOME="$OUT/home"
for t in fuzz_node_text fuzz_node_code fuzz_clash_yaml; do
  "$OUT/$t" -max_total_time="$SECS" -max_len=4096 -timeout=10 "$OUT/corpus-$t"
done
