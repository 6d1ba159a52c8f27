#!/usr/bin/env bash
# Style and lint, so that neither is ever a review comment:
# - every C/C++ file of the checkout against .clang-format (clang-format 14); any
#   difference fails and is printed as a diff;
# - clang-tidy with .clang-tidy over the daemon's sources and the code the tests
#   stand on (fakes, harness, stand-in, fuzz and benchmark drivers); any finding
#   fails. The GoogleTest files themselves are left out unless VASKOR_LINT_TESTS=all
#   (they take three times as long as all the rest).
# `scripts/lint.sh --format` rewrites the files in place instead of checking them.
# Needs what scripts/deps.sh installs. VASKOR_LINT_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VASKOR_LINT_JOBS:-$(nproc)}
started=$SECONDS

pick() {
  local tool
  for tool in "$@"; do
    if command -v "$tool"; then
      return 0
    fi
  done
  echo "lint: none of $* is installed (scripts/deps.sh installs them)" >&2
  exit 1
}
format=$(pick clang-format-14 clang-format)
tidy=$(pick clang-tidy-14 clang-tidy)
runner=$(pick run-clang-tidy-14 run-clang-tidy)

# Tracked files and new ones not ignored (build trees are), as they are on disk.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t listed < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' | sort -u)
else
  mapfile -t listed < <(find . -name 'build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
    -printf '%P\n' | sort)
fi
sources=()
for f in "${listed[@]}"; do
  [ -f "$f" ] && sources+=("$f")
done

if [ "${1:-}" = --format ]; then
  "$format" --style=file -i "${sources[@]}"
  echo "lint: formatted ${#sources[@]} files"
  exit 0
fi

echo "=== format: ${#sources[@]} files, $("$format" --version)"
differing=0
for f in "${sources[@]}"; do
  # diff: 0 same, 1 different, 2 trouble (clang-format failing shows up here too).
  if ! "$format" --style=file "$f" | diff -u --label "a/$f" --label "b/$f" "$f" -; then
    differing=$((differing + 1))
  fi
done

echo "=== clang-tidy: $("$tidy" --version | sed -n 's/.*LLVM version /LLVM /p')"
# The compile commands of a clang build with every optional target, so that the
# fuzz and benchmark drivers are in them. Nothing needs to be built.
mkdir -p build/lint/tidy
cmake -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVASKOR_WERROR=ON -DVASKOR_FUZZ=ON -DVASKOR_BENCH=ON >build/lint.cmake.log 2>&1 ||
  { cat build/lint.cmake.log; exit 1; }
# The fuzz targets compile the libraries' sources again and IdentitySpy is in every
# unit executable: one command per file (the library's own where there are two),
# and only the files in scope.
python3 - "$root" build/lint/compile_commands.json build/lint/tidy/compile_commands.json \
  "${VASKOR_LINT_TESTS:-}" <<'EOF'
import json, os, sys
root, source, target, tests = sys.argv[1:5]
chosen = {}
for entry in json.load(open(source)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if tests != "all" and path.startswith("tests/") and path.endswith("_test.cpp"):
        continue
    fuzz = "-fsanitize=fuzzer" in entry.get("command", " ".join(entry.get("arguments", [])))
    if path not in chosen or (chosen[path][0] and not fuzz):
        chosen[path] = (fuzz, entry)
json.dump([entry for _, entry in chosen.values()], open(target, "w"), indent=1)
print("clang-tidy: %d translation units" % len(chosen))
EOF
# run-clang-tidy prints each invocation and the compiler's count of warnings
# (most of them in the system's headers, all dropped), and always in colour: only
# the findings stay, in colour on a terminal.
colour=(-e '')
[ -t 1 ] || colour=(-e 's/\x1b\[[0-9;]*m//g')
tidy_status=0
"$runner" -clang-tidy-binary "$tidy" -p build/lint/tidy -j "$jobs" -quiet 2>&1 |
  sed -e "\\|^$tidy |d" -e '/^\(\x1b\[0m\)\{0,1\}[0-9]* warnings\{0,1\} generated\.$/d' "${colour[@]}" ||
  tidy_status=$?

echo "=== lint took $((SECONDS - started)) s"
if ((differing)); then
  echo "lint: FAILED: $differing files differ from .clang-format (scripts/lint.sh --format rewrites them)" >&2
fi
if ((tidy_status)); then
  echo "lint: FAILED: clang-tidy has findings (above)" >&2
fi
if ((differing || tidy_status)); then
  exit 1
fi
echo "lint: clean"
