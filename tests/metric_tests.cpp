// Maps under OKLab and CIEDE2000: every pixel the exact nearest allowed
// entry (tried entry by entry), in every dithering mode, ties to the lowest
// index; OKLab's values against the published ones.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "pic/colour/picmetric.h"
#include "testutil.h"

namespace {

struct map_free {
    void operator()(pic_map *m) const { pic_map_free(m); }
};
using map_ptr = std::unique_ptr<pic_map, map_free>;

struct rows_free {
    void operator()(pic_map_rows *r) const { pic_map_rows_free(r); }
};

std::vector<uint8_t> map_rows(const pic_map *m, const picwrite_bytes &rgb, const picwrite_bytes &alpha, int w, int h)
{
    std::unique_ptr<pic_map_rows, rows_free> rows(pic_map_rows_new(m, w));
    std::vector<uint8_t> out((size_t)w * h);
    EXPECT_TRUE(rows);
    if (rows) {
        EXPECT_EQ(pic_map_rows_put(rows.get(), rgb.data(), alpha.empty() ? nullptr : alpha.data(), h, out.data()), 0);
    }
    return out;
}

} // namespace

TEST(Metric, OklabAsPublished)
{
    // Björn Ottosson's values for sRGB red, green, blue and white.
    const struct {
        uint8_t rgb[3];
        double lab[3];
    } rows[] = {
        {{255, 0, 0}, {0.627955, 0.224863, 0.125846}},
        {{0, 255, 0}, {0.866440, -0.233888, 0.179498}},
        {{0, 0, 255}, {0.452014, -0.032457, -0.311528}},
        {{255, 255, 255}, {1.0, 0.0, 0.0}},
    };
    for (const auto &r : rows) {
        int32_t v[3];
        pic_oklab_fixed(r.rgb, v);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v[k] / 1048576.0, r.lab[k], 2e-4) << (int)r.rgb[0] << "," << (int)r.rgb[1] << "," << k;
    }
}

TEST(Metric, EveryPixelIsItsExactNearestInEveryMode)
{
    // A palette with repeats (ties go to the lower index), entries kept out
    // and a transparent one; pixels of every kind of colour.
    const picwrite_image pal = random_image(1, 1, 48, 5);
    picwrite_bytes bytes(pal.palette.begin(), pal.palette.begin() + 48 * 3);
    std::memcpy(&bytes[3 * 30], &bytes[3 * 12], 3);
    std::memcpy(&bytes[3 * 31], &bytes[3 * 3], 3);
    const pic_rgb_t *palette = reinterpret_cast<const pic_rgb_t *>(bytes.data());
    const int w = 23, h = 19;
    picwrite_bytes rgb(w * h * 3), alpha(w * h, 255);
    uint32_t s = 99;
    for (auto &v : rgb) {
        s = s * 1103515245u + 12345u;
        v = (uint8_t)(s >> 16);
    }
    std::memcpy(&rgb[3 * 40], palette[30], 3); // exactly a repeated entry
    alpha[7] = 0;
    for (int metric : {PIC_METRIC_RGB, PIC_METRIC_OKLAB, PIC_METRIC_CIEDE2000})
        for (int mode = 0; mode < PIC_DITHER_NROF; ++mode) {
            SCOPED_TRACE("metric " + std::to_string(metric) + ", mode " + std::to_string(mode));
            pic_map_options o;
            pic_map_defaults(&o);
            o.metric = metric;
            o.dither = mode;
            o.strength = 0; // every mode then asks for each pixel's own colour
            o.transparent = 9;
            o.excluded[0] = o.excluded[20] = o.excluded[21] = 1;
            map_ptr m(pic_map_new(palette, 48, &o));
            ASSERT_TRUE(m) << pic_last_reason();
            // The allowed entries alone, in order, as the brute force sees them.
            picwrite_bytes allowed;
            std::vector<int> original;
            for (int i = 0; i < 48; ++i)
                if (!o.excluded[i] && i != o.transparent) {
                    allowed.insert(allowed.end(), palette[i], palette[i] + 3);
                    original.push_back(i);
                }
            const std::vector<uint8_t> out = map_rows(m.get(), rgb, alpha, w, h);
            for (int i = 0; i < w * h; ++i) {
                const uint8_t *c = &rgb[3 * i];
                const int want = alpha[i] < 128 ? 9
                                                : original[pic_find_closest_color_metric(
                                                      c[0], c[1], c[2], reinterpret_cast<const pic_rgb_t *>(allowed.data()),
                                                      (int)original.size(), metric)];
                ASSERT_EQ(out[i], want) << "pixel " << i;
            }
            EXPECT_EQ(out[40], 12); // the repeat's lower index
        }
    // At full strength the modes dither, still only to allowed entries.
    for (int mode = 1; mode < PIC_DITHER_NROF; ++mode) {
        pic_map_options o;
        pic_map_defaults(&o);
        o.metric = PIC_METRIC_OKLAB;
        o.dither = mode;
        o.excluded[5] = 1;
        map_ptr m(pic_map_new(palette, 48, &o));
        ASSERT_TRUE(m);
        for (uint8_t e : map_rows(m.get(), rgb, {}, w, h))
            ASSERT_NE(e, 5);
    }
    pic_map_options bad;
    pic_map_defaults(&bad);
    bad.metric = PIC_METRIC_NROF;
    EXPECT_FALSE(map_ptr(pic_map_new(palette, 48, &bad)));
    EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT);
}

TEST(Metric, OklabLowersAPhotosDifferenceFromTheSource)
{
#ifdef _WIN32
    GTEST_SKIP() << "the photo is the host's";
#endif
    const fs::path photo = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
    if (!fs::exists(photo))
        GTEST_SKIP() << "scikit-image's photos are needed (apt-get install python3-skimage)";
    pic_ptr pic(pic_open_any(photo.string().c_str(), 0));
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic_convert(pic.get(), PICT_24BIT), 0);
    // A palette of 64 colours spread over the cube, as a game's may be.
    picwrite_bytes cube;
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 4; ++b)
                cube.insert(cube.end(), {(uint8_t)(r * 85), (uint8_t)(g * 85), (uint8_t)(b * 85)});
    const pic_rgb_t *palette = reinterpret_cast<const pic_rgb_t *>(cube.data());
    const size_t n = (size_t)pic->Width * pic->Height;
    const picwrite_bytes rgb(pic->Bitmap, pic->Bitmap + 3 * n);
    double mean[PIC_METRIC_NROF] = {};
    for (int metric : {PIC_METRIC_RGB, PIC_METRIC_OKLAB}) {
        pic_map_options o;
        pic_map_defaults(&o);
        o.metric = metric;
        map_ptr m(pic_map_new(palette, 64, &o));
        ASSERT_TRUE(m);
        const std::vector<uint8_t> out = map_rows(m.get(), rgb, {}, pic->Width, pic->Height);
        for (size_t i = 0; i < n; ++i) {
            double a[3], b[3];
            pic_lab_from_srgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], a);
            const pic_rgb_t &e = palette[out[i]];
            pic_lab_from_srgb(e[0], e[1], e[2], b);
            mean[metric] += pic_ciede2000(a, b) / (double)n;
        }
    }
    EXPECT_LT(mean[PIC_METRIC_OKLAB], mean[PIC_METRIC_RGB]) << "rgb " << mean[PIC_METRIC_RGB];
    std::printf("mean CIEDE2000: rgb %.3f, oklab %.3f\n", mean[PIC_METRIC_RGB], mean[PIC_METRIC_OKLAB]);
}
