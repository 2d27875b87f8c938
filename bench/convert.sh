#!/usr/bin/env bash
# gfxview convert --palette against its peers and its serial floor in one
# interleaved run: each round runs every job of a picture once, in turn
# (a, b, c, a, b, c ...), with `sync` before each run, on the 4096 x 4096
# photograph-like scene and noise of bench/mkremap and the 16-bit
# photograph-like picture of bench/mkpng (rgb16.png), true-colour PNG in,
# mapped to bench/mkremap's 256-colour palette. The jobs:
#   gfxview convert --palette, plain and --dither floyd-steinberg, on all
#   cores and held to two (taskset -c 0,1), indexed PNG out;
#   Pillow's quantize(palette=..., dither=NONE / FLOYDSTEINBERG)
#   (bench/pillowremap.py), on all cores and held to the same two;
#   ImageMagick's +dither -remap and -dither FloydSteinberg -remap;
#   libimagequant held to the palette (bench/liqremap; PPM in and out, so
#   its time holds no PNG work);
#   bench/spngppm, a plain libspng decode to PPM, the decoding peer;
#   bench/inflatefloor, the serial floor: the input read and its image
#   data inflated by libdeflate, nothing else.
# Before the rounds every plain remap is checked against the plain nearest
# search (bench/mismatch; gfxview's must match every pixel) and gfxview's
# outputs against those of --threads 1 (the same bytes). Figures
# (bench/convert_table.py): median wall time of RUNS (default 3) runs after
# one warm-up, ImageMagick's of IM_RUNS (default 1) without one; median CPU
# time and largest peak resident memory from /usr/bin/time; the median over
# the rounds of each run's ratio to Pillow's same job and to the floor; peak
# memory against the input's and output's file sizes; the PNG sizes against
# Pillow's and the zlib level each file's header claims; each inflater's
# time on the input's image data inside one process (bench/inflatefloor
# all); how busy the machine was.
# SIDE (default 4096) and PICS (default "photo rgb16 noise") choose the
# pictures; PICDIR takes them from a folder instead (photo.png, noise.png,
# rgb16.png, palette.png as those programs write them). BEFORE names the
# build folder of another commit, whose gfxview runs beside this one
# (--palette on all cores and on two, floyd-steinberg on all cores) for the
# ratios of now to before. IM names
# ImageMagick's convert (default /usr/bin/convert). Needs python3-pil,
# imagemagick, netpbm and libimagequant-dev. Build first:
# cmake --build --preset bench.
set -euo pipefail
build=$(cd "${BUILD:-build/bench}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-3}
im_runs=${IM_RUNS:-1}
side=${SIDE:-4096}
pics=${PICS:-photo rgb16 noise}
im=${IM:-/usr/bin/convert}
py=/usr/bin/python3
work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] && echo "convert: kept $work" || rm -rf "$work"' EXIT
for tool in "$im" pngtopam pnmtopng taskset /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "convert: $tool is missing (apt-get install imagemagick netpbm time)"; exit 1; }
done
$py -c 'import PIL' 2> /dev/null || { echo "convert: Pillow is missing (apt-get install python3-pil)"; exit 1; }
[[ -x $build/bench/liqremap ]] || { echo "convert: bench/liqremap not built (apt-get install libimagequant-dev)"; exit 1; }
[[ -x $build/bench/inflatefloor ]] || { echo "convert: bench/inflatefloor not built"; exit 1; }
gfxview=$build/gfxview
before=${BEFORE:+$(cd "$BEFORE" && pwd)/gfxview}
[[ -z $before || -x $before ]] || { echo "convert: no gfxview in $BEFORE"; exit 1; }

if [[ -n ${PICDIR:-} ]]; then
  for pic in palette $pics; do cp "$PICDIR/$pic.png" "$work/"; done
else
  mkdir "$work/gen"
  "$build/bench/mkremap" "$work/gen" "$side"
  [[ " $pics " != *" rgb16 "* ]] || "$build/bench/mkpng" "$work/gen" "$side"
  for pic in palette $pics; do mv "$work/gen/$pic.png" "$work/"; done
  rm -rf "$work/gen"
fi
pal=$work/palette.png
pngtopam "$pal" > "$work/palette.ppm" 2> /dev/null

