// gfxview extract: every slot of a built sample tree taken back out, and a
// fresh tree of them built again to the same three outputs.
#include <gtest/gtest.h>

#include "testutil.h"
#include "tree/datatree.h"

TEST(GfxviewExtract, EverySlotOutAndBuiltAgainGivesTheSameOutputs)
{
    temp_dir dir;
    const fs::path old_tree = dir / "old", new_tree = dir / "new";
    ASSERT_EQ(run_program({MKSAMPLE_BIN, old_tree.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, old_tree).status, 0);
    const fs::path heap = new_tree / tree_heap_dir;
    fs::create_directories(heap);
    fs::create_directories(new_tree / tree_misc_dir);
    for (const char *d : tree_output_dirs)
        fs::create_directories(new_tree / d);
    // Every form it writes in turn; by number and by name.
    const char *endings[] = {".png", ".lbm", ".pbm"};
    const picwrite_bytes old_tab = read_file(old_tree / tree_tmaps_tab);
    for (int s = 0; s < 61; ++s) {
        // A PBM's rows are of even width.
        const bool odd = tab_field(old_tab, s, 2) % 2 != 0;
        const std::string name = "slot" + std::to_string(s) + "." + std::to_string(s) + endings[odd ? s % 2 : s % 3];
        const std::string slot = s == 15 ? "tmap_sky" : std::to_string(s);
        const run_result r =
            run_program({GFXVIEW_BIN, "extract", old_tree.string(), slot, (heap / name).string()}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("slot " + std::to_string(s) + " ("), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(heap / ("slot" + std::to_string(s) + ".nfo")));
    }
    run_result r = run_program({GFXVIEW_BIN, "extract", "palette", (new_tree / tree_palette_png).string()}, old_tree);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program({PROCGFX_BIN}, new_tree);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // no descriptor line ignored, none unused
    for (const char *out : {tree_palette_dat, tree_tmaps_dat, tree_tmaps_tab}) {
        SCOPED_TRACE(out);
        EXPECT_TRUE(read_file(old_tree / out) == read_file(new_tree / out));
    }
    // The master palette as a palette file; the descriptor as text.
    r = run_program({GFXVIEW_BIN, "extract", "palette", "game.act"}, old_tree);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes pal = read_file(old_tree / tree_palette_dat);
    EXPECT_EQ(read_file(old_tree / "game.act"), picwrite_bytes(pal.begin() + 65536, pal.begin() + 65536 + 768));
    const picwrite_bytes tab = read_file(old_tree / tree_tmaps_tab);
    const picwrite_bytes nfo = read_file(heap / "slot16.nfo");
    char want[128];
    std::snprintf(want, sizeof want, "w %d\nh %d\no %d %d\n", tab_field(tab, 16, 4), tab_field(tab, 16, 5),
                  tab_field(tab, 16, 6), tab_field(tab, 16, 7));
    EXPECT_EQ(std::string(nfo.begin(), nfo.end()), want);
}

TEST(GfxviewExtract, RefusesWhatItCannotDo)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, "t"}, dir.path).status, 0);
    // Not built yet.
    EXPECT_NE(run_program({GFXVIEW_BIN, "extract", "t", "3", "x.png"}, dir.path).err.find("not a procgfx data tree"),
              std::string::npos);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir / "t").status, 0);
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"extract", "t", "61", "x.png"}, 1, "`61': not a slot (0 to 60, a TMAP_ name, or palette)"},
        {{"extract", "t", "TMAP_NOPE", "x.png"}, 1, "`TMAP_NOPE': not a slot"},
        {{"extract", "t", "3", "x.gpl"}, 1, "`x.gpl': not an ending gfxview writes"},
        {{"extract", "3"}, 2, "usage:"},
        {{"extract", "t", "41", "x.pbm"}, 1, "`x.pbm': slot 41 is 31 pixels wide, and a PBM of odd width"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {GFXVIEW_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        for (const char *f : {"x.png", "x.gpl", "x.pbm", "x.nfo"})
            EXPECT_FALSE(fs::exists(dir / f));
    }
}

// A descriptor already beside OUT serves every texture of its name: one that
// says something else is kept and the slot's lines are printed instead; one
// that says the same is written again.
TEST(GfxviewExtract, KeepsADescriptorThatOtherSlotsShare)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, "t"}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir / "t").status, 0);
    fs::create_directories(dir / "edit");
    write_text(dir / "edit" / "aim.nfo", "s 2\n");
    run_result r = run_program({GFXVIEW_BIN, "extract", "t", "52", "edit/aim.52.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("`edit/aim.nfo' is kept as it is: it serves every texture named aim; slot 52's lines would "
                         "be: w "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find(" in edit/aim.nfo"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "edit" / "aim.52.png"));
    const picwrite_bytes kept = read_file(dir / "edit" / "aim.nfo");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "s 2\n");
    // Its own lines, as a second extract of the slot finds them.
    fs::remove(dir / "edit" / "aim.nfo");
    ASSERT_EQ(run_program({GFXVIEW_BIN, "extract", "t", "52", "edit/aim.52.png"}, dir.path).status, 0);
    const picwrite_bytes own = read_file(dir / "edit" / "aim.nfo");
    r = run_program({GFXVIEW_BIN, "extract", "t", "52", "edit/aim.52.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" in edit/aim.nfo"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "edit" / "aim.nfo"), own);
}
