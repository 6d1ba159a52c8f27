#!/usr/bin/env bash
# The cost of the daemon's passes: runs the real daemon in the namespace harness on
# a fabricated host with N bcache devices (each with a write-through disk and one
# BlueStore OSD), the switch on or off, and prints for steady passes and for a pass
# that rebuilds the OSD records the system calls (strace -f -c over whole passes),
# CPU time, peak resident memory, open descriptors and pvs processes. The OSDs are
# the packages' on a host without /var/lib/rook, Rook's, or known by their LVM tags
# alone (empty directories, tagged volumes). Needs root.
#
#   sudo bash scripts/pass-cost.sh N [on|off [packaged|rook|tags]]     (default: off packaged)
set -euo pipefail
cd "$(dirname "$0")/.."
devices=${1:?usage: pass-cost.sh N [on|off]}
switch=${2:-off}
layout=${3:-packaged}
bash scripts/deps.sh
build=${VASKOR_PASS_COST_BUILD:-build/pass-cost}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_pass_cost >/dev/null
exec "$build/tests/system/vaskor_pass_cost" "$devices" "$switch" 3 "$layout"
