#!/bin/bash
# The daemon beside real Ceph OSDs (inside the Ceph VM, as root, from cephvm-init).
#
# Makes bcache backing devices (no cache set) of the hddX disks, DB space on the
# db0..db2 disks, a one-monitor cluster by the manual route and, with ceph-volume,
# the OSD layouts named in LAYOUTS, each on its own backing disk:
#   a  lvm prepare --data bcache --block.db <LV ceph-db0/db-a>
#   b  the same with --dmcrypt: block and block.db name /dev/mapper/<LV uuid>
#   c  raw prepare --data bcache --block.db <partition of db1>, activated again by
#      raw activate --device ... --block.db ...; with EXTRA=1 first by raw activate
#      --device alone, which drops the DB link (shown, not judged)
#   d  lvm prepare --data bcache: the DB on the same device, the disk must stay on
#   e  lvm batch over two bcache devices, their DBs on the shared disk db2
#   f  lvm prepare --block.db <LV> --block.wal <LV>
#   g  lvm prepare --block.db <GPT partition of db1>
# Then the daemon runs for PASSES passes (round 1); then every OSD directory is
# unmounted, the dm-crypt mappings closed, the disks' write caches switched on again
# (sdparm --set=WCE=1 and a rescan), the daemon started, and every OSD activated
# while it runs (round 2, as after a reboot).
#
# Then, in round 3, Rook's two layouts of the OSDs already made (ROOK): every OSD
# directory is unmounted and every disk's cache switched on again, and
#   r  layout a's OSD as Rook's activate container lays out an OSD on a host disk:
#      lvm activate --no-systemd, the directory copied with cp --no-dereference into
#      /var/lib/rook/rook-ceph/<cluster fsid>_<osd uuid>/, the original unmounted
#   p  layout c's OSD as an OSD on a volume claim: raw activate, the directory copied
#      into /var/lib/rook/rook-ceph/<claim name>/ceph-<id>/, block and block.db copied
#      as device nodes with cp -a (as Rook's blkdevmapper does), the original unmounted
# before the daemon runs for PASSES passes with no other OSD directory on the host.
#
# Then, in round 4, OSDs out of the directories' sight and MicroCeph's layout (MORE),
# with every disk's cache switched on again and Rook's directories gone:
#   m  layout c's OSD as MicroCeph keeps it: raw activate, the directory copied with
#      its links into /var/snap/microceph/common/data/osd/ceph-<id>/, the original
#      unmounted
#   n  layout a's OSD activated inside a private mount namespace (unshare --mount
#      --propagation private ceph-volume lvm activate --no-systemd, the namespace kept
#      alive): the host's directory stays empty
# and, once the daemon runs,
#   k  an OSD created by ceph-volume lvm create --no-systemd inside such a namespace, on
#      a disk of its own with its DB on an LV of db0; the seconds from its LVM tags to
#      its disk's switch-off are measured
# before the daemon has run for PASSES more passes.
#
# Judged by the disks themselves (sdparm --get=WCE, the kernel's queue/write_cache)
# and the daemon's log: a disk under a BlueStore OSD whose DB lies elsewhere must be
# switched off after each round, whatever lies between the OSD and the disk, and the
# operator view must end with "protected" for it; every other disk must keep its
# cache and get no command. One "CEPHVM_ROW|..." line per layout and one
# "CEPHVM_OTHERS|..." line tell the build machine the verdicts; the exit status is
# 0 when all are right, 1 when one is wrong, 3 when the set-up failed.
export LC_ALL=C
LAYOUTS="a b c d" ROOK="r p" MORE="m n k" PASSES=3
[ -f /root/job.env ] && . /root/job.env
T0=$(date +%s.%N)
DLOG=/var/log/vaskor_cache/vaskor_cache.log
OSDS=/var/lib/ceph/osd
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
step() { echo; echo "=== [t=$(since "$T0")s] $*"; }
die() { echo "CEPHVM_SETUP_FAILED: $*"; exit 3; }
timed() { # LABEL COMMAND...: runs it, prints "TIME LABEL SECONDS rc=N"
  local label=$1 s rc; shift; s=$(date +%s.%N)
  "$@"; rc=$?
  echo "TIME $label $(since "$s")s rc=$rc"; return $rc
}
run_cv() { # LABEL ARGS...: ceph-volume with its output kept, its end on the console
  local label=$1 rc; shift
  echo "\$ ceph-volume $*"
  timed "$label" timeout 900 ceph-volume "$@" > /tmp/cv.$label.log 2>&1; rc=$?
  if [ $rc = 0 ]; then tail -n 6 /tmp/cv.$label.log; else cat /tmp/cv.$label.log; fi
  return $rc
}

