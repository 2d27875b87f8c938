// The printed record table and the remap report: per slot, what mapping the
// source picture to the master palette cost it.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>

#include "gfxview.h"
#include "support/parallel.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

void view_print_table(const view_outputs &o)
{
    std::printf("slot name                          size     bits  display   anchor     heap x,y\n");
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        std::printf("%4d %-30s %3dx%-4d %2d,%-2d %4dx%-4d %4d,%-4d  %3d,%d\n", s, tmap_names[s], m.width, m.height,
                    m.wbits, m.hbits, m.dim_x, m.dim_y, m.offset_x, m.offset_y, m.pixmap % 256, m.pixmap / 256);
    }
    std::printf("heap: 256 x %d, %.1f%% covered by textures\n", o.heap_rows(), o.covered_share());
}

double view_outputs::covered_share() const
{
    long covered = 0;
    for (const tmap_t &m : tmaps)
        covered += (long)m.width * m.height;
    return heap.empty() ? 0 : 100.0 * (double)covered / (double)heap.size();
}

bool view_sources::stale() const
{
    bool any = !palette_stale.empty();
    for (const view_source &src : slots)
        any |= !src.stale.empty();
    return any;
}

namespace {

// An open-addressing map from 32-bit keys to 32-bit values, kept at most half
// full, for the per-pixel look-ups a heap of millions of pixels makes.
struct pair_map {
    static constexpr uint64_t kEmpty = ~(uint64_t)0; // no entry has the value 0xffffffff
    std::vector<uint64_t> slots = std::vector<uint64_t>(1024, kEmpty); // key << 32 | value
    size_t used = 0;

    // Empty again, keeping its room.
    void clear()
    {
        std::fill(slots.begin(), slots.end(), kEmpty);
        used = 0;
    }

    size_t place(uint32_t k) const { return (k * 0x9e3779b97f4a7c15ull) >> 32 & (slots.size() - 1); }
    // Ask for the cache line `k` is looked up in, ahead of the look-up.
    void prefetch(uint32_t k) const { __builtin_prefetch(&slots[place(k)]); }

    // The value of `k`, added as `value` when absent (then *fresh is set).
    uint32_t find_or_add(uint32_t k, uint32_t value, bool *fresh)
    {
        if (2 * (used + 1) > slots.size())
            grow();
        size_t mask = slots.size() - 1, h = place(k);
        for (;; h = (h + 1) & mask) {
            if (slots[h] == kEmpty) {
                slots[h] = (uint64_t)k << 32 | value;
                ++used;
                *fresh = true;
                return value;
            }
            if (slots[h] >> 32 == k) {
                *fresh = false;
                return (uint32_t)slots[h];
            }
        }
    }

    void grow()
    {
        std::vector<uint64_t> old(2 * slots.size(), kEmpty);
        old.swap(slots);
        used = 0;
        bool fresh;
        for (uint64_t e : old)
            if (e != kEmpty)
                find_or_add((uint32_t)(e >> 32), (uint32_t)e, &fresh);
    }
};

// The CIEDE2000 differences of pairs of source colour and master entry met
// so far, shared by the workers: places for twice the pixels to be seen
// (2^12 to 2^20 of them), each taken by the first pair put there (the
// pair's hash, then the three after it) and never given to another, so that
// a difference read is the one the formula gives for that pair, whichever
// worker put it there. A pair that finds no place is worked out again each
// time.
struct de_table {
    static constexpr uint64_t kReady = (uint64_t)1 << 32, kTaken = (uint64_t)2 << 32;
    struct entry {
        std::atomic<uint64_t> tag{0}; // 0 free; else the pair | kTaken while being filled, | kReady once de is there
        std::atomic<uint64_t> de{0};  // the difference's bits
    };
    std::vector<entry> entries;
    explicit de_table(size_t pixels) : entries(std::bit_ceil(std::clamp<size_t>(2 * pixels, 1 << 12, 1 << 20))) {}

    size_t place(uint32_t pair) const { return (size_t)((pair * 0x9e3779b97f4a7c15ull) >> 44) & (entries.size() - 1); }
    void prefetch(uint32_t pair) const { __builtin_prefetch(&entries[place(pair)]); }

