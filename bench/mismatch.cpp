// mismatch SRC PAL OUT: the share of OUT's pixels whose colour is not that of
// the nearest entry of PAL's colour map to SRC's pixel (smallest squared
// distance, lowest index on ties, by the plain search over every entry), as
// a percentage with the count; for checking remappers against brute force.
// Pixels are compared by colour, so a remapper that reorders or repeats
// entries is judged by what it shows. The search runs on every core.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "pic/pic.h"

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    pic_ptr src(pic_open(argv[1], PICT_24BIT, 0)), pal(pic_open_native(argv[2], 0)), out(pic_open(argv[3], PICT_24BIT, 0));
    if (!src || !pal || !pal->Palette || !out || src->Width != out->Width || src->Height != out->Height) {
        std::fprintf(stderr, "mismatch: unreadable or unequal pictures\n");
        return 1;
    }
    const int count = std::min(pal->PaletteEntries, 256);
    const size_t n = (size_t)src->Width * src->Height;
    std::atomic<size_t> wrong{0};
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            size_t bad = 0;
            for (size_t i = t; i < n; i += threads) {
                const uint8_t *c = src->Bitmap + 3 * i, *o = out->Bitmap + 3 * i;
                const uint8_t *want = pal->Palette[pic_find_closest_color(c[0], c[1], c[2], pal->Palette, count)];
                bad += want[0] != o[0] || want[1] != o[1] || want[2] != o[2];
            }
            wrong += bad;
        });
    for (std::thread &t : pool)
        t.join();
    std::printf("%.2f%% (%zu of %zu pixels)\n", 100.0 * (double)wrong / (double)n, (size_t)wrong, n);
    return 0;
}
