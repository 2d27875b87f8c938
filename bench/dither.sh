#!/usr/bin/env bash
# Dithering against the peers, in one run:
#   quality: on photographs and gradients from Debian's python3-skimage and
#   on the sample tree's art, mapped to the sample's master palette, the mean
#   CIEDE2000 difference between source and result, both blurred by a
#   Gaussian of sigma 1 (bench/dither_quality.py), for each of our modes and
#   for the peers' Floyd-Steinberg: ImageMagick -dither FloydSteinberg
#   -remap, Pillow quantize(palette=..., dither=FLOYDSTEINBERG), netpbm
#   pnmremap -floyd, and libimagequant held to the palette (bench/liqremap);
#   exactness: the share of pixels off their exact nearest entry in each
#   tool's plain remap, and the share of pixels each tool's Floyd-Steinberg
#   changes in a picture already in the palette (bench/nearest_share.py);
#   speed, 4096 x 4096 and 1024 x 1024 photograph-like scenes (bench/mkremap):
#   our error diffusion against each peer's, and our ordered modes against
#   the plain --palette remap (bench/wholerun pairs).
# Needs python3-pil, python3-skimage, python3-scipy, imagemagick, netpbm and
# libimagequant-dev. Build first: cmake --build --preset bench. RUNS
# (default 3) pairs per comparison; the slow peers run SLOW_RUNS (default 1);
# SPEED_ONLY=1 times the speed table alone.
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-3}
slow_runs=${SLOW_RUNS:-1}
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in convert pnmremap pnmtopng; do
  command -v "$tool" > /dev/null || { echo "dither: $tool is missing (apt-get install imagemagick netpbm)"; exit 1; }
done
$py -c 'import PIL, skimage, scipy' 2> /dev/null ||
  { echo "dither: needs python3-pil, python3-skimage and python3-scipy"; exit 1; }
[[ -x $build/bench/liqremap ]] || { echo "dither: bench/liqremap not built (apt-get install libimagequant-dev)"; exit 1; }
gfxview=$build/gfxview
wholerun=$build/bench/wholerun
data=$($py -c 'import skimage, os; print(os.path.join(os.path.dirname(skimage.__file__), "data"))')

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

# The sample's master palette: indexed PNG, and a strip of its entries as PPM.
"$build/mksample" "$work/tree" > /dev/null
"$gfxview" convert "$work/tree/dataorig/gfx/misc/palette.lbm" "$work/palette.png"
$py - "$work" << 'EOF2'
import sys
from PIL import Image
work = sys.argv[1]
pal = Image.open(work + "/palette.png").getpalette()[:768]
Image.frombytes("RGB", (len(pal) // 3, 1), bytes(pal)).save(work + "/strip.ppm")
EOF2

# The pictures, as true-colour PNG and PPM.
pictures=()
add() { # name source
  $py -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGB"); im.save(sys.argv[2] + ".png"); im.save(sys.argv[2] + ".ppm")' \
    "$2" "$work/$1"
  pictures+=("$1")
}
for f in astronaut.png chelsea.png coffee.png motorcycle_left.png rocket.jpg hubble_deep_field.jpg color.png; do
  add "${f%.*}" "$data/$f"
done
for f in sky.15.png tree.16.png terra.0.lbm soldier.20.lbm; do
  "$gfxview" convert "$work/tree/dataorig/gfx/heap/$f" "$work/art-$f.png"
  add "art-${f%%.*}" "$work/art-$f.png"
done

modes=(floyd-steinberg sierra sierra-lite atkinson jjn bayer2 bayer4 bayer8 blue-noise none)
peers=(imagemagick pillow netpbm libimagequant)
peer() { # tool dither(0/1) in-stem out.png
  local s=$work/$3
  case $1 in
    imagemagick) convert "$s.png" -dither "$([[ $2 == 1 ]] && echo FloydSteinberg || echo None)" -remap "$work/palette.png" "$4" ;;
    pillow) $py "$bench/pillowremap.py" "$s.png" "$work/palette.png" "$4" "$2" ;;
    netpbm) pnmremap "$([[ $2 == 1 ]] && echo -floyd || echo -nofloyd)" -mapfile="$work/strip.ppm" "$s.ppm" 2> /dev/null | pnmtopng > "$4" ;;
    libimagequant) "$build/bench/liqremap" "$work/strip.ppm" "$s.ppm" "$work/liq.ppm" "$2" && pnmtopng "$work/liq.ppm" > "$4" ;;
  esac
}

