// gfxview import: a picture becomes a slot's one texture in the tree, as
// convert would make it; the old file goes only after the new one is in
// place and synced; a failed import changes nothing.
#include <gtest/gtest.h>
#include <map>

#include "testutil.h"
#include "tree/datatree.h"

namespace {

// Every file of the heap folder and its bytes.
std::map<std::string, picwrite_bytes> heap_files(const fs::path &tree)
{
    // Keyed by file name, so two snapshots compare equal exactly when the folder holds the same
    // names with the same bytes.
    std::map<std::string, picwrite_bytes> files;
    for (const auto &e : fs::directory_iterator(tree / tree_heap_dir))
        files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// The heap's entries that give `slot`.
std::vector<std::string> slot_files(const fs::path &tree, int slot)
{
    // Names come out in the map's sorted order, so the result does not depend on the order in
    // which the folder is listed.
    std::vector<std::string> names;
    for (const auto &[name, bytes] : heap_files(tree)) {
        int s = -1;
        if (tree_entry_slot(name.c_str(), &s) == TREE_SLOT_OK && s == slot)
            names.push_back(name);
    }
    return names;
}

// What it printed but the mapping's cost line, which convert's tests check.
std::string without_cost(const std::string &out)
{
    std::string kept;
    for (size_t at = 0; at < out.size();) {
        const size_t nl = out.find('\n', at);
        // The line keeps its newline, so what is kept joins back byte for byte. A last line
        // without one runs to the end of the text, and `at` is then set to the size; npos + 1
        // would wrap to 0 and start over.
        const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        if (line.find(": CIEDE2000 against the source: mean ") == std::string::npos)
            kept += line;
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return kept;
}

// Each test gets its own folder with a sample tree `t` and a 90x60 picture. Commands run inside
// that folder, so the paths in arguments and in expected messages are relative to it.
class GfxviewImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(run_program({MKSAMPLE_BIN, "t"}, dir.path).status, 0);
        picwrite_bytes rgb(90 * 60 * 3);
        // A row is 90 * 3 = 270 bytes, so i / 270 is the row number. Byte 270 starts row 1: 270 *
        // 7 / 3 + 1 = 631, stored as 119.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = (uint8_t)(i * 7 / 3 + i / 270);
        write_file(dir / "photo.ppm", ppm_bytes({90, 60, rgb}));
    }
    run_result gfxview(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {GFXVIEW_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path);
    }
    temp_dir dir;
};

} // namespace

