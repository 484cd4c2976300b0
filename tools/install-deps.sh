#!/usr/bin/env bash
# Installs what building and testing VELMO needs and this machine lacks (Debian: cmake, g++,
# make, libgtest-dev; with --test also what the end-to-end tests drive: GNU parallel for
# velmo-many, util-linux's setpriv). Does nothing when everything is present.
set -euo pipefail

missing=()
if [ "${1:-}" = --test ]; then
  command -v parallel >/dev/null 2>&1 || missing+=(parallel)
  command -v setpriv >/dev/null 2>&1 || missing+=(util-linux)
fi
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
have_gtest=no
for config in /usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/lib/cmake/GTest/GTestConfig.cmake \
              /usr/local/lib/cmake/GTest/GTestConfig.cmake /usr/local/lib/*/cmake/GTest/GTestConfig.cmake; do
  [ -f "$config" ] && have_gtest=yes
done
[ "$have_gtest" = yes ] || missing+=(libgtest-dev)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing missing build dependencies: ${missing[*]}"
if ! command -v apt-get >/dev/null 2>&1; then
  echo "apt-get is not available; please install: ${missing[*]}" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "not root and no sudo; please install: ${missing[*]}" >&2
    exit 1
  fi
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
