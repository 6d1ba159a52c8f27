#!/usr/bin/env bash
# The packaging stage: what an administrator installs, tested like code.
# - the manual page renders without warnings and names the daemon's own texts;
# - the .deb and the .rpm for amd64 (native build) and arm64 (cross build) hold the
#   files, with their architecture and dependencies;
# - the .deb installs into a scratch root with dpkg (its scripts run without
#   chroot, as they do there), the files are in place, and systemd-analyze verify
#   finds nothing to say about the installed units, and promtool accepts the
#   alerting rules; then it is purged;
# - lintian finds no error and no warning in either .deb (overrides, if any, say
#   why), and rpmlint none in either .rpm but the missing signature;
# - piuparts, Debian's own test of a package's life, on the amd64 .deb in a clean
#   chroot: install, remove and purge with nothing left behind, and an upgrade from
#   the package before it (the same build with an earlier version, from a local
#   archive); the maintainer scripts are the same shell on both architectures.
# Needs root (dpkg --root). No systemd needs to be running.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "test-packages: FAILED: $*" >&2
  exit 1
}

echo "=== manual page"
page=doc/vaskor_cache.8
out=$(groff -ww -z -man "$page" 2>&1) || fail "groff exits with $?"
[[ -z $out ]] || fail "groff warns: $out"
out=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l exits with $?"
[[ -z $out ]] || fail "man -l warns: $out"
# Wide enough that no paragraph is broken or hyphenated.
rendered=$(MANWIDTH=2000 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "SWITCH FILE" "LOG FILES" SIGNALS "EXIT STATUS" PRIVILEGES "SERVICE UNITS" FILES EXAMPLE; do
  grep -qx "$section" <<<"$rendered" || fail "manual page lacks the section $section"
done
for text in /etc/dorvane.conf "g_manageBcache = true" /var/log/vaskor_cache/vaskor_cache.log \
  /var/log/vaskor_cache/vaskor_cache.log.old 4193280 /var/lib/ceph/osd/ /var/lib/ceph/CLUSTER-FSID/osd.ID/ STACK \
  SIGTERM 255 CAP_SYS_RAWIO CAP_SYS_ADMIN; do
  grep -qF -- "$text" <<<"$rendered" || fail "manual page does not say $text"
done
# The log lines it shows are the daemon's messages: rendered text, then the format in the sources.
while IFS='|' read -r shown format; do
  grep -qF -- "$shown" <<<"$rendered" || fail "manual page does not show $shown"
  grep -rqF -- "\"$format\\n\"" core log osd bcache scsi || fail "no message \"$format\" in the sources"
done <<'LINES'
[INFO][vaskor cache start]|vaskor cache start
[INFO][UpdateOsdInfoList succeed]|UpdateOsdInfoList succeed
[INFO][change config of sdb succeed]|change config of %s succeed
[INFO][rescan dev sdb return 0]|rescan dev %s return %d
[INFO][sync device sdb return 0]|sync device %s return %d
[INFO][vaskor cache enable]|vaskor cache enable
vaskor cache stop|vaskor cache stop
change config of sdb failed|change config of %s failed
FlushBcache error:bcache0 return:1|FlushBcache error:%s return:%d
LINES
echo "manual page: renders without warnings"

echo "=== README and doc/"
# The README's sections a newcomer looks for, the pages it sends them to, and the
# names it gives: scripts, alerts and metrics that are there.
for section in "Try it: the two commands" "Installing from the packages" "Where OSDs are found" "Checking a host" \
  "Monitoring and alerts" "A failing drive or a slow LVM" "Troubleshooting"; do
  grep -qxF "## $section" README.md || fail "README lacks the section $section"
done
for page in doc/design.md doc/testing.md doc/performance.md; do
  [[ -s $page ]] || fail "no $page"
done
for script in $(grep -ohE 'scripts/[a-z0-9-]+\.sh' README.md doc/*.md | sort -u); do
  [[ -f $script ]] || fail "README or doc/ names $script, which is not there"
done
for alert in $(grep -oE 'VaskorCache[A-Za-z]+' README.md | sort -u); do
  grep -qx "      - alert: $alert" packaging/prometheus/vaskor_cache.rules.yml || fail "README names the alert $alert"
done
for metric in $(grep -oE 'vaskor_cache_[a-z_]+' README.md | sort -u); do
  grep -qF -- "$metric" <<<"$rendered" || fail "README names the metric $metric, the manual page does not"
done
echo "README and doc/: sections, pages, scripts, alerts and metrics as named"

# build_packages DIR [CMAKE ARGS...]
build_packages() {
  local dir=$1
  shift
  cmake --no-warn-unused-cli -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOR_TESTS=OFF -DVASKOR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  rm -f "$dir"/*.deb "$dir"/*.rpm
  (cd "$dir" && cpack -G "DEB;RPM" >cpack.log 2>&1) || fail "cpack: $(cat "$dir/cpack.log")"
}

# The highest version of a symbol set (GLIBC, GLIBCXX) that a binary needs.
needed_version() {
  readelf -V --wide "$1" | grep -o "Name: $2_[0-9.]*" | sed "s/Name: $2_//" | sort -V | tail -1
}

expected_files='/usr/lib/systemd/system/ceph-.service.d/vaskor_cache.conf
/usr/lib/systemd/system/ceph-osd@.service.d/vaskor_cache.conf
/usr/lib/systemd/system/snap.microceph.osd.service.d/vaskor_cache.conf
/usr/lib/systemd/system/vaskor_cache-metrics.service
/usr/lib/systemd/system/vaskor_cache-metrics.timer
/usr/lib/systemd/system/vaskor_cache.service
/usr/sbin/vaskor_cache
/usr/share/doc/vaskor-cache/changelog.gz
/usr/share/doc/vaskor-cache/copyright
/usr/share/man/man8/vaskor_cache.8.gz
/usr/share/vaskor-cache/prometheus/vaskor_cache.rules.yml'

# check_packages DIR DEB_ARCH RPM_ARCH ELF_MACHINE
check_packages() {
  local dir debArch=$2 rpmArch=$3 machine=$4
  dir=$(realpath "$1")
  local deb="$dir/vaskor-cache_0.1_${debArch}.deb"
  local rpm="$dir/vaskor-cache-0.1-1.${rpmArch}.rpm"
  [[ -f $deb ]] || fail "no $deb"
  [[ -f $rpm ]] || fail "no $rpm"
  echo "--- $(basename "$deb")"
  # Whole outputs go into variables first: a reader that stops early would end the
  # writer with SIGPIPE, which pipefail reports as a failure.
  local listing files
  listing=$(dpkg-deb -c "$deb")
  awk '{print $1, $2, $6}' <<<"$listing"
  files=$(awk '$1 !~ /^d/ {print substr($6, 2)}' <<<"$listing" | sort)
  [[ $files == "$expected_files" ]] || fail "$deb holds: $files"
  grep -q '^-rwxr-xr-x root/root .* \./usr/sbin/vaskor_cache$' <<<"$listing" || fail "program mode in $deb"
  [[ $(awk '$1 !~ /^d/ && $1 != "-rw-r--r--" {print $6}' <<<"$listing" | sort | tr '\n' ' ') == \
     "./usr/sbin/vaskor_cache " ]] || fail "data file modes in $deb"
  [[ $(dpkg-deb -f "$deb" Package) == vaskor-cache ]] || fail "package name"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$debArch" ]] || fail "deb architecture $(dpkg-deb -f "$deb" Architecture)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for dep in 'libc6 (>= 2.34)' 'libstdc++6 (>= 12)' 'libgcc-s1' 'lvm2'; do
    grep -qF -- "$dep" <<<"$depends" || fail "$deb does not depend on $dep"
  done

  # The program inside is built for the package's architecture and asks no more of
  # the C and C++ libraries than the dependencies promise (GCC 12 gives GLIBCXX_3.4.30).
  local root="$scratch/$debArch"
  mkdir -p "$root/extract"
  dpkg-deb -x "$deb" "$root/extract"
  local program="$root/extract/usr/sbin/vaskor_cache"
  local header sections
  header=$(readelf -h "$program")
  grep -q "Machine: *$machine" <<<"$header" || fail "$program is not for $machine"
  local glibc glibcxx
  glibc=$(needed_version "$program" GLIBC)
  glibcxx=$(needed_version "$program" GLIBCXX)
  echo "needs GLIBC_$glibc GLIBCXX_$glibcxx"
  [[ $(printf '%s\n' "$glibc" 2.34 | sort -V | tail -1) == 2.34 ]] || fail "needs GLIBC_$glibc"
  [[ $(printf '%s\n' "$glibcxx" 3.4.30 | sort -V | tail -1) == 3.4.30 ]] || fail "needs GLIBCXX_$glibcxx"
  sections=$(readelf -S --wide "$program")
  grep -q '\.debug_info' <<<"$sections" && fail "$program is not stripped"
  [[ $(zcat "$root/extract/usr/share/man/man8/vaskor_cache.8.gz") == "$(cat doc/vaskor_cache.8)" ]] ||
    fail "packaged manual page"

  echo "--- $(basename "$rpm")"
  rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n' "$rpm"
  rpm -qpl "$rpm"
  [[ $(rpm -qp --qf '%{NAME} %{ARCH}' "$rpm") == "vaskor-cache $rpmArch" ]] || fail "rpm name or architecture"
  # The .rpm also owns the directories that are the package's own.
  local ownDirs='/usr/lib/systemd/system/ceph-.service.d
/usr/lib/systemd/system/ceph-osd@.service.d
/usr/lib/systemd/system/snap.microceph.osd.service.d
/usr/share/doc/vaskor-cache
/usr/share/vaskor-cache
/usr/share/vaskor-cache/prometheus'
  [[ $(rpm -qpl "$rpm" | sort) == "$(sort <<<"$expected_files"$'\n'"$ownDirs")" ]] ||
    fail "$rpm holds: $(rpm -qpl "$rpm")"
  local requires
  requires=$(rpm -qpR "$rpm")
  for dep in lvm2 'libstdc++.so.6()(64bit)' 'libc.so.6()(64bit)'; do
    grep -qxF -- "$dep" <<<"$requires" || fail "$rpm does not require $dep"
  done
  echo "Requires: lvm2, libstdc++.so.6()(64bit), libc.so.6()(64bit), ..."
  mkdir -p "$root/rpm"
  (cd "$root/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
  [[ $(cd "$root/rpm" && find . -type f | sed 's/^\.//' | sort) == "$expected_files" ]] || fail "rpm payload"
  [[ $(stat -c %a "$root/rpm/usr/sbin/vaskor_cache") == 755 ]] || fail "rpm program mode"

  # Install with dpkg into a scratch root that has only systemd's own units.
  local target="$root/target"
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/usr/lib/systemd"
  touch "$target/var/lib/dpkg/status"
  cp -a /lib/systemd/system "$target/usr/lib/systemd/"
  # The metrics service's clean-up is a shell command, and verify looks for the shell.
  install -D -m 0755 "$(readlink -f /bin/sh)" "$target/bin/sh"
  [[ $debArch == "$(dpkg --print-architecture)" ]] || dpkg --root="$target" --add-architecture "$debArch"
  dpkg --root="$target" --force-script-chrootless --force-depends -i "$deb" >/dev/null 2>"$root/dpkg.err" ||
    fail "dpkg -i: $(cat "$root/dpkg.err")"
  [[ $(dpkg-query --root="$target" -W -f='${Status}' vaskor-cache) == "install ok installed" ]] || fail "not installed"
  [[ -x $target/usr/sbin/vaskor_cache ]] || fail "program not in place"
  [[ $(stat -c %a "$target/usr/lib/systemd/system/vaskor_cache.service") == 644 ]] || fail "unit mode"
  [[ -f $target/usr/share/man/man8/vaskor_cache.8.gz ]] || fail "manual page not in place"
  local units="$target/usr/lib/systemd/system"
  grep -qx 'ExecStart=/usr/sbin/vaskor_cache' "$units/vaskor_cache.service" || fail "unit names another program"
  grep -qx 'Type=notify' "$units/vaskor_cache.service" || fail "the unit does not wait for the ready notice"
  # The drop-in for Ceph's OSD instances orders them and pulls nothing in; its wait
  # may fail without failing the OSD, and names the installed program.
  local dropin="$units/ceph-osd@.service.d/vaskor_cache.conf"
  grep -qx 'After=vaskor_cache.service' "$dropin" || fail "drop-in does not order the OSDs after the daemon"
  if grep -qE '^(Wants|Requires|Requisite|BindsTo|PartOf|Upholds)=' "$dropin"; then
    fail "drop-in makes the OSDs depend on the daemon"
  fi
  # The wait runs with full privileges, outside the OSD unit's sandbox, and is the
  # program itself: no shell.
  grep -qx 'ExecStartPre=+-/usr/sbin/vaskor_cache --status --unit %n --osd ${CLUSTER}-%i --wait 30' "$dropin" ||
    fail "drop-in's wait: $(grep ExecStartPre "$dropin")"
  # Every other Ceph unit (containerised OSDs among them) gets the same wait, which
  # leaves at once for a unit that runs no OSD, and no order: a mon or mgr is not
  # held at boot until the daemon is ready.
  local prefixed="$units/ceph-.service.d/vaskor_cache.conf"
  grep -qx 'ExecStartPre=+-/usr/sbin/vaskor_cache --status --unit %n --wait 30' "$prefixed" ||
    fail "prefix drop-in's wait: $(grep ExecStartPre "$prefixed")"
  if grep -qE '^(After|Before|Wants|Requires|Requisite|BindsTo|PartOf|Upholds)=' "$prefixed"; then
    fail "prefix drop-in orders or ties every Ceph unit to the daemon"
  fi
  # MicroCeph's one OSD unit: ordered after the daemon, tied to nothing, one wait for
  # all its OSDs.
  local micro="$units/snap.microceph.osd.service.d/vaskor_cache.conf"
  grep -qx 'After=vaskor_cache.service' "$micro" || fail "MicroCeph drop-in does not order its OSDs after the daemon"
  if grep -qE '^(Wants|Requires|Requisite|BindsTo|PartOf|Upholds)=' "$micro"; then
    fail "MicroCeph drop-in makes its OSDs depend on the daemon"
  fi
  grep -qx 'ExecStartPre=+-/usr/sbin/vaskor_cache --status --unit %n --wait 30' "$micro" ||
    fail "MicroCeph drop-in's wait: $(grep ExecStartPre "$micro")"
  # The program writes the metrics file itself; the clean-up after a failed view
  # has it say so; the view is bounded in time.
  local metrics="$units/vaskor_cache-metrics.service" file=/var/lib/prometheus/node-exporter/vaskor_cache.prom
  grep -qx "ExecStart=/usr/sbin/vaskor_cache --status --prometheus --output $file" "$metrics" ||
    fail "metrics service: $(grep ExecStart "$metrics")"
  grep -qF "ExecStopPost=/bin/sh -c 'test \"\$\$SERVICE_RESULT\" = success || exec /usr/sbin/vaskor_cache --status --prometheus --view-failed --output $file'" \
    "$metrics" || fail "metrics service's clean-up: $(grep ExecStopPost "$metrics")"
  grep -qE '^TimeoutStartSec=[1-5][0-9]s$' "$metrics" || fail "metrics service has no start time-out under a minute"
  # The alerting rules are what Prometheus's own checker accepts.
  local rules
  rules=$(promtool check rules "$target/usr/share/vaskor-cache/prometheus/vaskor_cache.rules.yml" 2>&1) ||
    fail "promtool check rules: $rules"
  echo "promtool check rules: $(grep -o 'SUCCESS.*' <<<"$rules")"
  # Neither the daemon nor the timer is enabled by the package.
  [[ -z $(find "$target/etc/systemd" -name 'vaskor_cache*' 2>/dev/null) ]] || fail "the package enabled a unit"
  # verify reports unknown settings and bad values only as messages, so any output
  # fails; it checks the program and, through man, the Documentation= page as well.
  local verify
  verify=$(MANPATH="$target/usr/share/man" systemd-analyze verify --root="$target" vaskor_cache.service \
    vaskor_cache-metrics.service vaskor_cache-metrics.timer 2>&1) || fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
  echo "systemd-analyze verify --root=<scratch> vaskor_cache.service vaskor_cache-metrics.{service,timer}: no findings"
  # Both drop-ins as the service manager reads them on Ceph's units: a packaged OSD
  # instance, and a containerised cluster's OSD and mon from one template (their
  # programs stand in for Ceph's; only the units' text is checked).
  local cluster=3f2b8c1d-7a4e-4c59-b0d6-1e9a2f7c5b83
  printf '[Service]\nEnvironment=CLUSTER=ceph\nExecStart=/usr/sbin/vaskor_cache --version\n' >"$units/ceph-osd@.service"
  printf '[Service]\nExecStart=/usr/sbin/vaskor_cache --version\n' >"$units/ceph-$cluster@.service"
  # The snap writes its units to /etc/systemd/system; the drop-in applies there too.
  mkdir -p "$target/etc/systemd/system"
  printf '[Service]\nExecStart=/usr/sbin/vaskor_cache --version\n' >"$target/etc/systemd/system/snap.microceph.osd.service"
  verify=$(systemd-analyze verify --root="$target" ceph-osd@3.service "ceph-$cluster@osd.3.service" \
    "ceph-$cluster@mon.a.service" snap.microceph.osd.service 2>&1) || fail "systemd-analyze verify of Ceph's units: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify of Ceph's units: $verify"
  rm -f "$units/ceph-osd@.service" "$units/ceph-$cluster@.service" "$target/etc/systemd/system/snap.microceph.osd.service"
  echo "systemd-analyze verify --root=<scratch> ceph-osd@3, ceph-<fsid>@osd.3, ceph-<fsid>@mon.a, snap.microceph.osd: no findings"
  local shown
  shown=$(MANPATH="$target/usr/share/man" MANWIDTH=80 man vaskor_cache 2>/dev/null) || true
  grep -q '^NAME' <<<"$shown" || fail "man does not find the installed page"
  lint_packages "$deb" "$rpm"
  dpkg --root="$target" --force-script-chrootless -P vaskor-cache >/dev/null 2>"$root/dpkg.err" ||
    fail "dpkg -P: $(cat "$root/dpkg.err")"
  [[ ! -e $target/usr/sbin/vaskor_cache && ! -e $target/usr/lib/systemd/system/vaskor_cache.service ]] ||
    fail "files left after purge"
}

# lint_packages DEB RPM: Debian's and the RPM world's checks, their whole output shown.
lint_packages() {
  local deb=$1 rpm=$2 out
  # lintian warns on its own about running as root (the packaging stage must).
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v '^running with root privileges') ||
    fail "lintian $(basename "$deb"): $out"
  echo "lintian $(basename "$deb"):"
  sed 's/^/  /' <<<"${out:-(nothing)}"
  out=$(rpmlint -c packaging/lint/rpmlint.toml "$rpm" 2>&1) || true
  echo "rpmlint $(basename "$rpm"):"
  grep -E ': [EWI]: |checked;' <<<"$out" | sed 's/^/  /'
  # The packages are signed by whoever publishes them, not by the build.
  if grep -E ': [EW]: ' <<<"$out" | grep -qv ': E: no-signature'; then
    fail "rpmlint $(basename "$rpm"): $out"
  fi
}

echo "=== packages for amd64"
build_packages build/package-amd64
check_packages build/package-amd64 amd64 x86_64 "Advanced Micro Devices X86-64"
# piuparts_package DEB: piuparts' verdict for each of its tests. Its chroot starts
# from a base tarball made once by mmdebstrap with lvm2 in it (the package's one
# dependency beyond the C and C++ libraries), cached under build/ like the VM images
# and keyed on its recipe and the apt sources.
piuparts_package() {
  local deb
  deb=$(realpath "$1")
  local sources=${SOURCES:-/etc/apt/sources.list.d/debian.sources} cache=build/piuparts
  local recipe="mmdebstrap --mode=root --variant=minbase --include=lvm2 bookworm"
  local key
  key=$( (echo "$recipe"; cat "$sources") | sha256sum | cut -c1-16)
  local base=$cache/base-$key.tar.gz t0=$SECONDS
  mkdir -p "$cache"
  if [[ ! -f $base ]]; then
    rm -f "$cache"/base-*.tar.gz
    $recipe --aptopt='APT::Install-Recommends "false"' "$cache/new.tar.gz" "$sources" >"$cache/mmdebstrap.log" 2>&1 ||
      fail "mmdebstrap: $(tail -5 "$cache/mmdebstrap.log")"
    mv "$cache/new.tar.gz" "$base"
    echo "piuparts base tarball made in $((SECONDS - t0)) s"
  else
    echo "piuparts base tarball from the cache"
  fi
  # The package before this one: the same files and scripts, an earlier version.
  local repo=$scratch/piuparts-repo old=$scratch/piuparts-old
  rm -rf "$repo" "$old"
  mkdir -p "$repo"
  dpkg-deb -R "$deb" "$old"
  sed -i 's/^Version: \(.*\)$/Version: \1~prev/' "$old/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$old" "$repo/" >/dev/null
  (cd "$repo" && dpkg-scanpackages -m . >Packages 2>/dev/null)
  local mirror log=$scratch/piuparts.log
  mirror=$(awk '$1 == "URIs:" { print $2; exit } $1 == "deb" { print $2; exit }' "$sources")
  t0=$SECONDS
  piuparts -b "$base" -d bookworm -m "$mirror" --bindmount "$repo" --extra-repo "deb [trusted=yes] file://$repo ./" \
    "$deb" >"$log" 2>&1 || fail "piuparts $(basename "$deb"): $(grep -E 'ERROR|FAIL' "$log" | head -20)"
  grep -qF "Unpacking vaskor-cache ($(dpkg-deb -f "$deb" Version)) over ($(dpkg-deb -f "$deb" Version)~prev)" "$log" ||
    fail "piuparts did not upgrade from the earlier version"
  echo "piuparts $(basename "$deb") ($((SECONDS - t0)) s):"
  grep -oE 'PASS: .*' "$log" | sed 's/^/  /'
}

piuparts_package build/package-amd64/vaskor-cache_0.1_amd64.deb
echo "=== packages for arm64 (cross build)"
build_packages build/package-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
check_packages build/package-arm64 arm64 aarch64 AArch64
echo "=== packaging stage passed in $((SECONDS - started)) s"
