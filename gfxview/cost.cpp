// What a mapping to a palette cost a picture, in CIEDE2000 (ciede.h): every
// pixel's source colour against its entry's, transparent ones left out.
//
// In bounded memory and on the library's threads: the pixels go in chunks
// of a fixed size (whatever the thread count), each chunk's sum kept apart
// and the sums added in chunk order, so the mean is the same for every
// count; the maximum and the counts are exact whatever the order. The 95th
// percentile comes from a histogram whose bins are the figure as printed
// (hundredths of the value rounded to a millionth), so the printed figure
// is the exact percentile's. The palette's L*a*b* is worked out once; a
// pair of colour and entry met lately (runs are common) reuses its difference.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gfxview.h"
#include "support/parallel.h"

namespace {

constexpr size_t kChunk = size_t(1) << 16;
// Hundredths up to 1000: CIEDE2000 between 8-bit sRGB colours stays far
// below (its terms are bounded: lightness by 100, chroma and hue by their
// weights); a larger value would count in the last bin.
constexpr size_t kBins = 100001;

// The hundredths "%.2f" prints for a difference rounded to a millionth.
size_t printed_hundredths(double de)
{
    const long long m = std::llround(de * 1e6);
    long long q = m / 10000;
    const long long rem = m % 10000;
    if (rem > 5000)
        ++q;
    else if (rem == 5000) { // half way in decimal: as printf rounds the double
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.2f", (double)m / 1e6);
        q = std::llround(std::strtod(buf, nullptr) * 100);
    }
    return (size_t)std::clamp<long long>(q, 0, (long long)kBins - 1);
}

// The differences met lately, by colour and entry: a pair's difference
// depends on the pair alone, so whatever it holds, the figures are the same.
constexpr int kMemoBits = 14;
struct memo {
    uint64_t key = ~uint64_t(0); // no colour with entry: those are below 2^32
    double de = 0;
    size_t bin = 0;
};

struct tally {
    std::vector<uint64_t> bins;
    size_t count = 0, over = 0;
    double max = 0;
};

} // namespace

cie_summary view_mapping_cost(const uint8_t *rgb, const uint8_t *alpha, int alpha_threshold, int transparent,
                              const uint8_t *indices, size_t n, const picwrite_bytes &map)
{
    const size_t entries = map.size() / 3;
    std::vector<cie_lab> lab(entries);
    for (size_t e = 0; e < entries; ++e)
        lab[e] = cie_lab_from_srgb(map[3 * e], map[3 * e + 1], map[3 * e + 2]);
    const bool skip = transparent >= 0 && alpha;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<double> sums(chunks);
    const int team = (int)std::max<size_t>(1, std::min<size_t>(chunks, (size_t)pic_set_threads(-1)));
    std::vector<tally> tallies((size_t)team);
    std::atomic<size_t> next{0};
    par_team(team, [&](int task) {
        tally &t = tallies[(size_t)task];
        t.bins.assign(kBins, 0);
        std::vector<memo> memos(size_t(1) << kMemoBits);
        for (size_t c; (c = next.fetch_add(1)) < chunks;) {
            const size_t end = std::min(n, (c + 1) * kChunk);
            double sum = 0;
            uint32_t last = 0xffffffff; // the colour whose L*a*b* `from` is
            cie_lab from{};
            for (size_t i = c * kChunk; i < end; ++i) {
                if (skip && alpha[i] < alpha_threshold)
                    continue;
                const uint32_t colour = view_rgb_key(rgb + 3 * i);
                const uint64_t key = (uint64_t)colour << 8 | indices[i];
                memo &m = memos[(uint32_t)(key * 0x9e3779b97f4a7c15u >> (64 - kMemoBits))];
                if (m.key != key) {
                    if (colour != last) {
                        from = cie_lab_from_srgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
                        last = colour;
                    }
                    m.key = key;
                    m.de = indices[i] < entries ? cie_de2000(from, lab[indices[i]]) : 0;
                    m.bin = printed_hundredths(m.de);
                }
                const double de = m.de;
                const size_t bin = m.bin;
                sum += de;
                ++t.bins[bin];
                ++t.count;
                t.over += de > kCieJnd;
                t.max = std::max(t.max, de);
            }
            sums[c] = sum;
        }
    });

    cie_summary s;
    tally all;
    all.bins.assign(kBins, 0);
    for (const tally &t : tallies) {
        if (t.bins.empty())
            continue;
        for (size_t b = 0; b < kBins; ++b)
            all.bins[b] += t.bins[b];
        all.count += t.count;
        all.over += t.over;
        all.max = std::max(all.max, t.max);
    }
    const size_t total = all.count;
    if (total == 0)
        return s;
    double sum = 0;
    for (double x : sums)
        sum += x;
    // Nearest rank: the k-th smallest pixel, k = ceil(0.95 n), in integers.
    const size_t rank = total / 100 * 95 + (total % 100 * 95 + 99) / 100;
    size_t seen = 0, b = 0;
    while (b + 1 < kBins && (seen += all.bins[b]) < rank)
        ++b;
    s.mean = std::round(sum / (double)total * 1e6) / 1e6;
    s.p95 = (double)b / 100;
    s.max = std::round(all.max * 1e6) / 1e6;
    s.over_jnd = std::round(100.0 * (double)all.over / (double)total * 1e6) / 1e6;
    return s;
}

std::string view_cost_text(const cie_summary &s)
{
    char line[160];
    std::snprintf(line, sizeof line, "CIEDE2000 against the source: mean %.2f, 95th percentile %.2f, max %.2f; %.1f%% of pixels above %.1f",
                  s.mean, s.p95, s.max, s.over_jnd, kCieJnd);
    return line;
}
