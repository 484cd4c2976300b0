#!/bin/sh
# make eval: fetches the evaluation corpus (signatures/eval/packages.txt) with apt-get download
# into a cache outside the sources, unpacks every package with dpkg-deb -x, and runs velmo-eval on
# the labelled files and on this machine's /usr/bin and /usr/sbin.
#   tools/eval.sh BUILD_DIR [CACHE_DIR]    (CACHE_DIR defaults to build-eval)
set -eu
build=${1:?usage: tools/eval.sh BUILD_DIR [CACHE_DIR]}
cache=${2:-build-eval}
here=$(cd "$(dirname "$0")/.." && pwd)
list="$here/signatures/eval/packages.txt"
for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || { echo "eval: $tool is needed (a Debian system)" >&2; exit 1; }
done
mkdir -p "$cache/debs" "$cache/root"
cache=$(cd "$cache" && pwd)

# Fetch what is missing; apt-get update once when the package lists do not know a version yet.
# A pinned version that the archive no longer serves (a stable update replaced it) gives way to
# the version it serves now, and the output says so, since the figures are then of that version.
updated=no
grep -v '^#' "$list" | while read -r pkg ver; do
  [ -n "$pkg" ] || continue
  if [ -d "$cache/root/$pkg" ]; then
    cat "$cache/root/$pkg.note" 2>/dev/null || true
    continue
  fi
  file=$(printf '%s_%s_' "$pkg" "$(echo "$ver" | sed 's/:/%3a/')")  # apt writes an epoch as %3a
  note=
  if ! ls "$cache/debs/$file"*.deb >/dev/null 2>&1; then
    if ! (cd "$cache/debs" && apt-get download -q "$pkg=$ver" >/dev/null 2>&1); then
      if [ "$updated" = no ]; then
        echo "eval: apt-get update" >&2
        apt-get update -q >/dev/null
        updated=yes
      fi
      if ! (cd "$cache/debs" && apt-get download -q "$pkg=$ver" >/dev/null 2>&1); then
        file=$(printf '%s_' "$pkg")
        rm -f "$cache/debs/$file"*.deb
        (cd "$cache/debs" && apt-get download -q "$pkg" >/dev/null) ||
          { echo "eval: cannot download $pkg=$ver nor any other version of $pkg" >&2; exit 1; }
        served=$(ls "$cache/debs/$file"*.deb | sed 's/.*_\(.*\)_.*/\1/; s/%3a/:/')
        note="note: $pkg $ver is no longer served by the archive; scored $served"
      fi
    fi
  fi
  mkdir -p "$cache/root/$pkg.tmp"
  dpkg-deb -x "$cache/debs/$file"*.deb "$cache/root/$pkg.tmp"
  rm -f "$cache/root/$pkg.note"
  [ -z "$note" ] || echo "$note" | tee "$cache/root/$pkg.note"
  mv "$cache/root/$pkg.tmp" "$cache/root/$pkg"
done

echo "evaluation corpus: $(grep -vc '^#' "$list") Debian packages (signatures/eval/packages.txt), $(date -u +%Y-%m-%d)"
exec "$build/bin/velmo-eval" --root "$cache/root" --labels "$here/signatures/eval/labels.txt" \
  --entries "$here/signatures/eval/entries.txt" --programs /usr/bin /usr/sbin