# ------------------------------------------------------------------ disks
# Serial number (the image name on the build machine) -> sdX; the order of sdX
# changes from boot to boot.
declare -A SD
for b in /sys/block/sd*; do
  s=$(tail -c +5 "$b/device/vpd_pg80" | tr -d '\0 ')
  SD[$s]=${b##*/}
done
step "disks"
ceph --version
for s in $(printf '%s\n' "${!SD[@]}" | sort); do echo "$s=${SD[$s]}"; done
HDDS="hddA hddB hddC hddD hddE hddF hddG hddH"
for s in $HDDS db0 db1 db2; do [ -n "${SD[$s]}" ] || die "no disk with serial $s"; done
DB0=/dev/${SD[db0]} DB1=/dev/${SD[db1]} DB2=/dev/${SD[db2]}

# Which backing disks each layout uses, and whether its OSD keeps its DB elsewhere
# (the disk must be switched off) or on the same device (it must be left alone).
declare -A DISKS=([a]=hddA [b]=hddB [c]=hddC [d]=hddD [e]="hddE hddF" [f]=hddG [g]=hddH)
declare -A WANT=([a]=off [b]=off [c]=off [d]=on [e]=off [f]=off [g]=off)
# The layouts made by ceph-volume lvm: their volumes keep the OSD's LVM tags when
# its directory is gone, so in the later rounds their disks stay the daemon's to
# switch off (the collocated d's to leave alone).
TAGGED="a b d e f"
for L in $LAYOUTS; do [ -n "${DISKS[$L]}" ] || die "unknown layout $L"; done
# Rook's layouts take the OSD of another layout, and its disk.
declare -A FROM=([r]=a [p]=c [m]=c [n]=a)
for R in $ROOK $MORE; do
  [ $R = k ] && continue
  [ -n "${FROM[$R]}" ] || die "unknown layout $R"
  case " $LAYOUTS " in *" ${FROM[$R]} "*) ;; *) die "layout $R needs layout ${FROM[$R]}";; esac
done
# The created OSD takes the first disk no other layout uses; its DB is an LV on db0.
case " $MORE " in *" k "*)
  used=" "; for L in $LAYOUTS; do used="$used${DISKS[$L]} "; done
  for s in $HDDS; do case $used in *" $s "*) ;; *) DISKS[k]=$s; break;; esac; done
  [ -n "${DISKS[k]}" ] || die "no disk left for layout k"
  WANT[k]=off;;
esac

step "bcache backing devices"
# Registered one at a time in layout order, so that bcacheN follows LAYOUTS.
declare -A BC   # serial -> bcacheN
for L in $LAYOUTS ${DISKS[k]:+k}; do for s in ${DISKS[$L]}; do
  d=${SD[$s]}
  make-bcache --wipe-bcache -B /dev/$d > /dev/null || die "make-bcache $d"
  udevadm settle
  # bcache-tools' udev rule usually registers it already
  [ -e /sys/block/$d/bcache/dev ] || echo /dev/$d > /sys/fs/bcache/register 2> /dev/null
  for _ in $(seq 50); do [ -e /sys/block/$d/bcache/dev ] && break; sleep 0.2; done
  [ -e /sys/block/$d/bcache/dev ] || die "$d did not become a bcache device"
  BC[$s]=$(basename "$(readlink -f /sys/block/$d/bcache/dev)")
  echo "$s $d -> ${BC[$s]} ($(cat /sys/block/$d/bcache/state), $(cat /sys/block/$d/bcache/cache_mode))"
done; done
udevadm settle
NBC=$(ls -d /sys/block/bcache* | wc -l)
dev_of() { echo "/dev/${BC[$(set -- ${DISKS[$1]}; echo "$1")]}"; }

step "DB space"
has() { case " $LAYOUTS " in *" $1 "*) return 0;; esac; return 1; }
pvcreate -q $DB0 > /dev/null && vgcreate -q ceph-db0 $DB0 > /dev/null || die "VG ceph-db0 on $DB0"
for L in a b f; do has $L && { lvcreate -q -y -n db-$L -L 2G ceph-db0 > /dev/null || die "LV db-$L"; }; done
has f && { lvcreate -q -y -n wal-f -L 1G ceph-db0 > /dev/null || die "LV wal-f"; }
[ -n "${DISKS[k]}" ] && { lvcreate -q -y -n db-k -L 2G ceph-db0 > /dev/null || die "LV db-k"; }
sgdisk -n1:0:+3G -c1:db-c -n2:0:+3G -c2:db-g $DB1 > /dev/null || die "partitions on $DB1"
partx -u $DB1 2> /dev/null; udevadm settle
[ -b ${DB1}1 ] && [ -b ${DB1}2 ] || die "no partitions ${DB1}1 ${DB1}2"
lsblk -o NAME,SIZE,TYPE $DB0 $DB1

