#!/usr/bin/env bash
# What disks that do not answer cost the others: the real daemon in the namespace
# harness on fabricated hosts whose disk commands are given up at their time-out,
# with one and two drives that never answer MODE SELECT beside a healthy one (time
# to READY=1 and to the healthy disk switched off), and a write-through disk whose
# cache is on and whose first look times out (time to its switch-off). Needs root;
# takes a few minutes. Not part of the test command: timings are measured, never
# asserted.
#   usage: scripts/hung-disk-timing.sh [OTHER_PROGRAM]  (an older build, timed the same way)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_faults vaskor_hung_disk_timing >/dev/null
exec build/normal/tests/system/vaskor_hung_disk_timing "$@"
