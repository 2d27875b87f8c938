// gfxview: previews decoded with libpng and compared with the data they show.
#include <cstring>
#include <gtest/gtest.h>
#include <png.h>

#include "testutil.h"
#include "tool/gfxdata.h"

namespace {

struct rgb_image {
    int w = 0, h = 0;
    iffw_bytes rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

rgb_image decode_png(const fs::path &p)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    rgb_image img;
    if (!png_image_begin_read_from_file(&png, p.c_str())) {
        ADD_FAILURE() << p << ": " << png.message;
        return img;
    }
    png.format = PNG_FORMAT_RGB;
    img.w = (int)png.width;
    img.h = (int)png.height;
    img.rgb.resize(PNG_IMAGE_SIZE(png));
    EXPECT_TRUE(png_image_finish_read(&png, nullptr, img.rgb.data(), 0, nullptr)) << png.message;
    return img;
}

bool same(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 3) == 0; }

// A sample tree with procgfx's outputs, built once for the whole suite.
class Gfxview : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir;
        ASSERT_EQ(run_program({MKSAMPLE_BIN, dir->path.string()}, dir->path).status, 0);
        ASSERT_EQ(run_program({PROCGFX_BIN}, dir->path).status, 0);
        view = run_program({GFXVIEW_BIN, dir->path.string()}, dir->path);
        pal = read_file(dir->path / "data/gfx/misc/palette.dat");
        heap = read_file(dir->path / "data/gfx/heap/tmaps.dat");
        tab = read_file(dir->path / "data/gfx/heap/tmaps.tab");
    }
    static void TearDownTestSuite() { delete dir; }
    static const uint8_t *color(int index) { return &pal[65536 + 3 * index]; }
    static int32_t field(int slot, int f) { return tab_field(tab, slot, f); }
    static inline temp_dir *dir;
    static inline run_result view;
    static inline iffw_bytes pal, heap, tab;
};

} // namespace

