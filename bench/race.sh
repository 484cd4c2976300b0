#!/bin/bash
# A race of whole processes: VELMO with its default base against YARA given the same constants
# as rules (each constant as its little-endian and its big-endian 4-byte string), on a ~5 MB and
# a ~100 MB library from Debian packages, interleaved over several rounds, medians, in one run.
# Prints per file "ratio FILE: X" with X = VELMO's time / YARA's, and the `cat FILE >/dev/null`
# floor. Usage: bench/race.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
bin="$build/bin"
work="$build/race"
mkdir -p "$work"

need() { command -v "$1" >/dev/null || { apt-get update -qq && apt-get install -y -qq "$2" >/dev/null; }; }
need yara yara
need yarac yara

# The two targets, downloaded once and kept in the build tree.
fetch() {  # package, path inside it
  local pkg=$1 inside=$2
  if [ ! -f "$work/$pkg/$inside" ]; then
    (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1 || { apt-get update -qq && apt-get download "$pkg" >/dev/null; })
    dpkg-deb -x "$work/${pkg}"_*.deb "$work/$pkg"
  fi
  echo "$work/$pkg/$inside"
}
small=$(fetch libssl3 usr/lib/x86_64-linux-gnu/libcrypto.so.3)
llvm_pkg=$(apt-cache search --names-only '^libllvm[0-9]+$' | awk '{print $1}' | sort -V | head -1)

big_dir="$work/$llvm_pkg"
if [ ! -d "$big_dir" ]; then fetch "$llvm_pkg" . >/dev/null; fi
big=$(find "$big_dir" -name 'libLLVM*.so*' -type f | head -1)

# The same constants for YARA, from the catalogue the default base is made of.
rules="$work/velmo.yar"
"$bin/velmo-sigs" | awk -F'\t' '
  function bytes(h, le,   s, i) { s = ""; for (i = 0; i < 4; i++) s = s sprintf(" %s", le ? substr(h, 9 - 2*i, 2) : substr(h, 3 + 2*i, 2)); return s }
  { name = $1; if (!(name in id)) { id[name] = ++n; order[n] = name } c[id[name]] = c[id[name]] sprintf("    $le%d = {%s }\n    $be%d = {%s }\n", $2, bytes($3, 1), $2, bytes($3, 0)) }
  END { for (i = 1; i <= n; i++) printf "rule r%d {\n  strings:\n%s  condition:\n    any of them\n}\n", i, c[i] }' >"$rules"
yarac "$rules" "$work/velmo.yarc"

# A private copy of the scanner and base, so the race never locks the build's own base.
cp "$bin/velmo.elf" "$bin/velmo.ovl" "$work/"

# Microseconds from the command's start to its exit. velmo-timer starts it without copying the
# shell's memory map, so nothing of the shell's own cost is counted (a `date` process in the
# interval would add its start-up, 10-25 ms here, to both sides).
seconds() { "$build/bench/velmo-timer" /dev/null "$@" | cut -d' ' -f1; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for file in "$small" "$big"; do
  v=(); y=(); c=()
  for ((r = 0; r < rounds; r++)); do
    v+=("$(seconds "$work/velmo.elf" "$file")")
    y+=("$(seconds yara -C "$work/velmo.yarc" "$file")")
    c+=("$(seconds cat "$file")")
  done
  vm=$(printf '%s\n' "${v[@]}" | median); ym=$(printf '%s\n' "${y[@]}" | median)
  cm=$(printf '%s\n' "${c[@]}" | median)
  size=$(stat -c %s "$file")
  printf '%s (%d bytes): velmo %.3f s, yara %.3f s, cat %.3f s\n' "$file" "$size" \
    "$(echo "$vm / 1000000" | bc -l)" "$(echo "$ym / 1000000" | bc -l)" "$(echo "$cm / 1000000" | bc -l)"
  printf 'ratio %s: %.2f\n' "$file" "$(echo "$vm / $ym" | bc -l)"
done
