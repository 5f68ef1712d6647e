#!/bin/sh
# Builds the core readers' libFuzzer targets with clang (ASan + UBSan) from
# their sources, seeds each corpus and runs each target for SECONDS
# (default 60). Usage: core/fuzz/run_fuzz.sh [SECONDS] [OUTDIR] [TARGET...]
set -e
SECS=${1:-60}
OUT=${2:-/tmp/brimo-core-fuzz}
[ $# -gt 2 ] && shift 2 || set --
HERE=$(cd "$(dirname "$0")" && pwd)
CORE=$(cd "$HERE/.." && pwd)
mkdir -p "$OUT"
# compat/ first: see compat/source_location.
FLAGS="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$HERE/compat -I$CORE"
CRYPTO=$(pkg-config --libs libcrypto)
TARGETS=${*:-fuzz_doh_reply fuzz_share_link fuzz_speedtest_request fuzz_tunnel_frames}
for t in $TARGETS; do
  case $t in
  fuzz_doh_reply) SRC="$CORE/cmd/socks5tun/http_reply.cpp" LIBS="" ;;
  fuzz_share_link) SRC="$CORE/cmd/thirdparty/share_link.cpp $CORE/cmd/thirdparty/share_base64.cpp" LIBS="$CRYPTO" ;;
  fuzz_speedtest_request)
    SRC="$CORE/cmd/controller/speedtest.cpp $CORE/cmd/thirdparty/share_link.cpp $CORE/cmd/thirdparty/share_base64.cpp"
    SRC="$SRC $CORE/pkg/elog/elog.cpp $CORE/pkg/elog/flags.cpp $CORE/platform/ip.cpp" LIBS="$CRYPTO" ;;
  fuzz_tunnel_frames)
    SRC="$CORE/cmd/service/handshake.cpp $CORE/pkg/utils/frame_reader.cpp $CORE/pkg/packet/packet.cpp"
    SRC="$SRC $CORE/pkg/encry/gob.cpp $CORE/pkg/elog/elog.cpp $CORE/pkg/elog/flags.cpp" LIBS="$CRYPTO -lz" ;;
  *) echo "unknown target $t"; exit 2 ;;
  esac
  # shellcheck disable=SC2086
  clang++ $FLAGS "$HERE/$t.cpp" $SRC $LIBS -lpthread -o "$OUT/$t"
  mkdir -p "$OUT/corpus-$t"
  for s in "$HERE/seeds/$t"/*; do [ -f "$s" ] && cp "$s" "$OUT/corpus-$t/"; done
done
# Log lines of the code under test go to a home of their own.
export HOME="$OUT/home"
mkdir -p "$HOME"
for t in $TARGETS; do
  "$OUT/$t" -max_total_time="$SECS" -max_len=8192 -timeout=10 "$OUT/corpus-$t"
done
