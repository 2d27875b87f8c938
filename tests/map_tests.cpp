// The map: every picture and every band of rows through one map gives the
// plain search's entries among the allowed ones, the same bytes on any number
// of threads sharing it, whatever the bands; bad options and pictures are
// refused with their reason.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "synthetic.h"
#include "testutil.h"

namespace {

// 256 entries: random colours, a run of greys, and duplicates (entry 77
// repeats entry 12, entry 250 repeats entry 3).
std::vector<uint8_t> test_palette()
{
    std::mt19937 rng(11);
    std::vector<uint8_t> pal(768);
    for (auto &v : pal)
        v = (uint8_t)rng();
    for (int i = 100; i < 140; ++i)
        pal[3 * i] = pal[3 * i + 1] = pal[3 * i + 2] = (uint8_t)(6 * (i - 100));
    std::memcpy(&pal[3 * 77], &pal[3 * 12], 3);
    std::memcpy(&pal[3 * 250], &pal[3 * 3], 3);
    return pal;
}

const pic_rgb_t *rgb_of(const std::vector<uint8_t> &b) { return reinterpret_cast<const pic_rgb_t *>(b.data()); }

// A 24-bit record of w x h pixels holding `rgb`.
pic_ptr true_colour(int w, int h, const std::vector<uint8_t> &rgb)
{
    pic_ptr pic(static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE))));
    pic->Type = PICT_24BIT;
    pic->Depth = 24;
    pic->Width = (int16_t)w;
    pic->Height = (int16_t)h;
    pic->Bitmap = static_cast<uint8_t *>(std::malloc(rgb.size()));
    std::memcpy(pic->Bitmap, rgb.data(), rgb.size());
    return pic;
}

// The lowest allowed entry at the smallest squared distance: the reference.
int allowed_nearest(const uint8_t *c, const std::vector<uint8_t> &pal, const pic_map_options &o)
{
    int best = -1;
    long best_d = 0;
    for (int i = 0; i < 256; ++i) {
        if (o.excluded[i] || i == o.transparent)
            continue;
        const long dr = c[0] - pal[3 * i], dg = c[1] - pal[3 * i + 1], db = c[2] - pal[3 * i + 2];
        const long d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < best_d)
            best = i, best_d = d;
    }
    return best;
}

