#!/usr/bin/env bash
# Starts BrimoVPN from the installed layout in build/dist.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/dist/cmd/brimocore.exe -logToStderr
