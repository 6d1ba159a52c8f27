#!/usr/bin/env bash
# Builds the boot files of one test VM from Debian's packages (fetched by
# install.sh): OUT/kernel (amd64: the uncompressed ELF kernel, which QEMU boots
# through its PVH entry, several seconds faster under TCG than the bzImage;
# arm64: the plain Image) and OUT/initrd.img, an uncompressed initramfs holding
# busybox-static, the kernel modules for virtio-scsi, AHCI, sd, bcache and the
# device mapper with their dependencies, bcache-tools, lvm2, sdparm, hdparm, the
# daemon with the shared libraries it needs, all for ARCH, and SCRIPT as /test.sh;
# strace too, which records what the drivers answer the daemon.
#
# usage: tests/vm/build-initramfs.sh ARCH DAEMON SCRIPT OUT
#   amd64 takes the build machine's own tools and libraries; arm64 takes them from
#   the unpacked arm64 packages in $VM_DL/root-arm64 and needs DAEMON cross-built.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
[ $# -eq 4 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
ARCH=$1 DAEMON=$(realpath "$2") SCRIPT=$(realpath "$3") OUT=$4
DL=${VM_DL:-$ROOT/build/vm/dl}
KROOT=$DL/kernel-$ARCH
[ -d "$KROOT/lib/modules" ] || { echo "no $ARCH kernel in $KROOT: run tests/vm/install.sh" >&2; exit 1; }
KVER=$(ls "$KROOT/lib/modules" | head -1)
MODS="virtio_pci virtio_scsi sd_mod ahci bcache dm_mod"
TOOLS="/usr/bin/sdparm /usr/sbin/hdparm /usr/sbin/make-bcache /usr/sbin/lvm /usr/sbin/dmsetup /usr/bin/strace"
LVM_LINKS="pvs pvcreate vgcreate vgs lvcreate lvs vgchange"

mkdir -p "$OUT"
OUT=$(realpath "$OUT")
STAGE=$OUT/initramfs
rm -rf "$STAGE"
mkdir -p "$STAGE"/{bin,sbin,usr/bin,usr/sbin,usr/local/sbin,etc,proc,sys,dev,run,tmp,root,var/log,var/lib}

case $ARCH in
  amd64)
    CC=gcc BUSYBOX=/bin/busybox
    [ "$(od -An -tx1 -j18 -N2 "$DAEMON" | tr -d ' ')" = 3e00 ] || { echo "$DAEMON is no x86-64 ELF file" >&2; exit 1; }
    ;;
  arm64)
    CC=aarch64-linux-gnu-gcc
    SYSROOT=$DL/root-arm64 BUSYBOX=$DL/root-arm64/bin/busybox
    [ -x "$SYSROOT/sbin/lvm" ] || { echo "no arm64 user space in $SYSROOT: run tests/vm/install.sh arm64" >&2; exit 1; }
    [ "$(od -An -tx1 -j18 -N2 "$DAEMON" | tr -d ' ')" = b700 ] || { echo "$DAEMON is no AArch64 ELF file" >&2; exit 1; }
    . "$HERE/elfdeps.sh"
    ;;
  *) echo "unknown arch $ARCH" >&2; exit 2;;
esac
$CC -O2 -Wall -static -o "$OUT/vm-exit" "$HERE/vm-exit.c"

cd "$STAGE"
cp "$BUSYBOX" bin/busybox
# The build machine's busybox-static is the same version and lists the same applets.
for a in $(/bin/busybox --list); do
  [ -e "bin/$a" ] || ln -s busybox "bin/$a"
done
install -m 0755 "$OUT/vm-exit" usr/bin/vm-exit
install -m 0755 "$SCRIPT" test.sh

