// gfxview: previews decoded and compared with the data they show, the remap
// report against figures computed here, and conversion both ways.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <map>
#include <optional>
#include <set>
#include <spng.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "gfxview/gfxview.h"
#include "synthetic.h"
#include "support/outfs.h"
#include "support/pathname.h"
#include "testutil.h"
#include "tree/gfxdata.h"
#include "tree/txtr.h"

namespace {

// A decoded picture as tightly packed RGB: three bytes a pixel, rows of w * 3 bytes with no
// padding, top row first. A default one is 0 x 0 with an empty vector, which is what a failed
// decode returns.
struct rgb_image {
    int w = 0, h = 0;
    picwrite_bytes rgb;
    // Points at the pixel's three bytes inside rgb, so the pointer lives no longer than the image.
    // Nothing checks the range: callers compare the size first. In a picture 256 wide, at(2, 1) is
    // byte (256 + 2) * 3 = 774.
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// Decoded by the picture library's PNG reader, itself checked against
// netpbm in the picture library's tests.
rgb_image decode_png(const fs::path &p)
{
    // ADD_FAILURE marks the test failed and lets the function go on to return a value, which the
    // ASSERT_ macros cannot do outside a void function. The caller then gets the empty image, so a
    // size check has to come before the first at().
    rgb_image img;
    pic_ptr pic = pic_open_ptr(p.string().c_str(), PICT_24BIT, 0);
    if (!pic) {
        ADD_FAILURE() << p << " does not load";
        return img;
    }
    img.w = pic->Width;
    img.h = pic->Height;
    // Asking for PICT_24BIT makes indexed and true-colour files arrive in one layout, so the bytes
    // can be copied out whole and outlive the opened picture.
    img.rgb.assign(pic->Bitmap, pic->Bitmap + (size_t)img.w * img.h * 3);
    return img;
}

// Compares one pixel, three bytes of red, green and blue. Both pointers must have three readable
// bytes behind them.
bool same(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 3) == 0; }



// A sample tree with procgfx's outputs, built once for the whole suite.
class Gfxview : public ::testing::Test {
protected:
    // The order matters: the sample is written, the descriptor gets its extra line, procgfx builds
    // from both, gfxview reads the build, and the three output files are loaded last. Extending
    // tree.nfo after the build would leave procgfx's outputs made from another descriptor than the
    // one gfxview reads.
    static void SetUpTestSuite()
    {
        dir = new temp_dir;
        ASSERT_EQ(run_program({MKSAMPLE_BIN, dir->path.string()}, dir->path).status, 0);
        // The sample gives no warning; one for the report, changing nothing.
        std::FILE *nfo = std::fopen((dir->path / "dataorig/gfx/heap/tree.nfo").string().c_str(), "a");
        ASSERT_TRUE(nfo);
        std::fputs("  h 99\n", nfo);
        std::fclose(nfo);
        ASSERT_EQ(run_program({PROCGFX_BIN}, dir->path).status, 0);
        // The status is not checked here. Tests that use the previews or the printed report begin
        // by asserting view.status and show view.err when it is not 0.
        view = run_program({GFXVIEW_BIN, dir->path.string()}, dir->path);
        pal = read_file(dir->path / "data/gfx/misc/palette.dat");
        heap = read_file(dir->path / "data/gfx/heap/tmaps.dat");
        tab = read_file(dir->path / "data/gfx/heap/tmaps.tab");
    }
    static void TearDownTestSuite() { delete dir; }
    // Gives the master colour for a palette index. The tests read palette.dat as 256 x 256 shade
    // bytes from 0, 256 RGB triples from 65536, 256 half-bright bytes from 66304, then two tables
    // of 32768 bytes from 66560 and 99328. Entry 2 is therefore at 65542.
    static const uint8_t *color(int index) { return &pal[65536 + 3 * index]; }
    // Reads one 32-bit number of a slot's record in tmaps.tab. Fields 0 to 7 are listed by name in
    // ReportJsonHoldsWhatThePrintShows. Field 8 is the texture's byte offset in the heap, which is
    // 256 bytes wide: offset % 256 is its column and offset / 256 its row.
    static int32_t field(int slot, int f) { return tab_field(tab, slot, f); }
    // One tree serves every test of this fixture, and files that one test writes stay there for
    // the next. A test that checks for a file's absence needs a name that no other test here
    // creates.
    static inline temp_dir *dir;
    static inline run_result view;
    static inline picwrite_bytes pal, heap, tab;
};

} // namespace

