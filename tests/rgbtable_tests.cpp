// The true-colour table against the plain search: every colour of the cube,
// and pictures of noise and of a photograph-like scene, on both batch paths.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <zlib.h>

#include "synthetic.h"
#include "testutil.h"
#include "pic/pichooks.h"

namespace {

const pic_rgb_t *as_palette(const picwrite_bytes &b) { return reinterpret_cast<const pic_rgb_t *>(b.data()); }

std::vector<int> table_paths(simd_path_guard &path)
{
    std::vector<int> paths = {PIC_SIMD_PORTABLE};
    if (path.select(PIC_SIMD_AVX2) == PIC_SIMD_AVX2)
        paths.push_back(PIC_SIMD_AVX2);
    else
        std::printf("note: no AVX2 on this processor; only the portable path is checked\n");
    return paths;
}

// Palettes where the boxes' faces, ties and lists of one entry all occur.
std::vector<picwrite_bytes> test_palettes()
{
    std::vector<picwrite_bytes> pals;
    std::mt19937 rng(2024);
    picwrite_bytes game(768); // assorted colours, then ramps, like a game's
    for (int i = 0; i < 128; ++i)
        for (int c = 0; c < 3; ++c)
            game[3 * i + c] = (uint8_t)rng();
    for (int i = 128; i < 256; ++i) {
        const int ramp = (i - 128) / 16, s = i % 16;
        game[3 * i] = (uint8_t)(s * 16 * (ramp & 1) + 10);
        game[3 * i + 1] = (uint8_t)(s * 15 * (ramp >> 1 & 1) + 20);
        game[3 * i + 2] = (uint8_t)(s * 14 * (ramp >> 2 & 1) + 5);
    }
    pals.push_back(game);
    picwrite_bytes lattice(768); // a lattice with repeats: equal distances everywhere
    for (int i = 0; i < 256; ++i) {
        lattice[3 * i] = (uint8_t)(i % 6 * 51);
        lattice[3 * i + 1] = (uint8_t)(i / 6 % 6 * 51);
        lattice[3 * i + 2] = (uint8_t)(i / 36 % 6 * 51);
    }
    pals.push_back(lattice);
    pals.push_back({200, 10, 10, 10, 200, 10, 10, 10, 200}); // three entries
    pals.push_back({77, 77, 77});                            // one
    return pals;
}

// The first pixel where two results differ, for the message; -1 when none.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const auto at = std::mismatch(a.begin(), a.end(), b.begin());
    return at.first == a.end() ? -1 : (long)(at.first - a.begin());
}

// A true-colour PNG whose zlib stream keeps a window of 1 KiB, which the
// library's own decoder leaves to libspng's, row by row.
picwrite_bytes png_small_window(int w, int h, const std::vector<uint8_t> &rgb)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + 3 * (size_t)w * y, rgb.begin() + 3 * (size_t)w * (y + 1));
    }
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, 10, 8, Z_DEFAULT_STRATEGY);
    picwrite_bytes idat(deflateBound(&z, raw.size()));
    z.next_in = raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = idat.data();
    z.avail_out = (uInt)idat.size();
    deflate(&z, Z_FINISH);
    idat.resize(z.total_out);
    deflateEnd(&z);
    picwrite_bytes ihdr;
    picwrite_be32(ihdr, (uint32_t)w);
    picwrite_be32(ihdr, (uint32_t)h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    picwrite_bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const picwrite_bytes &c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", idat), png_chunk("IEND", {})})
        file.insert(file.end(), c.begin(), c.end());
    return file;
}

} // namespace