all_jobs=(ours ours2 was was2 pil pil2 im liq oursfs oursfs2 wasfs pilfs pilfs2 imfs liqfs spng floor)
# The job's command in cmd, its input in job_in and its output in job_out.
set_job() { # job pic
  local o=$work/$2 in=$work/$2.png
  job_in=$in
  job_out=$o-$1.png
  case $1 in
    ours) cmd=("$gfxview" convert --palette "$pal" "$in" "$job_out") ;;
    ours2) cmd=(taskset -c 0,1 "$gfxview" convert --palette "$pal" "$in" "$job_out") ;;
    oursfs) cmd=("$gfxview" convert --palette "$pal" --dither floyd-steinberg "$in" "$job_out") ;;
    oursfs2) cmd=(taskset -c 0,1 "$gfxview" convert --palette "$pal" --dither floyd-steinberg "$in" "$job_out") ;;
    was) cmd=("$before" convert --palette "$pal" "$in" "$job_out") ;;
    was2) cmd=(taskset -c 0,1 "$before" convert --palette "$pal" "$in" "$job_out") ;;
    wasfs) cmd=("$before" convert --palette "$pal" --dither floyd-steinberg "$in" "$job_out") ;;
    pil | pilfs) cmd=($py "$bench/pillowremap.py" "$in" "$pal" "$job_out" "$([[ $1 == pilfs ]] && echo 1 || echo 0)") ;;
    pil2 | pilfs2) cmd=(taskset -c 0,1 $py "$bench/pillowremap.py" "$in" "$pal" "$job_out" "$([[ $1 == pilfs2 ]] && echo 1 || echo 0)") ;;
    im) cmd=("$im" "$in" +dither -remap "$pal" "$job_out") ;;
    imfs) cmd=("$im" "$in" -dither FloydSteinberg -remap "$pal" "$job_out") ;;
    liq | liqfs)
      job_in=$o.ppm job_out=$o-$1.ppm
      cmd=("$build/bench/liqremap" "$work/palette.ppm" "$job_in" "$job_out" "$([[ $1 == liqfs ]] && echo 1 || echo 0)") ;;
    spng) job_out=$o-spng.ppm cmd=("$build/bench/spngppm" "$in" "$job_out") ;;
    floor) job_out="" cmd=("$build/bench/inflatefloor" "$in") ;;
  esac
}
# One run, timed: "pic job round wall-us user-s sys-s peak-KiB" to results.
timed() { # pic job round
  set_job "$2" "$1"
  sync
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f '%U %S %M' -o "$work/time" "${cmd[@]}" > /dev/null 2> "$work/err"; then
    echo "convert: $2 failed on $1: ${cmd[*]}"
    cat "$work/err" "$work/time"
    exit 1
  fi
  t1=$(date +%s%N)
  echo "$1 $2 $3 $(((t1 - t0) / 1000)) $(tail -1 "$work/time")" >> "$work/results"
}
# The share of a plain remap's pixels off the plain nearest search (a PPM
# made PNG first, which bench/mismatch reads).
mismatch() { # pic output
  local out=$2
  [[ $out != *.ppm ]] || { pnmtopng "$out" > "$work/check.png" 2> /dev/null; out=$work/check.png; }
  "$build/bench/mismatch" "$work/$1.png" "$pal" "$out" | cut -d' ' -f1
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "load $(cut -d' ' -f1-3 /proc/loadavg); checkout at $(git -C "$bench" rev-parse --short HEAD 2> /dev/null || echo '?')${before:+; before: $before}"
: > "$work/results"
: > "$work/files"
: > "$work/checks"
: > "$work/inflate"
for pic in $pics; do
  # libimagequant's input, 16-bit samples by their high bytes as the others take them.
  "$build/bench/spngppm" "$work/$pic.png" "$work/$pic.ppm"
  jobs=()
  for job in "${all_jobs[@]}"; do
    [[ ($job == im* && $im_runs -lt 1) || ($job == was* && -z $before) ]] || jobs+=("$job")
  done
  # The warm-up (round 0, not counted), then the checks.
  for job in "${jobs[@]}"; do
    [[ $job == im* ]] || timed "$pic" "$job" 0
    set_job "$job" "$pic"
    echo "$pic $job $job_in $job_out" >> "$work/files"
  done
  for mode in "" floyd-steinberg; do
    o=$work/$pic-ours${mode:+fs}
    "$gfxview" convert --threads 1 --palette "$pal" ${mode:+--dither $mode} "$work/$pic.png" "$o-1.png" > /dev/null
    for other in "$o.png" "$o"2.png; do
      cmp -s "$o-1.png" "$other" ||
        { echo "convert: $(basename "$other") differs from --threads 1 on $pic"; exit 1; }
    done
  done
  ours_wrong=$(mismatch "$pic" "$work/$pic-ours.png")
  [[ $ours_wrong == 0.00% ]] || { echo "convert: gfxview differs from the plain search on $pic: $ours_wrong"; exit 1; }
  echo "$pic ours $ours_wrong" >> "$work/checks"
  for job in pil liq; do
    set_job "$job" "$pic"
    echo "$pic $job $(mismatch "$pic" "$job_out")" >> "$work/checks"
  done
  # The inflaters alone, inside one process.
  "$build/bench/inflatefloor" "$work/$pic.png" all 5 | tail -n +2 | sed "s/^/$pic /" >> "$work/inflate"
  # The rounds, the machine's CPU time counted around them.
  head -1 /proc/stat >> "$work/stat"
  for ((round = 1; round <= runs; ++round)); do
    for job in "${jobs[@]}"; do
      [[ $job == im* && $round -gt $im_runs ]] || timed "$pic" "$job" "$round"
    done
  done
  head -1 /proc/stat >> "$work/stat"
  [[ $im_runs -lt 1 ]] || { set_job im "$pic"; echo "$pic im $(mismatch "$pic" "$job_out")" >> "$work/checks"; }
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
$py "$bench/convert_table.py" "$work" "$(getconf CLK_TCK)"