    // The pair's difference: its colour (pair >> 8) from master entry `to`.
    double de_of(uint32_t pair, const cie_lab &to)
    {
        const auto work_out = [&] {
            return cie_de2000(cie_lab_from_srgb((uint8_t)(pair >> 24), (uint8_t)(pair >> 16), (uint8_t)(pair >> 8)), to);
        };
        const size_t mask = entries.size() - 1, h = place(pair);
        for (size_t k = 0; k < 4; ++k) {
            entry &e = entries[(h + k) & mask];
            uint64_t tag = e.tag.load(std::memory_order_acquire);
            if (tag == 0) {
                if (e.tag.compare_exchange_strong(tag, kTaken | pair, std::memory_order_acquire)) {
                    const double de = work_out();
                    e.de.store(std::bit_cast<uint64_t>(de), std::memory_order_relaxed);
                    e.tag.store(kReady | pair, std::memory_order_release);
                    return de;
                }
                // Taken meanwhile: tag now holds what took it.
            }
            if (tag == (kReady | pair))
                return std::bit_cast<double>(e.de.load(std::memory_order_relaxed));
            if (tag == (kTaken | pair))
                break; // being worked out by another worker
        }
        return work_out();
    }
};

} // namespace

std::vector<view_remap_row> view_remap_report(const view_sources &sources, const view_outputs &o)
{
    std::vector<view_remap_row> rows(TMAP_NROF);
    std::vector<uint32_t> master;
    cie_lab master_lab[256];
    for (int i = 0; i < 256; ++i) {
        const uint8_t *c = o.pal.colormap[i];
        master.push_back(view_rgb_key(c));
        master_lab[i] = cie_lab_from_srgb(c[0], c[1], c[2]);
    }
    // CIEDE2000 once per pair of source colour and master entry met in a
    // slot (the pair is the colour << 8 | entry), and the workers keep the
    // pairs they meet in one table of bounded size, since textures share
    // many of their colours (46 photo-like textures: 4.3 million pairs
    // slot by slot, 0.3 million in all).
    // The slots are shared out among the cores, each worker with its own
    // bits for the colours seen and its own room for a slot's pairs, kept
    // from slot to slot: the figures are the same whichever worker makes
    // them.
    // The distinct colours of a slot, a bit for each of the 2^24, cleared
    // again after each slot; the master palette's colours likewise.
    std::vector<uint64_t> in_master((size_t)1 << 18);
    for (uint32_t c : master)
        in_master[c >> 6] |= (uint64_t)1 << (c & 63);
    size_t pixels = 0;
    for (const tmap_t &m : o.tmaps)
        pixels += (size_t)m.width * m.height;
    de_table known(pixels);
    std::atomic<int> next{0};
    par_team(std::min(par_cores(), (int)TMAP_NROF), [&](int) {
        std::vector<uint64_t> seen((size_t)1 << 18);
        pair_map slot_pairs; // pair -> its place in the slot's
        std::vector<cie_weighted> des;
        std::vector<uint32_t> keys; // the pair of each of des
        for (int s; (s = next.fetch_add(1)) < TMAP_NROF;) {
            view_remap_row &r = rows[s];
            const view_source &src = sources.slots[s];
            const tmap_t &m = o.tmaps[s];
            r.slot = s;
            if (!src.problem.empty()) {
                r.problem = src.problem;
                continue;
            }
            if (src.width != m.width || src.height != m.height) {
                r.problem = "the source differs in size from the outputs";
                continue;
            }
            const size_t n = (size_t)m.width * m.height;
            des.clear();
            slot_pairs.clear();
            std::vector<uint32_t> &pair_of = r.de_pairs; // each pixel's place in des
            pair_of.resize(n);
            double sum = 0;
            keys.clear();
            const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
            // Each pixel's look-up asked for some pixels ahead; a colour's
            // bits looked at when the slot first meets one of its pairs.
            constexpr int kAhead = 8;
            for (int y = 0; y < m.height; ++y) {
                const uint8_t *row = &src.rgb[3 * (size_t)y * m.width], *heap = &o.heap[(size_t)256 * (y0 + y) + x0];
                for (int x = 0; x < m.width; ++x) {
                    if (x + kAhead < m.width)
                        slot_pairs.prefetch(view_rgb_key(row + 3 * (x + kAhead)) << 8 | heap[x + kAhead]);
                    const size_t i = (size_t)y * m.width + x;
                    const uint8_t *c = row + 3 * x;
                    const uint8_t index = heap[x];
                    const uint8_t *d = o.pal.colormap[index];
                    const uint32_t colour = view_rgb_key(c);
                    const double dist = std::sqrt((double)((c[0] - d[0]) * (c[0] - d[0]) + (c[1] - d[1]) * (c[1] - d[1]) +
                                                           (c[2] - d[2]) * (c[2] - d[2])));
                    sum += dist;
                    r.worst = std::max(r.worst, dist);
                    const uint32_t pair = colour << 8 | index;
                    bool fresh;
                    const uint32_t at = slot_pairs.find_or_add(pair, (uint32_t)des.size(), &fresh);
                    if (fresh) {
                        const uint64_t bit = (uint64_t)1 << (colour & 63);
                        if (!(seen[colour >> 6] & bit)) {
                            seen[colour >> 6] |= bit;
                            ++r.colours;
                            r.exact += (in_master[colour >> 6] & bit) != 0;
                        }
                        des.push_back({0, 0});
                        keys.push_back(pair);
                    }
                    ++des[at].count;
                    pair_of[i] = at;
                }
            }
            // The pairs' differences, each place in the table asked for
            // some pairs ahead.
            for (size_t k = 0; k < keys.size(); ++k) {
                if (k + kAhead < keys.size())
                    known.prefetch(keys[k + kAhead]);
                des[k].de = known.de_of(keys[k], master_lab[keys[k] & 255]);
            }
            for (uint32_t pair : keys) // clear this slot's bits for the next
                seen[pair >> 14] = 0;
            if (des.size() <= 65536) {
                r.de_index.assign(pair_of.begin(), pair_of.end());
                std::vector<uint32_t>().swap(pair_of);
            }
            for (const cie_weighted &d : des)
                r.de_values.push_back((float)d.de);
            r.mean = sum / (double)n;
            r.de = cie_summarise(des);
        }
    });
    return rows;
}

