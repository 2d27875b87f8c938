#!/usr/bin/env python3
"""gfxview's page in a real browser: headless Chromium driven over its
DevTools protocol.

On a fresh sample tree (mksample, procgfx, gfxview) it opens
preview/index.html from file:// and checks that no script fails, that every
image decodes, that the table holds the 61 slots with report.json's figures,
that pointing at a slot in the heap map names it and clicking it shows its
record, that a clicked row brings its record into view, that every control
is reached with the Tab key and used with the arrow keys, Enter and Space,
and that an unused palette entry still shows its colour. Then it changes sources after the build (a texture's pixels, a
texture's size, a descriptor), runs gfxview again without procgfx, and checks
the stale banner names those slots and says to rerun procgfx.

usage: check_page.py MKSAMPLE PROCGFX GFXVIEW WORKDIR [SCREENSHOT.png [SHOWN.png]]

With SCREENSHOT.png, the page as the README shows it (slot 16 chosen) is
written there; with SHOWN.png (the README's doc/gfxview-page.png) too, the
two must be the same picture, so that the README never shows a page the
sample no longer makes.

Exits 77 (skipped) when Chromium or python3-websocket is missing, unless
PROCGFX_REQUIRE_BROWSER is set, as CI sets it.
"""
import base64
import decimal
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def skip(why):
    if os.environ.get("PROCGFX_REQUIRE_BROWSER"):
        sys.exit(f"check_page: {why}, and PROCGFX_REQUIRE_BROWSER is set")
    print(f"check_page: skipped: {why}")
    sys.exit(SKIP)


try:
    import websocket  # Debian's python3-websocket
except ImportError:
    skip("python3-websocket is not installed")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def find_browser():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


class Browser:
    """One headless Chromium with one page, spoken to over DevTools."""

    def __init__(self, exe):
        self.profile = tempfile.mkdtemp(prefix="procgfx-chromium-")
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                "--window-size=1400,1000", "about:blank"]
        # Chromium's sandbox does not start as root; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            if time.time() > deadline or self.proc.poll() is not None:
                self.close()
                sys.exit("check_page: Chromium did not open its DevTools port")
            time.sleep(0.05)
        port = open(port_file).read().split("\n")[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            pages = [t for t in json.load(r) if t["type"] == "page"]
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.events.append(msg)

    def wait_event(self, method, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.ws.settimeout(max(0.1, deadline - time.time()))
            self.events.append(json.loads(self.ws.recv()))
        raise RuntimeError(f"no {method} within {timeout} s")

    def open(self, path):
        self.events.clear()
        self.call("Page.navigate", url="file://" + os.path.abspath(path))
        self.wait_event("Page.loadEventFired")

    def js(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def errors(self):
        """Script exceptions and error messages on the console so far."""
        out = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"].get("exception", {}).get("description")
                           or p["exceptionDetails"].get("text"))
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append(" ".join(str(a.get("value", a.get("description"))) for a in p.get("args", [])))
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                out.append(p["entry"].get("text"))
        return out

    def mouse(self, kind, x, y):
        if kind == "click":
            for t in ("mouseMoved", "mousePressed", "mouseReleased"):
                self.call("Input.dispatchMouseEvent", type=t, x=x, y=y, button="left", clickCount=1)
        else:
            self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)

    KEYS = {"Tab": ("Tab", 9, None), "Enter": ("Enter", 13, "\r"), " ": ("Space", 32, " "),
            "ArrowLeft": ("ArrowLeft", 37, None), "ArrowUp": ("ArrowUp", 38, None),
            "ArrowRight": ("ArrowRight", 39, None), "ArrowDown": ("ArrowDown", 40, None)}

    def key(self, name):
        """One key pressed and released, as the keyboard gives it."""
        code, vk, text = self.KEYS[name]
        down = {"key": name, "code": code, "windowsVirtualKeyCode": vk}
        if text:
            self.call("Input.dispatchKeyEvent", type="keyDown", text=text, **down)
        else:
            self.call("Input.dispatchKeyEvent", type="rawKeyDown", **down)
        self.call("Input.dispatchKeyEvent", type="keyUp", **down)

    def close(self):
        try:
            self.proc.terminate()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


def two_decimals(v):
    """printf's %.2f: the exact value rounded, a tie to the even neighbour."""
    if v is None:
        return "\u2013"
    return str(decimal.Decimal(v).quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_EVEN))


