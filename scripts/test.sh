#!/usr/bin/env bash
# The whole test suite: unit and system tests in a normal build, then again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build that also runs the fuzzer.
# Needs root (the system tests run the daemon in private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# Four tests per core: nearly every system test sleeps through the daemon's pauses.
# The few that keep a core busy (the fuzz runs, an endless listing) claim four slots.
slots=$((jobs * 4))

# The suite may run on a storage server: it must leave the daemon's log directory,
# /etc and /var/lib/ceph of the machine as they were. Listed after the dependencies,
# whose installation may change /etc, and compared once every stage has run.
mkdir -p build
bash scripts/host-listing.sh >build/host-before.txt

echo "=== normal build (g++)"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_WERROR=ON -DVASKOR_BENCH=ON
cmake --build build/normal -j "$jobs"
ctest --test-dir build/normal --output-on-failure -j "$slots"

echo "=== sanitizer build (clang, ASan + UBSan, fuzzing)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVASKOR_SANITIZE=ON -DVASKOR_FUZZ=ON -DVASKOR_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$slots"
echo "=== format and clang-tidy"
bash scripts/lint.sh
bash scripts/test-arm64.sh
bash scripts/test-packages.sh

[ -n "${VASKOR_SKIP_VM:-}" ] || bash scripts/test-vm.sh  # real kernels under QEMU; VASKOR_SKIP_VM=1 leaves them out
# The package on a booted Debian system, amd64 then arm64 (emulated); VASKOR_SYSVM_ARCHES="amd64"
# runs one, VASKOR_SKIP_SYSVM=1 (or VASKOR_SKIP_VM=1) leaves both out.
if [ -z "${VASKOR_SKIP_VM:-}" ] && [ -z "${VASKOR_SKIP_SYSVM:-}" ]; then
  for arch in ${VASKOR_SYSVM_ARCHES:-amd64 arm64}; do bash scripts/test-sysvm.sh "$arch"; done
fi
# Real Ceph OSDs made by ceph-volume on bcache; VASKOR_SKIP_CEPHVM=1 (or VASKOR_SKIP_VM=1) leaves it out.
[ -n "${VASKOR_SKIP_VM:-}" ] || [ -n "${VASKOR_SKIP_CEPHVM:-}" ] || bash scripts/test-cephvm.sh

echo "=== the host's /var/log/vaskor_cache, /etc, /var/lib/ceph, /var/lib/rook and metrics directory after the suite"
bash scripts/host-listing.sh >build/host-after.txt
if ! diff -u build/host-before.txt build/host-after.txt; then
  echo "test.sh: FAILED: the suite changed the host's files (listing above)" >&2
  exit 1
fi
echo "unchanged ($(wc -l <build/host-after.txt) entries and checksums)"