TEST(RgbTable, EveryColourOfTheCube)
{
    // The whole cube in order, then again: once filling, once reading back.
    // The reference is the plain search on every 7th colour, and the batch
    // matcher (itself checked against the plain search) on all of them.
#ifdef PROCGFX_TESTS_EMULATED
    constexpr uint32_t kColours = 1u << 21; // blue 0 to 31 only, under the emulator
#else
    constexpr uint32_t kColours = 1u << 24;
#endif
    std::vector<uint8_t> cube((size_t)3 * kColours);
    for (uint32_t c = 0; c < kColours; ++c)
        cube[3 * c] = (uint8_t)c, cube[3 * c + 1] = (uint8_t)(c >> 8), cube[3 * c + 2] = (uint8_t)(c >> 16);
    simd_path_guard path;
    const std::vector<int> paths = table_paths(path);
    for (const picwrite_bytes &pal : test_palettes()) {
        const int count = (int)pal.size() / 3;
        path.select(PIC_SIMD_AUTO);
        std::vector<uint8_t> want(kColours), got(kColours);
        pic_matcher_ptr m(pic_matcher_new(as_palette(pal), count));
        ASSERT_TRUE(m);
        pic_matcher_find(m.get(), as_palette(cube), (int)kColours, want.data());
        for (uint32_t c = 0; c < kColours; c += 7)
            ASSERT_EQ(want[c], pic_find_closest_color(c & 255, c >> 8 & 255, c >> 16, as_palette(pal), count))
                << "colour " << c;
        for (int p : paths) {
            path.select(p);
            pic_rgb_table_ptr t(pic_rgb_table_new(as_palette(pal), count));
            ASSERT_TRUE(t);
            for (int pass = 0; pass < 2; ++pass) {
                pic_rgb_table_find(t.get(), cube.data(), kColours, got.data());
                ASSERT_EQ(first_difference(got, want), -1) << "path " << p << " entries " << count << " pass " << pass;
            }
        }
    }
    EXPECT_EQ(pic_rgb_table_new(as_palette(test_palettes()[0]), 0), nullptr);
    EXPECT_EQ(pic_rgb_table_new(as_palette(test_palettes()[0]), 257), nullptr);
}

TEST(RgbTable, NoiseAndPhotoAgainstThePlainSearch)
{
    // Pixels in the order pictures give them: scattered (noise) and close to
    // their neighbours (the scene), every one checked against the plain search.
#ifdef PROCGFX_TESTS_EMULATED
    constexpr int kSide = 256;
#else
    constexpr int kSide = 1024;
#endif
    const picwrite_bytes pal = test_palettes()[0];
    simd_path_guard path;
    const std::vector<int> paths = table_paths(path);
    for (const std::vector<uint8_t> &rgb : {synth_noise_rgb(kSide, kSide, 5), synth_photo_rgb(kSide, kSide, 5)}) {
        const size_t n = rgb.size() / 3;
        std::vector<uint8_t> want(n);
        for (size_t i = 0; i < n; ++i)
            want[i] = (uint8_t)pic_find_closest_color(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], as_palette(pal), 256);
        for (int p : paths) {
            path.select(p);
            pic_rgb_table_ptr t(pic_rgb_table_new(as_palette(pal), 256));
            ASSERT_TRUE(t);
            std::vector<uint8_t> got(n);
            // In uneven pieces, so that filling and reading interleave.
            for (size_t first = 0; first < n;) {
                const size_t m = std::min(n - first, (size_t)1 + first % 9973);
                pic_rgb_table_find(t.get(), rgb.data() + 3 * first, m, got.data() + first);
                first += m;
            }
            ASSERT_EQ(first_difference(got, want), -1) << "path " << p;
        }
    }
}

TEST(RgbTable, Remap24BitPicture)
{
    const picwrite_bytes pal = test_palettes()[1];
    const std::vector<uint8_t> rgb = synth_photo_rgb(97, 33, 8);
    pic_ptr pic(static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE))));
    pic->Type = PICT_24BIT;
    pic->Depth = 24;
    pic->Width = 97;
    pic->Height = 33;
    pic->Bitmap = static_cast<uint8_t *>(std::malloc(rgb.size()));
    std::memcpy(pic->Bitmap, rgb.data(), rgb.size());
    ASSERT_EQ(pic_remap_24bit(pic.get(), as_palette(pal)), 0);
    EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(pic->Depth, 8);
    EXPECT_EQ(pic->PaletteEntries, 256);
    ASSERT_TRUE(pic->Palette);
    EXPECT_EQ(0, std::memcmp(pic->Palette, pal.data(), 768));
    for (size_t i = 0; i < 97 * 33; ++i)
        ASSERT_EQ(pic->Bitmap[i], pic_find_closest_color(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], as_palette(pal), 256))
            << "pixel " << i;
    // Now 8-bit: refused, and left as it is.
    EXPECT_EQ(pic_remap_24bit(pic.get(), as_palette(pal)), -1);
    EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
}

