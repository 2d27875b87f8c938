#!/usr/bin/env bash
# png_corpus.sh DIR: the PNG suites of Debian's libpng1.6 source package
# (PngSuite and libpng's own test images, under contrib/) unpacked into DIR,
# for PngDirect.CorporaAsLibspng (PROCGFX_PNG_CORPUS=DIR/contrib). apt runs
# on a state of its own under DIR, its sources the machine's suites turned
# into deb-src; apt checks the archive it fetches against the suites'
# signed Release files.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
[[ -d $dir/contrib/pngsuite ]] && exit 0
apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$dir/download"
for l in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $l ]] || continue
  case $l in
    *.sources) sed 's/^Types:.*/Types: deb-src/' "$l" ;;
    *) sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "$l" ;;
  esac > "$apt/sources.list.d/$(basename "$l")"
done
opts=(-q -o Dir::Etc::SourceList="$apt/none.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
apt-get "${opts[@]}" update > /dev/null
# Only the upstream archive is needed; Debian's packaging files may be missing.
(cd "$dir/download" && apt-get "${opts[@]}" source --download-only libpng1.6 > /dev/null 2>&1) || true
orig=$(ls "$dir"/download/libpng1.6_*.orig.tar.* | head -n 1)
tar -xf "$orig" -C "$dir" --strip-components=1 --wildcards '*/contrib/pngsuite' '*/contrib/testpngs'
