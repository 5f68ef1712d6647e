#!/usr/bin/env bash
# Renders the client's main screens in real windows on a private Xvfb display
# (zh_TW, zh_CN, en_US, ru_RU) into build/screenshots: the splash walking and
# failed, the boot error screen, the title bar states, the restart dialog, the
# tray icon and menu (on a real tray), the home page states and the home page
# connected through the real core, the account pages (sign-in, registration,
# settings, user info, account, store), the network page and its editors, the
# redeem centre and the order history. Each shot is checked for an empty
# capture, cut or overflowing text and untranslated keys, and each screen for
# texts left in the earlier language after a language switch.
# Then the notice pop-up's looks, banner, bell and centre (en_US, saved only).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRIMO_BUILD_DIR:-build}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "$build is not configured: run 'make build' first" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure \
  -R '^(dt_splash_screens_test|dt_tray_xvfb_test|dt_home_screens_test|dt_ui_test|dt_connect_gui_test|dt_account_screens_test_[0-9]+|dt_account_pages_screens_test_[0-9]+|dt_network_screens_test_[0-9]+)$'
# The notice pieces on the same kind of display (their ctest run is offscreen).
shots="$(cd "$build" && pwd)/screenshots"
BRIMO_SCREENSHOT_DIR="$shots" /usr/bin/python3 desktop/app/ui/tests/xvfb_run.py \
  "$build/desktop/app/modules/notice/dt_notice_qml_test"
echo "screenshots in $build/screenshots:"
ls "$build/screenshots"
