#!/usr/bin/env bash
# Runs the scanner of build tree $1 on file $2 with the default signature base beside it.
set -euo pipefail
build="$1"
file="${2:-}"
exe="$build/bin/velmo"
if [ ! -x "$exe" ] || [ ! -f "$build/bin/velmo.ovl" ]; then
  echo "VELMO cannot scan yet: its SQL engine is not finished. The storage layers, the virtual"
  echo "machine, the connection calls and the schema statements (CREATE, DROP, BEGIN, COMMIT) are"
  echo "built and tested, but the queries and row changes (SELECT, INSERT, UPDATE) that the scan"
  echo "and its signature base need are not yet, so there is no base to scan with."
  echo "'make test' builds and tests what exists."
  exit 1
fi
if [ -z "$file" ]; then
  echo "usage: make scan FILE=<path of the file to analyse>"
  exit 2
fi
exec "$exe" "$file"
