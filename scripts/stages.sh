#!/usr/bin/env bash
# Runs the stages of `make test` in order and prints the wall time of each at
# the end, also when one fails (the run stops there). Beside it, the CPU time
# (user + system of everything the stage ran): on a loaded or a small machine
# the wall time says little, the CPU time tells how long two cores would take.
#   scripts/stages.sh NAME COMMAND [NAME COMMAND ...]
set -uo pipefail
names=()
secs=()
cpus=()
disk=()
failed=""
# Free disk after each stage: four build trees and the compiler cache are
# large, and a full disk shows up as a failing link far from its cause.
free_disk() { df -Pk . | awk 'NR == 2 { printf "%.1f GB free", $4 / 1048576 }'; }
# User + system seconds of the finished children so far, from bash's `times`.
# It must run in this shell: in a $(...) subshell it counts that one's children.
cpu_file=$(mktemp)
children_cpu() {
  times >"$cpu_file"
  awk 'NR == 2 {
    n = split($1 " " $2, t, " ")
    s = 0
    for (i = 1; i <= n; i++) { split(t[i], ms, "m"); s += ms[1] * 60 + ms[2] }
    printf "%d", s }' "$cpu_file" >"$cpu_file.s"
  cpu_now=$(cat "$cpu_file.s")
}
summary() {
  local total=0 i
  echo
  echo "stage times (wall, and CPU = user + system):"
  local cpu_total=0
  for i in "${!names[@]}"; do
    printf '  %-14s %4dm%02ds  cpu %4dm%02ds  %s\n' "${names[$i]}" $((secs[i] / 60)) $((secs[i] % 60)) \
      $((cpus[i] / 60)) $((cpus[i] % 60)) "${disk[$i]}"
    total=$((total + secs[i]))
    cpu_total=$((cpu_total + cpus[i]))
  done
  printf '  %-14s %4dm%02ds  cpu %4dm%02ds%s\n' total $((total / 60)) $((total % 60)) \
    $((cpu_total / 60)) $((cpu_total % 60)) "${failed:+  (stopped: $failed failed)}"
}
trap 'summary; rm -f "$cpu_file" "$cpu_file.s"' EXIT
while [ $# -ge 2 ]; do
  name=$1 cmd=$2
  shift 2
  start=$(date +%s)
  children_cpu
  cpu0=$cpu_now
  bash -c "$cmd"
  rc=$?
  names+=("$name")
  secs+=($(($(date +%s) - start)))
  children_cpu
  cpus+=($((cpu_now - cpu0)))
  disk+=("$(free_disk)")
  if [ $rc -ne 0 ]; then
    failed=$name
    exit $rc
  fi
done
