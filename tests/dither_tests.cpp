// Dithering to a palette: in every mode, pictures already in the palette
// come out as without dithering, every search agrees with the plain search
// on every path, excluded entries never appear, the transparent entry
// appears exactly where alpha is below the threshold, and the modes dither.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "pic/colour/picbluenoise.h"
#include "bluenoise.h"
#include "synthetic.h"
#include "testutil.h"
#include "pic/pichooks.h"

namespace {

const pic_rgb_t *as_palette(const picwrite_bytes &b) { return reinterpret_cast<const pic_rgb_t *>(b.data()); }

struct mode_case {
    const char *name;
    int mode;
};
const mode_case kModes[] = {
    {"none", PIC_DITHER_NONE},       {"floyd-steinberg", PIC_DITHER_FLOYD_STEINBERG},
    {"sierra", PIC_DITHER_SIERRA},   {"sierra-lite", PIC_DITHER_SIERRA_LITE},
    {"atkinson", PIC_DITHER_ATKINSON}, {"jjn", PIC_DITHER_JJN},
    {"bayer2", PIC_DITHER_BAYER2},   {"bayer4", PIC_DITHER_BAYER4},
    {"bayer8", PIC_DITHER_BAYER8},   {"blue-noise", PIC_DITHER_BLUE_NOISE},
};

// A game-like palette: 64 assorted colours, ramps, and a duplicate pair.
picwrite_bytes game_palette()
{
    std::mt19937 rng(7);
    picwrite_bytes pal(768);
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 3; ++c)
            pal[3 * i + c] = (uint8_t)rng();
    for (int i = 64; i < 256; ++i) {
        const int ramp = (i - 64) / 24, s = (i - 64) % 24;
        pal[3 * i] = (uint8_t)(s * 11 * (ramp & 1) + 4 * ramp);
        pal[3 * i + 1] = (uint8_t)(s * 10 * (ramp >> 1 & 1) + 3 * ramp);
        pal[3 * i + 2] = (uint8_t)(s * 9 * (ramp >> 2 & 1) + 2 * ramp);
    }
    std::memcpy(&pal[3 * 200], &pal[3 * 30], 3); // 200 repeats 30
    return pal;
}

// A gradient over the picture with grain, a smooth photo-like part below.
std::vector<uint8_t> gradient(int w, int h)
{
    std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 3);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &rgb[3 * ((size_t)y * w + x)];
            p[0] = (uint8_t)(255 * x / (w - 1));
            p[1] = (uint8_t)(255 * y / (h / 2));
            p[2] = (uint8_t)(128 + (x ^ y) % 7);
        }
    return rgb;
}

std::vector<uint8_t> dither(const std::vector<uint8_t> &rgb, const uint8_t *alpha, int w, int h,
                            const picwrite_bytes &pal, const pic_dither_options &opt)
{
    std::vector<uint8_t> out((size_t)w * h, 0xee);
    EXPECT_EQ(pic_dither_pixels(rgb.data(), alpha, w, h, as_palette(pal), (int)pal.size() / 3, &opt, out.data()), 0)
        << pic_last_reason();
    return out;
}

pic_dither_options options(int mode)
{
    pic_dither_options opt;
    pic_dither_defaults(&opt);
    opt.mode = mode;
    return opt;
}

TEST(Dither, PictureInThePaletteComesOutAsWithoutDithering)
{
    const picwrite_bytes pal = game_palette();
    const int w = 61, h = 37;
    std::mt19937 rng(11);
    // Runs of allowed colours, duplicates (30 and 200) among them; 5 to 9 and
    // 250 are excluded and do not occur.
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        int e = (int)(rng() % 256);
        if ((e >= 5 && e <= 9) || e == 250)
            e = 200;
        std::memcpy(&rgb[3 * i], &pal[3 * (size_t)e], 3);
    }
    for (const mode_case &m : kModes) {
        pic_dither_options opt = options(m.mode);
        for (int e = 5; e <= 9; ++e)
            opt.excluded[e] = 1;
        opt.excluded[250] = 1;
        const std::vector<uint8_t> out = dither(rgb, nullptr, w, h, pal, opt);
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t *c = &rgb[3 * i];
            const int want = brute_nearest(c[0], c[1], c[2], pal.data(), 256);
            ASSERT_EQ(out[i], want) << m.name << " pixel " << i;
        }
    }
}

