#!/usr/bin/env bash
# The wait at an OSD's start: its wall time with an LVM listing that is quick, takes
# 29 s or never answers (on a simulated host, the 30 s of the drop-in), and the
# time that the drop-in's one process takes for a unit that runs no OSD (100 runs of
# it as the service manager starts it, for a containerised mon). Needs root. Not
# part of the test command: timings are measured, never asserted.
#   usage: scripts/wait-timing.sh [OTHER_PROGRAM]  (an older build, timed the same way)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_wait_timing >/dev/null
build/normal/tests/system/vaskor_wait_timing "$@"
program=$(realpath build/normal/vaskor_cache)
unit=ceph-3f2b8c1d-7a4e-4c59-b0d6-1e9a2f7c5b83@mon.a.service
start=$(date +%s%N)
for _ in $(seq 100); do "$program" --status --unit "$unit" --wait 30; done
end=$(date +%s%N)
echo "the drop-in's process for $unit: $(( (end - start) / 100000 )) us per run (100 runs)"
# The same loop with a program that does nothing: what starting any process costs.
start=$(date +%s%N)
for _ in $(seq 100); do /bin/true; done
end=$(date +%s%N)
echo "/bin/true, for comparison: $(( (end - start) / 100000 )) us per run (100 runs)"