FIGURES = ("rgb_mean", "rgb_worst", "de_mean", "de_p95", "de_max", "de_over_jnd")


def check_table(b, report):
    rows = b.js("""[...document.querySelectorAll('#slots tbody tr')].map(tr =>
        Object.fromEntries([...tr.cells].map(td => [td.dataset.key, td.textContent])))""")
    check(len(rows) == 61, f"the table holds {len(rows)} rows, not 61")
    want_order = [s["slot"] for s in report["slots"]]
    check([int(r["slot"]) for r in rows] == want_order, "the table starts in report.json's order, worst first")
    by_slot = {s["slot"]: s for s in report["slots"]}
    for r in rows:
        s = by_slot[int(r["slot"])]
        for key, text in r.items():
            v = s[key]
            if key in FIGURES:
                want = two_decimals(v)
            elif key == "stale":
                want = "STALE" if v else ""
            else:
                want = "\u2013" if v is None else str(v)
            check(text == want, f"slot {s['slot']} {key}: the table shows {text!r}, report.json {want!r}")
    # The order of worst first: mean CIEDE2000 difference going down.
    means = [s["de_mean"] for s in report["slots"] if s["de_mean"] is not None]
    check(means == sorted(means, reverse=True), "report.json lists the slots worst mean first")
    # Sorting by a column, both ways.
    b.js("document.querySelector('#slots th[data-key=\"height\"]').click()")
    hs = b.js("[...document.querySelectorAll('#slots tbody td[data-key=\"height\"]')].map(td => +td.textContent)")
    check(hs == sorted(hs), "a click on a heading sorts the table by it, rising")
    b.js("document.querySelector('#slots th[data-key=\"height\"]').click()")
    hs = b.js("[...document.querySelectorAll('#slots tbody td[data-key=\"height\"]')].map(td => +td.textContent)")
    check(hs == sorted(hs, reverse=True), "a second click sorts it falling")


def check_images(b):
    imgs = b.js("""(async () => {
        const all = [...document.images, ...Object.values(images)];
        await Promise.all(all.map(i => i.decode().catch(() => null)));
        return all.map(i => [i.getAttribute('src'), i.complete, i.naturalWidth, i.naturalHeight]);
    })()""")
    check(len(imgs) >= 7, f"only {len(imgs)} images on the page")
    for src, complete, w, h in imgs:
        check(complete and w > 0 and h > 0, f"image {src} does not decode")


def check_heap_click(b, report, slots):
    for slot in slots:
        s = next(x for x in report["slots"] if x["slot"] == slot)
        # Bring the slot into view inside the heap's scrolling box, then point
        # at the middle of it and click, as a person would.
        b.js(f"""(() => {{ const z = +document.getElementById('zoom').value, box = document.getElementById('heapscroll');
                 box.scrollIntoView(); box.scrollTop = {s['y']} * z - 20; }})()""")
        x, y = b.js(f"""(() => {{ const z = +document.getElementById('zoom').value,
                 r = document.getElementById('heapimg').getBoundingClientRect();
                 return [r.left + ({s['x']} + {s['width']} / 2) * z, r.top + ({s['y']} + {s['height']} / 2) * z]; }})()""")
        b.mouse("move", x, y)
        tip = b.js("document.getElementById('tip').textContent")
        check(tip == f"{slot} {s['name']}", f"pointing at slot {slot} shows {tip!r}")
        b.mouse("click", x, y)
        title = b.js("document.getElementById('record-title').textContent")
        check(title == f"Slot {slot}: {s['name']}", f"clicking slot {slot} shows {title!r}")
        fields = b.js("Object.fromEntries([...document.querySelectorAll('#record dd')].map(d => [d.dataset.field, d.textContent]))")
        want = {
            "name": s["name"],
            "source file": "dataorig/gfx/heap/" + s["source"],
            "size": f"{s['width']} \u00d7 {s['height']} (bits {s['wbits']}, {s['hbits']})",
            "display size": f"{s['dim_x']} \u00d7 {s['dim_y']}",
            "anchor": f"{s['offset_x']}, {s['offset_y']}",
            "heap position": f"{s['x']}, {s['y']} (offset {256 * s['y'] + s['x']})",
            "CIEDE2000 \u0394E": f"mean {two_decimals(s['de_mean'])}, 95th percentile {two_decimals(s['de_p95'])}, "
                                 f"max {two_decimals(s['de_max'])}",
        }
        for k, v in want.items():
            check(fields.get(k) == v, f"slot {slot}'s record: {k} shows {fields.get(k)!r}, not {v!r}")
        views = b.js("[...document.querySelectorAll('#record canvas[data-view]')].map(c => c.dataset.view)")
        check(views == ["sources.png", "heap.png", "diff.png"], f"slot {slot} shows the views {views}")


