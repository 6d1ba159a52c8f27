#!/usr/bin/env bash
# The whole test suite: unit and system tests in a normal build, then again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build that also runs the fuzzer.
# Needs root (the system tests run the daemon in private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "=== normal build (g++)"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_WERROR=ON -DVASKOR_BENCH=ON
cmake --build build/normal -j "$jobs"
ctest --test-dir build/normal --output-on-failure -j "$jobs"

echo "=== sanitizer build (clang, ASan + UBSan, fuzzing)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVASKOR_SANITIZE=ON -DVASKOR_FUZZ=ON -DVASKOR_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
bash scripts/test-arm64.sh
bash scripts/test-packages.sh

[ -n "${VASKOR_SKIP_VM:-}" ] || bash scripts/test-vm.sh  # real kernels under QEMU; VASKOR_SKIP_VM=1 leaves them out
# The package on a booted Debian system; VASKOR_SKIP_SYSVM=1 (or VASKOR_SKIP_VM=1) leaves it out.
[ -n "${VASKOR_SKIP_VM:-}" ] || [ -n "${VASKOR_SKIP_SYSVM:-}" ] || bash scripts/test-sysvm.sh
