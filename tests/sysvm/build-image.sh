#!/usr/bin/env bash
# Builds the booted-system image for the sysvm scenario: Debian 12 made with
# mmdebstrap (systemd as PID 1, udev, LVM, bcache-tools, sdparm, hdparm, curl,
# Debian's prometheus-node-exporter), a kernel and initrd, and Ceph's own
# ceph-osd@.service and ceph-osd.target from Debian's ceph-osd package (their
# text only). The project's package and the scenario are not in it: they come on
# a payload disk at every boot, so the image is rebuilt only when its recipe
# changes.
#
# amd64: the image's own kernel, with an initrd of only the modules that find
# the root disk, made by initramfs-tools inside it.
# arm64 (built on another machine): every maintainer script runs under qemu-user
# through a binfmt_misc registered only inside a private user namespace
# (userns.sh, foreign-root.sh), and nothing makes an initrd under emulation:
# the kernel package is only unpacked (modules copied, depmod run here) and
# build-initramfs.sh makes a busybox initramfs here.
#
# usage: build-image.sh ARCH OUT DL
#   OUT/{root.img,vmlinuz,initrd.img,kver} are written; DL holds downloaded .debs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ARCH=${1:?arch}
OUT=$(realpath -m "${2:?out}")
DL=$(realpath -m "${3:?download dir}")
SOURCES=${SOURCES:-/etc/apt/sources.list.d/debian.sources}
case $ARCH in amd64 | arm64) ;; *) echo "sysvm image: no recipe for $ARCH" >&2; exit 2 ;; esac
mkdir -p "$OUT" "$DL"
ROOT=$OUT/rootfs
t() { echo "sysvm image ($ARCH): $* at $SECONDS s" >&2; }

# getdeb NAME: the path of NAME_*_ARCH.deb in DL, downloaded when missing. These
# packages are only unpacked here, never installed.
getdeb() {
  local f
  f=$(compgen -G "$DL/$1_*_$ARCH.deb" | tail -1 || true)
  if [ -z "$f" ]; then
    (cd "$DL" && { apt-get -o APT::Sandbox::User=root download -qq "$1:$ARCH" 2> /dev/null ||
      { apt-get update -qq && apt-get -o APT::Sandbox::User=root download -qq "$1:$ARCH"; }; })
    f=$(compgen -G "$DL/$1_*_$ARCH.deb" | tail -1)
  fi
  echo "$f"
}
X=$DL/x
rm -rf "$X" && mkdir -p "$X/ceph-osd"
dpkg-deb -x "$(getdeb ceph-osd)" "$X/ceph-osd"