# What has the keyboard's focus: "zoom", "slot N", "heading KEY", "row N"
# (the row of slot N), "entry N" or the element's tag.
FOCUS = """(() => { const e = document.activeElement;
    if (!e || e === document.body) return "none";
    if (e.id === "zoom") return "zoom";
    if (e.classList.contains("slotbox")) return "slot " + e.dataset.slot;
    if (e.closest("#slots th")) return "heading " + e.closest("th").dataset.key;
    if (e.matches("#slots tbody tr")) return "row " + e.dataset.slot;
    if (e.classList.contains("entry")) return "entry " + e.dataset.index;
    return e.tagName; })()"""
IN_VIEW = """(() => { const r = document.getElementById('detail').getBoundingClientRect();
    return r.top > -2 && r.top < window.innerHeight - 40; })()"""


def check_keyboard(b, report):
    title = "document.getElementById('record-title').textContent"
    name = {s["slot"]: s["name"] for s in report["slots"]}
    # Tab from the zoom control: the heap's slots, each heading, the table's
    # rows and the palette are each reached, the slots, rows and entries as
    # one stop each (the arrow keys move within them).
    b.js("window.scrollTo(0, 0); document.getElementById('zoom').focus()")
    stops = []
    for _ in range(23):
        b.key("Tab")
        stops.append(b.js(FOCUS))
    kinds = [s.split()[0] for s in stops]
    headings = b.js("[...document.querySelectorAll('#slots th')].map(th => 'heading ' + th.dataset.key)")
    check(kinds[0] == "slot" and stops[1:21] == headings and kinds[21:] == ["row", "entry"],
          f"Tab goes through {stops}")

    # The heap: the arrow keys from slot to slot, Enter for the record.
    b.js("document.querySelector('.slotbox[tabindex=\"0\"]').focus()")
    at = int(b.js(FOCUS).split()[1])
    ordered = sorted(name)
    b.key("ArrowRight")
    want = ordered[min(ordered.index(at) + 1, len(ordered) - 1)]
    check(b.js(FOCUS) == f"slot {want}", f"ArrowRight in the heap goes from slot {at} to {b.js(FOCUS)}")
    b.key("Enter")
    check(b.js(title) == f"Slot {want}: {name[want]}", f"Enter on slot {want} shows {b.js(title)!r}")

    # A heading: Enter sorts by it, Space turns the order round, the focus stays.
    b.js("document.querySelector('#slots th[data-key=\"height\"] button').focus()")
    b.key("Enter")
    sort = "document.querySelector('#slots th[data-key=\"height\"]').getAttribute('aria-sort')"
    check(b.js(sort) == "ascending" and b.js(FOCUS) == "heading height", "Enter on a heading sorts by it")
    b.key(" ")
    check(b.js(sort) == "descending" and b.js(FOCUS) == "heading height", "Space on a heading turns its order round")

    # The rows, from the bottom of the page: the arrow keys between rows,
    # Enter shows the record, brought into view; a click does too.
    rows = b.js("[...document.querySelectorAll('#slots tbody tr')].map(tr => +tr.dataset.slot)")
    b.js("window.scrollTo(0, document.body.scrollHeight); document.querySelector('#slots tbody tr[tabindex=\"0\"]').focus()")
    at = int(b.js(FOCUS).split()[1])
    b.key("ArrowDown")
    want = rows[min(rows.index(at) + 1, len(rows) - 1)]
    check(b.js(FOCUS) == f"row {want}", f"ArrowDown in the table goes from slot {at}'s row to {b.js(FOCUS)}")
    b.js("window.scrollTo(0, document.body.scrollHeight)")
    b.key("Enter")
    check(b.js(title) == f"Slot {want}: {name[want]}", f"Enter on slot {want}'s row shows {b.js(title)!r}")
    check(b.js(IN_VIEW), "Enter on a row brings the record into view")
    click = rows[-3]
    b.js(f"""window.scrollTo(0, document.body.scrollHeight); document.querySelector('#slots').parentElement.scrollLeft = 0;
             document.querySelector('#slots tbody tr[data-slot="{click}"]').scrollIntoView({{block: 'center'}})""")
    check(not b.js(IN_VIEW), "the record is out of view before the row is clicked")
    b.mouse("click", *b.js(f"""(() => {{ const r = document.querySelector('#slots tbody tr[data-slot="{click}"] td').getBoundingClientRect();
                              return [r.left + r.width / 2, r.top + r.height / 2]; }})()"""))
    check(b.js(title) == f"Slot {click}: {name[click]}", f"clicking slot {click}'s row shows {b.js(title)!r}")
    check(b.js(IN_VIEW), "a clicked row brings the record into view")

    # The palette: up and down by a row of 16 entries, Enter for the entry.
    b.js("document.querySelector('.entry[tabindex=\"0\"]').focus()")
    at = int(b.js(FOCUS).split()[1])
    b.key("ArrowDown")
    b.key("ArrowRight")
    want = min(at + 17, 255)
    check(b.js(FOCUS) == f"entry {want}", f"ArrowDown, ArrowRight in the palette go from entry {at} to {b.js(FOCUS)}")
    b.key("Enter")
    text = b.js("document.getElementById('entry').textContent")
    check(text.startswith(f"Entry {want} "), f"Enter on entry {want} shows {text!r}")


