// gfxview convert --size/--fit/--slot: the size asked for, where the
// picture sits, the slots' rules; nearest keeps the colours, every filter
// keeps a flat colour, and Lanczos against Pillow's on a photo.
#include <gtest/gtest.h>
#include <set>

#include "testutil.h"

namespace {

// A linear congruential generator, so the same seed gives the same bytes on each call and a test
// can rebuild its input instead of keeping it. `levels` must be from 2 to 256: 1 divides by zero,
// and above 256 the step becomes 0 and the noise turns black.
picwrite_bytes noise_rgb(size_t pixels, unsigned seed, int levels = 256)
{
    picwrite_bytes b(3 * pixels);
    for (auto &v : b) {
        seed = seed * 1103515245u + 12345u;
        // The higher bits are used, as the low bits of such a generator repeat after short
        // periods. The levels are spread over the byte: 4 levels step by 85 and give 0, 85, 170 or
        // 255; the default 256 steps by 1.
        v = (uint8_t)((seed >> 16) % levels * (255 / (levels - 1)));
    }
    return b;
}

// The defaults are what a failed load returns, so a size check after it fails too. An empty
// `alpha` means that the record carried no opacity, which the tests take as a picture without
// clear pixels.
struct loaded {
    int w = 0, h = 0, type = -1;
    picwrite_bytes rgb, alpha;
};

// Failures are reported with EXPECT, since gtest's ASSERT macros return without a value and cannot
// stand in a function that returns one. The caller goes on with an empty result.
loaded load(const fs::path &p)
{
    loaded l;
    const picwrite_bytes file = read_file(p);
    pic_ptr pic(pic_read_any_memory(file.data(), file.size(), PIC_KEEP_ALPHA));
    EXPECT_TRUE(pic) << p << ": " << pic_last_reason();
    if (!pic)
        return l;
    // Taken before the conversion below, which changes the record's type.
    l.type = pic->Type;
    if (pic->Alpha)
        l.alpha.assign(pic->Alpha, pic->Alpha + (size_t)pic->Width * pic->Height);
    // Brings indexed and planar files to three bytes a pixel, the layout that the copy of the
    // bitmap relies on.
    EXPECT_EQ(pic_convert(pic.get(), PICT_24BIT), 0);
    l.w = pic->Width;
    l.h = pic->Height;
    l.rgb.assign(pic->Bitmap, pic->Bitmap + 3 * (size_t)l.w * l.h);
    return l;
}

// The file names in `args` are relative, so `cwd` has to be the temporary directory that holds the
// inputs; the outputs land there too.
run_result gfxview(const std::vector<std::string> &args, const fs::path &cwd)
{
    std::vector<std::string> argv = {GFXVIEW_BIN, "convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

// Each pixel is packed as 0xRRGGBB, so 200, 37, 90 becomes 0xc8255a. The length must be a multiple
// of 3. Places and counts are lost: equal sets don't mean equal pictures.
std::set<uint32_t> colours(const picwrite_bytes &rgb)
{
    std::set<uint32_t> s;
    for (size_t i = 0; i < rgb.size(); i += 3)
        s.insert((uint32_t)rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return s;
}

} // namespace

TEST(GfxviewFit, SizesPlacesAndSlotRules)
{
    temp_dir dir;
    write_file(dir / "wide.ppm", ppm_bytes({40, 20, noise_rgb(800, 1)}));
    write_file(dir / "huge.ppm", ppm_bytes({300, 50, noise_rgb(15000, 2)}));
    // The rows or columns of the picture within the size (contain), the
    // rest clear; -1: no clear pixels.
    const struct {
        std::vector<std::string> args;
        int w, h;
        // Both ends are inclusive. The 40x20 picture contained in 10x10 becomes 10x5 and leaves 5
        // rows over; centred, it starts at row 3 (2.5 rounded up) and ends at row 7. In slot 14,
        // 128x128, it becomes 128x64 with 32 clear rows on either side.
        int first, last; // contain's picture rows (x: false) or columns
        bool rows = true;
    } cases[] = {
        {{"--size", "10x10"}, 10, 10, 3, 7},
        {{"--size", "10x10", "--gravity", "north"}, 10, 10, 0, 4},
        {{"--size", "10x10", "--gravity", "southwest"}, 10, 10, 5, 9},
        {{"--size", "30x5", "--gravity", "east"}, 30, 5, 20, 29, false},
        {{"--size", "10x10", "--fit", "cover"}, 10, 10, -1, -1},
        {{"--size", "7x3", "--fit", "stretch", "--filter", "box"}, 7, 3, -1, -1},
        {{"--size", "80x40", "--filter", "triangle"}, 80, 40, -1, -1},
        {{"--slot", "3", "--fit", "cover"}, 128, 128, -1, -1},
        {{"--slot", "14"}, 128, 128, 32, 95},
        {{"--slot", "20"}, 40, 20, -1, -1},
        {{"--slot", "20", "--size", "256x10", "--fit", "stretch"}, 256, 10, -1, -1},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"wide.ppm", "out.png"});
        const run_result r = gfxview(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const loaded l = load(dir / "out.png");
        EXPECT_EQ(l.w, c.w);
        EXPECT_EQ(l.h, c.h);
        // Covered, stretched and unpadded results must come without an alpha plane at all, not
        // with one that is opaque throughout.
        if (c.first < 0) {
            EXPECT_TRUE(l.alpha.empty());
            continue;
        }
        // Fatal, because the loop below indexes the plane by the expected size.
        ASSERT_EQ(l.alpha.size(), (size_t)c.w * c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int at = c.rows ? y : x;
                // Opacity is exactly 0 or 255, so the filter may not blur the picture's edge into
                // the padding.
                ASSERT_EQ(l.alpha[(size_t)y * c.w + x], at >= c.first && at <= c.last ? 255 : 0) << x << "," << y;
            }
    }
    // A picture wider than the heap is brought to 256 columns, its
    // proportions kept; a colour pads when asked.
    run_result r = gfxview({"--slot", "30", "huge.ppm", "out.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    loaded l = load(dir / "out.png");
    EXPECT_EQ(l.w, 256);
    // 50 rows x 256 / 300 is 42.67, rounded to 43.
    EXPECT_EQ(l.h, 43);
    r = gfxview({"--size", "10x10", "--pad", "#ff8000", "wide.ppm", "out.tga"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    l = load(dir / "out.tga");
    EXPECT_TRUE(l.alpha.empty());
    // The picture fills 5 of the 10 rows and is centred, so the first pixel lies in the padding.
    EXPECT_EQ(l.rgb[0], 255);
    EXPECT_EQ(l.rgb[1], 128);
    EXPECT_EQ(l.rgb[2], 0);
    // Each `err` is a part of the expected message, looked for anywhere in the error output.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } refusals[] = {
        {{"--slot", "3", "--size", "64x64"}, "--size 64x64: slot 3 is 128x128"},
        {{"--slot", "40", "--size", "300x10"}, "slot 40 must fit the heap's 256 columns"},
        {{"--slot", "61"}, "--slot `61': not a slot from 0 to 60"},
        {{"--fit", "cover"}, "give --size WxH or --slot N too"},
        {{"--size", "12"}, "--size `12': not a size WxH"},
        // Within a side's bound, but more pixels than a conversion holds.
        {{"--size", "32767x32767"}, "a conversion makes at most 134217728 (16384 x 8192)"},
        {{"--size", "9x9", "--filter", "bicubic"}, "not a filter (nearest, box"},
        {{"--size", "9x9", "--gravity", "up"}, "not a gravity"},
        {{"--size", "9x9", "--pad", "red"}, "not a colour RRGGBB"},
    };
    // The runs above left this file behind; unless it goes first, the check that a refused run
    // writes no output would fail.
    fs::remove(dir / "out.png");
    for (const auto &c : refusals) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"wide.ppm", "out.png"});
        r = gfxview(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

// Every run stretches, so that no padding adds a colour of its own.
TEST(GfxviewFit, NearestKeepsColoursAndFiltersKeepAFlatColour)
{
    temp_dir dir;
    write_file(dir / "art.ppm", ppm_bytes({7, 5, noise_rgb(35, 3)}));
    const std::set<uint32_t> src = colours(noise_rgb(35, 3));
    for (const char *size : {"21x15", "4x3", "100x7"}) {
        SCOPED_TRACE(size);
        const run_result r = gfxview({"--size", size, "--fit", "stretch", "--filter", "nearest", "art.ppm", "o.png"},
                                     dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::set<uint32_t> got = colours(load(dir / "o.png").rgb);
        // A subset is enough here: shrinking to 4x3 leaves 12 pixels for up to 35 colours, so some
        // must go. std::includes needs sorted ranges, which sets give.
        EXPECT_TRUE(std::includes(src.begin(), src.end(), got.begin(), got.end()));
        if (std::string(size) == "21x15") { // three times the size: every pixel thrice
            EXPECT_EQ(got, src);
        }
    }
    // A flat colour stays that colour through every filter, down and up.
    picwrite_bytes flat(30 * 20 * 3);
    for (size_t i = 0; i < flat.size(); ++i)
        flat[i] = (uint8_t)(i % 3 == 0 ? 200 : i % 3 == 1 ? 37 : 90);
    write_file(dir / "flat.ppm", ppm_bytes({30, 20, flat}));
    for (const char *filter : {"box", "triangle", "catmull-rom", "mitchell", "lanczos"})
        for (const char *size : {"7x9", "61x47"}) {
            SCOPED_TRACE(std::string(filter) + " " + size);
            const run_result r =
                gfxview({"--size", size, "--fit", "stretch", "--filter", filter, "flat.ppm", "o.ppm"}, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            // The match is exact: weights that don't sum to one, or a rounding loss on the way
            // through the filter, would show as a second or shifted colour.
            EXPECT_EQ(colours(load(dir / "o.ppm").rgb), std::set<uint32_t>{200u << 16 | 37u << 8 | 90u});
        }
}

TEST(GfxviewFit, IntoThePaletteWithTheTransparentEntryAsPadding)
{
    temp_dir dir;
    const picwrite_image pal = random_image(4, 4, 256, 11);
    write_file(dir / "pal.lbm", picwrite_write(pal, {}));
    write_file(dir / "wide.ppm", ppm_bytes({40, 20, noise_rgb(800, 1)}));
    const run_result r = gfxview({"--palette", "pal.lbm", "--transparent", "5", "--dither", "atkinson", "--size",
                                  "20x20", "wide.ppm", "out.png"},
                                 dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes file = read_file(dir / "out.png");
    // Read directly, not through load(), whose conversion to 24-bit would lose the indices this
    // test compares.
    pic_ptr pic(pic_read_any_memory(file.data(), file.size(), 0));
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->Type, PICT_8BIT_CHUNKY);
    for (int y = 0; y < 20; ++y) {
        // 40x20 contained in 20x20 becomes 20x10, with 5 rows of padding above and 5 below.
        const bool pad = y < 5 || y >= 15;
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(pic->Bitmap[y * 20 + x] == 5, pad) << x << "," << y;
    }
}

// A photo brought to a third of its size, each result brought back to the
// photo's size by one upscaler (bicubic, in linear light), against the photo
// in linear light: ours at most 0.3 dB below Pillow's Lanczos. (Both
// filters are measured in the light the picture gives; Pillow filters the
// sRGB values, ours the light.)
TEST(GfxviewFit, LanczosAsCloseAsPillows)
{
#ifdef _WIN32
    GTEST_SKIP() << "Pillow runs on the host";
#endif
    const std::string python = "/usr/bin/python3";
    const fs::path photo = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    // The import is tried in a real run, so a missing interpreter or module skips the test instead
    // of failing it.
    if (!fs::exists(photo) || run_program({python, "-c", "import PIL, numpy"}, ".").status != 0)
        GTEST_SKIP() << "Pillow, numpy and scikit-image's photos are needed (apt-get install python3-pil python3-skimage)";
    temp_dir dir;
    fs::copy_file(photo, dir / "photo.png");
    const run_result r = gfxview({"--size", "200x133", "--fit", "stretch", "--filter", "lanczos", "photo.png", "ours.png"},
                                 dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The script prints two signal-to-noise ratios in decibels, for a peak of 1: ours first, then
    // Pillow's, the order in which sscanf reads them. Pillow resizes to the size of our output, so
    // both are judged at the same scale.
    const run_result m = run_program(
        {python, "-c",
         "from PIL import Image\n"
         "import numpy as np\n"
         "src = Image.open('photo.png').convert('RGB'); w, h = src.size\n"
         "ours = Image.open('ours.png').convert('RGB')\n"
         "pil = src.resize(ours.size, Image.LANCZOS)\n"
         "def lin(a):\n"
         "    a = np.asarray(a, dtype=float) / 255\n"
         "    return np.where(a <= 0.04045, a / 12.92, ((a + 0.055) / 1.055) ** 2.4)\n"
         "def up(a):\n"
         "    l = lin(a)\n"
         "    return np.stack([np.asarray(Image.fromarray(l[:, :, c].astype(np.float32), 'F').resize((w, h), "
         "Image.BICUBIC)) for c in range(3)], -1)\n"
         "s = lin(src)\n"
         "print(*[10 * np.log10(1 / np.mean((up(a) - s) ** 2)) for a in (ours, pil)])\n"},
        dir.path);
    ASSERT_EQ(m.status, 0) << m.err;
    double ours = 0, pillow = 0;
    ASSERT_EQ(std::sscanf(m.out.c_str(), "%lf %lf", &ours, &pillow), 2) << m.out;
    // Higher is closer to the photo, and the bound is one-sided: ours may win by any margin. 0.3
    // dB below means about 7% more mean squared error.
    EXPECT_GE(ours, pillow - 0.3) << "ours " << ours << " dB, Pillow's " << pillow << " dB";
}
