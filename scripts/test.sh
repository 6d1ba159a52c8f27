#!/usr/bin/env bash
# The whole test suite: unit and system tests in a normal build, then again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build that also runs the fuzzer, the
# lint, the arm64 unit tests, the packages, and the VM stages.
# Needs root (the system tests run the daemon in private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, printed at the end whether the suite passed or stopped.
stage_name="dependencies" stage_start=0 stage_times=()
stage() {  # stage NAME: closes the stage before, prints NAME and opens it
  stage_times+=("$(printf '%3d:%02d  %s' $(((SECONDS - stage_start) / 60)) $(((SECONDS - stage_start) % 60)) "$stage_name")")
  stage_name=$1 stage_start=$SECONDS
  [ -z "$1" ] || echo "=== $1"
}
stage_summary() {
  local status=$1
  ((status == 0)) || stage_name+=" (stopped here, status $status)"
  stage ""
  echo "=== time of each stage (min:s)"
  printf '%s\n' "${stage_times[@]}"
  printf '%3d:%02d  in all\n' $((SECONDS / 60)) $((SECONDS % 60))
}
stop_images() { [ -z "${images_pid:-}" ] || kill -- "-$images_pid" 2> /dev/null || true; }
trap 'status=$?; stop_images; stage_summary $status' EXIT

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

# Which VM stages run: real kernels under QEMU, the package on a booted Debian system
# (amd64 then arm64, emulated) and real Ceph OSDs made by ceph-volume on bcache.
# VASKOR_SKIP_VM=1 leaves them all out; VASKOR_SKIP_SYSVM=1 the booted system,
# VASKOR_SYSVM_ARCHES="amd64" runs it on one architecture; VASKOR_SKIP_CEPHVM=1 the Ceph VM.
kernel_vms= sysvm_arches= cephvm=
if [ -z "${VASKOR_SKIP_VM:-}" ]; then
  kernel_vms=1
  [ -n "${VASKOR_SKIP_SYSVM:-}" ] || sysvm_arches=${VASKOR_SYSVM_ARCHES:-amd64 arm64}
  [ -n "${VASKOR_SKIP_CEPHVM:-}" ] || cephvm=1
fi

# Their Debian images (mmdebstrap: downloads and package scripts) are made in the
# background from here on, at the lowest CPU and I/O priority, so that they take only
# what the builds and the mostly sleeping tests leave idle. They run in a session of
# their own, ended with the suite if it stops early.
images_pid=
if [ -n "$sysvm_arches$cephvm" ]; then
  setsid bash -c 'set -euo pipefail
    renice -n 19 -p $$ > /dev/null || true
    ionice -c 3 -p $$ || true
    for arch in $1; do bash scripts/test-sysvm.sh image "$arch"; done
    [ -z "$2" ] || bash scripts/test-cephvm.sh image' images "$sysvm_arches" "$cephvm" \
    > build/vm-images.log 2>&1 < /dev/null &
  images_pid=$!
fi

stage "normal build (g++): unit and system tests"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_WERROR=ON -DVASKOR_BENCH=ON
cmake --build build/normal -j "$jobs"
ctest --test-dir build/normal --output-on-failure -j "$slots"

stage "sanitizer build (clang, ASan + UBSan): tests and fuzzers"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVASKOR_SANITIZE=ON -DVASKOR_FUZZ=ON -DVASKOR_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$slots"
stage "format and clang-tidy"
bash scripts/lint.sh
stage "arm64 build, unit tests under qemu-user"
bash scripts/test-arm64.sh
stage "packages"
bash scripts/test-packages.sh

if [ -n "$kernel_vms" ]; then
  stage "kernel VMs"
  bash scripts/test-vm.sh
fi
if [ -n "$images_pid" ]; then
  stage "the rest of the VM images (made in the background since the start)"
  images_status=0
  wait "$images_pid" || images_status=$?
  images_pid=
  cat build/vm-images.log
  if ((images_status != 0)); then
    echo "test.sh: FAILED: the VM images could not be made (status $images_status; log above)" >&2
    exit 1
  fi
fi
for arch in $sysvm_arches; do
  stage "booted system, $arch"
  bash scripts/test-sysvm.sh "$arch"
done
if [ -n "$cephvm" ]; then
  stage "Ceph VM"
  bash scripts/test-cephvm.sh
fi

stage "the host's /var/log/vaskor_cache, /etc, /var/lib/ceph, /var/lib/rook, MicroCeph's OSD root and metrics files after the suite"
bash scripts/host-listing.sh >build/host-after.txt
if ! diff -u build/host-before.txt build/host-after.txt; then
  echo "test.sh: FAILED: the suite changed the host's files (listing above)" >&2
  exit 1
fi
echo "unchanged ($(wc -l <build/host-after.txt) entries and checksums)"
