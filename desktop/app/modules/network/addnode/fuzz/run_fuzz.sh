#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset) and runs the node
# parsers' targets for SECONDS (default 60) each, seeded from corpus-*/.
# Usage: desktop/app/modules/network/addnode/fuzz/run_fuzz.sh [SECONDS]
ROOT=$(cd "$(dirname "$0")/../../../../../.." && pwd)
exec "$ROOT/scripts/fuzz.sh" "${1:-60}" 'fuzz_node_text|fuzz_node_code|fuzz_clash_yaml'
