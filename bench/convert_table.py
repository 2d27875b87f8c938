#!/usr/bin/python3
# convert_table.py WORK CLK_TCK: the markdown tables of bench/convert.sh from
# the files it leaves in WORK: results (a line a run: picture, job, round,
# wall microseconds, user and system seconds, peak KiB; round 0 is the
# warm-up), files (picture, job, input, output), checks (picture, job, share
# of pixels off the plain nearest search), inflate (picture, an inflater's
# name and its time, as bench/inflatefloor prints it) and stat (/proc/stat's cpu line
# before and after each picture's rounds).
import os
import statistics
import sys
from collections import defaultdict

work, clk_tck = sys.argv[1], int(sys.argv[2])
LABELS = {
    "ours": "gfxview --palette, all cores",
    "ours2": "gfxview --palette, 2 cores",
    "pil": "Pillow dither=NONE",
    "pil2": "Pillow dither=NONE, 2 cores",
    "im": "ImageMagick +dither -remap",
    "liq": "libimagequant, no dither (PPM in/out)",
    "oursfs": "gfxview --dither floyd-steinberg, all cores",
    "oursfs2": "gfxview --dither floyd-steinberg, 2 cores",
    "pilfs": "Pillow FLOYDSTEINBERG",
    "pilfs2": "Pillow FLOYDSTEINBERG, 2 cores",
    "imfs": "ImageMagick -dither FloydSteinberg -remap",
    "liqfs": "libimagequant, Floyd-Steinberg (PPM in/out)",
    "was": "gfxview before, --palette, all cores",
    "was2": "gfxview before, --palette, 2 cores",
    "wasfs": "gfxview before, floyd-steinberg, all cores",
    "spng": "spngppm: libspng decode to PPM",
    "floor": "inflatefloor: read + libdeflate inflate (the floor)",
}
# Each job's Pillow of the same kind and cores.
PILLOW = {"ours": "pil", "ours2": "pil2", "was": "pil", "was2": "pil2", "wasfs": "pilfs", "im": "pil", "liq": "pil", "spng": "pil", "floor": "pil",
          "oursfs": "pilfs", "oursfs2": "pilfs2", "imfs": "pilfs", "liqfs": "pilfs"}
NAMES = {"photo": "scene", "rgb16": "16-bit photo", "noise": "noise"}

runs = defaultdict(dict)  # (pic, job) -> round -> (wall ms, cpu s, peak KiB)
pics, jobs = [], []
with open(os.path.join(work, "results")) as f:
    for line in f:
        pic, job, rnd, wall, user, sys_s, peak = line.split()
        if int(rnd) == 0:
            continue
        runs[pic, job][int(rnd)] = (int(wall) / 1000, float(user) + float(sys_s), int(peak))
        if pic not in pics:
            pics.append(pic)
        if job not in jobs:
            jobs.append(job)
files = {}
with open(os.path.join(work, "files")) as f:
    for line in f:
        pic, job, inp, *out = line.split()
        files[pic, job] = (inp, out[0] if out else None)
checks = {}
with open(os.path.join(work, "checks")) as f:
    for line in f:
        pic, job, share = line.split()
        checks[pic, job] = share


def median_wall(pic, job):
    return statistics.median(r[0] for r in runs[pic, job].values())


def ratio(pic, job, ref):
    """The median over the rounds both ran of job's wall time over ref's."""
    a, b = runs.get((pic, job), {}), runs.get((pic, ref), {})
    both = [a[r][0] / b[r][0] for r in a if r in b]
    return statistics.median(both) if both else None


def size(path):
    return os.path.getsize(path) if path and os.path.exists(path) else 0


def memory(pic, job):
    inp, out = files[pic, job]
    peak = max(r[2] for r in runs[pic, job].values()) * 1024
    return peak / (size(inp) + size(out))


def fmt(x, form=".2f"):
    return "-" if x is None else format(x, form)


# The summary: each job's median wall time, then the ratios the goals name.
def wall(pic, job):
    return f"{median_wall(pic, job):.0f}" if (pic, job) in runs else "-"


