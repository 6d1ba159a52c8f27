#!/usr/bin/env bash
# Boots a VM built by build-initramfs.sh under QEMU, lets its /test.sh run, and
# exits with the script's exit status.
#
# usage: tests/vm/run-vm.sh [options] BUNDLE
#   -d scsi:IMG[:SIZE]  a virtio-scsi scsi-hd disk backed by the raw file IMG
#   -d sata:IMG[:SIZE]  an AHCI SATA ide-hd disk backed by IMG (at most 6)
#                       IMG is made anew, sparse, SIZE long (default 64M); the disk's
#                       serial number is IMG's name without extension, and inside the
#                       VM /dev/disk/vm/<serial> links to its /dev/sdX
#   -l LOG              the serial console goes to LOG (default BUNDLE/console.log)
#   -t SECONDS          limit for the whole run (default 240)
#   -a kvm|tcg|auto     accelerator (default auto: KVM when a probe boot under it
#                       works, else TCG; the answer is kept in BUNDLE/accel)
# Exit status: the script's; 124 when the limit passed, 125 when the console holds
# no exit marker (a kernel panic, for instance), 2 on bad usage.
set -euo pipefail
ACCEL=auto LOG="" TIMEOUT=240 DISKS=() KARGS=""
usage() { sed -n '2,17p' "$0" >&2; exit 2; }
while getopts "d:l:t:a:p" o; do
  case $o in
    d) DISKS+=("$OPTARG");; l) LOG=$OPTARG;; t) TIMEOUT=$OPTARG;; a) ACCEL=$OPTARG;;
    p) KARGS=vm.probe=1;;  # boot only, for the accelerator probe
    *) usage;;
  esac
done
shift $((OPTIND-1))
[ $# -eq 1 ] || usage
BUNDLE=$(realpath "$1")
LOG=${LOG:-$BUNDLE/console.log}
ARCH=$(cat "$BUNDLE/arch")
KVER=$(cat "$BUNDLE/kver")

if [ "$ARCH" = arm64 ]; then
  # Emulated pointer authentication makes the guest about three times slower.
  QEMU=(qemu-system-aarch64 -M virt -cpu max,pauth=off -accel tcg,thread=multi)
  CONSOLE=ttyAMA0 EXITDEV=() ACCEL=tcg  # no arm64 KVM on an x86-64 machine
else
  CONSOLE=ttyS0 EXITDEV=(-device isa-debug-exit,iobase=0xf4,iosize=0x04)
  if [ "$ACCEL" = auto ]; then
    # A /dev/kvm that opens may still never run a stock kernel (nested, paravirtual
    # KVM): boot once with a short limit and remember the answer for this kernel.
    if [ "$(sed -n 1p "$BUNDLE/accel" 2>/dev/null)" != "$KVER" ]; then
      found=tcg
      if [ -w /dev/kvm ] && "$0" -p -a kvm -t "${VM_KVM_PROBE_TIMEOUT:-10}" -l "$BUNDLE/kvm-probe.console" \
           "$BUNDLE" >/dev/null 2>&1; then
        found=kvm
      fi
      printf '%s\n%s\n' "$KVER" "$found" > "$BUNDLE/accel"
    fi
    ACCEL=$(sed -n 2p "$BUNDLE/accel")
  fi
  case $ACCEL in
    kvm) QEMU=(qemu-system-x86_64 -M pc -accel kvm -cpu host);;
    tcg) QEMU=(qemu-system-x86_64 -M pc -accel tcg,thread=multi -cpu max);;
    *) usage;;
  esac
fi

QDISK=() n=0 nsata=0 scsi=0
for d in "${DISKS[@]}"; do
  IFS=: read -r kind img size <<< "$d"
  rm -f "$img"
  truncate -s "${size:-64M}" "$img"
  name=$(basename "$img"); name=${name%.*}
  case $kind in
    scsi) [ $scsi = 1 ] || QDISK+=(-device virtio-scsi-pci,id=scsi0); scsi=1
          QDISK+=(-drive "if=none,id=d$n,file=$img,format=raw,cache=writeback"
                  -device "scsi-hd,bus=scsi0.0,drive=d$n,serial=$name");;
    sata) [ $nsata -gt 0 ] || QDISK+=(-device ahci,id=ahci0)
          QDISK+=(-drive "if=none,id=d$n,file=$img,format=raw,cache=writeback"
                  -device "ide-hd,bus=ahci0.$nsata,drive=d$n,serial=$name")
          nsata=$((nsata+1));;
    *) usage;;
  esac
  n=$((n+1))
done

: > "$LOG"
start=$(date +%s%N)
set +e
timeout "$TIMEOUT" "${QEMU[@]}" -nodefaults -no-user-config -m 512 -smp 2 -display none -monitor none \
  -serial "file:$LOG" -no-reboot "${EXITDEV[@]}" \
  -kernel "$BUNDLE/kernel" -initrd "$BUNDLE/initrd.img" \
  -append "console=$CONSOLE panic=-1 quiet cryptomgr.notests mitigations=off vm.disks=$n $KARGS" \
  "${QDISK[@]}" 2> "$BUNDLE/qemu.err"
qrc=$?
set -e
wall=$(( ($(date +%s%N) - start) / 1000000 ))
sed 's/^/qemu: /' "$BUNDLE/qemu.err" >&2
printf 'vm: %s accel=%s wall=%d.%03ds console=%s\n' "$ARCH" "$ACCEL" $((wall / 1000)) $((wall % 1000)) "$LOG" >&2
[ $qrc -ne 124 ] || { echo "vm: no end after ${TIMEOUT}s" >&2; exit 124; }
marker=$(grep -a -o 'VM_EXIT=[0-9]*' "$LOG" | tail -1 || true)
[ -n "$marker" ] || { echo "vm: no exit marker in $LOG" >&2; exit 125; }
exit "${marker#VM_EXIT=}"
