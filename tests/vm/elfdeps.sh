# shellcheck shell=bash
# Sourced (bash). The shared libraries of ELF files of another architecture,
# looked up in a staging root made of unpacked .debs: the program interpreter
# and the NEEDED entries are read with readelf; nothing is run.
ELF_LIBDIRS="/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu /lib /usr/lib"
READELF=${READELF:-$(command -v aarch64-linux-gnu-readelf || echo readelf)}

# elf_root_path ROOT PATH: PATH with its links followed inside ROOT (an absolute
# link target is taken relative to ROOT).
elf_root_path() {
  local root=$1 p=$2 t n=0
  while [ -L "$root$p" ] && [ $n -lt 40 ]; do
    t=$(readlink "$root$p")
    case $t in /*) p=$t;; *) p=$(dirname "$p")/$t;; esac
    n=$((n+1))
  done
  realpath -m -s "$p"
}

# elf_closure ROOT FILE...: the interpreter and the libraries (recursively) that
# the FILEs need, once each, as paths inside ROOT. Status 1 when one is missing.
elf_closure() {
  local root=$1; shift
  local queue=("$@") seen=" " rc=0 f so d p found
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}; queue=("${queue[@]:1}")
    p=$("$READELF" -lW "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$p" ] && [[ $seen != *" $p "* ]]; then
      seen="$seen$p "
      if [ -f "$root$(elf_root_path "$root" "$p")" ]; then echo "$p"
      else echo "elfdeps: interpreter $p (of $f) is not in $root" >&2; rc=1; fi
    fi
    for so in $("$READELF" -dW "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [[ $seen == *" $so "* ]] && continue
      seen="$seen$so "
      found=""
      for d in $ELF_LIBDIRS; do
        p=$(elf_root_path "$root" "$d/$so")
        [ -f "$root$p" ] && { found=$d/$so; break; }
      done
      if [ -z "$found" ]; then
        echo "elfdeps: $so (needed by ${f#"$root"}) is not in $root" >&2; rc=1; continue
      fi
      echo "$found"
      queue+=("$root$p")
    done
  done
  return $rc
}

# elf_install ROOT DEST PATH...: copy each PATH of ROOT to DEST/PATH as a plain file.
elf_install() {
  local root=$1 dest=$2 p; shift 2
  for p in "$@"; do
    [ -e "$dest$p" ] || install -D -m 0755 "$root$(elf_root_path "$root" "$p")" "$dest$p"
  done
}
