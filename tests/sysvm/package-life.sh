# The package's life on the booted system, at the end of boot 2 while the OSD
# instances run (sourced by scenario.sh): an upgrade to the next version (the same
# build, a later version, on the payload disk under next/), then apt-get remove,
# then purge, and an OSD unit started after it. Each step records what it did.
DROPINS="/usr/lib/systemd/system/ceph-osd@.service.d/vaskor_cache.conf /usr/lib/systemd/system/ceph-.service.d/vaskor_cache.conf"
OSD_UNITS="ceph-osd@0.service ceph-osd@1.service ceph-osd@2.service"

# Every running service with its invocation: a unit whose invocation changed was
# restarted, one that is gone was stopped.
invocations() {
  systemctl list-units --type=service --state=running --no-legend --plain | awk '{ print $1 }' |
    while read -r u; do echo "$u $(systemctl show -p InvocationID --value "$u")"; done | sort
}
restarted_units() { join "$1" "$2" | awk '$2 != $3 { print $1 }' | tr '\n' ' '; }
stopped_units() { join -v 1 "$1" "$2" | awk '{ print $1 }' | tr '\n' ' '; }
dropins_there() { for f in $DROPINS; do [ -f "$f" ] || return 1; done; }
started_count() { count "[vaskor cache start]"; }
# A list of units as one word: "a.service,b.service", "-" for none.
listed() { local l; l=$(echo $1 | tr ' ' ','); echo "${l:--}"; }
# From the new daemon's start to its READY=1, by the service manager's clock.
start_to_ready() {
  systemctl show -p ExecMainStartTimestampMonotonic -p ActiveEnterTimestampMonotonic vaskor_cache |
    awk -F= '{ v[$1] = $2 } END { printf "%.2f", (v["ActiveEnterTimestampMonotonic"] - v["ExecMainStartTimestampMonotonic"]) / 1e6 }'
}

# A warning the daemon logged reaches the journal too: an OSD directory whose type
# file is a FIFO is refused with a WARNING.
journal_warning() {
  say "=== a warning of the daemon's in the journal"
  # Made under a name the daemon skips and renamed into place: one change, whole.
  local made=/var/lib/ceph/osd/.ceph-9
  mkdir -p $made
  mkfifo $made/type
  echo 9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a > $made/fsid
  chown -R ceph: $made
  mv $made /var/lib/ceph/osd/ceph-9
  wait_for 20 grep -q -F "OSD entry /var/lib/ceph/osd/ceph-9/type refused" $LOG || bad "no refusal of ceph-9/type in the log"
  local shown
  wait_for 5 sh -c 'journalctl -b -u vaskor_cache -p warning --no-pager | grep -q -F "ceph-9/type refused"'
  shown=$(journalctl -b -u vaskor_cache -p warning --no-pager | grep -F "ceph-9/type refused" | head -1)
  say "journalctl -u vaskor_cache -p warning: ${shown:-nothing about ceph-9}"
  put "journal warning=$([ -n "$shown" ] && echo yes || echo no)"
  [ -n "$shown" ] && ok "journalctl -u vaskor_cache -p warning lists the refusal" ||
    bad "journalctl -u vaskor_cache -p warning does not list the refusal"
  rm -rf /var/lib/ceph/osd/ceph-9
}