std::vector<const view_remap_row *> view_worst_first(const std::vector<view_remap_row> &rows)
{
    std::vector<const view_remap_row *> order;
    for (const view_remap_row &r : rows)
        order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const view_remap_row *a, const view_remap_row *b) {
        const bool fa = a->problem.empty(), fb = b->problem.empty();
        if (fa != fb)
            return fa;
        if (a->de.mean != b->de.mean)
            return a->de.mean > b->de.mean;
        return a->de.max > b->de.max;
    });
    return order;
}

void view_print_report(const std::vector<view_remap_row> &rows, const view_sources &sources)
{
    if (!sources.warnings.empty()) {
        std::printf("procgfx's warnings for this tree:\n");
        for (const std::string &w : sources.warnings)
            std::printf("  %s\n", w.c_str());
    }
    std::printf("remap: RGB: Euclidean distance in 8-bit units; dE: CIEDE2000 (sRGB, D65 white), >2.3: percent of\n"
                "remap: the pixels above 2.3 (a just-noticeable difference); worst mean dE first\n");
    std::printf("remap: slot name                           source                   colours  exact "
                "RGB mean  worst dE mean    p95    max   >2.3\n");
    for (const view_remap_row *r : view_worst_first(rows)) {
        const view_source &src = sources.slots[r->slot];
        const char *stale = src.stale.empty() ? "" : "  STALE";
        if (!r->problem.empty()) {
            std::printf("remap: %4d %-30s %-24s %s%s\n", r->slot, tmap_names[r->slot], src.file.c_str(),
                        r->problem.c_str(), stale);
            continue;
        }
        std::printf("remap: %4d %-30s %-24s %7zu %6zu %8.2f %6.2f %7.2f %6.2f %6.2f %6.2f%s\n", r->slot,
                    tmap_names[r->slot], src.file.c_str(), r->colours, r->exact, r->mean, r->worst, r->de.mean,
                    r->de.p95, r->de.max, r->de.over_jnd, stale);
    }
    if (!sources.stale())
        return;
    std::printf("STALE: the outputs no longer match the sources; rerun procgfx:\n");
    if (!sources.palette_stale.empty())
        std::printf("  palette: %s\n", sources.palette_stale.c_str());
    for (int s = 0; s < TMAP_NROF; ++s)
        if (!sources.slots[s].stale.empty())
            std::printf("  slot %d (%s): %s\n", s, tmap_names[s], sources.slots[s].stale.c_str());
}
