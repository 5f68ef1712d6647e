#!/bin/sh
# clang-format (.clang-format) over our own C and C++ files.
# scripts/format.sh        : fails when a file is not laid out as .clang-format says
# scripts/format.sh --fix  : lays them out
set -e
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | grep -E '^(core|desktop|testing|bench)/' | grep -v '/third_party/')
if [ "$1" = "--fix" ]; then
  echo "$files" | xargs -P "$(nproc)" -n 20 clang-format-16 -i
else
  echo "$files" | xargs -P "$(nproc)" -n 20 clang-format-16 --dry-run -Werror
  echo "format: $(echo "$files" | wc -l) files as .clang-format lays them out"
fi