// Each check goes from a preview's pixel back to the table byte it stands for, and from that byte
// through color() to the expected RGB. A wrong table offset, a wrong layout or a wrong colour all
// show up as a pixel that differs.
TEST_F(Gfxview, PreviewsShowTheData)
{
    ASSERT_EQ(view.status, 0) << view.err;
    const fs::path pv = dir->path / "preview";

    const rgb_image h = decode_png(pv / "heap.png");
    ASSERT_EQ(h.w, 256);
    // The heap has 256 bytes a row and the preview draws one pixel a byte, so height * 256 must be
    // the file's size. This also keeps the index in the loop below inside heap.
    ASSERT_EQ((size_t)h.h * 256, heap.size());
    for (int y = 0; y < h.h; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_TRUE(same(h.at(x, y), color(heap[(size_t)256 * y + x]))) << x << "," << y;

    const rgb_image p = decode_png(pv / "palette.png");
    const rgb_image half = decode_png(pv / "halfbright.png");
    ASSERT_EQ(p.w, 256);
    ASSERT_EQ(p.h, 256);
    for (int i = 0; i < 256; ++i) {
        // The 256 entries are drawn as a 16 x 16 grid of cells 16 pixels wide, and one point
        // inside each cell is sampled. Entry 37 is in column 5 of row 2, so it is read at x = 87,
        // y = 41.
        const int x = 16 * (i % 16) + 7, y = 16 * (i / 16) + 9;
        EXPECT_TRUE(same(p.at(x, y), color(i))) << i;
        // The half-bright table holds palette indices, not colours, so its byte goes through
        // color() once more.
        EXPECT_TRUE(same(half.at(x, y), color(pal[66304 + i]))) << i;
    }

    const rgb_image s = decode_png(pv / "shade.png");
    ASSERT_EQ(s.w, 256);
    ASSERT_EQ(s.h, 256);
    // The shade table is drawn as it is stored: the level is the row and the palette index the
    // column, so pixel (k, level) shows byte 256 * level + k.
    for (int level = 0; level < 256; ++level)
        for (int k = 0; k < 256; ++k)
            ASSERT_TRUE(same(s.at(k, level), color(pal[256 * level + k])));

    const rgb_image inv = decode_png(pv / "inverse.png");
    ASSERT_EQ(inv.h, 256);
    for (int i = 0; i < 32768; ++i) {
        // The 15-bit index is cut into three groups of five bits: the low group is x within a 32 x
        // 32 tile, the middle one y, and the high one picks the tile, eight to a row. Index 10000
        // is tile 9 with 24 and 16 left over, so it is drawn at x = 32 + 16 = 48, y = 32 + 24 =
        // 56.
        const int x = 32 * ((i >> 10) % 8) + (i & 31), y = 32 * ((i >> 10) / 8) + ((i >> 5) & 31);
        ASSERT_TRUE(same(inv.at(x, y), color(pal[66560 + i]))) << i;
        // The first table's 32 tiles fill rows 0 to 127, so the second one starts at row 128 with
        // the same arrangement.
        ASSERT_TRUE(same(inv.at(x, 128 + y), color(pal[99328 + i]))) << i;
    }
}

// The previews are made on every core the process may use: on one, on two
// and on all of them they are the same bytes.
TEST_F(Gfxview, PreviewsTheSameOnAnyNumberOfCores)
{
    ASSERT_EQ(view.status, 0) << view.err;
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "chooses the cores with taskset, on Linux";
#endif
    const std::string taskset = find_program("taskset");
    if (taskset.empty())
        GTEST_SKIP() << "taskset is not installed (util-linux)";
    const fs::path pv = dir->path / "preview";
    // The fixture's own run, made without a limit on its cores, is the reference for both limited
    // runs.
    std::vector<std::pair<std::string, picwrite_bytes>> all;
    for (const auto &e : fs::directory_iterator(pv))
        all.emplace_back(e.path().filename().string(), read_file(e.path()));
    // Eleven is the number of previews these tests know by name: nine PNGs, report.json and
    // index.html. Without this floor, an empty folder would give the loop below nothing to compare
    // and the test would pass.
    ASSERT_GE(all.size(), 11u);
    for (const char *cpus : {"0", "0,1"}) {
        SCOPED_TRACE(cpus);
        // A fresh copy for each run, so that no preview of an earlier one can be mistaken for a
        // result. The sources are copied as well because the report and the source pictures are
        // made from them.
        temp_dir copy;
        fs::copy(dir->path / "data", copy.path / "data", fs::copy_options::recursive);
        fs::copy(dir->path / "dataorig", copy.path / "dataorig", fs::copy_options::recursive);
        const run_result r = run_program({taskset, "-c", cpus, GFXVIEW_BIN, copy.path.string()}, copy.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // The copy lies at another path than the reference tree, so equal bytes also mean that
        // neither the report nor the page carries the tree's location. Only the reference's names
        // are looked up; an additional file would not be noticed.
        for (const auto &[name, bytes] : all)
            EXPECT_TRUE(read_file(copy.path / "preview" / name) == bytes) << name;
    }
}

TEST_F(Gfxview, SlotMapOutlinesEveryTexture)
{
    ASSERT_EQ(view.status, 0) << view.err;
    const rgb_image m = decode_png(dir->path / "preview/heap-slots.png");
    ASSERT_EQ(m.w, 512);
    // Both axes are doubled: the picture has 2 * (size / 256) rows, which is size / 128.
    ASSERT_EQ((size_t)m.h * 128, heap.size());
    const uint8_t yellow[3] = {255, 255, 0};
    for (int s = 0; s < TMAP_NROF; ++s) {
        const int x = field(s, 8) % 256, y = field(s, 8) / 256, w = field(s, 2), h = field(s, 3);
        // The outline's last pixel is the bottom right one of the doubled rectangle. A 128 x 128
        // texture at heap position 0,0 has it at 255,255.
        EXPECT_TRUE(same(m.at(2 * x + 2 * w - 1, 2 * y + 2 * h - 1), yellow)) << s;
        // The texture shows at double size inside its outline, right of the number.
        const int px = x + w - 2, py = y + h / 2;
        // Textures at most 12 wide or 8 high have only their outline corner checked. For the
        // others the point is the last column but one at half height, which doubled is 2 * w - 4
        // from the left edge and so clear of the outline.
        if (w > 12 && h > 8) {
            EXPECT_TRUE(same(m.at(2 * px, 2 * py), color(heap[(size_t)256 * py + px]))) << s;
        }
    }
    EXPECT_NE(view.out.find("  20 TMAP_SOLDIER_WALK_S_0"), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("% covered by textures"), std::string::npos);
}

TEST_F(Gfxview, ConvertsPictures)
{
    const fs::path src = dir->path / "dataorig/gfx/heap/soldier.20.lbm";
    pic_ptr pic = pic_open_ptr(src.string().c_str(), PICT_24BIT, 0);
    ASSERT_TRUE(pic);
    // The expected pixels come from the library's own reading of the source, so the test is about
    // what the conversion adds or loses and not about how ILBM is decoded.
    const picwrite_bytes want(pic->Bitmap, pic->Bitmap + (size_t)pic->Width * pic->Height * 3);

    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", src.string(), "soldier.png"}, dir->path).status, 0);
    const rgb_image png = decode_png(dir->path / "soldier.png");
    EXPECT_EQ(png.w, pic->Width);
    EXPECT_TRUE(png.rgb == want);

    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", src.string(), "soldier.ppm"}, dir->path).status, 0);
    const picwrite_bytes ppm = read_file(dir->path / "soldier.ppm");
    const std::string head = "P6\n" + std::to_string(pic->Width) + " " + std::to_string(pic->Height) + "\n255\n";
    // The file must be longer than its header before the two iterator ranges below are formed;
    // with a shorter file they would run past the end.
    ASSERT_GT(ppm.size(), head.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + (long)head.size()), head);
    // Everything behind the header has to be the pixels and nothing else, since the vectors are
    // compared with their lengths.
    EXPECT_TRUE(picwrite_bytes(ppm.begin() + (long)head.size(), ppm.end()) == want);

}

TEST_F(Gfxview, ConvertSaysWhyAndRefusesEndingsItDoesNotWrite)
{
    write_file(dir->path / "photo.png", {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0});
    const struct {
        const char *in, *out, *err;
    } rows[] = {
        // The reasons procgfx gives; a missing input said so.
        {"data/gfx/heap/tmaps.tab", "x.png", "gfxview: `data/gfx/heap/tmaps.tab': not a format this library reads\n"},
        {"photo.png", "x.png", "gfxview: `photo.png': JPEG data ends inside its header\n"},
        {"nothing.lbm", "x.png", "gfxview: `nothing.lbm' does not exist\n"},
        // Only the endings it writes; never PNG bytes under another name.
        {"dataorig/gfx/heap/soldier.20.lbm", "out.webp",
         "gfxview: `out.webp': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi; palettes .gpl, .pal, .act, .hex); nothing written\n"},
        {"dataorig/gfx/heap/soldier.20.lbm", "out.GIF",
         "gfxview: `out.GIF': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi; palettes .gpl, .pal, .act, .hex); nothing written\n"},
        {"dataorig/gfx/heap/soldier.20.lbm", "out.jpg",
         "gfxview: `out.jpg': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi; palettes .gpl, .pal, .act, .hex); nothing written\n"},
        {"dataorig/gfx/heap/soldier.20.lbm", "out",
         "gfxview: `out': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi; palettes .gpl, .pal, .act, .hex); nothing written\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.out);
        const run_result res = run_program({GFXVIEW_BIN, "convert", r.in, r.out}, dir->path);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_FALSE(fs::exists(dir->path / r.out));
    }
}

TEST_F(Gfxview, PaletteConvertedToPngGivesProcgfxTheSameOutputs)
{
    // A master palette with repeated entries, which converters that gather
    // colours would drop: the indexed PNG keeps all 256, in order.
    temp_dir tree;
    // This test rewrites the master palette and deletes outputs, so it works in a tree of its own
    // and leaves the fixture's alone.
    ASSERT_EQ(run_program({MKSAMPLE_BIN, tree.path.string()}, tree.path).status, 0);
    const fs::path lbm = tree.path / "dataorig/gfx/misc/palette.lbm", png = tree.path / "dataorig/gfx/misc/palette.png";
    pic_ptr sample = pic_open_ptr(lbm.string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(sample && sample->PaletteEntries >= 256);
    // A 16 x 16 picture has exactly 256 pixels, enough for each palette index to appear once. Its
    // random pixels and colours are both replaced in the lines below.
    picwrite_image master = random_image(16, 16, 256, 4);
    master.palette.assign(sample->Palette[0], sample->Palette[0] + 768);
    // Thirty bytes are ten entries of three, copied to byte 720, where entry 240 starts. Ten
    // colours now exist twice under different indices, and a converter that merged them would
    // shift or lose entries.
    std::copy_n(master.palette.begin(), 30, master.palette.begin() + 3 * 240); // entries 240-249 repeat 0-9
    for (size_t i = 0; i < master.pixels.size(); ++i)
        master.pixels[i] = (uint8_t)i; // every entry used once
    write_file(lbm, picwrite_write(master, {.compress = true}));
    ASSERT_EQ(run_program({PROCGFX_BIN}, tree.path).status, 0);
    const char *outputs[] = {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"};
    std::vector<picwrite_bytes> from_lbm;
    // The outputs are kept in memory because the files themselves are deleted before the second
    // build.
    for (const char *o : outputs)
        from_lbm.push_back(read_file(tree.path / o));

    const run_result c = run_program({GFXVIEW_BIN, "convert", lbm.string(), png.string()}, tree.path);
    ASSERT_EQ(c.status, 0) << c.err;
    pic_ptr back = pic_open_ptr(png.string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->PaletteEntries, 256);
    // The colour map must come back as all 768 bytes in their order. Comparing colours alone would
    // miss a merged or reordered entry, since the picture would still look the same.
    EXPECT_EQ(0, std::memcmp(back->Palette, master.palette.data(), 768));
    EXPECT_EQ(0, std::memcmp(back->Bitmap, master.pixels.data(), master.pixels.size()));
    // With the LBM gone, procgfx can only take its palette from the PNG, and with the old outputs
    // gone, a run that wrote nothing could not pass on the files of the first build.
    fs::remove(lbm);
    for (const char *o : outputs)
        fs::remove(tree.path / o);
    const run_result r = run_program({PROCGFX_BIN}, tree.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(read_file(tree.path / outputs[i]) == from_lbm[i]) << outputs[i];

    // True colour of at most 256 colours becomes indexed too, by its colours.
    picwrite_png_image rgb;
    rgb.w = 3, rgb.h = 1;
    // Three pixels in two colours. Entries are numbered as the colours first appear: 9,8,7 becomes
    // 0 and 1,2,3 becomes 1, so the indices are 0, 1, 0 and the map holds two entries.
    rgb.samples = {9, 8, 7, 1, 2, 3, 9, 8, 7};
    write_file(tree.path / "rgb.png", picwrite_png(rgb));
    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "rgb.png", "indexed.png"}, tree.path).status, 0);
    pic_ptr few = pic_open_ptr((tree.path / "indexed.png").string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->PaletteEntries, 2);
    EXPECT_EQ(picwrite_bytes(few->Bitmap, few->Bitmap + 3), (picwrite_bytes{0, 1, 0}));
    EXPECT_EQ(picwrite_bytes(few->Palette[0], few->Palette[0] + 6), (picwrite_bytes{9, 8, 7, 1, 2, 3}));
}

TEST_F(Gfxview, WritesIffThatReadsBack)
{
    // PNG to ILBM and PBM and back, pixel for pixel (PBM rows keep their pad
    // column, so its first columns are compared); ILBM through netpbm too.
    const bool netpbm = !find_program("ilbmtoppm").empty();
    for (const char *name : {"explo.17.png", "explo.18.png", "tree.16.png", "soldier.21.lbm"})
        for (const char *out : {"back.lbm", "back.iff", "back.pbm"}) {
            SCOPED_TRACE(std::string(name) + " -> " + out);
            const fs::path src = dir->path / "dataorig/gfx/heap" / name;
            pic_ptr in = pic_open_ptr(src.string().c_str(), PICT_24BIT, 0);
            ASSERT_TRUE(in);
            const run_result r = run_program({GFXVIEW_BIN, "convert", src.string(), out}, dir->path);
            ASSERT_EQ(r.status, 0) << r.err;
            pic_ptr back = pic_open_ptr((dir->path / out).string().c_str(), PICT_24BIT, 0);
            ASSERT_TRUE(back);
            ASSERT_EQ(back->Height, in->Height);
            // A PBM row takes an even number of bytes, and the reader gives the padding as a
            // picture column. A source 37 wide comes back 38 wide from PBM and 37 wide from the
            // other two.
            ASSERT_EQ(back->Width, in->Width + (std::string(out) == "back.pbm" ? in->Width % 2 : 0));
            // The rows are compared one at a time because the two pictures may have different
            // strides. A single comparison of the whole bitmap would be off by one pixel from the
            // second row on.
            for (int y = 0; y < in->Height; ++y)
                ASSERT_EQ(0, std::memcmp(back->Bitmap + 3 * (size_t)y * back->Width, in->Bitmap + 3 * (size_t)y * in->Width,
                                         3 * (size_t)in->Width))
                    << "row " << y;
            if (netpbm && std::string(out) != "back.pbm") {
                const run_result ref = run_program({"/bin/sh", "-c", std::string("ilbmtoppm ") + out}, dir->path);
                ASSERT_EQ(ref.status, 0) << ref.err;
                // The converter's output is a PPM header followed by the pixels. Comparing only
                // its last 3 * width * height bytes makes it unnecessary to parse the header, and
                // the size check before keeps the substr start from wrapping below zero.
                const std::string tail(in->Bitmap, in->Bitmap + 3 * (size_t)in->Width * in->Height);
                ASSERT_GE(ref.out.size(), tail.size());
                EXPECT_EQ(ref.out.substr(ref.out.size() - tail.size()), tail);
            }
        }
    // An 8-bit picture keeps its indices and its colour map entry for entry,
    // duplicates and unused entries included.
    picwrite_image indexed = random_image(37, 9, 40, 3);
    std::copy_n(indexed.palette.begin(), 6, indexed.palette.begin() + 6); // entries 2, 3 repeat 0, 1
    // Growing the map from 120 to 180 bytes fills the new part with 9, so entries 40 to 59 are all
    // the colour 9,9,9. They are both unused and alike, and the map read back must still count 60.
    indexed.palette.resize(3 * 60, 9);                                     // 20 entries no pixel uses
    write_file(dir->path / "indexed.lbm", picwrite_write(indexed, {.compress = true}));
    for (const char *out : {"indexed-back.lbm", "indexed-back.pbm"}) {
        SCOPED_TRACE(out);
        const run_result r = run_program({GFXVIEW_BIN, "convert", "indexed.lbm", out}, dir->path);
        ASSERT_EQ(r.status, 0) << r.err;
        pic_ptr back = pic_open_ptr((dir->path / out).string().c_str(), PICT_8BIT_CHUNKY, 0);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->PaletteEntries, 60);
        EXPECT_EQ(0, std::memcmp(back->Palette, indexed.palette.data(), indexed.palette.size()));
        // Row by row again: the picture is 37 wide, and the PBM's rows are 38 bytes long when read
        // back.
        for (int y = 0; y < indexed.h; ++y)
            ASSERT_EQ(0, std::memcmp(back->Bitmap + (size_t)y * back->Width, indexed.pixels.data() + (size_t)y * 37, 37))
                << "row " << y;
    }
    // True colour of more than 256 colours has no exact ILBM.
    picwrite_png_image many;
    many.w = many.h = 20;
    // Each of the 400 pixels gets a colour of its own: red counts to 255 and green goes up when it
    // wraps. Pixel 300 is 44,1,7. The message below must therefore report 400.
    for (int i = 0; i < 400; ++i)
        many.samples.insert(many.samples.end(), {(uint16_t)(i % 256), (uint16_t)(i / 256), 7});
    write_file(dir->path / "many.png", picwrite_png(many));
    const run_result r = run_program({GFXVIEW_BIN, "convert", "many.png", "many.lbm"}, dir->path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `many.png' has 400 colours; an IFF picture of 8 planes holds at most 256 (--palette "
                     "PAL maps it to the colours of PAL)\n");
    EXPECT_FALSE(fs::exists(dir->path / "many.lbm"));
}

TEST(GfxviewConvert, PaletteMapsEveryPixelToItsNearestEntry)
{
    // True colour (a scene, noise, the entries themselves, and colours half
    // way between two entries, where the lower index wins) and an 8-bit
    // picture, each mapped to a colour map of 6 entries with a repeat, to
    // every output: indices and map read back, or the colours for PPM.
    temp_dir dir;
    // Six entries: 3 repeats 0, 2 differs from 0 only in blue, and 4 and 5 are a mid grey and
    // black. The repeat shows that the lower index is taken, and the near pair makes an exact tie
    // possible.
    const picwrite_bytes map = {250, 10, 10, 10, 250, 10, 250, 10, 60, 250, 10, 10, 128, 128, 128, 0, 0, 0};
    picwrite_image pal;
    pal.w = pal.h = 2;
    // The picture's own pixels name only entries 0 to 3. Entries 4 and 5 must be used for mapping
    // all the same, because the colour map counts and not what the palette picture shows.
    pal.pixels = {0, 1, 2, 3};
    pal.palette = map;
    write_file(dir / "pal.lbm", picwrite_write(pal, {.compress = true}));
    const int w = 64, h = 40;
    std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 4);
    const std::vector<uint8_t> noise = synth_noise_rgb(w, 8, 4);
    // The photo scene is partly overwritten: rows 0 to 7 become noise, row 8 begins with the six
    // palette colours and row 9 with the three tie colours. The checks on want further down rely
    // on row 9 starting there.
    std::copy(noise.begin(), noise.end(), rgb.begin());
    std::copy(map.begin(), map.end(), rgb.begin() + 3 * w * 8);
    // The colour 250,10,35 is 25 away in blue from both entry 0 and entry 2. The colour 64,64,64
    // is 64 away in each channel from both grey 128 and black.
    const uint8_t ties[] = {250, 10, 35, 64, 64, 64, 250, 10, 10}; // 0 and 2 alike, 4 and 5, 0 and 3
    std::copy(ties, ties + sizeof ties, rgb.begin() + 3 * w * 9);
    write_file(dir / "true.tga", picwrite_tga(w, h, picwrite_bytes(rgb.begin(), rgb.end()), true));
    const picwrite_image eight = random_image(w, h, 256, 11);
    write_file(dir / "eight.lbm", picwrite_write(eight, {.compress = true}));

    for (const char *in : {"true.tga", "eight.lbm"}) {
        pic_ptr src = pic_open_ptr((dir / in).string().c_str(), PICT_24BIT, 0);
        ASSERT_TRUE(src);
        std::vector<uint8_t> want((size_t)w * h);
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = (uint8_t)brute_nearest(src->Bitmap[3 * i], src->Bitmap[3 * i + 1], src->Bitmap[3 * i + 2],
                                             map.data(), 6);
        // These lines test the expectation itself. If the reference search broke ties the other
        // way, the comparison with gfxview would be made against the wrong rule.
        if (std::string(in) == "true.tga") { // the ties, and the repeated entry never chosen
            EXPECT_EQ(want[9 * w], 0);
            EXPECT_EQ(want[9 * w + 1], 4);
            EXPECT_EQ(want[9 * w + 2], 0);
            EXPECT_EQ(std::count(want.begin(), want.end(), 3), 0);
        }
        for (const char *out : {"out.png", "out.lbm", "out.pbm", "out.ppm"}) {
            SCOPED_TRACE(std::string(in) + " -> " + out);
            const run_result r = run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", in, out}, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            if (std::string(out) == "out.ppm") {
                const picwrite_bytes ppm = read_file(dir / out);
                // A PPM has no indices, so each pixel is checked against the colour of its
                // expected entry. The size check fixes the header's length, which lets the pixels
                // be addressed from the end of the file.
                ASSERT_EQ(ppm.size(), 3 * want.size() + std::string("P6\n64 40\n255\n").size());
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(0, std::memcmp(&ppm[ppm.size() - 3 * want.size() + 3 * i], &map[3 * want[i]], 3)) << i;
                continue;
            }
            pic_ptr back = pic_open_ptr((dir / out).string().c_str(), PICT_8BIT_CHUNKY, 0);
            ASSERT_TRUE(back);
            ASSERT_EQ(back->PaletteEntries, 6);
            EXPECT_EQ(0, std::memcmp(back->Palette, map.data(), map.size()));
            // The index uses the width of the picture read back for its rows and w for the
            // expected ones, so it holds even where a format pads its rows.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(back->Bitmap[(size_t)y * back->Width + x], want[(size_t)y * w + x]) << x << "," << y;
        }
    }
    // Nothing is written for a palette without a colour map, or for a
    // command without its pictures.
    const run_result none = run_program({GFXVIEW_BIN, "convert", "--palette", "true.tga", "eight.lbm", "x.png"}, dir.path);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "gfxview: `true.tga' has no colour map to map pictures to\n");
    EXPECT_EQ(run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "true.tga"}, dir.path).status, 2);
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

// PNGs compressed in bands on several threads: the same bytes on 1, 2 and 5
// threads, whole, written as they are made or made from rows fed a few at a
// time (on the feed's threads or helped by the caller's), and libspng reads back every pixel, the palette and tRNS, for true
// colour, with alpha and indexed, small and fast, in several bands and in
// one, and in bands of a row each (whose dictionary and first filter reach
// into the bands before).
TEST(GfxviewPng, BandedFilesReadBackTheSameOnAnyThreads)
{
    struct picture_case {
        int w, h, channels;
    } cases[] = {{1100, 1000, 3}, {701, 1000, 4}, {1500, 1500, 1}, {1, 1, 3}, {333, 1, 1}, {90000, 3, 3}};
    for (const picture_case &c : cases)
        for (const picwrite_png_speed speed : {PICWRITE_PNG_SMALL, PICWRITE_PNG_FAST}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels) +
                         (speed == PICWRITE_PNG_FAST ? " fast" : " small"));
            const std::vector<uint8_t> rgb = synth_photo_rgb(c.w, c.h, 9);
            std::vector<uint8_t> px((size_t)c.w * c.h * c.channels);
            for (size_t i = 0; i < (size_t)c.w * c.h; ++i)
                for (int k = 0; k < c.channels; ++k)
                    px[i * c.channels + k] = c.channels == 1 ? (uint8_t)(rgb[3 * i] / 4 + (rgb[3 * i + 1] & 3))
                                             : k < 3        ? rgb[3 * i + k]
                                                            : (uint8_t)(i * 7);
            view_png_picture pic;
            pic.w = c.w, pic.h = c.h, pic.channels = c.channels, pic.pixels = px.data();
            if (c.channels == 1) {
                for (int e = 0; e < 67; ++e)
                    pic.palette.insert(pic.palette.end(), {(uint8_t)e, (uint8_t)(3 * e), (uint8_t)(255 - e)});
                pic.trns = {255, 0, 128};
            }
            const picwrite_bytes one = view_png_encode(pic, speed, 1);
            ASSERT_FALSE(one.empty());
            for (const int threads : {2, 5}) {
                EXPECT_TRUE(view_png_encode(pic, speed, threads) == one) << threads << " threads";
                // Written as it is made: the same bytes.
                picwrite_bytes streamed;
                EXPECT_TRUE(view_png_stream(pic, speed, threads, [&](const picwrite_bytes &piece) {
                    streamed.insert(streamed.end(), piece.begin(), piece.end());
                }));
                EXPECT_TRUE(streamed == one) << threads << " threads, streamed";
            }
            // Fed rows in order, a row, a few or all at a time, compressed
            // by the feed's own threads or by two of the caller's that help:
            // the same bytes.
            for (const int threads : {1, 5, -2})
                for (const int step : {1, 7, c.h}) {
                    picwrite_bytes fed;
                    const auto put = [&](const picwrite_bytes &piece) { fed.insert(fed.end(), piece.begin(), piece.end()); };
                    view_png_feed_ptr feed =
                        threads > 0 ? view_png_feed_new(pic, speed, threads, put) : view_png_feed_shared(pic, speed, -threads, put);
                    std::atomic<bool> ended{false};
                    std::vector<std::thread> helpers;
                    for (int t = 0; t < -threads; ++t)
                        helpers.emplace_back([&] {
                            while (!ended)
                                if (!view_png_feed_help(feed.get()))
                                    std::this_thread::yield();
                        });
                    const size_t stride = (size_t)c.w * c.channels;
                    for (int y = 0; y < c.h; y += step)
                        EXPECT_TRUE(view_png_feed_rows(feed.get(), &px[stride * y], std::min(step, c.h - y)));
                    EXPECT_TRUE(view_png_feed_end(feed.get()));
                    ended = true;
                    for (std::thread &t : helpers)
                        t.join();
                    EXPECT_TRUE(fed == one) << threads << " threads, fed " << step << " rows at a time";
                }
            spng_ctx *ctx = spng_ctx_new(0);
            ASSERT_TRUE(ctx);
            spng_set_png_buffer(ctx, one.data(), one.size());
            size_t len = 0;
            ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &len), 0);
            std::vector<uint8_t> got(len);
            ASSERT_EQ(spng_decode_image(ctx, got.data(), len, SPNG_FMT_PNG, 0), 0);
            EXPECT_TRUE(got == px);
            if (c.channels == 1) {
                spng_plte plte;
                spng_trns trns;
                ASSERT_EQ(spng_get_plte(ctx, &plte), 0);
                ASSERT_EQ(plte.n_entries, 67u);
                EXPECT_EQ(plte.entries[66].red, 66);
                EXPECT_EQ(plte.entries[66].green, 198);
                ASSERT_EQ(spng_get_trns(ctx, &trns), 0);
                ASSERT_EQ(trns.n_type3_entries, 3u);
                EXPECT_EQ(trns.type3_alpha[1], 0);
                EXPECT_EQ(trns.type3_alpha[2], 128);
            }
            spng_ctx_free(ctx);
        }
}