// The steps build on one another and cannot be reordered: slot 3 goes from .pbm to .png and is
// then replaced under its own name, while slot 20 is renamed, emptied, filled anew and given a
// duplicate.
TEST_F(GfxviewImport, BecomesTheSlotsOneTextureAsConvertMakesIt)
{
    ASSERT_EQ(slot_files(dir / "t", 3), std::vector<std::string>{"terra.3.pbm"});
    run_result r = gfxview({"import", "t", "3", "photo.ppm", "--fit", "cover", "--dither", "atkinson"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_cost(r.out), "t/dataorig/gfx/heap/terra.3.png: slot 3 (TMAP_TERRA_3); replaced terra.3.pbm\n");
    // rfind from position 0 matches at the very start alone, so this also holds the cost line to
    // being the first thing printed.
    EXPECT_EQ(r.out.rfind("t/dataorig/gfx/heap/terra.3.png: CIEDE2000 against the source: mean ", 0), 0u) << r.out;
    EXPECT_EQ(slot_files(dir / "t", 3), std::vector<std::string>{"terra.3.png"});
    // The same file convert writes with the slot's rules and the master palette.
    r = gfxview({"convert", "--slot", "3", "--fit", "cover", "--dither", "atkinson", "--palette",
                 "t/dataorig/gfx/misc/palette.lbm", "photo.ppm", "want.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "t/dataorig/gfx/heap/terra.3.png"), read_file(dir / "want.png"));
    // procgfx takes it, and again; a new name; a slot's first file.
    r = run_program({PROCGFX_BIN}, dir / "t");
    EXPECT_EQ(r.status, 0) << r.err;
    // Without --name the stem comes from the file already there, so the new file has the old one's
    // name and must survive the removal of what it replaced.
    r = gfxview({"import", "t", "3", "photo.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_cost(r.out), "t/dataorig/gfx/heap/terra.3.png: slot 3 (TMAP_TERRA_3); replaced terra.3.png\n");
    r = gfxview({"import", "t", "20", "photo.ppm", "--name", "hero"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_cost(r.out), "t/dataorig/gfx/heap/hero.20.png: slot 20 (TMAP_SOLDIER_WALK_S_0); replaced soldier.20.lbm\n"
                     "soldier.nfo no longer serves slot 20: hero.20.png takes its size as it is (hero.nfo would give "
                     "another)\n");
    EXPECT_EQ(slot_files(dir / "t", 20), std::vector<std::string>{"hero.20.png"});
    // With the slot empty there is no stem to carry over: the next import names its file after the
    // slot, TMAP_SOLDIER_WALK_S_0 giving soldier_walk_s_0, and reports it as new.
    fs::remove(dir / "t/dataorig/gfx/heap/hero.20.png");
    r = gfxview({"import", "t", "20", "photo.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_cost(r.out), "t/dataorig/gfx/heap/soldier_walk_s_0.20.png: slot 20 (TMAP_SOLDIER_WALK_S_0), new\n");
    // Two files for a slot become one.
    write_file(dir / "t/dataorig/gfx/heap/extra.20.lbm", read_file(dir / "t/dataorig/gfx/heap/terra.3.png"));
    r = gfxview({"import", "t", "20", "photo.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Just the count is checked, not which of the two names the import keeps.
    EXPECT_EQ(slot_files(dir / "t", 20).size(), 1u);
    r = run_program({PROCGFX_BIN}, dir / "t");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GfxviewImport, AFailedImportLeavesTheTreeAsItWas)
{
    // One snapshot serves all the cases, which share a tree, so a change made by one case also
    // shows in those after it.
    const auto before = heap_files(dir / "t");
    // The full eight-byte PNG signature, then two bytes of a chunk length that needs four: the
    // file is recognised as PNG and fails while being read.
    write_file(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    const struct {
        std::vector<std::string> args;
        // 1 is for a command that was understood but whose picture, slot, value or tree is
        // refused, 2 for a command line of the wrong form.
        int status;
        const char *err;
    } cases[] = {
        {{"import", "t", "3", "nothing.png"}, 1, "`nothing.png' does not exist"},
        {{"import", "t", "3", "bad.png"}, 1, "`bad.png': PNG"},
        {{"import", "t", "3", "photo.ppm", "--size", "64x64"}, 1, "--size 64x64: slot 3 is 128x128"},
        {{"import", "t", "61", "photo.ppm"}, 1, "`61': not a slot (0 to 60)"},
        {{"import", "t", "3", "photo.ppm", "--name", "a.b"}, 1, "--name `a.b': a name without dots"},
        {{"import", "t", "3", "photo.ppm", "--dither", "wobbly"}, 1, "--dither `wobbly': not a mode"},
        {{"import", "t", "3", "photo.ppm", "--bogus", "1"}, 2, "unknown option `--bogus'"},
        {{"import", "3"}, 2, "give [TREE] SLOT PICTURE"},
        {{"import", "nowhere", "3", "photo.ppm"}, 1, "`nowhere' is no data tree"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const run_result r = gfxview(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(heap_files(dir / "t") == before);
    }
}

TEST_F(GfxviewImport, TheOldFileGoesOnlyAfterTheNewOneIsSynced)
{
#ifdef _WIN32
    GTEST_SKIP() << "strace runs on Linux";
#endif
#ifdef PROCGFX_TESTS_EMULATED
    GTEST_SKIP() << "strace cannot start a program that needs its emulator";
#endif
    // A trial run on `true` fails both when strace is not installed and when tracing is forbidden,
    // so either one skips the test.
    if (run_program({"/bin/sh", "-c", "strace -qq -o /dev/null true"}, dir.path).status != 0)
        GTEST_SKIP() << "strace cannot trace here (apt-get install strace, or a ptrace-permitting sandbox)";
    // The shell expansion puts a caller's ASAN_OPTIONS and a colon in front when it is set and not
    // empty: a=1 becomes a=1:detect_leaks=0, and unset leaves detect_leaks=0 alone. Both rename
    // and unlink are traced in their variants, as the C library may use one or another.
    const run_result r = run_program(
        {"/bin/sh", "-c",
         // LeakSanitizer cannot run under ptrace.
         std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -f -o calls ") +
             "-e trace=fsync,fdatasync,rename,renameat,renameat2,linkat,unlink,unlinkat " +
             GFXVIEW_BIN + " import t 3 photo.ppm"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes log = read_file(dir / "calls");
    const std::string calls(log.begin(), log.end());
    // The closing quote and parenthesis make this match a call with the new path as its last
    // argument, as in rename(temporary, final).
    const size_t put = calls.find("heap/terra.3.png\")"); // the rename into place
    // Sync calls show a descriptor, not a path, so the old name first appears where a call renames
    // or removes it.
    const size_t gone = calls.find("terra.3.pbm\"");
    ASSERT_NE(put, std::string::npos) << calls;
    ASSERT_NE(gone, std::string::npos) << calls;
    // Offsets in the log stand for the order of the calls. "sync(" matches both fsync and
    // fdatasync, and with no sync at all find gives npos, the largest value, so the check fails.
    EXPECT_LT(calls.find("sync("), put) << calls;  // the new file's data first
    EXPECT_LT(put, gone) << calls;                    // then its name, then the old one goes
    // The search starts at the removal, so the earlier sync of the data cannot satisfy it.
    EXPECT_NE(calls.find("sync(", gone), std::string::npos) << calls; // and the folder is synced
}
