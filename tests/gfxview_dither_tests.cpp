// gfxview convert --palette with dithering, a transparent entry and
// excluded entries: results procgfx takes back index for index, the marks
// each format can carry, and one message for every mistake.
#include <gtest/gtest.h>
#include <cstring>

#include "picwrite/synthetic.h"
#include "testutil.h"
#include "tool/gfxdata.h"

namespace {

// A tree whose terrain slot 3 is a photo-like picture dithered to the master
// palette by gfxview: procgfx's heap then holds the very indices gfxview
// chose, whichever mode and format. (The sample's entry 15 repeats entry 1,
// which procgfx maps it back to, so no route excludes entry 1.)
TEST(GfxviewDither, DitheredTextureGivesProcgfxTheSameIndices)
{
    temp_dir tree;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, tree.path.string()}, tree.path).status, 0);
    const fs::path heap = tree.path / "dataorig/gfx/heap";
    fs::remove(heap / "terra.3.pbm");
    const std::vector<uint8_t> photo = synth_photo_rgb(128, 128, 8);
    write_file(tree / "photo.png", picwrite_png_rgb(128, 128, photo.data()));
    struct route {
        const char *mode, *out, *exclude;
    };
    for (const route &r : {route{"floyd-steinberg", "terra.3.png", "224-255"}, route{"blue-noise", "terra.3.lbm", "0"},
                           route{"jjn", "terra.3.pbm", "4-6,250"}}) {
        SCOPED_TRACE(r.mode);
        const fs::path out = heap / r.out;
        const run_result c =
            run_program({GFXVIEW_BIN, "convert", "--dither", r.mode, "--exclude", r.exclude, "--palette",
                         "dataorig/gfx/misc/palette.lbm", "photo.png", out.string()},
                        tree.path);
        ASSERT_EQ(c.status, 0) << c.err;
        pic_ptr chosen = pic_open_ptr(out.string().c_str(), PICT_8BIT_CHUNKY, 0);
        ASSERT_TRUE(chosen);
        const run_result p = run_program({PROCGFX_BIN}, tree.path);
        ASSERT_EQ(p.status, 0) << p.err;
        const picwrite_bytes tab = read_file(tree.path / "data/gfx/heap/tmaps.tab");
        const picwrite_bytes dat = read_file(tree.path / "data/gfx/heap/tmaps.dat");
        const int32_t at = tab_field(tab, 3, 8);
        for (int y = 0; y < 128; ++y)
            ASSERT_EQ(0, std::memcmp(&dat[(size_t)at + 256 * (size_t)y], chosen->Bitmap + 128 * y, 128)) << "row " << y;
        fs::remove(out);
    }
}

