#!/usr/bin/env bash
# Boots the sysvm image once under QEMU (TCG) with the scenario's disks and waits
# for it to power off.
# usage: run-vm.sh ARCH IMAGE_DIR RUN_DIR LOG
#   ARCH       amd64 (qemu-system-x86_64 -M pc) or arm64 (qemu-system-aarch64 -M virt)
#   IMAGE_DIR  vmlinuz, initrd.img (from build-image.sh)
#   RUN_DIR    root.qcow2 (an overlay of the image's root), payload.img and the
#              data disks scsi0, sata0, scsi1, db0, scsi2 (256 MiB sparse files,
#              serial = name), kept from boot 1 to boot 2 as a server's disks are
#   LOG        the serial console; LOG.wall gets the boot's wall time in seconds
# env: VASKOR_SYSVM_SMP (2), VASKOR_SYSVM_MEM (2048), VASKOR_SYSVM_TIMEOUT (900 s on
#      amd64, 2400 s on arm64), VASKOR_SYSVM_ACCEL (tcg; kvm on a host of the arch)
set -euo pipefail
ARCH=${1:?arch}
IMG=$(realpath "${2:?image dir}")
RUN=$(realpath "${3:?run dir}")
LOG=$(realpath -m "${4:?log}")
drive() { echo "if=none,id=$1,file=$RUN/$1.img,format=raw,cache=writeback"; }
DEV=(-device virtio-scsi-pci,id=scsi
  -drive "$(drive scsi0)" -device scsi-hd,bus=scsi.0,drive=scsi0,serial=scsi0
  -drive "$(drive scsi1)" -device scsi-hd,bus=scsi.0,drive=scsi1,serial=scsi1
  -drive "$(drive db0)" -device scsi-hd,bus=scsi.0,drive=db0,serial=db0
  -drive "$(drive scsi2)" -device scsi-hd,bus=scsi.0,drive=scsi2,serial=scsi2
  -device ahci,id=ahci
  -drive "$(drive sata0)" -device ide-hd,bus=ahci.0,drive=sata0,serial=sata0
  -drive "if=none,id=root,file=$RUN/root.qcow2,format=qcow2,cache=unsafe" -device virtio-blk-pci,drive=root
  -drive "if=none,id=payload,file=$RUN/payload.img,format=raw,readonly=on" -device virtio-blk-pci,drive=payload)
accel=${VASKOR_SYSVM_ACCEL:-tcg}
case $ARCH in
  amd64)
    qemu=(qemu-system-x86_64 -M pc) cpu=max console=ttyS0 limit=900 ;;
  arm64)
    # Emulated pointer authentication makes an arm64 guest about three times slower.
    qemu=(qemu-system-aarch64 -M virt) cpu=max,pauth=off console=ttyAMA0 limit=2400 ;;
  *) echo "run-vm.sh: no machine for $ARCH" >&2; exit 2 ;;
esac
[ "$accel" = kvm ] && cpu=host
[ "$accel" = tcg ] && accel=tcg,thread=multi
start=$(date +%s%N)
set +e
timeout "${VASKOR_SYSVM_TIMEOUT:-$limit}" "${qemu[@]}" -accel "$accel" -cpu "$cpu" \
  -nodefaults -no-user-config -m "${VASKOR_SYSVM_MEM:-2048}" -smp "${VASKOR_SYSVM_SMP:-2}" \
  -display none -monitor none -serial "file:$LOG" -no-reboot -nic none \
  -kernel "$IMG/vmlinuz" -initrd "$IMG/initrd.img" \
  -append "root=/dev/vda rw console=$console panic=-1 mitigations=off quiet" "${DEV[@]}"
rc=$?
set -e
wall=$((($(date +%s%N) - start) / 1000000))
printf '%d.%03d\n' $((wall / 1000)) $((wall % 1000)) > "$LOG.wall"
printf 'sysvm: boot rc=%d wall=%d.%03ds console=%s\n' $rc $((wall / 1000)) $((wall % 1000)) "$LOG" >&2
exit $rc
