// CIEDE2000: the published test pairs (Sharma, Wu and Dalal 2005), the sRGB
// to L*a*b* step at reference colours, and the per-texture summary.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "gfxview/ciede.h"
#include "picwrite/picwrite.h"

namespace {

struct pair_case {
    cie_lab x, y;
    double de;
};

// The 34 pairs of the paper's table 1, differences to four decimals. Pairs
// 7 to 16 sit on the hue discontinuities (mean hue across 0/360 degrees,
// hue differences near 180), where most faulty implementations go wrong.
const pair_case kSharma[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

} // namespace

TEST(Ciede2000, PublishedPairs)
{
    for (size_t i = 0; i < std::size(kSharma); ++i) {
        const pair_case &c = kSharma[i];
        EXPECT_NEAR(cie_de2000(c.x, c.y), c.de, 5.1e-5) << "pair " << i + 1;
        EXPECT_NEAR(cie_de2000(c.y, c.x), c.de, 5.1e-5) << "pair " << i + 1 << " reversed";
        EXPECT_EQ(cie_de2000(c.x, c.x), 0) << "pair " << i + 1;
    }
}

TEST(Ciede2000, SrgbToLab)
{
    // Reference values with the same sRGB matrix and D65 white.
    struct {
        uint8_t r, g, b;
        cie_lab lab;
    } cases[] = {
        {255, 0, 0, {53.2406, 80.0923, 67.2028}},   {0, 255, 0, {87.7351, -86.1830, 83.1797}},
        {0, 0, 255, {32.2957, 79.1856, -107.8573}}, {255, 255, 255, {100.0, -0.0025, 0.0047}},
        {128, 128, 128, {53.5850, -0.0015, 0.0028}}, {10, 5, 3, {1.6228, 1.0293, 1.2177}}, // dark: linear segment
        {0, 0, 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        const cie_lab lab = cie_lab_from_srgb(c.r, c.g, c.b);
        SCOPED_TRACE(testing::Message() << (int)c.r << "," << (int)c.g << "," << (int)c.b);
        EXPECT_NEAR(lab.L, c.lab.L, 1e-4);
        EXPECT_NEAR(lab.a, c.lab.a, 1e-4);
        EXPECT_NEAR(lab.b, c.lab.b, 1e-4);
    }
}

TEST(Ciede2000, Summary)
{
    // 100 pixels: 90 exact, 5 at 1, 4 at 3, 1 at 9. The 95th smallest is 1;
    // five of them exceed the just-noticeable difference.
    std::vector<cie_weighted> v = {{9, 1}, {0, 90}, {3, 4}, {1, 5}};
    cie_summary s = cie_summarise(v);
    EXPECT_DOUBLE_EQ(s.mean, (5 * 1 + 4 * 3 + 9) / 100.0);
    EXPECT_EQ(s.p95, 1);
    EXPECT_EQ(s.max, 9);
    EXPECT_DOUBLE_EQ(s.over_jnd, 5);

    // 101 pixels: the rank is ceil(95.95) = 96, which falls on the first 3.
    v = {{9, 1}, {0, 90}, {3, 5}, {1, 5}};
    s = cie_summarise(v);
    EXPECT_EQ(s.p95, 3);

    // One pixel: every figure is its own; exactly the threshold is not above it.
    v = {{kCieJnd, 1}};
    s = cie_summarise(v);
    EXPECT_EQ(s.mean, kCieJnd);
    EXPECT_EQ(s.p95, kCieJnd);
    EXPECT_EQ(s.max, kCieJnd);
    EXPECT_EQ(s.over_jnd, 0);

    // Nothing to summarise, and entries without pixels, give zeros.
    v = {{5, 0}};
    s = cie_summarise(v);
    EXPECT_EQ(s.mean, 0);
    EXPECT_EQ(s.max, 0);
    v.clear();
    EXPECT_EQ(cie_summarise(v).p95, 0);
}

namespace {

// The batched difference of each pair (colour, entry) against cie_de2000,
// on every path this machine has, the paths bit for bit alike. Returns the
// largest difference from cie_de2000.
double batch_against_reference(const cie_table &t, const picwrite_bytes &pal, const std::vector<uint8_t> &rgb,
                               const std::vector<uint8_t> &entry)
{
    const size_t n = entry.size();
    std::vector<double> portable(n), other(n), batch(n);
    EXPECT_TRUE(cie_de2000_batch_on(CIE_PATH_PORTABLE, t, rgb.data(), entry.data(), n, portable.data()));
    cie_de2000_batch(t, rgb.data(), entry.data(), n, batch.data());
    EXPECT_EQ(std::memcmp(portable.data(), batch.data(), n * sizeof(double)), 0);
    for (cie_path path : {CIE_PATH_AVX2, CIE_PATH_AVX512})
        if (cie_de2000_batch_on(path, t, rgb.data(), entry.data(), n, other.data()))
            for (size_t i = 0; i < n; ++i)
                if (std::memcmp(&portable[i], &other[i], sizeof(double)) != 0) {
                    ADD_FAILURE() << "pair " << i << ": portable " << portable[i] << ", path " << path << " "
                                  << other[i];
                    break;
                }
    double worst = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *c = &rgb[3 * i], *e = &pal[3 * entry[i]];
        const double want = cie_de2000(cie_lab_from_srgb(c[0], c[1], c[2]), cie_lab_from_srgb(e[0], e[1], e[2]));
        worst = std::max(worst, std::fabs(portable[i] - want));
    }
    return worst;
}

} // namespace

TEST(Ciede2000, TheBatchAgreesWithTheFormula)
{
    // The palette: random colours, the greys' ends and middle, black (no
    // chroma at all), primaries, and colours whose hue lies just either side
    // of 0/360 degrees (b* near 0 with a* > 0), of the rotation term's 275
    // and of opposite hues.
    std::mt19937 rng(38);
    picwrite_bytes pal = {0, 0, 0, 255, 255, 255, 128, 128, 128, 1, 1, 1, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::vector<uint8_t> wrap; // colours of |b*| < 0.3, a* > 1
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 3) {
                const cie_lab l = cie_lab_from_srgb(r, g, b);
                if (std::fabs(l.b) < 0.3 && l.a > 1 && wrap.size() < 3 * 200)
                    wrap.insert(wrap.end(), {(uint8_t)r, (uint8_t)g, (uint8_t)b});
            }
    ASSERT_GE(wrap.size(), 3u * 100);
    pal.insert(pal.end(), wrap.begin(), wrap.begin() + 3 * 100);
    while (pal.size() < 3 * 256)
        pal.push_back((uint8_t)rng());
    cie_table t;
    cie_table_fill(&t, pal.data(), 256);
    for (size_t e = 0; e < 256; ++e) {
        const cie_lab l = cie_lab_from_srgb(pal[3 * e], pal[3 * e + 1], pal[3 * e + 2]);
        ASSERT_NEAR(t.L[e], l.L, 1e-12) << "entry " << e;
        ASSERT_NEAR(t.a[e], l.a, 1e-12) << "entry " << e;
        ASSERT_NEAR(t.b[e], l.b, 1e-12) << "entry " << e;
        ASSERT_NEAR(t.C[e], std::hypot(l.a, l.b), 1e-12) << "entry " << e;
    }
    // Random colours against random entries; every grey, the hue-wrap
    // colours and the palette itself against every entry; an odd count, so
    // that the last four lanes are part full.
    std::vector<uint8_t> rgb, entry;
    for (int i = 0; i < 400001; ++i) {
        for (int c = 0; c < 3; ++c)
            rgb.push_back((uint8_t)rng());
        entry.push_back((uint8_t)rng());
    }
    std::vector<uint8_t> some;
    for (int v = 0; v < 256; ++v)
        some.insert(some.end(), {(uint8_t)v, (uint8_t)v, (uint8_t)v});
    some.insert(some.end(), wrap.begin(), wrap.end());
    some.insert(some.end(), pal.begin(), pal.end());
    for (size_t i = 0; i < some.size(); i += 3)
        for (int e = 0; e < 256; ++e) {
            rgb.insert(rgb.end(), some.begin() + i, some.begin() + i + 3);
            entry.push_back((uint8_t)e);
        }
    EXPECT_LT(batch_against_reference(t, pal, rgb, entry), 1e-10);
}

// A texture's worth of differences, given in no order (sorted by a radix
// sort beyond a few hundred): the figures the definitions give.
TEST(Ciede2000, SummaryOfManyDifferences)
{
    std::vector<cie_weighted> v;
    for (int k = 0; k < 3000; ++k)
        v.push_back({k / 100.0, (size_t)(k % 3 + 1)});
    std::shuffle(v.begin(), v.end(), std::mt19937(5));
    size_t total = 0, over = 0;
    double sum = 0;
    for (int k = 0; k < 3000; ++k) {
        const size_t n = (size_t)(k % 3 + 1);
        total += n;
        sum += k / 100.0 * (double)n;
        over += k / 100.0 > kCieJnd ? n : 0;
    }
    // The smallest difference that at least 95% of the pixels do not exceed.
    size_t seen = 0;
    int rank = 0;
    while ((seen += (size_t)(rank % 3 + 1)) * 100 < total * 95)
        ++rank;
    const cie_summary s = cie_summarise(v);
    EXPECT_NEAR(s.mean, sum / (double)total, 1e-6);
    EXPECT_DOUBLE_EQ(s.p95, rank / 100.0);
    EXPECT_DOUBLE_EQ(s.max, 29.99);
    EXPECT_NEAR(s.over_jnd, 100.0 * (double)over / (double)total, 1e-6);
    for (size_t i = 1; i < v.size(); ++i)
        ASSERT_LE(v[i - 1].de, v[i].de) << i;
}
