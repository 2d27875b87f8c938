// What convert --palette prints: the CIEDE2000 figures of the written
// picture against its source, worked out here pixel by pixel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "gfxview/ciede.h"
#include "gfxview/gfxview.h"
#include "testutil.h"

namespace {

// Starts at zero so that by_hand can add up the mean and the share; over is a percentage of the
// opaque pixels, not a count. The convert test fills a second one from the printed line.
struct figures {
    double mean = 0, p95 = 0, max = 0, over = 0;
};

// The picture's figures, from every opaque pixel (alpha empty: all).
figures by_hand(const picwrite_bytes &src, const picwrite_bytes &alpha, const pic_ptr &out)
{
    std::vector<double> de;
    for (size_t i = 0; i < src.size() / 3; ++i) {
        // Skipped pixels never enter de, so each figure below is a share of the opaque pixels
        // alone. At least one must be opaque, as the percentile and back() read from de.
        if (!alpha.empty() && alpha[i] < 128)
            continue;
        // The colour comes from the written picture's own palette, so the result holds whatever
        // order its entries have.
        const pic_rgb_t &e = out->Palette[out->Bitmap[i]];
        de.push_back(cie_de2000(cie_lab_from_srgb(src[3 * i], src[3 * i + 1], src[3 * i + 2]),
                                cie_lab_from_srgb(e[0], e[1], e[2])));
    }
    std::sort(de.begin(), de.end());
    figures f;
    for (double d : de) {
        f.mean += d / de.size();
        f.over += d > 2.3 ? 100.0 / de.size() : 0;
    }
    // Nearest rank, counted from one and turned into an index: for 101 pixels 0.95 * 101 = 95.95
    // rounds up to 96, which is de[95].
    f.p95 = de[(size_t)std::ceil(0.95 * de.size()) - 1];
    f.max = de.back();
    return f;
}

// The summary by hand, pixel by pixel: each figure rounded to a millionth,
// the percentile as "%.2f" prints it; indices past the map cost nothing.
cie_summary summary_by_hand(const picwrite_bytes &rgb, const picwrite_bytes &alpha, const picwrite_bytes &indices,
                            const picwrite_bytes &map)
{
    std::vector<double> de;
    const size_t entries = map.size() / 3;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (!alpha.empty() && alpha[i] < 128)
            continue;
        // The remainder only keeps the pointer inside the map: with 64 entries, index 65 points at
        // entry 1, but the test on the next line gives that pixel a cost of 0. It still counts as
        // a pixel in the mean and the percentile.
        const uint8_t *e = &map[3 * (indices[i] % entries)];
        de.push_back(indices[i] < entries ? cie_de2000(cie_lab_from_srgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]),
                                                       cie_lab_from_srgb(e[0], e[1], e[2]))
                                          : 0);
    }
    std::sort(de.begin(), de.end());
    long double sum = 0;
    size_t over = 0;
    for (double d : de) {
        sum += d;
        over += d > kCieJnd;
    }
    // The tally test compares with EXPECT_EQ, so both sides must round alike; to a millionth, the
    // tiny differences from the order of summing normally vanish.
    const auto r6 = [](double x) { return std::round(x * 1e6) / 1e6; };
    char p95[32];
    // The rank is the ceiling of 95% in whole numbers, free of floating-point error: for 101
    // pixels (9595 + 99) / 100 = 96, so de[95]. Printing and reading back gives the double nearest
    // to the two-decimal text.
    std::snprintf(p95, sizeof p95, "%.2f", r6(de[(de.size() * 95 + 99) / 100 - 1]));
    return {r6((double)(sum / de.size())), std::strtod(p95, nullptr), r6(de.back()), r6(100.0 * over / de.size())};
}

} // namespace