# ------------------------------------------------------------------ monitor
step "monitor"
tm=$(date +%s.%N)
FSID=$(cat /proc/sys/kernel/random/uuid)
mkdir -p /etc/ceph
cat > /etc/ceph/ceph.conf <<CONF
[global]
fsid = $FSID
mon initial members = a
mon host = [v2:127.0.0.1:3300,v1:127.0.0.1:6789]
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
osd memory target = 939524096
CONF
{
  ceph-authtool --create-keyring /tmp/ceph.mon.keyring --gen-key -n mon. --cap mon 'allow *' &&
  ceph-authtool --create-keyring /etc/ceph/ceph.client.admin.keyring --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' &&
  mkdir -p /var/lib/ceph/bootstrap-osd &&
  ceph-authtool --create-keyring /var/lib/ceph/bootstrap-osd/ceph.keyring --gen-key \
    -n client.bootstrap-osd --cap mon 'profile bootstrap-osd' --cap mgr 'allow r' &&
  ceph-authtool /tmp/ceph.mon.keyring --import-keyring /etc/ceph/ceph.client.admin.keyring &&
  ceph-authtool /tmp/ceph.mon.keyring --import-keyring /var/lib/ceph/bootstrap-osd/ceph.keyring &&
  chown ceph:ceph /tmp/ceph.mon.keyring /var/lib/ceph/bootstrap-osd/ceph.keyring &&
  monmaptool --create --addv a '[v2:127.0.0.1:3300,v1:127.0.0.1:6789]' --fsid $FSID /tmp/monmap &&
  install -d -o ceph -g ceph /var/lib/ceph/mon/ceph-a /var/log/ceph /var/run/ceph &&
  runuser -u ceph -- ceph-mon --mkfs -i a --monmap /tmp/monmap --keyring /tmp/ceph.mon.keyring &&
  ceph-mon -i a --setuser ceph --setgroup ceph
} > /tmp/mon.log 2>&1 || { cat /tmp/mon.log; die "monitor set-up"; }
for _ in $(seq 60); do timeout 20 ceph -s > /dev/null 2>&1 && break; sleep 1; done
timeout 30 ceph -s 2>&1 | head -8
timeout 30 ceph -s > /dev/null 2>&1 || { tail -20 /var/log/ceph/ceph-mon.a.log; die "monitor not reachable"; }
echo "TIME monitor $(since "$tm")s"

# ------------------------------------------------------------------ layouts
view() { # WHEN: the operator view, as table and as JSON, on the console and kept
  local tag=${1// /-}
  step "vaskor_cache --status ($1)"
  vaskor_cache --status > /tmp/status.$tag 2>&1; echo "status rc=$?" >> /tmp/status.$tag
  cat /tmp/status.$tag
  vaskor_cache --status --json > /tmp/status.$tag.json 2> /tmp/status.$tag.err
  echo "status --json rc=$?"
  cat /tmp/status.$tag.json /tmp/status.$tag.err
}
verdict() { # WHEN BCACHE: the verdict the view gave for the device
  python3 - /tmp/status.${1// /-}.json "$2" <<'PY' 2> /dev/null || echo "(no view)"
import json, sys
for d in json.load(open(sys.argv[1]))["devices"]:
    if d["device"] == sys.argv[2]:
        print(d["verdict"])
PY
}
new_osds() { # the OSD directories that were not there before the layout was made
  comm -13 /tmp/osds.before <(ls $OSDS | sort)
}
show_osd() {
  local d=$OSDS/$1 l
  echo "--- $d ($(findmnt -n -o FSTYPE "$d" || echo "not a mount point"))"
  for l in block block.db block.wal; do
    [ -L "$d/$l" ] && echo "$l -> $(readlink "$d/$l") -> $(readlink -f "$d/$l")"
  done
  echo "type=$(cat "$d/type" 2> /dev/null) fsid=$(cat "$d/fsid" 2> /dev/null) whoami=$(cat "$d/whoami" 2> /dev/null)"
}
declare -A OSD_DIRS MADE_BY
make_layout() {
  local L=$1 dev; dev=$(dev_of "$L")
  ls $OSDS 2> /dev/null | sort > /tmp/osds.before
  case $L in
    a) MADE_BY[a]="lvm prepare --data $dev --block.db <LV on another disk>"
       run_cv prepare-a lvm prepare --bluestore --data $dev --block.db ceph-db0/db-a ;;
    b) MADE_BY[b]="the same with --dmcrypt"
       run_cv prepare-b lvm prepare --bluestore --dmcrypt --data $dev --block.db ceph-db0/db-b ;;
    c) MADE_BY[c]="raw prepare --data $dev --block.db ${DB1}1 + raw activate --device $dev --block.db ${DB1}1"
       run_cv prepare-c raw prepare --bluestore --data $dev --block.db ${DB1}1 || return 1
       if [ "${EXTRA:-0}" = 1 ]; then
         # Without --block.db the activation drops the DB link and makes it not again
         # (the OSD cannot start from that directory): seen, not judged.
         run_cv activate-c-device-only raw activate --device $dev --no-systemd
         show_osd "$(new_osds)"; view "after raw activate --device alone"
         run_cv activate-c raw activate --device $dev --block.db ${DB1}1 --no-systemd
       fi ;;
    d) MADE_BY[d]="lvm prepare --data $dev (DB on the same device)"
       run_cv prepare-d lvm prepare --bluestore --data $dev ;;
    e) local e2=/dev/${BC[hddF]}
       MADE_BY[e]="lvm batch over $dev $e2, DBs on one shared disk"
       run_cv batch-e lvm batch --bluestore --yes --no-systemd $dev $e2 --db-devices $DB2 ;;
    f) MADE_BY[f]="lvm prepare --data $dev --block.db <LV> --block.wal <LV>"
       run_cv prepare-f lvm prepare --bluestore --data $dev --block.db ceph-db0/db-f --block.wal ceph-db0/wal-f ;;
    g) MADE_BY[g]="lvm prepare --data $dev --block.db <GPT partition>"
       run_cv prepare-g lvm prepare --bluestore --data $dev --block.db ${DB1}2 ;;
  esac || return 1
  OSD_DIRS[$L]=$(new_osds | tr '\n' ' ')
  [ -n "${OSD_DIRS[$L]}" ] || { echo "layout $L: no new OSD directory"; return 1; }
  local o; for o in ${OSD_DIRS[$L]}; do show_osd $o; done
}
for L in $LAYOUTS; do
  step "layout $L on $(for s in ${DISKS[$L]}; do printf '%s ' "${BC[$s]}=${SD[$s]}"; done)"
  make_layout $L || die "layout $L could not be made"
  view "after layout $L"
