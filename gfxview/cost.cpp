// What a mapping to a palette cost a picture, in CIEDE2000 (ciede.h): every
// pixel's source colour against its entry's, transparent ones left out.
//
// Band by band, from any threads: each caller works on a lane of its own
// (taken from the tally's idle lanes, or a new one), and the lanes are added
// up at the end. Every figure is the same whatever the order: the sum is
// kept in fixed point (an integer addition is exact, so any grouping gives
// the same sum), the maximum and the counts are exact anyway. The 95th
// percentile comes from a histogram whose bins are the figure as printed
// (hundredths of the value rounded to a millionth), so the printed figure
// is the exact percentile's. The palette's L*a*b* is worked out once; a
// pair of colour and entry met lately (runs are common) reuses its
// difference, and the others go to the batched difference (ciede.h) a
// block at a time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gfxview.h"
#include "support/parallel.h"

namespace {

// Hundredths up to 1000: CIEDE2000 between 8-bit sRGB colours stays far
// below (its terms are bounded: lightness by 100, chroma and hue by their
// weights); a larger value would count in the last bin.
constexpr size_t kBins = 100001;

// The differences are summed as integers in units of 2^-52: below 2048
// (far above any difference of sRGB colours) a difference fits in 63 bits,
// and the sum of any count of them in the two words of a lane.
constexpr double kFixed = 0x1p52;
constexpr double kFixedMax = 2047.0;

// The hundredths "%.2f" prints of m millionths half way between two
// hundredths: as printf rounds the double m / 1e6.
[[gnu::noinline]] uint32_t hundredths_of_tie(long long m)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", (double)m / 1e6);
    return (uint32_t)std::min<long long>(std::llround(std::strtod(buf, nullptr) * 100), (long long)kBins - 1);
}

// The hundredths "%.2f" prints for a difference rounded to a millionth
// (half away from zero, as llround). Rounding to a millionth first moves
// the value by at most 5e-7, so away from the half-hundredths the nearest
// hundredth of the value itself is the one; near them, the two steps.
inline uint32_t printed_hundredths(double de)
{
    const double y = std::clamp(de, 0.0, 1e6) * 100 + 0.5;
    const long long b = (long long)y;
    const double f = y - (double)b;
    if (f > 1e-3 && f < 1 - 1e-3) [[likely]]
        return (uint32_t)std::min<long long>(b, (long long)kBins - 1);
    const double x = std::clamp(de, 0.0, 1e6) * 1e6;
    const long long t = (long long)x;
    const long long m = t + (x - (double)t >= 0.5);
    const long long q = m / 10000, rem = m - q * 10000;
    if (rem == 5000) [[unlikely]]
        return hundredths_of_tie(m);
    return (uint32_t)std::min<long long>(q + (rem > 5000), (long long)kBins - 1);
}

// The differences met lately, by colour and entry: a pair's difference
// depends on the pair alone, so whatever it holds, the figures are the same.
// A pair first met in the block at hand waits for the block's batch.
constexpr int kMemoBits = 14;
constexpr uint32_t kPending = 0xffffffff;
struct memo {
    uint64_t key = ~uint64_t(0); // no colour with entry: those are below 2^32
    double de = 0;
    uint32_t bin = 0; // or kPending, the batch's miss `miss` to come
    uint32_t miss = 0;
};

// The pixels a lane takes at a time: their pairs looked up in the memo, the
// ones it lacks worked out together, then all of them counted in order.
constexpr size_t kBlock = 256;

} // namespace

// One caller's share of the figures, and its memo.
struct cost_lane {
    std::vector<uint64_t> bins = std::vector<uint64_t>(kBins, 0);
    std::vector<memo> memos = std::vector<memo>(size_t(1) << kMemoBits);
    uint64_t lo = 0, hi = 0; // the sum in units of 2^-52, low and high words
    size_t count = 0, over = 0;
    double max = 0;
    uint32_t memo_rest = 0; // blocks to go without the memo
};

struct view_cost_work {
    cie_table lab; // the map's entries
    int alpha_threshold = 0;
    bool skip = false; // whether pixels below the threshold are left out
    std::mutex m;
    std::vector<std::unique_ptr<cost_lane>> lanes;
    std::vector<cost_lane *> idle;
};