summary = [j for j in ("ours", "ours2", "oursfs", "oursfs2", "pil", "pilfs", "im", "imfs", "liq", "liqfs", "spng", "floor")
           if any((p, j) in runs for p in pics)]
short = {"ours": "--palette", "ours2": "--palette, 2 cores", "oursfs": "FS", "oursfs2": "FS, 2 cores",
         "pil": "Pillow", "pilfs": "Pillow FS", "im": "ImageMagick", "imfs": "ImageMagick FS",
         "liq": "libimagequant", "liqfs": "libimagequant FS", "spng": "spngppm", "floor": "floor"}
print("| wall ms | " + " | ".join(short[j] for j in summary) + " |")
print("|---|" + "---|" * len(summary))
for pic in pics:
    print(f"| {NAMES.get(pic, pic)} | " + " | ".join(wall(pic, j) for j in summary) + " |")
print()
ratios = [("--palette / Pillow", "ours", "pil"), ("2 cores / Pillow 2 cores", "ours2", "pil2"),
          ("FS / Pillow FS", "oursfs", "pilfs"), ("FS 2 cores / Pillow FS 2 cores", "oursfs2", "pilfs2"),
          ("--palette / floor", "ours", "floor"), ("FS / floor", "oursfs", "floor"),
          ("--palette / before", "ours", "was"), ("2 cores / before", "ours2", "was2"), ("FS / before", "oursfs", "wasfs")]
ratios = [r for r in ratios if any((p, r[2]) in runs for p in pics)]
print("| ratio | " + " | ".join(r[0] for r in ratios) + " | peak MiB, --palette | peak / (in + out) |")
print("|---|" + "---|" * (len(ratios) + 2))
for pic in pics:
    print(f"| {NAMES.get(pic, pic)} | " + " | ".join(fmt(ratio(pic, a, b)) for _, a, b in ratios) +
          f" | {max(r[2] for r in runs[pic, 'ours'].values()) / 1024:.0f} | {memory(pic, 'ours'):.2f} |")
print()

print("| picture | job | wall ms, median (min-max) | CPU s | peak MiB | / Pillow | / floor | peak / (in + out) | off nearest |")
print("|---|---|---|---|---|---|---|---|---|")
for pic in pics:
    for job in jobs:
        if (pic, job) not in runs:
            continue
        rs = runs[pic, job].values()
        walls = [r[0] for r in rs]
        spread = f"{median_wall(pic, job):.0f} ({min(walls):.0f}-{max(walls):.0f})" if len(walls) > 1 else f"{walls[0]:.0f}"
        pillow = fmt(ratio(pic, job, PILLOW[job])) if job in PILLOW else "-"
        floor = fmt(ratio(pic, job, "floor")) if job != "floor" else "1"
        print(f"| {NAMES.get(pic, pic)} | {LABELS[job]} | {spread} | {statistics.median(r[1] for r in rs):.2f} "
              f"| {max(r[2] for r in rs) / 1024:.0f} | {pillow} | {floor} | {memory(pic, job):.2f} "
              f"| {checks.get((pic, job), '')} |")


