#!/usr/bin/env bash
# PNG decoding and the previews, whole-process timings from one session
# (bench/wholerun: medians, the median of the pairwise ratios, peak
# resident memory), RUNS (default 7) pairs each:
#   PNG to PPM, 4096 x 4096, the kinds bench/mkpng writes (8-bit RGB,
#   16-bit RGB, RGBA, indexed): bench/picppm (this library) and gfxview
#   convert against bench/spngppm (a plain program on Debian's libspng),
#   the PPMs checked equal first;
#   a tree of PNG textures (bench/mkrandom photo [HEIGHT], 12 M pixels by
#   default) decoded by bench/decodetree through the library's own path
#   against libspng's row-by-row decoding, the same pixels checked first;
#   gfxview's previews of a 12 M-pixel heap of 8-bit textures
#   (bench/mkrandom big8) against procgfx's build of it, with the
#   previews' input (sources and outputs) and output sizes.
# Build first: cmake --build --preset bench.
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
height=${2:-1000}
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wholerun=$build/bench/wholerun
pair() { # dir -- A... -- B...: "ours ms | theirs ms | ratio | ours MiB | theirs MiB"
  local dir=$1
  shift 2
  "$wholerun" "$runs" "$dir" "$@" | awk '
    /^A +median/ {a = $3; pa = $(NF - 1)} /^B +median/ {b = $3; pb = $(NF - 1)} /^A \/ B/ {r = $5}
    END {printf "%8.0f ms | %8.0f ms | %5.2f | %6.0f MiB | %6.0f MiB", a, b, r, pa, pb}'
}
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| job | ours | theirs | ours / theirs | our peak | their peak |"
echo "|---|---|---|---|---|---|"
"$build/bench/mkpng" "$work"
for kind in rgb8 rgb16 rgba8 indexed; do
  "$build/bench/spngppm" "$work/$kind.png" "$work/theirs.ppm"
  "$build/bench/picppm" "$work/$kind.png" "$work/ours.ppm"
  cmp "$work/ours.ppm" "$work/theirs.ppm"
  "$build/gfxview" convert "$work/$kind.png" "$work/view.ppm" > /dev/null
  cmp "$work/view.ppm" "$work/theirs.ppm"
  echo "| $kind.png to PPM, picppm against spngppm | $(pair "$work" -- "$build/bench/picppm" "$kind.png" ours.ppm \
    -- "$build/bench/spngppm" "$kind.png" theirs.ppm) |"
  echo "| $kind.png to PPM, gfxview convert against spngppm | $(pair "$work" -- "$build/gfxview" convert "$kind.png" \
    view.ppm -- "$build/bench/spngppm" "$kind.png" theirs.ppm) |"
done
rm -f "$work"/*.png "$work"/*.ppm

"$build/bench/mkrandom" "$work/photo" 1 photo "$height"
a=$("$build/bench/decodetree" "$work/photo")
b=$("$build/bench/decodetree" "$work/photo" libspng)
[[ $a == "$b" ]] || { echo "png: the PNG tree decodes differently: $a / $b"; exit 1; }
echo "| PNG tree ($a), own path against libspng's | $(pair "$work" -- "$build/bench/decodetree" photo \
  -- "$build/bench/decodetree" photo libspng) |"
rm -rf "$work/photo"

"$build/bench/mkrandom" "$work/tree" 1 big8
(cd "$work/tree" && "$build/procgfx" > /dev/null && "$build/gfxview" > /dev/null)
echo "| previews of a $(($(stat -c %s "$work/tree/data/gfx/heap/tmaps.dat") / 1000000)) M-pixel heap of 8-bit textures, against procgfx | $(pair "$work/tree" -- "$build/gfxview" -- "$build/procgfx") |"
mib() { du -sb "$@" | awk '{s += $1} END {printf "%.1f", s / 1048576}'; }
echo
echo "previews' input: sources $(mib "$work/tree/dataorig") MiB, outputs $(mib "$work/tree/data") MiB;"\
  "output: $(mib "$work/tree/preview") MiB"
