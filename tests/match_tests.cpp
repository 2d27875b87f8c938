// Nearest-colour search: the single search's rules, and both batch paths
// against a plain search.
#include <gtest/gtest.h>
#include <random>

#include "testutil.h"

namespace {

const pic_rgb_t *as_palette(const iffw_bytes &b) { return reinterpret_cast<const pic_rgb_t *>(b.data()); }

} // namespace

TEST(ClosestColor, Rules)
{
    iffw_bytes pal(8 * 3, 200);
    pal[9] = 10, pal[10] = 20, pal[11] = 30;  // entry 3
    pal[21] = 10, pal[22] = 20, pal[23] = 30; // entry 7
    EXPECT_EQ(pic_find_closest_color(10, 20, 30, as_palette(pal), 8), 3);
    EXPECT_EQ(pic_find_closest_color(256 + 10, 512 + 20, -256 + 30, as_palette(pal), 8), 3);
    EXPECT_EQ(pic_find_closest_color(1, 2, 3, as_palette(pal), 0), 0);

    // Equal distances: (0,0,0) is 1 away from both (1,0,0) at 0 and (0,1,0) at 1.
    const iffw_bytes tie = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(pic_find_closest_color(0, 0, 0, as_palette(tie), 2), 0);
    // The largest distance still finds an entry.
    const iffw_bytes far = {255, 255, 255};
    EXPECT_EQ(pic_find_closest_color(0, 0, 0, as_palette(far), 1), 0);
}

TEST(ClosestColor, BatchPathsAgreeWithPlainSearch)
{
    std::mt19937 rng(12345);
    std::vector<int> paths = {PIC_MATCH_PORTABLE};
    if (pic_match_select(PIC_MATCH_AVX2) == PIC_MATCH_AVX2)
        paths.push_back(PIC_MATCH_AVX2);
    else
        std::printf("note: no AVX2 on this processor; only the portable path is checked\n");

    for (int trial = 0; trial < 60; ++trial) {
        const int count = trial < 10 ? trial + 1 : (trial % 3 == 0 ? 256 : 1 + (int)(rng() % 256));
        iffw_bytes pal(3 * count);
        for (auto &c : pal)
            c = (uint8_t)rng();
        // Duplicate entries and clustered palettes make ties common.
        if (trial % 2)
            for (int i = 0; i + 1 < count; i += 3)
                std::copy_n(&pal[3 * i], 3, &pal[3 * (i + 1)]);
        if (trial % 5 == 0)
            for (auto &c : pal)
                c = (uint8_t)(c & 0xe0);
        iffw_bytes queries(3 * 1000);
        for (auto &c : queries)
            c = (uint8_t)rng();
        for (int p : paths) {
            pic_match_select(p);
            std::vector<uint8_t> out(1000);
            pic_find_closest_colors(as_palette(queries), 1000, as_palette(pal), count, out.data());
            for (int q = 0; q < 1000; ++q)
                ASSERT_EQ(out[q], pic_find_closest_color(queries[3 * q], queries[3 * q + 1], queries[3 * q + 2],
                                                          as_palette(pal), count))
                    << "path " << p << " trial " << trial << " query " << q;
        }
    }
    pic_match_select(PIC_MATCH_AUTO);
}