// Spread over threads, the table gives the bytes one thread gives: for every
// count of threads (more than the parts there are, and the machine's), and
// with several callers filling one table at once, each over its own stretch
// of the same noise, so that they reach the same boxes together.
TEST(RgbTable, EveryThreadCountGivesTheSameBytes)
{
#ifdef PROCGFX_TESTS_EMULATED
    constexpr int kSide = 257;
#else
    constexpr int kSide = 1021;
#endif
    const picwrite_bytes pal = test_palettes()[0];
    for (const std::vector<uint8_t> &rgb : {synth_noise_rgb(kSide, kSide + 2, 9), synth_photo_rgb(kSide + 2, kSide, 9)}) {
        const size_t n = rgb.size() / 3;
        std::vector<uint8_t> want(n);
        pic_rgb_table_ptr single(pic_rgb_table_new(as_palette(pal), 256));
        pic_rgb_table_find(single.get(), rgb.data(), n, want.data());
        for (size_t i = 0; i < n; i += 101)
            ASSERT_EQ(want[i], pic_find_closest_color(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], as_palette(pal), 256));
        for (const int threads : {2, 3, 0, 300}) {
            threads_guard g(threads);
            pic_rgb_table_ptr t(pic_rgb_table_new(as_palette(pal), 256));
            std::vector<uint8_t> got(n);
            pic_rgb_table_find(t.get(), rgb.data(), n, got.data());
            ASSERT_EQ(first_difference(got, want), -1) << threads << " threads";
            // Four callers at once on a fresh table, each over a quarter.
            pic_rgb_table_ptr shared(pic_rgb_table_new(as_palette(pal), 256));
            std::fill(got.begin(), got.end(), 0);
            std::vector<std::thread> callers;
            for (size_t q = 0; q < 4; ++q)
                callers.emplace_back([&, q] {
                    const size_t first = n * q / 4, last = n * (q + 1) / 4;
                    pic_rgb_table_find(shared.get(), rgb.data() + 3 * first, last - first, got.data() + first);
                });
            for (std::thread &c : callers)
                c.join();
            ASSERT_EQ(first_difference(got, want), -1) << "four callers, " << threads << " threads";
        }
    }
}

// Straight from a file, decoding beside the mapping or in parts: the bytes
// one thread gives, for true-colour PNGs (decoded whole by the library, or
// by libspng in bands mapped beside the decoding) and a TGA (read whole,
// then mapped), of odd sizes, for every count of threads; PNGs cut off
// inside their pixels fail alike with any count.
TEST(RgbTable, NearestFromFileEveryThreadCount)
{
    const picwrite_bytes pal = test_palettes()[0];
    const int w = 301, h = 1001;
    const std::vector<uint8_t> rgb = synth_noise_rgb(w, h, 3);
    const picwrite_bytes png = picwrite_png_rgb(w, h, rgb.data());
    const picwrite_bytes banded = png_small_window(w, h, rgb);
    const picwrite_bytes tga = picwrite_tga(w, h, picwrite_bytes(rgb.begin(), rgb.end()), true);
    std::vector<uint8_t> want(rgb.size() / 3);
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = (uint8_t)pic_find_closest_color(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], as_palette(pal), 256);
    for (const int threads : {1, 2, 3, 0, 2000}) {
        threads_guard g(threads);
        for (const picwrite_bytes *file : {&png, &banded, &tga}) {
            const char *kind = file == &png ? "PNG, " : file == &banded ? "banded PNG, " : "TGA, ";
            pic_rgb_table_ptr t(pic_rgb_table_new(as_palette(pal), 256));
            const pic_ptr pic(pic_read_nearest_memory(file->data(), file->size(), t.get()));
            ASSERT_TRUE(pic) << kind << pic_last_reason();
            ASSERT_EQ(pic->Width, w);
            ASSERT_EQ(pic->Height, h);
            const std::vector<uint8_t> got(pic->Bitmap, pic->Bitmap + want.size());
            ASSERT_EQ(first_difference(got, want), -1) << kind << threads << " threads";
            if (file == &tga)
                continue;
            const picwrite_bytes cut(file->begin(), file->begin() + (long)file->size() * 3 / 5);
            EXPECT_FALSE(pic_ptr(pic_read_nearest_memory(cut.data(), cut.size(), t.get())));
            EXPECT_EQ(pic_last_error(), PIC_ERR_TRUNCATED) << kind << pic_last_reason();
        }
    }
}
