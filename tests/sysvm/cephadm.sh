# Sourced by scenario.sh: a containerised cluster as cephadm deploys it, beside the
# packaged OSDs. Debian's cephadm package is in the image; its own Python writes
# the unit template ceph-<fsid>@.service and the cluster's targets, and each
# daemon's unit.run is a stand-in (cephadm-unit-run) that does on the host what
# cephadm's does. osd.5 lies on scsi2 (bcache, LVM) with its database on db0;
# mon.a is a daemon that runs no OSD.
#   boot 1: the devices; once the daemon runs, the template, the deployment of
#           mon.a and osd.5 and their first start: osd.5's links are written only
#           inside ExecStart, so its disk must go off within a second of them.
#   boot 2: both start from the cluster's target; osd.5 on a write-through disk,
#           mon.a without waiting for the daemon.
# Uses the scenario's helpers (say, put, check, bad, wait_for, disk, ...).
CEPHADM_FSID=3f2b8c1d-7a4e-4c59-b0d6-1e9a2f7c5b83
CEPHADM_OSD_UUID=5a9e1f30-2c7b-4d18-9e64-b83f0a1d7c52
cephadm_unit() { echo "ceph-$CEPHADM_FSID@$1.service"; }
# When the stand-in of daemon NAME recorded its start (seconds since boot).
cephadm_started() { sed -n "s/^$1 start uptime=\([0-9.]*\).*/\1/p" $STATE/cephadm-$1.start 2> /dev/null; }
# Seconds from the start of UNIT's activation (its ExecStartPre lines, the
# drop-in's among them) to the start of its program, as the stand-in of NAME
# recorded it (Type=forking: the service manager's own main-process time is
# that of the PID file).
cephadm_pre_seconds() {
  local a
  a=$(systemctl show -p InactiveExitTimestampMonotonic --value "$1")
  awk -v a="$a" -v b="$(cephadm_started "$2")" 'BEGIN { printf "%.2f", b - a / 1e6 }'
}
cephadm_kernel_off() { journalctl -b -k -o short-monotonic --no-pager | grep "\[$1\] Write cache: disabled" | tail -1 | sed 's/^\[ *\([0-9.]*\)\].*/\1/'; }

cephadm_devices() {
  C=$(disk scsi2)
  [ -n "$C" ] || { bad "disk scsi2 missing"; return; }
  make-bcache --wipe-bcache -B /dev/$C > /dev/null || bad "make-bcache $C"
  udevadm settle
  [ -e /sys/block/$C/bcache ] || echo /dev/$C > /sys/fs/bcache/register 2> /dev/null
  wait_for 10 bcache_on $C > /dev/null || bad "no bcache device on $C"
  local b
  b=$(bcache_on $C)
  { pvcreate -q /dev/$b && vgcreate -q ceph-e /dev/$b && lvcreate -q -y -n osd-block-5 -L 100M ceph-e &&
      lvcreate -q -y -n db-5 -L 32M ceph-db; } > /dev/null || bad "LVM for osd.5 on /dev/$b"
  udevadm settle
  check "$C (scsi2) before the package" "write back" "$(wcache $C)"
}