TEST_F(Gfxview, PreviewsShowTheData)
{
    ASSERT_EQ(view.status, 0) << view.err;
    const fs::path pv = dir->path / "preview";

    const rgb_image h = decode_png(pv / "heap.png");
    ASSERT_EQ(h.w, 256);
    ASSERT_EQ((size_t)h.h * 256, heap.size());
    for (int y = 0; y < h.h; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_TRUE(same(h.at(x, y), color(heap[(size_t)256 * y + x]))) << x << "," << y;

    const rgb_image p = decode_png(pv / "palette.png");
    const rgb_image half = decode_png(pv / "halfbright.png");
    ASSERT_EQ(p.w, 256);
    ASSERT_EQ(p.h, 256);
    for (int i = 0; i < 256; ++i) {
        const int x = 16 * (i % 16) + 7, y = 16 * (i / 16) + 9;
        EXPECT_TRUE(same(p.at(x, y), color(i))) << i;
        EXPECT_TRUE(same(half.at(x, y), color(pal[66304 + i]))) << i;
    }

    const rgb_image s = decode_png(pv / "shade.png");
    ASSERT_EQ(s.w, 256);
    ASSERT_EQ(s.h, 256);
    for (int level = 0; level < 256; ++level)
        for (int k = 0; k < 256; ++k)
            ASSERT_TRUE(same(s.at(k, level), color(pal[256 * level + k])));

    const rgb_image inv = decode_png(pv / "inverse.png");
    ASSERT_EQ(inv.h, 256);
    for (int i = 0; i < 32768; ++i) {
        const int x = 32 * ((i >> 10) % 8) + (i & 31), y = 32 * ((i >> 10) / 8) + ((i >> 5) & 31);
        ASSERT_TRUE(same(inv.at(x, y), color(pal[66560 + i]))) << i;
        ASSERT_TRUE(same(inv.at(x, 128 + y), color(pal[99328 + i]))) << i;
    }
}

TEST_F(Gfxview, SlotMapOutlinesEveryTexture)
{
    ASSERT_EQ(view.status, 0) << view.err;
    const rgb_image m = decode_png(dir->path / "preview/heap-slots.png");
    ASSERT_EQ(m.w, 512);
    ASSERT_EQ((size_t)m.h * 128, heap.size());
    const uint8_t yellow[3] = {255, 255, 0};
    for (int s = 0; s < TMAP_NROF; ++s) {
        const int x = field(s, 8) % 256, y = field(s, 8) / 256, w = field(s, 2), h = field(s, 3);
        EXPECT_TRUE(same(m.at(2 * x + 2 * w - 1, 2 * y + 2 * h - 1), yellow)) << s;
        // The texture shows at double size inside its outline, right of the number.
        const int px = x + w - 2, py = y + h / 2;
        if (w > 12 && h > 8) {
            EXPECT_TRUE(same(m.at(2 * px, 2 * py), color(heap[(size_t)256 * py + px]))) << s;
        }
    }
    EXPECT_NE(view.out.find("  20 TMAP_SOLDIER_WALK_S_0"), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("% covered by textures"), std::string::npos);
}

TEST_F(Gfxview, ConvertsPictures)
{
    const fs::path src = dir->path / "dataorig/gfx/heap/tree.16.lbm";
    pic_ptr pic = pic_open_ptr(src.c_str(), PICT_24BIT, 0);
    ASSERT_TRUE(pic);
    const iffw_bytes want(pic->Bitmap, pic->Bitmap + (size_t)pic->Width * pic->Height * 3);

    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", src.string(), "tree.png"}, dir->path).status, 0);
    const rgb_image png = decode_png(dir->path / "tree.png");
    EXPECT_EQ(png.w, pic->Width);
    EXPECT_TRUE(png.rgb == want);

    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", src.string(), "tree.ppm"}, dir->path).status, 0);
    const iffw_bytes ppm = read_file(dir->path / "tree.ppm");
    const std::string head = "P6\n" + std::to_string(pic->Width) + " " + std::to_string(pic->Height) + "\n255\n";
    ASSERT_GT(ppm.size(), head.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + (long)head.size()), head);
    EXPECT_TRUE(iffw_bytes(ppm.begin() + (long)head.size(), ppm.end()) == want);

    const run_result bad = run_program({GFXVIEW_BIN, "convert", "data/gfx/heap/tmaps.tab", "x.png"}, dir->path);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("`data/gfx/heap/tmaps.tab' is not a picture"), std::string::npos) << bad.err;
}

TEST(GfxviewErrors, BadFilesGetClearMessages)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    EXPECT_EQ(run_program({GFXVIEW_BIN, "--help"}, dir.path).status, 0);
    const fs::path tab = dir / "data/gfx/heap/tmaps.tab", pal = dir / "data/gfx/misc/palette.dat";
    const iffw_bytes good_tab = read_file(tab), good_pal = read_file(pal);

    write_file(pal, iffw_bytes(good_pal.begin(), good_pal.end() - 1));
    run_result r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `./data/gfx/misc/palette.dat' is 132098 bytes; a palette table file is 132099\n");
    write_file(pal, good_pal);

    iffw_bytes far = good_tab;
    far[36 * 5 + 32 + 3] = 0x40; // slot 5's pixmap far below the heap
    write_file(tab, far);
    r = run_program({GFXVIEW_BIN, "."}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gfxview: `./data/gfx/heap/tmaps.tab': slot 5 (TMAP_TERRA_5) points outside the heap"),
              std::string::npos)
        << r.err;

    // A heap too tall to preview is refused, not attempted.
    const fs::path dat = dir / "data/gfx/heap/tmaps.dat";
    const iffw_bytes good_dat = read_file(dat);
    write_file(tab, good_tab);
    fs::resize_file(dat, (uintmax_t)256 * 65537);
    r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds 65537 rows; previews are drawn for heaps of at most 65536 rows"), std::string::npos)
        << r.err;
    write_file(dat, good_dat);

    write_file(tab, iffw_bytes(100, 0));
    r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tmaps.tab' is 100 bytes"), std::string::npos) << r.err;

    r = run_program({GFXVIEW_BIN, "no-such-tree"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("couldn't open `no-such-tree/data/gfx/misc/palette.dat'"), std::string::npos) << r.err;
}
