#!/usr/bin/python3
# nearest_share.py PALETTE.png SOURCE RESULT...: for each result of a plain
# remap (no dithering), the percentage of pixels whose colour is not the
# exact nearest entry of PALETTE to the source pixel's colour (smallest
# squared RGB distance; any entry of that colour counts); and, for a SOURCE
# whose colours are all entries, the share of pixels a dithered result
# changed is the same figure. Needs python3-pil and numpy.
import sys
import numpy as np
from PIL import Image

palette = np.array(Image.open(sys.argv[1]).getpalette()[:768], dtype=np.int64).reshape(-1, 3)
src = np.asarray(Image.open(sys.argv[2]).convert("RGB"), dtype=np.int64).reshape(-1, 3)
# Nearest distances for the source's distinct colours.
colours, inverse = np.unique(src, axis=0, return_inverse=True)
best = np.full(len(colours), 1 << 30, dtype=np.int64)
for e in palette:
    best = np.minimum(best, ((colours - e) ** 2).sum(1))
for path in sys.argv[3:]:
    out = np.asarray(Image.open(path).convert("RGB"), dtype=np.int64).reshape(-1, 3)
    dist = ((out - src) ** 2).sum(1)
    print("%s %.4f" % (path, 100.0 * np.count_nonzero(dist != best[inverse.reshape(-1)]) / len(src)))
