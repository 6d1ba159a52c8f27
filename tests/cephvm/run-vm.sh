#!/usr/bin/env bash
# Boots the Ceph VM (the image of build-image.sh) under QEMU TCG with a job disk and
# eleven fresh sparse 10 GiB virtio-scsi disks, and exits with the job's status.
#
# usage: tests/cephvm/run-vm.sh [-l LOG] [-t SECONDS] [-c CPUS] [-m MIB] IMAGE JOB.tar WORK
#   IMAGE     directory with root.img, kernel, initrd.img; root.img is opened with
#             snapshot=on, so it never changes
#   JOB.tar   unpacked over / by cephvm-init (the scenario, the daemon, job.env)
#   WORK      the disks and QEMU's scratch files go here and are removed at the end
#   -l LOG    the serial console (default WORK/console.log)
#   -t        limit for the whole run (default 1800)
#   -c        virtual CPUs (default: the CPUs this process may run on, at most 4)
#   -m        memory (default 4096)
# Disks, serial = name: hddA..hddH 7200 rpm (bcache backing devices), db0..db2
# non-rotating (DB devices); cache=writeback, so every disk starts with WCE=1.
# Exit status: the job's; 124 when the limit passed, 125 when the console holds no
# exit marker, 2 on bad usage.
set -euo pipefail
LOG="" TIMEOUT=1800 MEM=4096 CPUS=$(nproc)
[ "$CPUS" -le 4 ] || CPUS=4
usage() { sed -n '2,19p' "$0" >&2; exit 2; }
while getopts "l:t:c:m:" o; do
  case $o in l) LOG=$OPTARG;; t) TIMEOUT=$OPTARG;; c) CPUS=$OPTARG;; m) MEM=$OPTARG;; *) usage;; esac
done
shift $((OPTIND-1))
[ $# -eq 3 ] || usage
IMAGE=$(realpath "$1") JOB=$(realpath "$2") WORK=$3
mkdir -p "$WORK"
WORK=$(realpath "$WORK")
LOG=${LOG:-$WORK/console.log}
rm -rf "$WORK/disks" "$WORK/qtmp"
mkdir -p "$WORK/disks" "$WORK/qtmp"
trap 'rm -rf "$WORK/disks" "$WORK/qtmp"' EXIT

Q=(-device "virtio-scsi-pci,id=scsi0")
n=0
for d in hddA hddB hddC hddD hddE hddF hddG hddH db0 db1 db2; do
  truncate -s 10G "$WORK/disks/$d.img"
  case $d in db*) rate=1;; *) rate=7200;; esac   # 1: non-rotating
  Q+=(-drive "if=none,id=d$n,file=$WORK/disks/$d.img,format=raw,cache=writeback"
      -device "scsi-hd,bus=scsi0.0,drive=d$n,serial=$d,rotation_rate=$rate")
  n=$((n + 1))
done

# Drivers for what TCG's "max" CPU and the PC machine offer but nothing here uses:
# loading them costs seconds of the boot.
NOLOAD=modprobe.blacklist=kvm,kvm_amd,kvm_intel,powernow_k8,floppy,pcspkr
: > "$LOG"
start=$(date +%s%N)
set +e
# QEMU keeps the snapshot of the root disk in TMPDIR.
TMPDIR=$WORK/qtmp timeout "$TIMEOUT" qemu-system-x86_64 -M pc -accel tcg,thread=multi -cpu max \
  -smp "$CPUS" -m "$MEM" -nodefaults -no-user-config -display none -monitor none \
  -serial "file:$LOG" -no-reboot -device virtio-rng-pci \
  -kernel "$IMAGE/kernel" -initrd "$IMAGE/initrd.img" \
  -append "root=/dev/vda rw init=/sbin/cephvm-init console=ttyS0 panic=-1 quiet cryptomgr.notests mitigations=off net.ifnames=0 $NOLOAD" \
  -drive "file=$IMAGE/root.img,if=virtio,format=raw,snapshot=on" \
  -drive "file=$JOB,if=virtio,format=raw,readonly=on" \
  "${Q[@]}" 2> "$WORK/qemu.err"
qrc=$?
set -e
wall=$(( ($(date +%s%N) - start) / 1000000 ))
sed 's/^/qemu: /' "$WORK/qemu.err" >&2
printf 'cephvm: %d CPUs, wall=%d.%03ds, console=%s\n' "$CPUS" $((wall / 1000)) $((wall % 1000)) "$LOG" >&2
[ $qrc -ne 124 ] || { echo "cephvm: no end after ${TIMEOUT}s" >&2; exit 124; }
marker=$(grep -a -o 'CEPHVM_EXIT=[0-9]*' "$LOG" | tail -n 1 || true)
[ -n "$marker" ] || { echo "cephvm: no exit marker in $LOG" >&2; exit 125; }
exit "${marker#CEPHVM_EXIT=}"