// Every search the modes make, through the table on either SIMD path,
// agrees with the plain search: one disagreement would change the result
// from there on. Entries excluded, a gradient and a photo-like scene, and
// results the same when the rows come in bands.
TEST(Dither, EveryPathGivesThePlainSearchsBytes)
{
    const picwrite_bytes pal = game_palette();
    const int w = 97, h = 64;
    const std::vector<uint8_t> rgb = gradient(w, h);
    simd_path_guard path;
    std::vector<int> paths = {PIC_SIMD_PORTABLE};
    if (path.select(PIC_SIMD_AVX2) == PIC_SIMD_AVX2)
        paths.push_back(PIC_SIMD_AVX2);
    for (const mode_case &m : kModes)
        for (const int strength : {PIC_DITHER_FULL, 100}) {
            pic_dither_options opt = options(m.mode);
            opt.strength = strength;
            opt.excluded[0] = opt.excluded[64] = opt.excluded[255] = 1;
            for (int e = 224; e < 240; ++e)
                opt.excluded[e] = 1;
            path.select(PIC_SIMD_PLAIN);
            const std::vector<uint8_t> plain = dither(rgb, nullptr, w, h, pal, opt);
            for (const int p : paths) {
                path.select(p);
                ASSERT_EQ(dither(rgb, nullptr, w, h, pal, opt), plain) << m.name << " path " << p;
            }
            // In bands of 1, 2 and 5 rows.
            pic_ditherer *d = pic_ditherer_new(as_palette(pal), 256, w, &opt);
            ASSERT_NE(d, nullptr);
            std::vector<uint8_t> banded((size_t)w * h);
            for (int y = 0, band = 1; y < h; y += band, band = band % 5 + 1) {
                const int rows = std::min(band, h - y);
                pic_ditherer_rows(d, &rgb[(size_t)y * w * 3], nullptr, rows, &banded[(size_t)y * w]);
            }
            pic_ditherer_free(d);
            EXPECT_EQ(banded, plain) << m.name;
            if (m.mode != PIC_DITHER_NONE && strength == PIC_DITHER_FULL) {
                pic_dither_options none = opt;
                none.mode = PIC_DITHER_NONE;
                EXPECT_NE(plain, dither(rgb, nullptr, w, h, pal, none)) << m.name << " changed nothing";
            }
        }
}

// Ordered modes spread bands of rows over the threads allowed, no
// dithering the table's finds: the same bytes for every count.
TEST(Dither, SameBytesForEveryThreadCount)
{
    const picwrite_bytes pal = game_palette();
    const int w = 1200, h = 240;
    const std::vector<uint8_t> rgb = gradient(w, h);
    std::vector<uint8_t> alpha((size_t)w * h);
    for (size_t i = 0; i < alpha.size(); ++i)
        alpha[i] = (uint8_t)(i * 7 % 256);
    for (const mode_case &m : kModes) {
        pic_dither_options opt = options(m.mode);
        opt.transparent = 3;
        opt.excluded[200] = 1;
        const std::vector<uint8_t> one = dither(rgb, alpha.data(), w, h, pal, opt);
        for (const int threads : {2, 3, 5, 15, 0}) {
            threads_guard g(threads);
            ASSERT_EQ(dither(rgb, alpha.data(), w, h, pal, opt), one) << m.name << " on " << threads << " threads";
        }
    }
}

