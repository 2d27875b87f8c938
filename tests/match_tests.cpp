// Nearest-colour search: the single search's rules, and both batch paths
// against a plain search.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>

#include "testutil.h"
#include "pic/pichooks.h"

namespace {

const pic_rgb_t *as_palette(const picwrite_bytes &b) { return reinterpret_cast<const pic_rgb_t *>(b.data()); }

// The batch paths this processor can run: the plain and the portable ones,
// and AVX2 where it has it.
std::vector<int> batch_paths(simd_path_guard &path)
{
    std::vector<int> paths = {PIC_SIMD_PLAIN, PIC_SIMD_PORTABLE};
    if (path.select(PIC_SIMD_AVX2) == PIC_SIMD_AVX2)
        paths.push_back(PIC_SIMD_AVX2);
    else
        std::printf("note: no AVX2 on this processor; only the portable path is checked\n");
    return paths;
}

} // namespace

TEST(ClosestColor, Rules)
{
    picwrite_bytes pal(8 * 3, 200);
    pal[9] = 10, pal[10] = 20, pal[11] = 30;  // entry 3
    pal[21] = 10, pal[22] = 20, pal[23] = 30; // entry 7
    EXPECT_EQ(pic_find_closest_color(10, 20, 30, as_palette(pal), 8), 3);
    EXPECT_EQ(pic_find_closest_color(256 + 10, 512 + 20, -256 + 30, as_palette(pal), 8), 3);
    EXPECT_EQ(pic_find_closest_color(1, 2, 3, as_palette(pal), 0), 0);

    // Equal distances: (0,0,0) is 1 away from both (1,0,0) at 0 and (0,1,0) at 1.
    const picwrite_bytes tie = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(pic_find_closest_color(0, 0, 0, as_palette(tie), 2), 0);
    // The largest distance still finds an entry.
    const picwrite_bytes far = {255, 255, 255};
    EXPECT_EQ(pic_find_closest_color(0, 0, 0, as_palette(far), 1), 0);
}

TEST(ClosestColor, BatchPathsAgreeWithPlainSearch)
{
    std::mt19937 rng(12345);
    simd_path_guard path;
    const std::vector<int> paths = batch_paths(path);

    for (int trial = 0; trial < 60; ++trial) {
        const int count = trial < 10 ? trial + 1 : (trial % 3 == 0 ? 256 : 1 + (int)(rng() % 256));
        picwrite_bytes pal(3 * count);
        for (auto &c : pal)
            c = (uint8_t)rng();
        // Duplicate entries and clustered palettes make ties common.
        if (trial % 2)
            for (int i = 0; i + 1 < count; i += 3)
                std::copy_n(&pal[3 * i], 3, &pal[3 * (i + 1)]);
        // Entries on the first and last levels of the search's 32-level boxes.
        if (trial % 5 == 0)
            for (auto &c : pal)
                c = (uint8_t)(c & 0xe0);
        if (trial % 5 == 1)
            for (auto &c : pal)
                c = (uint8_t)(c | 0x1f);
        // A cluster inside one box: its list is nearly the whole palette, and
        // the nearest entry may sit anywhere in it.
        if (trial % 6 == 5)
            for (auto &c : pal)
                c = (uint8_t)(96 + c % 32);
        // Queries: random; at the boxes' faces; or a walk in small steps, as
        // a fade makes, so that runs of queries share a box and go together,
        // up to the batch's end (whose length varies).
        const int n = 1000 - trial % 11;
        picwrite_bytes queries(3 * (size_t)n);
        if (trial % 3 == 2) {
            int c[3] = {(int)(rng() % 256), (int)(rng() % 256), (int)(rng() % 256)};
            if (trial % 6 == 5)
                c[0] = c[1] = c[2] = 112; // in the cluster
            for (int q = 0; q < n; ++q)
                for (int k = 0; k < 3; ++k) {
                    c[k] = std::clamp(c[k] + (int)(rng() % 7) - 3, 0, 255);
                    queries[3 * q + k] = (uint8_t)c[k];
                }
        } else {
            for (auto &c : queries)
                c = (uint8_t)(trial % 4 == 3 ? (rng() % 2 ? 0 : 255) - (int)(rng() % 2) * 31 : rng());
        }
        for (int p : paths) {
            path.select(p);
            std::vector<uint8_t> out((size_t)n);
            pic_matcher_ptr m(pic_matcher_new(as_palette(pal), count));
            ASSERT_TRUE(m);
            pic_matcher_find(m.get(), as_palette(queries), n, out.data());
            for (int q = 0; q < n; ++q)
                ASSERT_EQ(out[q], pic_find_closest_color(queries[3 * q], queries[3 * q + 1], queries[3 * q + 2],
                                                          as_palette(pal), count))
                    << "path " << p << " trial " << trial << " query " << q;
        }
    }
}

TEST(ClosestColor, BatchWithoutMatcher)
{
    // Small batches take the single search; counts outside 1 to 256 build no matcher.
    picwrite_bytes pal(3 * 300);
    for (size_t i = 0; i < pal.size(); ++i)
        pal[i] = (uint8_t)(i * 37 + i / 7);
    EXPECT_EQ(pic_matcher_new(as_palette(pal), 0), nullptr);
    EXPECT_EQ(pic_matcher_new(as_palette(pal), 257), nullptr);
    for (int n : {1, 255, 256, 300}) {
        std::vector<uint8_t> out(n);
        pic_find_closest_colors(as_palette(pal), n, as_palette(pal), 200, out.data());
        for (int q = 0; q < n; ++q)
            ASSERT_EQ(out[q], pic_find_closest_color(pal[3 * q], pal[3 * q + 1], pal[3 * q + 2], as_palette(pal), 200));
    }
}

TEST(ClosestColor, GridOfFifteenBitColours)
{
    // Whole slabs take the per-box path, ragged ends the per-query one; both
    // must give the plain search's index for every colour of the grid.
    std::mt19937 rng(777);
    simd_path_guard path;
    const std::vector<int> paths = batch_paths(path);
    const struct {
        int first, count;
    } ranges[] = {{0, 32768}, {4096, 8192}, {100, 5000}, {32767, 1}, {28672, 4096}};
    for (int trial = 0; trial < 6; ++trial) {
        const int count = trial == 0 ? 1 : trial == 1 ? 128 : 256;
        picwrite_bytes pal(3 * count);
        for (auto &c : pal)
            c = (uint8_t)(trial == 5 ? (rng() % 4) * 85 : rng()); // trial 5: many duplicates and ties
        pic_matcher_ptr m(pic_matcher_new(as_palette(pal), count));
        ASSERT_TRUE(m);
        for (int p : paths) {
            path.select(p);
            for (const auto &r : ranges) {
                std::vector<uint8_t> out((size_t)r.count);
                pic_matcher_find_grid15(m.get(), r.first, r.count, out.data());
                for (int k = 0; k < r.count; ++k) {
                    const int i = r.first + k;
                    ASSERT_EQ(out[k], pic_find_closest_color(8 * (i & 31), 8 * ((i >> 5) & 31), 8 * (i >> 10),
                                                             as_palette(pal), count))
                        << "path " << p << " trial " << trial << " colour " << i;
                }
            }
        }
    }
}
