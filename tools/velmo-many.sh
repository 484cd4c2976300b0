#!/bin/bash
# velmo-many: scans many files with several VELMO processes at once, through GNU parallel.
#
#   velmo-many [-j N] [-o OUT.tsv] PATH...
#
# Each PATH is a file or a directory (walked recursively); "-" reads a list of files, one a line,
# from standard input. Writes tab-separated lines FILE, ALGORITHM, PERCENT: one per algorithm
# found, "-" and 0 for a file where nothing was found, and "!" plus the message for a file that
# could not be scanned. A scan locks its signature base, so each worker runs its own copy of the
# executable and base. Across several hosts, see the README.
set -euo pipefail

jobs=$(nproc 2>/dev/null || echo 2)
out=/dev/stdout
while getopts "j:o:h" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: velmo-many [-j N] [-o OUT.tsv] PATH..." >&2; exit 2; }
command -v parallel >/dev/null || { echo "velmo-many: GNU parallel is needed (apt-get install parallel)" >&2; exit 2; }

# The scanner and its base: beside this script (build tree), or where velmo is installed.
here=$(dirname "$(readlink -f "$0")")
dir=${VELMO_DIR:-}
for d in "$dir" "$here" "$here/../lib/velmo"; do
  if [ -n "$d" ] && [ -x "$d/velmo.elf" ] && [ -f "$d/velmo.ovl" ]; then dir=$d; break; fi
done
[ -x "$dir/velmo.elf" ] || { echo "velmo-many: velmo.elf and velmo.ovl not found (set VELMO_DIR)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-many.XXXXXX")
trap 'rm -rf "$work"' EXIT
for ((w = 1; w <= jobs; w++)); do
  mkdir "$work/w$w"
  cp "$dir/velmo.elf" "$dir/velmo.ovl" "$work/w$w/"
  chmod u+w "$work/w$w/velmo.ovl"
done

list_files() {
  for p in "$@"; do
    if [ "$p" = - ]; then cat
    elif [ -d "$p" ]; then find "$p" -type f -print
    else printf '%s\n' "$p"
    fi
  done
}

# One scan: the report turned into TSV lines.
scan_one() {
  local exe=$1 file=$2
  "$exe" "$file" | awk -v f="$file" '
    /^\* none$/ { none = 1; next }
    /^\* .* - [0-9]+%$/ { line = substr($0, 3); p = line; sub(/.* - /, "", p); sub(/%$/, "", p);
                          sub(/ - [0-9]+%$/, "", line); printf "%s\t%s\t%s\n", f, line, p; found = 1; next }
    /^(File not found|Unable open|Insufficient memory|Invalid or unaccessible|aborted)/ { err = $0 }
    END { if (err != "") printf "%s\t!%s\t\n", f, err; else if (!found) printf "%s\t-\t0\n", f }'
}
export -f scan_one

list_files "$@" | parallel -j "$jobs" --keep-order -d '\n' scan_one "$work/w{%}/velmo.elf" {} >"$out"
