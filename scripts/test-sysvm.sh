#!/usr/bin/env bash
# The package on a booted Debian system (tests/sysvm): a Debian 12 image with
# systemd as PID 1, booted twice under QEMU (TCG) with real virtio-scsi and AHCI
# disks, on amd64 or on arm64 (the production hosts' architecture, emulated).
# Boot 1 installs the .deb with apt as an administrator would and checks the
# daemon's work, its restart and stop, the hardening figure, the system call
# filter and the metrics through node exporter; boot 2 checks that every Ceph OSD
# instance (Ceph's own ceph-osd@.service with a stand-in program) starts only
# once its disk's cache is off. The image is cached under build/sysvm/ARCH, keyed
# on what goes into it; the package and the scenario come on a payload disk at
# each run. Needs root.
#   usage: scripts/test-sysvm.sh [ARCH | DEB | image ARCH]
#     ARCH  amd64 (default) or arm64: the packaging stage's .deb of that
#           architecture, built when missing (arm64 with the cross tool chain)
#     DEB   another package (an older one) is tried the same way on the image of
#           its architecture, and its results are printed whether or not its
#           checks pass when VASKOR_SYSVM_RECORD_ONLY=1
#     image ARCH  only makes the image of ARCH when the cache has none for its
#           recipe (the test command does so in the background)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
arg=${1:-amd64}
deb= image_only=
case $arg in
  amd64 | arm64) arch=$arg ;;
  image)
    image_only=1 arch=${2:-}
    [ "$arch" = amd64 ] || [ "$arch" = arm64 ] || { echo "usage: $0 image amd64|arm64" >&2; exit 2; }
    ;;
  *) deb=$(realpath "$arg") arch=$(dpkg-deb -f "$deb" Architecture) ;;
esac
out=${VASKOR_SYSVM_OUT:-build/sysvm}/$arch
sources=${SOURCES:-/etc/apt/sources.list.d/debian.sources}
export SOURCES=$sources
mkdir -p "$out"
stamp() { echo "sysvm $arch: $* (at $((SECONDS - started)) s)"; }