# SPEED_ONLY=1 skips the quality and exactness tables.
if [[ ${SPEED_ONLY:-0} != 1 ]]; then
echo
echo "Mean CIEDE2000, source and result blurred by sigma 1 (lower is nearer); last column: our share of pixels not the plain search's nearest entry of the colour asked for is 0 by construction, checked below"
header="| picture |"; rule="|---|"
for m in "${modes[@]}"; do header+=" $m |"; rule+="---|"; done
for p in "${peers[@]}"; do header+=" $p FS |"; rule+="---|"; done
echo "$header"; echo "$rule"
declare -A sum
for pic in "${pictures[@]}"; do
  results=()
  for m in "${modes[@]}"; do
    "$gfxview" convert --palette "$work/palette.png" --dither "$m" "$work/$pic.png" "$work/$pic-$m.png" > /dev/null
    results+=("$work/$pic-$m.png")
  done
  for p in "${peers[@]}"; do
    peer "$p" 1 "$pic" "$work/$pic-$p.png"
    results+=("$work/$pic-$p.png")
  done
  row="| $pic |"
  while read -r file de off; do
    key=$(basename "$file" .png); key=${key#"$pic"-}
    sum[$key]=$(awk -v a="${sum[$key]:-0}" -v b="$de" 'BEGIN {print a + b}')
    note=""
    [[ $off == 0.0000 ]] || note=" ($off% off the palette)"
    row+=" $(printf %.3f "$de")$note |"
  done < <($py "$bench/dither_quality.py" "$work/palette.png" "$work/$pic.png" "${results[@]}")
  echo "$row"
done
row="| mean |"
for k in "${modes[@]}" "${peers[@]}"; do row+=" $(awk -v s="${sum[$k]}" -v n=${#pictures[@]} 'BEGIN {printf "%.3f", s / n}') |"; done
echo "$row"

echo
echo "Exactness: pixels off their exact nearest entry in a plain remap (mean over the pictures), and pixels Floyd-Steinberg changes in pictures already in the palette (each picture's plain remap)"
echo "| tool | plain remap off nearest | FS changes to an in-palette picture |"
echo "|---|---|---|"
for t in ours "${peers[@]}"; do
  off=0 changed=0
  for pic in "${pictures[@]}"; do
    if [[ $t == ours ]]; then
      "$gfxview" convert --palette "$work/palette.png" "$work/$pic.png" "$work/$pic-plain-$t.png" > /dev/null
    else
      peer "$t" 0 "$pic" "$work/$pic-plain-$t.png"
    fi
    o=$($py "$bench/nearest_share.py" "$work/palette.png" "$work/$pic.png" "$work/$pic-plain-$t.png" | cut -d' ' -f2)
    # The in-palette picture: our plain remap, as RGB.
    $py -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGB"); im.save(sys.argv[2] + ".png"); im.save(sys.argv[2] + ".ppm")' \
      "$work/$pic-plain-ours.png" "$work/in-$pic"
    if [[ $t == ours ]]; then
      "$gfxview" convert --palette "$work/palette.png" --dither floyd-steinberg "$work/in-$pic.png" "$work/in-$pic-$t.png" > /dev/null
    else
      peer "$t" 1 "in-$pic" "$work/in-$pic-$t.png"
    fi
    c=$($py "$bench/nearest_share.py" "$work/palette.png" "$work/in-$pic.png" "$work/in-$pic-$t.png" | cut -d' ' -f2)
    if [[ $t == ours && ($o != 0.0000 || $c != 0.0000) ]]; then
      echo "dither: ours is off the nearest entry on $pic: $o% plain, $c% in palette"; exit 1
    fi
    off=$(awk -v a="$off" -v b="$o" 'BEGIN {print a + b}') changed=$(awk -v a="$changed" -v b="$c" 'BEGIN {print a + b}')
  done
  n=${#pictures[@]}
  echo "| $t | $(awk -v s="$off" -v n="$n" 'BEGIN {printf "%.2f", s / n}')% | $(awk -v s="$changed" -v n="$n" 'BEGIN {printf "%.2f", s / n}')% |"
done

fi

pair() { # runs dir -- A... -- B...
  local n=$1 dir=$2
  shift 3
  "$wholerun" "$n" "$dir" "$@" | awk '
    /^A +median/ {a = $3; pa = $(NF - 1)} /^B +median/ {b = $3; pb = $(NF - 1)} /^A \/ B/ {r = $5}
    END {printf "%8.0f ms | %8.0f ms | %5.2f | %6.0f MiB | %6.0f MiB", a, b, r, pa, pb}'
}
echo
echo "Speed: whole processes, true-colour PNG in, indexed PNG out (PPM for netpbm and libimagequant)"
echo "| job | ours | theirs | ours / theirs | our peak | their peak |"
echo "|---|---|---|---|---|---|"
for side in 1024 4096; do
  d=$work/s$side
  mkdir -p "$d"
  "$build/bench/mkremap" "$d" "$side"
  cp "$work/palette.png" "$work/strip.ppm" "$d/"
  $py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' "$d/photo.png" "$d/photo.ppm"
  ours=("$gfxview" convert --palette palette.png --dither floyd-steinberg photo.png ours.png)
  echo "| $side², floyd-steinberg against Pillow's | $(pair "$runs" "$d" -- "${ours[@]}" -- $py "$bench/pillowremap.py" photo.png palette.png pillow.png 1) |"
  echo "| $side², floyd-steinberg against ImageMagick's | $(pair "$slow_runs" "$d" -- "${ours[@]}" -- "$(command -v convert)" photo.png -dither FloydSteinberg -remap palette.png im.png) |"
  echo "| $side², floyd-steinberg against libimagequant's | $(pair "$runs" "$d" -- "${ours[@]}" -- "$build/bench/liqremap" strip.ppm photo.ppm liq.ppm 1) |"
  if [[ $side == 1024 ]]; then
    echo "| $side², floyd-steinberg against pnmremap -floyd | $(pair "$slow_runs" "$d" -- "${ours[@]}" -- /bin/sh -c "pnmremap -floyd -mapfile=strip.ppm photo.ppm 2> /dev/null > netpbm.ppm") |"
  fi
  for m in bayer8 blue-noise; do
    echo "| $side², $m against the plain --palette remap | $(pair "$runs" "$d" -- "$gfxview" convert --palette palette.png --dither "$m" photo.png ours.png -- "$gfxview" convert --palette palette.png photo.png plain.png) |"
  done
done
