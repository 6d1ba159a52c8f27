#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev)
# The tests read the view's JSON back with a parser (header only, for every architecture).
packages+=(nlohmann-json3-dev)
# the VM tests (scripts/test-vm.sh): QEMU, the guest's tools, the initramfs builder, the arm64 cross build
packages+=(qemu-system-x86 qemu-system-arm busybox-static sdparm hdparm bcache-tools lvm2 strace cpio kmod xz-utils gcc-aarch64-linux-gnu)
# The Ceph VM (scripts/test-cephvm.sh): the guest's root file system from Debian's packages, as ext4.
packages+=(mmdebstrap e2fsprogs)
# CI runs the suite from a fresh clone of the checkout.
packages+=(git)
# The arm64 stage: cross tool chain, GoogleTest built for arm64, qemu-user to run the tests.
packages+=(g++-aarch64-linux-gnu qemu-user-static libgtest-dev:arm64 libgmock-dev:arm64)
# The packaging stage: rpmbuild and cpio (to unpack the .rpm), the unit file check, the manual page renderers.
packages+=(rpm systemd groff man-db)
# Debian's and the RPM world's package checks.
packages+=(lintian rpmlint)
# Debian's test of a package's install, upgrade, remove and purge, and the local
# archive that holds the earlier version it upgrades from.
packages+=(piuparts dpkg-dev)
# The booted-system stage (scripts/test-sysvm.sh): the image builder, its file system, the overlay disk.
packages+=(mmdebstrap e2fsprogs qemu-utils)
# promtool (in Debian's prometheus): the metrics file and the alerting rules are
# checked by Prometheus's own tools, in the system tests and the packaging stage.
packages+=(prometheus)
# A system test runs the daemon under valgrind (scripts/pass-cost.sh uses strace, above).
packages+=(valgrind)
# scripts/lint.sh: the formatter and clang-tidy (with run-clang-tidy) of LLVM 14.
packages+=(clang-format clang-tidy python3)
# The arm64 packages come from Debian's multiarch archive.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
