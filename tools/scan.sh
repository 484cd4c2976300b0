#!/usr/bin/env bash
# Runs the scanner of build tree $1 on file $2 with the default signature base beside it.
set -euo pipefail
build="$1"
file="${2:-}"
exe="$build/bin/velmo"
if [ ! -x "$exe" ]; then
  echo "VELMO's SQL engine is not finished yet: the scanner executable cannot be linked until the"
  echo "engine runs SQL, so there is nothing to scan with. 'make test' builds and tests what exists."
  exit 1
fi
if [ -z "$file" ]; then
  echo "usage: make scan FILE=<path of the file to analyse>"
  exit 2
fi
exec "$exe" "$file"
