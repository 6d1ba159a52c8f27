# shellcheck shell=sh
# The daemon against a real kernel (busybox sh inside the test VM, as root).
#
# Disks, found by serial number: scsi0 (virtio-scsi) and sata0 (AHCI) are bcache
# backing devices, scsi0 with the cache set of cache0 attached and an LVM volume
# group on its bcache device; scsi1 backs a third bcache device; db0 holds the
# OSDs' databases. OSDs: ceph-0 on the logical volume, database on db0; ceph-1 on
# /dev/bcache1 itself, database on db0; ceph-2 on /dev/bcache2 with its database
# on the same device. Tuning switched on.
#
# Checked: the first pass switches the write caches of scsi0 and sata0 off (the
# kernel reports "write through", sdparm and hdparm agree, each step logged once
# per disk), scsi1 keeps its cache; the tuning calls fail with the kernel's answer
# in every pass and nothing else goes wrong; a drive that forgets its setting is
# switched off again in the next pass; later passes send nothing; a drive switched
# back on behind the kernel's back (no rescan, so the kernel still reports "write
# through") is switched off again at the daemon's next look at its caching page,
# within two minutes; an OSD activated while the daemon runs (a tmpfs mounted over
# its empty directory, then its files and links) is acted on in an early pass,
# before the next 5-second pass; SIGTERM ends the
# daemon with status 0 and the stop line last. vaskor_cache --status before the
# daemon and after it shows the verdicts, sends only MODE SENSE and leaves the log alone.
# The data of the daemon's MODE SELECT(10) to scsi0 is that of sdparm --clear=WCE.
set -u
PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin
LOG=/var/log/vaskor_cache/vaskor_cache.log
VG=vgvm LV=lvosd
failures=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then ok "$1: $3"; else bad "$1: expected '$2', got '$3'"; fi
}
die() { echo "FAIL: $*"; [ -f $LOG ] && { echo "--- daemon log"; cat $LOG; }; exit 1; }
up() { cut -d' ' -f1 /proc/uptime; }
disk() { d=$(readlink -f "/dev/disk/vm/$1") && [ -b "$d" ] && echo "${d#/dev/}"; }
write_cache() { cat "/sys/block/$1/queue/write_cache"; }
rescan() { echo 1 > "/sys/block/$1/device/rescan"; }
# Independent tools, judged by what they print (sdparm --get exits 5 even when it
# has printed the value, because the disks refuse the saved-values page).
sdparm_wce() { sdparm --get=WCE "/dev/$1" 2>/dev/null | awk '$1 == "WCE" { print $2 }'; }
hdparm_w() { hdparm -W "/dev/$1" 2>/dev/null | sed -n 's/.*write-caching = *\([01]\).*/\1/p'; }
count() { n=$(grep -c -F -- "$1" $LOG 2>/dev/null); echo "${n:-0}"; }
wait_for() { # SECONDS COMMAND...: until the command succeeds
  limit=$1; shift; i=0
  while ! "$@"; do
    i=$((i + 1)); [ $i -le $((limit * 5)) ] || return 1
    sleep 0.2
  done
}
bcache_of() { # bcache device name -> backing disk, as the kernel links it
  p=$(realpath "/sys/block/$1/bcache") || return 1; basename "$(dirname "$p")"
}

S=$(disk scsi0) A=$(disk sata0) T=$(disk scsi1) C=$(disk cache0) D=$(disk db0)
for d in "$S" "$A" "$T" "$C" "$D"; do
  [ -n "$d" ] || die "missing disks; by serial: $(ls /dev/disk/vm | tr '\n' ' ')"
done
echo "disks: scsi0=$S sata0=$A scsi1=$T cache0=$C db0=$D kernel=$(uname -r) machine=$(uname -m)"

echo "=== bcache"
make-bcache --wipe-bcache --bucket 64k -B /dev/$S -C /dev/$C >/dev/null || die "make-bcache $S + $C"
make-bcache --wipe-bcache -B /dev/$A >/dev/null || die "make-bcache $A"
make-bcache --wipe-bcache -B /dev/$T >/dev/null || die "make-bcache $T"
# Registered one at a time, so that the devices are numbered in this order.
n=0
for d in $S $A $T; do
  echo /dev/$d > /sys/fs/bcache/register || die "register $d"
  wait_for 10 test -b /dev/bcache$n || die "no /dev/bcache$n after registering $d"
  [ $d = $S ] && { echo /dev/$C > /sys/fs/bcache/register || die "register cache $C"; }
  n=$((n + 1))
