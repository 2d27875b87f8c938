#!/usr/bin/env bash
# Missing required dependencies stop configure with a message naming them
# all, with one `apt-get install' line for their Debian packages. Each case
# hides some from a fresh configure of the source tree.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect "PACKAGE..." COMMAND...: COMMAND (a configure) fails, its message
# ending in the one line that installs exactly those packages.
expect() {
  local packages=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "configure went on without $packages"
    exit 1
  fi
  if ! grep -qx " *apt-get install $packages" <<<"$out"; then
    printf '%s\n' "$out"
    echo "the message does not name exactly $packages"
    exit 1
  fi
  rm -rf "$work/build"
}
configure=(cmake -S "$src" -B "$work/build" -G Ninja)
# Everything at once, named in one try.
expect "pkg-config libspng-dev libdeflate-dev libisal-dev libgif-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev zlib1g-dev libcpp-httplib-dev libgtest-dev" "${configure[@]}" -DPKG_CONFIG_EXECUTABLE="$work/none" \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
expect "libspng-dev libdeflate-dev libisal-dev libgif-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libcpp-httplib-dev" env PKG_CONFIG_LIBDIR="$work/none" "${configure[@]}"
# libspng's .pc files and not libdeflate's.
mkdir "$work/spng-only"
for pc in spng zlib; do
  dir=$(pkg-config --variable=pcfiledir "$pc" 2>/dev/null) && cp "$dir/$pc.pc" "$work/spng-only/"
done
expect "libdeflate-dev libisal-dev libgif-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libcpp-httplib-dev" env PKG_CONFIG_LIBDIR="$work/spng-only" "${configure[@]}"
only() {
  rm -rf "$work/pc" && mkdir "$work/pc"
  local m
  for m in "$@"; do ln -s "$(pkg-config --variable=pcfiledir "$m")/$m.pc" "$work/pc/"; done
}
only spng zlib libdeflate
expect "libisal-dev libgif-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libcpp-httplib-dev" env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
only spng zlib libdeflate libisal libgif
expect "libjpeg62-turbo-dev libwebp-dev libtiff-dev libcpp-httplib-dev" env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
only spng zlib libdeflate libisal libgif libjpeg
expect "libwebp-dev libtiff-dev libcpp-httplib-dev" env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
only spng zlib libdeflate libisal libgif libjpeg libwebp libtiff-4 libzstd liblzma
expect libcpp-httplib-dev env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
expect libgtest-dev "${configure[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
# ISA-L alone missing (every other .pc file of the machine's there):
# required by default, and not at all with PROCGFX_ISAL off, where zlib
# inflates.
rm -rf "$work/pc" && mkdir "$work/pc"
IFS=: read -ra pcdirs <<<"$(pkg-config --variable=pc_path pkg-config)"
for dir in "${pcdirs[@]}"; do
  for pc in "$dir"/*.pc; do
    if [[ -e $pc && ${pc##*/} != libisal.pc && ! -e $work/pc/${pc##*/} ]]; then ln -s "$pc" "$work/pc/"; fi
  done
done
expect libisal-dev env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}"
env PKG_CONFIG_LIBDIR="$work/pc" "${configure[@]}" -DPROCGFX_ISAL=OFF > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
rm -rf "$work/build"
expect libbenchmark-dev "${configure[@]}" -DPROCGFX_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
