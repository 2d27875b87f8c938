#!/usr/bin/env bash
# ROUNDS rounds (default 25) of N procgfx runs at once (default 8) on one
# sample tree, each round from the old set with sources that make a new
# one, and what they left: how many runs exited 0 saying nothing, how many
# failed or warned (their messages, counted), how many rounds ended with
# the whole new set, and how many temporaries, second names and journals
# were left over. For the Windows build under Wine:
# BUILD=build/windows RUN=wine EXE=.exe bench/concurrent.sh. Build first.
set -uo pipefail
build=$(cd "${BUILD:-build/default}" && pwd)
run=${RUN:-}
exe=${EXE:-}
rounds=${ROUNDS:-25}
n=${N:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=${WINEDEBUG:--all}
$run "$build/mksample$exe" "$work/t" > /dev/null 2>&1
cd "$work/t"
$run "$build/procgfx$exe" > /dev/null 2>&1 || { echo "concurrent: the first run failed"; exit 1; }
outputs="data/gfx/misc/palette.dat data/gfx/heap/tmaps.dat data/gfx/heap/tmaps.tab"
mkdir "$work/old" "$work/new"
cp $outputs "$work/old/"
# The new set: some colours of the master palette changed.
pal=dataorig/gfx/misc/palette.lbm
at=$(grep -abo CMAP "$pal" | head -n 1 | cut -d: -f1)
printf '\x10\x20\x30\x40\x50\x60' | dd of="$pal" bs=1 seek=$((at + 38)) conv=notrunc status=none
$run "$build/procgfx$exe" > /dev/null 2>&1
cp $outputs "$work/new/"
same() { for f in $outputs; do cmp -s "$1/$(basename "$f")" "$f" || return 1; done; }
! same "$work/old" || { echo "concurrent: the two sets are alike"; exit 1; }
ok=0 bad=0 whole=0 left=0
: > "$work/messages"
for ((r = 0; r < rounds; ++r)); do
  cp "$work/old/palette.dat" data/gfx/misc/
  cp "$work/old/tmaps.dat" "$work/old/tmaps.tab" data/gfx/heap/
  pids=()
  for ((i = 0; i < n; ++i)); do
    $run "$build/procgfx$exe" > /dev/null 2> "$work/err.$i" &
    pids+=($!)
  done
  for ((i = 0; i < n; ++i)); do
    if wait "${pids[$i]}" && [ ! -s "$work/err.$i" ]; then ok=$((ok + 1)); else bad=$((bad + 1)); cat "$work/err.$i" >> "$work/messages"; fi
  done
  same "$work/new" && whole=$((whole + 1))
  left=$((left + $(find data \( -name '*.tmp' -o -name '*.old' -o -name '*.commit' \) | wc -l)))
done
echo "runs: $rounds rounds of $n at once; exit 0 saying nothing: $ok; failed or warned: $bad; rounds ending with the whole new set: $whole; leftovers: $left"
sort "$work/messages" | uniq -c | sort -rn | sed 's/^/  /'
