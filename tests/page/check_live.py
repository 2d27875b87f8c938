#!/usr/bin/env python3
"""gfxview watch and serve, driven as a user drives them.

usage: check_live.py watch MKSAMPLE PROCGFX GFXVIEW WORKDIR
       check_live.py browser MKSAMPLE PROCGFX GFXVIEW WORKDIR

watch: on a sample tree, `gfxview watch --serve --port 0` runs; a saved
texture rebuilds it, with outputs byte for byte those of procgfx run on a
copy of the same sources; a texture broken mid-save fails the build, says so
in its line and in report.json, and leaves the outputs as they were; the
next good save clears it. The server, at the port the program printed,
answers every hostile request with its status and stays up. Also with
--poll, the fallback that looks for changes itself; and with procgfx run by
hand at the same time, the outputs are one whole build's.

browser: the page served by `watch --serve` open in headless Chromium (see
check_page.py): a saved texture shows on the open page without a reload by
hand, on the slot it showed; a broken save shows its error, the next good
save clears it. The time from the save to the new page is printed. Then
gfxview diff's page of that tree against a fresh build, opened as a file.

Every wait is on the program's printed lines or the page's state, with a
timeout. Exits 77 (skipped) when Chromium or python3-websocket is missing for
the browser part, unless PROCGFX_REQUIRE_BROWSER is set.
"""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

SKIP = 77
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def run(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f"check_live: {argv} failed ({r.returncode}): {r.stderr}")
    return r


OUTPUTS = ("data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab")


def outputs(tree):
    return [open(os.path.join(tree, f), "rb").read() for f in OUTPUTS]