view_cost_tally::view_cost_tally() = default;
view_cost_tally::~view_cost_tally() = default;

namespace {

// k differences and their bins counted on lane l.
void tally_block(cost_lane &l, const double *des, const uint32_t *bins, uint32_t k)
{
    // In locals: the histogram's stores could otherwise be the lane's words.
    uint64_t lo = l.lo, hi = l.hi, *hist = l.bins.data();
    size_t over = l.over;
    double max = l.max;
    for (uint32_t j = 0; j < k; ++j) {
        const double de = des[j];
        const uint64_t q = (uint64_t)(int64_t)(std::clamp(de, 0.0, kFixedMax) * kFixed); // below 2^63
        lo += q;
        hi += lo < q;
        ++hist[bins[j]];
        over += de > kCieJnd;
        max = std::max(max, de);
    }
    l.lo = lo;
    l.hi = hi;
    l.over = over;
    l.max = max;
    l.count += k;
}

// n pixels counted on lane l.
void lane_add(const view_cost_work &w, cost_lane &l, const uint8_t *rgb, const uint8_t *alpha,
              const uint8_t *indices, size_t n)
{
    const size_t entries = w.lab.entries;
    const bool skip = w.skip && alpha;
    double des[kBlock], found[kBlock];
    uint32_t bins[kBlock];
    uint8_t miss_rgb[3 * kBlock], miss_entry[kBlock];
    uint32_t miss_at[kBlock];
    memo *miss_memo[kBlock];
    uint32_t wait_at[kBlock], wait_for[kBlock];
    for (size_t base = 0; base < n; base += kBlock) {
        const size_t end = std::min(n, base + kBlock);
        // Where the memo saves next to nothing (scattered colours), it is
        // left alone for a while: a lookup costs as much as a fifth of a
        // difference.
        const bool use_memo = l.memo_rest == 0;
        if (!use_memo)
            --l.memo_rest;
        uint32_t k = 0, misses = 0, waits = 0, hits = 0;
        if (!use_memo && !skip) { // every pixel counts, in place
            k = (uint32_t)(end - base);
            cie_de2000_batch(w.lab, rgb + 3 * base, indices + base, k, des);
            for (uint32_t j = 0; j < k; ++j) {
                if (indices[base + j] >= entries) // no colour to differ from
                    des[j] = 0;
                bins[j] = printed_hundredths(des[j]);
            }
            tally_block(l, des, bins, k);
            continue;
        }
        for (size_t i = base; i < end; ++i) {
            if (skip && alpha[i] < w.alpha_threshold)
                continue;
            const uint8_t *c = rgb + 3 * i;
            if (indices[i] >= entries) { // no colour to differ from
                des[k] = 0;
                bins[k++] = 0;
                continue;
            }
            memo *m = nullptr;
            if (use_memo) {
                const uint64_t key = (uint64_t)view_rgb_key(c) << 8 | indices[i];
                m = &l.memos[(uint32_t)(key * 0x9e3779b97f4a7c15u >> (64 - kMemoBits))];
                if (m->key == key) {
                    ++hits;
                    if (m->bin == kPending) {
                        wait_at[waits] = k;
                        wait_for[waits++] = m->miss;
                    } else {
                        des[k] = m->de;
                        bins[k] = m->bin;
                    }
                    ++k;
                    continue;
                }
                m->key = key;
                m->bin = kPending;
                m->miss = misses;
            }
            std::copy(c, c + 3, miss_rgb + 3 * misses);
            miss_entry[misses] = indices[i];
            miss_at[misses] = k++;
            miss_memo[misses++] = m;
        }
        if (use_memo && hits * 8 < k)
            l.memo_rest = 64;
        cie_de2000_batch(w.lab, miss_rgb, miss_entry, misses, found);
        for (uint32_t j = 0; j < misses; ++j) {
            const uint32_t bin = printed_hundredths(found[j]);
            des[miss_at[j]] = found[j];
            bins[miss_at[j]] = bin;
            memo *m = miss_memo[j];
            if (m && m->bin == kPending && m->miss == j) { // not taken since by a later pair
                m->de = found[j];
                m->bin = bin;
            }
        }
        for (uint32_t j = 0; j < waits; ++j) {
            des[wait_at[j]] = found[wait_for[j]];
            bins[wait_at[j]] = bins[miss_at[wait_for[j]]];
        }
        tally_block(l, des, bins, k);
    }
}

} // namespace