// One reference summary per transparency setting is compared exactly with the whole-array call,
// with bands of several sizes added in order, and with bands added by threads out of order. The
// result may therefore depend neither on where the pixels are cut nor on when they arrive.
TEST(GfxviewCost, TheTallyIsTheSameHoweverThePixelsComeIn)
{
    // More pixels than the pieces the whole-array call cuts, in runs of one
    // colour (the memo's case) and scattered ones; a few indices past the map.
    const size_t n = 3 * 65536 + 12345;
    std::mt19937 rng(5);
    picwrite_bytes map(64 * 3), rgb(3 * n), alpha(n), indices(n);
    for (uint8_t &c : map)
        c = (uint8_t)rng();
    for (size_t i = 0; i < n; ++i) {
        // The first 300 of every 1000 pixels repeat the one before, so pixels 1000 to 1299 all
        // copy 999. Pixel 0 has none before it and is drawn at random.
        const bool run = i % 1000 < 300 && i > 0;
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = run ? rgb[3 * (i - 1) + c] : (uint8_t)rng();
        // Values 64, 65 and 66 lie past the 64 entries of the map. A run copies the index along
        // with the colour, so the whole (colour, index) pair repeats.
        indices[i] = run ? indices[i - 1] : (uint8_t)(rng() % 67);
        // Drawn afresh inside runs too, so transparent pixels also fall in the middle of a run.
        alpha[i] = (uint8_t)rng();
    }
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent" : "opaque");
        // The opaque case gives the reference no alpha, while the calls below still get the array:
        // with a transparent entry of -1 they must ignore it.
        const cie_summary want = summary_by_hand(rgb, transparent ? alpha : picwrite_bytes(), indices, map);
        const auto same = [&](const cie_summary &s, const char *how) {
            EXPECT_EQ(s.mean, want.mean) << how;
            EXPECT_EQ(s.p95, want.p95) << how;
            EXPECT_EQ(s.max, want.max) << how;
            EXPECT_EQ(s.over_jnd, want.over_jnd) << how;
        };
        const int t = transparent ? 0 : -1;
        same(view_mapping_cost(rgb.data(), alpha.data(), 128, t, indices.data(), n, map), "whole");
        view_cost_tally tally;
        // The 65537 band is one pixel more than 65536, so its cuts drift against any multiple of
        // that size. The same tally serves every band size, so view_cost_begin must clear what the
        // last round left.
        for (size_t band : {size_t(1), size_t(7), size_t(65537), n}) {
            view_cost_begin(&tally, map, 128, t);
            for (size_t at = 0; at < n; at += band) {
                const size_t k = std::min(band, n - at);
                view_cost_add(&tally, rgb.data() + 3 * at, alpha.data() + at, indices.data() + at, k);
            }
            same(view_cost_end(&tally), ("bands of " + std::to_string(band)).c_str());
        }
        // Bands of 333 from eight threads at once, each taking every eighth
        // from the end backwards.
        view_cost_begin(&tally, map, 128, t);
        std::vector<std::thread> threads;
        const size_t bands = (n + 332) / 333;
        for (size_t k = 0; k < 8; ++k)
            threads.emplace_back([&, k] {
                // The unsigned index ends the loop by wrapping: with 628 bands, k = 0 visits 627,
                // 619 and so on down to 3, and 3 - 8 becomes a huge value that fails b < bands.
                // The eight starting points differ by one, so each band is added exactly once.
                for (size_t b = bands - 1 - k; b < bands; b -= 8) {
                    const size_t at = b * 333;
                    view_cost_add(&tally, rgb.data() + 3 * at, alpha.data() + at, indices.data() + at,
                                  std::min<size_t>(333, n - at));
                }
            });
        // All threads must have finished adding before view_cost_end reads the tally.
        for (std::thread &th : threads)
            th.join();
        same(view_cost_end(&tally), "eight threads");
    }
    // Nothing added, or only transparent pixels: all zero.
    view_cost_tally tally;
    view_cost_begin(&tally, map, 128, 0);
    const uint8_t clear = 0;
    // Alpha 0 is below the threshold of 128 and a transparent entry is set, so this one pixel is
    // left out and the tally stays empty.
    view_cost_add(&tally, rgb.data(), &clear, indices.data(), 1);
    const cie_summary none = view_cost_end(&tally);
    EXPECT_EQ(none.mean, 0);
    EXPECT_EQ(none.max, 0);
    EXPECT_EQ(none.p95, 0);
}