def fresh_tree(mksample, path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    run([mksample, path], path)
    return path


class Watch:
    """gfxview watch --serve, its printed lines read as they come."""

    def __init__(self, gfxview, tree, *extra):
        self.proc = subprocess.Popen([gfxview, "watch", tree, "--serve", "--port", "0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait(r"^serving `.*' on http://127\.0\.0\.1:(\d+)/$").group(1))
        self.wait(r"^\d\d:\d\d:\d\d build 1 \(start\): ok in ")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait(self, pattern, timeout=60):
        """The first line from now on that matches."""
        deadline = time.time() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                sys.exit(f"check_live: no line matching {pattern!r} within {timeout} s; lines: {self.seen}")
            if line is None:
                sys.exit(f"check_live: gfxview watch ended ({self.proc.wait()}); lines: {self.seen}")
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def save(path, data):
    """As an editor saves: the file rewritten in place."""
    with open(path, "wb") as f:
        f.write(data)


def status_of(port, request):
    """The status the server answers a raw request with (None: no answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            s.sendall(request)
        except OSError:
            pass
        got = b""
        try:
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", got)
    return int(m.group(1)) if m else None


def check_server(port):
    get = lambda target: b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    cases = [
        ("the page", get(b"/"), 200),
        ("index.html", get(b"/index.html"), 200),
        ("report.json", get(b"/report.json"), 200),
        ("a file not there", get(b"/nothing.png"), 404),
        ("HEAD", b"HEAD /heap.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
        ("..", get(b"/../../etc/passwd"), 400),
        ("a step back inside", get(b"/heap.png/../index.html"), 400),
        ("an absolute path", get(b"/etc/passwd"), 404),
        ("an absolute path of two slashes", get(b"//etc/passwd"), 400),
        ("the absolute form", get(b"http://127.0.0.1/etc/passwd"), 400),
        ("a Windows path", get(b"/C:\\Windows\\win.ini"), 404),
        ("encoded dots", get(b"/%2e%2e/%2e%2e/etc/passwd"), 400),
        ("an encoded slash", get(b"/..%2f..%2fetc%2fpasswd"), 400),
        ("an encoded name", get(b"/index%2ehtml"), 400),
        ("a NUL", get(b"/index.html%00.png"), 400),
        ("the folder as a listing", get(b"/./"), 400),
        ("POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405),
        ("PUT", b"PUT /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", 405),
        ("DELETE", b"DELETE /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405),
        ("OPTIONS", b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405),
        ("an unknown method", b"BREW / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
        ("no request line", b"\x00\x01garbage\r\n\r\n", 400),
        ("an over-long target", get(b"/" + b"a" * 20000), 414),
        ("an over-long header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n", 400),
        # A body is refused by its method before it is read.
        ("an over-large body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n", 405),
    ]
    for what, request, want in cases:
        got = status_of(port, request)
        check(got == want, f"server: {what}: status {got}, not {want}")
        check(status_of(port, get(b"/")) == 200, f"server: after {what}, the page is still served")
    # Open pages each hold an event stream: sixteen at once, the next told to
    # wait, the files served all the while; a closed one makes room again.
    streams = []
    for _ in range(16):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        check(s.recv(12).startswith(b"HTTP/1.1 200"), "an event stream opens")
        streams.append(s)
    check(status_of(port, b"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") == 503,
          "the seventeenth event stream is told to wait")
    check(status_of(port, get(b"/heap.png")) == 200, "files are served beside sixteen event streams")
    streams.pop().close()
    deadline = time.time() + 20
    while status_of(port, b"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") != 200:
        if not check(time.time() < deadline, "a closed event stream makes room for another"):
            break
        time.sleep(0.2)
    for s in streams:
        s.close()
    # Nothing outside the folder in any answer: the page's own text only.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(get(b"/index.html"))
        body = b""
        while chunk := s.recv(65536):
            body += chunk
    check(b"Content-Type: text/html" in body and b"<!DOCTYPE html>" in body, "server: index.html is the page")


def check_serve(gfxview, tree):
    """gfxview serve alone: its event stream names the previews anew when
    another gfxview run writes them."""
    proc = subprocess.Popen([gfxview, "serve", tree, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        m = re.match(r"serving `.*' on http://127\.0\.0\.1:(\d+)/$", line.strip())
        if not check(m, f"serve prints its address: {line!r}"):
            return
        port = int(m.group(1))
        check(status_of(port, b"GET /heap.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") == 200,
              "serve serves the previews")
        # A second server on the same port says why it cannot listen.
        taken = subprocess.run([gfxview, "serve", tree, "--port", str(port)], capture_output=True, text=True, timeout=60)
        check(taken.returncode == 1 and f"couldn't listen on 127.0.0.1:{port}: another program listens there" in taken.stderr,
              f"a port in use is said to be: {taken.returncode} {taken.stderr!r}")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            stream = s.makefile("rb")
            names = []
            def next_name():
                for raw in stream:
                    if raw.startswith(b"data: "):
                        return raw[6:].strip()
                return None
            names.append(next_name())
            run([gfxview, tree], tree)
            names.append(next_name())
            check(names[0] and names[1] and names[0] != names[1], f"the event stream names the new previews: {names}")
    finally:
        proc.terminate()
        proc.wait(10)


def check_beside_procgfx(mksample, procgfx, gfxview, work):
    """procgfx run by hand while the watch builds: every set either leaves is
    one whole build's, byte for byte that of one of the sources saved."""
    tree = fresh_tree(mksample, os.path.join(work, "live-both"))
    heap = os.path.join(tree, "dataorig", "gfx", "heap")
    versions = [open(os.path.join(heap, n), "rb").read() for n in ("terra.2.pbm", "terra.1.lbm")]
    refs = []
    for i, v in enumerate(versions):
        ref = os.path.join(work, f"live-both-ref{i}")
        shutil.rmtree(ref, ignore_errors=True)
        shutil.copytree(os.path.join(tree, "dataorig"), os.path.join(ref, "dataorig"))
        save(os.path.join(ref, "dataorig", "gfx", "heap", "terra.3.pbm"), v)
        os.makedirs(os.path.join(ref, "data", "gfx", "misc"))
        os.makedirs(os.path.join(ref, "data", "gfx", "heap"))
        run([procgfx], ref)
        refs.append(ref)
    w = Watch(gfxview, tree)
    statuses = []

    def by_hand():
        for _ in range(8):
            statuses.append(subprocess.run([procgfx], cwd=tree, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, timeout=120).returncode)
    other = threading.Thread(target=by_hand)
    try:
        other.start()
        for i in range(8):
            # Saved whole, under another name first, so that every run reads one version.
            tmp = os.path.join(heap, "saving.tmp")
            save(tmp, versions[i % 2])
            os.replace(tmp, os.path.join(heap, "terra.3.pbm"))
            w.wait(rf" build {i + 2} \(")
        other.join()
        check(statuses == [0] * 8, f"procgfx by hand beside the watch: {statuses}")
        # Read as gfxview reads outputs, under procgfx's commit lock, so
        # that a build still going in place is not caught midway.
        same = [subprocess.run([gfxview, "diff", ref, tree, "--out", os.path.join(work, "live-both-diff")],
                               stdout=subprocess.DEVNULL, timeout=120).returncode for ref in refs]
        check(0 in same, f"the outputs are one whole build's (diff against each: {same})")
    finally:
        w.close()


def check_watch(mksample, procgfx, gfxview, work, polling):
    tree = fresh_tree(mksample, os.path.join(work, "live-poll" if polling else "live-watch"))
    heap = os.path.join(tree, "dataorig", "gfx", "heap")
    w = Watch(gfxview, tree, *(["--poll"] if polling else []))
    try:
        check(("(polling)" if polling else "(inotify)") in w.seen[0], f"the first line says how: {w.seen[0]}")
        # A texture saved: rebuilt, as procgfx builds the same sources.
        terra2 = open(os.path.join(heap, "terra.2.pbm"), "rb").read()
        save(os.path.join(heap, "terra.3.pbm"), terra2)
        w.wait(r" build 2 \(dataorig/gfx/heap/terra\.3\.pbm\): ok in [0-9.]+ s, 0 warnings$")
        ref = os.path.join(work, "live-ref")
        shutil.rmtree(ref, ignore_errors=True)
        shutil.copytree(os.path.join(tree, "dataorig"), os.path.join(ref, "dataorig"))
        os.makedirs(os.path.join(ref, "data", "gfx", "misc"))
        os.makedirs(os.path.join(ref, "data", "gfx", "heap"))
        run([procgfx], ref)
        good = outputs(ref)
        check(outputs(tree) == good, "the watched rebuild's outputs are procgfx's, byte for byte")
        report = json.load(open(os.path.join(tree, "preview", "report.json")))
        check(report["build"]["number"] == 2 and report["build"]["ok"], f"report.json's build: {report.get('build')}")
        check(not report["stale"], "the previews show the new outputs")
        if not polling:
            check_server(w.port)

        # Broken mid-save: half the file. The build fails, the line and the
        # report say why, the outputs stay.
        save(os.path.join(heap, "terra.3.pbm"), terra2[:len(terra2) // 2])
        m = w.wait(r" build 3 \(dataorig/gfx/heap/terra\.3\.pbm\): FAILED in [0-9.]+ s: (.*); the last good outputs stay$")
        check("terra.3.pbm" in m.group(1) and "fatal: " in m.group(1), f"the failed line names the file: {m.group(0)}")
        check(outputs(tree) == good, "a failed build leaves the last good outputs")
        report = json.load(open(os.path.join(tree, "preview", "report.json")))
        check(not report["build"]["ok"] and "terra.3.pbm" in report["build"]["error"],
              f"report.json says the build failed: {report['build']}")
        check(any(s["slot"] == 3 and s["stale"] for s in report["slots"]), "the broken slot is stale")
        # The rest of the save: good again.
        save(os.path.join(heap, "terra.3.pbm"), terra2)
        w.wait(r" build 4 \(dataorig/gfx/heap/terra\.3\.pbm\): ok in ")
        check(outputs(tree) == good, "the good save builds the same outputs again")
        report = json.load(open(os.path.join(tree, "preview", "report.json")))
        check(report["build"]["ok"] and report["build"]["error"] is None, "the good save clears the error")
        # A warning is in the line.
        save(os.path.join(heap, "nobody.nfo"), b"w 3\n")
        w.wait(r" build 5 \(dataorig/gfx/heap/nobody\.nfo\): ok in [0-9.]+ s, 1 warning; `dataorig/gfx/heap/nobody\.nfo' matches no texture")
    finally:
        w.close()
    if not polling:
        check_serve(gfxview, tree)


def check_diff_page(b, mksample, procgfx, gfxview, work, tree):
    """gfxview diff's page, opened as a file: every changed slot, in the
    order of diff.json, with its three pictures decoded."""
    ref = fresh_tree(mksample, os.path.join(work, "live-diff-ref"))
    run([procgfx], ref)
    out = os.path.join(work, "live-diff")
    r = subprocess.run([gfxview, "diff", ref, tree, "--out", out], stdout=subprocess.PIPE, text=True, timeout=120)
    check(r.returncode == 1, f"diff finds the watched tree's changes: {r.returncode}")
    d = json.load(open(os.path.join(out, "diff.json")))
    changed = [s["slot"] for s in d["slots"] if s["changed"]]
    check(20 in changed, f"slot 20 changed: {changed}")
    b.events.clear()
    b.open(os.path.join(out, "index.html"))
    shown = b.js("[...document.querySelectorAll('section.slot')].map(s => +s.id.slice(5))")
    check(shown == changed, f"the diff page shows slots {shown}, diff.json {changed}")
    imgs = b.js("""(async () => {
        const all = [...document.images];
        await Promise.all(all.map(i => i.decode().catch(() => null)));
        return all.map(i => [i.getAttribute('src'), i.complete, i.naturalWidth]);
    })()""")
    check(len(imgs) == 3 * len(changed), f"{len(imgs)} pictures for {len(changed)} slots")
    for src, complete, w in imgs:
        check(complete and w > 0, f"diff page: {src} does not decode")
    check(not b.errors(), f"diff page: no errors: {b.errors()}")


def check_browser(mksample, procgfx, gfxview, work):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if not (exe := find_chromium()):
        skip("no chromium on PATH")
    try:
        import check_page  # its Browser; skips without python3-websocket
    except SystemExit:
        raise
    tree = fresh_tree(mksample, os.path.join(work, "live-browser"))
    heap = os.path.join(tree, "dataorig", "gfx", "heap")
    w = Watch(gfxview, tree)
    b = check_page.Browser(exe)
    try:
        b.events.clear()
        b.call("Page.navigate", url=f"http://127.0.0.1:{w.port}/")
        b.wait_event("Page.loadEventFired")
        # The page is told of builds over its event stream.
        page_js = lambda expr: b.js(expr)

        def wait_page(pred, what, timeout=30):
            """Polls the page until pred(state) holds; the state each time."""
            deadline = time.time() + timeout
            while time.time() < deadline:
                try:
                    state = page_js("""({number: report.build ? report.build.number : 0,
                        selected: selected, title: document.getElementById('record-title').textContent,
                        zoom: document.getElementById('zoom').value,
                        heap: document.getElementById('heapscroll').scrollTop, y: window.scrollY,
                        failed: !document.getElementById('build').hidden,
                        error: document.getElementById('build').textContent,
                        ready: document.readyState})""")
                    if state and state["ready"] == "complete" and pred(state):
                        return state
                except Exception:
                    pass  # between two pages
                time.sleep(0.02)
            sys.exit(f"check_live: the page never showed {what}")

        first = wait_page(lambda s: s["number"] == 1, "build 1")
        page_js("select(20)")
        check(page_js("selected") == 20, "slot 20 chosen")
        # The zoom changed, the heap and the page scrolled: kept too.
        page_js("""(() => { const z = document.getElementById('zoom'); z.value = '3'; z.dispatchEvent(new Event('change'));
                   document.getElementById('heapscroll').scrollTop = 300; window.scrollTo(0, 120); })()""")
        view = page_js("[document.getElementById('heapscroll').scrollTop, window.scrollY]")

        def saved(data, number, what):
            t0 = time.time()
            save(os.path.join(heap, "soldier.20.lbm"), data)
            state = wait_page(lambda s: s["number"] == number, what)
            print(f"check_live: {what}: on the page {time.time() - t0:.2f} s after the save")
            return state

        soldier21 = open(os.path.join(heap, "soldier.21.lbm"), "rb").read()
        state = saved(soldier21, 2, "a saved texture")
        check(state["selected"] == 20 and state["title"].startswith("Slot 20:"), f"the page stays on slot 20: {state}")
        check(state["zoom"] == "3" and [state["heap"], state["y"]] == view,
              f"the page keeps its zoom and where it was scrolled to: {state}, was {view}")
        check(not state["failed"], "no error shown after a good build")
        check(page_js("bySlot.get(20).stale") is False, "slot 20 shows the new outputs")

        state = saved(soldier21[:len(soldier21) // 3], 3, "a broken save")
        check(state["failed"] and "soldier.20.lbm" in state["error"], f"the page shows the build's error: {state['error']}")
        check(state["selected"] == 20, "still on slot 20 after the failed build")

        state = saved(open(os.path.join(heap, "soldier.22.pbm"), "rb").read(), 4, "the next good save")
        check(not state["failed"], "the next good save clears the error")
        check(state["selected"] == 20, "still on slot 20")
        errors = b.errors()
        check(not errors, f"no script errors: {errors}")
        del first
        check_diff_page(b, mksample, procgfx, gfxview, work, tree)
    finally:
        b.close()
        w.close()


def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def skip(why):
    if os.environ.get("PROCGFX_REQUIRE_BROWSER"):
        sys.exit(f"check_live: {why}, and PROCGFX_REQUIRE_BROWSER is set")
    print(f"check_live: skipped: {why}")
    sys.exit(SKIP)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("watch", "browser"):
        sys.exit(__doc__)
    mksample, procgfx, gfxview, work = (os.path.abspath(a) for a in sys.argv[2:6])
    if sys.argv[1] == "watch":
        check_watch(mksample, procgfx, gfxview, work, polling=False)
        check_watch(mksample, procgfx, gfxview, work, polling=True)
        check_beside_procgfx(mksample, procgfx, gfxview, work)
    else:
        check_browser(mksample, procgfx, gfxview, work)
    if failures:
        sys.exit(f"check_live: {len(failures)} failures")
    print("check_live: all passed")


if __name__ == "__main__":
    main()