TEST(Map, NearestIsThePlainSearchAmongTheAllowedEntries)
{
    const std::vector<uint8_t> pal = test_palette();
    pic_map_options o;
    pic_map_defaults(&o);
    o.excluded[12] = 1; // its duplicate 77 takes its colours
    o.excluded[200] = 1;
    o.transparent = 5;
    const pic_map_ptr map = test_map(rgb_of(pal), 256, &o);
    ASSERT_TRUE(map);
    const int w = 61, h = 37;
    std::vector<uint8_t> rgb = synth_noise_rgb(w, h, 4);
    std::memcpy(&rgb[0], &pal[3 * 12], 3); // exactly an excluded entry
    std::memcpy(&rgb[3], &pal[3 * 3], 3);  // exactly an entry and its duplicate

    // True colour, with opacity: the transparent entry below the threshold.
    pic_ptr pic = true_colour(w, h, rgb);
    pic->Alpha = static_cast<uint8_t *>(std::malloc((size_t)w * h));
    for (int i = 0; i < w * h; ++i)
        pic->Alpha[i] = (uint8_t)(i < 2 ? 255 : i * 37);
    ASSERT_EQ(pic_map_picture(map.get(), pic.get()), 0) << pic_last_reason();
    ASSERT_EQ(pic->Type, PICT_8BIT_CHUNKY);
    ASSERT_EQ(pic->PaletteEntries, 256);
    EXPECT_EQ(std::memcmp(pic->Palette, pal.data(), 768), 0);
    ASSERT_NE(pic->Alpha, nullptr); // kept
    for (int i = 0; i < w * h; ++i) {
        const int want = pic->Alpha[i] < o.alpha_threshold ? 5 : allowed_nearest(&rgb[3 * i], pal, o);
        ASSERT_EQ(pic->Bitmap[i], want) << i;
    }
    EXPECT_EQ(pic->Bitmap[0], 77);
    EXPECT_EQ(pic->Bitmap[1], 3);

    // 8-bit: by the entries' colours of its own palette, as its 24-bit
    // colours would be.
    const picwrite_image img = random_image(64, h, 40, 9);
    pic_ptr indexed = read_picture(picwrite_write(img, {.pbm = true}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(indexed);
    ASSERT_EQ(pic_map_picture(map.get(), indexed.get()), 0) << pic_last_reason();
    for (size_t i = 0; i < img.pixels.size(); ++i)
        ASSERT_EQ(indexed->Bitmap[i], allowed_nearest(&img.palette[3 * img.pixels[i]], pal, o)) << i;

    // With the defaults, what the remap of before gives.
    const pic_map_ptr plain = test_map(rgb_of(pal));
    pic_ptr a = true_colour(w, h, rgb), b = true_colour(w, h, rgb);
    ASSERT_EQ(pic_map_picture(plain.get(), a.get()), 0);
    ASSERT_EQ(pic_remap_24bit(b.get(), rgb_of(pal)), 0);
    EXPECT_EQ(std::memcmp(a->Bitmap, b->Bitmap, (size_t)w * h), 0);
}

TEST(Map, OneMapSharedByThreadsGivesOneThreadsBytes)
{
    // Eight threads map pictures through one map at once, its table filled
    // as they go; each result is what a map of its own gives on one thread.
    const std::vector<uint8_t> pal = test_palette();
    const int w = 300, h = 200, n = 8;
    std::vector<std::vector<uint8_t>> pictures, alone(n), shared(n);
    for (int k = 0; k < n; ++k)
        pictures.push_back(k % 2 ? synth_noise_rgb(w, h, 20 + k) : synth_photo_rgb(w, h, 20 + k));
    for (int k = 0; k < n; ++k) {
        const pic_map_ptr own = test_map(rgb_of(pal));
        pic_ptr pic = true_colour(w, h, pictures[k]);
        ASSERT_EQ(pic_map_picture(own.get(), pic.get()), 0);
        alone[k].assign(pic->Bitmap, pic->Bitmap + (size_t)w * h);
    }
    const pic_map_ptr map = test_map(rgb_of(pal));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            pic_ptr pic = true_colour(w, h, pictures[k]);
            if (pic_map_picture(map.get(), pic.get()) == 0)
                shared[k].assign(pic->Bitmap, pic->Bitmap + (size_t)w * h);
        });
    for (std::thread &t : threads)
        t.join();
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(shared[k], alone[k]) << k;
}

TEST(Map, RowsInAnyBandsAreTheWholePicture)
{
    const std::vector<uint8_t> pal = test_palette();
    const int w = 53, h = 41;
    const std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 5);
    std::vector<uint8_t> alpha((size_t)w * h);
    for (size_t i = 0; i < alpha.size(); ++i)
        alpha[i] = (uint8_t)(i * 13);
    for (int mode : {PIC_DITHER_NONE, PIC_DITHER_FLOYD_STEINBERG, PIC_DITHER_JJN, PIC_DITHER_BAYER4,
                     PIC_DITHER_BLUE_NOISE}) {
        SCOPED_TRACE(mode);
        pic_map_options o;
        pic_map_defaults(&o);
        o.dither = mode;
        o.transparent = 0;
        o.excluded[9] = 1;
        const pic_map_ptr map = test_map(rgb_of(pal), 256, &o);
        pic_ptr whole = true_colour(w, h, rgb);
        whole->Alpha = static_cast<uint8_t *>(std::malloc(alpha.size()));
        std::memcpy(whole->Alpha, alpha.data(), alpha.size());
        ASSERT_EQ(pic_map_picture(map.get(), whole.get()), 0);
        for (int band : {1, 7, h}) {
            SCOPED_TRACE(band);
            pic_map_rows_ptr rows(pic_map_rows_new(map.get(), w));
            ASSERT_TRUE(rows);
            std::vector<uint8_t> out((size_t)w * h, 0xee);
            for (int y = 0; y < h; y += band) {
                const int k = std::min(band, h - y);
                ASSERT_EQ(pic_map_rows_put(rows.get(), &rgb[(size_t)3 * w * y], &alpha[(size_t)w * y], k,
                                           &out[(size_t)w * y]),
                          0);
            }
            EXPECT_EQ(std::memcmp(out.data(), whole->Bitmap, out.size()), 0);
            for (uint8_t v : out)
                ASSERT_NE(v, 9);
        }
    }
}