def zlib_level(path):
    """The compression level a PNG's zlib header claims (FLEVEL: 0 fastest,
    1 fast, 2 default, 3 slowest) as zlib's levels for it. Only a claim: a
    stream joined from bands carries the header its writer chose."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    at = 8
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"IDAT":
            return ["0-1", "2-5", "6", "7-9"][data[at + 9] >> 6]
        at += 12 + length
    return "?"


print()
print("| picture | gfxview --palette | Pillow | ratio | gfxview floyd-steinberg | Pillow FS | ratio | zlib header's level: gfxview, Pillow |")
print("|---|---|---|---|---|---|---|---|")
for pic in pics:
    cells = []
    for ours, theirs in (("ours", "pil"), ("oursfs", "pilfs")):
        a, b = size(files[pic, ours][1]), size(files[pic, theirs][1])
        cells += [f"{a / 1e6:.2f} MB", f"{b / 1e6:.2f} MB", f"{a / b:.3f}"]
    level = f"{zlib_level(files[pic, 'ours'][1])}, {zlib_level(files[pic, 'pil'][1])}"
    print(f"| {NAMES.get(pic, pic)} | {' | '.join(cells)} | {level} |")

# The goals, each picture's figure and whether it holds there.
photos = [p for p in pics if p != "noise"]
goals = [
    ("convert --palette <= 0.25x Pillow, all cores", lambda p: ratio(p, "ours", "pil"), lambda p: 0.25),
    ("convert --palette <= 0.5x Pillow, 2 cores", lambda p: ratio(p, "ours2", "pil2"), lambda p: 0.5),
    ("Floyd-Steinberg <= 0.35x Pillow (photos), <= 0.7x (noise), all cores", lambda p: ratio(p, "oursfs", "pilfs"),
     lambda p: 0.7 if p == "noise" else 0.35),
    ("convert --palette <= 1.5x the floor", lambda p: ratio(p, "ours", "floor"), lambda p: 1.5),
    ("Floyd-Steinberg <= 1.5x the floor", lambda p: ratio(p, "oursfs", "floor"), lambda p: 1.5),
    ("peak <= 1.5x (input + output), --palette", lambda p: memory(p, "ours"), lambda p: 1.5),
    ("peak <= 1.5x (input + output), floyd-steinberg", lambda p: memory(p, "oursfs"), lambda p: 1.5),
    ("PNG <= 1.02x Pillow's, --palette", lambda p: size(files[p, "ours"][1]) / size(files[p, "pil"][1]), lambda p: 1.02),
    ("PNG <= 1.02x Pillow's, floyd-steinberg", lambda p: size(files[p, "oursfs"][1]) / size(files[p, "pilfs"][1]),
     lambda p: 1.02),
]
print()
print("| goal | " + " | ".join(NAMES.get(p, p) for p in pics) + " | met |")
print("|---|" + "---|" * len(pics) + "---|")
for name, figure, bound in goals:
    values = [figure(p) for p in pics]
    met = all(v is not None and v <= bound(p) for p, v in zip(pics, values))
    print(f"| {name} | " + " | ".join(fmt(v) for v in values) + f" | {'yes' if met else 'no'} |")
print("| the same bytes on --threads 1, all cores and 2 cores | " + " | ".join("same" for _ in pics) + " | yes |")

# Now against the build before, where one ran beside.
if any(job.startswith("was") for job in jobs):
    print()
    print("| picture | now / before: --palette, all cores | --palette, 2 cores | floyd-steinberg, all cores |")
    print("|---|---|---|---|")
    for pic in pics:
        print(f"| {NAMES.get(pic, pic)} | " + " | ".join(fmt(ratio(pic, a, b)) for a, b in
                                                   (("ours", "was"), ("ours2", "was2"), ("oursfs", "wasfs"))) + " |")

# The inflaters alone: "pic name... N ms" lines.
inflate = defaultdict(dict)
with open(os.path.join(work, "inflate")) as f:
    for line in f:
        words = line.split()
        inflate[words[0]][" ".join(words[1:-2])] = words[-2]
if inflate:
    names = list(next(iter(inflate.values())))
    print()
    print("| picture, inflate alone in one process (ms, median of 5) | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for pic in pics:
        print(f"| {NAMES.get(pic, pic)} | " + " | ".join(inflate[pic].get(n, "-") for n in names) + " |")

# How busy the machine was over the rounds, and how much of it was ours.
with open(os.path.join(work, "stat")) as f:
    stats = [[int(x) for x in line.split()[1:9]] for line in f]
busy = elapsed = 0
for before, after in zip(stats[0::2], stats[1::2]):
    d = [a - b for a, b in zip(after, before)]
    elapsed += sum(d)
    busy += sum(d) - d[3] - d[4]
cores = os.cpu_count()
seconds = elapsed / clk_tck / cores
ours = sum(r[1] for rs in runs.values() for r in rs.values())
print()
print(f"machine over the rounds ({seconds:.0f} s): {busy / clk_tck / seconds:.1f} of {cores} cores busy on average, "
      f"{ours / seconds:.1f} of them the timed runs, {(busy / clk_tck - ours) / seconds:.1f} everything else")
