#!/bin/sh
# velmo: runs the scanner from a per-user copy of the executable and its signature base.
#
# Every scan writes its hit counters into the base and locks it, so one shared, root-owned base
# cannot serve several users. This command keeps a private copy of both for each user under
# ${XDG_DATA_HOME:-~/.local/share}/velmo, made on first use and refreshed whenever the installed
# ones or the user's own signature files (${XDG_CONFIG_HOME:-~/.config}/velmo/*.tsv) change; with
# such files the private base is rebuilt by velmo-mkbase with them added.
set -eu
bindir=$(dirname "$(readlink -f "$0")")
libdir="$bindir/../lib/velmo"
data="${XDG_DATA_HOME:-$HOME/.local/share}/velmo"
config="${XDG_CONFIG_HOME:-$HOME/.config}/velmo"

# A fingerprint of what the private copy is made from.
stamp() {
  {
    cksum "$libdir/velmo.elf" "$libdir/velmo.ovl"
    for f in "$config"/*.tsv; do [ -f "$f" ] && cksum "$f"; done
  } 2>/dev/null | sed 's/ [^ ]*$//'
}

refresh() {
  mkdir -p "$data"
  tmp="$data/.new.$$"
  rm -rf "$tmp"
  mkdir "$tmp"
  cp "$libdir/velmo.elf" "$tmp/velmo.elf"
  set -- "$config"/*.tsv
  if [ -f "$1" ]; then
    "$bindir/velmo-mkbase" "$tmp/velmo.ovl" "$@" >/dev/null || {
      rm -rf "$tmp"
      echo "velmo: your signature files in $config could not be added (see above)" >&2
      exit 1
    }
  else
    cp "$libdir/velmo.ovl" "$tmp/velmo.ovl"
  fi
  chmod u+w "$tmp/velmo.ovl"
  stamp >"$tmp/stamp"
  # Each file is renamed into place, so a run that starts meanwhile sees whole files.
  mv -f "$tmp/velmo.ovl" "$data/velmo.ovl"
  mv -f "$tmp/velmo.elf" "$data/velmo.elf"
  mv -f "$tmp/stamp" "$data/stamp"
  rmdir "$tmp"
}

if [ ! -x "$data/velmo.elf" ] || [ ! -f "$data/velmo.ovl" ] || [ "$(stamp)" != "$(cat "$data/stamp" 2>/dev/null)" ]; then
  refresh
fi
exec "$data/velmo.elf" "$@"
