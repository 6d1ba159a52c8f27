#!/usr/bin/env bash
# The daemon beside real Ceph OSDs: a Debian root file system with Ceph's monitor
# and OSD packages boots under QEMU TCG, ceph-volume makes OSDs on real bcache
# devices in several layouts, the daemon runs for a few passes and again while
# every OSD is activated as after a reboot, and the disks themselves tell what it
# did (tests/cephvm/). Prints one row per layout and exits 0 only when every row is
# right and no other disk got a command. Needs root.
#   VASKOR_CEPHVM_LAYOUTS=ci       a b c d (default): plain LVM, dm-crypt, raw, collocated DB
#   VASKOR_CEPHVM_LAYOUTS=all      a to g: also lvm batch with a shared DB disk, DB and WAL
#                                  on LVs, DB on a GPT partition, raw activation without its DB
#   VASKOR_CEPHVM_LAYOUTS="a d"    these layouts only
#   VASKOR_CEPHVM_ROOK="r p"       Rook's layouts of the OSDs of layouts a (r: on a host disk)
#                                  and c (p: on a volume claim, <claim>/ceph-<id>/), in a
#                                  third round (default; each only when its layout is made;
#                                  "" for none)
#   VASKOR_CEPHVM_MORE="m n k"     in a fourth round: layout c's OSD as MicroCeph keeps it (m),
#                                  layout a's activated in a private mount namespace (n), and
#                                  an OSD created by lvm create in such a namespace while the
#                                  daemon runs (k, on a disk of its own; its row has the
#                                  seconds from its LVM tags to its disk's switch-off); n and
#                                  k are found only through the volumes' LVM tags
#   VASKOR_CEPHVM_SUITES="bookworm trixie"  the Debian releases, one VM each, in turn:
#                                  Ceph 16.2 on kernel 6.1 and Ceph 18.2 on kernel 6.12
#   VASKOR_CEPHVM_REPORT_ONLY=1    print the table, exit 0 even when a row is wrong (the run
#                                  itself must still reach its end)
#   VASKOR_CEPHVM_IMAGE=DIR        where the images are kept (default build/cephvm/image for
#                                  bookworm, DIR-trixie for trixie); each is built again only
#                                  when its inputs change
#   VASKOR_CEPHVM_CPUS=N           virtual CPUs (default: the CPUs this may run on, at most 4)
#   VASKOR_CEPHVM_DAEMON=FILE      run this amd64 build of the daemon instead of building one
#                                  (to record another revision's table)
#   VASKOR_CEPHVM_TIMEOUT=SECONDS  limit for the VM (default 1800; 3600 with all layouts)
# Each suite's console is kept in build/cephvm/SUITE/scenario.console, a trimmed copy
# beside it.
#   scripts/test-cephvm.sh image   only makes the images when their inputs changed (the
#                                  test command does so in the background)
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
extra=0
case ${VASKOR_CEPHVM_LAYOUTS:-ci} in
  ci) layouts="a b c d";;
  all) layouts="a b c d e f g" extra=1;;
  *) layouts=$VASKOR_CEPHVM_LAYOUTS;;
esac
rook=""
for r in ${VASKOR_CEPHVM_ROOK-r p}; do
  case "$r:$layouts " in r:*"a "*|p:*"c "*) rook="${rook:+$rook }$r";; esac
done
more=""
for m in ${VASKOR_CEPHVM_MORE-m n k}; do
  case "$m:$layouts " in m:*"c "*|n:*"a "*|k:*) more="${more:+$more }$m";; esac
done
suites=${VASKOR_CEPHVM_SUITES:-bookworm trixie}
report_only=${VASKOR_CEPHVM_REPORT_ONLY:-0}
jobs=${VASKOR_JOBS:-4}
out=build/cephvm
image=${VASKOR_CEPHVM_IMAGE:-$out/image}
image_of() { [ "$1" = bookworm ] && echo "$image" || echo "$image-$1"; }
cpus=${VASKOR_CEPHVM_CPUS:-$(nproc)}
# a limit well above a run's time, so that a hung guest cannot hold the whole CI run
timeout=${VASKOR_CEPHVM_TIMEOUT:-$((extra ? 3600 : 1800))}
[ "$cpus" -le 4 ] || cpus=4

missing=()
for p in mmdebstrap qemu-system-x86 e2fsprogs xz-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = image ]; then
  for suite in $suites; do bash tests/cephvm/build-image.sh "$(image_of "$suite")" "$suite"; done
  exit 0
fi

echo "=== the daemon"
daemon=${VASKOR_CEPHVM_DAEMON:-}
if [ -z "$daemon" ]; then
  # The tree the packaging and VM stages build the same program in.
  build=build/package-amd64
  cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF \
    -DVASKOR_WERROR=ON > /dev/null
  cmake --build "$build" -j "$jobs" --target vaskor_cache | tail -n 1
  daemon=$build/vaskor_cache