// Error diffusion as its rules say it, one pixel at a time and slowly: each
// pixel's colour plus its error rounded (halves away from zero), clamped,
// its nearest allowed entry by trying them all, the difference times the
// strength handed to the kernel's neighbours; transparent pixels and those
// of an allowed colour keep their entry and neither take error nor give any.
struct tap3 {
    int dx, dy, w;
};
struct reference_kernel {
    int mode, divisor;
    std::vector<tap3> taps;
};
const reference_kernel kReferenceKernels[] = {
    {PIC_DITHER_FLOYD_STEINBERG, 16, {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}},
    {PIC_DITHER_SIERRA, 32, {{1, 0, 5}, {2, 0, 3}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5}, {1, 1, 4}, {2, 1, 2},
                             {-1, 2, 2}, {0, 2, 3}, {1, 2, 2}}},
    {PIC_DITHER_SIERRA_LITE, 4, {{1, 0, 2}, {-1, 1, 1}, {0, 1, 1}}},
    {PIC_DITHER_ATKINSON, 8, {{1, 0, 1}, {2, 0, 1}, {-1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}}},
    {PIC_DITHER_JJN, 48, {{1, 0, 7}, {2, 0, 5}, {-2, 1, 3}, {-1, 1, 5}, {0, 1, 7}, {1, 1, 5}, {2, 1, 3},
                          {-2, 2, 1}, {-1, 2, 3}, {0, 2, 5}, {1, 2, 3}, {2, 2, 1}}},
};

std::vector<uint8_t> reference_diffusion(const std::vector<uint8_t> &rgb, const uint8_t *alpha, int w, int h,
                                         const picwrite_bytes &pal, int count, const pic_dither_options &opt,
                                         const reference_kernel &k)
{
    const long unit = (long)k.divisor * PIC_DITHER_FULL;
    std::vector<long> err((size_t)w * h * 3, 0);
    std::vector<uint8_t> out((size_t)w * h);
    const auto allowed = [&](int e) { return !opt.excluded[e] && e != opt.transparent; };
    for (int y = 0; y < h; ++y) {
        const bool back = opt.serpentine && y % 2 == 1;
        for (int i = 0; i < w; ++i) {
            const int x = back ? w - 1 - i : i;
            const size_t p = (size_t)y * w + x;
            const uint8_t *c = &rgb[3 * p];
            if (opt.transparent >= 0 && alpha && alpha[p] < opt.alpha_threshold) {
                out[p] = (uint8_t)opt.transparent;
                continue;
            }
            int exact = -1;
            for (int e = 0; e < count && exact < 0; ++e)
                if (allowed(e) && std::memcmp(&pal[3 * e], c, 3) == 0)
                    exact = e;
            if (exact >= 0) {
                out[p] = (uint8_t)exact;
                continue;
            }
            int want[3];
            for (int ch = 0; ch < 3; ++ch) {
                const long v = err[3 * p + ch];
                const long r = v >= 0 ? (v + unit / 2) / unit : -((-v + unit / 2) / unit);
                want[ch] = std::clamp<long>(c[ch] + r, 0, 255);
            }
            int best = -1;
            long best_d = 0;
            for (int e = 0; e < count; ++e) {
                if (!allowed(e))
                    continue;
                long d = 0;
                for (int ch = 0; ch < 3; ++ch)
                    d += (long)(want[ch] - pal[3 * e + ch]) * (want[ch] - pal[3 * e + ch]);
                if (best < 0 || d < best_d)
                    best = e, best_d = d;
            }
            out[p] = (uint8_t)best;
            for (const tap3 &t : k.taps) {
                const int nx = x + (back ? -t.dx : t.dx), ny = y + t.dy;
                if (nx < 0 || nx >= w || ny >= h)
                    continue;
                for (int ch = 0; ch < 3; ++ch)
                    err[3 * ((size_t)ny * w + nx) + ch] += (long)(want[ch] - pal[3 * best + ch]) * opt.strength * t.w;
            }
        }
    }
    return out;
}

