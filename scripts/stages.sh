#!/usr/bin/env bash
# Runs the stages of `make test` in order and prints the wall time of each at
# the end, also when one fails (the run stops there).
#   scripts/stages.sh NAME COMMAND [NAME COMMAND ...]
set -uo pipefail
names=()
secs=()
disk=()
failed=""
# Free disk after each stage: four build trees and the compiler cache are
# large, and a full disk shows up as a failing link far from its cause.
free_disk() { df -Pk . | awk 'NR == 2 { printf "%.1f GB free", $4 / 1048576 }'; }
summary() {
  local total=0 i
  echo
  echo "stage times (wall):"
  for i in "${!names[@]}"; do
    printf '  %-14s %4dm%02ds  %s\n' "${names[$i]}" $((secs[i] / 60)) $((secs[i] % 60)) "${disk[$i]}"
    total=$((total + secs[i]))
  done
  printf '  %-14s %4dm%02ds%s\n' total $((total / 60)) $((total % 60)) "${failed:+  (stopped: $failed failed)}"
}
trap summary EXIT
while [ $# -ge 2 ]; do
  name=$1 cmd=$2
  shift 2
  start=$(date +%s)
  bash -c "$cmd"
  rc=$?
  names+=("$name")
  secs+=($(($(date +%s) - start)))
  disk+=("$(free_disk)")
  if [ $rc -ne 0 ]; then
    failed=$name
    exit $rc
  fi
done
