#!/usr/bin/env bash
# Installs what the VM tests need on the build machine and fetches, without
# installing them, the Debian packages that make up the guests: the stock kernels
# of amd64 and arm64 and the arm64 user space. Everything fetched lies under
# $VM_DL (default build/vm/dl in the checkout); a second run finds it there and
# fetches nothing.
#
# usage: tests/vm/install.sh [amd64] [arm64]      (default: both)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DL=${VM_DL:-$ROOT/build/vm/dl}
ARCHES=${*:-amd64 arm64}
APT=(apt-get -o DPkg::Lock::Timeout=600)
# downloads go into the checkout, which the sandbox user may not be able to enter
DOWNLOAD=(apt-get -o APT::Sandbox::User=root)
export DEBIAN_FRONTEND=noninteractive

want_arm64=0
case " $ARCHES " in *" arm64 "*) want_arm64=1;; esac

updated=0
apt_update() {
  if [ $updated = 0 ]; then "${APT[@]}" update -qq; updated=1; fi
}

# Build machine packages: QEMU, the guest tools (the amd64 guest takes the
# build machine's own binaries), and what builds the initramfs.
pkgs=(qemu-system-x86 busybox-static sdparm hdparm bcache-tools lvm2 strace cpio kmod xz-utils gcc libc6-dev binutils)
if [ $want_arm64 = 1 ]; then
  pkgs+=(qemu-system-arm gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $want_arm64 = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  updated=0
  apt_update
fi

mkdir -p "$DL"
cd "$DL"

# The concrete kernel package behind a metapackage, e.g. linux-image-6.1.0-59-amd64.
kernel_package() {
  local meta=$1 pkg
  pkg=$(apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
  if [ -z "$pkg" ]; then
    apt_update
    pkg=$(apt-cache depends "$meta" | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
  fi
  [ -n "$pkg" ] || { echo "vm install: no kernel package behind $meta" >&2; exit 1; }
  echo "${pkg%:*}"
}

# Download one package (name:arch) unless a .deb of it is already here.
fetch() {
  local name=${1%:*} arch=${1#*:}
  compgen -G "${name}_*_${arch}.deb" >/dev/null || "${DOWNLOAD[@]}" download -qq "$1"
}

# Unpack the kernel into kernel-ARCH with the modules.dep that depmod would
# write at installation (the package ships none).
unpack_kernel() {
  local arch=$1 pkg deb
  pkg=$(kernel_package "linux-image-$arch:$arch")
  fetch "$pkg:$arch"
  deb=$(ls "${pkg}"_*_"$arch".deb | tail -1)
  if [ "$(cat "kernel-$arch/.from" 2>/dev/null)" != "$deb" ]; then
    rm -rf "kernel-$arch" && mkdir "kernel-$arch"
    dpkg-deb -x "$deb" "kernel-$arch"
    depmod -b "$DL/kernel-$arch" "$(ls "kernel-$arch/lib/modules")"
    echo "$deb" > "kernel-$arch/.from"
  fi
  echo "vm install: $arch kernel $(ls "kernel-$arch/lib/modules") in $DL/kernel-$arch"
}

for arch in $ARCHES; do
  case $arch in amd64|arm64) unpack_kernel "$arch";; *) echo "vm install: unknown arch $arch" >&2; exit 2;; esac
done

if [ $want_arm64 = 1 ]; then
  # arm64 user space: the guest's tools and the daemon's C++ run-time, plus the
  # library packages they depend on (followed recursively), unpacked into one
  # staging root. Nothing of it runs here: the initramfs builder reads the ELF
  # files' needs with readelf.
  mkdir -p debs-arm64
  cd debs-arm64
  seen=" " todo="busybox-static lvm2 dmsetup sdparm hdparm bcache-tools strace libc6 libstdc++6 libgcc-s1"
  while :; do
    new=()
    for p in $todo; do
      case $seen in *" $p "*) ;; *) seen="$seen$p "; new+=("$p:arm64");; esac
    done
    [ ${#new[@]} -gt 0 ] || break
    todo=$(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
             --no-enhances "${new[@]}" |
           awk '$1 ~ /^\|?(Pre)?Depends:$/ { sub(/:.*/, "", $2); if ($2 ~ /^(lib|zlib)/) print $2 }' | sort -u)
  done
  for p in $seen; do fetch "$p:arm64"; done
  cd "$DL"
  stamp=$(ls debs-arm64/*.deb | sort | md5sum | cut -d' ' -f1)
  if [ "$(cat root-arm64/.from 2>/dev/null)" != "$stamp" ]; then
    rm -rf root-arm64 && mkdir root-arm64
    for deb in debs-arm64/*.deb; do dpkg-deb -x "$deb" root-arm64; done
    echo "$stamp" > root-arm64/.from
  fi
  echo "vm install: arm64 user space ($(echo $seen | wc -w) packages) in $DL/root-arm64"
fi