// However many cores it is given, convert writes the same bytes: a
// true-colour PNG (decoded beside its mapping) and a TGA (mapped in parts),
// of odd sizes, with more threads than bands and than the machine has, to
// PNG and PPM; a count it does not take is refused before anything is read.
TEST(GfxviewConvert, EveryThreadCountWritesTheSameFile)
{
    temp_dir dir;
    const picwrite_image pal = random_image(16, 16, 256, 5);
    write_file(dir / "pal.lbm", picwrite_write(pal, {.compress = true}));
    // Both sizes are odd, so the rows divide evenly neither among two threads nor among many.
    const int w = 301, h = 1001;
    const std::vector<uint8_t> rgb = synth_noise_rgb(w, h, 6);
    write_file(dir / "noise.png", picwrite_png_rgb(w, h, rgb.data()));
    write_file(dir / "noise.tga", picwrite_tga(w, h, picwrite_bytes(rgb.begin(), rgb.end()), true));
    for (const char *in : {"noise.png", "noise.tga"})
        for (const char *ending : {".png", ".ppm"}) {
            // Holds the bytes of the run with one thread, which comes first in the list. The later
            // counts are compared with it, so "1" has to stay in front.
            picwrite_bytes first;
            // The 0 stands for all cores and 256 is the highest count accepted, as the message for
            // refused counts says.
            for (const char *threads : {"1", "2", "3", "0", "256"}) {
                SCOPED_TRACE(std::string(in) + ending + ", --threads " + threads);
                const std::string out = std::string("out") + threads + ending;
                const run_result r =
                    run_program({GFXVIEW_BIN, "convert", "--threads", threads, "--palette", "pal.lbm", in, out}, dir.path);
                ASSERT_EQ(r.status, 0) << r.err;
                const picwrite_bytes got = read_file(dir / out);
                if (first.empty())
                    first = got;
                ASSERT_TRUE(got == first);
            }
            // Spot checks of the one-thread output against the plain search.
            if (std::string(ending) == ".ppm")
                for (size_t i = 0; i < (size_t)w * h; i += 997) {
                    const int e = brute_nearest(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], pal.palette.data(), 256);
                    ASSERT_EQ(0, std::memcmp(&first[first.size() - 3 * (size_t)w * h + 3 * i], &pal.palette[3 * e], 3));
                }
        }
    // One below the range, one above it, a word and an empty argument. Each must be turned down
    // with its own text in the message, and no output may appear.
    for (const char *bad : {"-1", "257", "two", ""}) {
        const run_result r = run_program({GFXVIEW_BIN, "convert", "--threads", bad, "noise.png", "bad.png"}, dir.path);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, std::string("gfxview: --threads `") + bad +
                             "': not a count from 0 (all cores) to 256; nothing written\n");
        EXPECT_FALSE(fs::exists(dir / "bad.png"));
    }
}

// convert --palette maps IN as it is read and writes it band by band: the
// file is the whole mapped picture's, byte for byte (what pic_load gives
// with the map, encoded whole: level 6 when dithered, the fast encoding for
// the nearest entry), nearest or dithered, with a transparent entry, as PNG
// and PPM, on one thread and several. A cut input, read part
// way, fails with the library's reason and leaves the old OUT and nothing
// else.
TEST(GfxviewConvert, MappedAsItIsReadIsTheWholeMappingsFile)
{
    temp_dir dir;
    const picwrite_image pal = random_image(16, 16, 256, 5);
    write_file(dir / "pal.lbm", picwrite_write(pal, {.compress = true}));
    // Several of the reader's bands and of the encoder's, and rows that
    // end neither.
    const int w = 517, h = 901;
    const std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 3);
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        std::memcpy(&rgba[4 * i], &rgb[3 * i], 3);
        rgba[4 * i + 3] = (uint8_t)(i % 7 == 0 ? 0 : 255);
    }
    const picwrite_bytes in = picwrite_png_rgba(w, h, rgba.data());
    write_file(dir / "in.png", in);
    struct mapping_case {
        const char *dither;
        int mode, transparent;
    } cases[] = {{"none", PIC_DITHER_NONE, -1},
                 {"floyd-steinberg", PIC_DITHER_FLOYD_STEINBERG, -1},
                 {"none", PIC_DITHER_NONE, 0},
                 {"sierra", PIC_DITHER_SIERRA, 7},
                 {"bayer4", PIC_DITHER_BAYER4, -1}};
    for (const mapping_case &c : cases) {
        SCOPED_TRACE(std::string(c.dither) + " transparent " + std::to_string(c.transparent));
        // The whole picture mapped as pic_load maps it.
        pic_map_options mo;
        pic_map_defaults(&mo);
        mo.dither = c.mode;
        mo.transparent = c.transparent;
        const pic_map_ptr map = test_map(reinterpret_cast<const pic_rgb_t *>(pal.palette.data()), 256, &mo);
        pic_load_options lo;
        pic_load_defaults(&lo);
        lo.rule = PIC_RULE_LENIENT;
        lo.layout = PIC_LAYOUT_NATIVE;
        lo.flags = c.transparent >= 0 || mo.dither ? PIC_KEEP_ALPHA : 0;
        lo.map = map.get();
        pic_source src{};
        src.kind = PIC_SOURCE_MEMORY;
        src.data = in.data();
        src.size = in.size();
        const pic_ptr mapped(pic_load(&src, &lo));
        ASSERT_TRUE(mapped);
        view_png_picture png;
        png.w = w, png.h = h, png.channels = 1, png.pixels = mapped->Bitmap;
        png.palette = pal.palette;
        if (c.transparent >= 0) {
            png.trns.assign((size_t)c.transparent + 1, 255);
            png.trns[(size_t)c.transparent] = 0;
        }
        // Dithered indices take level 6; the nearest entry's runs the fast encoding.
        const picwrite_bytes want_png =
            view_png_encode(png, mo.dither == PIC_DITHER_NONE ? PICWRITE_PNG_FAST : PICWRITE_PNG_SMALL, 1);
        picwrite_bytes want_ppm = picwrite_ppm(w, h, nullptr);
        for (size_t i = 0; i < (size_t)w * h; ++i)
            want_ppm.insert(want_ppm.end(), &pal.palette[3 * (size_t)mapped->Bitmap[i]],
                            &pal.palette[3 * (size_t)mapped->Bitmap[i]] + 3);
        for (const char *threads : {"1", "4"})
            for (const char *out : {"out.png", "out.ppm"}) {
                std::vector<std::string> argv = {GFXVIEW_BIN, "convert", "--threads", threads, "--palette", "pal.lbm",
                                                 "--dither", c.dither};
                if (c.transparent >= 0)
                    argv.insert(argv.end(), {"--transparent", std::to_string(c.transparent)});
                argv.insert(argv.end(), {"in.png", out});
                const run_result r = run_program(argv, dir.path);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out.rfind(std::string(out) + ": CIEDE2000 against the source: mean ", 0), 0u) << r.out;
                EXPECT_TRUE(read_file(dir / out) == (std::string(out) == "out.png" ? want_png : want_ppm))
                    << out << " on " << threads << " threads";
            }
    }
    // Cut in its image data, early and late: the reason, and the old OUT.
    for (const size_t keep : {in.size() / 5, in.size() - 100})
        for (const char *out : {"old.png", "old.ppm"}) {
            SCOPED_TRACE(std::to_string(keep) + " bytes to " + out);
            write_file(dir / "cut.png", picwrite_bytes(in.begin(), in.begin() + (long)keep));
            pic_load_options lo;
            pic_load_defaults(&lo);
            lo.rule = PIC_RULE_LENIENT;
            pic_source src{};
            src.kind = PIC_SOURCE_MEMORY;
            const picwrite_bytes cut = read_file(dir / "cut.png");
            src.data = cut.data();
            src.size = cut.size();
            ASSERT_FALSE(pic_ptr(pic_load(&src, &lo)));
            const std::string reason = pic_last_reason();
            write_text(dir / out, "old");
            const run_result r = run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "cut.png", out}, dir.path);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "gfxview: `cut.png': " + reason + "\n");
            EXPECT_EQ(r.out, "");
            const picwrite_bytes old = read_file(dir / out);
            EXPECT_EQ(std::string(old.begin(), old.end()), "old");
            const std::set<std::string> known = {"pal.lbm", "in.png", "cut.png", "out.png", "out.ppm", "old.png", "old.ppm"};
            for (const auto &e : fs::directory_iterator(dir.path))
                EXPECT_TRUE(known.count(e.path().filename().string())) << e.path() << " left";
        }
}

