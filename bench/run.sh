#!/usr/bin/env bash
# Whole-process timings, medians of N runs measured in the same session:
#   procgfx against its floor (bench/floor: the same inputs read, outputs of
#   the same sizes written the same way, nothing else), run in turn, on the
#   sample tree and on a random tree of 61 textures with 256-colour palettes,
#   after checking that procgfx writes the same bytes with the plain
#   nearest-colour search (bench/procgfx_plain);
#   procgfx against itself with the plain search;
#   gfxview convert against netpbm's ilbmtoppm, both writing a PPM of a
#   4096 x 4096 8-plane ByteRun1 ILBM, and against pngtopam on the same
#   picture as an RGB PNG, after checking the PPMs are equal.
# Then the Google Benchmark figures. Build first: cmake --build --preset bench
set -euo pipefail
build=${1:-build/bench}
runs=${RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median_ms() { # command...: median wall time in milliseconds over $runs runs
  local times=()
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a/b}'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "avx2: $(grep -q avx2 /proc/cpuinfo && echo yes || echo no)"

build=$(cd "$build" && pwd)
"$build/mksample" "$work/sample" > /dev/null
"$build/bench/mkrandom" "$work/random" 1
for tree in sample random; do
  cp -r "$work/$tree" "$work/$tree-plain"
  (cd "$work/$tree" && "$build/procgfx" > /dev/null)
  (cd "$work/$tree-plain" && "$build/bench/procgfx_plain" > /dev/null)
  for f in data/gfx/misc/palette.dat data/gfx/heap/tmaps.dat data/gfx/heap/tmaps.tab; do
    cmp "$work/$tree/$f" "$work/$tree-plain/$f"
  done
  echo "procgfx against its input/output floor, $tree tree ($(du -sb "$work/$tree/dataorig" | cut -f1) bytes of artwork):"
  "$build/bench/wholerun" "$runs" "$work/$tree" "$build/procgfx" -- \
    "$build/bench/floor" "$(stat -c %s "$work/$tree/data/gfx/heap/tmaps.dat")"
done
fast=$(cd "$work/sample" && median_ms "$build/procgfx")
plain=$(cd "$work/sample-plain" && median_ms "$build/bench/procgfx_plain")
echo "procgfx on the sample tree: ${fast} ms; with the plain search: ${plain} ms ($(ratio "$plain" "$fast")x)"

"$build/bench/mkbig" "$work/big.lbm"
"$build/gfxview" convert "$work/big.lbm" "$work/ours.ppm"
if command -v ilbmtoppm > /dev/null; then
  ilbmtoppm "$work/big.lbm" > "$work/theirs.ppm" 2> /dev/null
  cmp "$work/ours.ppm" "$work/theirs.ppm"
  ours=$(median_ms "$build/gfxview" convert "$work/big.lbm" "$work/ours.ppm")
  theirs=$(median_ms sh -c "ilbmtoppm '$work/big.lbm' > '$work/theirs.ppm'")
  echo "4096 x 4096 ILBM to PPM: gfxview ${ours} ms, ilbmtoppm ${theirs} ms ($(ratio "$theirs" "$ours")x)"
  # The same picture as a 4096 x 4096 RGB PNG, to PPM: gfxview against pngtopam.
  "$build/gfxview" convert "$work/big.lbm" "$work/big.png"
  pngtopam "$work/big.png" > "$work/theirs.ppm"
  "$build/gfxview" convert "$work/big.png" "$work/ours.ppm"
  cmp "$work/ours.ppm" "$work/theirs.ppm"
  ours=$(median_ms "$build/gfxview" convert "$work/big.png" "$work/ours.ppm")
  theirs=$(median_ms sh -c "pngtopam '$work/big.png' > '$work/theirs.ppm'")
  echo "4096 x 4096 RGB PNG to PPM: gfxview ${ours} ms, pngtopam ${theirs} ms ($(ratio "$theirs" "$ours")x)"
else
  echo "netpbm not installed (apt-get install netpbm): loading comparisons skipped"
fi

"$build/bench/bench_pic" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>&1 | grep -E "median|^Run|^[-]"