done
check "bcache0 backed by scsi0" "$S" "$(bcache_of bcache0)"
check "bcache1 backed by sata0" "$A" "$(bcache_of bcache1)"
check "bcache2 backed by scsi1" "$T" "$(bcache_of bcache2)"
echo "bcache0 link: $(readlink /sys/block/bcache0/bcache)"
attached() { [ "$(cat /sys/block/bcache0/bcache/state)" != "no cache" ]; }
if wait_for 10 attached; then ok "cache set attached to bcache0: $(cat /sys/block/bcache0/bcache/state)"
else bad "cache set not attached to bcache0"; fi

echo "=== LVM"
pvcreate -q /dev/bcache0 >/dev/null && vgcreate -q $VG /dev/bcache0 >/dev/null &&
  lvcreate -q -n $LV -L 8M $VG >/dev/null || die "LVM set-up on /dev/bcache0"
test -b /dev/$VG/$LV || die "no /dev/$VG/$LV"
pvs | sed 's/^/pvs: /'
check "volume group of /dev/bcache0" "$VG" "$(pvs --noheadings -o vg_name /dev/bcache0 | tr -d ' ')"

echo "=== OSD directories"
osd() { # NAME FSID BLOCK DB
  mkdir -p /var/lib/ceph/osd/$1
  echo bluestore > /var/lib/ceph/osd/$1/type
  echo "$2" > /var/lib/ceph/osd/$1/fsid
  ln -s "$3" /var/lib/ceph/osd/$1/block
  ln -s "$4" /var/lib/ceph/osd/$1/block.db
  echo "$1: block -> $3, block.db -> $4"
}
osd ceph-0 0b5e3f9c-6a1d-4c2e-9f70-1a2b3c4d5e60 /dev/$VG/$LV /dev/$D
osd ceph-1 1c6f4a0d-7b2e-4d3f-8a81-2b3c4d5e6f71 /dev/bcache1 /dev/$D
osd ceph-2 2d7a5b1e-8c3f-4e4a-9b92-3c4d5e6f7a82 /dev/bcache2 /dev/bcache2
echo "g_manageBcache = true" > /etc/dorvane.conf