def check_unused_entry(b, report):
    """An unused entry is marked, and its colour still fills the cell between
    its labels."""
    try:
        from PIL import Image  # Debian's python3-pil
    except ImportError:
        print("check_page: python3-pil missing: the unused entry's colour is not checked")
        return
    import io
    unused = [p for p in report["palette"] if p["pixels"] == 0]
    if not check(unused, "the sample leaves some palette entries unused"):
        return
    p = unused[0]
    # The clip is in the document's coordinates.
    x, y, w, h = b.js(f"""(() => {{ const e = document.querySelector('.entry[data-index="{p['index']}"]');
        e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect();
        return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; }})()""")
    check(b.js(f"document.querySelector('.entry[data-index=\"{p['index']}\"]').classList.contains('unused')"),
          f"entry {p['index']} is marked unused")
    shot = b.call("Page.captureScreenshot", format="png",
                  clip={"x": x, "y": y, "width": w, "height": h, "scale": 1})["data"]
    img = Image.open(io.BytesIO(base64.b64decode(shot))).convert("RGB")
    # Between the index label at the top and the use label at the bottom.
    band = [img.getpixel((i, j)) for j in range(int(h * 0.35), int(h * 0.65)) for i in range(2, img.width - 2)]
    same = sum(all(abs(c - v) <= 3 for c, v in zip(px, p["rgb"])) for px in band)
    check(same >= 0.95 * len(band), f"unused entry {p['index']} shows its colour on {same} of {len(band)} pixels")


def check_shown(shot, shown):
    """The screenshot just taken and the one the README shows are the same
    page: the same size and, compared at an eighth of the size (so that
    another Chromium's or font's antialiasing and hinting do not count), at
    most 0.5% of the cells differing by more than 16 of 255. A page laid out
    otherwise (a stale screenshot) differs on a quarter of them."""
    try:
        from PIL import Image, ImageChops  # Debian's python3-pil
    except ImportError:
        if os.environ.get("PROCGFX_REQUIRE_BROWSER"):
            check(False, "python3-pil is missing: the README's screenshot is not compared")
        else:
            print("check_page: python3-pil missing: the README's screenshot is not compared")
        return
    a = Image.open(shot).convert("RGB")
    b = Image.open(shown).convert("RGB")
    how = f"(the page the sample makes now is {shot}: copy it to {shown})"
    if not check(a.size == b.size, f"{shown} is {b.size[0]}x{b.size[1]}, the page {a.size[0]}x{a.size[1]} {how}"):
        return
    size = (a.size[0] // 8, a.size[1] // 8)
    diff = ImageChops.difference(a.resize(size, Image.BOX), b.resize(size, Image.BOX))
    off = diff.convert("L").point(lambda v: 255 if v > 16 else 0).histogram()[255] / (size[0] * size[1])
    print(f"check_page: {shown} differs from the page on {100 * off:.2f}% of its cells (0.5% allowed)")
    check(off <= 0.005, f"{shown} differs from the page on {100 * off:.2f}% of its cells {how}")


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"check_page: {cmd} failed ({r.returncode}): {r.stderr}")
    return r.stdout


