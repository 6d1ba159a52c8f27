#!/usr/bin/env bash
# Wall time of `vaskor_cache --status` on simulated hosts of 36 and 128 bcache devices
# (with and without LVM), each run timed with the namespace launcher and compared
# with runs of --version through the same launcher. Needs root. Not part of the
# test command: timings are measured, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_status_timing
exec build/normal/tests/system/vaskor_status_timing "$@"  # device counts, e.g. 36 128
