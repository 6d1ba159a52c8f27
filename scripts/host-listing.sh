#!/usr/bin/env bash
# A listing of the host's trees that the test suite must leave as they were: for
# every entry its path, type, mode, owner and group and size (or a link's target),
# then a checksum of every regular file's contents. scripts/test.sh takes it before
# and after the suite and fails on any difference.
#   usage: scripts/host-listing.sh [TREE...]   (default: the daemon's log directory, /etc,
#          /var/lib/ceph, /var/lib/rook, MicroCeph's OSD root and the metrics file's directory)
set -euo pipefail
export LC_ALL=C
trees=("$@")
((${#trees[@]})) || trees=(/var/log/vaskor_cache /etc /var/lib/ceph /var/lib/rook /var/snap/microceph/common/data/osd
  /var/lib/prometheus/node-exporter)
for tree in "${trees[@]}"; do
  if [[ ! -e $tree && ! -L $tree ]]; then
    echo "absent $tree"
    continue
  fi
  # A directory's size tells of entries made and removed again; its entries are listed.
  find "$tree" \( -type d -printf '%p %y %#m %u:%g\n' \) -o \( -type l -printf '%p %y %#m %u:%g -> %l\n' \) \
    -o -printf '%p %y %#m %u:%g %s\n' | sort
  find "$tree" -type f -print0 | sort -z | xargs -0 -r sha256sum
done
