#!/usr/bin/env bash
# Builds the daemon and runs its main job on a simulated host: a private mount and
# PID namespace with fabricated bcache devices, backing disks (SCSI, SATA, SAS
# models), OSD directories, LVM and switch file, for three passes; then prints the
# daemon's log, what each disk received and the tuning records. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/demo --target vaskor_cache vaskor_nsrun vaskor_standin vaskor_demo_host
exec build/demo/tests/system/vaskor_demo_host