cephadm_deploy() {
  C=$(disk scsi2)
  say "=== cephadm $(dpkg-query -W -f='${Version}' cephadm): its own code writes the units of cluster $CEPHADM_FSID"
  # As its deploy_daemon_units does, with the container engine it would have found
  # (podman of Debian 12; none is installed, nothing is run in a container).
  python3 - "$CEPHADM_FSID" << 'PY' || bad "cephadm's code did not write the unit template"
import importlib.machinery, logging, os, sys, types
fsid = sys.argv[1]
# The program has no .py name, so it is loaded as a module by hand.
loader = importlib.machinery.SourceFileLoader('cephadm', '/usr/sbin/cephadm')
m = types.ModuleType(loader.name)
m.__file__ = loader.path
sys.modules[loader.name] = m
loader.exec_module(m)
# Its main sets up the logger its commands write to.
m.logger = logging.getLogger('cephadm')
ctx = m.CephadmContext()
os.makedirs(ctx.logrotate_dir, exist_ok=True)
engine = m.Podman.__new__(m.Podman)
engine.path = '/usr/bin/podman'
engine._version = (4, 3, 1)
ctx.container_engine = engine
m.install_base_units(ctx, fsid)
unit = m.get_unit_file(ctx, fsid)
name = 'ceph-%s@.service' % fsid
with open(ctx.unit_dir + '/' + name + '.new', 'w') as f:
    f.write(unit)
os.rename(ctx.unit_dir + '/' + name + '.new', ctx.unit_dir + '/' + name)
PY
  systemctl daemon-reload
  show systemctl cat "$(cephadm_unit osd.5)"
  show systemctl show -p After -p DropInPaths "$(cephadm_unit osd.5)" "$(cephadm_unit mon.a)" ceph-osd@0.service

  say "--- deployment: each daemon's directory with its unit.run, the units enabled"
  install -m 0755 $PAYLOAD/cephadm-unit-run /usr/local/sbin/sysvm-cephadm-run
  local n d
  for n in mon.a osd.5; do
    d=/var/lib/ceph/$CEPHADM_FSID/$n
    mkdir -p $d
    printf '[global]\n\tfsid = %s\n' $CEPHADM_FSID > $d/config
    printf '[%s]\n\tkey = AQ==\n' $n > $d/keyring
    if [ $n = osd.5 ]; then
      echo "exec /usr/local/sbin/sysvm-cephadm-run $CEPHADM_FSID $n $CEPHADM_OSD_UUID /dev/ceph-e/osd-block-5 /dev/ceph-db/db-5" > $d/unit.run
    else
      echo "exec /usr/local/sbin/sysvm-cephadm-run $CEPHADM_FSID $n" > $d/unit.run
    fi
    # What podman stop does to the container: its process ends, so the stop does
    # not wait out TimeoutStopSec (the template has KillMode=none).
    # The unit's name is the group's part that ends in .service (a delegated
    # unit runs ExecStop in a .control group below it).
    echo 'kill "$(cat "/run/$(sed -n "s|^0::.*/\([^/]*\.service\).*|\1|p" /proc/self/cgroup)-pid")"' > $d/unit.stop
    : > $d/unit.poststop
    chown -R 167:167 $d
    chmod 0700 $d
  done
  show systemctl enable "$(cephadm_unit mon.a)" "$(cephadm_unit osd.5)"

  say "--- mon.a: a unit that runs no OSD"
  # The same template under a name no drop-in reaches: what the service manager
  # takes from a unit's activation to its program without the drop-in.
  sed 's/^Description=.*/Description=sysvm: cephadm'"'"'s template without the drop-in/' \
    /etc/systemd/system/ceph-$CEPHADM_FSID@.service > /etc/systemd/system/sysvm-plain@.service
  systemctl daemon-reload
  systemctl start sysvm-plain@mon.a.service || bad "sysvm-plain@mon.a did not start"
  local plain pre
  plain=$(cephadm_pre_seconds sysvm-plain@mon.a.service mon.a)
  systemctl stop sysvm-plain@mon.a.service
  systemctl start "$(cephadm_unit mon.a)" || bad "mon.a did not start"
  pre=$(cephadm_pre_seconds "$(cephadm_unit mon.a)" mon.a)
  say "mon.a: ${pre} s from its activation to its program (the template's rm and the drop-in); without the drop-in ${plain} s"
  put "cephadm row=deployed unit=mon.a disk=- links=- start=$(cephadm_started mon.a) wc_at_start=- switched_off=- pre=$pre"
  put "cephadm baseline_pre=$plain"
  # Generous: one short process under TCG costs a tenth of a second.
  if awk -v p="$pre" -v b="$plain" 'BEGIN { exit !(p - b < 1.0) }'; then
    ok "the drop-in added $(awk -v p="$pre" -v b="$plain" 'BEGIN { printf "%.2f", p - b }') s to mon.a's start"
  else
    bad "the drop-in held mon.a $(awk -v p="$pre" -v b="$plain" 'BEGIN { printf "%.2f", p - b }') s"
  fi
  local t0 per
  t0=$(up)
  for n in $(seq 100); do
    /usr/sbin/vaskor_cache --status --unit "$(cephadm_unit mon.a)" --wait 30 || bad "the drop-in's process failed for mon.a"
  done
  per=$(awk -v t="$(since $t0)" 'BEGIN { printf "%.2f", t * 10 }')
  t0=$(up)
  for n in $(seq 100); do /bin/true; done
  local base
  base=$(awk -v t="$(since $t0)" 'BEGIN { printf "%.2f", t * 10 }')
  say "the drop-in's process for mon.a, 100 runs: ${per} ms each (/bin/true: ${base} ms)"
  put "cephadm dropin_ms_per_run=$per true_ms_per_run=$base"
  show systemctl show -p ActiveState -p Job vaskor_cache.service

  say "--- osd.5's first start after deployment: no links before its ExecStart"
  check "osd.5 has no block link before its start" no "$([ -L /var/lib/ceph/$CEPHADM_FSID/osd.5/block ] && echo yes || echo no)"
  systemctl start "$(cephadm_unit osd.5)" || bad "osd.5 did not start"
  wait_for 30 test -f $STATE/cephadm-osd.5.start || bad "osd.5's program never started"
  local links at wc off
  links=$(head -1 $STATE/cephadm-osd.5.links | cut -d' ' -f1)
  at=$(cephadm_started osd.5)
  wc=$(sed -n "s/^scsi2 write_cache=//p" $STATE/cephadm-osd.5.start)
  switched() { [ -n "$(cephadm_kernel_off $C)" ]; }
  wait_for 30 switched || bad "$C never switched off after osd.5's links"
  off=$(cephadm_kernel_off $C)
  show journalctl -b -o short-monotonic --no-pager -u "$(cephadm_unit osd.5)"
  put "cephadm row=first_start unit=osd.5 disk=scsi2 links=$links start=$at wc_at_start=${wc// /_} switched_off=${off:--} pre=$(cephadm_pre_seconds "$(cephadm_unit osd.5)" osd.5)"
  # About a second on a real host; under TCG every step (the early pass's rebuild
  # with pvs above all) is several times slower, so the check leaves room.
  if awk -v l="$links" -v o="${off:-1e9}" -v s="$SLOW" 'BEGIN { exit !(o - l <= 3.0 * s) }'; then
    ok "osd.5's disk switched off $(awk -v l="$links" -v o="$off" 'BEGIN { printf "%.2f", o - l }') s after its links"
  else
    bad "osd.5's disk not switched off within $((3 * SLOW)) s of its links (links $links, off ${off:--})"
  fi
  check "write_cache of $C (scsi2) after osd.5's first start" "write through" "$(wcache $C)"
  systemctl stop "$(cephadm_unit osd.5)" "$(cephadm_unit mon.a)"
  rm -f $STATE/cephadm-*.start
}