// A true-colour PNG converted to PNG without a palette is written as it is
// read, and is the file the whole picture makes: RGBA once a pixel is not
// fully opaque (in the first rows or the last), RGB once a picture that
// cannot have such pixels shows more than 256 colours (at once or in its
// last row, the 257th), indexed in order of first appearance when it has at most 256,
// and an RGBA file all opaque written as the opaque picture it is.
TEST(GfxviewConvert, PlainPngIsWrittenAsItIsRead)
{
    temp_dir dir;
    const int w = 300, h = 700; // several of the reader's bands and the encoder's
    const std::vector<uint8_t> photo = synth_photo_rgb(w, h, 4);
    const size_t n = (size_t)w * h;
    // 100 colours in bands of 7 rows.
    std::vector<uint8_t> few(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            few[3 * i + k] = (uint8_t)((i / w / 7) * (k + 3) + k);
    const auto late = [&](int more) { // colours first seen in the last row
        std::vector<uint8_t> v = few;
        for (int x = 0; x < more; ++x)
            v[3 * (n - w + x)] = (uint8_t)x, v[3 * (n - w + x) + 1] = 1, v[3 * (n - w + x) + 2] = 254;
        return v;
    };
    const auto with_alpha = [&](const std::vector<uint8_t> &rgb, size_t clear) {
        std::vector<uint8_t> rgba(4 * n);
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(&rgba[4 * i], &rgb[3 * i], 3);
            rgba[4 * i + 3] = i == clear ? 7 : 255;
        }
        return rgba;
    };
    struct plain_case {
        const char *name;
        std::vector<uint8_t> px;
        int channels;  // of the file
        int written;   // channels written: 4, 3, or 1 for indexed
    } cases[] = {{"photo", photo, 3, 3},
                 {"few", few, 3, 1},
                 {"256 colours", late(156), 3, 1},
                 {"257 colours", late(157), 3, 3},
                 {"opaque rgba", with_alpha(photo, n), 4, 3},
                 {"clear first", with_alpha(photo, 5), 4, 4},
                 {"clear last", with_alpha(few, n - 1), 4, 4}};
    for (const plain_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.png", c.channels == 4 ? picwrite_png_rgba(w, h, c.px.data()) : picwrite_png_rgb(w, h, c.px.data()));
        std::vector<uint8_t> rgb(3 * n), rgba(4 * n), indices(n);
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(&rgb[3 * i], &c.px[c.channels * i], 3);
            std::memcpy(&rgba[4 * i], &c.px[c.channels * i], 3);
            rgba[4 * i + 3] = c.channels == 4 ? c.px[4 * i + 3] : 255;
        }
        view_png_picture want;
        want.w = w, want.h = h, want.channels = c.written;
        want.pixels = c.written == 4 ? rgba.data() : rgb.data();
        if (c.written == 1) {
            std::map<uint32_t, uint8_t> number;
            for (size_t i = 0; i < n; ++i) {
                const auto [at, added] = number.emplace(view_rgb_key(&rgb[3 * i]), (uint8_t)number.size());
                if (added)
                    want.palette.insert(want.palette.end(), &rgb[3 * i], &rgb[3 * i] + 3);
                indices[i] = at->second;
            }
            want.pixels = indices.data();
        }
        const picwrite_bytes file = view_png_encode(want, PICWRITE_PNG_SMALL, 1);
        for (const char *threads : {"1", "4"}) {
            const run_result r = run_program({GFXVIEW_BIN, "convert", "--threads", threads, "in.png", "out.png"}, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(dir / "out.png") == file) << threads << " threads";
        }
    }
    // Cut: the reason, and the old OUT.
    const picwrite_bytes in = picwrite_png_rgba(w, h, with_alpha(photo, 5).data());
    write_file(dir / "cut.png", picwrite_bytes(in.begin(), in.end() - 300));
    write_text(dir / "old.png", "old");
    const run_result r = run_program({GFXVIEW_BIN, "convert", "cut.png", "old.png"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("gfxview: `cut.png': PNG ", 0), 0u) << r.err;
    const picwrite_bytes old = read_file(dir / "old.png");
    EXPECT_EQ(std::string(old.begin(), old.end()), "old");
}

namespace {

// One slot's printed report row, split into its columns: slot, name, source,
// then the eleven figures; empty when the slot has none.
struct report_row {
    std::string line, source;
    // The eight figures are addressed by position throughout the tests: 0 and 1 are counts, 2 and
    // 3 RGB distances, and 4 to 7 the CIEDE2000 mean, 95th percentile, maximum and the share above
    // 2.3.
    std::vector<double> figures; // colours, exact, RGB mean, worst, dE mean, p95, max, >2.3
    bool stale = false;
};

// Reads the remap lines of gfxview's printed text into a map by slot. A line has to match the
// loose pattern to count as a slot's row; only one that also matches the strict pattern gets a
// source and figures. With order given, the slots are appended in the order printed, which the map
// itself loses.
std::map<int, report_row> report_rows(const std::string &out, std::vector<int> *order = nullptr)
{
    std::map<int, report_row> rows;
    std::istringstream in(out);
    const std::regex row("remap: +([0-9]+) +(\\S+) +(\\S+) +([0-9]+) +([0-9]+)((?: +[0-9.]+){6})( +STALE)?");
    // Accepts whatever follows the slot's name, so a row that gives a reason in place of figures
    // is still recorded, with its line for messages and an empty figures vector.
    const std::regex any("remap: +([0-9]+) +TMAP_\\S+ .*");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, any))
            continue;
        report_row &r = rows[std::stoi(m[1])];
        r.line = line;
        // Read from the end of the line and not from the strict pattern, so that rows without
        // figures can be marked stale too. The length check comes first because the subtraction
        // would wrap on a line shorter than seven characters.
        r.stale = line.size() >= 7 && line.compare(line.size() - 7, 7, "  STALE") == 0;
        if (order)
            order->push_back(std::stoi(m[1]));
        if (std::regex_match(line, m, row)) {
            r.source = m[3];
            r.figures = {std::stod(m[4]), std::stod(m[5])};
            std::istringstream nums(m[6]);
            // The six decimal figures were captured as one group, and the stream splits them at
            // their blanks. Together with the two counts this makes eight.
            for (double v; nums >> v;)
                r.figures.push_back(v);
        }
    }
    return rows;
}

// The members of report.json's slot objects (one a line), by slot: each
// member's text as written.
std::map<int, std::map<std::string, std::string>> json_slots(const std::string &json)
{
    std::map<int, std::map<std::string, std::string>> slots;
    std::istringstream in(json);
    // A member is a name in quotes, a colon with one blank, and then either a quoted string with
    // its escapes or everything up to the next comma or brace. The quotes stay in the value, so a
    // string member is compared with its quotes included.
    const std::regex member("\"([a-z_0-9]+)\": (\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]+)");
    for (std::string line; std::getline(in, line);) {
        // This relies on each slot object being written on one line that starts with its slot
        // member. An object spread over several lines would be read only in part.
        if (line.find("{\"slot\": ") == std::string::npos)
            continue;
        std::map<std::string, std::string> m;
        for (std::sregex_iterator it(line.begin(), line.end(), member), end; it != end; ++it)
            m[(*it)[1]] = (*it)[2];
        slots[std::stoi(m["slot"])] = m;
    }
    return slots;
}

// Brings both sides of a comparison to the two decimals that the report prints. Comparing the raw
// doubles would fail on digits that the text does not carry.
std::string two_decimals(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

} // namespace

TEST_F(Gfxview, RemapReportFigures)
{
    ASSERT_EQ(view.status, 0) << view.err;
    std::vector<int> order;
    std::map<int, report_row> rows = report_rows(view.out, &order);
    // One row for each slot; a missing or unreadable line would make the map smaller.
    ASSERT_EQ(rows.size(), (size_t)TMAP_NROF);
    // Each slot's RGB figures, computed here from its source and the heap
    // (the CIEDE2000 figures are checked against scikit-image elsewhere).
    const char *sources[] = {"sky.15.png", "tree.16.png", "explo.18.png", "soldier.20.lbm", "terra.0.lbm"};
    for (const char *name : sources) {
        SCOPED_TRACE(name);
        // The slot number is the part between the file name's first two dots: sky.15.png gives 15.
        // The numbers here must have a row in the report and a place in the heap.
        const int slot = std::atoi(std::strchr(name, '.') + 1);
        pic_ptr src = pic_open_ptr((dir->path / "dataorig/gfx/heap" / name).string().c_str(), PICT_24BIT, 0);
        ASSERT_TRUE(src);
        // Colours are packed into one number, 0xRRGGBB, so that sets can count the different ones.
        // The master set drops palette entries that repeat a colour, which does not matter for
        // asking whether a colour is there.
        std::set<uint32_t> colours, master;
        for (int i = 0; i < 256; ++i)
            master.insert((uint32_t)color(i)[0] << 16 | color(i)[1] << 8 | color(i)[2]);
        double sum = 0, worst = 0;
        const int x0 = field(slot, 8) % 256, y0 = field(slot, 8) / 256;
        for (int y = 0; y < src->Height; ++y)
            for (int x = 0; x < src->Width; ++x) {
                const uint8_t *c = src->Bitmap + 3 * ((size_t)y * src->Width + x);
                // The result's colour takes two steps: the heap byte at the texture's place, then
                // the master palette's entry for that byte. The source is read without an offset,
                // because its picture starts at its own corner.
                const uint8_t *d = color(heap[(size_t)256 * (y0 + y) + x0 + x]);
                colours.insert((uint32_t)c[0] << 16 | c[1] << 8 | c[2]);
                const double dist = std::sqrt((double)((c[0] - d[0]) * (c[0] - d[0]) + (c[1] - d[1]) * (c[1] - d[1]) +
                                                       (c[2] - d[2]) * (c[2] - d[2])));
                sum += dist;
                worst = std::max(worst, dist);
            }
        // Counts the source's different colours that the master palette holds exactly, each one
        // once however many pixels use it.
        size_t exact = 0;
        for (uint32_t c : colours)
            exact += master.count(c);
        const report_row &r = rows[slot];
        EXPECT_EQ(r.source, name) << r.line;
        ASSERT_EQ(r.figures.size(), 8u) << r.line;
        EXPECT_EQ(r.figures[0], colours.size()) << r.line;
        EXPECT_EQ(r.figures[1], exact) << r.line;
        // The mean is taken over pixels, not over different colours, so a colour that covers much
        // of the texture weighs more.
        EXPECT_EQ(two_decimals(r.figures[2]), two_decimals(sum / ((double)src->Width * src->Height))) << r.line;
        EXPECT_EQ(two_decimals(r.figures[3]), two_decimals(worst)) << r.line;
        EXPECT_FALSE(r.stale) << r.line;
    }
    // Worst mean CIEDE2000 difference first; every slot has figures.
    double last = 1e9;
    for (int slot : order) {
        ASSERT_EQ(rows[slot].figures.size(), 8u) << rows[slot].line;
        EXPECT_LE(rows[slot].figures[4], last) << rows[slot].line;
        last = rows[slot].figures[4];
    }
    EXPECT_NE(view.out.find("CIEDE2000 (sRGB, D65 white)"), std::string::npos) << "units stated";
    // The picture: sources on the left, results on the right, slot 0 on top.
    const rgb_image pic = decode_png(dir->path / "preview/remap.png");
    // The picture is 532 wide: a margin of 16, the sources in 256 columns, a gap of 4 and the
    // results in 256 more. The results therefore start at column 276.
    ASSERT_EQ(pic.w, 16 + 2 * 256 + 4);
    pic_ptr terra = pic_open_ptr((dir->path / "dataorig/gfx/heap/terra.0.lbm").string().c_str(), PICT_24BIT, 0);
    ASSERT_TRUE(terra);
    // A sparse grid over slot 0's 128 x 128 pixels. The steps of 17 and 13 share no factor with
    // the size, so the samples fall on changing positions within any regular pattern.
    for (int y = 0; y < 128; y += 17)
        for (int x = 0; x < 128; x += 13) {
            EXPECT_TRUE(same(pic.at(16 + x, y), terra->Bitmap + 3 * ((size_t)y * 128 + x)));
            EXPECT_TRUE(same(pic.at(16 + 256 + 4 + x, y), color(heap[(size_t)256 * y + x])));
        }
}

// diff.png shows each pixel's CIEDE2000 difference, source to result, in
// the ramp's colours, both for a texture of few colours and for one that
// meets more than 65536 pairs of colour and entry (noise), which the report
// keeps each its own way.
TEST(GfxviewDiff, EachPixelInTheColourOfItsDifference)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    picwrite_png_image noise;
    noise.w = 256;
    noise.h = 300;
    std::mt19937 rng(7);
    for (int i = 0; i < 3 * noise.w * noise.h; ++i)
        noise.samples.push_back((uint16_t)(rng() & 255));
    write_file(dir / "dataorig/gfx/heap/tree.16.png", picwrite_png(noise));
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    const run_result r = run_program({GFXVIEW_BIN, dir.path.string()}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes pal = read_file(dir / "data/gfx/misc/palette.dat"),
                         heap = read_file(dir / "data/gfx/heap/tmaps.dat"),
                         tab = read_file(dir / "data/gfx/heap/tmaps.tab");
    const rgb_image diff = decode_png(dir / "preview/diff.png");
    ASSERT_EQ((size_t)diff.w * diff.h, heap.size());
    for (const char *name : {"tree.16.png", "soldier.20.lbm"}) {
        SCOPED_TRACE(name);
        const int slot = std::atoi(std::strchr(name, '.') + 1);
        pic_ptr src = pic_open_ptr((dir / "dataorig/gfx/heap" / name).string().c_str(), PICT_24BIT, 0);
        ASSERT_TRUE(src);
        ASSERT_EQ(src->Width, tab_field(tab, slot, 2));
        const int x0 = tab_field(tab, slot, 8) % 256, y0 = tab_field(tab, slot, 8) / 256;
        for (int y = 0; y < src->Height; ++y)
            for (int x = 0; x < src->Width; ++x) {
                const uint8_t *c = src->Bitmap + 3 * ((size_t)y * src->Width + x);
                const uint8_t *d = &pal[65536 + 3 * heap[(size_t)256 * (y0 + y) + x0 + x]];
                uint8_t want[3];
                view_diff_colour((float)cie_de2000(cie_lab_from_srgb(c[0], c[1], c[2]),
                                                   cie_lab_from_srgb(d[0], d[1], d[2])),
                                 want);
                ASSERT_TRUE(same(diff.at(x0 + x, y0 + y), want)) << x << "," << y;
            }
    }
}