done

step "host"
lsblk -o NAME,SIZE,TYPE,MOUNTPOINT
dmsetup ls --tree
pvs; lvs -o lv_name,vg_name,lv_size,devices

# ------------------------------------------------------------------ judging
wce() { sdparm --get=WCE "/dev/$1" 2> /dev/null | awk '$1 == "WCE" { print $2 }'; }
kernel_cache() { cat "/sys/block/$1/queue/write_cache"; }
commands_for() { grep -c -E "(change config of|rescan dev|sync device) $1 " "$DLOG" 2> /dev/null; }
disks_state() { # the state of every disk, as the disks and the kernel tell it
  local s; for s in $HDDS db0 db1 db2; do
    echo "$s ${SD[$s]} ${BC[$s]:--}: WCE=$(wce ${SD[$s]}) write_cache='$(kernel_cache ${SD[$s]})'"
  done
}
declare -A OFF LEFT   # "LAYOUT ROUND" -> yes|no; "others ROUND" -> disks that got something
is_off() { [ "$(wce $1)" = 0 ] && [ "$(kernel_cache $1)" = "write through" ]; }
is_untouched() { [ "$(wce $1)" = 1 ] && [ "$(kernel_cache $1)" = "write back" ] && [ "$(commands_for $1)" = 0 ]; }
judge_round() { # ROUND: records what the round left on each layout's disks
  local r=$1 L s off=" "
  for L in $LAYOUTS; do
    OFF[$L $r]=yes LEFT[$L $r]=yes
    for s in ${DISKS[$L]}; do
      is_off ${SD[$s]} || OFF[$L $r]=no
      is_untouched ${SD[$s]} || LEFT[$L $r]=no
    done
    [ "${WANT[$L]}" = off ] && off="$off${DISKS[$L]} "
  done
  # In the later rounds the earlier lvm layouts' OSDs are known by their tags alone.
  OFF[others $r]=""
  if [ "$r" -ge 3 ]; then
    for L in $TAGGED; do
      case " $SAVED " in *" $L "*) ;; *) continue;; esac
      [ "${WANT[$L]}" = off ] || continue
      case $off in *" ${DISKS[$L]} "*) continue;; esac
      for s in ${DISKS[$L]}; do
        is_off ${SD[$s]} || OFF[others $r]="${OFF[others $r]} $s=${SD[$s]}(tags, not off)"
      done
      off="$off${DISKS[$L]} "
    done
  fi
  # Every disk that no rule asks to switch off keeps its cache and gets no command.
  for s in $HDDS db0 db1 db2; do
    case $off in *" $s "*) continue;; esac
    is_untouched ${SD[$s]} || OFF[others $r]="${OFF[others $r]} $s=${SD[$s]}"
  done
  echo "round $r: switched off: $(for L in $LAYOUTS; do printf '%s=%s ' $L "${OFF[$L $r]}"; done)"
  echo "round $r: other disks touched:${OFF[others $r]:- none}"
}
passes() { echo $(( $(grep -c 'vaskor cache enable' "$DLOG" 2> /dev/null) / NBC )); }
wait_passes() { # N: until the daemon has ended N passes in all (each logs the switch file per device)
  local _
  for _ in $(seq 600); do [ "$(passes)" -ge "$1" ] && return 0; kill -0 $DPID 2> /dev/null || break; sleep 0.5; done
  echo "the daemon did not end pass $1 (ended $(passes))"; return 1
}
start_daemon() { rm -f "$DLOG"; vaskor_cache > /tmp/daemon.out 2>&1 & DPID=$!; echo "daemon pid $DPID"; }
stop_daemon() {
  kill -TERM $DPID; wait $DPID; echo "daemon rc=$?"
  cat /tmp/daemon.out
  echo "--- daemon log (tuning lines left out)"
  grep -v -e 'vaskor cache enable' -e 'ioctl error:' "$DLOG" | cut -c1-240
  echo "($(grep -c 'ioctl error:' "$DLOG") tuning answers, $(passes) passes)"
}

