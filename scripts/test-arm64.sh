#!/usr/bin/env bash
# The arm64 stage: cross-builds the daemon and its tests with Debian's aarch64 tool
# chain and runs the unit tests under qemu-user, which the tool-chain file names as
# the emulator (binfmt_misc need not be set up). The system tests stay with the
# native builds: their launcher execs the daemon, the shell and pvs, which user-mode
# emulation cannot do for foreign binaries without binfmt_misc, and the platform
# stand-in is preloaded into the host's shell as well, which an arm64 library cannot be.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS

echo "=== arm64 cross build (aarch64-linux-gnu-g++), unit tests under qemu-user"
cmake --no-warn-unused-cli -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_WERROR=ON
cmake --build build/arm64 -j "$jobs"
ctest --test-dir build/arm64 -L unit --output-on-failure -j "$jobs"
echo "=== arm64 stage passed in $((SECONDS - started)) s"
