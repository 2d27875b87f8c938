// The PNG reader against netpbm: files that pnmtopng writes, in every colour
// type, depth and interlace, decode to what pngtopam makes of them; hostile
// files fail cleanly.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>

#include "testutil.h"

#include <zlib.h>

namespace {

// A PGM (channels 1) or PPM (3) of the given maxval, samples row by row.
picwrite_bytes pnm(int w, int h, int channels, int maxval, const std::vector<int> &samples)
{
    const std::string head = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                             std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    picwrite_bytes out(head.begin(), head.end());
    for (int v : samples) {
        if (maxval > 255)
            out.push_back((uint8_t)(v >> 8));
        out.push_back((uint8_t)v);
    }
    return out;
}

// The 8-bit RGB a reference decode stands for: 16-bit samples by their high
// byte, low-depth grey scaled to 0 to 255.
picwrite_bytes as_rgb8(const pnm_image &p)
{
    picwrite_bytes out;
    for (size_t i = 0; i < p.samples.size() / p.channels; ++i)
        for (int c = 0; c < 3; ++c) {
            const int v = p.samples[i * p.channels + (p.channels == 3 ? c : 0)];
            out.push_back((uint8_t)(p.maxval == 65535 ? v >> 8 : v * 255 / p.maxval));
        }
    return out;
}

// A palette of 256 random entries for mapping pictures to.
std::vector<pic_rgb_t> random_palette(std::mt19937 &rng)
{
    std::vector<pic_rgb_t> pal(256);
    for (pic_rgb_t &e : pal)
        for (uint8_t &c : e)
            c = (uint8_t)rng();
    return pal;
}

// A file straight to the palette's nearest entries, against reading it whole
// as 24-bit and remapping: the same indices and colour map, or both fail.
void expect_nearest_as_remap(const picwrite_bytes &file, const std::vector<pic_rgb_t> &pal)
{
    pic_rgb_table_ptr table(pic_rgb_table_new(pal.data(), 256));
    ASSERT_TRUE(table);
    const pic_ptr direct(pic_read_nearest_memory(file.data(), file.size(), table.get()));
    pic_ptr whole = read_picture(file, PICT_24BIT);
    ASSERT_EQ((bool)direct, (bool)whole);
    if (!whole)
        return;
    ASSERT_EQ(pic_remap_24bit(whole.get(), pal.data()), 0);
    ASSERT_EQ(direct->Type, PICT_8BIT_CHUNKY);
    ASSERT_EQ(direct->Width, whole->Width);
    ASSERT_EQ(direct->Height, whole->Height);
    ASSERT_EQ(direct->PaletteEntries, 256);
    const size_t n = (size_t)whole->Width * whole->Height;
    EXPECT_TRUE(std::equal(direct->Bitmap, direct->Bitmap + n, whole->Bitmap));
    EXPECT_EQ(std::memcmp(direct->Palette, pal.data(), 3 * 256), 0);
}

class Png : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (find_program("pnmtopng").empty() || find_program("pngtopam").empty())
            GTEST_SKIP() << "netpbm is not installed (apt-get install netpbm)";
    }
    // pnmtopng's file for a picture, with the given options.
    picwrite_bytes encode(const picwrite_bytes &image, const std::string &options)
    {
        write_file(dir / "in.pnm", image);
        const run_result r = run_program({"/bin/sh", "-c", "pnmtopng " + options + " in.pnm"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        return picwrite_bytes(r.out.begin(), r.out.end());
    }
    pnm_image reference(const picwrite_bytes &png)
    {
        write_file(dir / "ref.png", png);
        const run_result r = run_program({"/bin/sh", "-c", "pngtopam ref.png"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_pnm(r.out);
    }
    temp_dir dir;
};

} // namespace

TEST_F(Png, EveryColourTypeDepthAndInterlaceDecodesAsNetpbm)
{
    std::mt19937 rng(21);
    const int w = 13, h = 7, n = w * h;
    auto samples = [&](int count, int maxval) {
        std::vector<int> v((size_t)count);
        for (int &x : v)
            x = (int)(rng() % (unsigned)(maxval + 1));
        return v;
    };
    // Pixels drawn from `colors` random colours, so that pnmtopng may pick a palette.
    auto few_colours = [&](int colors) {
        std::vector<int> pal = samples(3 * colors, 255), v;
        for (int i = 0; i < n; ++i) {
            const int k = (int)(rng() % (unsigned)colors);
            v.insert(v.end(), pal.begin() + 3 * k, pal.begin() + 3 * k + 3);
        }
        return v;
    };
    const std::vector<int> mask = samples(n, 255);
    const std::vector<pic_rgb_t> pal = random_palette(rng);
    write_file(dir / "alpha.pgm", pnm(w, h, 1, 255, mask));
    int translucent = 0;
    for (int a : mask)
        translucent += a != 255;

    struct row {
        const char *what;
        picwrite_bytes image;
        std::string options;
        int color_type, depth;
        bool chunky;
        int translucent; // -1: not checked
    } rows[] = {
        {"grey 1-bit", pnm(w, h, 1, 1, samples(n, 1)), "", 0, 1, true, 0},
        {"grey 2-bit", pnm(w, h, 1, 3, samples(n, 3)), "", 0, 2, true, 0},
        {"grey 4-bit", pnm(w, h, 1, 15, samples(n, 15)), "", 0, 4, true, 0},
        {"grey 8-bit", pnm(w, h, 1, 255, samples(n, 255)), "", 0, 8, true, 0},
        {"grey 16-bit", pnm(w, h, 1, 65535, samples(n, 65535)), "", 0, 16, false, 0},
        {"indexed 1-bit", pnm(w, h, 3, 255, few_colours(2)), "", 3, 1, true, 0},
        {"indexed 2-bit", pnm(w, h, 3, 255, few_colours(4)), "", 3, 2, true, 0},
        {"indexed 4-bit", pnm(w, h, 3, 255, few_colours(16)), "", 3, 4, true, 0},
        {"indexed 8-bit", pnm(w, h, 3, 255, few_colours(90)), "", 3, 8, true, 0},
        {"RGB 8-bit", pnm(w, h, 3, 255, samples(3 * n, 255)), "-force", 2, 8, false, 0},
        {"RGB 16-bit", pnm(w, h, 3, 65535, samples(3 * n, 65535)), "", 2, 16, false, 0},
        {"grey and alpha 8-bit", pnm(w, h, 1, 255, samples(n, 255)), "-force -alpha=alpha.pgm", 4, 8, false,
         translucent},
        {"RGBA 8-bit", pnm(w, h, 3, 255, samples(3 * n, 255)), "-force -alpha=alpha.pgm", 6, 8, false, translucent},
        {"indexed with tRNS", pnm(w, h, 3, 255, few_colours(5)), "-alpha=alpha.pgm", 3, -1, true, translucent},
    };
    for (const row &r : rows)
        for (bool interlace : {false, true}) {
            SCOPED_TRACE(::testing::Message() << r.what << (interlace ? " interlaced" : ""));
            const picwrite_bytes png = encode(r.image, r.options + (interlace ? " -interlace" : ""));
            ASSERT_GT(png.size(), 33u);
            EXPECT_EQ(png[25], r.color_type);
            if (r.depth > 0) {
                EXPECT_EQ(png[24], r.depth);
            }
            EXPECT_EQ(png[28], interlace ? 1 : 0);

            pic_ptr native = read_picture(png, PICT_8BIT_CHUNKY);
            EXPECT_EQ((bool)native, r.chunky);
            if (native) {
                EXPECT_EQ(native->Type, PICT_8BIT_CHUNKY);
                EXPECT_GT(native->PaletteEntries, 0);
                if (r.color_type == 0) {
                    EXPECT_EQ(native->PaletteEntries, 1 << r.depth);
                }
            }
            pic_ptr rgb = read_picture(png, PICT_24BIT);
            ASSERT_TRUE(rgb);
            EXPECT_EQ(rgb->Type, PICT_24BIT);
            ASSERT_EQ(rgb->Width, w);
            ASSERT_EQ(rgb->Height, h);
            const pnm_image theirs = reference(png);
            EXPECT_TRUE(picwrite_bytes(rgb->Bitmap, rgb->Bitmap + 3 * n) == as_rgb8(theirs));
            if (r.translucent >= 0) {
                EXPECT_EQ(rgb->TranslucentPixels, r.translucent);
            }
            expect_nearest_as_remap(png, pal);
        }
}

TEST_F(Png, HostileFilesFail)
{
    std::mt19937 rng(5);
    std::vector<int> px(3 * 20 * 10);
    for (int &v : px)
        v = (int)(rng() % 256);
    const picwrite_bytes good = encode(pnm(20, 10, 3, 255, px), "-force");
    ASSERT_TRUE(read_picture(good, PICT_24BIT));
    ASSERT_TRUE(read_picture(good, PICT_8BIT_CHUNKY) == nullptr); // true colour has no chunky form

    // Every truncation fails; none crashes.
    for (size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        const picwrite_bytes cut(good.begin(), good.begin() + (long)len);
        EXPECT_FALSE(read_picture(cut, PICT_24BIT));
        pic_rgb_table_ptr table(pic_rgb_table_new(random_palette(rng).data(), 256));
        EXPECT_FALSE(pic_ptr(pic_read_nearest_memory(cut.data(), cut.size(), table.get())));
    }

    const picwrite_bytes sig(good.begin(), good.begin() + 8);
    auto ihdr = [](uint32_t w, uint32_t h, int depth, int type) {
        picwrite_bytes d;
        picwrite_be32(d, w);
        picwrite_be32(d, h);
        d.insert(d.end(), {(uint8_t)depth, (uint8_t)type, 0, 0, 0});
        return png_chunk("IHDR", d);
    };
    auto file = [&](std::initializer_list<picwrite_bytes> chunks) {
        picwrite_bytes f = sig;
        for (const picwrite_bytes &c : chunks)
            picwrite_append(f, c);
        return f;
    };
    // A tiny zlib stream of a few zero bytes: far too little for the size claimed.
    const picwrite_bytes idat = png_chunk("IDAT", {0x78, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    const picwrite_bytes iend = png_chunk("IEND", {});
    picwrite_bytes bad_crc = good;
    bad_crc[29] ^= 0xff; // IHDR's CRC
    picwrite_bytes bad_sig = good;
    bad_sig[1] = 'Q';
    const struct {
        const char *what;
        picwrite_bytes file;
    } rows[] = {
        {"bad signature", bad_sig},
        {"CRC error in IHDR", bad_crc},
        {"no IHDR", file({idat, iend})},
        {"no IDAT", file({ihdr(4, 4, 8, 2), iend})},
        {"width 0", file({ihdr(0, 4, 8, 2), idat, iend})},
        {"width 32768", file({ihdr(32768, 1, 8, 2), idat, iend})},
        {"30000 x 30000 in a hundred bytes", file({ihdr(30000, 30000, 8, 2), idat, iend})},
        {"1-bit 32767 x 32767 in a hundred bytes", file({ihdr(32767, 32767, 1, 0), idat, iend})},
        {"indexed without PLTE", file({ihdr(4, 4, 8, 3), idat, iend})},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(read_picture(r.file, PICT_24BIT));
        EXPECT_FALSE(read_picture(r.file, PICT_8BIT_CHUNKY));
        expect_nearest_as_remap(r.file, random_palette(rng));
    }
}

TEST_F(Png, NoiseAndASceneStraightToAPaletteAsWhole)
{
    // True colour decoded a row at a time and mapped as it comes equals the
    // whole picture remapped: noise reaching every part of the table, and a
    // smooth scene of long runs, 8 and 16 bits.
    std::mt19937 rng(7);
    const int w = 301, h = 203;
    picwrite_png_image img;
    img.w = w, img.h = h, img.color_type = 2;
    const std::vector<pic_rgb_t> pal = random_palette(rng);
    for (int depth : {8, 16})
        for (bool noise : {true, false}) {
            SCOPED_TRACE(::testing::Message() << depth << (noise ? " noise" : " scene"));
            img.depth = depth;
            img.samples.clear();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const int v = noise ? (int)(rng() & 0xffff) : ((x * (c + 1) + y * (3 - c)) * 97) & 0xffff;
                        img.samples.push_back(depth == 8 ? v >> 8 : v);
                    }
            expect_nearest_as_remap(picwrite_png(img), pal);
        }
}

TEST_F(Png, SmallFilesOfFewBitsLoad)
{
    // The memory bound follows the packed rows: a 1-bit picture of 256 x 8192
    // is 270336 bytes of rows, which a file of a few hundred bytes holds.
    for (bool interlace : {false, true}) {
        SCOPED_TRACE(interlace);
        picwrite_png_image img;
        img.w = 256, img.h = 8192, img.color_type = 3, img.depth = 1, img.interlace = interlace;
        img.samples.assign((size_t)img.w * img.h, 0);
        for (int x = 0; x < img.w; x += 3)
            img.samples[(size_t)4000 * img.w + x] = 1;
        img.palette = {10, 20, 30, 200, 100, 50};
        const picwrite_bytes file = picwrite_png(img);
        EXPECT_LT(file.size(), 1000u);
        const pic_ptr pic = read_picture(file, PICT_8BIT_CHUNKY);
        ASSERT_TRUE(pic);
        ASSERT_EQ(pic->Width, 256);
        ASSERT_EQ(pic->Height, 8192);
        for (size_t i = 0; i < img.samples.size(); ++i)
            if (pic->Bitmap[i] != img.samples[i])
                FAIL() << "pixel " << i;
    }
}

TEST_F(Png, SizeReadFromTheHeaderAlone)
{
    // The size a file claims, from its first 33 bytes (signature and IHDR),
    // whatever follows; no claim from what is not a picture's header.
    picwrite_png_image img;
    img.w = 300, img.h = 7, img.color_type = 0, img.depth = 8;
    img.samples.assign(300 * 7, 5);
    picwrite_bytes file = picwrite_png(img);
    file.resize(33);
    int32_t w = 0, h = 0;
    ASSERT_EQ(pic_read_size_memory(file.data(), file.size(), &w, &h), 0);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 7);
    EXPECT_FALSE(read_picture(file, PICT_24BIT));
    const picwrite_bytes junk(64, 'z');
    EXPECT_EQ(pic_read_size_memory(junk.data(), junk.size(), &w, &h), -1);
    EXPECT_EQ(pic_read_size_memory(file.data(), 20, &w, &h), -1);
}

TEST_F(Png, IndexedPixelsBeyondThePalette)
{
    // Loads, as IFF pixels beyond the colour map do; the conversions refuse it.
    std::vector<int> px(3 * 4 * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = (int)(i / 3 % 3) * 100;
    picwrite_bytes png = encode(pnm(4, 4, 3, 255, px), "");
    ASSERT_EQ(png[25], 3);
    // Cut the PLTE to one entry: its length and CRC rewritten.
    const size_t plte = 33;
    ASSERT_EQ(std::string(png.begin() + plte + 4, png.begin() + plte + 8), "PLTE");
    const uint32_t len = (uint32_t)png[plte] << 24 | png[plte + 1] << 16 | png[plte + 2] << 8 | png[plte + 3];
    picwrite_bytes cut(png.begin(), png.begin() + plte);
    picwrite_append(cut, png_chunk("PLTE", picwrite_bytes(png.begin() + plte + 8, png.begin() + plte + 11)));
    cut.insert(cut.end(), png.begin() + plte + 12 + len, png.end());
    pic_ptr pic = read_picture(cut, PICT_8BIT_CHUNKY);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->PaletteEntries, 1);
    pic_rgb_t target[256] = {};
    EXPECT_EQ(pic_remap(pic.get(), target), -1);
    EXPECT_FALSE(read_picture(cut, PICT_24BIT));
    std::mt19937 rng(3);
    expect_nearest_as_remap(cut, random_palette(rng));
}

// An ancillary chunk never refuses a picture: damaged, empty, oversized or
// misplaced, it is skipped, and the picture reads as it does without it.
// Critical chunks keep every check.
TEST(PngAncillary, NeverRefuseAPicture)
{
    picwrite_png_image img;
    img.w = 5;
    img.h = 3;
    img.color_type = 3;
    img.depth = 8;
    for (int i = 0; i < 15; ++i)
        img.samples.push_back((uint16_t)(i % 4));
    img.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    img.alpha = {0, 128};
    const picwrite_bytes base = picwrite_png(img);
    const size_t after_ihdr = 8 + 25;
    // The base's chunks split: the signature and IHDR, then the rest.
    const auto with = [&](const picwrite_bytes &chunks) {
        picwrite_bytes f(base.begin(), base.begin() + (long)after_ihdr);
        picwrite_append(f, chunks);
        f.insert(f.end(), base.begin() + (long)after_ihdr, base.end());
        return f;
    };
    // XMP text that inflates to 14,744 bytes, far more than the file holds.
    std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>";
    while (xmp.size() < 14744 - 13)
        xmp += "<rdf:li>0</rdf:li>";
    xmp.resize(14744 - 13);
    xmp += "</x:xmpmeta>";
    xmp.resize(14744);
    uLongf packed_size = compressBound(xmp.size());
    picwrite_bytes packed(packed_size);
    ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef *>(xmp.data()), xmp.size(), 9), Z_OK);
    packed.resize(packed_size);
    const std::string key = "XML:com.adobe.xmp";
    picwrite_bytes itxt(key.begin(), key.end());
    itxt.insert(itxt.end(), {0, 1, 0, 0, 0}); // compressed, method 0, no language, no translated key
    picwrite_append(itxt, packed);
    picwrite_bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef};
    const struct {
        const char *what;
        picwrite_bytes file;
    } rows[] = {
        {"XMP inflating past the file's size", with(png_chunk("iTXt", itxt))},
        {"empty text and other ancillary chunks", with([] {
             picwrite_bytes c;
             for (const char *type : {"tEXt", "zTXt", "iTXt", "gAMA", "pHYs", "eXIf", "tIME"})
                 picwrite_append(c, png_chunk(type, {}));
             return c;
         }())},
        {"zTXt of damaged deflate data", with(png_chunk("zTXt", ztxt))},
    };
    pic_ptr want(pic_read_any_memory(base.data(), base.size(), 0));
    ASSERT_TRUE(want);
    ASSERT_EQ(want->TranslucentPixels, 8);
    const pic_rgb_t palette[2] = {{10, 20, 30}, {200, 200, 200}};
    pic_rgb_table_ptr table(pic_rgb_table_new(palette, 2));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (int type : {(int)PICT_8BIT_CHUNKY, -1}) {
            pic_ptr pic(type < 0 ? pic_read_any_memory(r.file.data(), r.file.size(), 0)
                                 : pic_read_memory(r.file.data(), r.file.size(), type, 0));
            if (!pic) {
                ADD_FAILURE() << "refused: " << pic_last_reason();
                continue;
            }
            EXPECT_EQ(pic->TranslucentPixels, 8);
            EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + 15), picwrite_bytes(want->Bitmap, want->Bitmap + 15));
            EXPECT_EQ(picwrite_bytes(pic->Palette[0], pic->Palette[0] + 12), img.palette);
        }
        EXPECT_TRUE(pic_ptr(pic_read_nearest_memory(r.file.data(), r.file.size(), table.get()))) << pic_last_reason();
    }
    // Critical chunks: an unknown one, a PLTE of a bad CRC, still fail.
    const size_t plte = std::search(base.begin(), base.end(), "PLTE", "PLTE" + 4) - base.begin() - 4;
    picwrite_bytes bad_plte = base;
    bad_plte[plte + 8 + 12] ^= 1;
    for (const picwrite_bytes &f : {with(png_chunk("CRIT", {1, 2})), bad_plte}) {
        EXPECT_FALSE(pic_ptr(pic_read_any_memory(f.data(), f.size(), 0)));
        EXPECT_EQ(pic_last_error(), PIC_ERR_CORRUPT);
    }
}

// The fixture writer's PNG files hold the samples they were given, as an
// independent decoder reads them: 16-bit samples most significant byte first.
TEST_F(Png, WrittenSamplesReadBackByNetpbm)
{
    std::mt19937 rng(5);
    for (int depth : {1, 2, 4, 8, 16})
        for (int color_type : {0, 2}) {
            if (color_type == 2 && depth < 8)
                continue;
            SCOPED_TRACE(::testing::Message() << "colour type " << color_type << ", depth " << depth);
            picwrite_png_image img;
            img.w = 11;
            img.h = 3;
            img.color_type = color_type;
            img.depth = depth;
            const int channels = color_type == 2 ? 3 : 1;
            for (int i = 0; i < img.w * img.h * channels; ++i)
                img.samples.push_back((uint16_t)(rng() & ((1u << depth) - 1)));
            const pnm_image theirs = reference(picwrite_png(img));
            ASSERT_EQ(theirs.maxval, (1 << depth) - 1);
            ASSERT_EQ(theirs.channels, channels);
            ASSERT_EQ(theirs.samples.size(), img.samples.size());
            EXPECT_TRUE(std::equal(img.samples.begin(), img.samples.end(), theirs.samples.begin()));
        }
}
