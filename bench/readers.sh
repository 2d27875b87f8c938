#!/usr/bin/env bash
# gfxview runs one after another (RUNS, default 300) on a sample tree whose
# outputs procgfx keeps committing in the background, alternating between
# two sets (the master palette with and without a few changed colours), and
# what each run drew: the previews of the outputs alone (palette.png,
# heap.png, heap-slots.png) are held against those of each whole set. A run
# that exits 0 with neither set's previews drew a mix. Prints the counts:
# set A, set B, mixed, "procgfx is writing" and other failures (with their
# messages), and how many commits procgfx made meanwhile. Build first:
# cmake --build --preset default (or BUILD=build/asan ...); for the Windows
# build under Wine: BUILD=build/windows RUN=wine EXE=.exe bench/readers.sh.
set -euo pipefail
build=$(cd "${BUILD:-build/default}" && pwd)
run=${RUN:-}
exe=${EXE:-}
export WINEDEBUG=${WINEDEBUG:--all}
runs=${RUNS:-300}
work=$(mktemp -d)
bg=
trap '[ -n "$bg" ] && kill "$bg" 2> /dev/null; wait 2> /dev/null; rm -rf "$work"' EXIT
tree=$work/tree
$run "$build/mksample$exe" "$tree" > /dev/null 2>&1
cd "$tree"
pal=dataorig/gfx/misc/palette.lbm
cp "$pal" "$work/pal.a"
cp "$pal" "$work/pal.b"
# Set B: the first colours of the CMAP chunk's entries changed.
at=$(grep -abo CMAP "$work/pal.a" | head -n 1 | cut -d: -f1)
printf '\x10\x20\x30\x40\x50\x60\x70\x80\x90' | dd of="$work/pal.b" bs=1 seek=$((at + 8 + 30)) conv=notrunc status=none
previews() { cat preview/palette.png preview/heap.png preview/heap-slots.png | sha256sum | cut -d' ' -f1; }
for s in a b; do
  cp "$work/pal.$s" "$pal"
  $run "$build/procgfx$exe" > /dev/null 2>&1
  $run "$build/gfxview$exe" > /dev/null 2>&1
  eval "set_$s=\$(previews)"
done
[ "$set_a" != "$set_b" ] || { echo "readers: the two sets draw alike"; exit 1; }

# procgfx committing set A, then B, then A ..., until told to stop.
(
  n=0
  while [ ! -e "$work/stop" ]; do
    s=$([ $((n % 2)) = 0 ] && echo a || echo b)
    cp "$work/pal.$s" "$work/pal.next" && mv "$work/pal.next" "$pal"
    $run "$build/procgfx$exe" > /dev/null 2>> "$work/procgfx.err" || echo "procgfx failed" >> "$work/procgfx.err"
    n=$((n + 1))
    echo "$n" > "$work/commits"
  done
) &
bg=$!

a=0 b=0 mixed=0 busy=0 failed=0
: > "$work/failures"
for ((i = 0; i < runs; ++i)); do
  if $run "$build/gfxview$exe" > /dev/null 2> "$work/err"; then
    case $(previews) in
      "$set_a") a=$((a + 1)) ;;
      "$set_b") b=$((b + 1)) ;;
      *) mixed=$((mixed + 1)) ;;
    esac
  elif grep -q "procgfx is writing" "$work/err"; then
    busy=$((busy + 1))
  else
    failed=$((failed + 1))
    cat "$work/err" >> "$work/failures"
  fi
done
touch "$work/stop"
wait "$bg"
bg=
echo "gfxview runs: $runs; set A: $a; set B: $b; mixed: $mixed; procgfx is writing: $busy; other failures: $failed"
echo "procgfx commits meanwhile: $(cat "$work/commits"); procgfx failures: $(grep -c . "$work/procgfx.err" || true)"
sort "$work/failures" | uniq -c | sed 's/^/  /'
