#!/usr/bin/env bash
# Starts BrimoVPN from the installed layout in build/dist: the desktop client,
# which starts the core itself. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/dist/desktop
if [ ! -x "$program" ]; then
  echo "build/dist/desktop is missing: run 'make build' first" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
  fi
  export QT_QPA_PLATFORM=offscreen
fi
exec "$program" "$@"
