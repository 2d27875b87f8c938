#!/usr/bin/python3
# dither_quality.py PALETTE.png SOURCE RESULT...: for each result, the mean
# CIEDE2000 difference between SOURCE and it, both blurred by the same
# Gaussian (sigma 1 pixel, per sRGB channel, edges repeated), which is how far
# the result looks from the source at a normal viewing distance; and the
# share of its pixels whose colour is not an entry of PALETTE (an indexed
# PNG). Needs python3-skimage, python3-scipy and python3-pil.
import sys
import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage.color import rgb2lab, deltaE_ciede2000


def load(path):
    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float64) / 255


def blurred_lab(rgb):
    return rgb2lab(np.stack([gaussian_filter(rgb[..., c], 1.0, mode="nearest") for c in range(3)], -1))


palette = np.array(Image.open(sys.argv[1]).getpalette()[:768], dtype=np.int64).reshape(-1, 3)
keys = set((palette[:, 0] << 16 | palette[:, 1] << 8 | palette[:, 2]).tolist())
source = blurred_lab(load(sys.argv[2]))
for path in sys.argv[3:]:
    rgb = load(path)
    c = np.rint(rgb * 255).astype(np.int64).reshape(-1, 3)
    off = np.count_nonzero(~np.isin(c[:, 0] << 16 | c[:, 1] << 8 | c[:, 2], list(keys)))
    print("%s %.4f %.4f" % (path, deltaE_ciede2000(source, blurred_lab(rgb)).mean(), 100.0 * off / len(c)))