# A program and its libraries: amd64 from the build machine (ldd), arm64 from the
# staging root (readelf; nothing of it runs here).
if [ "$ARCH" = amd64 ]; then
  add_program() { # SOURCE DEST
    install -D -m 0755 "$1" ".$2"
    { ldd "$1" || true; } | awk '/=> \//{print $3} /^\t\/lib/{print $1}' | while read -r lib; do
      [ -e ".$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" ".$lib"
    done
  }
  for t in $TOOLS; do add_program "$t" "$t"; done
else
  add_program() { # SOURCE DEST
    install -D -m 0755 "$1" ".$2"
    local libs
    libs=$(elf_closure "$SYSROOT" "$1")
    elf_install "$SYSROOT" . $libs
  }
  for t in $TOOLS; do
    b=$(basename "$t") src=""
    for d in sbin usr/sbin bin usr/bin; do
      [ -f "$SYSROOT/$d/$b" ] && { src=$SYSROOT/$d/$b; break; }
    done
    [ -n "$src" ] || { echo "$b is not in $SYSROOT" >&2; exit 1; }
    add_program "$src" "$t"
  done
fi
add_program "$DAEMON" /usr/local/sbin/vaskor_cache
for l in $LVM_LINKS; do ln -sf lvm "usr/sbin/$l"; done
# The real tools win over busybox applets of the same name.
for f in usr/bin/* usr/sbin/*; do rm -f "bin/$(basename "$f")" "sbin/$(basename "$f")"; done

# LVM without udev in the initramfs.
mkdir -p etc/lvm run/lock/lvm run/lvm
cat > etc/lvm/lvm.conf <<'EOF'
devices {
    obtain_device_list_from_udev = 0
    external_device_info_source = "none"
    use_devicesfile = 0
}
activation {
    udev_sync = 0
    udev_rules = 0
    monitoring = 0
}
EOF

# Kernel modules with their dependencies, in load order.
MD=$KROOT/lib/modules/$KVER
: > etc/modules.order
declare -A seen
add_module() {
  [ -n "${seen[$1]:-}" ] && return 0
  seen[$1]=1
  install -D -m 0644 "$MD/$1" "lib/modules/$KVER/$1"
  echo "$1" >> etc/modules.order
}
for m in $MODS; do
  pattern=${m//_/[-_]}
  line=$(grep -E "(^|/)${pattern}\.ko(\.[a-z]+)?:" "$MD/modules.dep" | head -1 || true)
  if [ -z "$line" ]; then
    grep -qE "(^|/)${pattern}\.ko$" "$MD/modules.builtin" && continue
    echo "module $m is not in $MD" >&2; exit 1
  fi
  # modules.dep names the dependencies so that the last one must be loaded first
  for d in $(echo "${line#*:}" | tr ' ' '\n' | tac); do add_module "$d"; done
  add_module "${line%%:*}"
done

cat > init <<'EOF'
#!/bin/busybox sh
# Mounts the kernel's file systems, loads the modules, names the disks by their
# serial numbers (the sdX order changes from boot to boot) in /dev/disk/vm/,
# runs /test.sh and ends the VM with its status in the console marker.
export PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /run/lock/lvm /run/lvm /dev/disk/vm
for m in $(cat /etc/modules.order); do
  insmod "/lib/modules/$(uname -r)/$m" || echo "vm: insmod $m failed"
done
want=0 probe=0
for a in $(cat /proc/cmdline); do
  case $a in vm.disks=*) want=${a#vm.disks=};; vm.probe=1) probe=1;; esac
done
i=0
while [ "$(ls -d /sys/block/sd* 2>/dev/null | wc -l)" -lt "$want" ] && [ $i -lt 300 ]; do
  sleep 0.1; i=$((i+1))
done
for b in /sys/block/sd*; do
  [ -e "$b/device/vpd_pg80" ] || continue
  s=$(tail -c +5 "$b/device/vpd_pg80" | tr -d '\0 ')
  [ -n "$s" ] && ln -sf "/dev/${b##*/}" "/dev/disk/vm/$s"
done
echo "VM_BEGIN uptime=$(cut -d' ' -f1 /proc/uptime)"
if [ $probe = 1 ]; then
  rc=0
else
  cd /root && sh /test.sh
  rc=$?
fi
echo "VM_EXIT=$rc uptime=$(cut -d' ' -f1 /proc/uptime)"
vm-exit $rc
poweroff -f
EOF
chmod 0755 init

# Uncompressed: unpacking a compressed archive costs about a second under TCG.
find . -print0 | cpio --null -o -H newc --quiet > "$OUT/initrd.img"
rm -rf "$STAGE"
if [ "$ARCH" = arm64 ]; then
  cp "$KROOT/boot/vmlinuz-$KVER" "$OUT/kernel"
else
  # the bzImage holds the kernel as an XZ stream; the ELF file inside boots faster
  set +o pipefail  # xz stops at the end of the stream, tail gets SIGPIPE
  off=$(LC_ALL=C grep -m1 -aboP '\xfd7zXZ\x00' "$KROOT/boot/vmlinuz-$KVER" | cut -d: -f1)
  tail -c +$((off + 1)) "$KROOT/boot/vmlinuz-$KVER" | xz -dc --single-stream > "$OUT/kernel"
  set -o pipefail
  [ "$(head -c 4 "$OUT/kernel" | tail -c 3)" = ELF ] || { echo "no ELF kernel in the bzImage" >&2; exit 1; }
fi
echo "$KVER" > "$OUT/kver"
echo "$ARCH" > "$OUT/arch"
