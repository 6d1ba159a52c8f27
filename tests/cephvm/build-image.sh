#!/usr/bin/env bash
# Builds the root file system of the Ceph VM from Debian's packages (mmdebstrap:
# Ceph's monitor and OSD with ceph-volume, LVM, dm-crypt, bcache-tools, sdparm and
# a stock kernel whose own initrd is made in the chroot) as an ext4 image, with
# cephvm-init as PID 1. OUT/root.img, OUT/kernel and OUT/initrd.img are kept and
# reused while OUT/image.key matches the inputs (this script, cephvm-init and the
# build machine's apt sources): a second run takes a few milliseconds instead of
# minutes. The daemon and the scenario are not in the image; the VM gets them on
# a disk of their own at each run.
#
# SUITE is bookworm (Ceph 16, kernel 6.1; the default) or trixie (Ceph 18, kernel
# 6.12): a trixie image is made from the bookworm machine's own sources file with its
# suites renamed, and verified by the same archive keyring.
#
# usage: tests/cephvm/build-image.sh OUT [SUITE]  (root; a Debian bookworm build machine)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || [ $# -eq 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
OUT=$1 SUITE=${2:-bookworm}
HOST_SOURCES=${VASKOR_CEPHVM_SOURCES:-/etc/apt/sources.list.d/debian.sources}
# util-linux: unshare, for the OSDs activated in a mount namespace of their own
PKGS=(systemd udev kmod procps iproute2 util-linux e2fsprogs gdisk
      lvm2 bcache-tools cryptsetup sdparm python3 ceph-mon ceph-osd ceph-common
      initramfs-tools linux-image-amd64)
mkdir -p "$OUT"
SOURCES=$HOST_SOURCES
case $SUITE in
  bookworm) ;;
  trixie)
    SOURCES=$OUT/trixie.sources
    grep -v '^#' "$HOST_SOURCES" | sed -E 's/\bbookworm(-updates|-security|-backports)?\b/trixie\1/g' > "$SOURCES"
    grep -q trixie "$SOURCES" || { echo "cephvm image: no suite in $HOST_SOURCES to name trixie" >&2; exit 1; }
    # ceph-volume is a package of its own from Ceph 18 on (ceph-osd depends on it)
    PKGS+=(ceph-volume) ;;
  *) echo "cephvm image: unknown suite $SUITE" >&2; exit 2 ;;
esac

key=$(cat "$0" "$HERE/cephvm-init" "$SOURCES" | { cat; echo "$SUITE"; } | sha256sum | cut -c1-16)
if [ "$(cat "$OUT/image.key" 2>/dev/null)" = "$key" ] &&
   [ -s "$OUT/root.img" ] && [ -s "$OUT/kernel" ] && [ -s "$OUT/initrd.img" ]; then
  echo "cephvm image: cached ($OUT, $SUITE, key $key)"
  exit 0
fi
OUT=$(realpath "$OUT")
rm -rf "$OUT/rootfs" "$OUT/image.key" "$OUT/root.img"
start=$(date +%s)
# Documentation and translations are not needed in the guest.
# The initrd needs only what mounts the root disk (the real root's udev loads
# the rest): unpacking Debian's full initrd alone takes some 6 s under TCG.
mmdebstrap --quiet --variant=apt --include="$(IFS=,; echo "${PKGS[*]}")" \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
    echo MODULES=list > "$1/etc/initramfs-tools/conf.d/cephvm" &&
    printf "%s\n" virtio_pci virtio_blk ext4 > "$1/usr/share/initramfs-tools/modules.d/cephvm"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  "$SUITE" "$OUT/rootfs" "$SOURCES"
install -m 0755 "$HERE/cephvm-init" "$OUT/rootfs/sbin/cephvm-init"
echo cephvm > "$OUT/rootfs/etc/hostname"
# The bzImage holds the kernel as an XZ stream; QEMU boots the ELF file inside through
# its PVH entry, some seconds faster under TCG.
bz=$(ls "$OUT"/rootfs/boot/vmlinuz-* | tail -n 1)
off=$(LC_ALL=C grep -m1 -aboP '\xfd7zXZ\x00' "$bz" | cut -d: -f1 || true)
if [ -n "$off" ]; then
  set +o pipefail  # xz stops at the end of the stream, tail gets SIGPIPE
  tail -c +$((off + 1)) "$bz" | xz -dc --single-stream > "$OUT/kernel"
  set -o pipefail
fi
if [ "$(head -c 4 "$OUT/kernel" 2> /dev/null | tail -c 3)" != ELF ]; then
  # another compression: QEMU boots the bzImage itself, only slower
  echo "cephvm image: no XZ-packed ELF kernel in $bz, the bzImage is booted"
  cp "$bz" "$OUT/kernel"
fi
cp "$(ls "$OUT"/rootfs/boot/initrd.img-* | tail -n 1)" "$OUT/initrd.img"
truncate -s 4G "$OUT/root.img"
mkfs.ext4 -q -F -L cephroot -d "$OUT/rootfs" "$OUT/root.img"
rm -rf "$OUT/rootfs"
echo "$key" > "$OUT/image.key"
echo "cephvm image: built in $(( $(date +%s) - start ))s ($OUT, $SUITE, key $key, $(du -sm "$OUT/root.img" | cut -f1) MiB used)"
