#!/usr/bin/env bash
# gfxview convert --palette against the remappers users would pick instead,
# and how it scales with threads: a photograph-like scene and uniform noise
# (bench/mkremap) and a 16-bit photograph-like picture (bench/mkpng's
# rgb16.png), each at SIDE x SIDE for every SIDE given (default 4096 1024),
# true-colour PNG in, indexed PNG out, mapped to bench/mkremap's game-like
# 256-colour palette. Peers: Pillow's quantize(palette=..., dither=NONE),
# ImageMagick's +dither -remap (PNG to PNG) and netpbm's pnmremap -nofloyd
# (PPM to PPM, its own formats, so its time holds no PNG work). gfxview runs
# with --threads 1, 2, 4, 8 and 15, and with all cores while held to two
# (taskset -c 0,1). Every output is checked against the plain search over
# the palette (bench/mismatch); gfxview's must match on every pixel. Each
# figure is the median wall time of RUNS (default 5) runs, ImageMagick's and
# pnmremap's of PEER_RUNS (default 1); pnmremap, which takes minutes on
# noise, is stopped after PNM_LIMIT seconds (default 60) and shown as more
# than that. PICS chooses the pictures (default "photo noise rgb16"). Needs
# python3-pil, imagemagick and netpbm. Build first: cmake --build --preset
# bench.
set -euo pipefail
build=$(cd "${BUILD:-build/bench}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
peer_runs=${PEER_RUNS:-1}
pnm_limit=${PNM_LIMIT:-60}
pics=${PICS:-photo noise rgb16}
sides=${*:-4096 1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in /usr/bin/python3 convert pnmremap pngtopam taskset; do
  command -v "$tool" > /dev/null || { echo "threads: $tool is missing (apt-get install python3-pil imagemagick netpbm)"; exit 1; }
done
gfxview=$build/gfxview

# The median wall time in milliseconds of N runs of a command.
median_ms() { # n command...
  local n=$1 i
  shift
  for ((i = 0; i < n; ++i)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
  done | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'
}
wrong() { "$build/bench/mismatch" "$1" "$work/palette.png" "$2" | cut -d' ' -f1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| picture | gfxview 1 | 2 | 4 | 8 | 15 threads | 2 cores (taskset) | Pillow | ImageMagick | pnmremap | gfxview 15 / fastest peer | 2 cores / fastest peer | mismatch: Pillow, ImageMagick, pnmremap |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for side in $sides; do
  mkdir -p "$work/$side"
  "$build/bench/mkremap" "$work/$side" "$side"
  "$build/bench/mkpng" "$work/$side" "$side"
  cp "$work/$side/palette.png" "$work/palette.png"
  pngtopam "$work/palette.png" > "$work/palette.ppm" 2> /dev/null
  for pic in $pics; do
    in=$work/$side/$pic.png
    pngtopam "$in" 2> /dev/null | pamdepth 255 > "$work/in.ppm" 2> /dev/null
    out=$work/ours.png
    cells=""
    for t in 1 2 4 8 15; do
      "$gfxview" convert --threads "$t" --palette "$work/palette.png" "$in" "$work/ours-$t.png" > /dev/null
      cmp -s "$work/ours-1.png" "$work/ours-$t.png" || { echo "threads: --threads $t differs from --threads 1 on $pic"; exit 1; }
      cells="$cells | $(median_ms "$runs" "$gfxview" convert --threads "$t" --palette "$work/palette.png" "$in" "$out")"
    done
    [[ $(wrong "$in" "$work/ours-1.png") == 0.00%* ]] || { echo "threads: gfxview differs from the plain search on $pic"; exit 1; }
    ours15=${cells##* | }
    two=$(median_ms "$runs" taskset -c 0,1 "$gfxview" convert --palette "$work/palette.png" "$in" "$out")
    pil=$(median_ms "$runs" /usr/bin/python3 "$bench/pillowremap.py" "$in" "$work/palette.png" "$work/pil.png")
    im=$(median_ms "$peer_runs" convert "$in" +dither -remap "$work/palette.png" "$work/im.png")
    rm -f "$work/pnm.ppm"
    pnm=$(median_ms "$peer_runs" timeout "$pnm_limit" sh -c "pnmremap -nofloyd -mapfile='$work/palette.ppm' '$work/in.ppm' > '$work/pnm.ppm'")
    if pnmtopng "$work/pnm.ppm" > "$work/pnm.png" 2> /dev/null; then
      fastest=$(printf '%s\n' "$pil" "$im" "$pnm" | sort -n | head -1)
      pnm_wrong=$(wrong "$in" "$work/pnm.png")
    else
      fastest=$(printf '%s\n' "$pil" "$im" | sort -n | head -1)
      pnm=">$((pnm_limit * 1000))"
      pnm_wrong="-"
    fi
    name=$([[ $pic == photo ]] && echo scene || { [[ $pic == rgb16 ]] && echo "16-bit photo" || echo noise; })
    echo "| $name ${side}² ms$cells | $two | $pil | $im | $pnm | $(awk -v a="$ours15" -v b="$fastest" 'BEGIN {printf "%.2f", a / b}') | $(awk -v a="$two" -v b="$fastest" 'BEGIN {printf "%.2f", a / b}') | $(wrong "$in" "$work/pil.png"), $(wrong "$in" "$work/im.png"), $pnm_wrong |"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
