#!/usr/bin/env bash
# Install the build into a scratch prefix, then build outside programs
# against it as build.sh does, and once more by hand with the archive. The
# library needs libpic.a, libspng, libdeflate and ISA-L.
set -euo pipefail
build=$1 src=$2 mksample=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
"$mksample" "$work/tree" > /dev/null
picture="$work/tree/dataorig/gfx/heap/soldier.20.lbm"

pcdir=$(dirname "$(find "$work/prefix" -name pic.pc)")
CMAKE_PREFIX_PATH=$work/prefix PKG_CONFIG_PATH=$pcdir bash "$src/build.sh" "$src" "$work" "$picture"

libdir=$(dirname "$(find "$work/prefix" -name libpic.a)")
${CXX:-c++} -std=c++20 -I"$work/prefix/include" "$src/main.cpp" "$libdir/libpic.a" $(pkg-config --libs spng libdeflate libgif libjpeg libwebp libtiff-4 libisal) -o "$work/direct"
"$work/direct" "$picture"

# Exactly the expected files are installed (the tool's own support library
# stays out), wherever GNUInstallDirs puts the library.
(cd "$work/prefix" && find . -type f | sed -E 's|^\./||; s|^lib[^/]*/([^/]*-linux-gnu/)?|lib/|; s|picTargets-[a-z]+\.cmake|picTargets-CONFIG.cmake|' | LC_ALL=C sort) > "$work/installed"
diff -u "$src/installed.txt" "$work/installed"
test -x "$work/prefix/bin/procgfx"
