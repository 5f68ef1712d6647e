#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset) and runs the exchange-text
# target for SECONDS (default 60), seeded from corpus-fuzz_exchange_text/.
# Usage: desktop/app/modules/network/lists/fuzz/run_fuzz.sh [SECONDS]
ROOT=$(cd "$(dirname "$0")/../../../../../.." && pwd)
exec "$ROOT/scripts/fuzz.sh" "${1:-60}" 'fuzz_exchange_text'