cephadm_boot2() {
  C=$(disk scsi2)
  say "=== boot $boot: cephadm's units from the cluster's target"
  wait_for 90 test -f $STATE/cephadm-osd.5.start || bad "osd.5 never started"
  wait_for 30 test -f $STATE/cephadm-mon.a.start || bad "mon.a never started"
  local u
  for u in "$(cephadm_unit osd.5)" "$(cephadm_unit mon.a)"; do
    say "$u: $(systemctl show -p ActiveState -p InactiveExitTimestampMonotonic -p ExecMainStartTimestampMonotonic $u | tr '\n' ' ')"
  done
  show journalctl -b -o short-monotonic --no-pager -u "$(cephadm_unit osd.5)" -u "$(cephadm_unit mon.a)"
  show cat $STATE/cephadm-osd.5.start
  local at wc off
  at=$(cephadm_started osd.5)
  wc=$(sed -n "s/^scsi2 write_cache=//p" $STATE/cephadm-osd.5.start)
  off=$(cephadm_kernel_off $C)
  put "cephadm row=boot unit=osd.5 disk=scsi2 links=- start=$at wc_at_start=${wc// /_} switched_off=${off:--} pre=$(cephadm_pre_seconds "$(cephadm_unit osd.5)" osd.5)"
  check "$(cephadm_unit osd.5) started on a write-through disk" "write through" "$wc"
  # At boot every unit's start is slow under TCG; the figures are printed, and
  # what shows that mon.a does not wait is its ordering and the time beside the
  # daemon's readiness.
  put "cephadm row=boot unit=mon.a disk=- links=- start=$(cephadm_started mon.a) wc_at_start=- switched_off=- pre=$(cephadm_pre_seconds "$(cephadm_unit mon.a)" mon.a)"
  say "mon.a's program started at $(cephadm_started mon.a) s, the daemon was ready at $(ready_at) s"
  case "$(systemctl show -p After --value "$(cephadm_unit mon.a)")" in
    *vaskor_cache*) bad "mon.a is ordered after vaskor_cache.service" ;;
    *) ok "mon.a is not ordered after vaskor_cache.service" ;;
  esac
}
