#!/usr/bin/env python3
"""gfxview's CIEDE2000 figures against scikit-image's (deltaE_ciede2000 on
rgb2lab, whose defaults are sRGB and the D65 white) on a few textures of a
fresh sample tree: true colour, with alpha, indexed PNG, ILBM and PBM.

usage: check_de.py MKSAMPLE PROCGFX GFXVIEW WORKDIR

Exits 77 (skipped) when scikit-image is missing, unless
PROCGFX_REQUIRE_BROWSER is set, as CI sets it.
"""
import json
import math
import os
import shutil
import subprocess
import sys

try:
    import numpy as np
    from skimage.color import deltaE_ciede2000, rgb2lab
    from skimage.io import imread
except ImportError as e:
    if os.environ.get("PROCGFX_REQUIRE_BROWSER"):
        sys.exit(f"check_de: {e}, and PROCGFX_REQUIRE_BROWSER is set")
    print(f"check_de: skipped: {e}")
    sys.exit(77)


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"check_de: {cmd} failed ({r.returncode}): {r.stderr}")


def main():
    mksample, procgfx, gfxview, work = (os.path.abspath(a) for a in sys.argv[1:5])
    tree = os.path.join(work, "de-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    run([mksample, tree], tree)
    run([procgfx], tree)
    run([gfxview, tree], tree)
    report = {s["slot"]: s for s in json.load(open(os.path.join(tree, "preview", "report.json")))["slots"]}
    pal = np.fromfile(os.path.join(tree, "data/gfx/misc/palette.dat"), np.uint8)[65536:65536 + 768].reshape(256, 3)
    heap = np.fromfile(os.path.join(tree, "data/gfx/heap/tmaps.dat"), np.uint8).reshape(-1, 256)
    failures = 0
    for name in ("sky.15.png", "tree.16.png", "explo.18.png", "terra.0.lbm", "soldier.22.pbm", "fire.57.lbm"):
        s = report[int(name.split(".")[1])]
        src = os.path.join(tree, "dataorig/gfx/heap", name)
        if not name.endswith(".png"):  # scikit-image reads no IFF: through gfxview's own PNG
            png = os.path.join(work, name + ".png")
            run([gfxview, "convert", src, png], tree)
            src = png
        rgb = imread(src)
        if rgb.ndim == 2 or rgb.shape[2] == 4:
            rgb = rgb[..., :3] if rgb.ndim == 3 else np.stack([rgb] * 3, -1)
        out = pal[heap[s["y"]:s["y"] + s["height"], s["x"]:s["x"] + s["width"]]]
        de = deltaE_ciede2000(rgb2lab(rgb), rgb2lab(out)).ravel()
        n = de.size
        want = {
            "de_mean": de.mean(),
            "de_p95": np.sort(de)[math.ceil(0.95 * n) - 1],  # nearest rank
            "de_max": de.max(),
            "de_over_jnd": 100.0 * np.count_nonzero(de > 2.3) / n,
        }
        for key, v in want.items():
            if abs(s[key] - v) > 1e-6 * max(1.0, abs(v)):
                print(f"FAIL: {name} {key}: gfxview {s[key]!r}, scikit-image {v!r}")
                failures += 1
        print(f"check_de: {name}: mean {want['de_mean']:.4f} p95 {want['de_p95']:.4f} max {want['de_max']:.4f} "
              f">2.3 {want['de_over_jnd']:.2f}%")
    print("check_de: every figure agrees" if not failures else f"check_de: {failures} figures differ")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
