#!/usr/bin/env bash
# build.sh SRC WORK PICTURE: build outside programs against the installed
# library as its users do, and run them on PICTURE: a C++ program through
# find_package and through pkg-config, a C program through pkg-config with
# the C compiler, and a C-only CMake project (a program, one that maps the
# picture through the loading call and a map, and a shared
# library with libpic.a inside). CMAKE_PREFIX_PATH and PKG_CONFIG_PATH say
# where the library is when it is not installed in the system.
set -euo pipefail
src=$1 work=$2 picture=$3
cmake -S "$src" -B "$work/cxx" -G Ninja > /dev/null
cmake --build "$work/cxx" > /dev/null
"$work/cxx/consumer" "$picture"
cmake -S "$src/c" -B "$work/c" -G Ninja > /dev/null
cmake --build "$work/c" > /dev/null
"$work/c/c_consumer"
"$work/c/map_user" "$picture"
"$work/c/shared_user" "$picture"
# shellcheck disable=SC2046 # the flags are words
${CXX:-c++} -std=c++20 "$src/main.cpp" $(pkg-config --cflags --libs pic) -o "$work/pkgconfig"
"$work/pkgconfig" "$picture"
# shellcheck disable=SC2046
${CC:-cc} "$src/../c_consumer.c" $(pkg-config --cflags --libs pic) -o "$work/pkgconfig-c"
"$work/pkgconfig-c"
