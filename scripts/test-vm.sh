#!/usr/bin/env bash
# The daemon against real kernels: Debian's own amd64 and arm64 kernels boot under
# QEMU (KVM when it works, else TCG) with real virtio-scsi and AHCI SATA disks,
# bcache, LVM and OSD directories, and tests/vm/scenario.sh checks what the daemon
# did (see tests/vm/). Each VM's serial console is kept in
# build/vm/<arch>/scenario.console; the exit status is 0 only when every
# scenario passed. Needs root for the installation step only.
#   VASKOR_VM_ARCHES="amd64"   only these architectures (default: amd64 arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
arches=${VASKOR_VM_ARCHES:-amd64 arm64}
jobs=${VASKOR_JOBS:-4}

bash tests/vm/install.sh $arches

status=0
summary=()
for arch in $arches; do
  echo "=== VM scenario on $arch"
  # The tree the packaging stage builds the same program in (same settings), so that
  # the test command compiles it once; run alone, this configures it itself.
  build=build/package-$arch
  if [ "$arch" = arm64 ]; then
    cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF \
      -DVASKOR_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake > /dev/null
  else
    cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF \
      -DVASKOR_WERROR=ON > /dev/null
  fi
  cmake --build "$build" -j "$jobs" --target vaskor_cache | tail -n 1
  out=build/vm/$arch
  bash tests/vm/build-initramfs.sh "$arch" "$build/vaskor_cache" tests/vm/scenario.sh "$out"
  mkdir -p "$out/disks"
  console=$(realpath "$out")/scenario.console
  start=$(date +%s)
  set +e
  bash tests/vm/run-vm.sh -l "$console" -t 420 \
    -d "scsi:$out/disks/scsi0.img:128M" -d "sata:$out/disks/sata0.img:64M" -d "scsi:$out/disks/scsi1.img:64M" \
    -d "scsi:$out/disks/cache0.img:64M" -d "scsi:$out/disks/db0.img:32M" "$out"
  rc=$?
  set -e
  secs=$(( $(date +%s) - start ))
  rm -rf "$out/disks"
  grep -a -E '^(ok|FAIL): ' "$console" | sed "s/^/$arch: /" | grep -a 'FAIL' || true
  echo "$arch: $(grep -a -c '^ok: ' "$console") checks passed, status $rc, ${secs}s; console: $console"
  summary+=("$arch: status $rc, ${secs}s, console $console")
  if [ $rc -ne 0 ]; then
    # The console may not outlive the checkout (CI removes its clone): show its end here.
    echo "=== $arch: last lines of the console"
    tail -n 80 "$console" 2>/dev/null | sed "s/^/$arch| /" || true
    status=1
  fi
done
# Both daemons ran the same scenario: the arm64 build must send the same requests,
# records and command bytes as the amd64 one and get the same answers (addresses
# and durations aside).
traces=()
for arch in $arches; do
  traces+=("build/vm/$arch/ioctl.trace")
  grep -a '^trace: ' "build/vm/$arch/scenario.console" |
    sed -E 's/0x[0-9a-f]{8,}/ADDR/g; s/duration=[0-9]+/duration=N/' > "build/vm/$arch/ioctl.trace" || true
done
if [ ${#traces[@]} -eq 2 ]; then
  if [ -s "${traces[0]}" ] && cmp -s "${traces[0]}" "${traces[1]}"; then
    summary+=("amd64 and arm64: the same $(wc -l < "${traces[0]}") requests and answers")
  else
    diff "${traces[@]}" | head -20 || true
    summary+=("amd64 and arm64: the requests or answers differ (${traces[*]})")
    status=1
  fi
fi
printf '%s\n' "=== VM scenarios" "${summary[@]}"
exit $status