PKGS=systemd,systemd-sysv,udev,dbus,kmod,lvm2,bcache-tools,sdparm,hdparm,procps,util-linux,curl
PKGS+=,prometheus-node-exporter
# Debian's cephadm (its Python, no container engine): the scenario has its code
# write the containerised daemons' unit template.
PKGS+=,cephadm
OPTS=()
WRAP=()
if [ "$ARCH" = amd64 ]; then
  PKGS+=,initramfs-tools,linux-image-$ARCH
  # The initrd needs only what finds the root disk: a list of modules instead of
  # "most" makes it small and its making quick.
  OPTS+=(--essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
    echo MODULES=list > "$1/etc/initramfs-tools/conf.d/sysvm" &&
    printf "%s\n" virtio_pci virtio_blk virtio_scsi sd_mod ahci ext4 > "$1/etc/initramfs-tools/modules"')
else
  for p in qemu-aarch64-static unshare depmod cpio; do
    command -v $p > /dev/null || { echo "sysvm image: needs $p" >&2; exit 1; }
  done
  kpkg=$(apt-cache depends "linux-image-$ARCH:$ARCH" 2> /dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$kpkg" ] || { echo "sysvm image: no kernel behind linux-image-$ARCH:$ARCH (dpkg --add-architecture $ARCH; apt-get update)" >&2; exit 1; }
  mkdir -p "$X/kernel" "$X/busybox"
  dpkg-deb -x "$(getdeb "${kpkg%:*}")" "$X/kernel"
  dpkg-deb -x "$(getdeb busybox-static)" "$X/busybox"
  KVER=$(ls "$X/kernel/lib/modules")
  t "kernel $KVER"
  # mmdebstrap's check/qemu wants the machine's own binfmt_misc; the namespace's
  # registration (flag F) runs the arm64 programs without a copy of qemu inside.
  WRAP=("$HERE/userns.sh" "$HERE/foreign-root.sh" "$OUT/binfmt")
  OPTS+=(--skip=check/qemu)
fi
rm -rf "$ROOT"
t "mmdebstrap"
"${WRAP[@]}" mmdebstrap --mode=root --variant=apt --arch="$ARCH" --include="$PKGS" "${OPTS[@]}" \
  --aptopt='APT::Install-Recommends "false"' \
  --customize-hook='echo sysvm > "$1/etc/hostname"' \
  bookworm "$ROOT" "$SOURCES" > "$OUT/mmdebstrap.log" 2>&1 || { tail -30 "$OUT/mmdebstrap.log"; exit 1; }
t "mmdebstrap done; rootfs $(du -sh "$ROOT" | cut -f1)"

if [ "$ARCH" = amd64 ]; then
  cp "$(ls "$ROOT"/boot/vmlinuz-* | tail -1)" "$OUT/vmlinuz"
  cp "$(ls "$ROOT"/boot/initrd.img-* | tail -1)" "$OUT/initrd.img"
  basename "$(ls "$ROOT"/boot/vmlinuz-* | tail -1)" | sed 's/^vmlinuz-//' > "$OUT/kver"
else
  [ ! -e "$ROOT/usr/sbin/update-initramfs" ] || { echo "sysvm image: initramfs-tools got into the image" >&2; exit 1; }
  # The kernel's modules in the root: udev loads bcache, dm, sd and the rest from there.
  mkdir -p "$ROOT/usr/lib/modules"
  cp -a "$X/kernel/lib/modules/$KVER" "$ROOT/usr/lib/modules/"
  depmod -b "$ROOT/usr" "$KVER" 2> /dev/null || depmod -b "$ROOT" "$KVER"
  [ -s "$ROOT/usr/lib/modules/$KVER/modules.dep" ] || { echo "sysvm image: depmod wrote nothing" >&2; exit 1; }
  cp "$X/kernel/boot/vmlinuz-$KVER" "$OUT/vmlinuz"
  echo "$KVER" > "$OUT/kver"
  t "initramfs"
  bash "$HERE/build-initramfs.sh" "$X/kernel/lib/modules/$KVER" "$X/busybox/bin/busybox" "$OUT/initrd.img"
fi

echo '/dev/vda / ext4 defaults 0 1' > "$ROOT/etc/fstab"
printf '127.0.0.1 localhost\n127.0.1.1 sysvm\n' > "$ROOT/etc/hosts"
ln -sf /usr/share/zoneinfo/Etc/UTC "$ROOT/etc/localtime"
# A login prompt would only mix into the results on the console.
systemctl --root="$ROOT" mask serial-getty@ttyS0.service serial-getty@ttyAMA0.service getty@tty1.service \
  apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer > /dev/null 2>&1
# Root may log in on the console when the scenario is switched off (sysvm.off).
sed -i 's/^root:[^:]*:/root::/' "$ROOT/etc/shadow"

install -m 0644 "$X/ceph-osd/lib/systemd/system/ceph-osd@.service" "$X/ceph-osd/lib/systemd/system/ceph-osd.target" \
  "$ROOT/lib/systemd/system/"
# Ceph's target is wanted by ceph.target, which is wanted by multi-user.target.
if [ -f "$X/ceph-osd/lib/systemd/system/ceph.target" ]; then
  install -m 0644 "$X/ceph-osd/lib/systemd/system/ceph.target" "$ROOT/lib/systemd/system/"
fi
install -m 0755 "$HERE/guest/sysvm-run" "$ROOT/usr/local/sbin/sysvm-run"
install -m 0644 "$HERE/guest/sysvm-scenario.service" "$ROOT/etc/systemd/system/"
systemctl --root="$ROOT" enable sysvm-scenario.service > /dev/null 2>&1

t "mkfs.ext4 -d"
rm -f "$OUT/root.img"
mkfs.ext4 -q -F -L sysvm-root -d "$ROOT" "$OUT/root.img" 3G
rm -rf "$ROOT" "$X" "$OUT/binfmt"
t "image done: $(du -h "$OUT/root.img" | cut -f1) allocated, initrd $(du -h "$OUT/initrd.img" | cut -f1)"