// Every error-diffusion mode gives the slow reference's bytes, on noise
// (whose colours reach every box of the table), colours at the cube's
// edges, a scene with exact palette colours and transparent pixels among
// them, to palettes of 256 and of 19 entries with some excluded, scanned
// serpentine or not, at full strength and less; the same on the portable
// path, when the rows come one at a time, and on 1, 2, 5 and 15 threads.
TEST(Dither, DiffusionIsTheReferencesOnEveryPathAndThreadCount)
{
    const int w = 67, h = 23;
    std::mt19937 rng(5);
    picwrite_bytes random_pal(768);
    for (auto &v : random_pal)
        v = (uint8_t)rng();
    std::vector<uint8_t> edges((size_t)w * h * 3), scene = synth_photo_rgb(w, h, 9);
    for (auto &v : edges)
        v = rng() % 3 == 0 ? 0 : rng() % 2 ? 255 : (uint8_t)rng();
    for (size_t i = 0; i < (size_t)w * h; i += 5)
        std::memcpy(&scene[3 * i], &random_pal[3 * (rng() % 19)], 3);
    std::vector<uint8_t> alpha((size_t)w * h);
    for (auto &a : alpha)
        a = (uint8_t)rng();
    const struct {
        const char *name;
        std::vector<uint8_t> rgb;
    } pictures[] = {{"noise", synth_noise_rgb(w, h, 4)}, {"edges", edges}, {"scene", scene}};
    const struct {
        picwrite_bytes pal;
        int count;
    } palettes[] = {{game_palette(), 256}, {random_pal, 19}};
    for (const reference_kernel &k : kReferenceKernels)
        for (const auto &pic : pictures)
            for (const auto &pl : palettes)
                for (const int serpentine : {1, 0})
                    for (const int strength : {PIC_DITHER_FULL, 77}) {
                        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " " << pic.name << " palette of "
                                                        << pl.count << " serpentine " << serpentine
                                                        << " strength " << strength);
                        pic_dither_options opt = options(k.mode);
                        opt.serpentine = serpentine;
                        opt.strength = strength;
                        opt.excluded[2] = opt.excluded[11] = 1;
                        const bool clear = pic.rgb == scene;
                        if (clear)
                            opt.transparent = 7;
                        const uint8_t *a = clear ? alpha.data() : nullptr;
                        const std::vector<uint8_t> want =
                            reference_diffusion(pic.rgb, a, w, h, pl.pal, pl.count, opt, k);
                        std::vector<uint8_t> got((size_t)w * h, 0xee);
                        ASSERT_EQ(pic_dither_pixels(pic.rgb.data(), a, w, h, as_palette(pl.pal), pl.count, &opt,
                                                    got.data()),
                                  0);
                        ASSERT_EQ(got, want);
                        {
                            simd_path_guard path;
                            if (path.select(PIC_SIMD_PORTABLE) == PIC_SIMD_PORTABLE) {
                                std::fill(got.begin(), got.end(), 0xee);
                                ASSERT_EQ(pic_dither_pixels(pic.rgb.data(), a, w, h, as_palette(pl.pal), pl.count,
                                                            &opt, got.data()),
                                          0);
                                ASSERT_EQ(got, want) << "portable path";
                            }
                        }
                        pic_ditherer *d = pic_ditherer_new(as_palette(pl.pal), pl.count, w, &opt);
                        ASSERT_NE(d, nullptr);
                        std::vector<uint8_t> rows((size_t)w * h, 0xee);
                        for (int y = 0; y < h; ++y)
                            pic_ditherer_rows(d, &pic.rgb[(size_t)y * w * 3], a ? a + (size_t)y * w : nullptr, 1,
                                              &rows[(size_t)y * w]);
                        pic_ditherer_free(d);
                        ASSERT_EQ(rows, want) << "a row at a time";
                        for (const int threads : {2, 5, 15}) {
                            threads_guard g(threads);
                            std::fill(got.begin(), got.end(), 0xee);
                            ASSERT_EQ(pic_dither_pixels(pic.rgb.data(), a, w, h, as_palette(pl.pal), pl.count,
                                                        &opt, got.data()),
                                      0);
                            ASSERT_EQ(got, want) << threads << " threads";
                        }
                    }
}

// Rows narrower than the kernels' reach (one, two and three pixels): the
// error that would fall outside the row is dropped as the reference drops
// it, on either path.
TEST(Dither, DiffusionOfNarrowRowsIsTheReferences)
{
    const picwrite_bytes pal = game_palette();
    simd_path_guard path;
    for (const int p : {PIC_SIMD_PORTABLE, PIC_SIMD_AUTO})
        for (const int w : {1, 2, 3})
            for (const reference_kernel &k : kReferenceKernels) {
                SCOPED_TRACE(testing::Message() << "mode " << k.mode << " width " << w << " path " << p);
                path.select(p);
                const int h = 11;
                const std::vector<uint8_t> rgb = synth_noise_rgb(w, h, 17);
                const pic_dither_options opt = options(k.mode);
                std::vector<uint8_t> got((size_t)w * h, 0xee);
                ASSERT_EQ(pic_dither_pixels(rgb.data(), nullptr, w, h, as_palette(pal), 256, &opt, got.data()), 0);
                EXPECT_EQ(got, reference_diffusion(rgb, nullptr, w, h, pal, 256, opt, k));
            }
}

