// gfxview's commands around the build: --check on fresh and stale trees,
// with its JUnit report read by an independent XML parser; diff between
// builds.
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "gfxview/ciede.h"
#include "testutil.h"
#include "tree/txtr.h"

namespace {

// A sample tree, built by procgfx.
void built_tree(const temp_dir &dir)
{
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    const run_result r = run_program({PROCGFX_BIN}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
}

void replace_file(const fs::path &from, const fs::path &to)
{
    fs::remove(to);
    fs::copy_file(from, to);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Python's XML parser reads the JUnit file and checks its shape: one
// testsuite in testsuites, whose counts are those of its testcases, each
// named, each failure with a message; prints "ok FAILURES SKIPPED".
const char *const kJunitShape = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suites = root.findall("testsuite")
assert len(suites) == 1
s = suites[0]
cases = s.findall("testcase")
failed = [c for c in cases if c.find("failure") is not None]
skipped = [c for c in cases if c.find("skipped") is not None]
for c in cases:
    assert c.get("name") and c.get("classname"), c.attrib
for c in failed:
    f = c.find("failure")
    assert f.get("message") and f.text and f.get("message") in f.text, c.get("name")
for e in (root, s):
    assert int(e.get("tests")) == len(cases)
    assert int(e.get("failures")) == len(failed)
    assert int(e.get("skipped")) == len(skipped)
    assert int(e.get("errors")) == 0
print("ok", len(failed), len(skipped), " ".join(c.get("name").replace(" ", "_") for c in failed))
)";

TEST(GfxviewCheck, FailsOnEachKindOfStaleTreeAndPassesOnAFreshBuild)
{
    const std::string python = find_program("python3");
    const struct {
        const char *what;
        std::function<void(const fs::path &)> change;
        std::vector<std::string> reasons; // the start of each line printed, in order
        std::string failed;               // the JUnit testcases that fail
    } cases[] = {
        {"fresh", [](const fs::path &) {}, {}, ""},
        {"never built", [](const fs::path &t) { fs::remove_all(t / "data/gfx"); fs::create_directories(t / "data/gfx/misc"); },
         {"missing: `./data/gfx/misc/palette.dat'", "missing: `./data/gfx/heap/tmaps.dat'",
          "missing: `./data/gfx/heap/tmaps.tab'"}, "outputs"},
        {"one output lost", [](const fs::path &t) { fs::remove(t / "data/gfx/heap/tmaps.tab"); },
         {"missing: `./data/gfx/heap/tmaps.tab' (run procgfx)"}, "outputs"},
        {"output cut short", [](const fs::path &t) { fs::resize_file(t / "data/gfx/heap/tmaps.tab", 2000); },
         {"unreadable: `./data/gfx/heap/tmaps.tab' is 2000 bytes"}, "outputs"},
        {"interrupted commit", [](const fs::path &t) {
             // The journal of a commit killed midway: a new tmaps.tab still under its temporary name.
             const fs::path tab = fs::absolute(t / "data/gfx/heap/tmaps.tab"), tmp = tab.string() + ".1.0.tmp";
             fs::copy_file(tab, tmp);
             auto field = [](const std::string &f) { return std::to_string(f.size()) + " " + f + "\n"; };
             write_text(t / "data/gfx/misc/palette.dat.commit",
                        "commit forward\n" + field(tab.string()) + field(tmp.string()) + field(""));
         },
         {"interrupted: procgfx was interrupted"}, "outputs"},
        {"a texture's pixels", [](const fs::path &t) {
             replace_file(t / "dataorig/gfx/heap/terra.2.pbm", t / "dataorig/gfx/heap/terra.3.pbm"); },
         {"stale: slot 3 (TMAP_TERRA_3): "}, "slot_3_TMAP_TERRA_3"},
        {"a descriptor", [](const fs::path &t) { write_text(t / "dataorig/gfx/heap/tree.nfo", "o 1 2\n"); },
         {"stale: slot 16 (TMAP_TREE): `dataorig/gfx/heap/tree.16.png' makes the record"}, "slot_16_TMAP_TREE"},
        {"a texture removed", [](const fs::path &t) { fs::remove(t / "dataorig/gfx/heap/sky.15.png"); },
         {"stale: slot 15 (TMAP_SKY): no file in `dataorig/gfx/heap' for the slot"}, "slot_15_TMAP_SKY"},
        {"the palette", [](const fs::path &t) {
             replace_file(t / "dataorig/gfx/heap/terra.0.lbm", t / "dataorig/gfx/misc/palette.lbm"); },
         {"stale: palette: `dataorig/gfx/misc/palette.lbm' "}, "palette"},
        {"a warning", [](const fs::path &t) { write_text(t / "dataorig/gfx/heap/nobody.nfo", "w 3\n"); },
         {"warning: `dataorig/gfx/heap/nobody.nfo' matches no texture"}, "warnings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        built_tree(dir);
        c.change(dir.path);
        const run_result r = run_program({GFXVIEW_BIN, "--check", "--junit", (dir / "check.xml").string()}, dir.path);
        EXPECT_EQ(r.status, c.reasons.empty() ? 0 : 1) << r.out << r.err;
        const std::vector<std::string> got = lines_of(r.out);
        ASSERT_EQ(got.size(), c.reasons.size() + 1) << r.out;
        for (size_t i = 0; i < c.reasons.size(); ++i)
            EXPECT_EQ(got[i].rfind(c.reasons[i], 0), 0u) << got[i];
        EXPECT_EQ(got.back(), c.reasons.empty() ? "check: `.': the outputs are current"
                                                : "check: `.': " + std::to_string(c.reasons.size()) + " problem" +
                                                      (c.reasons.size() == 1 ? "" : "s") + "; the outputs are not current");
        // The check writes nothing into the tree.
        EXPECT_FALSE(fs::exists(dir / "preview"));
#ifndef PROCGFX_TESTS_EMULATED
        if (!python.empty()) {
            const run_result x = run_program({python, "-c", kJunitShape, (dir / "check.xml").string()}, dir.path);
            ASSERT_EQ(x.status, 0) << x.err;
            const bool outputs_bad = c.failed == "outputs";
            EXPECT_EQ(x.out, "ok " + std::string(c.failed.empty() ? "0" : "1") + " " + (outputs_bad ? "63" : "0") + " " +
                                 c.failed + "\n");
        }
#endif
    }
    // A tree named on the command line, a word that is not a folder, an unknown option.
    temp_dir dir;
    built_tree(dir);
    EXPECT_EQ(run_program({GFXVIEW_BIN, "--check", dir.path.string()}, fs::temp_directory_path()).status, 0);
    const run_result none = run_program({GFXVIEW_BIN, "--check", (dir / "nowhere").string()}, dir.path);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("is not a folder"), std::string::npos) << none.err;
    EXPECT_EQ(run_program({GFXVIEW_BIN, "--check", "--junk"}, dir.path).status, 2);
    EXPECT_EQ(run_program({GFXVIEW_BIN, "--check", "--junit"}, dir.path).status, 2);
}

TEST(GfxviewCheck, JunitTextIsEscaped)
{
    // A file name with markup, a quote, a control character and a byte that
    // is not UTF-8 still gives a file an XML parser reads.
    const std::string python = find_program("python3");
    if (python.empty())
        GTEST_SKIP() << "no python3";
#ifdef _WIN32
    GTEST_SKIP() << "file names of any bytes are POSIX's";
#else
    temp_dir dir;
    built_tree(dir);
    write_text(dir / "dataorig/gfx/heap/a<&>\"'\x01\xff.nfo", "w 3\n");
    const run_result r = run_program({GFXVIEW_BIN, "--check", "--junit", (dir / "check.xml").string()}, dir.path);
    EXPECT_EQ(r.status, 1);
    const run_result x = run_program({python, "-c", kJunitShape, (dir / "check.xml").string()}, dir.path);
    EXPECT_EQ(x.out, "ok 1 0 warnings\n") << x.err;
#endif
}

// diff.json's line for one slot (each slot's object stands on one line).
std::string slot_line(const std::string &json, int slot)
{
    const std::string key = "{\"slot\": " + std::to_string(slot) + ", ";
    const size_t at = json.find(key);
    return at == std::string::npos ? "" : json.substr(at, json.find('\n', at) - at);
}

// The three outputs side by side in a folder of their own, as a copy of a build.
void copy_outputs(const fs::path &tree, const fs::path &to)
{
    fs::create_directories(to);
    for (const char *f : {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"})
        fs::copy_file(tree / f, to / fs::path(f).filename());
}

TEST(GfxviewDiff, FindsEveryChangeAndNothingOnIdenticalBuilds)
{
    temp_dir old_tree;
    built_tree(old_tree);
    const picwrite_bytes pal = read_file(old_tree / "data/gfx/misc/palette.dat");
    const picwrite_bytes heap = read_file(old_tree / "data/gfx/heap/tmaps.dat");
    const picwrite_bytes tab = read_file(old_tree / "data/gfx/heap/tmaps.tab");
    temp_dir work;
    const auto diff = [&](const fs::path &a, const fs::path &b) {
        return run_program({GFXVIEW_BIN, "diff", a.string(), b.string(), "--out", (work / "out").string()}, work.path);
    };
    const auto json = [&] {
        const picwrite_bytes j = read_file(work / "out/diff.json");
        return std::string(j.begin(), j.end());
    };

    // A tree against its own outputs copied away, then against a rebuild.
    copy_outputs(old_tree.path, work / "copy");
    run_result r = diff(old_tree.path, work / "copy");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nidentical: no slot, table or heap row differs\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("slot "), std::string::npos) << r.out;
    EXPECT_NE(json().find("\"identical\": true,"), std::string::npos);
    EXPECT_NE(json().find("\"changed_slots\": 0,"), std::string::npos);
    EXPECT_TRUE(fs::exists(work / "out/index.html"));

    // One pixel of slot 3 to another entry: that pixel, its CIEDE2000 difference.
    {
        const int32_t at = tab_field(tab, 3, 8) + 256 * 5 + 7;
        picwrite_bytes h = heap;
        const uint8_t was = h[at], now = (uint8_t)(was ^ 0x55);
        h[at] = now;
        write_file(work / "copy/tmaps.dat", h);
        const uint8_t *c0 = &pal[65536 + 3 * was], *c1 = &pal[65536 + 3 * now];
        const double de = cie_de2000(cie_lab_from_srgb(c0[0], c0[1], c0[2]), cie_lab_from_srgb(c1[0], c1[1], c1[2]));
        char want[160];
        std::snprintf(want, sizeof want, "slot 3 (TMAP_TERRA_3): 1 of 16384 pixels changed, \xce\x94" "E mean %.2f, max %.2f\n", de, de);
        r = diff(old_tree.path, work / "copy");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n1 of 61 slots changed, 0 palette table bytes\n"), std::string::npos) << r.out;
        const std::string line = slot_line(json(), 3);
        EXPECT_NE(line.find("\"pixels_changed\": 1,"), std::string::npos) << line;
        EXPECT_NE(line.find("\"de_max\": " + std::to_string(std::round(de * 1e6) / 1e6).substr(0, 6)), std::string::npos) << line;
        for (const char *kind : {"before", "after", "diff"})
            EXPECT_TRUE(fs::exists(work / ("out/slot-3-" + std::string(kind) + ".png"))) << kind;
        // The difference picture marks that pixel and no other.
        pic_ptr d = pic_open_ptr((work / "out/slot-3-diff.png").string().c_str(), PICT_24BIT, 0);
        ASSERT_TRUE(d);
        size_t marked = 0;
        for (int i = 0; i < 128 * 128; ++i)
            if (d->Bitmap[3 * i] || d->Bitmap[3 * i + 1] || d->Bitmap[3 * i + 2]) {
                ++marked;
                EXPECT_EQ(i, 5 * 128 + 7);
            }
        EXPECT_EQ(marked, 1u);
        write_file(work / "copy/tmaps.dat", heap);
    }
    // Diffed again into the same folder, identical: slot 3's pictures go with it.
    r = diff(old_tree.path, work / "copy");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(work / "out/slot-3-diff.png"));

    // One colour of the master palette: the colormap's bytes, and every
    // texture pixel of that entry in every slot.
    {
        const int entry = heap[tab_field(tab, 0, 8)]; // one that textures use
        picwrite_bytes p = pal;
        p[65536 + 3 * entry] ^= 0x20;
        write_file(work / "copy/palette.dat", p);
        r = diff(work / "copy" / ".." / "copy", old_tree.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("palette.dat: 1 bytes changed: colormap 1\n"), std::string::npos) << r.out;
        const std::string j = json();
        for (int s = 0; s < 61; ++s) {
            size_t uses = 0;
            const int32_t x0 = tab_field(tab, s, 8) % 256, y0 = tab_field(tab, s, 8) / 256;
            for (int y = 0; y < tab_field(tab, s, 3); ++y)
                for (int x = 0; x < tab_field(tab, s, 2); ++x)
                    uses += heap[(size_t)256 * (y0 + y) + x0 + x] == entry;
            EXPECT_NE(slot_line(j, s).find("\"pixels_changed\": " + std::to_string(uses) + ","), std::string::npos)
                << s << " " << slot_line(j, s);
        }
        write_file(work / "copy/palette.dat", pal);
    }

    // Rebuilt sources: a descriptor changes one record's fields only; a
    // larger texture moves the later ones, whose pixels stay the same.
    temp_dir new_tree;
    fs::copy(old_tree / "dataorig", new_tree / "dataorig", fs::copy_options::recursive);
    fs::create_directories(new_tree / "data/gfx/misc");
    fs::create_directories(new_tree / "data/gfx/heap");
    {
        const picwrite_bytes nfo = read_file(old_tree / "dataorig/gfx/heap/tree.nfo");
        write_text(new_tree / "dataorig/gfx/heap/tree.nfo", std::string(nfo.begin(), nfo.end()) + "o 3 4\n");
    }
    ASSERT_EQ(run_program({PROCGFX_BIN}, new_tree.path).status, 0);
    r = diff(old_tree.path, new_tree.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nslot 16 (TMAP_TREE): offset_x 24 -> 3; offset_y 120 -> 4\n1 of 61 slots changed"),
              std::string::npos) << r.out;
    EXPECT_NE(slot_line(json(), 16).find("\"fields\": {\"offset_x\": [24, 3], \"offset_y\": [120, 4]}"), std::string::npos);

    fs::remove(new_tree / "dataorig/gfx/heap/tree.16.png");
    fs::copy_file(new_tree / "dataorig/gfx/heap/sky.15.png", new_tree / "dataorig/gfx/heap/tree.16.png");
    ASSERT_EQ(run_program({PROCGFX_BIN}, new_tree.path).status, 0);
    r = diff(old_tree.path, new_tree.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("slot 16 (TMAP_TREE): 16384 of 16384 pixels changed"), std::string::npos) << r.out;
    const std::string j = json();
    const picwrite_bytes new_tab = read_file(new_tree / "data/gfx/heap/tmaps.tab");
    int moved = 0;
    for (int s = 17; s < 61; ++s)
        if (tab_field(new_tab, s, 8) != tab_field(tab, s, 8)) {
            ++moved;
            const std::string line = slot_line(j, s);
            EXPECT_NE(line.find("\"pixels_changed\": 0, \"de_mean\": null, \"de_max\": null, \"moved\": true,"),
                      std::string::npos) << line;
            EXPECT_NE(line.find("\"fields\": {}"), std::string::npos) << line;
            EXPECT_NE(r.out.find("(" + std::string(tmap_names[s]) + "): moved from "), std::string::npos) << s;
        }
    EXPECT_GT(moved, 0);

    // Errors: 2, with the reason.
    const struct {
        fs::path a, b;
        const char *says;
    } bad[] = {
        {work / "nowhere", old_tree.path, "is not a folder"},
        {work.path / "out", old_tree.path, "holds no procgfx outputs"},
    };
    for (const auto &c : bad) {
        r = diff(c.a, c.b);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    fs::resize_file(work / "copy/tmaps.tab", 100);
    r = diff(old_tree.path, work / "copy");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tmaps.tab' is 100 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(run_program({GFXVIEW_BIN, "diff", old_tree.path.string()}, work.path).status, 2);
}

} // namespace

namespace {

// report.json's build number, 0 before there is one (or while the file
// cannot be read, as when it is being replaced on Windows).
int report_build(const fs::path &tree)
{
    std::ifstream in(tree / "preview/report.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"build\": {\n    \"number\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
}

TEST(GfxviewWatch, RebuildsOnASaveAsProcgfxBuilds)
{
    // Here on every system the build runs on (the browser and server tests
    // are Linux's): the system's change notification, the child processes,
    // the lines. The watch stops by itself after its second build; the
    // test's timeout ends it when a change goes unseen.
#if defined(PROCGFX_TESTS_EMULATED) && !defined(_WIN32)
    GTEST_SKIP() << "the watch starts procgfx itself, which a program under qemu-user cannot do without binfmt_misc";
#endif
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    run_result watched;
    std::thread watch([&] { watched = run_program({GFXVIEW_BIN, "watch", dir.path.string(), "--builds", "2"}, dir.path); });
    // The first build's previews, then a save.
    for (int i = 0; i < 1200 && report_build(dir.path) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(report_build(dir.path), 1);
    const fs::path heap = dir / "dataorig/gfx/heap";
    write_file(heap / "terra.3.pbm", read_file(heap / "terra.2.pbm"));
    watch.join();
    EXPECT_EQ(watched.status, 0) << watched.err;
    const std::vector<std::string> lines = lines_of(watched.out);
    ASSERT_EQ(lines.size(), 3u) << watched.out;
    EXPECT_NE(lines[0].find("watching `"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" build 1 (start): ok in "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" build 2 (dataorig/gfx/heap/terra.3.pbm): ok in "), std::string::npos) << lines[2];
    EXPECT_EQ(report_build(dir.path), 2);
    // procgfx's own outputs for the same sources.
    temp_dir ref;
    fs::copy(dir / "dataorig", ref / "dataorig", fs::copy_options::recursive);
    fs::create_directories(ref / "data/gfx/misc");
    fs::create_directories(ref / "data/gfx/heap");
    ASSERT_EQ(run_program({PROCGFX_BIN}, ref.path).status, 0);
    for (const char *f : {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"})
        EXPECT_TRUE(read_file(dir / f) == read_file(ref / f)) << f;
    // Its words refused as usage errors.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"watch", "--port", "3"}, {"watch", "--builds", "0"}, {"watch", "--settle", "x"},
          {"watch", "--what"}, {"serve", "--port", "70000"}, {"watch", "a", "b"}}) {
        std::vector<std::string> argv = {GFXVIEW_BIN};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const run_result r = run_program(argv, dir.path);
        EXPECT_NE(r.status, 0) << bad[1];
        EXPECT_NE(r.err.find("gfxview: "), std::string::npos) << r.err;
    }
}

} // namespace
