#!/bin/bash
# The B-tree against LMDB (bench/lmdb_compare.cpp) at 100,000 and 1,000,000 entries, interleaved
# rounds in one process, medians and VELMO/LMDB ratios. LMDB's headers and library come from the
# Debian package liblmdb-dev, installed here when missing; the product never links LMDB.
# Usage: bench/lmdb_race.sh BUILD_DIR [ROUNDS] [SIZES...]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
shift $(( $# >= 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if [ ! -f /usr/include/lmdb.h ]; then
  apt-get install -y -qq liblmdb-dev >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq liblmdb-dev >/dev/null; }
fi
cmake --build "$build" --target velmo_storage velmo_foundation >/dev/null
out="$build/bench/velmo-lmdb-compare"
mkdir -p "$build/bench"
${CXX:-c++} -std=c++17 -O2 -g -DNDEBUG -I"$root/engine/storage" -I"$root/engine/foundation" \
  -I"$root/engine/include" "$here/lmdb_compare.cpp" "$build/engine/libvelmo_storage.a" \
  "$build/engine/libvelmo_foundation.a" -llmdb -o "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$out" "$rounds" "${sizes[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
