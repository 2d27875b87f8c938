#!/usr/bin/env bash
# Whole-process comparisons with the tools users would pick instead, each pair
# run in turn in one session (bench/wholerun: medians, the median of the
# pairwise ratios, peak resident memory):
#   gfxview convert --palette on a 4096 x 4096 photograph-like scene and on
#   4096 x 4096 noise (true-colour PNG in, indexed PNG out) against Pillow's
#   quantize(palette=..., dither=NONE) and ImageMagick's +dither -remap, every
#   output checked against the plain search over the palette (bench/mismatch);
#   ILBM encoding of a 256-colour 4096 x 4096 picture: gfxview convert from a
#   TGA against netpbm's ppmtoilbm from a PPM of the same pixels (both 8
#   planes, ByteRun1), the two files read back equal;
#   gfxview's previews of a tree of 61 true-colour textures with a 12 million
#   pixel heap against procgfx's build of it.
# Needs python3-pil, imagemagick and netpbm (Debian packages). Build first:
# cmake --build --preset bench. RUNS (default 5) pairs per comparison;
# ImageMagick, at ten seconds or more a picture, runs IM_RUNS (default 1).
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
im_runs=${IM_RUNS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in /usr/bin/python3 convert ppmtoilbm ilbmtoppm; do
  command -v "$tool" > /dev/null || { echo "peers: $tool is missing (apt-get install python3-pil imagemagick netpbm)"; exit 1; }
done
/usr/bin/python3 -c 'import PIL' 2> /dev/null || { echo "peers: Pillow is missing (apt-get install python3-pil)"; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "avx2: $(grep -q avx2 /proc/cpuinfo && echo yes || echo no), load $(cut -d' ' -f1-3 /proc/loadavg)"
gfxview=$build/gfxview
wholerun=$build/bench/wholerun
"$build/bench/mkremap" "$work"

# One pair: prints "ours ms | theirs ms | ratio | ours MiB | theirs MiB".
pair() { # runs dir -- A... -- B...
  local n=$1 dir=$2
  shift 3
  "$wholerun" "$n" "$dir" "$@" | awk '
    /^A +median/ {a = $3; pa = $(NF - 1)} /^B +median/ {b = $3; pb = $(NF - 1)} /^A \/ B/ {r = $5}
    END {printf "%8.0f ms | %8.0f ms | %5.2f | %6.0f MiB | %6.0f MiB", a, b, r, pa, pb}'
}

echo
echo "| job | ours | theirs | ours / theirs | our peak | their peak | their mismatch |"
echo "|---|---|---|---|---|---|---|"
for pic in photo noise; do
  in=$work/$pic.png
  "$gfxview" convert --palette "$work/palette.png" "$in" "$work/ours-$pic.png" > /dev/null
  ours_wrong=$("$build/bench/mismatch" "$in" "$work/palette.png" "$work/ours-$pic.png")
  [[ $ours_wrong == 0.00%* ]] || { echo "peers: gfxview differs from the plain search on $pic: $ours_wrong"; exit 1; }
  line=$(pair "$runs" "$work" -- "$gfxview" convert --palette palette.png "$pic.png" "ours-$pic.png" \
    -- /usr/bin/python3 "$bench/pillowremap.py" "$pic.png" palette.png "pillow-$pic.png")
  echo "| convert --palette, $pic, against Pillow | $line | $("$build/bench/mismatch" "$in" "$work/palette.png" "$work/pillow-$pic.png") |"
  line=$(pair "$im_runs" "$work" -- "$gfxview" convert --palette palette.png "$pic.png" "ours-$pic.png" \
    -- "$(command -v convert)" "$pic.png" +dither -remap palette.png "im-$pic.png")
  echo "| convert --palette, $pic, against ImageMagick | $line | $("$build/bench/mismatch" "$in" "$work/palette.png" "$work/im-$pic.png") |"
done

"$build/bench/mkbig" "$work/big.lbm"
"$build/bench/mkbig" "$work/big.tga"
"$build/bench/mkbig" "$work/big.ppm"
"$gfxview" convert "$work/big.tga" "$work/ours.lbm"
ppmtoilbm -maxplanes 8 "$work/big.ppm" > "$work/theirs.lbm" 2> /dev/null
cmp <(ilbmtoppm "$work/ours.lbm" 2> /dev/null) <(ilbmtoppm "$work/theirs.lbm" 2> /dev/null)
line=$(pair "$runs" "$work" -- "$gfxview" convert big.tga ours.lbm \
  -- /bin/sh -c "ppmtoilbm -maxplanes 8 big.ppm > theirs.lbm 2> /dev/null")
echo "| ILBM encoding, 256 colours, against ppmtoilbm | $line | |"
line=$(pair "$runs" "$work" -- "$gfxview" convert big.lbm ours8.lbm \
  -- /bin/sh -c "ppmtoilbm -maxplanes 8 big.ppm > theirs.lbm 2> /dev/null")
echo "| ILBM from an 8-bit ILBM (indices kept), against ppmtoilbm from PPM | $line | |"

"$build/bench/mkrandom" "$work/tree" 1 photo
(cd "$work/tree" && "$build/procgfx" > /dev/null)
line=$(pair "$runs" "$work/tree" -- "$gfxview" -- "$build/procgfx")
echo "| gfxview's previews, 12 M-pixel heap, against procgfx's build | $line | |"