// Threads diffusing through one map at once work out its boxes between
// them as they go: each picture comes out as the reference has it.
TEST(Dither, ThreadsSharingOneDiffusingMapGetTheReferencesBytes)
{
    const picwrite_bytes pal = game_palette();
    const int w = 120, h = 40, n = 6;
    pic_map_options o;
    pic_map_defaults(&o);
    o.dither = PIC_DITHER_SIERRA;
    const pic_map_ptr map(pic_map_new(as_palette(pal), 256, &o));
    ASSERT_TRUE(map);
    std::vector<std::vector<uint8_t>> pictures, got(n);
    for (int k = 0; k < n; ++k)
        pictures.push_back(synth_noise_rgb(w, h, 30 + k));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            pic_map_rows_ptr rows(pic_map_rows_new(map.get(), w));
            std::vector<uint8_t> out((size_t)w * h);
            if (rows && pic_map_rows_put(rows.get(), pictures[k].data(), nullptr, h, out.data()) == 0)
                got[k] = out;
        });
    for (std::thread &t : threads)
        t.join();
    const reference_kernel &sierra = kReferenceKernels[1];
    ASSERT_EQ(sierra.mode, PIC_DITHER_SIERRA);
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(got[k], reference_diffusion(pictures[k], nullptr, w, h, pal, 256, options(PIC_DITHER_SIERRA), sierra))
            << k;
}

// Excluded entries never appear, the transparent entry appears exactly where
// alpha is below the threshold, and strength 0 is no dithering.
TEST(Dither, ExcludedAndTransparentEntries)
{
    const picwrite_bytes pal = game_palette();
    const int w = 80, h = 50;
    const std::vector<uint8_t> rgb = gradient(w, h);
    std::vector<uint8_t> alpha((size_t)w * h);
    for (size_t i = 0; i < alpha.size(); ++i)
        alpha[i] = (uint8_t)(i * 37 % 256);
    for (const mode_case &m : kModes)
        for (const int threshold : {128, 1, 256}) {
            pic_dither_options opt = options(m.mode);
            opt.transparent = 0;
            opt.alpha_threshold = threshold;
            for (int e = 224; e < 256; ++e)
                opt.excluded[e] = 1;
            opt.excluded[1] = 1;
            const std::vector<uint8_t> out = dither(rgb, alpha.data(), w, h, pal, opt);
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_EQ(out[i] == 0, alpha[i] < threshold) << m.name << " pixel " << i;
                ASSERT_TRUE(out[i] != 1 && out[i] < 224) << m.name << " pixel " << i << " is " << (int)out[i];
            }
            // Without alpha no pixel is transparent, and entry 0 is still kept out.
            const std::vector<uint8_t> opaque = dither(rgb, nullptr, w, h, pal, opt);
            EXPECT_EQ(std::count(opaque.begin(), opaque.end(), 0), 0) << m.name;
        }
    // Transparent pixels neither give nor take error: the opaque pixels come
    // out as in a picture where the transparent ones are exact palette colours.
    for (const mode_case &m : kModes) {
        pic_dither_options opt = options(m.mode);
        opt.transparent = 0;
        std::vector<uint8_t> filled = rgb;
        for (size_t i = 0; i < alpha.size(); ++i)
            if (alpha[i] < 128)
                std::memcpy(&filled[3 * i], &pal[3 * 100], 3);
        const std::vector<uint8_t> a = dither(rgb, alpha.data(), w, h, pal, opt);
        const std::vector<uint8_t> b = dither(filled, nullptr, w, h, pal, opt);
        for (size_t i = 0; i < a.size(); ++i) {
            if (alpha[i] < 128)
                continue;
            ASSERT_EQ(a[i], b[i]) << m.name << " pixel " << i;
        }
        pic_dither_options zero = options(m.mode);
        zero.strength = 0;
        EXPECT_EQ(dither(rgb, nullptr, w, h, pal, zero), dither(rgb, nullptr, w, h, pal, options(PIC_DITHER_NONE)))
            << m.name;
    }
}