def main():
    if len(sys.argv) not in (5, 6, 7):
        sys.exit(__doc__)
    mksample, procgfx, gfxview, work = (os.path.abspath(a) for a in sys.argv[1:5])
    shot = sys.argv[5] if len(sys.argv) >= 6 else None
    shown = sys.argv[6] if len(sys.argv) == 7 else None
    exe = find_browser()
    if not exe:
        skip("no chromium on PATH")
    tree = os.path.join(work, "page-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    run([mksample, tree], tree)
    # The sample gives no warning; one for the page to show, changing nothing.
    with open(os.path.join(tree, "dataorig", "gfx", "heap", "tree.nfo"), "a") as nfo:
        nfo.write("  h 99\n")
    run([procgfx], tree)
    run([gfxview, tree], tree)
    page = os.path.join(tree, "preview", "index.html")
    report = json.load(open(os.path.join(tree, "preview", "report.json")))

    b = Browser(exe)
    try:
        b.open(page)
        check_images(b)
        check_table(b, report)
        check(b.js("document.getElementById('stale').hidden") is True, "a fresh build shows no stale banner")
        warnings = b.js("[...document.querySelectorAll('#warnings li')].map(li => li.textContent)")
        check(warnings == report["warnings"] and len(warnings) >= 1, f"the warnings shown: {warnings}")
        # A large texture, a small one, and one the table lists last.
        check_heap_click(b, report, [15, 43, report["slots"][-1]["slot"]])
        check_keyboard(b, report)
        check_unused_entry(b, report)
        if shot:
            # The tree, with its descriptor's warning shown.
            tree_slot = next(s for s in report["slots"] if s["slot"] == 16)
            b.js(f"""(() => {{ window.scrollTo(0, 0); const z = +document.getElementById('zoom').value;
                     document.getElementById('heapscroll').scrollTop = {tree_slot['y']} * z - 200; }})()""")
            b.mouse("click", *b.js("""(() => { const r = document.querySelector('.slotbox[data-slot="16"]').getBoundingClientRect();
                                      return [r.left + r.width / 2, r.top + r.height / 2]; })()"""))
            b.mouse("move", 1300, 20)
            png = b.call("Page.captureScreenshot", format="png")["data"]
            open(shot, "wb").write(base64.b64decode(png))
            if shown:
                check_shown(shot, shown)
        check_images(b)
        errs = b.errors()
        check(not errs, f"script errors: {errs}")

        # Sources changed after the build, procgfx not rerun: a texture's
        # pixels (another terrain picture of the same size), a texture's size,
        # and a descriptor.
        heap = os.path.join(tree, "dataorig", "gfx", "heap")
        shutil.copyfile(os.path.join(heap, "terra.1.lbm"), os.path.join(heap, "terra.0.lbm"))
        shutil.copyfile(os.path.join(heap, "soldier.21.lbm"), os.path.join(heap, "cannonhit.40.lbm"))
        with open(os.path.join(heap, "tree.nfo"), "w") as f:
            f.write("w 50\nh 120\n")
        out = run([gfxview, tree], tree)
        report = json.load(open(os.path.join(tree, "preview", "report.json")))
        stale = sorted(s["slot"] for s in report["slots"] if s["stale"])
        check(report["stale"] is True and stale == [0, 16, 40], f"report.json's stale slots: {stale}")
        check("STALE" in out and "rerun procgfx" in out, "the printed report says the outputs are stale")
        b.open(page)
        banner = b.js("document.getElementById('stale').hidden ? null : document.getElementById('stale').textContent")
        check(banner is not None and "Rerun procgfx" in banner, f"the stale banner: {banner!r}")
        for slot, why in ((0, "pixels of `dataorig/gfx/heap/terra.0.lbm' differ from the heap's"),
                          (16, "display 50x120"), (40, "the outputs hold 31x31")):
            check(banner is not None and f"slot {slot} (" in banner and why in banner,
                  f"the stale banner names slot {slot} ({why})")
        check(b.js("document.querySelectorAll('#slots tr.stale').length") == 3, "the table marks 3 slots stale")
        check_images(b)
        check_table(b, report)
        errs = b.errors()
        check(not errs, f"script errors on the stale page: {errs}")
    finally:
        b.close()
    print(f"check_page: {len(failures)} checks failed" if failures else "check_page: every check passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
