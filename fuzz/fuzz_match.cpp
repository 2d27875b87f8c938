// Fuzz target: the batch matcher must give exactly the plain search's index.
//
// Input: byte 0 + 1 is the palette's entry count, then the entries (red,
// green, blue; missing bytes are 0), then the queries, three bytes each. The
// palette's own entries are searched too. A disagreement aborts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pic/pic.h"
#include "pic/pichooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int count = data[0] + 1;
    std::vector<uint8_t> pal((size_t)count * 3, 0);
    const size_t have = size - 1 < pal.size() ? size - 1 : pal.size();
    std::memcpy(pal.data(), data + 1, have);
    const auto *palette = reinterpret_cast<const pic_rgb_t *>(pal.data());

    std::vector<uint8_t> queries(pal);
    if (size > 1 + pal.size())
        queries.insert(queries.end(), data + 1 + pal.size(), data + size);
    const int n = (int)(queries.size() / 3);
    const auto *q = reinterpret_cast<const pic_rgb_t *>(queries.data());

    pic_matcher *m = pic_matcher_new(palette, count);
    if (!m)
        __builtin_trap();
    std::vector<uint8_t> want((size_t)n), out((size_t)n);
    for (int i = 0; i < n; ++i)
        want[i] = (uint8_t)pic_find_closest_color(q[i][0], q[i][1], q[i][2], palette, count);
    for (int path : {PIC_SIMD_PORTABLE, PIC_SIMD_AVX2}) {
        pic_simd_select(path);
        pic_matcher_find(m, q, n, out.data());
        if (out != want)
            __builtin_trap();
    }
    pic_matcher_free(m);
    return 0;
}