package_life() {
  local next before after t0 lines0 first0 starts0 pid0 missing=0
  next=$(ls $PAYLOAD/next/*.deb 2> /dev/null | head -1)
  [ -n "$next" ] || { bad "no next package on the payload disk"; return; }
  say "=== upgrade to ${next##*/} while the OSDs run"
  for u in $OSD_UNITS; do check "$u before the upgrade" active "$(systemctl is-active $u)"; done
  before=$STATE/units.before after=$STATE/units.after
  invocations > $before
  lines0=$(wc -l < $LOG) first0=$(head -1 $LOG) starts0=$(started_count)
  pid0=$(systemctl show -p MainPID --value vaskor_cache)
  # The drop-ins looked at every 20 ms while the package is unpacked and configured.
  (while [ ! -e $STATE/upgraded ]; do dropins_there || echo missing >> $STATE/dropins.missing; sleep 0.02; done) &
  local watcher=$!
  cp "$next" /root/
  t0=$(up)
  show apt-get install -y -q /root/${next##*/}
  local took
  took=$(since $t0)
  wait_for 60 test "$(systemctl is-active vaskor_cache)" = active || bad "vaskor_cache not active after the upgrade"
  local ready
  ready=$(since $t0)
  touch $STATE/upgraded
  wait $watcher
  [ -f $STATE/dropins.missing ] && missing=$(wc -l < $STATE/dropins.missing)
  invocations > $after
  local restarted stopped
  restarted=$(restarted_units $before $after) stopped=$(stopped_units $before $after)
  check "installed version" "$(dpkg-deb -f "$next" Version)" "$(dpkg-query -W -f='${Version}' vaskor-cache)"
  check "units restarted by the upgrade" "vaskor_cache.service " "$restarted"
  check "units stopped by the upgrade" "" "$stopped"
  check "daemon starts in the log during the upgrade" 1 $(($(started_count) - starts0))
  [ "$(systemctl show -p MainPID --value vaskor_cache)" != "$pid0" ] || bad "the daemon kept its process"
  check "looks at the drop-ins that missed one" 0 "$missing"
  check "the log's first line kept" "$first0" "$(head -1 $LOG)"
  [ "$(wc -l < $LOG)" -gt "$lines0" ] || bad "the log did not grow past its $lines0 lines"
  for u in $OSD_UNITS; do check "$u after the upgrade" active "$(systemctl is-active $u)"; done
  put "life step=upgrade seconds=$took ready=$ready start_to_ready=$(start_to_ready) restarted=$(listed "$restarted") stopped=$(listed "$stopped") dropins_missing=$missing log_kept=$([ "$(head -1 $LOG)" = "$first0" ] && echo yes || echo no)"

  say "=== apt-get remove"
  invocations > $before
  t0=$(up)
  show apt-get remove -y -q vaskor-cache
  took=$(since $t0)
  invocations > $after
  restarted=$(restarted_units $before $after) stopped=$(stopped_units $before $after)
  check "package state after remove" "deinstall ok config-files" "$(dpkg-query -W -f='${Status}' vaskor-cache)"
  check "units stopped by remove" "vaskor_cache.service " "$stopped"
  check "units restarted by remove" "" "$restarted"
  check "the log after remove" yes "$([ -s $LOG ] && echo yes || echo no)"
  check "the drop-ins after remove (files of the package, no conffiles)" no "$(dropins_there && echo yes || echo no)"
  for u in $OSD_UNITS; do check "$u after remove" active "$(systemctl is-active $u)"; done
  put "life step=remove seconds=$took restarted=$(listed "$restarted") stopped=$(listed "$stopped") log_kept=$([ -s $LOG ] && echo yes || echo no) dropins=$(dropins_there && echo yes || echo no)"

  say "=== apt-get purge"
  invocations > $before
  t0=$(up)
  show apt-get purge -y -q vaskor-cache
  took=$(since $t0)
  invocations > $after
  restarted=$(restarted_units $before $after) stopped=$(stopped_units $before $after)
  check "package state after purge" "" "$(dpkg-query -W -f='${Status}' vaskor-cache 2> /dev/null | grep -v '^unknown ok not-installed$')"
  check "the log directory after purge" no "$([ -e /var/log/vaskor_cache ] && echo yes || echo no)"
  check "the drop-ins after purge" no "$(dropins_there && echo yes || echo no)"
  check "units stopped or restarted by purge" "" "$restarted$stopped"
  # An OSD unit starts without the package: nothing of it is left in its way.
  rm -f $STATE/osd-0.start
  t0=$(up)
  systemctl restart ceph-osd@0.service
  wait_for 30 test -f $STATE/osd-0.start || bad "ceph-osd@0 did not start after the purge"
  local osd
  osd=$(since $t0)
  check "ceph-osd@0 after the purge" active "$(systemctl is-active ceph-osd@0.service)"
  check "ceph-osd@0's drop-ins after the purge" "" "$(systemctl show -p DropInPaths --value ceph-osd@0.service | tr ' ' '\n' | grep vaskor)"
  put "life step=purge seconds=$took restarted=$(listed "$restarted") stopped=$(listed "$stopped") log_dir=$([ -e /var/log/vaskor_cache ] && echo yes || echo no) dropins=$(dropins_there && echo yes || echo no) osd_restart_seconds=$osd osd=$(systemctl is-active ceph-osd@0.service)"
}