// A flat grey between black and white comes out with its share of white, in
// every mode that dithers (Atkinson drops a quarter of its error, so it is
// held more loosely).
TEST(Dither, FlatGreyKeepsItsLevel)
{
    const picwrite_bytes pal = {0, 0, 0, 255, 255, 255};
    const int w = 64, h = 64;
    for (const mode_case &m : kModes) {
        if (m.mode == PIC_DITHER_NONE)
            continue;
        for (const int level : {64, 128, 191}) {
            const std::vector<uint8_t> rgb((size_t)w * h * 3, (uint8_t)level);
            const std::vector<uint8_t> out = dither(rgb, nullptr, w, h, pal, options(m.mode));
            const double white = (double)std::count(out.begin(), out.end(), 1) / (double)out.size();
            const double tolerance = m.mode == PIC_DITHER_ATKINSON ? 0.12 : 0.03;
            EXPECT_NEAR(white, level / 255.0, tolerance) << m.name << " at " << level;
        }
    }
}

TEST(Dither, RefusesOptionsOutsideTheirBounds)
{
    const picwrite_bytes pal = game_palette();
    const std::vector<uint8_t> rgb(12, 0);
    uint8_t out[4];
    struct bad {
        const char *what;
        void (*set)(pic_dither_options &);
        int count;
    };
    const bad cases[] = {
        {"mode", [](pic_dither_options &o) { o.mode = PIC_DITHER_NROF; }, 256},
        {"strength", [](pic_dither_options &o) { o.strength = PIC_DITHER_FULL + 1; }, 256},
        {"negative strength", [](pic_dither_options &o) { o.strength = -1; }, 256},
        {"transparent entry", [](pic_dither_options &o) { o.transparent = 16; }, 16},
        {"threshold", [](pic_dither_options &o) { o.alpha_threshold = 257; }, 256},
        {"every entry excluded", [](pic_dither_options &o) { std::memset(o.excluded, 1, 16); }, 16},
        {"all but the transparent one", [](pic_dither_options &o) { std::memset(o.excluded, 1, 15), o.transparent = 15; },
         16},
        {"no palette", [](pic_dither_options &) {}, 0},
    };
    for (const bad &b : cases) {
        pic_dither_options opt = options(PIC_DITHER_FLOYD_STEINBERG);
        b.set(opt);
        EXPECT_EQ(pic_dither_pixels(rgb.data(), nullptr, 2, 2, as_palette(pal), b.count, &opt, out), -1) << b.what;
        EXPECT_NE(pic_last_error(), PIC_ERR_NONE) << b.what;
        EXPECT_STRNE(pic_last_reason(), "") << b.what;
    }
    // Entries past the palette's count do not count as allowed ones.
    pic_dither_options opt = options(PIC_DITHER_NONE);
    std::memset(opt.excluded + 16, 0, 240);
    std::memset(opt.excluded, 1, 15);
    EXPECT_EQ(pic_dither_pixels(rgb.data(), nullptr, 2, 2, as_palette(pal), 16, &opt, out), 0);
    EXPECT_EQ(std::count(out, out + 4, 15), 4);
}

