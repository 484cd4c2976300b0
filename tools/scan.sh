#!/usr/bin/env bash
# Runs the scanner of build tree $1 on file $2 with the default signature base beside it.
set -euo pipefail
build="$1"
file="${2:-}"
exe="$build/bin/velmo"
if [ ! -x "$exe" ]; then
  echo "VELMO cannot scan yet: its SQL engine is not finished. The scanner, the storage layers (OS"
  echo "layer, pager, B-tree) and the SQL parser are built and tested, but the virtual machine, the"
  echo "statement compilers and the connection calls the scanner needs (velmo_connect, velmo_run, ...)"
  echo "are not, so there is no velmo executable to run yet. 'make test' builds and tests what exists."
  exit 1
fi
if [ -z "$file" ]; then
  echo "usage: make scan FILE=<path of the file to analyse>"
  exit 2
fi
exec "$exe" "$file"