TEST_F(Gfxview, ReportJsonHoldsWhatThePrintShows)
{
    ASSERT_EQ(view.status, 0) << view.err;
    const picwrite_bytes bytes = read_file(dir->path / "preview/report.json");
    const std::string json(bytes.begin(), bytes.end());
    EXPECT_NE(json.find("\"heap_height\": " + std::to_string(heap.size() / 256) + ",\n"), std::string::npos);
    EXPECT_NE(json.find("\"stale\": false,\n"), std::string::npos);
    // procgfx's warning for the tree's descriptor, in its words.
    EXPECT_NE(json.find("\"warnings\": [\n    \"`dataorig/gfx/heap/tree.nfo': line 3: `  h 99' ignored: it starts with "
                        "blanks before its command\"\n  ],"),
              std::string::npos)
        << json.substr(0, 400);
    const auto slots = json_slots(json);
    ASSERT_EQ(slots.size(), (size_t)TMAP_NROF);
    std::map<int, report_row> rows = report_rows(view.out);
    // The names are in the order of report_row's figures, and the record names further down in the
    // order of the table's fields 0 to 7. Both loops pair them by index, so neither list may be
    // reordered alone.
    const char *figures[] = {"colours", "exact", "rgb_mean", "rgb_worst", "de_mean", "de_p95", "de_max", "de_over_jnd"};
    for (const auto &[slot, m] : slots) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(m.at("name"), std::string("\"") + tmap_names[slot] + "\"");
        EXPECT_EQ(m.at("source"), "\"" + rows[slot].source + "\"");
        const char *record[] = {"wbits", "hbits", "width", "height", "dim_x", "dim_y", "offset_x", "offset_y"};
        for (int f = 0; f < 8; ++f)
            EXPECT_EQ(m.at(record[f]), std::to_string(field(slot, f))) << record[f];
        EXPECT_EQ(m.at("x"), std::to_string(field(slot, 8) % 256));
        EXPECT_EQ(m.at("y"), std::to_string(field(slot, 8) / 256));
        EXPECT_EQ(m.at("stale"), "false");
        ASSERT_EQ(rows[slot].figures.size(), 8u);
        // The JSON value is rounded here to two decimals before it is compared, so it may carry
        // more digits than the printed row.
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(two_decimals(std::stod(m.at(figures[k]))), two_decimals(rows[slot].figures[k])) << figures[k];
        const double p95 = std::stod(m.at("de_p95")), mx = std::stod(m.at("de_max"));
        EXPECT_LE(p95, mx);
    }
    // The page carries the same text, and names the pictures beside it.
    const picwrite_bytes page = read_file(dir->path / "preview/index.html");
    const std::string html(page.begin(), page.end());
    // The whole text of report.json has to occur in the page unchanged, so the page shows its
    // figures without loading a second file.
    EXPECT_NE(html.find(json), std::string::npos);
    for (const char *png : {"heap.png", "sources.png", "diff.png", "shade.png", "inverse.png", "halfbright.png"}) {
        EXPECT_NE(html.find(png), std::string::npos) << png;
        EXPECT_TRUE(fs::exists(dir->path / "preview" / png)) << png;
    }
    const run_result v = run_program({GFXVIEW_BIN, "--version"}, dir->path);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "gfxview (procgfx) " PROCGFX_VERSION "\n");
}

TEST(GfxviewWarnings, TheSameAsProcgfxGives)
{
    // A slot given twice, descriptor lines procgfx ignores, a descriptor
    // that serves no texture, and a PNG with translucent pixels: the report
    // lists procgfx's own warnings, in order.
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    const fs::path heapdir = dir / "dataorig/gfx/heap";
    // Gives slot 0 a second file beside terra.0.lbm, since the number between the first two dots
    // decides the slot.
    fs::copy_file(heapdir / "terra.1.lbm", heapdir / "terra.0.zz.lbm");
    write_text(heapdir / "aim.nfo", "s 0.5\nw wide\no 3\n");
    write_text(heapdir / "nobody.nfo", "w 3\n");
    picwrite_png_image glass;
    glass.w = 40;
    glass.h = 30;
    glass.color_type = 6;
    // Every third pixel, starting with the first, gets opacity 60 and the rest 255. The colour
    // stays the same kind in both, so a reader that dropped or blended the translucent pixels
    // would be caught at the end of the test.
    for (int i = 0; i < glass.w * glass.h; ++i)
        glass.samples.insert(glass.samples.end(), {(uint16_t)(i % 200), 90, 40, (uint16_t)(i % 3 ? 255 : 60)});
    fs::remove(heapdir / "explo.19.png");
    write_file(heapdir / "explo.19.png", picwrite_png(glass));
    const run_result built = run_program({PROCGFX_BIN}, dir.path);
    ASSERT_EQ(built.status, 0) << built.err;
    std::vector<std::string> want;
    std::istringstream err(built.err);
    for (std::string line; std::getline(err, line);) {
        // Only the text after the marker is kept. That is the part which the report repeats,
        // without the marker itself.
        const size_t at = line.find("warning: "); // after the progress text on its line
        if (at != std::string::npos)
            want.push_back(line.substr(at + 9));
    }
    // With no warnings on either side, the comparison below would hold for the wrong reason, so
    // the expected number is fixed first.
    ASSERT_EQ(want.size(), 5u) << built.err;

    const run_result r = run_program({GFXVIEW_BIN, dir.path.string()}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes bytes = read_file(dir / "preview/report.json");
    const std::string json(bytes.begin(), bytes.end());
    const size_t from = json.find("\"warnings\": ["), to = json.find("\n  ],", from);
    ASSERT_NE(to, std::string::npos);
    std::vector<std::string> got;
    const std::string list = json.substr(from, to - from);
    // Each warning stands on its own line, indented by four blanks, as a JSON string. The text is
    // taken with its escapes left in, so it equals procgfx's line only while the warnings contain
    // nothing that JSON must escape.
    const std::regex text("\n    \"((?:[^\"\\\\]|\\\\.)*)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), text), end; it != end; ++it)
        got.push_back((*it)[1]);
    EXPECT_EQ(got, want);
    // The printed report has to carry the same warnings, each on a line of its own behind two
    // blanks.
    for (const std::string &w : want)
        EXPECT_NE(r.out.find("  " + w + "\n"), std::string::npos) << w;
    EXPECT_EQ(r.out.find("STALE"), std::string::npos) << r.out;

    // sources.png keeps the translucent source's colours and opacity where
    // the heap holds its result, for the page's checkerboard.
    const picwrite_bytes png = read_file(dir / "preview/sources.png");
    // Decoded with libspng directly because opacity is wanted, and decode_png gives three channels
    // only. The reads of the picture go through rgba, so the context can be freed as soon as the
    // decoding is done.
    spng_ctx *ctx = spng_ctx_new(0);
    ASSERT_TRUE(ctx);
    size_t len = 0;
    spng_set_png_buffer(ctx, png.data(), png.size());
    ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len), 0);
    std::vector<uint8_t> rgba(len);
    ASSERT_EQ(spng_decode_image(ctx, rgba.data(), len, SPNG_FMT_RGBA8, 0), 0);
    spng_ctx_free(ctx);
    const picwrite_bytes tab = read_file(dir / "data/gfx/heap/tmaps.tab");
    const int x0 = tab_field(tab, 19, 8) % 256, y0 = tab_field(tab, 19, 8) / 256;
    ASSERT_EQ(tab_field(tab, 19, 2), glass.w);
    for (int i = 0; i < glass.w * glass.h; ++i) {
        // The glass texture is slot 19, found through the table. Pixel i of the source is column i
        // % 40 of row i / 40, and both are added to the texture's corner in a picture 256 wide
        // with four bytes a pixel.
        const uint8_t *p = &rgba[4 * ((size_t)256 * (y0 + i / glass.w) + x0 + i % glass.w)];
        // Red and opacity are compared, the two channels that change from pixel to pixel; green
        // and blue are constant in this source.
        ASSERT_EQ(p[0], glass.samples[4 * i]) << i;
        ASSERT_EQ(p[3], glass.samples[4 * i + 3]) << i;
    }
}

TEST(GfxviewStale, SourcesChangedAfterTheBuild)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    const fs::path heapdir = dir / "dataorig/gfx/heap";
    // A file replaced by a copy of another (MinGW's copy_file refuses to
    // overwrite, whatever the options say).
    auto replace = [](const fs::path &from, const fs::path &to) {
        fs::remove(to);
        fs::copy_file(from, to);
    };
    // Each change, the slots it makes stale, and what the report says of them.
    const struct {
        const char *what;
        std::function<void()> change;
        std::vector<int> slots;
        const char *says;
    } cases[] = {
        {"pixels", [&] { replace(heapdir / "terra.2.pbm", heapdir / "terra.3.pbm"); },
         {3}, "pixels of `dataorig/gfx/heap/terra.3.pbm' differ from the heap's"},
        {"size", [&] { replace(heapdir / "aim.51.pbm", heapdir / "explo.19.png"); },
         {19}, "`dataorig/gfx/heap/explo.19.png' is 32x48; the outputs hold"},
        {"descriptor", [&] { write_text(heapdir / "cannonhit.nfo", "o 15 16\n"); }, {40, 41, 42, 43},
         "anchor 15,16; tmaps.tab holds"},
        {"removed", [&] { fs::remove(heapdir / "sky.15.png"); }, {15}, "no file in `dataorig/gfx/heap' for the slot"},
        {"a later name takes the slot", [&] { fs::copy_file(heapdir / "terra.1.lbm", heapdir / "terra.4.zz.lbm"); },
         {4}, "terra.4.zz.lbm' differ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const run_result r = run_program({GFXVIEW_BIN, dir.path.string()}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("STALE: the outputs no longer match the sources; rerun procgfx:"), std::string::npos);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        const picwrite_bytes bytes = read_file(dir / "preview/report.json");
        const std::string json(bytes.begin(), bytes.end());
        EXPECT_NE(json.find("\"stale\": true,\n"), std::string::npos);
        // The slots come out in rising order because the map is sorted by number, so the lists in
        // the table above have to be written in rising order too.
        std::vector<int> stale;
        for (const auto &[slot, m] : json_slots(json))
            if (m.at("stale") == "true")
                stale.push_back(slot);
        EXPECT_EQ(stale, c.slots);
        for (int slot : c.slots)
            EXPECT_TRUE(report_rows(r.out)[slot].stale) << slot;
        // Built again, nothing is stale.
        ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, c.slots == std::vector<int>{15} ? 1 : 0);
        if (c.slots == std::vector<int>{15}) {
            write_file(heapdir / "sky.15.png", read_file(heapdir / "terra.0.lbm")); // any picture for the slot
            ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
        }
        const run_result again = run_program({GFXVIEW_BIN, dir.path.string()}, dir.path);
        EXPECT_EQ(again.out.find("STALE"), std::string::npos) << again.out;
    }
    // Outputs without their sources are shown, not called stale.
    {
        // Only the outputs are copied. Without dataorig there is nothing to compare them with, so
        // the run must succeed, say that the sources are not there, and still write the page.
        temp_dir bare;
        fs::copy(dir / "data", bare / "data", fs::copy_options::recursive);
        const run_result r = run_program({GFXVIEW_BIN, bare.path.string()}, bare.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("STALE"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("no sources: `dataorig/gfx/heap' is not in the tree"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(bare / "preview/index.html"));
    }
    // A changed master palette makes palette.dat stale.
    const fs::path pal = dir / "dataorig/gfx/misc/palette.lbm";
    pic_ptr p = pic_open_ptr(pal.string().c_str(), PICT_8BIT_CHUNKY, 0);
    ASSERT_TRUE(p);
    picwrite_image img;
    img.w = p->Width;
    img.h = p->Height;
    img.pixels.assign(p->Bitmap, p->Bitmap + (size_t)img.w * img.h);
    img.palette.assign(&p->Palette[0][0], &p->Palette[0][0] + 3 * 256);
    // Changes one bit of entry 200's red value. An exclusive or always gives another value,
    // whatever the colour was, so the palette is certain to differ from the one built into
    // palette.dat.
    img.palette[3 * 200] ^= 0x40;
    write_file(pal, picwrite_write(img, {}));
    const run_result r = run_program({GFXVIEW_BIN, dir.path.string()}, dir.path);
    EXPECT_NE(r.out.find("  palette: `dataorig/gfx/misc/palette.lbm' holds other colours than palette.dat's"),
              std::string::npos)
        << r.out;
}

TEST(GfxviewErrors, BadFilesGetClearMessages)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    EXPECT_EQ(run_program({GFXVIEW_BIN, "--help"}, dir.path).status, 0);
    const fs::path tab = dir / "data/gfx/heap/tmaps.tab", pal = dir / "data/gfx/misc/palette.dat";
    // The intact files are kept so that each fault can be undone before the next is tried.
    // Otherwise the message seen could come from an earlier fault.
    const picwrite_bytes good_tab = read_file(tab), good_pal = read_file(pal);

    // One byte short is enough: the size must match exactly.
    write_file(pal, picwrite_bytes(good_pal.begin(), good_pal.end() - 1));
    run_result r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `./data/gfx/misc/palette.dat' is 132098 bytes; a palette table file is 132099\n");
    write_file(pal, good_pal);

    picwrite_bytes far = good_tab;
    // Records are 36 bytes, so slot 5 starts at 180, and its field 8, the heap offset, at 212.
    // Byte 215 is the highest of that little-endian number, and 0x40 there puts the offset at 1
    // GiB or beyond.
    far[36 * 5 + 32 + 3] = 0x40; // slot 5's pixmap far below the heap
    write_file(tab, far);
    r = run_program({GFXVIEW_BIN, "."}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gfxview: `./data/gfx/heap/tmaps.tab': slot 5 (TMAP_TERRA_5) points outside the heap"),
              std::string::npos)
        << r.err;

    // A heap too tall to preview is refused, not attempted.
    const fs::path dat = dir / "data/gfx/heap/tmaps.dat";
    const picwrite_bytes good_dat = read_file(dat);
    write_file(tab, good_tab);
    // One row more than the limit: 65537 * 256 = 16777472 bytes. The table is intact again at this
    // point, so the height is the only thing wrong.
    fs::resize_file(dat, (uintmax_t)256 * 65537);
    r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds 65537 rows; previews are drawn for heaps of at most 65536 rows"), std::string::npos)
        << r.err;
    write_file(dat, good_dat);

    write_file(tab, picwrite_bytes(100, 0));
    r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tmaps.tab' is 100 bytes"), std::string::npos) << r.err;

    // The folder lies inside a good tree, which shows that gfxview looks only in the folder named
    // and does not search the ones above it.
    fs::create_directories(dir / "sub");
    r = run_program({GFXVIEW_BIN, "sub"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: not a procgfx data tree: `sub' has no data/gfx/misc/palette.dat (run procgfx first, or "
                     "name the tree)\n");
}

// Network shares and verbatim paths on Windows: a tree, its textures and
// convert's IN and OUT named as \\SERVER\SHARE\... and \\?\... work as their
// plain names do and print as given. The share is this machine's own drive
// share, \\localhost\C$ (under Wine the build's prefix serves the drives so).
TEST(GfxviewNames, NetworkSharesAndVerbatimPaths)
{
#ifndef _WIN32
    GTEST_SKIP() << "network share names are Windows'";
#else
    temp_dir dir;
    const std::string plain = path_utf8(fs::absolute(dir.path).make_preferred());
    ASSERT_EQ(plain[1], ':') << plain;
    const std::string share = "\\\\localhost\\" + plain.substr(0, 1) + "$" + plain.substr(2);
    ASSERT_TRUE(fs::is_directory(path_from_utf8(share))) << share << " is no share here";
    ASSERT_EQ(run_program({MKSAMPLE_BIN, "plain"}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir / "plain").status, 0);
    const picwrite_bytes sky = read_file(dir / "plain/dataorig/gfx/heap/sky.15.png");
    ASSERT_EQ(run_program({GFXVIEW_BIN, "convert", "plain\\dataorig\\gfx\\heap\\sky.15.png", "sky.tga"}, dir.path).status, 0);
    const struct {
        const char *what;
        std::string at; // the temporary folder named so
    } names[] = {{"share", share}, {"verbatim drive path", "\\\\?\\" + plain}, {"verbatim share", "\\\\?\\UNC" + share.substr(1)}};
    int n = 0;
    for (const auto &name : names) {
        SCOPED_TRACE(name.what);
        const std::string tree = name.at + "\\tree" + std::to_string(++n);
        run_result r = run_program({MKSAMPLE_BIN, tree}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "sample tree written to " + tree + "\n");
        const fs::path root = dir / ("tree" + std::to_string(n));
        EXPECT_TRUE(read_file(root / "dataorig/gfx/heap/sky.15.png") == sky);
        ASSERT_EQ(run_program({PROCGFX_BIN}, root).status, 0);
        r = run_program({GFXVIEW_BIN, tree}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("previews written to " + tree + "\\preview; open " + tree + "\\preview\\index.html"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(fs::exists(root / "preview/index.html"));
        const std::string in = tree + "\\dataorig\\gfx\\heap\\sky.15.png", out = tree + "\\sky.tga";
        r = run_program({GFXVIEW_BIN, "convert", in, out}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(root / "sky.tga") == read_file(dir / "sky.tga"));
        r = run_program({GFXVIEW_BIN, "convert", tree + "\\none.png", out}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "gfxview: `" + tree + "\\none.png' does not exist\n");
    }
#endif
}

