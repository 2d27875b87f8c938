#!/usr/bin/env python3
"""gfxview convert --compare's page in headless Chromium.

On the sample tree's master palette and a made-up photo with a clear
corner, it writes the page and opens it from file://: no script fails; the
source and the ten dithering modes are there in order, each picture decoded
at the photo's size; each mode's caption says its figures; the mode
converted (floyd-steinberg) has the figures convert printed; the pictures
of the modes differ where their modes do, and the clear corner is clear in
every one.

usage: check_compare.py MKSAMPLE GFXVIEW WORKDIR

Exits 77 (skipped) when Chromium or python3-websocket is missing, unless
PROCGFX_REQUIRE_BROWSER is set.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_page  # noqa: E402  (its browser and checks)
from check_page import check, failures  # noqa: E402

MODES = ["none", "floyd-steinberg", "sierra", "sierra-lite", "atkinson", "jjn",
         "bayer2", "bayer4", "bayer8", "blue-noise"]


def photo(path, w, h):
    """A smooth picture with a clear top-left corner, as a PAM with alpha."""
    with open(path, "wb") as f:
        f.write(f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n".encode())
        for y in range(h):
            for x in range(w):
                a = 0 if x < 8 and y < 8 else 255
                f.write(bytes([x * 255 // w, y * 255 // h, (x + y) * 127 // (w + h) + 60, a]))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    mksample, gfxview, workdir = sys.argv[1:]
    exe = check_page.find_browser()
    if not exe:
        check_page.skip("Chromium is not installed")
    work = tempfile.mkdtemp(prefix="compare-", dir=workdir)
    try:
        subprocess.run([mksample, "tree"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        w, h = 61, 37
        photo(os.path.join(work, "photo.pam"), w, h)
        run = subprocess.run([gfxview, "convert", "--palette", "tree/dataorig/gfx/misc/palette.lbm",
                              "--dither", "floyd-steinberg", "--transparent", "0", "--compare", "page.html",
                              "photo.pam", "out.png"], cwd=work, capture_output=True, text=True)
        check(run.returncode == 0, f"convert --compare: {run.stderr}")
        printed = re.match(r"out\.png: CIEDE2000 against the source: mean ([\d.]+), 95th percentile ([\d.]+), "
                           r"max ([\d.]+); ([\d.]+)% of pixels above 2\.3\n$", run.stdout)
        check(printed is not None, f"the printed line: {run.stdout!r}")
        b = check_page.Browser(exe)
        try:
            b.open(os.path.join(work, "page.html"))
            ids = b.js("[...document.querySelectorAll('figure')].map(f => f.id)")
            check(ids == ["source"] + MODES, f"the figures: {ids}")
            sizes = b.js("[...document.images].map(i => [i.complete, i.naturalWidth, i.naturalHeight])")
            check(all(s == [True, w, h] for s in sizes) and len(sizes) == 11, f"the pictures decode: {sizes}")
            figs = b.js("""Object.fromEntries([...document.querySelectorAll('figure.mode')].map(f =>
                [f.id, [f.dataset.mean, f.dataset.p95, f.dataset.max, f.dataset.over, f.textContent]]))""")
            for mode, (mean, p95, mx, over, text) in figs.items():
                check(f"mean {mean}" in text and f"95th percentile {p95}" in text and f"max {mx}" in text
                      and f"{over}% of pixels above 2.3" in text, f"{mode}'s caption says its figures: {text!r}")
            if printed:
                check(figs.get("floyd-steinberg", [None])[:4] == list(printed.groups()),
                      f"floyd-steinberg's figures are those convert printed: {figs.get('floyd-steinberg')}")
            # Each picture's pixels, read back through a canvas.
            pixels = b.js("""[...document.images].map(img => {
                const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
                const g = c.getContext('2d'); g.drawImage(img, 0, 0);
                return Array.from(g.getImageData(0, 0, c.width, c.height).data); })""")
            by_mode = dict(zip(["source"] + MODES, pixels))
            check(by_mode["none"] != by_mode["floyd-steinberg"] and by_mode["bayer8"] != by_mode["blue-noise"],
                  "the modes' pictures differ")
            for name, px in by_mode.items():
                check(px[3] == 0 and px[4 * (w * 7 + 7) + 3] == 0 and px[4 * (w * 20 + 30) + 3] == 255,
                      f"{name}: the clear corner is clear, the rest opaque")
            errs = b.errors()
            check(not errs, f"script errors: {errs}")
        finally:
            b.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"check_compare: {len(failures)} checks failed" if failures else "check_compare: every check passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
