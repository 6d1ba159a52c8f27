#!/usr/bin/env bash
# Builds the booted-system image for the sysvm scenario: Debian 12 made with
# mmdebstrap (systemd as PID 1, udev, LVM, bcache-tools, sdparm, hdparm, Debian's
# prometheus-node-exporter), its own kernel and initrd taken out of its /boot, and
# Ceph's own ceph-osd@.service and ceph-osd.target from Debian's ceph-osd package
# (nothing else of Ceph). The project's package and the scenario are not in it:
# they come on a payload disk at every boot, so the image is rebuilt only when
# this script or its inputs change.
#
# usage: build-image.sh ARCH OUT DL
#   OUT/{root.img,vmlinuz,initrd.img,kver} are written; DL holds downloaded .debs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ARCH=${1:?arch}
OUT=$(realpath -m "${2:?out}")
DL=$(realpath -m "${3:?download dir}")
SOURCES=${SOURCES:-/etc/apt/sources.list.d/debian.sources}
mkdir -p "$OUT" "$DL"
ROOT=$OUT/rootfs
t() { echo "sysvm image: $* at $SECONDS s" >&2; }

# Ceph's units as Debian ships them; only their text is taken.
ceph_deb=$(compgen -G "$DL/ceph-osd_*_$ARCH.deb" | tail -1 || true)
if [ -z "$ceph_deb" ]; then
  (cd "$DL" && { apt-get -o APT::Sandbox::User=root download -qq "ceph-osd:$ARCH" ||
    { apt-get update -qq && apt-get -o APT::Sandbox::User=root download -qq "ceph-osd:$ARCH"; }; })
  ceph_deb=$(compgen -G "$DL/ceph-osd_*_$ARCH.deb" | tail -1)
fi
rm -rf "$DL/ceph-osd" && mkdir -p "$DL/ceph-osd"
dpkg-deb -x "$ceph_deb" "$DL/ceph-osd"

PKGS=systemd,systemd-sysv,udev,dbus,kmod,lvm2,bcache-tools,sdparm,hdparm,procps,util-linux,curl
PKGS+=,initramfs-tools,linux-image-$ARCH,prometheus-node-exporter
# Debian's cephadm (its Python, no container engine): the scenario has its code
# write the containerised daemons' unit template.
PKGS+=,cephadm
rm -rf "$ROOT"
t "mmdebstrap $ARCH"
# The initrd needs only what finds the root disk: a list of modules instead of
# "most" makes it small and its making quick.
mmdebstrap --mode=root --variant=apt --arch="$ARCH" --include="$PKGS" \
  --aptopt='APT::Install-Recommends "false"' \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
    echo MODULES=list > "$1/etc/initramfs-tools/conf.d/sysvm" &&
    printf "%s\n" virtio_pci virtio_blk virtio_scsi sd_mod ahci ext4 > "$1/etc/initramfs-tools/modules"' \
  --customize-hook='echo sysvm > "$1/etc/hostname"' \
  bookworm "$ROOT" "$SOURCES" > "$OUT/mmdebstrap.log" 2>&1 || { tail -30 "$OUT/mmdebstrap.log"; exit 1; }
t "mmdebstrap done; rootfs $(du -sh "$ROOT" | cut -f1)"

echo '/dev/vda / ext4 defaults 0 1' > "$ROOT/etc/fstab"
printf '127.0.0.1 localhost\n127.0.1.1 sysvm\n' > "$ROOT/etc/hosts"
ln -sf /usr/share/zoneinfo/Etc/UTC "$ROOT/etc/localtime"
# A login prompt would only mix into the results on the console.
systemctl --root="$ROOT" mask serial-getty@ttyS0.service serial-getty@ttyAMA0.service getty@tty1.service \
  apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1
# Root may log in on the console when the scenario is switched off (sysvm.off).
sed -i 's/^root:[^:]*:/root::/' "$ROOT/etc/shadow"

install -m 0644 "$DL/ceph-osd/lib/systemd/system/ceph-osd@.service" "$DL/ceph-osd/lib/systemd/system/ceph-osd.target" \
  "$ROOT/lib/systemd/system/"
# Ceph's target is wanted by ceph.target, which is wanted by multi-user.target.
if [ -f "$DL/ceph-osd/lib/systemd/system/ceph.target" ]; then
  install -m 0644 "$DL/ceph-osd/lib/systemd/system/ceph.target" "$ROOT/lib/systemd/system/"
fi
install -m 0755 "$HERE/guest/sysvm-run" "$ROOT/usr/local/sbin/sysvm-run"
install -m 0644 "$HERE/guest/sysvm-scenario.service" "$ROOT/etc/systemd/system/"
systemctl --root="$ROOT" enable sysvm-scenario.service >/dev/null 2>&1

cp "$(ls "$ROOT"/boot/vmlinuz-* | tail -1)" "$OUT/vmlinuz"
cp "$(ls "$ROOT"/boot/initrd.img-* | tail -1)" "$OUT/initrd.img"
basename "$(ls "$ROOT"/boot/vmlinuz-* | tail -1)" | sed 's/^vmlinuz-//' > "$OUT/kver"

t "mkfs.ext4 -d"
rm -f "$OUT/root.img"
mkfs.ext4 -q -F -L sysvm-root -d "$ROOT" "$OUT/root.img" 3G
rm -rf "$ROOT"
t "image done: $(du -h "$OUT/root.img" | cut -f1) allocated, initrd $(du -h "$OUT/initrd.img" | cut -f1)"