# The operator view, before the daemon and after it: its table on the console, its
# requests traced when strace is there (only MODE SENSE may reach a disk).
view() { # NAME: runs vaskor_cache --status into /tmp/status.NAME, exit status in view_rc
  view_start=$(up)
  if command -v strace >/dev/null; then
    strace -q -e trace=ioctl -e signal=none -s 64 -xx -o /tmp/status.$1.trace \
      vaskor_cache --status > /tmp/status.$1 2> /tmp/status.$1.err
    view_rc=$?
    sed 's/^/status trace: /' /tmp/status.$1.trace
    check "--status $1: SG_IO requests other than MODE SENSE" 0 \
      "$(grep SG_IO /tmp/status.$1.trace | grep -v -c -e 'cmdp="\\x5a' -e 'cmdp="\\x1a')"
    check "--status $1: write-cache or bcache control calls" 0 \
      "$(grep -c -e HDIO -e "_IOC(.*0x42" /tmp/status.$1.trace)"
  else
    vaskor_cache --status > /tmp/status.$1 2> /tmp/status.$1.err
    view_rc=$?
  fi
  echo "--- vaskor_cache --status, $1 (exit status $view_rc, from $view_start to $(up) s of uptime)"
  cat /tmp/status.$1
  sed 's/^/status stderr: /' /tmp/status.$1.err
}
row() { awk -v d="$2" '$1 == d' /tmp/status.$1 | tr -s ' '; } # NAME DEVICE
view before
check "--status exit status before the daemon" 1 "$view_rc"
check "--status before: bcache0" "bcache0 $S write back on ceph-0 bluestore elsewhere will switch off bcache0 ← LV $VG/$LV" \
  "$(row before bcache0)"
check "--status before: bcache1" "bcache1 $A write back on ceph-1 bluestore elsewhere will switch off bcache1" \
  "$(row before bcache1)"
check "--status before: bcache2" "bcache2 $T write back on ceph-2 bluestore same device left on: DB on the same device bcache2" \
  "$(row before bcache2)"
check "--status before: summary" "3 bcache devices: 0 protected, 2 will switch off, 1 left on, 0 unknown" \
  "$(tail -n 1 /tmp/status.before)"
check "--status before: standard error" "" "$(cat /tmp/status.before.err)"
check "--status made no log" no "$([ -e /var/log/vaskor_cache ] && echo yes || echo no)"

for d in $S $A $T; do check "$d before the daemon" "write back" "$(write_cache $d)"; done
check "sdparm WCE of $S before" 1 "$(sdparm_wce $S)"
check "hdparm -W of $A before" 1 "$(hdparm_w $A)"

echo "=== daemon"
TRACE=""
if command -v strace >/dev/null; then
  # Every request the daemon sends and what the drivers answer: kept on the
  # console, compared between the architectures and with the project's models.
  TRACE=/tmp/ioctl.trace
  strace -q -e trace=ioctl -e signal=none -s 64 -xx -o $TRACE vaskor_cache > /tmp/daemon.out 2>&1 &
  runner=$!
  wait_for 10 pidof vaskor_cache >/dev/null || die "the daemon did not start"
  pid=$(pidof vaskor_cache)
else
  vaskor_cache > /tmp/daemon.out 2>&1 &
  runner=$! pid=$!
fi
echo "daemon pid $pid started at $(up)"
# Tuning is on, so every bcache device's turn ends with the tuning attempt: three
# answers logged per pass tell that a pass has ended.
tunes() { count "ioctl error:"; }
passes_done() { [ "$(tunes)" -ge $(($1 * 3)) ]; }
alive() { kill -0 $pid 2>/dev/null || die "the daemon ended early: $(cat /tmp/daemon.out)"; }
wait_pass() {
  wait_for 60 passes_done $1 || die "pass $1 did not end within 60 s"
  alive
  echo "pass $1 ended by $(up)"
}
switched_off() { # DISK: as the kernel, the disk and the log say
  check "$1: queue/write_cache" "write through" "$(write_cache $1)"
  check "$1: change config logged" "$2" "$(count "change config of $1 succeed")"
  check "$1: rescan logged" "$2" "$(count "rescan dev $1 return 0")"
  check "$1: sync logged" "$2" "$(count "sync device $1 return 0")"
}
left_on() {
  check "$T: queue/write_cache" "write back" "$(write_cache $T)"
  check "sdparm WCE of $T" 1 "$(sdparm_wce $T)"
  check "nothing sent for $T" 0 "$(count " $T ")"
}

wait_pass 1
switched_off $S 1
switched_off $A 1
check "sdparm WCE of $S after pass 1" 0 "$(sdparm_wce $S)"
check "hdparm -W of $A after pass 1" 0 "$(hdparm_w $A)"
left_on

echo "=== the drives forget their setting"
sdparm -q --set=WCE /dev/$S >/dev/null 2>&1
rescan $S
hdparm -q -W1 /dev/$A >/dev/null 2>&1
write_back() { [ "$(write_cache $1)" = "write back" ]; }
# libata revalidates the drive by itself after SET FEATURES; sd needs the rescan.
if wait_for 2 write_back $A; then ok "$A: libata reports write back again by itself"
else rescan $A; fi
check "$S: queue/write_cache after sdparm --set=WCE and a rescan" "write back" "$(write_cache $S)"
check "$A: queue/write_cache after hdparm -W1" "write back" "$(write_cache $A)"
check "sdparm WCE of $S switched on" 1 "$(sdparm_wce $S)"
check "hdparm -W of $A switched on" 1 "$(hdparm_w $A)"
echo "switched back on by $(up)"
check "still within the pause after pass 1" 3 "$(tunes)"

wait_pass 2
switched_off $S 2
switched_off $A 2
check "sdparm WCE of $S after pass 2" 0 "$(sdparm_wce $S)"
check "hdparm -W of $A after pass 2" 0 "$(hdparm_w $A)"

wait_pass 3
echo "=== pass 3 sent nothing"
switched_off $S 2
switched_off $A 2
left_on

echo "=== tuning"
# Mainline bcache has no such control calls: it hands them to the backing disk's
# driver, whose answer comes back (sd on virtio-scsi: EINVAL; libata: ENOTTY).
check "tuning answers EINVAL (bcache0, bcache2)" 6 "$(count "[WARNING][ioctl error:22 Invalid argument]")"
check "tuning answers ENOTTY (bcache1)" 3 "$(count "[WARNING][ioctl error:25 Inappropriate ioctl for device]")"
# The virtio-scsi disk refuses ATA PASS-THROUGH (ILLEGAL REQUEST), the 16- and the
# 12-byte form, before its MODE SELECT: one warning each, in each of its two switch-offs.
refused=$(count "[WARNING][SG IO excute failed 1 0 8.]")
check "refused ATA PASS-THROUGH logged for $S" 4 "$refused"
check "warnings other than the tuning answers and those refusals" "$(($(tunes) + refused))" "$(count "[WARNING]")"
check "errors logged" 0 "$(count "[ERROR]")"
# The architectures' traces are compared up to here: how many passes the wait
# below takes depends on the machine's speed.
[ -z "$TRACE" ] || traced=$(wc -l < $TRACE)

echo "=== a drive that forgets behind the kernel's back"
# A power-on reset of the drive alone brings its saved setting back; sd reads the
# caching page again only when it revalidates the disk, so without a rescan the
# kernel keeps reporting write through and only the disk itself tells.
sdparm -q --set=WCE /dev/$S >/dev/null 2>&1
check "sdparm WCE of $S switched on, no rescan" 1 "$(sdparm_wce $S)"
check "$S: queue/write_cache still" "write through" "$(write_cache $S)"
forgot=$(up)
looked() { [ "$(count "write cache of $S found on, kernel reports write through")" -ge 1 ] &&
  [ "$(count "sync device $S return 0")" -ge 3 ]; }
# Looked at once a minute, plus a share of another after a switch-off.
if wait_for 130 looked; then ok "$S: found on and switched off again, $(echo "$(up) $forgot" | awk '{ printf "%.0f", $1 - $2 }') s later"
else bad "$S: not looked at within 130 s"; fi
check "sdparm WCE of $S after the daemon's look" 0 "$(sdparm_wce $S)"
check "$S: queue/write_cache after the look" "write through" "$(write_cache $S)"
check "$S: change config logged" 3 "$(count "change config of $S succeed")"
check "nothing sent for $T meanwhile" 0 "$(count " $T ")"
check "errors logged meanwhile" 0 "$(count "[ERROR]")"

echo "=== an OSD activated while the daemon runs"
# As after a boot: the OSD's directory is an empty plain directory until its
# activation mounts a tmpfs over it and writes its files and links; the daemon
# acts on it in an early pass, not at its next 5-second pass.
passes() { echo $(($(tunes) / 3)); }
rm -rf /var/lib/ceph/osd/ceph-1
mkdir /var/lib/ceph/osd/ceph-1
wait_pass $(($(passes) + 1))
hdparm -q -W1 /dev/$A >/dev/null 2>&1
wait_for 2 write_back $A || rescan $A
check "$A: queue/write_cache while ceph-1 is empty" "write back" "$(write_cache $A)"
synced=$(count "sync device $A return 0")
wait_pass $(($(passes) + 1))
check "nothing sent for $A while ceph-1 is empty" "$synced" "$(count "sync device $A return 0")"
activated=$(up)
mount -t tmpfs tmpfs /var/lib/ceph/osd/ceph-1 || bad "mount a tmpfs over ceph-1"
echo bluestore > /var/lib/ceph/osd/ceph-1/type
echo 1c6f4a0d-7b2e-4d3f-8a81-2b3c4d5e6f71 > /var/lib/ceph/osd/ceph-1/fsid
ln -s /dev/bcache1 /var/lib/ceph/osd/ceph-1/block
ln -s /dev/$D /var/lib/ceph/osd/ceph-1/block.db
resynced() { [ "$(count "sync device $A return 0")" -gt "$synced" ]; }
if wait_for 10 resynced; then
  took=$(echo "$(up) $activated" | awk '{ printf "%.2f", $1 - $2 }')
  echo "$A switched off $took s after the activation began"
  check "$A switched off by an early pass, before the next 5-second pass" yes \
    "$(echo "$took" | awk '{ print ($1 < 4.5) ? "yes" : "no" }')"
else
  bad "$A: not switched off within 10 s of the activation"
fi
check "hdparm -W of $A after the activation" 0 "$(hdparm_w $A)"
check "$A: queue/write_cache after the activation" "write through" "$(write_cache $A)"
check "errors logged after the activation" 0 "$(count "[ERROR]")"

echo "=== stop"
kill -TERM $pid
# strace ends with the status of the program it ran
wait $runner
rc=$?
check "daemon exit status" 0 $rc
[ -z "$TRACE" ] || check "daemon's end in the trace" "+++ exited with 0 +++" "$(tail -n 1 $TRACE)"
check "last log line" "vaskor cache stop" "$(tail -n 1 $LOG | sed 's/.*\]\[//; s/\]$//')"
check "daemon's standard output and error" "" "$(cat /tmp/daemon.out)"

log_sum=$(md5sum < $LOG)
[ -n "$log_sum" ] || bad "no checksum of the daemon's log"
view after
check "--status exit status after the daemon" 0 "$view_rc"
check "--status after: bcache0" "bcache0 $S write through off ceph-0 bluestore elsewhere protected bcache0 ← LV $VG/$LV" \
  "$(row after bcache0)"
check "--status after: bcache1" "bcache1 $A write through off ceph-1 bluestore elsewhere protected bcache1" \
  "$(row after bcache1)"
check "--status after: bcache2" "bcache2 $T write back on ceph-2 bluestore same device left on: DB on the same device bcache2" \
  "$(row after bcache2)"
check "--status after: standard error" "" "$(cat /tmp/status.after.err)"
check "daemon's log unchanged by --status" "$log_sum" "$(md5sum < $LOG)"
check "$T: still write back after --status" "write back" "$(write_cache $T)"

if [ -n "$TRACE" ]; then
  echo "=== the daemon's MODE SELECT against sdparm's"
  # The same switch-off by an independent tool on the same disk: the parameter list
  # of sdparm --clear=WCE must be what the daemon sent to $S, byte for byte.
  select_data() { # TRACE: the data of its MODE SELECT(10) commands, each once
    grep SG_IO "$1" | grep 'cmdp="\\x55' | sed -n 's/.*dxferp="\([^"]*\)".*/\1/p' | sort -u
  }
  select_cdb() { grep SG_IO "$1" | sed -n 's/.*cmdp="\(\\x55[^"]*\)".*/\1/p' | sort -u; }
  sdparm -q --set=WCE /dev/$S >/dev/null 2>&1
  strace -q -e trace=ioctl -e signal=none -s 64 -xx -o /tmp/sdparm.trace sdparm -q --clear=WCE /dev/$S \
    >/dev/null 2>&1
  echo "MODE SELECT(10) to $S, daemon: cdb $(select_cdb $TRACE) data $(select_data $TRACE)"
  echo "MODE SELECT(10) to $S, sdparm: cdb $(select_cdb /tmp/sdparm.trace) data $(select_data /tmp/sdparm.trace)"
  check "MODE SELECT(10) data the daemon sent" 1 "$(select_data $TRACE | grep -c .)"
  check "daemon's MODE SELECT(10) data is sdparm --clear=WCE's" "$(select_data /tmp/sdparm.trace)" \
    "$(select_data $TRACE)"
  check "sdparm WCE of $S after sdparm --clear=WCE" 0 "$(sdparm_wce $S)"
fi

echo "--- daemon log"
cat $LOG
if [ -n "$TRACE" ]; then
  echo "--- ioctl trace"
  head -n "${traced:-0}" $TRACE | sed 's/^/trace: /'
  tail -n +"$((${traced:-0} + 1))" $TRACE | sed 's/^/late trace: /'
fi
echo "--- $failures failure(s)"
[ $failures = 0 ]
