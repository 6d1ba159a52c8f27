#!/usr/bin/env bash
# An initramfs for the arm64 image, made on the build machine (nothing runs under
# emulation): arm64 busybox-static, the kernel modules that find and mount the
# root disk (virtio PCI/blk/SCSI, sd, AHCI, ext4 and the crc32c_generic it needs:
# without it "EXT4-fs (vda): Cannot load crc32c driver.") with their dependencies
# in load order, and an /init that loads them, waits for root=, mounts it and
# hands over to its /sbin/init (systemd) with switch_root.
# usage: build-initramfs.sh MODULE_DIR BUSYBOX OUT
#   MODULE_DIR  lib/modules/KVER of the unpacked arm64 kernel package (with modules.dep
#               or, without it, depmod is run on a copy)
set -euo pipefail
MD=$(realpath "${1:?module dir}") BUSYBOX=$(realpath "${2:?busybox}") OUT=$(realpath -m "${3:?out}")
MODS="virtio_pci virtio_blk virtio_scsi sd_mod ahci crc32c_generic ext4"
KVER=$(basename "$MD")
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
if [ ! -s "$MD/modules.dep" ]; then
  mkdir -p "$STAGE/dep/lib/modules"
  cp -a "$MD" "$STAGE/dep/lib/modules/"
  depmod -b "$STAGE/dep" "$KVER"
  MD=$STAGE/dep/lib/modules/$KVER
fi
R=$STAGE/root
mkdir -p "$R"/{bin,sbin,etc,proc,sys,dev,newroot,lib/modules/$KVER}
install -m 0755 "$BUSYBOX" "$R/bin/busybox"
for a in sh mount umount mkdir sleep cat insmod switch_root echo ls; do ln -s busybox "$R/bin/$a"; done
: > "$R/etc/modules.order"
declare -A seen
add_module() {
  [ -n "${seen[$1]:-}" ] && return 0
  seen[$1]=1
  install -D -m 0644 "$MD/$1" "$R/lib/modules/$KVER/$1"
  echo "$1" >> "$R/etc/modules.order"
}
for m in $MODS; do
  pattern=${m//_/[-_]}
  line=$(grep -E "(^|/)${pattern}\.ko(\.[a-z]+)?:" "$MD/modules.dep" | head -1 || true)
  if [ -z "$line" ]; then
    grep -qE "(^|/)${pattern}\.ko$" "$MD/modules.builtin" && continue
    echo "module $m is not in $MD" >&2; exit 1
  fi
  for d in $(echo "${line#*:}" | tr ' ' '\n' | tac); do add_module "$d"; done
  add_module "${line%%:*}"
done
cat > "$R/init" <<'INIT'
#!/bin/sh
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /etc/modules.order); do
  insmod "/lib/modules/$(uname -r)/$m" 2>/dev/null || echo "initramfs: insmod $m failed"
done
root=/dev/vda rootflags=rw init=/sbin/init
for a in $(cat /proc/cmdline); do
  case $a in root=*) root=${a#root=};; init=*) init=${a#init=};; ro) rootflags=ro;; esac
done
i=0
while [ ! -b "$root" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
if ! mount -t ext4 -o "$rootflags" "$root" /newroot; then
  echo "initramfs: cannot mount $root"; ls /dev; exec sh
fi
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot "$init"
INIT
chmod 0755 "$R/init"
# Uncompressed: unpacking costs time under TCG, and it is small.
(cd "$R" && find . -print0 | cpio --null -o -H newc --quiet) > "$OUT"
echo "sysvm initramfs: $(wc -l < "$R/etc/modules.order") modules, $(du -h "$OUT" | cut -f1)" >&2
