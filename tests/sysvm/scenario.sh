#!/bin/bash
# The booted-system scenario, run by sysvm-scenario.service from the payload disk
# at every boot of the image; it prints its results on the console and powers off.
#   boot 1: disks -> bcache -> LVM -> OSD directories; apt install of the package;
#           systemctl enable --now; the disks switched off; a drive switched back
#           on is switched off again; kill -9 brings a restart; stop times during
#           a pass and during the pause; systemd-analyze security; the metrics
#           timer and node exporter; Ceph's ceph-osd@.service with a stand-in
#           program made ready for boot 2.
#   boot 2: the boot order: ceph-osd@0 and @2 start from ceph-osd.target, and
#           ceph-osd@1 from an activation service once its directory appears,
#           after the daemon's first pass; each records its disk's state at its
#           start, beside the kernel's time of the disk's switch-off; a warning
#           of the daemon's in the journal; then, while the OSDs run, an upgrade
#           to the next version, apt-get remove and purge (package-life.sh).
# The same on amd64 and arm64; on arm64, whose guest under TCG is about four times
# slower, the waits are longer, and a pass with the system call filter replaced by
# SystemCallLog=~@system-service shows what the filter would refuse there (the
# set is made for both architectures, their system call tables differ).
# Machine-readable lines for the driver (scripts/test-sysvm.sh) begin with "SYSVM=".
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
PAYLOAD=/payload
STATE=/var/lib/sysvm
mkdir -p $STATE
boot=$(($(cat $STATE/boots 2>/dev/null || echo 0) + 1))
echo $boot > $STATE/boots
LOG=/var/log/vaskor_cache/vaskor_cache.log
DEB=$(ls $PAYLOAD/*.deb | head -1)
ARCH=$(dpkg --print-architecture)
case $ARCH in
  arm64) SLOW=4 MACHINE=b700 ;; # e_machine EM_AARCH64, little-endian
  *) SLOW=1 MACHINE=3e00 ;;     # EM_X86_64
esac
fails=0
up() { cut -d' ' -f1 /proc/uptime; }
say() { echo "SYSVM [$(up)] $*"; }
put() { echo "SYSVM=$*"; }
ok() { say "ok: $*"; }
bad() { say "FAIL: $*"; fails=$((fails + 1)); }
check() { if [ "$2" = "$3" ]; then ok "$1: $3"; else bad "$1: expected '$2', got '$3'"; fi; }
show() { say "\$ $*"; "$@" 2>&1 | sed 's/^/    /'; say "  (exit status ${PIPESTATUS[0]})"; }
wait_for() { local limit=$(($1 * SLOW)) i=0; shift; while ! "$@"; do i=$((i + 1)); [ $i -le $((limit * 5)) ] || return 1; sleep 0.2; done; }
since() { awk -v a="$1" -v b="$(up)" 'BEGIN { printf "%.2f", b - a }'; }
disk() { lsblk -dno NAME,SERIAL | awk -v s="$1" '$2 == s { print $1 }'; }
wcache() { cat /sys/block/$1/queue/write_cache; }
count() { local n; n=$(grep -c -F -- "$1" $LOG 2>/dev/null); echo "${n:-0}"; }
bcache_of() { basename "$(dirname "$(realpath /sys/block/$1/bcache)")"; }
bcache_on() {
  local b
  for b in /sys/block/bcache*; do [ "$(bcache_of "${b##*/}")" = "$1" ] && { echo "${b##*/}"; return 0; }; done
  return 1
}
# The seccomp and audit lines of this boot (a filter that kills logs type=1326)
# and a stop of the unit by a signal other than the scenario's kill -9.
kills() {
  local k s
  # Not systemd's banner, which names +SECCOMP and reaches the kernel log before journald runs.
  k=$({ journalctl -b -k -o short-monotonic --no-pager; journalctl -b _TRANSPORT=audit -o short-monotonic --no-pager; } 2> /dev/null |
    grep -a -i -E 'type=1326|seccomp' | grep -a -v -e '-- No entries --' -e 'running in system mode')
  s=$(journalctl -b --no-pager -u vaskor_cache 2> /dev/null | grep -a -E 'status=31/SYS|code=killed|code=dumped' | grep -a -c -v 'status=9/KILL')
  say "seccomp/audit lines in this boot's journal: $(printf '%s' "$k" | grep -a -c .)"
  [ -n "$k" ] && printf '%s\n' "$k" | head -20 | sed 's/^/    /'
  put "kills boot=$boot audit_lines=$(printf '%s' "$k" | grep -a -c .) unit_killed=$s"
  check "seccomp/audit lines in boot $boot" 0 "$(printf '%s' "$k" | grep -a -c .)"
  check "vaskor_cache killed by a signal other than the kill -9 in boot $boot" 0 "$s"
}
finish() {
  [ "${LOGPASS_DONE:-0}" = 1 ] || kills
  if [ $fails -gt 0 ]; then
    say "--- journalctl -u vaskor_cache (boot $boot)"
    journalctl -b -o short-monotonic --no-pager -u vaskor_cache | tail -n 40 | sed 's/^/    /'
  fi
  journalctl -b -o short-monotonic --no-pager > $STATE/boot$boot.journal 2>&1
  say "SCENARIO END boot=$boot failures=$fails"
  put "end boot=$boot failures=$fails"
  sync
  systemctl --no-block poweroff
  exit 0
}
# cephadm's containerised units beside the packaged ones (cephadm_* below).
. $PAYLOAD/cephadm.sh
. $PAYLOAD/package-life.sh