void view_cost_begin(view_cost_tally *t, const picwrite_bytes &map, int alpha_threshold, int transparent)
{
    t->work = std::make_unique<view_cost_work>();
    view_cost_work &w = *t->work;
    cie_table_fill(&w.lab, map.data(), map.size() / 3);
    w.alpha_threshold = alpha_threshold;
    w.skip = transparent >= 0;
}

void view_cost_add(view_cost_tally *t, const uint8_t *rgb, const uint8_t *alpha, const uint8_t *indices, size_t n)
{
    view_cost_work &w = *t->work;
    cost_lane *l;
    {
        std::lock_guard<std::mutex> lock(w.m);
        if (w.idle.empty()) {
            w.lanes.push_back(std::make_unique<cost_lane>());
            w.idle.push_back(w.lanes.back().get());
        }
        l = w.idle.back();
        w.idle.pop_back();
    }
    lane_add(w, *l, rgb, alpha, indices, n);
    std::lock_guard<std::mutex> lock(w.m);
    w.idle.push_back(l);
}

cie_summary view_cost_end(view_cost_tally *t)
{
    std::unique_ptr<view_cost_work> work = std::move(t->work);
    cie_summary s;
    if (!work)
        return s;
    std::vector<uint64_t> bins(kBins, 0);
    uint64_t lo = 0, hi = 0;
    size_t total = 0, over = 0;
    double max = 0;
    for (const std::unique_ptr<cost_lane> &l : work->lanes) {
        for (size_t b = 0; b < kBins; ++b)
            bins[b] += l->bins[b];
        lo += l->lo;
        hi += l->hi + (lo < l->lo);
        total += l->count;
        over += l->over;
        max = std::max(max, l->max);
    }
    if (total == 0)
        return s;
    const double sum = (double)hi * 0x1p12 + (double)lo / kFixed;
    // Nearest rank: the k-th smallest pixel, k = ceil(0.95 n), in integers.
    const size_t rank = total / 100 * 95 + (total % 100 * 95 + 99) / 100;
    size_t seen = 0, b = 0;
    while (b + 1 < kBins && (seen += bins[b]) < rank)
        ++b;
    s.mean = std::round(sum / (double)total * 1e6) / 1e6;
    s.p95 = (double)b / 100;
    s.max = std::round(max * 1e6) / 1e6;
    s.over_jnd = std::round(100.0 * (double)over / (double)total * 1e6) / 1e6;
    return s;
}

cie_summary view_mapping_cost(const uint8_t *rgb, const uint8_t *alpha, int alpha_threshold, int transparent,
                              const uint8_t *indices, size_t n, const picwrite_bytes &map)
{
    // Pieces of a fixed size taken in turn by the library's threads.
    constexpr size_t kPiece = size_t(1) << 16;
    view_cost_tally t;
    view_cost_begin(&t, map, alpha_threshold, transparent);
    const size_t pieces = (n + kPiece - 1) / kPiece;
    const int team = (int)std::max<size_t>(1, std::min<size_t>(pieces, (size_t)pic_set_threads(-1)));
    std::atomic<size_t> next{0};
    par_team(team, [&](int) {
        for (size_t p; (p = next.fetch_add(1)) < pieces;) {
            const size_t at = p * kPiece, k = std::min(kPiece, n - at);
            view_cost_add(&t, rgb + 3 * at, alpha ? alpha + at : nullptr, indices + at, k);
        }
    });
    return view_cost_end(&t);
}

std::string view_cost_text(const cie_summary &s)
{
    char line[160];
    std::snprintf(line, sizeof line, "CIEDE2000 against the source: mean %.2f, 95th percentile %.2f, max %.2f; %.1f%% of pixels above %.1f",
                  s.mean, s.p95, s.max, s.over_jnd, kCieJnd);
    return line;
}