step "round 1: the daemon for $PASSES passes"
echo "g_manageBcache = true" > /etc/dorvane.conf
disks_state
ts=$(date +%s.%N)
start_daemon
wait_passes "$PASSES"
stop_daemon
echo "TIME round-1 $(since "$ts")s"
disks_state
judge_round 1
view "after round 1"

step "round 2: as after a reboot, every OSD activated while the daemon runs"
ts=$(date +%s.%N)
for d in $OSDS/*; do mountpoint -q "$d" && umount "$d"; done
for m in $(dmsetup ls --target crypt | awk '{ print $1 }'); do cryptsetup close "$m"; done
ls -la $OSDS/*
# The kernel reads the caching page again only on a rescan.
for s in $HDDS; do d=${SD[$s]}; sdparm -q --set=WCE=1 /dev/$d; echo 1 > /sys/block/$d/device/rescan; done
udevadm settle
disks_state
view "all unmounted"
start_daemon
lvm_any=no
for L in $LAYOUTS; do [ $L != c ] && lvm_any=yes; done
[ $lvm_any = yes ] && run_cv activate-all lvm activate --all --no-systemd
has c && run_cv activate-c raw activate --device "$(dev_of c)" --block.db ${DB1}1 --no-systemd
# Two more passes, so that at least one began after the last activation.
wait_passes $(( $(passes) + 2 ))
stop_daemon
echo "TIME round-2 $(since "$ts")s"
disks_state
judge_round 2
view "after round 2"

# ------------------------------------------------------------------ Rook
short() { sed -E 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<uuid>/g
                  s/[A-Za-z0-9]{6}(-[A-Za-z0-9]{4}){5}-[A-Za-z0-9]{6}/<LV uuid>/g'; }
links() { # OSD directory -> "tmpfs; block -> ...; block.db -> ..."
  local d=$OSDS/$1 l out
  out=$(findmnt -n -o FSTYPE "$d" || echo "plain directory")
  for l in block block.db block.wal; do [ -L "$d/$l" ] && out="$out; $l -> $(readlink "$d/$l")"; done
  [ -L "$d/block.db" ] || out="$out; no block.db"
  echo "$out" | short
}
# The packaged directories as rounds 1 and 2 left them, before round 3 unmounts them.
declare -A DIRTEXT
for L in $LAYOUTS; do DIRTEXT[$L]=$(links "$(set -- ${OSD_DIRS[$L]}; echo "$1")"); done
rook_links() { # DIR -> "block -> ...; block.db: block device node"
  local d=$1 l out="plain directory"
  for l in block block.db; do
    if [ -L "$d/$l" ]; then out="$out; $l -> $(readlink "$d/$l")"
    elif [ -b "$d/$l" ]; then out="$out; $l: block device node $(stat -c '%Hr:%Lr' "$d/$l")"
    else out="$out; no $l"; fi
  done
  echo "$out" | short
}
ROOKNS=/var/lib/rook/rook-ceph
declare -A ROOK_DIR ROOK_TEXT
rook_layout() { # R: lays out the OSD of layout FROM[R] as Rook does
  local R=$1 L=${FROM[$1]} o id uuid dev
  o=$(set -- ${OSD_DIRS[$L]}; echo "$1")
  id=${o#ceph-}; uuid=$(cat "$OSDS/$o/fsid" 2> /dev/null || echo "${OSD_UUID[$L]}")
  dev=$(dev_of "$L")
  mkdir -p $ROOKNS
  case $R in
    r) MADE_BY[r]="layout a's OSD: lvm activate --no-systemd, cp --no-dereference into $ROOKNS/<fsid>_<uuid>/"
       run_cv activate-r lvm activate --no-systemd "$id" "$uuid" || return 1
       ROOK_DIR[r]=$ROOKNS/${FSID}_$uuid
       mkdir "${ROOK_DIR[r]}" && cp --no-dereference --verbose "$OSDS/$o"/* "${ROOK_DIR[r]}/" || return 1 ;;
    p) MADE_BY[p]="layout c's OSD: raw activate, copied into $ROOKNS/<claim>/ceph-<id>/, block and block.db by cp -a of the device nodes"
       run_cv activate-p raw activate --device "$dev" --block.db ${DB1}1 --no-systemd || return 1
       ROOK_DIR[p]=$ROOKNS/set1-data-0-x7k2p/ceph-$id
       mkdir -p "${ROOK_DIR[p]}" && cp --no-dereference --preserve=all --verbose "$OSDS/$o"/* "${ROOK_DIR[p]}/" &&
         rm "${ROOK_DIR[p]}/block" "${ROOK_DIR[p]}/block.db" &&
         cp -a --verbose "$dev" "${ROOK_DIR[p]}/block" && cp -a --verbose ${DB1}1 "${ROOK_DIR[p]}/block.db" || return 1 ;;
  esac
  umount "$OSDS/$o" || return 1
  ls -la "${ROOK_DIR[$R]}"
  ROOK_TEXT[$R]=$(rook_links "${ROOK_DIR[$R]}")
}
if [ -n "$ROOK" ]; then
  step "round 3: Rook's layouts ($ROOK), no other OSD directory"
  ts=$(date +%s.%N)
  declare -A OSD_UUID
  for L in $LAYOUTS; do o=$(set -- ${OSD_DIRS[$L]}; echo "$1"); OSD_UUID[$L]=$(cat "$OSDS/$o/fsid" 2> /dev/null); done
  for d in $OSDS/*; do mountpoint -q "$d" && umount "$d"; done
  for m in $(dmsetup ls --target crypt | awk '{ print $1 }'); do cryptsetup close "$m"; done
  for s in $HDDS; do d=${SD[$s]}; sdparm -q --set=WCE=1 /dev/$d; echo 1 > /sys/block/$d/device/rescan; done
  udevadm settle
  for R in $ROOK; do
    DISKS[$R]=${DISKS[${FROM[$R]}]} WANT[$R]=${WANT[${FROM[$R]}]}
    rook_layout $R || die "Rook layout $R could not be made"
  done
  disks_state
  view "after Rook layouts"
  start_daemon
  wait_passes "$PASSES"
  stop_daemon
  echo "TIME round-3 $(since "$ts")s"
  disks_state
  SAVED=$LAYOUTS; LAYOUTS=$ROOK; judge_round 3; LAYOUTS=$SAVED
  view "after round 3"
fi

# ------------------------------------------------------------------ out of sight, MicroCeph
MCROOT=/var/snap/microceph/common/data/osd
declare -A MORE_DIR
NSPIDS=""
in_namespace() { # LOG COMMAND...: runs it in a private mount namespace kept alive after it
  local log=$1; shift
  unshare --mount --propagation private sh -c '"$@"; echo "namespace command rc=$?"; exec sleep 100000' sh "$@" \
    > "$log" 2>&1 &
  NSPIDS="$NSPIDS $!"
}
more_layout() { # M: lays out layout M before the daemon starts (k: while it runs)
  local M=$1 L=${FROM[$1]} o id uuid dev
  o=$(set -- ${OSD_DIRS[$L]}; echo "$1")
  id=${o#ceph-}; uuid=${OSD_UUID[$L]}
  dev=$(dev_of "$L")
  case $M in
    m) MADE_BY[m]="layout c's OSD: raw activate, copied with its links into $MCROOT/ceph-<id>/"
       run_cv activate-m raw activate --device "$dev" --block.db ${DB1}1 --no-systemd || return 1
       MORE_DIR[m]=$MCROOT/ceph-$id
       mkdir -p "${MORE_DIR[m]}" && cp --no-dereference --preserve=all --verbose "$OSDS/$o"/* "${MORE_DIR[m]}/" || return 1
       umount "$OSDS/$o" || return 1
       ls -la "${MORE_DIR[m]}" ;;
    n) MADE_BY[n]="layout a's OSD: lvm activate --no-systemd in a private mount namespace"
       MORE_DIR[n]=$OSDS/$o
       echo "\$ unshare --mount --propagation private ceph-volume lvm activate --no-systemd $id $uuid"
       local t; t=$(date +%s.%N)
       in_namespace /tmp/cv.activate-n.log ceph-volume lvm activate --bluestore --no-systemd "$id" "$uuid"
       for _ in $(seq 600); do grep -q 'namespace command rc=' /tmp/cv.activate-n.log && break; sleep 0.5; done
       echo "TIME activate-n $(since "$t")s"
       tail -n 4 /tmp/cv.activate-n.log
       grep -q 'namespace command rc=0' /tmp/cv.activate-n.log || return 1
       echo "the host's $OSDS/$o: $(ls -A "$OSDS/$o" | wc -l) entries ($(findmnt -n -o FSTYPE "$OSDS/$o" || echo "no mount"))" ;;
  esac
}
# The created OSD: the moment its LVM tags are complete and the moment its disk is
# off, polled side by side while ceph-volume runs.
watch_created() { # BCACHE DISK OUT
  local bc=$1 disk=$2 out=$3 vg tags_at="" off_at="" now
  : > "$out"
  for _ in $(seq 3000); do
    now=$(date +%s.%N)
    if [ -z "$tags_at" ]; then
      vg=$(pvs --noheadings -o vg_name "/dev/$bc" 2> /dev/null | tr -d ' ')
      if [ -n "$vg" ] && lvs --noheadings -o lv_tags "$vg" 2> /dev/null | grep -q 'ceph.osd_fsid=.*ceph.osd_id=\|ceph.osd_id=.*ceph.osd_fsid='; then
        tags_at=$now; echo "tags $tags_at" >> "$out"
      fi
    fi
    if [ -z "$off_at" ] && [ "$(cat /sys/block/$disk/queue/write_cache)" = "write through" ]; then
      off_at=$(date +%s.%N); echo "off $off_at" >> "$out"
    fi
    [ -n "$tags_at" ] && [ -n "$off_at" ] && break
    [ -e /tmp/watch.stop ] && break
    sleep 0.2
  done
}
if [ -n "$MORE" ]; then
  step "round 4: out of the directories' sight and MicroCeph ($MORE)"
  ts=$(date +%s.%N)
  if [ -z "$ROOK" ]; then
    declare -A OSD_UUID
    for L in $LAYOUTS; do o=$(set -- ${OSD_DIRS[$L]}; echo "$1"); OSD_UUID[$L]=$(cat "$OSDS/$o/fsid" 2> /dev/null); done
  fi
  rm -rf /var/lib/rook
  for d in $OSDS/*; do mountpoint -q "$d" && umount "$d"; done
  for m in $(dmsetup ls --target crypt | awk '{ print $1 }'); do cryptsetup close "$m"; done
  for s in $HDDS; do d=${SD[$s]}; sdparm -q --set=WCE=1 /dev/$d; echo 1 > /sys/block/$d/device/rescan; done
  udevadm settle
  for M in $MORE; do
    [ $M = k ] && continue
    DISKS[$M]=${DISKS[${FROM[$M]}]} WANT[$M]=${WANT[${FROM[$M]}]}
    more_layout $M || die "layout $M could not be made"
  done
  disks_state
  view "before round 4"
  start_daemon
  if [ -n "${DISKS[k]}" ]; then
    wait_passes 1
    dev=/dev/${BC[${DISKS[k]}]}
    MADE_BY[k]="lvm create --data $dev --block.db <LV> --no-systemd in a private mount namespace, the daemon running"
    rm -f /tmp/watch.stop
    watch_created "${BC[${DISKS[k]}]}" "${SD[${DISKS[k]}]}" /tmp/created.times &
    WPID=$!
    echo "\$ unshare --mount --propagation private ceph-volume lvm create --bluestore --data $dev --block.db ceph-db0/db-k --no-systemd"
    t=$(date +%s.%N)
    CREATE_AT=$t
    ls $OSDS | sort > /tmp/osds.before
    in_namespace /tmp/cv.create-k.log ceph-volume lvm create --bluestore --data "$dev" --block.db ceph-db0/db-k --no-systemd
    for _ in $(seq 1800); do grep -q 'namespace command rc=' /tmp/cv.create-k.log && break; sleep 0.5; done
    echo "TIME create-k $(since "$t")s"
    tail -n 6 /tmp/cv.create-k.log
    grep -q 'namespace command rc=0' /tmp/cv.create-k.log || die "layout k could not be made"
    MORE_DIR[k]=$OSDS/$(new_osds | head -n 1)
    echo "the host's ${MORE_DIR[k]}: $(ls -A "${MORE_DIR[k]}" | wc -l) entries"
  fi
  wait_passes $(( $(passes) + PASSES ))
  touch /tmp/watch.stop
  [ -n "${WPID:-}" ] && wait $WPID
  stop_daemon
  echo "TIME round-4 $(since "$ts")s"
  disks_state
  SAVED=$LAYOUTS; LAYOUTS=$MORE; judge_round 4; LAYOUTS=$SAVED
  view "after round 4"
  for p in $NSPIDS; do kill $p 2> /dev/null; done
  if [ -s /tmp/created.times ]; then
    cat /tmp/created.times
    tags_at=$(awk '$1 == "tags" { print $2 }' /tmp/created.times)
    off_at=$(awk '$1 == "off" { print $2 }' /tmp/created.times)
    [ -n "$tags_at" ] && TAGS_SECS=$(awk -v a="$CREATE_AT" -v b="$tags_at" 'BEGIN { printf "%.1f", b - a }')
    if [ -n "$tags_at" ] && [ -n "$off_at" ]; then
      CREATED_SECS=$(awk -v a="$tags_at" -v b="$off_at" 'BEGIN { printf "%.1f", b - a }')
      echo "TIME tags-to-switch-off ${CREATED_SECS}s"
    fi
  fi
fi

# ------------------------------------------------------------------ the table
step "verdicts"
wrong=0
for L in $LAYOUTS; do
  set -- ${OSD_DIRS[$L]}; n=$#
  dirs=${DIRTEXT[$L]}; [ $n -gt 1 ] && dirs="$n dirs, each: $dirs"
  views=""
  for s in ${DISKS[$L]}; do
    b=$(verdict "after layout $L" ${BC[$s]}); a=$(verdict "after round 2" ${BC[$s]})
    v=$b; [ "$a" != "$b" ] && v="$b, then $a"
    case " $views " in *"$v"*) ;; *) views="${views:+$views; }$v";; esac
  done
  [ $n -gt 1 ] && views="$views (×$n)"
  case "${OFF[$L 1]}/${OFF[$L 2]}" in
    yes/yes) switched=yes;; no/no) switched=no;; yes/no) switched="round 1 only";; *) switched="round 2 only";;
  esac
  if [ "${WANT[$L]}" = off ]; then want_view=protected; else want_view="left on: DB on the same device"; fi
  view_ok=yes
  for s in ${DISKS[$L]}; do [ "$(verdict "after round 2" ${BC[$s]})" = "$want_view" ] || view_ok=no; done
  if [ "${WANT[$L]}" = off ] && [ "$switched" = no ]; then right="no: never protected"
  elif [ "${WANT[$L]}" = off ] && [ "$switched" != yes ]; then right="no: switched off in $switched"
  elif [ "${WANT[$L]}" = on ] && [ "${LEFT[$L 1]}/${LEFT[$L 2]}" != yes/yes ]; then right="no: its disk got a command"
  elif [ $view_ok = no ]; then right="no: --status does not end with '$want_view'"
  else right=yes
  fi
  [ "$right" = yes ] || wrong=$((wrong + 1))
  echo "CEPHVM_ROW|$L|${MADE_BY[$L]}|$dirs|$views|$switched|$right"
done
osdname() { # WHEN BCACHE: the name the view gave the device's OSD
  python3 - /tmp/status.${1// /-}.json "$2" <<'PY' 2> /dev/null || echo "(no view)"
import json, sys
for d in json.load(open(sys.argv[1]))["devices"]:
    if d["device"] == sys.argv[2]:
        print((d["osd"] or {}).get("directory"))
PY
}
for R in $ROOK; do
  s=$(set -- ${DISKS[$R]}; echo "$1")
  b=$(verdict "after Rook layouts" ${BC[$s]}); a=$(verdict "after round 3" ${BC[$s]})
  views="$b, then $a (as $(osdname "after round 3" ${BC[$s]}))"
  if [ "${OFF[$R 3]}" != yes ]; then right="no: never protected"
  elif [ "$a" != protected ]; then right="no: --status does not end with 'protected'"
  else right=yes
  fi
  [ "$right" = yes ] || wrong=$((wrong + 1))
  echo "CEPHVM_ROW|$R|${MADE_BY[$R]}|${ROOK_TEXT[$R]}|$views|${OFF[$R 3]}|$right"
done
for M in $MORE; do
  s=$(set -- ${DISKS[$M]}; echo "$1")
  b=$(verdict "before round 4" ${BC[$s]}); a=$(verdict "after round 4" ${BC[$s]})
  views="$b, then $a (as $(osdname "after round 4" ${BC[$s]}))"
  switched=${OFF[$M 4]}
  if [ $M = k ]; then
    views="$(verdict "after round 4" ${BC[$s]}) (as $(osdname "after round 4" ${BC[$s]}))"
    switched="$switched; tags complete ${TAGS_SECS:-?} s into the create, switched off $([ -n "${CREATED_SECS:-}" ] && echo "$CREATED_SECS s after them" || echo never)"
  fi
  if [ "${OFF[$M 4]}" != yes ]; then right="no: never protected"
  elif [ "$a" != protected ]; then right="no: --status does not end with 'protected'"
  else right=yes
  fi
  [ "$right" = yes ] || wrong=$((wrong + 1))
  case $M in
    m) dirs=$(rook_links "${MORE_DIR[m]}");;
    *) dirs="host directory: $(ls -A "${MORE_DIR[$M]}" 2> /dev/null | wc -l) entries, $(findmnt -n -o FSTYPE "${MORE_DIR[$M]}" || echo "no mount")";;
  esac
  echo "CEPHVM_ROW|$M|${MADE_BY[$M]}|$dirs|$views|$switched|$right"
done
others="${OFF[others 1]}${OFF[others 2]}${OFF[others 3]}${OFF[others 4]}"
[ -z "$others" ] || wrong=$((wrong + 1))
echo "CEPHVM_OTHERS|${others:-none}"
echo "TIME scenario $(since "$T0")s"
[ $wrong = 0 ]