S=$(disk scsi0) A=$(disk sata0) T=$(disk scsi1) D=$(disk db0)
say "boot $boot kernel=$(uname -r) disks: scsi0=$S sata0=$A scsi1=$T db0=$D package=${DEB##*/}"
put "guest arch=$(uname -m) dpkg=$ARCH kernel=$(uname -r) systemd=$(systemctl --version | awk 'NR == 1 { print $2 }') cpus=$(nproc)"
say "system state: $(timeout $((120 * SLOW)) systemctl is-system-running --wait)"
show systemd-analyze time
[ -n "$S" ] && [ -n "$A" ] && [ -n "$T" ] && [ -n "$D" ] || { bad "disks missing"; lsblk; finish; }

# The OSDs: ceph-0 on scsi0 and ceph-1 on sata0 with their databases on db0 (their
# caches go off), ceph-2 on scsi1 with its database on the same device (left on).
osd_dir() { # N UUID BLOCK DB [DIR]
  local o=${5:-/var/lib/ceph/osd/ceph-$1}
  mkdir -p "$o"
  echo bluestore > "$o/type"
  echo "$2" > "$o/fsid"
  ln -sfn "$3" "$o/block"
  ln -sfn "$4" "$o/block.db"
  chown -hR ceph:ceph "$o"
  chmod 0750 "$o"
  chmod 0600 "$o/type" "$o/fsid"
}
FSID1=1c6f4a0d-7b2e-4d3f-8a81-2b3c4d5e6f71