# The image, rebuilt only when its recipe, its guest files or the apt sources change.
recipe=(tests/sysvm/build-image.sh tests/sysvm/guest/*)
[ "$arch" = arm64 ] && recipe+=(tests/sysvm/build-initramfs.sh tests/sysvm/userns.sh tests/sysvm/foreign-root.sh)
key=$(cat "${recipe[@]}" "$sources" | sha256sum | cut -c1-16)
img=$out/image-$key
t_image=cached
if [ ! -f "$img/root.img" ]; then
  rm -rf "$out"/image-*
  t0=$SECONDS
  bash tests/sysvm/build-image.sh "$arch" "$img.new" "$out/dl"
  mv "$img.new" "$img"
  t_image=$((SECONDS - t0))
  stamp "image built in $t_image s"
else
  stamp "image $img from the cache"
fi

[ -z "$image_only" ] || exit 0

if [ -z "$deb" ]; then
  # The same build directories and options as the packaging stage (scripts/test-packages.sh).
  build=build/package-$arch
  cross=()
  [ "$arch" = arm64 ] && cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF \
    -DVASKOR_WERROR=ON "${cross[@]}" > /dev/null
  cmake --build "$build" -j "$(nproc)" > /dev/null
  deb=$build/vaskor-cache_0.1_$arch.deb
  [ -f "$deb" ] && [ "$deb" -nt "$build/vaskor_cache" ] || (cd "$build" && cpack -G DEB > /dev/null)
  deb=$(realpath "$deb")
fi
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "sysvm: $deb is not an $arch package" >&2; exit 2; }
stamp "package $deb"

run=$out/run
rm -rf "$run"
mkdir -p "$run/payload"
qemu-img create -q -f qcow2 -b "$(realpath "$img/root.img")" -F raw "$run/root.qcow2"
for d in scsi0 sata0 scsi1 db0 scsi2; do truncate -s 256M "$run/$d.img"; done
cp tests/sysvm/scenario.sh tests/sysvm/osd-standin tests/sysvm/activate-osd-1 tests/sysvm/sysvm-activate-1.service \
  "$deb" "$run/payload/"
cp tests/sysvm/cephadm.sh tests/sysvm/cephadm-unit-run tests/sysvm/package-life.sh "$run/payload/"
# The package after this one, for the upgrade while the OSDs run: the same build
# with a later version.
mkdir -p "$run/next" "$run/payload/next"
dpkg-deb -R "$deb" "$run/next/root"
sed -i 's/^Version: \(.*\)$/Version: \1+next/' "$run/next/root/DEBIAN/control"
dpkg-deb -b --root-owner-group "$run/next/root" "$run/payload/next/" > /dev/null
mkfs.ext4 -q -F -L SYSVMPAYLOAD -d "$run/payload" "$run/payload.img" 64M

status=0
for boot in 1 2; do
  console=$run/boot$boot.console
  bash tests/sysvm/run-vm.sh "$arch" "$img" "$run" "$console" || status=1
  end=$(grep -a -o 'SYSVM=end boot=[0-9]* failures=[0-9]*' "$console" | tail -1 || true)
  grep -a 'FAIL: ' "$console" | sed "s/^/boot $boot: /" || true
  stamp "boot $boot: ${end:-no end marker}, $(cat "$console.wall" 2> /dev/null) s"
  [ -n "$end" ] && [ "${end##*failures=}" = 0 ] || status=1
done

# The results, from the machine-readable lines of both consoles.
line() { grep -a -h -o "SYSVM=$1 .*" "$run"/boot*.console | head -1; }
val() { line "$1" | sed -n "s/.* $2=\([^ ]*\).*/\1/p"; }
# A value of the cephadm lines, which share their first word with the table's rows.
cval() { grep -a -h -o "SYSVM=cephadm .*" "$run"/boot*.console | grep -o " $1=[^ ]*" | head -1 | cut -d= -f2; }
row() { echo "| $1 | $2 |"; }
echo "=== sysvm $arch results ($(basename "$deb"))"
row "what" "result"
row "---" "---"
row "guest (uname -m, dpkg, kernel, systemd, CPUs)" "$(val guest arch), $(val guest dpkg), $(val guest kernel), $(val guest systemd), $(val guest cpus)"
row "package architecture, program's ELF machine" "$(val package arch), e_machine $(val package e_machine)"
row "enable --now returned after (s), state, first pass over" "$(val enable-now seconds), $(val enable-now state), $(val enable-now first_pass)"
row "start to ready, boot 1 (s)" "$(val start-ready seconds)"
disks() { val disks "$1" | tr _ ' '; }
row "scsi0 (sdparm WCE), sata0 (hdparm -W)" "$(disks scsi0) (WCE=$(val disks scsi0_sdparm_wce)), $(disks sata0) (W=$(val disks sata0_hdparm_w))"
row "scsi1 (DB on the same device), db0 (no bcache)" "$(disks scsi1), $(disks db0)"
row "scsi0 switched back on, switched off again" "$(val again switched_off)"
row "restart after kill -9 (NRestarts)" "$(val restart after_kill9) ($(val restart nrestarts))"
grep -a -h -o 'SYSVM=stop .*' "$run/boot1.console" |
  sed -E 's/SYSVM=stop during=([^ ]*) seconds=([^ ]*) status=([^ ]*).*/| systemctl stop in the \1 (s, exit status) | \2, \3 |/' || true
row "systemd-analyze security" "$(val security exposure)"
grep -a -h -o 'SYSVM=kills .*' "$run"/boot*.console |
  sed -E 's/SYSVM=kills boot=([^ ]*) audit_lines=([^ ]*) unit_killed=([^ ]*).*/| filter kills, boot \1 (seccomp\/audit lines, unit killed) | \2, \3 |/' || true
calls=$(val outside-set calls || true)
row "calls outside @system-service (SystemCallLog pass)" "${calls:-not run}"
row "metrics lines served by node exporter" "$(val metrics lines)"
row "boot 2: daemon ready, scsi0 off, sata0 off (s since boot)" "$(val order ready), $(val order off_scsi0), $(val order off_sata0)"
row "boot 2: their volume groups active, ceph-a, ceph-b (s since boot; -: before systemd)" "$(val order active_scsi0), $(val order active_sata0)"
echo
echo "| OSD instance | its disk | OSD started (s) | disk switched off (s) | disk at the OSD's start |"
echo "|---|---|---:|---:|---|"
grep -a -o 'SYSVM=osd .*' "$run/boot2.console" |
  sed -E 's/SYSVM=osd id=([0-9]+) disk=([^ ]+) start=([^ ]*) wc_at_start=([^ ]*) switched_off=([^ ]*).*/| ceph-osd@\1 | \2 | \3 | \5 | \4 |/; s/_/ /g' || true
# cephadm's units (tests/sysvm/cephadm.sh): boot 1's first start after deployment
# and boot 2's start from the cluster's target.
echo "cephadm: the drop-in's process for a unit that runs no OSD: $(cval dropin_ms_per_run) ms per run (/bin/true: $(cval true_ms_per_run) ms)"
echo "cephadm's template under a name no drop-in reaches, activation to program: $(cval baseline_pre) s"
echo "| boot | cephadm unit | its disk | links written (s) | program started (s) | disk switched off (s) | disk at the program's start | activation to program (s) |"
echo "|---|---|---|---:|---:|---:|---|---:|"
grep -a -o 'SYSVM=cephadm row=.*' "$run"/boot*.console |
  sed -E 's/^.*boot([0-9])\.console:SYSVM=cephadm row=[^ ]* unit=([^ ]*) disk=([^ ]*) links=([^ ]*) start=([^ ]*) wc_at_start=([^ ]*) switched_off=([^ ]*) pre=([^ ]*).*/| \1 | \2 | \3 | \4 | \5 | \7 | \6 | \8 |/; s/_/ /g' || true
# The package's life (tests/sysvm/package-life.sh), boot 2.
echo "journalctl -u vaskor_cache -p warning lists the daemon's refusal: $(val journal warning)"
echo "| step (boot 2, OSDs running) | took (s) | units restarted | units stopped | what stayed |"
echo "|---|---:|---|---|---|"
grep -a -o 'SYSVM=life .*' "$run/boot2.console" | sed -E \
  -e 's/SYSVM=life step=upgrade seconds=([^ ]*) ready=([^ ]*) start_to_ready=([^ ]*) restarted=([^ ]*) stopped=([^ ]*) dropins_missing=([^ ]*) log_kept=([^ ]*).*/| upgrade to the next version (active again \2 s after apt-get began; new daemon start to ready \3 s) | \1 | \4 | \5 | drop-ins missed in \6 looks, log kept: \7 |/' \
  -e 's/SYSVM=life step=remove seconds=([^ ]*) restarted=([^ ]*) stopped=([^ ]*) log_kept=([^ ]*) dropins=([^ ]*).*/| apt-get remove | \1 | \2 | \3 | log kept: \4, drop-ins: \5 |/' \
  -e 's/SYSVM=life step=purge seconds=([^ ]*) restarted=([^ ]*) stopped=([^ ]*) log_dir=([^ ]*) dropins=([^ ]*) osd_restart_seconds=([^ ]*) osd=([^ ]*).*/| apt-get purge | \1 | \2 | \3 | log directory: \4, drop-ins: \5; ceph-osd@0 restarted in \6 s: \7 |/' || true
echo "times (s): image $t_image, boot 1 $(cat "$run/boot1.console.wall" 2> /dev/null), boot 2 $(cat "$run/boot2.console.wall" 2> /dev/null), stage $((SECONDS - started))"
stamp "consoles $run/boot1.console $run/boot2.console"
if [ "${VASKOR_SYSVM_RECORD_ONLY:-}" = 1 ]; then
  exit 0
fi
if [ $status -ne 0 ]; then
  echo "=== sysvm $arch: FAILED; the end of each console:"
  for boot in 1 2; do tail -n 60 "$run/boot$boot.console" 2> /dev/null | sed "s/^/boot $boot| /"; done
fi
exit $status
