#!/usr/bin/env bash
# What changes that concern no OSD cost the daemon: runs the real daemon in the
# namespace harness on a fabricated host of N bcache devices and prints, for a spell
# idle and a spell of each kind of churn (a file written in /var/lib/ceph/tmp, a
# tmpfs mounted and unmounted outside the OSD roots, a non-bcache node in /dev, one
# change every 40 ms), the passes made, the daemon's CPU share and its log growth.
# Needs root. Not part of the test command: costs are measured, never asserted.
#
#   sudo bash scripts/churn-cost.sh [N [SECONDS]]      (default: 36 devices, 20 s)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${VASKOR_CHURN_COST_BUILD:-build/churn-cost}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_churn_cost >/dev/null
exec "$build/tests/system/vaskor_churn_cost" "${1:-36}" "${2:-20}"