fi
echo "$daemon: $("$daemon" --version 2>&1 | head -n 1)"

# run_suite SUITE: the image, the VM and the verdicts of one Debian release; the
# status is 0 when every row is right, 1 when one is wrong, 2 when the scenario did
# not reach its end.
run_suite() {
  local suite=$1 img sout ti image_secs tv rc vm_secs console trimmed boot others rows wrong
  img=$(image_of "$suite") sout=$out/$suite
  echo "=== $suite: the image"
  ti=$(date +%s)
  bash tests/cephvm/build-image.sh "$img" "$suite"
  image_secs=$(( $(date +%s) - ti ))

  echo "=== $suite: the VM: layouts $layouts${rook:+, Rook layouts $rook}${more:+, round 4 $more}, $cpus CPUs"
  mkdir -p "$sout"
  rm -rf "$sout/job"
  mkdir -p "$sout/job/root" "$sout/job/usr/local/sbin"
  install -m 0755 tests/cephvm/scenario.sh "$sout/job/root/scenario.sh"
  install -m 0755 "$daemon" "$sout/job/usr/local/sbin/vaskor_cache"
  printf 'LAYOUTS="%s" ROOK="%s" MORE="%s" EXTRA=%s PASSES=3\n' "$layouts" "$rook" "$more" "$extra" > "$sout/job/root/job.env"
  tar -C "$sout/job" -cf "$sout/job.tar" .
  console=$(realpath "$sout")/scenario.console
  tv=$(date +%s)
  set +e
  bash tests/cephvm/run-vm.sh -l "$console" -t "$timeout" -c "$cpus" \
    "$img" "$sout/job.tar" "$sout/run"
  rc=$?
  set -e
  vm_secs=$(( $(date +%s) - tv ))
  # Kernel lines before init, bcache's "already registered" on every change event of a
  # backing disk: left out of the trimmed copy.
  # The serial console ends its lines with CR LF.
  tr -d '\r' < "$console" | awk '/CEPHVM_INIT/ { on = 1 } on && !/register_bcache\(\) error : device already registered/' |
    cut -c1-400 > "$sout/scenario.trimmed.console"
  trimmed=$(realpath "$sout")/scenario.trimmed.console

  echo "=== $suite: times"
  boot=$(grep -a -o 'CEPHVM_UDEV_SETTLED up=[0-9.]*' "$trimmed" | sed 's/.*=//' || true)
  echo "$(grep -a -o 'kernel=[^ ]*' "$trimmed" | head -n 1), $(grep -a -o 'ceph version [0-9.]*' "$trimmed" | head -n 1)"
  echo "image ${image_secs}s, boot to udev settled ${boot:-?}s (guest uptime), VM wall ${vm_secs}s"
  grep -a '^TIME ' "$trimmed" | sed 's/^TIME /  /' || true

  echo "=== $suite: verdicts (every row right?)"
  echo "| layout | OSD made by | its directory | \`--status\` (after the layout, then after round 2; r, p: round 3; m, n, k: round 4) | disk switched off | right? |"
  echo "|---|---|---|---|---|---|"
  grep -a '^CEPHVM_ROW|' "$trimmed" | awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' || true
  others=$(grep -a '^CEPHVM_OTHERS|' "$trimmed" | cut -d'|' -f2 || true)
  echo "other disks that got a command: ${others:-(no answer)}"
  rows=$(grep -a -c '^CEPHVM_ROW|' "$trimmed" || true)
  wrong=$(grep -a '^CEPHVM_ROW|' "$trimmed" | awk -F'|' '$7 != "yes"' | wc -l)
  echo "$suite: $rows rows, $wrong wrong; scenario status $rc; console $console (trimmed: $trimmed); ${vm_secs}s in the VM"

  if [ "$rows" -ne "$(echo $layouts $rook $more | wc -w)" ] || [ -z "$others" ] || { [ $rc -ne 0 ] && [ $rc -ne 1 ]; }; then
    echo "=== $suite: the scenario did not reach its end: last lines of the console"
    tail -n 60 "$console" | tr -d '\r' | sed "s/^/cephvm $suite| /"
    return 2
  fi
  [ $rc -eq 0 ] || return 1
}

status=0
for suite in $suites; do
  run_suite "$suite" || { r=$?; [ $r -gt $status ] && status=$r; }
done
echo "=== $(( $(date +%s) - t0 ))s in all"
[ $status -ne 2 ] || exit 1
if [ $status -ne 0 ]; then
  [ "$report_only" = 1 ] && { echo "report only: not failing"; exit 0; }
  exit 1
fi
