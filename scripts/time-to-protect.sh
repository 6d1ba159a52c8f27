#!/usr/bin/env bash
# How long disks stay unprotected: runs the real daemon in the namespace harness on a
# fabricated host of N bcache devices (each with a write-back disk and one BlueStore
# OSD on LVM, its database elsewhere; every pvs run also starts the machine's LVM
# tool) and prints the time from the daemon's start to the last disk switched off,
# and from an OSD's activation while it runs to that disk switched off at three
# phases of the pause, with the pvs runs per rebuild; then a table row per N.
# Needs root. Not part of the test command: timings are measured, never asserted.
#
#   sudo bash scripts/time-to-protect.sh [N...]        (default: 1 36 128)
#   VASKOR_TTP_REPETITIONS=R                             repetitions of each figure (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || set -- 1 36 128
repetitions=${VASKOR_TTP_REPETITIONS:-3}
if ! { [ -x /usr/sbin/pvs ] || [ -x /sbin/pvs ]; } || ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  bash scripts/deps.sh
fi
build=${VASKOR_TTP_BUILD:-build/time-to-protect}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_time_to_protect >/dev/null
rows=()
for n in "$@"; do
  out="$build/time-to-protect-$n.txt"
  "$build/tests/system/vaskor_time_to_protect" "$n" "$repetitions" | tee "$out"
  rows+=("$(grep '^| ' "$out")")
  echo
done
echo "median / max of $repetitions; activation at 0.05 s, 2.5 s and 4.9 s after the end of a pass"
echo
echo "| bcache devices | start to the last disk switched off | activation right after a pass | mid-pause | just before the next pass | pvs runs per rebuild |"
echo "|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