if [ $boot = 1 ]; then
  say "=== set-up: bcache, LVM, OSD directories"
  for d in $S $A $T; do
    make-bcache --wipe-bcache -B /dev/$d > /dev/null || bad "make-bcache $d"
    udevadm settle
    [ -e /sys/block/$d/bcache ] || echo /dev/$d > /sys/fs/bcache/register 2>/dev/null
    wait_for 10 bcache_on $d > /dev/null || bad "no bcache device on $d"
  done
  udevadm settle
  i=0
  for d in $S $A $T; do
    b=$(bcache_on $d)
    vg=ceph-$(printf "\\x$(printf %x $((97 + i)))")
    { pvcreate -q /dev/$b && vgcreate -q $vg /dev/$b && lvcreate -q -y -n osd-block-$i -L 100M $vg; } > /dev/null ||
      bad "LVM on /dev/$b"
    i=$((i + 1))
  done
  { pvcreate -q /dev/$D && vgcreate -q ceph-db /dev/$D && lvcreate -q -y -n db-0 -L 32M ceph-db &&
      lvcreate -q -y -n db-1 -L 32M ceph-db; } > /dev/null || bad "LVM on $D"
  udevadm settle
  useradd -r -M -d /var/lib/ceph -s /usr/sbin/nologin ceph 2> /dev/null
  osd_dir 0 0b5e3f9c-6a1d-4c2e-9f70-1a2b3c4d5e60 /dev/ceph-a/osd-block-0 /dev/ceph-db/db-0
  osd_dir 1 $FSID1 /dev/ceph-b/osd-block-1 /dev/ceph-db/db-1
  osd_dir 2 2d7a5b1e-8c3f-4e4a-9b92-3c4d5e6f7a82 /dev/ceph-c/osd-block-2 /dev/ceph-c/osd-block-2
  cephadm_devices
  echo "g_manageBcache = true" > /etc/dorvane.conf
  for d in $S $A $T $D; do check "$d before the package" "write back" "$(wcache $d)"; done

  say "=== apt install ./${DEB##*/}"
  cp "$DEB" /root/
  t0=$(up)
  show apt-get install -y -q /root/${DEB##*/}
  say "apt install took $(since $t0) s"
  check "package state" "install ok installed" "$(dpkg-query -W -f='${Status}' vaskor-cache)"
  pkgarch=$(dpkg-query -W -f='${Architecture}' vaskor-cache)
  progarch=$(od -An -tx1 -j18 -N2 /usr/sbin/vaskor_cache | tr -d ' ')
  put "package arch=$pkgarch e_machine=$progarch"
  check "package architecture" "$ARCH" "$pkgarch"
  check "the program's ELF machine (e_machine, little-endian)" "$MACHINE" "$progarch"
  check "unit not enabled by the package" disabled "$(systemctl is-enabled vaskor_cache)"
  check "unit not started by the package" inactive "$(systemctl is-active vaskor_cache)"
  show vaskor_cache --status

  say "=== systemctl enable --now vaskor_cache"
  t0=$(up)
  show systemctl enable --now vaskor_cache
  took=$(since $t0)
  firstpass() { [ "$(count "sync device $S")" -ge 1 ] && [ "$(count "sync device $A")" -ge 1 ]; }
  # Type=notify: READY=1 ends the first pass, so enable --now returns after it.
  state=$(systemctl show -p ActiveState --value vaskor_cache)/$(systemctl show -p SubState --value vaskor_cache)
  done1=$(firstpass && echo yes || echo no)
  put "enable-now seconds=$took state=$state first_pass=$done1"
  check "state when enable --now returned" active/running "$state"
  check "first pass over when enable --now returned" yes "$done1"
  put "start-ready seconds=$(systemctl show -p ExecMainStartTimestampMonotonic -p ActiveEnterTimestampMonotonic vaskor_cache |
    awk -F= '{ t[$1] = $2 } END { printf "%.2f", (t["ActiveEnterTimestampMonotonic"] - t["ExecMainStartTimestampMonotonic"]) / 1e6 }')"
  if wait_for 60 firstpass; then ok "first pass switched both disks off"; else bad "no switch-off after 60 s"; fi
  check "service active" active "$(systemctl is-active vaskor_cache)"
  check "write_cache of $S (scsi0)" "write through" "$(wcache $S)"
  check "write_cache of $A (sata0)" "write through" "$(wcache $A)"
  check "write_cache of $T (scsi1, DB on the same device)" "write back" "$(wcache $T)"
  check "write_cache of $D (db0, no bcache)" "write back" "$(wcache $D)"
  wce=$(sdparm --get=WCE /dev/$S 2> /dev/null | awk '$1 == "WCE" { print $2 }')
  hdw=$(hdparm -W /dev/$A 2> /dev/null | sed -n 's/.*write-caching = *\([01]\).*/\1/p')
  check "sdparm WCE of $S" 0 "$wce"
  check "hdparm -W of $A" 0 "$hdw"
  put "disks scsi0=$(wcache $S | tr ' ' _) scsi0_sdparm_wce=${wce:--} sata0=$(wcache $A | tr ' ' _) sata0_hdparm_w=${hdw:--} scsi1=$(wcache $T | tr ' ' _) db0=$(wcache $D | tr ' ' _)"

  say "--- a drive that forgets: sdparm --set=WCE $S and a rescan"
  sdparm -q --set=WCE /dev/$S
  echo 1 > /sys/block/$S/device/rescan
  sleep 0.5
  check "write_cache of $S switched back on" "write back" "$(wcache $S)"
  again() { [ "$(count "change config of $S succeed")" -ge 2 ]; }
  if wait_for 15 again; then ok "switched off again in the next pass"; put "again switched_off=yes"; else bad "not switched off again"; put "again switched_off=no"; fi
  check "write_cache of $S after the next pass" "write through" "$(wcache $S)"
  check "ERROR lines in the log" 0 "$(grep -c '\[ERROR\]' $LOG)"

  say "=== systemd-analyze security vaskor_cache"
  show systemd-analyze security --no-pager vaskor_cache.service
  put "security exposure=$(systemd-analyze security --no-pager vaskor_cache.service 2>&1 |
    sed -n 's/.*Overall exposure level[^:]*: *\([0-9.]*\).*/\1/p')"

  say "=== kill -9 of the main process"
  pid=$(systemctl show -p MainPID --value vaskor_cache)
  kill -9 "$pid"
  back() { p=$(systemctl show -p MainPID --value vaskor_cache); [ "$p" != 0 ] && [ "$p" != "$pid" ] && [ "$(systemctl is-active vaskor_cache)" = active ]; }
  if wait_for 30 back; then ok "restarted after kill -9"; r=yes; else bad "not restarted after kill -9"; r=no; fi
  check "NRestarts" 1 "$(systemctl show -p NRestarts --value vaskor_cache)"
  put "restart after_kill9=$r nrestarts=$(systemctl show -p NRestarts --value vaskor_cache)"

  say "=== how long systemctl stop takes, by where SIGTERM lands"
  # stop_timed WHERE: stops, checks the end, prints the time.
  stop_timed() {
    local t0 took
    t0=$(up)
    systemctl stop vaskor_cache
    took=$(since $t0)
    say "stop during $1: ${took} s, ExecMainStatus=$(systemctl show -p ExecMainStatus --value vaskor_cache), last line: $(tail -n 1 $LOG)"
    put "stop during=$1 seconds=$took status=$(systemctl show -p ExecMainStatus --value vaskor_cache)"
    check "exit status after a stop during $1" 0 "$(systemctl show -p ExecMainStatus --value vaskor_cache)"
    check "last log line after a stop during $1" "vaskor cache stop" "$(tail -n 1 $LOG | sed 's/.*\]\[\(.*\)\]$/\1/')"
  }
  for i in 1 2; do
    # In the pause: the unit is ready after the first pass (Type=notify); a
    # simple unit is ready at once, so the first pass is awaited in the log.
    systemctl start vaskor_cache
    n=$(count "vaskor cache start")
    passed() { [ "$(count "vaskor cache enable")" -ge $((m + 3)) ]; }
    m=$(count "vaskor cache enable")
    wait_for 30 passed
    sleep 1.5
    stop_timed pause
    # In the first pass: its inventory rebuild with pvs takes seconds under TCG.
    m=$(wc -l < $LOG)
    systemctl start --no-block vaskor_cache
    inpass() { tail -n +$((m + 1)) $LOG | grep -q 'vaskor cache start'; }
    wait_for 10 inpass
    sleep 0.3
    stop_timed pass
    say "    the pass it cut: $(tail -n +$((m + 1)) $LOG | sed 's/.*\]\[//; s/\]$//' | tr '\n' '|')"
  done
  systemctl start vaskor_cache

  say "=== metrics for node exporter"
  if systemctl cat vaskor_cache-metrics.timer > /dev/null 2>&1; then
    show systemctl enable --now vaskor_cache-metrics.timer
    prom=/var/lib/prometheus/node-exporter/vaskor_cache.prom
    # The first view comes at once on a system up for a minute (OnBootSec=1min);
    # on one up for less, at the minute.
    t0=$(up)
    if wait_for 90 test -s $prom; then ok "metrics file written $(since $t0) s after enable --now at $t0 s"; else bad "no metrics file"; fi
    show cat $prom
    check "metrics file mode" 644 "$(stat -c %a $prom 2> /dev/null)"
    scraped() { curl -s --max-time 5 http://127.0.0.1:9100/metrics | grep '^vaskor_cache_' > $STATE/scraped; [ -s $STATE/scraped ]; }
    if wait_for 60 scraped; then ok "node exporter serves $(wc -l < $STATE/scraped) vaskor_cache lines"; else bad "node exporter serves no vaskor_cache line"; fi
    sed 's/^/    /' $STATE/scraped
    put "metrics lines=$(wc -l < $STATE/scraped 2> /dev/null || echo 0)"
    grep -q "^vaskor_cache_device_protected{device=\"$(bcache_on $S)\",disk=\"$S\",osd=\"ceph-0\",verdict=\"protected\"} 1" $STATE/scraped &&
      ok "scsi0 protected in the scraped metrics" || bad "scsi0 not protected in the scraped metrics"
  else
    bad "the package has no metrics timer"
  fi

  if [ "$ARCH" = arm64 ]; then
    say "=== what the filter would refuse here: a pass with SystemCallLog=~@system-service"
    # ERRNO outranks LOG in seccomp, so the logging runs with the filter reset; a
    # call of the daemon or of pvs outside @system-service comes as type=1326.
    kills
    LOGPASS_DONE=1
    say "seccomp actions_logged: $(cat /proc/sys/kernel/seccomp/actions_logged 2> /dev/null)"
    # A control: mount(2) is outside the set, so a logged call must appear for it.
    systemd-run --wait -q -p PrivateMounts=yes -p SystemCallLog=~@system-service /bin/mount -t tmpfs none /mnt > /dev/null 2>&1
    sleep 1
    ctl=$(journalctl -b -o short-monotonic --no-pager | grep -a -E 'type=1326|SECCOMP' | grep -a -c 'comm="mount"')
    check "SystemCallLog control: a logged mount(2) call is seen" yes "$([ "$ctl" -ge 1 ] && echo yes || echo "no ($ctl)")"
    mkdir -p /run/systemd/system/vaskor_cache.service.d
    printf '[Service]\nSystemCallFilter=\nSystemCallLog=~@system-service\n' > /run/systemd/system/vaskor_cache.service.d/zz-sysvm-log.conf
    systemctl daemon-reload
    m=$(count "vaskor cache enable")
    systemctl restart vaskor_cache
    logpassed() { [ "$(count "vaskor cache enable")" -ge $((m + 3)) ]; }
    wait_for 30 logpassed || bad "the logging pass did not end"
    sleep 2
    logged=$(journalctl -b -o short-monotonic --no-pager | grep -a -E 'type=1326|SECCOMP' | grep -a -v 'comm="mount"' |
      sed -n 's/.*comm="\([^"]*\)".*syscall=\([0-9]*\).*/\1 syscall=\2/p' | sort | uniq -c | tr -s ' ' | tr '\n' ';')
    say "calls outside @system-service (comm, system call number): ${logged:-none}"
    put "outside-set calls=${logged:-none} control=$ctl"
    check "calls outside @system-service made by the daemon or pvs" none "${logged:-none}"
    rm -f /run/systemd/system/vaskor_cache.service.d/zz-sysvm-log.conf
    systemctl daemon-reload
    systemctl restart vaskor_cache
    check "active again under the filter" active "$(systemctl is-active vaskor_cache)"
  fi

  cephadm_deploy

  say "=== Ceph's OSD units for the next boot"
  # Ceph's own ceph-osd@.service and ceph-osd.target are in the image; the program
  # they start is a stand-in that records the disks at its start.
  install -m 0755 $PAYLOAD/osd-standin /usr/bin/ceph-osd
  mkdir -p /usr/lib/ceph
  printf '#!/bin/sh\nexit 0\n' > /usr/lib/ceph/ceph-osd-prestart.sh
  chmod 0755 /usr/lib/ceph/ceph-osd-prestart.sh
  systemctl daemon-reload
  show systemctl enable ceph-osd.target ceph-osd@0.service ceph-osd@2.service
  # ceph-osd@1 is activated later: its directory goes away now and an activation
  # service brings it back after the daemon's first pass, then starts the OSD.
  mkdir -p $STATE/osd-1
  rm -rf /var/lib/ceph/osd/ceph-1
  install -m 0755 $PAYLOAD/activate-osd-1 /usr/local/sbin/sysvm-activate-1
  install -m 0644 $PAYLOAD/sysvm-activate-1.service /etc/systemd/system/
  systemctl enable sysvm-activate-1.service
  show systemctl cat ceph-osd@1.service
  finish
fi

say "=== boot $boot: the OSD instances against the daemon's first pass"
for id in 0 1 2; do
  wait_for 90 test -f $STATE/osd-$id.start || bad "ceph-osd@$id never started"
done
sleep 2
show systemd-analyze critical-chain ceph-osd@0.service
for u in vaskor_cache.service ceph-osd@0.service ceph-osd@1.service ceph-osd@2.service sysvm-activate-1.service; do
  say "$u: $(systemctl show -p ActiveState -p ExecMainStartTimestampMonotonic -p ActiveEnterTimestampMonotonic $u | tr '\n' ' ')"
done
show journalctl -b -o short-monotonic --no-pager -u ceph-osd@1.service
# The kernel's time of each disk's switch-off (sd's revalidation message).
journalctl -b -k -o short-monotonic --no-pager | grep -E 'Write cache: (disabled|enabled)' | sed 's/^/    /'
switched_at() {
  journalctl -b -k -o short-monotonic --no-pager | grep "\[$1\] Write cache: disabled" | head -1 |
    sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p' | awk '{ printf "%.2f", $1 }'
}
ready_at() { systemctl show -p ActiveEnterTimestampMonotonic --value vaskor_cache.service | awk '{ printf "%.2f", $1 / 1e6 }'; }
put "ready at=$(ready_at)"
# READY=1 follows the daemon's first pass; whether the disks were already
# off then or only later (then the drop-in's wait in ceph-osd@.service is what
# holds the OSDs back).
offS=$(switched_at $S) offA=$(switched_at $A)
# At boot the volume groups on the bcache devices are activated only once the
# devices are registered, often after the daemon's first pass; the OSDs' links
# lead nowhere until then. The disk goes off in the pass after the activation (or
# the first pass, when that comes later): a pass is 5 s, and TCG slows the rest.
activated_at() {
  journalctl -b -o short-monotonic --no-pager | grep -a "volume group \"$1\" now active" | head -1 |
    sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p' | awk '{ printf "%.2f", $1 }'
}
actS=$(activated_at ceph-a) actA=$(activated_at ceph-b)
put "order ready=$(ready_at) off_scsi0=${offS:--} off_sata0=${offA:--} active_scsi0=${actS:--} active_sata0=${actA:--} ready_before_off=$(awk -v r="$(ready_at)" -v a="${offS:-1e9}" -v b="${offA:-1e9}" 'BEGIN { print (r < a || r < b) ? "yes" : "no" }')"
for pair in "scsi0 ${actS:-0} ${offS:-1e9}" "sata0 ${actA:-0} ${offA:-1e9}"; do
  read -r serial act off <<< "$pair"
  late=$(awk -v a="$act" -v r="$(ready_at)" -v o="$off" 'BEGIN { printf "%.2f", o - (a > r ? a : r) }')
  if awk -v l="$late" -v s="$SLOW" 'BEGIN { exit !(l <= 5 + 2 * s) }'; then
    ok "$serial went off $late s after its volume's activation or the daemon's readiness, whichever came later"
  else
    bad "$serial went off $late s after its volume's activation or the daemon's readiness (at most $((5 + 2 * SLOW)) s)"
  fi
done
for id in 0 1 2; do
  rec=$STATE/osd-$id.start
  show cat $rec
  serial=$(case $id in 0) echo scsi0 ;; 1) echo sata0 ;; 2) echo scsi1 ;; esac)
  at=$(sed -n 's/^osd.* start uptime=\([0-9.]*\).*/\1/p' $rec)
  wc=$(sed -n "s/^$serial write_cache=//p" $rec)
  off=$(switched_at "$(disk $serial)")
  put "osd id=$id disk=$serial start=$at wc_at_start=${wc// /_} switched_off=${off:--}"
  if [ $id = 2 ]; then
    check "ceph-osd@2 (DB on the same device): its disk left as it was" "write back" "$wc"
  else
    check "ceph-osd@$id started on a write-through disk" "write through" "$wc"
  fi
done
cephadm_boot2
journal_warning
show tail -n 20 $LOG
package_life
finish
