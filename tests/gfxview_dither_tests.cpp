// gfxview convert --palette with dithering, a transparent entry and
// excluded entries: results procgfx takes back index for index, the marks
// each format can carry, and one message for every mistake.
#include <gtest/gtest.h>
#include <cstring>

#include "synthetic.h"
#include "testutil.h"
#include "tree/gfxdata.h"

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
// a warning naming it (one whose alpha is all opaque too), and the file is
// still written.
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
    std::vector<uint8_t> opaque(4 * 200, 255);
    for (int i = 0; i < 200; ++i)
        std::memcpy(&opaque[4 * i], &photo[3 * i], 3);
    write_file(dir / "opaque.png", picwrite_png_rgba(20, 10, opaque.data()));
    for (const char *in : {"in.png", "opaque.png"})
        for (const char *out : {"out.png", "out.lbm", "out.pbm"}) {
            const run_result r = run_program(
                {GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--transparent", "2", in, out}, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, std::string("gfxview: warning: `") + in + "' has no transparent pixels; --transparent 2 marks none\n");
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
    // A picture with alpha: entry 2 exactly where alpha is below the
    // threshold, dithered or not, read from PNG, TGA and ILBM.
    std::vector<uint8_t> rgba(20 * 10 * 4), alpha(200);
    std::vector<uint32_t> planes32;
    picwrite_bytes tga = picwrite_tga_header({.type = 2, .w = 20, .h = 10, .bits = 32, .descriptor = 0x28});
    for (int i = 0; i < 200; ++i) {
        std::memcpy(&rgba[4 * i], &photo[3 * i], 3);
        rgba[4 * i + 3] = alpha[i] = (uint8_t)(i * 41 % 256);
        tga.insert(tga.end(), {photo[3 * i + 2], photo[3 * i + 1], photo[3 * i], alpha[i]});
        planes32.push_back(photo[3 * i] | photo[3 * i + 1] << 8 | photo[3 * i + 2] << 16 | (uint32_t)alpha[i] << 24);
    }
    write_file(dir / "rgba.png", picwrite_png_rgba(20, 10, rgba.data()));
    write_file(dir / "rgba.tga", tga);
    write_file(dir / "rgba.lbm", picwrite_form("ILBM", [&] {
                   picwrite_bytes c = picwrite_chunk("BMHD", picwrite_bmhd(20, 10, 32, 0, 0));
                   picwrite_append(c, picwrite_chunk("BODY", picwrite_planes(planes32, 20, 10, 32)));
                   return c;
               }()));
    // A PBM of odd width, whose picture keeps its rows' padding: dithered
    // as read.
    picwrite_image odd = random_image(21, 4, 4, 6);
    odd.palette = {0, 0, 0, 255, 255, 255, 255, 0, 255, 30, 60, 90};
    write_file(dir / "odd.pbm", picwrite_write(odd, {.pbm = true}));
    const run_result oddr =
        run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--dither", "jjn", "odd.pbm", "odd.png"}, dir.path);
    EXPECT_EQ(oddr.status, 0) << oddr.err;
    for (const char *in : {"rgba.png", "rgba.tga", "rgba.lbm"})
        for (const char *mode : {"none", "jjn", "bayer4"}) {
            const run_result r = run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--transparent", "2",
                                              "--alpha-threshold", "100", "--dither", mode, in, "a.png"},
                                             dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            pic_ptr back = pic_open_ptr((dir / "a.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
            ASSERT_TRUE(back);
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(back->Bitmap[i] == 2, alpha[i] < 100) << in << " " << mode << " pixel " << i;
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
    const picwrite_bytes in_png = picwrite_png_rgb(20, 10, photo.data());
    write_file(dir / "in.png", in_png);
    struct bad {
        std::vector<std::string> args;
        const char *message;
    };
    const bad cases[] = {
        {{"--dither", "fs"}, "--dither `fs': not a mode ("},
        {{"--dither-strength", "1.5"}, "--dither-strength `1.5': not a number from 0 to 1"},
        {{"--dither-strength", "-0"}, "--dither-strength `-0': not a number from 0 to 1"},
        {{"--dither-strength", "1.0000000001"}, "--dither-strength `1.0000000001': not a number from 0 to 1"},
        // The page is a file of its own: neither the source nor the output.
        {{"--compare", "in.png"}, "--compare `in.png' is IN; the page needs a file of its own"},
        {{"--compare", "./out.png"}, "--compare `./out.png' is OUT; the page needs a file of its own"},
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
        EXPECT_EQ(read_file(dir / "in.png"), in_png) << b.message;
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
    // Digits past those that tell 256ths apart round as the number does.
    for (const char *strength : {"1", "0.99999999999999"})
        ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "--dither-strength", strength, "--palette", "pal.lbm", "--dither",
                               "atkinson", "in.png", std::string("s") + strength + ".png"},
                              dir.path)
                      .status,
                  0)
            << strength;
    EXPECT_EQ(read_file(dir / "s1.png"), read_file(dir / "s0.99999999999999.png"));
    pic_ptr plain = pic_open_ptr((dir / "plain.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
    pic_ptr zero = pic_open_ptr((dir / "zero.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(plain && zero);
    EXPECT_EQ(0, std::memcmp(plain->Bitmap, zero->Bitmap, 200));
}

// Translucent TGA and ILBM sources are shown translucent: sources.png holds
// their opacity, as the picture library reads it, where the heap holds them.
TEST(GfxviewDither, TranslucentSourcesOfEveryFormat)
{
    temp_dir tree;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, tree.path.string()}, tree.path).status, 0);
    const fs::path heap = tree.path / "dataorig/gfx/heap";
    const int w = 40, h = 24, n = w * h;
    // Slot 18: a 32-bit TGA, top row first, every third pixel half clear.
    picwrite_bytes tga = picwrite_tga_header({.type = 2, .w = w, .h = h, .bits = 32, .descriptor = 0x28});
    std::vector<uint8_t> want18(n), want22(n);
    for (int i = 0; i < n; ++i) {
        want18[i] = (uint8_t)(i % 3 ? 255 : 128);
        tga.insert(tga.end(), {(uint8_t)i, 80, 160, want18[i]});
    }
    fs::remove(heap / "explo.18.png");
    write_file(heap / "explo.18.tga", tga);
    // Slot 22: a PBM whose colour 3 is its transparent one.
    picwrite_image pbm = random_image(w, h, 8, 3);
    for (int i = 0; i < n; ++i)
        want22[i] = pbm.pixels[i] == 3 ? 0 : 255;
    fs::remove(heap / "soldier.22.pbm");
    write_file(heap / "soldier.22.pbm", picwrite_write(pbm, {.pbm = true, .transparent = 3}));
    ASSERT_EQ(run_program({PROCGFX_BIN}, tree.path).status, 0);
    const run_result r = run_program({GFXVIEW_BIN, tree.path.string()}, tree.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes png = read_file(tree.path / "preview/sources.png");
    pic_ptr sources(pic_read_any_memory(png.data(), png.size(), PIC_KEEP_ALPHA));
    ASSERT_TRUE(sources && sources->Alpha);
    const picwrite_bytes tab = read_file(tree.path / "data/gfx/heap/tmaps.tab");
    for (const auto &[slot, want] : {std::pair{18, &want18}, std::pair{22, &want22}}) {
        const int at = tab_field(tab, slot, 8);
        ASSERT_EQ(tab_field(tab, slot, 2), w);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(sources->Alpha[(size_t)at + (size_t)sources->Width * (i / w) + i % w], (*want)[i])
                << "slot " << slot << " pixel " << i;
    }
}

} // namespace