// Entry 2 marked transparent: tRNS in PNG (entries before it opaque), masking
// 2 with transparent colour 2 in ILBM and PBM; a picture without alpha gets
// a warning naming it, and the file is still written.
TEST(GfxviewDither, MarksTheTransparentEntry)
{
    temp_dir dir;
    picwrite_image pal;
    pal.w = pal.h = 2;
    pal.pixels = {0, 1, 2, 3};
    pal.palette = {0, 0, 0, 255, 255, 255, 255, 0, 255, 90, 90, 90};
    write_file(dir / "pal.lbm", picwrite_write(pal, {}));
    const std::vector<uint8_t> photo = synth_photo_rgb(20, 10, 2);
    write_file(dir / "in.png", picwrite_png_rgb(20, 10, photo.data()));
    for (const char *out : {"out.png", "out.lbm", "out.pbm"}) {
        const run_result r = run_program(
            {GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--transparent", "2", "in.png", out}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "gfxview: warning: `in.png' has no transparent pixels; --transparent 2 marks none\n");
        const picwrite_bytes f = read_file(dir / out);
        if (std::string(out) == "out.png") {
            const picwrite_bytes trns = {0, 0, 0, 3, 't', 'R', 'N', 'S', 255, 255, 0};
            EXPECT_NE(std::search(f.begin(), f.end(), trns.begin(), trns.end()), f.end());
        } else {
            ASSERT_GT(f.size(), 40u);
            EXPECT_EQ(std::memcmp(&f[12], "BMHD", 4), 0);
            EXPECT_EQ(f[20 + 9], 2);                  // masking: a transparent colour
            EXPECT_EQ(f[20 + 12] << 8 | f[20 + 13], 2); // which
        }
        pic_ptr back = pic_open_ptr((dir / out).string().c_str(), PICT_8BIT_CHUNKY, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::count(back->Bitmap, back->Bitmap + 200, 2), 0) << out;
    }
}

// Every mistake: one line, status 1, nothing written. And `--dither none`
// is the plain mapping, byte for byte.
TEST(GfxviewDither, MistakesGetOneMessageAndWriteNothing)
{
    temp_dir dir;
    picwrite_image pal;
    pal.w = pal.h = 2;
    pal.pixels = {0, 1, 2, 3};
    pal.palette = {0, 0, 0, 255, 255, 255, 255, 0, 255, 90, 90, 90};
    write_file(dir / "pal.lbm", picwrite_write(pal, {}));
    const std::vector<uint8_t> photo = synth_photo_rgb(20, 10, 2);
    write_file(dir / "in.png", picwrite_png_rgb(20, 10, photo.data()));
    struct bad {
        std::vector<std::string> args;
        const char *message;
    };
    const bad cases[] = {
        {{"--dither", "fs"}, "--dither `fs': not a mode ("},
        {{"--dither-strength", "1.5"}, "--dither-strength `1.5': not a number from 0 to 1"},
        {{"--dither-strength", "-0"}, "--dither-strength `-0': not a number from 0 to 1"},
        {{"--exclude", "0-4"}, "--exclude `0-4': entry 4 is outside `pal.lbm''s 4 entries (0 to 3)"},
        {{"--exclude", "3-1"}, "--exclude `3-1': not a list of entries and ranges"},
        {{"--exclude", "1,,2"}, "--exclude `1,,2': not a list of entries and ranges"},
        {{"--exclude", "0-3"}, "--exclude `0-3': every entry of `pal.lbm' is excluded"},
        {{"--exclude", "0,1,3", "--transparent", "2"}, "every entry of `pal.lbm' is excluded or the transparent one"},
        {{"--transparent", "4"}, "--transparent 4: `pal.lbm' has 4 entries (0 to 3)"},
        {{"--transparent", "x"}, "--transparent `x': not an entry from 0 to 255"},
        {{"--alpha-threshold", "256"}, "--alpha-threshold `256': not a number from 0 to 255"},
    };
    for (const bad &b : cases) {
        std::vector<std::string> argv = {GFXVIEW_BIN, "convert", "--palette", "pal.lbm"};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        argv.insert(argv.end(), {"in.png", "out.png"});
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 1) << b.message;
        EXPECT_EQ(r.err.rfind("gfxview: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png")) << b.message;
    }
    const run_result lone = run_program({GFXVIEW_BIN, "convert", "--dither", "jjn", "in.png", "out.png"}, dir.path);
    EXPECT_EQ(lone.status, 1);
    EXPECT_EQ(lone.err, "gfxview: --dither maps to a palette: give --palette PAL too; nothing written\n");
    EXPECT_EQ(run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--dither", "jjn", "in.png"}, dir.path).status,
              2);
    EXPECT_FALSE(fs::exists(dir / "out.png"));

    // Options in any order; none and strength 0 are the plain mapping.
    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "in.png", "plain.png"}, dir.path).status, 0);
    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "--dither", "none", "--palette", "pal.lbm", "in.png", "none.png"},
                          dir.path)
                  .status,
              0);
    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "--dither-strength", "0", "--palette", "pal.lbm", "--dither",
                           "atkinson", "in.png", "zero.png"},
                          dir.path)
                  .status,
              0);
    EXPECT_EQ(read_file(dir / "none.png"), read_file(dir / "plain.png"));
    pic_ptr plain = pic_open_ptr((dir / "plain.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
    pic_ptr zero = pic_open_ptr((dir / "zero.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(plain && zero);
    EXPECT_EQ(0, std::memcmp(plain->Bitmap, zero->Bitmap, 200));
}

} // namespace
