#!/usr/bin/env bash
# The package on a booted Debian system (tests/sysvm): a Debian 12 image with
# systemd as PID 1, booted twice under QEMU (TCG) with real virtio-scsi and AHCI
# disks. Boot 1 installs the .deb with apt as an administrator would and checks
# the daemon's work, its restart and stop, the hardening figure and the metrics
# through node exporter; boot 2 checks that every Ceph OSD instance (Ceph's own
# ceph-osd@.service with a stand-in program) starts only once its disk's cache is
# off. The image is cached under build/sysvm, keyed on what goes into it; the
# package and the scenario come on a payload disk at each run. Needs root.
#   usage: scripts/test-sysvm.sh [DEB]
#     DEB  the package to try (default: the packaging stage's amd64 .deb, built
#          when missing); another package (an older one) is tried the same way,
#          and its results are printed whether or not its checks pass when
#          VASKOR_SYSVM_RECORD_ONLY=1
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
out=${VASKOR_SYSVM_OUT:-build/sysvm}
sources=${SOURCES:-/etc/apt/sources.list.d/debian.sources}
export SOURCES=$sources
mkdir -p "$out"
stamp() { echo "sysvm: $* (at $((SECONDS - started)) s)"; }

deb=${1:-}
if [ -z "$deb" ]; then
  build=build/package-amd64
  cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF \
    -DVASKOR_WERROR=ON > /dev/null
  cmake --build "$build" -j "$(nproc)" > /dev/null
  deb=$build/vaskor-cache_0.1_amd64.deb
  [ -f "$deb" ] && [ "$deb" -nt "$build/vaskor_cache" ] || (cd "$build" && cpack -G DEB > /dev/null)
fi
deb=$(realpath "$deb")
stamp "package $deb"

# The image, rebuilt only when its recipe, its guest files or the apt sources change.
key=$(cat tests/sysvm/build-image.sh tests/sysvm/guest/* "$sources" | sha256sum | cut -c1-16)
img=$out/image-$key
if [ ! -f "$img/root.img" ]; then
  rm -rf "$out"/image-*
  bash tests/sysvm/build-image.sh amd64 "$img.new" "$out/dl"
  mv "$img.new" "$img"
  stamp "image built"
else
  stamp "image $img from the cache"
fi

run=$out/run
rm -rf "$run"
mkdir -p "$run/payload"
qemu-img create -q -f qcow2 -b "$(realpath "$img/root.img")" -F raw "$run/root.qcow2"
for d in scsi0 sata0 scsi1 db0 scsi2; do truncate -s 256M "$run/$d.img"; done
cp tests/sysvm/scenario.sh tests/sysvm/osd-standin tests/sysvm/activate-osd-1 tests/sysvm/sysvm-activate-1.service \
  "$deb" "$run/payload/"
cp tests/sysvm/cephadm.sh tests/sysvm/cephadm-unit-run "$run/payload/"
mkfs.ext4 -q -F -L SYSVMPAYLOAD -d "$run/payload" "$run/payload.img" 64M

status=0
for boot in 1 2; do
  console=$run/boot$boot.console
  bash tests/sysvm/run-vm.sh "$img" "$run" "$console" || status=1
  end=$(grep -a -o 'SYSVM=end boot=[0-9]* failures=[0-9]*' "$console" | tail -1 || true)
  grep -a 'FAIL: ' "$console" | sed "s/^/boot $boot: /" || true
  stamp "boot $boot: ${end:-no end marker}"
  [ "${end##*failures=}" = 0 ] || status=1
done

# The results, from the machine-readable lines of both consoles.
val() { grep -a -o "SYSVM=$1.*" "$run"/boot*.console | sed -n "s/.* $2=\([^ ]*\).*/\1/p" | head -1; }
echo "=== sysvm results ($(basename "$deb"))"
echo "systemd-analyze security vaskor_cache.service: $(val security exposure)"
grep -a -o 'SYSVM=stop .*' "$run/boot1.console" | sed 's/SYSVM=stop /systemctl stop: /' || true
echo "metrics lines served by node exporter: $(val metrics lines)"
echo "daemon ready (boot 2, s since boot): $(val 'ready at' at)"
echo "| OSD instance | its disk | OSD started (s) | disk switched off (s) | disk at the OSD's start |"
echo "|---|---|---:|---:|---|"
grep -a -o 'SYSVM=osd .*' "$run/boot2.console" |
  sed -E 's/SYSVM=osd id=([0-9]+) disk=([^ ]+) start=([^ ]*) wc_at_start=([^ ]*) switched_off=([^ ]*).*/| ceph-osd@\1 | \2 | \3 | \5 | \4 |/; s/_/ /g' || true
# cephadm's units (tests/sysvm/cephadm.sh): boot 1's first start after deployment
# and boot 2's start from the cluster's target.
echo "cephadm: the drop-in's process for a unit that runs no OSD: $(val cephadm dropin_ms_per_run) ms per run (/bin/true: $(val cephadm true_ms_per_run) ms)"
echo "cephadm's template under a name no drop-in reaches, activation to program: $(val cephadm baseline_pre) s"
echo "| boot | cephadm unit | its disk | links written (s) | program started (s) | disk switched off (s) | disk at the program's start | activation to program (s) |"
echo "|---|---|---|---:|---:|---:|---|---:|"
grep -a -o 'SYSVM=cephadm row=.*' "$run"/boot*.console |
  sed -E 's/^.*boot([0-9])\.console:SYSVM=cephadm row=[^ ]* unit=([^ ]*) disk=([^ ]*) links=([^ ]*) start=([^ ]*) wc_at_start=([^ ]*) switched_off=([^ ]*) pre=([^ ]*).*/| \1 | \2 | \3 | \4 | \5 | \7 | \6 | \8 |/; s/_/ /g' || true
stamp "consoles $run/boot1.console $run/boot2.console"
if [ "${VASKOR_SYSVM_RECORD_ONLY:-}" = 1 ]; then
  exit 0
fi
if [ $status -ne 0 ]; then
  echo "=== sysvm: FAILED; the end of each console:"
  for boot in 1 2; do tail -n 60 "$run/boot$boot.console" | sed "s/^/boot $boot| /"; done
fi
exit $status