TEST(Map, RefusesWithItsReason)
{
    const std::vector<uint8_t> pal = test_palette();
    struct bad {
        const char *what;
        int count;
        void (*set)(pic_map_options &);
        int code;
        const char *says;
    };
    const bad cases[] = {
        {"no entries", 0, [](pic_map_options &) {}, PIC_ERR_PALETTE, "palette of 0 entries"},
        {"too many", 257, [](pic_map_options &) {}, PIC_ERR_PALETTE, "257"},
        {"metric", 256, [](pic_map_options &o) { o.metric = PIC_METRIC_NROF; }, PIC_ERR_ARGUMENT, "distance metric"},
        {"mode", 256, [](pic_map_options &o) { o.dither = -1; }, PIC_ERR_ARGUMENT, "dithering mode -1"},
        {"transparent", 16, [](pic_map_options &o) { o.transparent = 16; }, PIC_ERR_ARGUMENT, "transparent entry 16"},
        {"all excluded", 2, [](pic_map_options &o) { o.excluded[0] = 1, o.transparent = 1; }, PIC_ERR_ARGUMENT,
         "every entry"},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        pic_map_options o;
        pic_map_defaults(&o);
        c.set(o);
        EXPECT_EQ(pic_map_new(rgb_of(pal), c.count, &o), nullptr);
        EXPECT_EQ(pic_last_error(), c.code);
        EXPECT_NE(std::string(pic_last_reason()).find(c.says), std::string::npos) << pic_last_reason();
    }
    EXPECT_EQ(pic_map_new(rgb_of(pal), 256, nullptr), nullptr);

    const pic_map_ptr map = test_map(rgb_of(pal));
    // A layout the map does not take, and 8-bit pixels without an entry:
    // refused, the picture left as it was.
    pic_ptr planar = read_picture(picwrite_write(random_image(16, 4, 256, 1), {}), -1);
    ASSERT_TRUE(planar);
    ASSERT_EQ(planar->Type, PICT_PLANAR_INTERLEAVED);
    EXPECT_EQ(pic_map_picture(map.get(), planar.get()), -1);
    EXPECT_EQ(pic_last_error(), PIC_ERR_LAYOUT);
    picwrite_image sparse = random_image(16, 4, 4, 2);
    sparse.pixels[3] = 9;
    pic_ptr lacking = read_picture(picwrite_write(sparse, {.pbm = true}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(lacking);
    EXPECT_EQ(pic_map_picture(map.get(), lacking.get()), -1);
    EXPECT_EQ(pic_last_error(), PIC_ERR_PALETTE);
    EXPECT_EQ(lacking->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(std::memcmp(lacking->Bitmap, sparse.pixels.data(), sparse.pixels.size()), 0);

    EXPECT_EQ(pic_map_rows_new(map.get(), 0), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT);
    pic_map_rows_ptr rows(pic_map_rows_new(map.get(), 4));
    uint8_t out[4];
    EXPECT_EQ(pic_map_rows_put(rows.get(), nullptr, nullptr, -1, out), -1);
}

} // namespace
