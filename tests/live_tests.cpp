// gfxview's commands around the build: --check on fresh and stale trees,
// with its JUnit report read by an independent XML parser.
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#include "testutil.h"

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

} // namespace