TEST(GfxviewNames, AnyScriptWorksAndPrintsAsWritten)
{
    // A tree, a texture, its descriptor and convert's IN and OUT named in
    // Latin, Greek and CJK letters: every program finds them (the descriptor
    // too: the outputs are the plain sample's) and prints them as given.
    auto text = [](const char8_t *s) { return std::string(reinterpret_cast<const char *>(s)); };
    temp_dir dir;
    const std::string tree = text(u8"Bäume-δέντρα-木"), texture = text(u8"bäume-δέντρο-木");
    run_result r = run_program({MKSAMPLE_BIN, tree}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sample tree written to " + tree + "\n");
    // The name is turned into a path through path_from_utf8 and not by the path's own constructor,
    // which on Windows would read the bytes in the system's code page.
    const fs::path root = dir.path / path_from_utf8(tree), heap = root / "dataorig/gfx/heap";
    fs::rename(heap / "tree.16.png", heap / path_from_utf8(texture + ".16.png"));
    fs::rename(heap / "tree.nfo", heap / path_from_utf8(texture + ".nfo"));
    r = run_program({PROCGFX_BIN}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    // No warning means that the descriptor still found its texture after both were renamed. The
    // comparison with the plain tree then shows that its values were used.
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(run_program({MKSAMPLE_BIN, "plain"}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir / "plain").status, 0);
    for (const char *f : {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"})
        EXPECT_TRUE(read_file(root / f) == read_file(dir / "plain" / f)) << f;

    r = run_program({GFXVIEW_BIN, tree}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" " + texture + ".16.png "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("previews written to " + tree + "/preview; open " + tree + "/preview/index.html"),
              std::string::npos)
        << r.out;
#ifdef _WIN32
    // Backslashes as the user typed them.
    r = run_program({GFXVIEW_BIN, ".\\" + tree}, dir.path);
    EXPECT_NE(r.out.find("previews written to .\\" + tree + "\\preview; open .\\" + tree + "\\preview\\index.html"),
              std::string::npos)
        << r.out;
#endif

    const std::string in = tree + "/dataorig/gfx/heap/" + texture + ".16.png", out = text(u8"ωμέγα-漢字.lbm");
    r = run_program({GFXVIEW_BIN, "convert", in, out}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The folder's entries are compared as UTF-8 instead of asking whether the file exists. This
    // proves the name on disk, not just that the same conversion finds it again.
    std::set<std::u8string> names;
    for (const auto &e : fs::directory_iterator(dir.path))
        names.insert(e.path().filename().u8string());
    EXPECT_TRUE(names.count(u8"ωμέγα-漢字.lbm")) << out;
    r = run_program({GFXVIEW_BIN, "convert", "--palette", tree + "/dataorig/gfx/misc/palette.lbm", out, text(u8"café.png")},
                    dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path / fs::path(u8"café.png")));
    r = run_program({GFXVIEW_BIN, "convert", text(u8"ничего-無.lbm"), "x.png"}, dir.path);
    EXPECT_EQ(r.err, text(u8"gfxview: `ничего-無.lbm' does not exist\n"));
}

TEST(GfxviewUsage, NamesWhatItExpected)
{
    // A mistyped command, an unknown option, a folder that is no tree: each
    // says what gfxview took it for. -h, -V and their long forms print to
    // standard output with status 0.
    temp_dir dir;
    fs::create_directories(dir / "tree");
    struct usage_case {
        std::vector<std::string> args;
        int status;
        std::string err; // standard error's first line
    };
    const std::string tree_err = "gfxview: not a procgfx data tree: `";
    for (const usage_case &c : std::vector<usage_case>{
             {{}, 1, tree_err + ".' has no data/gfx/misc/palette.dat (run procgfx first, or name the tree)"},
             {{"tree"}, 1, tree_err + "tree' has no data/gfx/misc/palette.dat (run procgfx first, or name the tree)"},
             {{"no/such/tree"}, 1, tree_err + "no/such/tree' has no data/gfx/misc/palette.dat (run procgfx first, or name the tree)"},
             {{"conver"}, 2, "gfxview: unknown command `conver', and no folder of that name (gfxview --help lists the commands)"},
             {{"covnert", "a.png", "b.png"}, 2, "gfxview: unknown command `covnert' (gfxview --help lists the commands)"},
             {{"--verbose"}, 2, "gfxview: unknown option `--verbose' (gfxview --help lists them)"},
             {{"tree", "more"}, 2, "usage: gfxview [TREE]          write previews of TREE's procgfx outputs to TREE/preview/"},
             {{"convert", "--pallete", "p.lbm", "a.png", "b.png"}, 2,
              "gfxview: convert: unknown option `--pallete' (gfxview --help lists the options)"},
             {{"convert", "a.png", "b.png", "--dither"}, 2,
              "gfxview: convert: `--dither' needs a value (gfxview --help lists the options)"},
             {{"convert", "a.png"}, 2, "usage: gfxview [TREE]          write previews of TREE's procgfx outputs to TREE/preview/"},
         }) {
        std::vector<std::string> argv{GFXVIEW_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, c.status) << argv.back();
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        if (c.err.rfind("usage: ", 0) != 0) { // a line
            EXPECT_EQ(r.err, c.err + "\n");
        }
        EXPECT_EQ(r.out, "");
    }
    for (const char *v : {"-V", "--version"}) {
        const run_result r = run_program({GFXVIEW_BIN, v}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "gfxview (procgfx) " PROCGFX_VERSION "\n");
    }
    // --help lists every option the manual page gives; on Windows /?, /h
    // and /help (in any case) are --help too, and mksample writes no tree
    // for them.
    const run_result help = run_program({GFXVIEW_BIN, "-h"}, dir.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run_program({GFXVIEW_BIN, "--help"}, dir.path).out);
#ifdef _WIN32
    const std::string mksample_help = run_program({MKSAMPLE_BIN, "--help"}, dir.path).out;
    for (const char *h : {"/?", "/h", "/help", "/HELP"}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(help.out, run_program({GFXVIEW_BIN, h}, dir.path).out);
        const run_result m = run_program({MKSAMPLE_BIN, h}, dir.path);
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(m.out, mksample_help);
    }
    EXPECT_FALSE(fs::exists("\\help"));
#endif
    const picwrite_bytes man = read_file(fs::path(SOURCE_DIR) / "man/gfxview.1");
    const std::string page(man.begin(), man.end());
    const std::regex option(R"(\\-\\-([a-z][a-z0-9-]*))");
    int options = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), option); it != std::sregex_iterator(); ++it, ++options)
        EXPECT_NE(help.out.find("--" + (*it)[1].str()), std::string::npos) << "--help lacks --" << (*it)[1];
    EXPECT_GE(options, 3);
}

TEST(GfxviewErrors, FailuresEndInAMessageAndKeepThePreviousFiles)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);

    // A picture claiming more pixels than a conversion takes is refused from
    // its header: this one is nothing but its header.
    picwrite_png_image big;
    big.w = big.h = 20000, big.color_type = 0, big.depth = 1;
    big.samples.assign(1, 0);
    big.w = big.h = 1;
    picwrite_bytes head = picwrite_png(big);
    head.resize(33);
    for (int i = 0; i < 2; ++i) // IHDR's width and height, big-endian
        head[16 + 4 * i] = 0, head[17 + 4 * i] = 0, head[18 + 4 * i] = 0x4e, head[19 + 4 * i] = 0x20;
    write_file(dir / "big.png", head);
    run_result r = run_program({GFXVIEW_BIN, "convert", "big.png", "big.ppm"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `big.png' is 20000x20000 pixels; a conversion takes at most 134217728 (16384 x 8192)\n");
    EXPECT_FALSE(fs::exists(dir / "big.ppm"));

#ifndef _WIN32
    // A FIFO is refused at once, not waited on, as a conversion's source and
    // as a texture, which the report names as unreadable.
    ASSERT_EQ(mkfifo((dir / "pipe.lbm").string().c_str(), 0644), 0);
    r = run_program({GFXVIEW_BIN, "convert", "pipe.lbm", "out.png"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: couldn't open `pipe.lbm': a FIFO, not a regular file\n");
    const fs::path texture = dir / "dataorig/gfx/heap/bunker.12.lbm";
    ASSERT_TRUE(fs::exists(texture));
    const picwrite_bytes sky = read_file(texture);
    fs::remove(texture);
    ASSERT_EQ(mkfifo(texture.string().c_str(), 0644), 0);
    r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("TMAP_TERRA_BUNKER_ROOF +bunker\\.12\\.lbm +unreadable: a FIFO, not a regular file")))
        << r.out;
    fs::remove(texture);
    write_file(texture, sky);
#endif

#if defined(FAULTSHIM) && !defined(PROCGFX_TESTS_EMULATED)
    // A write that fails leaves every earlier preview as it was, and no
    // temporary file.
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    std::map<fs::path, picwrite_bytes> before;
    for (const auto &e : fs::directory_iterator(dir / "preview")) {
        write_text(e.path(), "old " + e.path().filename().string());
        before[e.path()] = read_file(e.path());
    }
    r = run_program({GFXVIEW_BIN}, dir.path, 0, "",
                    {"LD_PRELOAD=" FAULTSHIM, "FAULT_INJECT=write:5:3:preview/#", "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^gfxview: couldn't write `[^']*preview/[a-z-]+\\.png': Input/output error\n$")))
        << r.err;
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir / "preview")) {
        ++files;
        EXPECT_TRUE(before.count(e.path()) && read_file(e.path()) == before[e.path()]) << e.path();
    }
    EXPECT_EQ(files, before.size());
#endif

#if !defined(_WIN32) && !defined(PROCGFX_TESTS_EMULATED) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Memory running out is a message and status 1, not an abort: a small
    // 1-bit picture that unpacks to 8192 x 8192, converted under address
    // space limits.
    picwrite_png_image wide;
    wide.w = wide.h = 8192, wide.color_type = 0, wide.depth = 1;
    wide.samples.assign((size_t)8192 * 8192, 0);
    write_file(dir / "wide.png", picwrite_png(wide));
    // Short of the picture itself: refused. With room for the picture but
    // not for a copy of the 192 MiB file: written, from the pixels as they
    // stand.
    for (const char *kib : {"200000", "420000"}) {
        SCOPED_TRACE(kib);
        r = run_program({"/bin/sh", "-c",
                         std::string("ulimit -v ") + kib + "; exec " + GFXVIEW_BIN + " convert wide.png wide.ppm"},
                        dir.path);
        const bool room = kib[0] == '4';
        EXPECT_EQ(r.status, room ? 0 : 1) << r.err;
        EXPECT_EQ(r.err, room ? "" : "gfxview: `wide.png': out of memory\n");
        EXPECT_EQ(fs::exists(dir / "wide.ppm"), room);
        if (room) {
            EXPECT_EQ(fs::file_size(dir / "wide.ppm"), (uintmax_t)8192 * 8192 * 3 + 17);
        }
    }
#endif
}

