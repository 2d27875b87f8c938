// The blue-noise mask of the ordered dithering, made anew for the test that
// checks the copy the library keeps (pic/colour/picbluenoise.h).
#include "bluenoise.h"

#include <cstddef>
#include <cstdint>

// A 64 x 64 blue-noise mask, ranks 0 to 4095, by void and cluster on the
// torus: every point's energy is the sum, over the pattern's points, of a
// Gaussian of their distance (sigma 1.5, cut at 7 pixels), held in fixed
// point and built by integer multiplication, so that every machine makes the
// same mask. The tightest cluster is the point of the pattern with the
// highest energy, the largest void the empty place with the lowest; ties go
// to the first in row order. Since the energies of the pattern and of its
// complement add up to the same sum everywhere, the complement's tightest
// cluster is the pattern's largest void, and one rule fills the mask's
// second half as its first.
namespace {

constexpr int kNoiseSide = 64;
constexpr int kNoiseCells = kNoiseSide * kNoiseSide;

struct noise_field {
    static constexpr int kReach = 7;
    int64_t weight[2 * kReach + 1][2 * kReach + 1];
    std::vector<int64_t> energy = std::vector<int64_t>(kNoiseCells, 0);
    std::vector<uint8_t> on = std::vector<uint8_t>(kNoiseCells, 0);

    noise_field()
    {
        // q = exp(-1 / (2 sigma^2)) = exp(-2/9) in 2^-30 units; weight of a
        // squared distance d is q^d, each product rounded.
        constexpr int64_t kOne = (int64_t)1 << 30, kQ = 859785240; // 0.8007374029168081 * 2^30, rounded
        int64_t power[2 * kReach * kReach + 1];
        power[0] = kOne;
        for (int d = 1; d <= 2 * kReach * kReach; ++d)
            power[d] = (power[d - 1] * kQ + kOne / 2) >> 30;
        for (int dy = -kReach; dy <= kReach; ++dy)
            for (int dx = -kReach; dx <= kReach; ++dx)
                weight[dy + kReach][dx + kReach] = power[dx * dx + dy * dy];
    }
    void toggle(int p, bool set)
    {
        on[p] = set;
        const int px = p % kNoiseSide, py = p / kNoiseSide;
        for (int dy = -kReach; dy <= kReach; ++dy) {
            const int y = (py + dy + kNoiseSide) % kNoiseSide;
            for (int dx = -kReach; dx <= kReach; ++dx) {
                const int x = (px + dx + kNoiseSide) % kNoiseSide;
                const int64_t w = weight[dy + kReach][dx + kReach];
                energy[(size_t)y * kNoiseSide + x] += set ? w : -w;
            }
        }
    }
    int tightest_cluster() const
    {
        int best = -1;
        for (int p = 0; p < kNoiseCells; ++p)
            if (on[p] && (best < 0 || energy[p] > energy[best]))
                best = p;
        return best;
    }
    int largest_void() const
    {
        int best = -1;
        for (int p = 0; p < kNoiseCells; ++p)
            if (!on[p] && (best < 0 || energy[p] < energy[best]))
                best = p;
        return best;
    }
};

} // namespace

std::vector<int> blue_noise_make()
{
    // The initial pattern: a tenth of the cells, chosen by a fixed xorshift
    // sequence, then relaxed until the tightest cluster is the largest void.
    noise_field f;
    const int initial = kNoiseCells / 10;
    uint32_t s = 0x2545F491u;
    for (int placed = 0; placed < initial;) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const int p = (int)(s % kNoiseCells);
        if (!f.on[p]) {
            f.toggle(p, true);
            ++placed;
        }
    }
    for (int round = 0; round < 4 * kNoiseCells; ++round) {
        const int c = f.tightest_cluster();
        f.toggle(c, false);
        const int v = f.largest_void();
        if (v == c) {
            f.toggle(c, true);
            break;
        }
        f.toggle(v, true);
    }
    std::vector<int> rank(kNoiseCells, 0);
    // First half of the ranks: the initial pattern's points, tightest
    // cluster taken away first and ranked highest.
    noise_field g = f;
    for (int ones = initial; ones > 0; --ones) {
        const int c = g.tightest_cluster();
        g.toggle(c, false);
        rank[c] = ones - 1;
    }
    // The rest: each largest void filled in turn.
    for (int ones = initial; ones < kNoiseCells; ++ones) {
        const int v = f.largest_void();
        f.toggle(v, true);
        rank[v] = ones;
    }
    return rank;
}

