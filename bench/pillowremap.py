#!/usr/bin/python3
# pillowremap.py SOURCE PALETTE.png OUT [DITHER]: Pillow's remap of SOURCE to
# the palette of an indexed PNG, as a user would write it: quantize with that
# palette, Floyd-Steinberg when DITHER is 1 (default 0: none), saved with
# Pillow's defaults (PNG: zlib level 6). Needs python3-pil.
import sys
from PIL import Image

source, palette, out = sys.argv[1:4]
dither = Image.Dither.FLOYDSTEINBERG if sys.argv[4:5] == ["1"] else Image.Dither.NONE
Image.open(source).convert("RGB").quantize(palette=Image.open(palette), dither=dither).save(out)
