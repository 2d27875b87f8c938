#!/usr/bin/env bash
# A cross build's target root given on the command line, outside the build
# tree, holds for every check configure makes (try_compile runs read the
# toolchain file again): libspng and GoogleTest are found there.
set -euo pipefail
src=$1 toolchain=$2 root=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$(realpath "$root")" "$work/root"
cmake -S "$src" -B "$work/build" -G Ninja --toolchain "$toolchain" -DPROCGFX_TARGET_ROOT="$work/root" > "$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }
grep -q "Found spng" "$work/log"
grep -q "^SPNG_LIBDIR:INTERNAL=$work/root/" "$work/build/CMakeCache.txt"
