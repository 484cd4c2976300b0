#!/bin/bash
# The matching race: the scanner's matcher alone (velmo-bench-match_race: load the file as the
# scanner does, ask about every constant in both byte orders) against `yara -C` given the same
# constants as rules (each constant as its little-endian and its big-endian 4-byte string, one rule
# per algorithm), and `cat FILE >/dev/null` as the floor. Two libraries from Debian packages
# (libcrypto.so.3 from libssl3, ~5 MB; libLLVM from a libllvmNN package, ~110 MB), each with 3,000
# constants spread over the catalogue and with the whole catalogue. Rounds are interleaved; prints
# medians of wall time and peak resident memory (velmo-timer), and VELMO/YARA ratios, and checks
# that both found the same number of algorithms. YARA is installed here when missing; it is never a
# dependency of the product. On a shared machine wall time includes waiting for a core, so the CPU
# time (user + system) is given beside it. Usage: bench/match_race.sh BUILD_DIR [ROUNDS]
# (VELMO_MATCH_BENCH names another matching program to race, for example an older build.)
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
work="$build/matchrace"
mkdir -p "$work"
velmo=${VELMO_MATCH_BENCH:-$build/bench/velmo-bench-match_race}
timer="$build/bench/velmo-timer"

if ! command -v yara >/dev/null || ! command -v yarac >/dev/null; then
  apt-get update -qq && apt-get install -y -qq yara >/dev/null
fi

fetch() {  # package: downloads and unpacks it once into the build tree
  local pkg=$1
  if [ ! -d "$work/$pkg" ]; then
    (cd "$work" && { apt-get download "$pkg" >/dev/null 2>&1 || { apt-get update -qq && apt-get download "$pkg" >/dev/null; }; })
    dpkg-deb -x "$work/${pkg}"_*.deb "$work/$pkg"
  fi
}
fetch libssl3
small=$(find "$work/libssl3" -name 'libcrypto.so.3' -type f | head -1)
llvm_pkg=libllvm14
apt-cache show "$llvm_pkg" >/dev/null 2>&1 ||
  llvm_pkg=$(apt-cache search --names-only '^libllvm[0-9]+$' | awk '{print $1}' | sort -V | head -1)
fetch "$llvm_pkg"
big=$(find "$work/$llvm_pkg" -name 'libLLVM*.so*' -type f | head -1)

# The constants: the whole catalogue, and 3,000 of it (every sixth line).
"$build/bin/velmo-sigs" >"$work/all.tsv"
awk 'NR % 6 == 1 && ++n <= 3000' "$work/all.tsv" >"$work/c3000.tsv"
for set in c3000 all; do
  awk -F'\t' '
    function bytes(h, le,   s, i) { s = ""; for (i = 0; i < 4; i++) s = s sprintf(" %s", le ? substr(h, 9 - 2*i, 2) : substr(h, 3 + 2*i, 2)); return s }
    { if (!($1 in id)) id[$1] = ++n; c[id[$1]] = c[id[$1]] sprintf("    $le%d = {%s }\n    $be%d = {%s }\n", NR, bytes($3, 1), NR, bytes($3, 0)) }
    END { for (i = 1; i <= n; i++) printf "rule r%d {\n  strings:\n%s  condition:\n    any of them\n}\n", i, c[i] }' \
    "$work/$set.tsv" >"$work/$set.yar"
  yarac "$work/$set.yar" "$work/$set.yarc"
done

# One run: prints "WALL_US KB CPU_US" (wall time, peak resident memory, user + system time); the
# program's output goes to $out. velmo-timer starts the program without copying the shell's
# memory map and waits for it, so the wall time holds the program's start, run and exit and
# nothing of the shell's (a `date` or /usr/bin/time process in the interval would add its own
# start-up, 10-25 ms here, to both sides).
out="$work/out.txt"
measure() { "$timer" "$out" "$@"; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for file in "$small" "$big"; do
  for set in c3000 all; do
    vt=(); vm=(); vc=(); yt=(); ym=(); yc=(); ct=()
    for ((r = 0; r < rounds; r++)); do
      read -r t m u < <(measure "$velmo" "$file" "$work/$set.tsv"); vt+=("$t"); vm+=("$m"); vc+=("$u")
      vnames=$(awk '{print $2}' "$out")
      read -r t m u < <(measure yara -C "$work/$set.yarc" "$file"); yt+=("$t"); ym+=("$m"); yc+=("$u")
      ynames=$(wc -l <"$out")
      read -r t m u < <("$timer" /dev/null cat "$file"); ct+=("$t")  # the floor: `cat FILE >/dev/null`
    done
    med() { printf '%s\n' "$@" | median; }
    s() { echo "$1 / 1000000" | bc -l; }
    a=$(med "${vt[@]}"); b=$(med "${yt[@]}"); c=$(med "${ct[@]}")
    au=$(med "${vc[@]}"); bu=$(med "${yc[@]}")
    am=$(med "${vm[@]}"); bm=$(med "${ym[@]}")
    printf '%s, %s constants (%d bytes): velmo %.3f s (cpu %.2f) %d KB, yara -C %.3f s (cpu %.2f) %d KB, cat %.3f s; algorithms found: velmo %s, yara %s%s\n' \
      "$(basename "$file")" "$(wc -l <"$work/$set.tsv")" "$(stat -c %s "$file")" \
      "$(s "$a")" "$(s "$au")" "$am" "$(s "$b")" "$(s "$bu")" "$bm" "$(s "$c")" \
      "$vnames" "$ynames" "$([ "$vnames" = "$ynames" ] || echo '  MISMATCH')"
    printf 'ratio %s %s: time %.2f, cpu %.2f, memory %.2f\n' "$(basename "$file")" "$set" \
      "$(echo "$a / $b" | bc -l)" "$(echo "$au / ($bu + 1)" | bc -l)" "$(echo "$am / $bm" | bc -l)"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