// Threads the system will not start, and memory running out, end procgfx
// and gfxview with status 0 and the same outputs as a free run, or with
// status 1 and a message, never a signal: the sample tree under address
// space limits, first with thread stacks too large for any thread to start
// (the calling thread alone does the work), then ever tighter.
TEST(GfxviewErrors, ShortOfThreadsOrMemoryEndsInAMessage)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "limits the address space with ulimit -v, which sanitizers' shadow memory exceeds";
#else
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    const auto files_in = [](const fs::path &d) {
        std::map<std::string, picwrite_bytes> files;
        for (const auto &e : fs::recursive_directory_iterator(d))
            if (e.is_regular_file())
                files[fs::relative(e.path(), d).string()] = read_file(e.path());
        return files;
    };
    const std::vector<std::string> threads = {"PROCGFX_THREADS=4"};
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path, 0, "", threads).status, 0);
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    const auto data = files_in(dir / "data"), previews = files_in(dir / "preview");
    // The tightest limit leaves the programs just room to load (with ISA-L's
    // library among theirs).
    for (const char *limits : {"ulimit -s 1000000; ulimit -v 800000", "ulimit -v 60000", "ulimit -v 30000",
                               "ulimit -v 14000"}) {
        for (const bool view : {false, true}) {
            SCOPED_TRACE(std::string(limits) + (view ? ", gfxview" : ", procgfx"));
            const run_result r = run_program(
                {"/bin/sh", "-c", std::string(limits) + "; exec " + (view ? GFXVIEW_BIN : PROCGFX_BIN)}, dir.path, 0,
                "", threads);
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
            if (r.status == 1) {
                EXPECT_TRUE(std::regex_search(r.err, std::regex("^(gfxview: |fatal: |[a-z]+: ).+\n$"))) << r.err;
                EXPECT_NE(std::string(limits).find("-s"), 6u) << "no thread to be had still gets the work done";
            }
            // Done or not, the outputs are the free run's.
            EXPECT_TRUE(files_in(dir / "data") == data);
            EXPECT_TRUE(files_in(dir / "preview") == previews);
        }
    }
#endif
}

TEST(GfxviewErrors, PreviewsGoInPlaceAsOneSet)
{
#if defined(_WIN32) || !defined(FAULTSHIM) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "injects faults through the POSIX fault hook, and sets file attributes";
#else
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    // As before, the previews are overwritten with marker texts. Each row below starts from this
    // same set, because the row before it must have left every file as it was.
    std::map<fs::path, picwrite_bytes> before;
    for (const auto &e : fs::directory_iterator(dir / "preview")) {
        write_text(e.path(), "old " + e.path().filename().string());
        before[e.path()] = read_file(e.path());
    }
    auto expect_old_set = [&] {
        size_t files = 0;
        for (const auto &e : fs::directory_iterator(dir / "preview")) {
            ++files;
            EXPECT_TRUE(before.count(e.path()) && read_file(e.path()) == before[e.path()]) << e.path();
        }
        EXPECT_EQ(files, before.size());
    };
    // A late rename failing, or an append-only page: every preview, the page
    // and report.json stay as they were.
    struct row {
        const char *what, *injection, *err;
    } rows[] = {
        {"the eighth rename fails", "FAULT_INJECT=rename:5:1:preview/remap.png$",
         "^gfxview: couldn't replace `[^']*preview/remap\\.png': Input/output error\n$"},
        {"the last rename fails", "FAULT_INJECT=rename:28:1:preview/index.html$",
         "^gfxview: couldn't replace `[^']*preview/index\\.html': No space left on device\n$"},
        {"report.json append-only", "", "^gfxview: couldn't replace `[^']*preview/report\\.json': Operation not permitted\n$"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        const fs::path json = dir / "preview/report.json";
        // An empty injection marks the row that uses a file attribute in place of an injected
        // fault. An append-only file cannot be replaced by a rename, not even by root.
        const bool attr = !*w.injection;
        // Setting the attribute needs a privilege and a file system that knows it. Where it is
        // refused, the row is left out and the test goes on.
        if (attr && run_program({"chattr", "+a", json.string()}, dir.path).status != 0) {
            std::cout << "chattr +a is refused here; the append-only case is not run\n";
            continue;
        }
        const run_result r = run_program({GFXVIEW_BIN}, dir.path, 0, "",
                                         {"LD_PRELOAD=" FAULTSHIM, w.injection, "ASAN_OPTIONS=verify_asan_link_order=0"});
        // The attribute is taken off before anything is checked. While it is set the file cannot
        // be deleted, and the temporary folder could not be cleared away.
        if (attr)
            run_program({"chattr", "-a", json.string()}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(w.err))) << r.err;
        expect_old_set();
    }
#endif
}

