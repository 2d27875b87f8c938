// What a mapping to a palette cost a picture, in CIEDE2000 (ciede.h): every
// pixel's source colour against its entry's, transparent ones left out.
// Each distinct pair of colour and entry is measured once.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gfxview.h"

cie_summary view_mapping_cost(const uint8_t *rgb, const uint8_t *alpha, int alpha_threshold, int transparent,
                              const uint8_t *indices, size_t n, const picwrite_bytes &map)
{
    // Colour and entry as one key, sorted: equal pairs side by side.
    std::vector<uint32_t> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (transparent >= 0 && alpha && alpha[i] < alpha_threshold)
            continue;
        keys.push_back(view_rgb_key(rgb + 3 * i) << 8 | indices[i]);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<cie_weighted> values;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j < keys.size() && keys[j] == keys[i])
            ++j;
        const uint32_t c = keys[i] >> 8, e = keys[i] & 255;
        const uint8_t *p = &map[3 * (size_t)e];
        const double de = cie_de2000(cie_lab_from_srgb((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c),
                                     cie_lab_from_srgb(p[0], p[1], p[2]));
        values.push_back({de, j - i});
        i = j;
    }
    return cie_summarise(values);
}

std::string view_cost_text(const cie_summary &s)
{
    char line[160];
    std::snprintf(line, sizeof line, "CIEDE2000 against the source: mean %.2f, 95th percentile %.2f, max %.2f; %.1f%% of pixels above %.1f",
                  s.mean, s.p95, s.max, s.over_jnd, kCieJnd);
    return line;
}