// Runs the program itself, reads the written picture back and recomputes the figures from its
// pixels, so the printed line is checked against the file and not against the program's own tally.
TEST(GfxviewCost, TheLineHoldsTheFiguresOfEveryOpaquePixel)
{
    temp_dir dir;
    const picwrite_image pal = random_image(4, 4, 64, 21);
    write_file(dir / "pal.lbm", picwrite_write(pal, {}));
    // More pixels than one chunk of the figures' work, white among them.
    const int w = 311, h = 227;
    picwrite_bytes rgb(w * h * 3), alpha(w * h), rgba;
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = i % 7 == 3 ? 255 : (uint8_t)(i * (c + 3) + i / w * 11);
        // Every fifth pixel is fully transparent; it counts all the same in the runs without
        // --transparent, where by_hand gets an empty alpha.
        alpha[i] = i % 5 ? 255 : 0;
        rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha[i]});
    }
    write_file(dir / "in.png", picwrite_png_rgba(w, h, rgba.data()));
    for (const char *dither : {"none", "floyd-steinberg", "bayer4"})
        for (bool transparent : {false, true}) {
            SCOPED_TRACE(std::string(dither) + (transparent ? " transparent" : ""));
            std::vector<std::string> argv = {GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--dither", dither};
            if (transparent)
                argv.insert(argv.end(), {"--transparent", "0"});
            argv.insert(argv.end(), {"in.png", "out.png"});
            const run_result r = run_program(argv, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            // The same figures on one thread.
            argv.insert(argv.begin() + 2, {"--threads", "1"});
            EXPECT_EQ(run_program(argv, dir.path).out, r.out);
            const picwrite_bytes file = read_file(dir / "out.png");
            pic_ptr out(pic_read_any_memory(file.data(), file.size(), 0));
            ASSERT_TRUE(out);
            const figures want = by_hand(rgb, transparent ? alpha : picwrite_bytes(), out);
            figures got;
            ASSERT_EQ(std::sscanf(r.out.c_str(),
                                  "out.png: CIEDE2000 against the source: mean %lf, 95th percentile %lf, max %lf; "
                                  "%lf%% of pixels above 2.3\n",
                                  &got.mean, &got.p95, &got.max, &got.over),
                      4)
                << r.out;
            // The tolerances are half a unit of the last digit: 0.005 for two decimals, 0.05 for
            // one. The percentile is compared exactly instead, after the same rounding to two
            // decimals.
            EXPECT_NEAR(got.mean, want.mean, 0.005);
            char p95[32];
            std::snprintf(p95, sizeof p95, "%.2f", want.p95);
            EXPECT_EQ(got.p95, std::strtod(p95, nullptr));
            EXPECT_NEAR(got.max, want.max, 0.005);
            EXPECT_NEAR(got.over, want.over, 0.05);
        }
    // Without a palette there is nothing to measure.
    const run_result r = run_program({GFXVIEW_BIN, "convert", "in.png", "plain.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(GfxviewMetric, ConvertMapsEachPixelToItsNearestUnderTheMetric)
{
    temp_dir dir;
    const picwrite_image pal = random_image(4, 4, 40, 8);
    write_file(dir / "pal.lbm", picwrite_write(pal, {}));
    const int w = 29, h = 13;
    picwrite_bytes rgb(w * h * 3);
    // A row is 87 bytes (29 pixels of 3), so i / 87 is the row number and shifts the pattern from
    // row to row.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (uint8_t)(i * 37 / 5 + i / 87);
    write_file(dir / "in.ppm", ppm_bytes({w, h, rgb}));
    double mean[PIC_METRIC_NROF] = {};
    for (const char *metric : {"rgb", "oklab", "ciede2000"}) {
        SCOPED_TRACE(metric);
        const run_result r =
            run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--metric", metric, "in.ppm", "out.png"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const picwrite_bytes file = read_file(dir / "out.png");
        pic_ptr out(pic_read_any_memory(file.data(), file.size(), 0));
        ASSERT_TRUE(out);
        const int m = std::string(metric) == "rgb" ? PIC_METRIC_RGB
                      : std::string(metric) == "oklab" ? PIC_METRIC_OKLAB
                                                        : PIC_METRIC_CIEDE2000;
        // Indices are compared, not colours, so the written file must also keep the palette's
        // entries in their order.
        for (int i = 0; i < w * h; ++i)
            ASSERT_EQ(out->Bitmap[i], pic_find_closest_color_metric(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2],
                                                                    reinterpret_cast<const pic_rgb_t *>(pal.palette.data()),
                                                                    40, m))
                << "pixel " << i;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "out.png: CIEDE2000 against the source: mean %lf", &mean[m]), 1);
    }
    // Each pixel's least difference: no other mapping's mean is lower.
    EXPECT_LE(mean[PIC_METRIC_CIEDE2000], mean[PIC_METRIC_RGB]);
    EXPECT_LE(mean[PIC_METRIC_CIEDE2000], mean[PIC_METRIC_OKLAB]);
    // Both input files exist by now, so the options are the only reason to refuse. The message is
    // searched for as a part of the error output, which may hold more text around it.
    for (const auto &[args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--palette", "pal.lbm", "--metric", "lab"}, "--metric `lab': not a metric (rgb, oklab, ciede2000)"},
             {{"--metric", "oklab"}, "--metric maps to a palette: give --palette PAL too"}}) {
        std::vector<std::string> argv = {GFXVIEW_BIN, "convert"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"in.ppm", "x.png"});
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    }
}
