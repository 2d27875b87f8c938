#!/usr/bin/env bash
# A missing required dependency stops configure with a message naming the
# Debian package that brings it. Each case hides one dependency from a fresh
# configure of the source tree.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect PACKAGE COMMAND...: COMMAND (a configure) fails, naming PACKAGE.
expect() {
  local package=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "configure went on without $package"
    exit 1
  fi
  if ! grep -q "apt-get install $package" <<<"$out"; then
    printf '%s\n' "$out"
    echo "the message does not name $package"
    exit 1
  fi
  rm -rf "$work/build"
}
configure=(cmake -S "$src" -B "$work/build" -G Ninja)
expect libspng-dev env PKG_CONFIG_LIBDIR="$work/none" "${configure[@]}"
# libspng's .pc files and not libdeflate's.
mkdir "$work/spng-only"
for pc in spng zlib; do
  dir=$(pkg-config --variable=pcfiledir "$pc" 2>/dev/null) && cp "$dir/$pc.pc" "$work/spng-only/"
done
expect libdeflate-dev env PKG_CONFIG_LIBDIR="$work/spng-only" "${configure[@]}"
only() {
  rm -rf "$work/pc" && mkdir "$work/pc"
  local m
  for m in "$@"; do ln -s "$(pkg-config --variable=pcfiledir "$m")/$m.pc" "$work/pc/"; done
}
only spng zlib libdeflate
expect libgif-dev env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
only spng zlib libdeflate libgif
expect libjpeg62-turbo-dev env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
expect libgtest-dev "${configure[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
expect libbenchmark-dev "${configure[@]}" -DPROCGFX_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