TEST(GfxviewErrors, LostOutputAndUnreadableSourcesFailTheRun)
{
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    const picwrite_bytes pal = read_file(dir / "data/gfx/misc/palette.dat");
#if !defined(_WIN32) && !defined(PROCGFX_TESTS_EMULATED)
    // Standard output that cannot be written (through a shell, which would
    // start an emulated program without its emulator): status 1 and the
    // reason, and
    // (procgfx) the outputs as they were, (gfxview) no previews.
    write_text(dir / "data/gfx/misc/palette.dat", "old");
    for (const char *program : {PROCGFX_BIN, GFXVIEW_BIN}) {
        SCOPED_TRACE(program);
        const run_result r = run_program({"/bin/sh", "-c", std::string("exec ") + program + " > /dev/full"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^(fatal|gfxview): couldn't write standard output: No space left on device\n$")))
            << r.err;
        EXPECT_TRUE(!fs::exists(dir / "preview") || fs::is_empty(dir / "preview"));
        if (program == std::string(PROCGFX_BIN)) {
            EXPECT_EQ(read_file(dir / "data/gfx/misc/palette.dat"), picwrite_bytes({'o', 'l', 'd'}));
        }
        write_file(dir / "data/gfx/misc/palette.dat", pal);
    }
#endif
#if defined(FAULTSHIM) && !defined(PROCGFX_TESTS_EMULATED)
    // A source the system fails to read is this run's failure, not a stale
    // build: a texture and a descriptor.
    for (const char *file : {"dataorig/gfx/heap/bunker.12.lbm", "dataorig/gfx/heap/tree.nfo"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(dir / file));
        const run_result r = run_program({GFXVIEW_BIN}, dir.path, 0, "",
                                         {"LD_PRELOAD=" FAULTSHIM, std::string("FAULT_INJECT=read:5:0:") + file + "$",
                                          "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("gfxview: couldn't read `") + file + "': Input/output error\n");
        EXPECT_EQ(r.out.find("STALE"), std::string::npos);
    }
    // The same for the master palette and the heap's listing: status 1 and
    // the reason, the previews as they were.
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    const picwrite_bytes page = read_file(dir / "preview/index.html"), heap_png = read_file(dir / "preview/heap.png");
    write_text(dir / "preview/index.html", "old page");
    struct row {
        const char *injection, *err;
    } rows[] = {
        {"FAULT_INJECT=read:5:0:dataorig/gfx/misc/palette.lbm$",
         "gfxview: couldn't read `dataorig/gfx/misc/palette.lbm': Input/output error\n"},
        {"FAULT_INJECT=open:13:0:dataorig/gfx/misc/palette.lbm$",
         "gfxview: couldn't open `dataorig/gfx/misc/palette.lbm': Permission denied\n"},
        {"FAULT_INJECT=readdir:5:2:dataorig/gfx/heap$", "gfxview: couldn't list `dataorig/gfx/heap': Input/output error\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.injection);
        const run_result r = run_program({GFXVIEW_BIN}, dir.path, 0, "",
                                         {"LD_PRELOAD=" FAULTSHIM, w.injection, "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out.find("STALE"), std::string::npos);
        EXPECT_EQ(read_file(dir / "preview/index.html"), picwrite_bytes({'o', 'l', 'd', ' ', 'p', 'a', 'g', 'e'}));
        EXPECT_TRUE(read_file(dir / "preview/heap.png") == heap_png);
    }
    write_file(dir / "preview/index.html", page);
#endif
    // A commit procgfx did not finish: said so, not taken for stale sources;
    // procgfx's next run completes it, and gfxview then shows the tree.
    // The journal names a new tmaps.tab still under its temporary name,
    // relative to the journal's directory.
    fs::copy_file(dir / "data/gfx/heap/tmaps.tab", dir / "data/gfx/heap/tmaps.tab.1.0.tmp");
    auto field = [](const std::string &f) { return std::to_string(f.size()) + " " + f + "\n"; };
    write_text(dir / "data/gfx/misc/palette.dat.commit",
               "commit forward\n" + field("../heap/tmaps.tab") + field("../heap/tmaps.tab.1.0.tmp") + field(""));
    run_result r = run_program({GFXVIEW_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `./data/gfx/misc/palette.dat': procgfx was interrupted while putting its outputs in "
                     "place; rerun procgfx to complete them\n");
    r = run_program({PROCGFX_BIN}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: `data/gfx/misc/palette.dat': an interrupted run's outputs are now all in place\n");
    EXPECT_FALSE(fs::exists(dir / "data/gfx/misc/palette.dat.commit"));
    EXPECT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
}

TEST(GfxviewErrors, ReadsTheOutputsBetweenCommits)
{
    // While procgfx commits (its lock on the palette's directory held, as
    // this test takes it), the files on the disk may be of two runs: here
    // the heap is cut to one row. gfxview waits for the commit to end and
    // draws the whole set, the same previews as a run on the quiet tree.
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    std::map<fs::path, picwrite_bytes> quiet;
    for (const auto &e : fs::directory_iterator(dir / "preview"))
        if (e.path().extension() == ".png")
            quiet[e.path()] = read_file(e.path());
    fs::remove_all(dir / "preview");
    const fs::path dat = dir / "data/gfx/heap/tmaps.dat";
    const picwrite_bytes heap = read_file(dat);
    run_result r;
    // The commit's journal is there too, naming a new heap not yet in
    // place: a commit under way, not an interrupted one.
    const fs::path journal = dir / "data/gfx/misc/palette.dat.commit", tmp = dir / "data/gfx/heap/tmaps.dat.1.0.tmp";
    auto field = [](const std::string &f) { return std::to_string(f.size()) + " " + f + "\n"; };
    std::optional<ofs_lock> lock(std::in_place);
    ASSERT_TRUE(ofs_lock_take(&*lock, (dir / "data/gfx/misc/palette.dat").string(), false, 0));
    write_file(dat, picwrite_bytes(heap.begin(), heap.begin() + 256));
    write_file(tmp, heap);
    write_text(journal, "commit forward\n" + field("../heap/tmaps.dat") + field("../heap/tmaps.dat.1.0.tmp") + field(""));
    std::thread viewer([&] { r = run_program({GFXVIEW_BIN}, dir.path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::rename(tmp, dat);
    fs::remove(journal);
    lock.reset(); // the commit ends
    viewer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto &[path, bytes] : quiet)
        EXPECT_TRUE(read_file(path) == bytes) << path;
    // A commit that holds the lock past gfxview's wait (5 seconds): it says
    // so and draws nothing.
    fs::remove_all(dir / "preview");
    lock.emplace();
    ASSERT_TRUE(ofs_lock_take(&*lock, (dir / "data/gfx/misc/palette.dat").string(), false, 0));
    r = run_program({GFXVIEW_BIN}, dir.path);
    lock.reset();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gfxview: `./data/gfx/misc/palette.dat': procgfx is writing; try again\n");
    EXPECT_FALSE(fs::exists(dir / "preview/heap.png"));
}

TEST(GfxviewErrors, ManyRunsAtOnceLeaveOneWholeSet)
{
    // Four gfxview runs at once on one tree: their commits take turns (a
    // named mutex on Windows, flock elsewhere), so each succeeds and nothing
    // of any of them is left beside the previews.
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    ASSERT_EQ(run_program({PROCGFX_BIN}, dir.path).status, 0);
    ASSERT_EQ(run_program({GFXVIEW_BIN}, dir.path).status, 0);
    const picwrite_bytes heap_png = read_file(dir / "preview/heap.png");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<run_result> results(4);
        std::vector<std::thread> runs;
        for (run_result &r : results)
            runs.emplace_back([&] { r = run_program({GFXVIEW_BIN}, dir.path); });
        for (std::thread &t : runs)
            t.join();
        for (const run_result &r : results) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
        for (const auto &e : fs::directory_iterator(dir / "preview")) {
            const std::string ext = e.path().extension().string();
            EXPECT_TRUE(ext != ".tmp" && ext != ".old" && ext != ".commit") << e.path();
        }
        EXPECT_TRUE(read_file(dir / "preview/heap.png") == heap_png);
    }
}

TEST(GfxviewErrors, InterruptedCallsAreTriedAgain)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "injects EINTR through strace, on Linux";
#else
    temp_dir probe;
    // Being installed is not enough, since tracing may be forbidden, as in some containers. A
    // trial run on a command that does nothing finds out.
    if (run_program({"/bin/sh", "-c", "strace -qq -o /dev/null true"}, probe.path).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    // Each kind of call the programs make on files fails with EINTR the first
    // three times (as a signal would interrupt it): both runs end as an
    // uninterrupted run does, with the same outputs, previews and messages.
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    // The reference runs follow the order of real use, because gfxview needs procgfx's outputs.
    // Their text and files are what each interrupted run must reproduce.
    const run_result plain_build = run_program({PROCGFX_BIN}, dir.path);
    const run_result plain_view = run_program({GFXVIEW_BIN}, dir.path);
    ASSERT_EQ(plain_view.status, 0);
    // Takes a snapshot of names and contents in the three folders that the programs write to. A
    // leftover temporary file is an additional name and makes the comparison fail.
    auto files = [&] {
        std::map<std::string, picwrite_bytes> all;
        for (const char *d : {"data/gfx/misc", "data/gfx/heap", "preview"})
            for (const auto &e : fs::directory_iterator(dir / d))
                all[e.path().string()] = read_file(e.path());
        return all;
    };
    const auto before = files();
    // The calls the program loader makes too are counted on the tree's files
    // and directories only (the loader gives up on an EINTR).
    const std::set<std::string> loader = {"openat", "read", "newfstatat", "fstat"};
    for (const char *call : {"openat", "read", "newfstatat", "fstat", "write", "fchmod", "linkat", "getdents64", "rename",
                             "fsync", "flock", "unlink", "ioctl", "mkdir", "faccessat2", "fallocate"}) {
        SCOPED_TRACE(call);
        for (const char *program : {PROCGFX_BIN, GFXVIEW_BIN}) {
            std::vector<std::string> argv = {"strace", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
                                             std::string("inject=") + call + ":error=EINTR:when=1..3"};
            if (loader.count(call)) {
                // The -P options limit the tracing, and with it the faults, to calls on the listed
                // paths. Each file is given both absolute and relative to the tree, as the
                // programs run inside the tree and use relative names.
                argv.insert(argv.end(), {"-P", ".", "-P", dir.path.string()});
                for (const auto &e : fs::recursive_directory_iterator(dir.path))
                    for (const fs::path &p : {e.path(), fs::relative(e.path(), dir.path)})
                        argv.insert(argv.end(), {"-P", p.string()});
            }
            argv.push_back(program);
            // The leak check of AddressSanitizer does not work in a process that is being traced,
            // so it is switched off for these runs.
            const run_result r = run_program(argv, dir.path, 0, "", {"ASAN_OPTIONS=detect_leaks=0"});
            const run_result &plain = program == std::string(PROCGFX_BIN) ? plain_build : plain_view;
            EXPECT_EQ(r.status, 0) << program << ": " << r.err;
            EXPECT_EQ(r.out, plain.out) << program;
            std::string err; // without strace's own notes
            std::istringstream lines(r.err);
            // strace writes its own remarks to the same standard error. Lines that begin with its
            // name are dropped before the text is compared with the plain run's.
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("strace: ", 0) != 0)
                    err += line + "\n";
            EXPECT_EQ(err, plain.err) << program;
        }
        // Compared once after both programs have run with this call interrupted, so the outputs
        // and the previews are covered together.
        EXPECT_TRUE(files() == before);
    }
#endif
}

TEST(GfxviewWild, OldArtBecomesATexture)
{
    // An ILBM of 5 planes, as old art is: procgfx refuses it as a texture and
    // says how to widen it; gfxview convert writes 8 planes, which procgfx
    // takes, and the heap then holds the master entries nearest to the
    // colours ilbmtoppm shows for the old file.
    const std::string ppmtoilbm = find_program("ppmtoilbm"), ilbmtoppm = find_program("ilbmtoppm");
    if (ppmtoilbm.empty() || ilbmtoppm.empty())
        GTEST_SKIP() << "netpbm is not installed (apt-get install netpbm)";
    temp_dir dir;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
    const fs::path heap = dir / "dataorig/gfx/heap";
    std::string name;
    // The texture of slot 30 is looked up by its number, whatever the sample calls it. It must go,
    // because a second file for the slot would hide which one procgfx took.
    for (const auto &e : fs::directory_iterator(heap))
        if (e.path().filename().string().find(".30.") != std::string::npos)
            name = e.path().filename().string();
    ASSERT_FALSE(name.empty());
    fs::remove(heap / name);

    // 32 colours are what 5 planes can index. The PPM is put together by hand, with each index
    // replaced by its colour, because ppmtoilbm takes true colour and builds a colour map of its
    // own.
    const picwrite_image img = random_image(23, 11, 32, 30);
    picwrite_bytes ppm = {'P', '6', '\n', '2', '3', ' ', '1', '1', '\n', '2', '5', '5', '\n'};
    for (uint8_t v : img.pixels)
        ppm.insert(ppm.end(), img.palette.begin() + 3 * v, img.palette.begin() + 3 * v + 3);
    write_file(dir / "old.ppm", ppm);
    const run_result made = run_program({ppmtoilbm, "-fixplanes", "5", "old.ppm"}, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    write_file(dir / "old.lbm", picwrite_bytes(made.out.begin(), made.out.end()));
    // The FORM header takes 12 bytes and the chunk header 8, so BMHD's data starts at 20, and
    // nPlanes is byte 8 of it. This makes sure that the file really has the old form before
    // procgfx is asked to refuse it.
    ASSERT_EQ(made.out[20 + 8], 5); // nPlanes, in the BMHD after the FORM header
    const run_result shown = run_program({ilbmtoppm, "old.lbm"}, dir.path);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The expected colours are those another program reads from the old file, and not those of
    // img, which have been through ppmtoilbm.
    const ppm_image want = parse_pnm(shown.out);
    ASSERT_EQ(want.w, 23);

    fs::copy_file(dir / "old.lbm", heap / "old.30.lbm");
    run_result r = run_program({PROCGFX_BIN}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("texture: `dataorig/gfx/heap/old.30.lbm': ILBM with 5 planes; 8 are needed (`gfxview "
                         "convert dataorig/gfx/heap/old.30.lbm NEW.lbm' writes 8 planes); fatal: "),
              std::string::npos)
        << r.err;

    fs::remove(heap / "old.30.lbm");
    r = run_program({GFXVIEW_BIN, "convert", "old.lbm", (heap / "new.30.lbm").string()}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program({PROCGFX_BIN}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes pal = read_file(dir / "data/gfx/misc/palette.dat"), dat = read_file(dir / "data/gfx/heap/tmaps.dat"),
                     tab = read_file(dir / "data/gfx/heap/tmaps.tab");
    const uint8_t *master = &pal[65536];
    ASSERT_EQ(tab_field(tab, 30, 2), 23);
    ASSERT_EQ(tab_field(tab, 30, 3), 11);
    // The texture's rows lie 256 bytes apart in the heap, not 23, so a step down adds 256 to the
    // offset.
    const int32_t at = tab_field(tab, 30, 8);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 23; ++x) {
            const uint8_t *c = &want.rgb[3 * ((size_t)y * 23 + x)];
            ASSERT_EQ(dat[(size_t)at + 256 * y + x], brute_nearest(c[0], c[1], c[2], master, 256))
                << "pixel " << x << "," << y;
        }
}

TEST(GfxviewWild, ConvertsEveryCommonForm)
{
    // A hold-and-modify ILBM and a run-length coded 32-bit TGA stored right
    // to left, each converted to PPM with the colours pic_open_any gives.
    temp_dir dir;
    picwrite_bytes ham = picwrite_chunk("BMHD", picwrite_bmhd(4, 1, 6, 0, 0));
    picwrite_append(ham, picwrite_chunk("CAMG", {0, 0, 0x08, 0}));
    picwrite_append(ham, picwrite_chunk("CMAP", {10, 20, 30, 40, 50, 60}));
    // In hold-and-modify, the upper two bits choose: 0 takes a palette entry; 1, 2 and 3 replace
    // the upper half of blue, red or green. 0x01 is entry 1, 40,50,60. 0x1F puts 15 into blue,
    // 0x2A puts 10 into red and 0x35 puts 5 into green, each keeping the other channels and the
    // lower four bits of its own.
    picwrite_append(ham, picwrite_chunk("BODY", picwrite_planes({0x01, 0x1F, 0x2A, 0x35}, 4, 1, 6)));
    write_file(dir / "ham.lbm", picwrite_form("ILBM", ham));
    // Type 10 is run-length coded true colour, and descriptor 0x18 means 8 bits of alpha and
    // columns stored from right to left. The first packet byte, 1, announces two literal pixels as
    // blue, green, red, alpha. Reversed, the second comes first: 5,6,7 is red 7, green 6, blue 5.
    picwrite_bytes tga = picwrite_tga_header({.type = 10, .w = 2, .h = 1, .bits = 32, .descriptor = 0x18});
    picwrite_append(tga, {1, 1, 2, 3, 4, 5, 6, 7, 255, 8});
    write_file(dir / "sprite.tga", tga);
    const struct {
        const char *file;
        picwrite_bytes rgb;
    } rows[] = {
        {"ham.lbm", {40, 50, 60, 40, 50, 0xF0 | (60 & 15), 0xA0 | (40 & 15), 50, 0xFC, 0xA8, 0x52, 0xFC}},
        {"sprite.tga", {7, 6, 5, 3, 2, 1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        const run_result c = run_program({GFXVIEW_BIN, "convert", r.file, "out.ppm"}, dir.path);
        ASSERT_EQ(c.status, 0) << c.err;
        const picwrite_bytes out = read_file(dir / "out.ppm");
        const ppm_image p = parse_pnm(std::string(out.begin(), out.end()));
        EXPECT_EQ(p.rgb, r.rgb);
    }
    // --palette takes its palette from a colour-mapped TGA too: black and
    // white, each HAM pixel to the nearer (the first two are darker).
    picwrite_bytes pal = picwrite_tga_header({.type = 1, .w = 1, .h = 1, .bits = 8, .map_length = 2});
    // Two map entries of three bytes, black and white, and then the single pixel's index. Only the
    // map is used.
    picwrite_append(pal, {0, 0, 0, 255, 255, 255, 0});
    write_file(dir / "bw.tga", pal);
    const run_result c = run_program({GFXVIEW_BIN, "convert", "--palette", "bw.tga", "ham.lbm", "bw.ppm"}, dir.path);
    ASSERT_EQ(c.status, 0) << c.err;
    const picwrite_bytes out = read_file(dir / "bw.ppm");
    // The second pixel, 40,50,252, has a squared distance of 67604 to black and 88259 to white, so
    // it turns black. The third, 168,50,252, has 94228 and 49603, so it turns white.
    EXPECT_EQ(parse_pnm(std::string(out.begin(), out.end())).rgb,
              (picwrite_bytes{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST(GfxviewConvert, PlainConversionKeepsAlpha)
{
    // Without --palette the source's opacity reaches a PNG (indexed with
    // tRNS for an indexed source, RGBA otherwise), as Pillow reads it back;
    // ILBM keeps a transparent index; where the output holds none, a warning
    // says it is dropped.
#ifdef _WIN32
    GTEST_SKIP() << "Pillow runs on the host";
#endif
    if (run_program({"/usr/bin/python3", "-c", "import PIL"}, ".").status != 0)
        GTEST_SKIP() << "Pillow is not installed (apt-get install python3-pil)";
    temp_dir dir;
    const int w = 4, h = 2;
    picwrite_bytes rgba, bgra;
    for (int i = 0; i < w * h; ++i) {
        const uint8_t a = (uint8_t)(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : 90);
        rgba.insert(rgba.end(), {(uint8_t)(i * 30), (uint8_t)(200 - i), 7, a});
        bgra.insert(bgra.end(), {7, (uint8_t)(200 - i), (uint8_t)(i * 30), a});
    }
    picwrite_png_image trns;
    trns.w = w, trns.h = h, trns.color_type = 3;
    trns.samples = {0, 1, 2, 0, 1, 2, 2, 0};
    trns.palette = {1, 2, 3, 40, 50, 60, 70, 80, 90};
    trns.alpha = {255, 0};
    picwrite_bytes tga = picwrite_tga_header({.w = w, .h = h, .bits = 32, .descriptor = 0x28});
    tga.insert(tga.end(), bgra.begin(), bgra.end());
    const struct {
        const char *name;
        picwrite_bytes file;
        const char *mode; // of the PNG written, as Pillow opens it
        int translucent;
    } sources[] = {
        {"rgba.png", picwrite_png_rgba(w, h, rgba.data()), "RGBA", 5},
        {"trns.png", picwrite_png(trns), "P", 2},
        {"sprite.gif", picwrite_gif(w, h, true, 0, 0, w, h, 2, {0, 1, 2, 3, 3, 2, 1, 0}), "P", 2},
        {"sprite.tga", tga, "RGBA", 5},
        // Masks red 0xff0000, green 0xff00, blue 0xff, alpha 0xff000000;
        // rows bottom first.
        {"sprite.bmp", picwrite_bmp(w, -h, 32, 3, {}, bgra, 56,
                                    {0, 0, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0xff}),
         "RGBA", 5},
    };
    const std::string pillow =
        "import sys; from PIL import Image; i = Image.open(sys.argv[1]); print(i.mode); "
        "open(sys.argv[2], 'wb').write(i.convert('RGBA').tobytes())";
    for (const auto &s : sources) {
        SCOPED_TRACE(s.name);
        write_file(dir / s.name, s.file);
        pic_ptr src(pic_read_any_memory(s.file.data(), s.file.size(), PIC_KEEP_ALPHA));
        ASSERT_TRUE(src && src->Alpha);
        ASSERT_EQ(pic_convert(src.get(), PICT_24BIT), 0);
        picwrite_bytes want;
        for (int i = 0; i < w * h; ++i) {
            want.insert(want.end(), src->Bitmap + 3 * i, src->Bitmap + 3 * i + 3);
            want.push_back(src->Alpha[i]);
        }
        run_result r = run_program({GFXVIEW_BIN, "convert", s.name, "out.png"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = run_program({"/usr/bin/python3", "-c", pillow, "out.png", "out.rgba"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(s.mode) + "\n");
        EXPECT_TRUE(read_file(dir / "out.rgba") == want);

        r = run_program({GFXVIEW_BIN, "convert", s.name, "out.ppm"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "gfxview: warning: `" + std::string(s.name) + "' has " + std::to_string(s.translucent) +
                             " pixels that are not fully opaque; `out.ppm' keeps no opacity (PPM): they are written "
                             "opaque\n");
        // ILBM: a transparent index kept (masking 2), other opacity dropped.
        r = run_program({GFXVIEW_BIN, "convert", s.name, "out.lbm"}, dir.path);
        EXPECT_EQ(r.status, 0);
        const bool one_clear = std::string(s.mode) == "P"; // entries clear or opaque
        if (one_clear) {
            EXPECT_EQ(r.err, "");
            const picwrite_bytes lbm = read_file(dir / "out.lbm");
            pic_ptr back(pic_read_any_memory(lbm.data(), lbm.size(), PIC_KEEP_ALPHA));
            ASSERT_TRUE(back && back->Alpha);
            EXPECT_TRUE(std::equal(back->Alpha, back->Alpha + w * h, src->Alpha));
        } else {
            EXPECT_NE(r.err.find("; `out.lbm' keeps one transparent colour at most (IFF): they are written opaque\n"),
                      std::string::npos) << r.err;
        }
    }
}