// On a picture: a 24-bit one, and an 8-bit one by its entries' colours.
TEST(Dither, RemapsAPictureInPlace)
{
    const picwrite_bytes pal = game_palette();
    const picwrite_image img = random_image(33, 21, 200, 5);
    pic_ptr indexed = read_picture(picwrite_write(img, {}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(indexed);
    pic_ptr rgb = read_picture(picwrite_write(img, {}), PICT_24BIT);
    ASSERT_TRUE(rgb);
    const std::vector<uint8_t> colours(rgb->Bitmap, rgb->Bitmap + 33 * 21 * 3);
    const pic_dither_options opt = options(PIC_DITHER_JJN);
    const std::vector<uint8_t> want = dither(colours, nullptr, 33, 21, pal, opt);
    for (PICTURE *pic : {indexed.get(), rgb.get()}) {
        ASSERT_EQ(pic_remap_dither(pic, as_palette(pal), 256, &opt), 0) << pic_last_reason();
        EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
        EXPECT_EQ(pic->PaletteEntries, 256);
        EXPECT_EQ(std::memcmp(pic->Palette, pal.data(), 768), 0);
        EXPECT_EQ(std::vector<uint8_t>(pic->Bitmap, pic->Bitmap + 33 * 21), want);
    }
}

// Straight from a file: what dithering its colours gives, whether the file
// is decoded band by band beside the dithering (an opaque true-colour PNG,
// on one thread or two) or read whole (others, and alpha kept).
TEST(Dither, ReadsAFileDithered)
{
    const picwrite_bytes pal = game_palette();
    const int w = 300, h = 420;
    const std::vector<uint8_t> rgb = gradient(w, h);
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        std::memcpy(&rgba[4 * i], &rgb[3 * i], 3);
        rgba[4 * i + 3] = (uint8_t)(i % 3 ? 255 : i % 256);
    }
    struct file {
        const char *kind;
        picwrite_bytes bytes;
        bool alpha;
    };
    const file files[] = {{"PNG", picwrite_png_rgb(w, h, rgb.data()), false},
                          {"TGA", picwrite_tga(w, h, picwrite_bytes(rgb.begin(), rgb.end()), true), false},
                          {"RGBA PNG", picwrite_png_rgba(w, h, rgba.data()), true}};
    for (const int mode : {PIC_DITHER_FLOYD_STEINBERG, PIC_DITHER_BAYER4}) {
        pic_dither_options opt = options(mode);
        opt.transparent = 5;
        std::vector<uint8_t> alpha((size_t)w * h);
        for (size_t i = 0; i < alpha.size(); ++i)
            alpha[i] = rgba[4 * i + 3];
        for (const file &f : files) {
            const std::vector<uint8_t> want = dither(rgb, f.alpha ? alpha.data() : nullptr, w, h, pal, opt);
            for (const int threads : {1, 2}) {
                threads_guard g(threads);
                pic_ditherer *d = pic_ditherer_new(as_palette(pal), 256, w, &opt);
                ASSERT_NE(d, nullptr);
                pic_ptr pic(pic_read_dither_memory(f.bytes.data(), f.bytes.size(), d));
                ASSERT_TRUE(pic) << f.kind << ": " << pic_last_reason();
                EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
                EXPECT_EQ(pic->PaletteEntries, 256);
                EXPECT_EQ(pic->Alpha != nullptr, f.alpha) << f.kind;
                EXPECT_EQ(std::vector<uint8_t>(pic->Bitmap, pic->Bitmap + (size_t)w * h), want)
                    << f.kind << " on " << threads << " threads";
                // Given rows already, or made for another width: refused.
                EXPECT_EQ(pic_read_dither_memory(f.bytes.data(), f.bytes.size(), d), nullptr);
                pic_ditherer_free(d);
            }
        }
        pic_ditherer *narrow = pic_ditherer_new(as_palette(pal), 256, w - 1, &opt);
        EXPECT_EQ(pic_read_dither_memory(files[0].bytes.data(), files[0].bytes.size(), narrow), nullptr);
        EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT);
        pic_ditherer_free(narrow);
    }
}

// The blue-noise mask the library keeps is the one void and cluster makes:
// every rank once, and, being blue, no two of the first sixteenth of the
// ranks side by side.
TEST(Dither, BlueNoiseMaskIsTheOneMadeInCode)
{
    const std::vector<int> made = blue_noise_make();
    ASSERT_EQ(made.size(), 4096u);
    EXPECT_TRUE(std::equal(made.begin(), made.end(), std::begin(kBlueNoise)));
    std::vector<int> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(sorted[i], i);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            if (made[64 * y + x] >= 256)
                continue;
            EXPECT_GE(made[64 * y + (x + 1) % 64], 256) << x << "," << y;
            EXPECT_GE(made[64 * ((y + 1) % 64) + x], 256) << x << "," << y;
        }
}

} // namespace
