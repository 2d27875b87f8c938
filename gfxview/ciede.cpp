// CIEDE2000 between sRGB colours; see ciede.h. The conversion and the
// formula are the picture library's (pic_lab_from_srgb, pic_ciede2000),
// which its perceptual search uses too; the summary is gfxview's.
//
// The batched difference is ciede_kernel.h's, on the widest path this
// processor has (the portable one here, the AVX2 and AVX-512 ones in
// ciede_avx2.cpp and ciede_avx512.cpp), chosen here once.
#include "ciede.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "ciede_simd.h"
// Computes colour differences in bulk and reduces them to a few figures. cie_table_fill prepares
// the Lab values of up to 256 entries; the batch functions then measure colours against entries of
// that table, on a path the processor and the build both support. cie_summarise takes differences
// weighted by pixel count, sorts them and reads off mean, 95th percentile, maximum and share above
// the threshold. Single colours go through the picture library instead. Both macros must stand
// before the kernel header, which sees only what is defined above it.
#define CIE_WIDTH 2
#define CIE_GROUPS 2
#include "ciede_kernel.h"
#include "pic/pic.h"

namespace {

// Square root element by element. IEEE square roots are correctly rounded, so the loop gives the
// same bits as a vector instruction would.
CIE_INLINE vn vsqrt_n(vn x)
{
    vn r;
    for (size_t k = 0; k < kWidth; ++k)
        r[k] = std::sqrt(x[k]);
    return r;
}

// The linear light of each 8-bit sRGB level i, c = i / 255: c / 12.92 to
// 0.04045, ((c + 0.055) / 1.055)^2.4 above, each the double nearest the
// exact value (so that no platform's pow enters the figures).
constexpr double kLinear[256] = {
    0x0.0p+0, 0x1.3e45677c176f7p-12, 0x1.3e45677c176f7p-11, 0x1.dd681b3a23272p-11,
    0x1.3e45677c176f7p-10, 0x1.8dd6c15b1d4b4p-10, 0x1.dd681b3a23272p-10, 0x1.167cba8c94818p-9,
    0x1.3e45677c176f7p-9, 0x1.660e146b9a5d5p-9, 0x1.8dd6c15b1d4b4p-9, 0x1.b6a31b5259c94p-9,
    0x1.e1e31d70c99dbp-9, 0x1.07c38bf8583a6p-8, 0x1.1fcc2beed6420p-8, 0x1.390ffaf95e277p-8,
    0x1.53936cc7bc927p-8, 0x1.6f5addb50c913p-8, 0x1.8c6a94031b55fp-8, 0x1.aac6c0fb9734dp-8,
    0x1.ca7381f9f6029p-8, 0x1.eb74e160978cap-8, 0x1.06e76bbda92b7p-7, 0x1.18c2a5a8a8041p-7,
    0x1.2b4e09b3f0ae2p-7, 0x1.3e8b7b3bde962p-7, 0x1.527cd60af8b85p-7, 0x1.6723eea8d3706p-7,
    0x1.7c8292a3db6b1p-7, 0x1.929a88d67b51ep-7, 0x1.a96d91a8016bap-7, 0x1.c0fd67499fab4p-7,
    0x1.d94bbdefd740cp-7, 0x1.f25a44089883dp-7, 0x1.061551372c693p-6, 0x1.135f3e4c2cce0p-6,
    0x1.210bb8642b172p-6, 0x1.2f1b8c1ae46bbp-6, 0x1.3d8f839b79c0bp-6, 0x1.4c6866b3e9fa1p-6,
    0x1.5ba6fae794313p-6, 0x1.6b4c0380d2decp-6, 0x1.7b5841a1bf3aap-6, 0x1.8bcc74542add9p-6,
    0x1.9ca95898dc8b3p-6, 0x1.adefa9761c01ep-6, 0x1.bfa0200597bd8p-6, 0x1.d1bb7381aec1dp-6,
    0x1.e442595227bc9p-6, 0x1.f73585185e1b1p-6, 0x1.054ad45d76876p-5, 0x1.0f31ba386ff25p-5,
    0x1.194fcb663747ap-5, 0x1.23a55e62a6627p-5, 0x1.2e32c8e148d0ep-5, 0x1.38f85fd21eaccp-5,
    0x1.43f67766310fep-5, 0x1.4f2d6313fa8cdp-5, 0x1.5a9d759ba5ecdp-5, 0x1.6647010b254ecp-5,
    0x1.722a56c2239eep-5, 0x1.7e47c775d2425p-5, 0x1.8a9fa33494b05p-5, 0x1.973239698b9cap-5,
    0x1.a3ffd8e001387p-5, 0x1.b108cfc6b7fbdp-5, 0x1.be4d6bb31d520p-5, 0x1.cbcdf9a4616f0p-5,
    0x1.d98ac60675830p-5, 0x1.e7841cb4f16ddp-5, 0x1.f5ba48fde2046p-5, 0x1.0216cad240764p-4,
    0x1.096f2671eb814p-4, 0x1.10e65c38a5191p-4, 0x1.187c90bf8bce1p-4, 0x1.2031e85f5d6dap-4,
    0x1.28068731a1952p-4, 0x1.2ffa9111cb94ap-4, 0x1.380e299e53f8fp-4, 0x1.40417439ca10fp-4,
    0x1.4894940bddbfap-4, 0x1.5107ac0261e59p-4, 0x1.599aded247aa9p-4, 0x1.624e4ef892ed2p-4,
    0x1.6b221ebb4817ep-4, 0x1.7416702a539d1p-4, 0x1.7d2b65206b525p-4, 0x1.86611f43e9e67p-4,
    0x1.8fb7c007a4a6dp-4, 0x1.992f68abbbc89p-4, 0x1.a2c83a3e6566ap-4, 0x1.ac82559cb3642p-4,
    0x1.b65ddb7354602p-4, 0x1.c05aec3f4fe5ep-4, 0x1.ca79a84ebe02ep-4, 0x1.d4ba2fc17a6a4p-4,
    0x1.df1ca289d34b6p-4, 0x1.e9a1206d34002p-4, 0x1.f447c904cbb4cp-4, 0x1.ff10bbbe302c0p-4,
    0x1.04fe0bedfe5f1p-3, 0x1.0a84fe3b36d8ep-3, 0x1.101d443dfc06dp-3, 0x1.15c6ed58eefdep-3,
    0x1.1b8208da5fef0p-3, 0x1.214ea5fc9514ap-3, 0x1.272cd3e610121p-3, 0x1.2d1ca1a9d1cfbp-3,
    0x1.331e1e479cdf4p-3, 0x1.393158ac3674dp-3, 0x1.3f565fb1a5fd3p-3, 0x1.458d421f735ddp-3,
    0x1.4bd60eaae3e73p-3, 0x1.5230d3f736034p-3, 0x1.589da095dba9fp-3, 0x1.5f1c8306b3a3ap-3,
    0x1.65ad89b841a29p-3, 0x1.6c50c307e53bfp-3, 0x1.73063d420fc7dp-3, 0x1.79ce06a2792ffp-3,
    0x1.80a82d5453b5ap-3, 0x1.8794bf727eb3ep-3, 0x1.8e93cb07b8676p-3, 0x1.95a55e0ecec09p-3,
    0x1.9cc98672cf47ep-3, 0x1.a400520f3619bp-3, 0x1.ab49ceb01c000p-3, 0x1.b2a60a1263b05p-3,
    0x1.ba1511e3e6329p-3, 0x1.c196f3c39e76ep-3, 0x1.c92bbd41d41fbp-3, 0x1.d0d37be045850p-3,
    0x1.d88e3d1250f61p-3, 0x1.e05c0e3d1d3dbp-3, 0x1.e83cfcb7c16eep-3, 0x1.f03115cb6bfcep-3,
    0x1.f83866b38924ap-3, 0x1.00297e4ef4550p-2, 0x1.0440725571779p-2, 0x1.086115f6beb39p-2,
    0x1.0c8b6fb5c735ap-2, 0x1.10bf860ef0397p-2, 0x1.14fd5f782a5a5p-2, 0x1.1945026102995p-2,
    0x1.1d967532b31b0p-2, 0x1.21f1be50339e4p-2, 0x1.2656e41649ae2p-2, 0x1.2ac5ecdb988f8p-2,
    0x1.2f3edef0b0ed5p-2, 0x1.33c1c0a020436p-2, 0x1.384e982e800aep-2, 0x1.3ce56bda84a7fp-2,
    0x1.418641dd0c1bbp-2, 0x1.463120692c7adp-2, 0x1.4ae60dac4229cp-2, 0x1.4fa50fcdfde13p-2,
    0x1.546e2cf0727a6p-2, 0x1.59416b3022856p-2, 0x1.5e1ed0a40daa8p-2, 0x1.6306635dbdd79p-2,
    0x1.67f829695439fp-2, 0x1.6cf428cd96077p-2, 0x1.71fa678bf915cp-2, 0x1.770aeba0b0428p-2,
    0x1.7c25bb02b7ac2p-2, 0x1.814adba3e0bd4p-2, 0x1.867a5370de0aep-2, 0x1.8bb428514f065p-2,
    0x1.90f86027cb84bp-2, 0x1.964700d1ef1b0p-2, 0x1.9ba010286451ep-2, 0x1.a10393feefafcp-2,
    0x1.a67192247a9bbp-2, 0x1.abea10631e191p-2, 0x1.b16d14802d5c7p-2, 0x1.b6faa43c403bap-2,
    0x1.bc92c5533d782p-2, 0x1.c2357d7c64e5cp-2, 0x1.c7e2d26a596dcp-2, 0x1.cd9ac9cb2aef0p-2,
    0x1.d35d69485ffc2p-2, 0x1.d92ab686ff77ep-2, 0x1.df02b7279a10ap-2, 0x1.e4e570c6539c1p-2,
    0x1.ead2e8faec523p-2, 0x1.f0cb2558c9ea4p-2, 0x1.f6ce2b6f00980p-2, 0x1.fcdc00c85bec1p-2,
    0x1.017a5575b3cafp-1, 0x1.048c17ad3c049p-1, 0x1.07a349c9d9836p-1, 0x1.0abfee888c04ep-1,
    0x1.0de208a4444c7p-1, 0x1.11099ad5e83e9p-1, 0x1.1436a7d456eedp-1, 0x1.176932546ca12p-1,
    0x1.1aa13d0906bd8p-1, 0x1.1ddecaa307b83p-1, 0x1.2121ddd15aecbp-1, 0x1.246a7940f86cfp-1,
    0x1.27b89f9ce8c4ap-1, 0x1.2b0c538e48b06p-1, 0x1.2e6597bc4cc9fp-1, 0x1.31c46ecc4528bp-1,
    0x1.3528db61a0f70p-1, 0x1.3892e01df1fcbp-1, 0x1.3c027fa0f01e9p-1, 0x1.3f77bc887cd39p-1,
    0x1.42f29970a68f7p-1, 0x1.467318f3ac22bp-1, 0x1.49f93daa00112p-1, 0x1.4d850a2a4bddfp-1,
    0x1.51168109734e3p-1, 0x1.54ada4da97a1ap-1, 0x1.584a782f1ac21p-1, 0x1.5becfd96a2697p-1,
    0x1.5f95379f1b3eap-1, 0x1.634328d4bbe96p-1, 0x1.66f6d3c2081cfp-1, 0x1.6ab03aefd39a9p-1,
    0x1.6e6f60e5452afp-1, 0x1.72344827d98f2p-1, 0x1.75fef33b66698p-1, 0x1.79cf64a21d1e1p-1,
    0x1.7da59edc8daaep-1, 0x1.8181a469a9786p-1, 0x1.856377c6c6222p-1, 0x1.894b1b6fa0376p-1,
    0x1.8d3891de5df47p-1, 0x1.912bdd8b91f42p-1, 0x1.952500ee3dda3p-1, 0x1.9923fe7bd4f64p-1,
    0x1.9d28d8a83edfap-1, 0x1.a13391e5da09ep-1, 0x1.a5442ca57e52cp-1, 0x1.a95aab567f88ep-1,
    0x1.ad771066afec1p-1, 0x1.b1995e4262a66p-1, 0x1.b5c197546e3f6p-1, 0x1.b9efbe062f083p-1,
    0x1.be23d4bf8981ap-1, 0x1.c25ddde6ecbbbp-1, 0x1.c69ddbe154af2p-1, 0x1.cae3d1124c90dp-1,
    0x1.cf2fbfdbf11edp-1, 0x1.d381aa9ef2e7fp-1, 0x1.d7d993ba988d3p-1, 0x1.dc377d8cc0fd2p-1,
    0x1.e09b6a71e5aa4p-1, 0x1.e5055cc51cbb2p-1, 0x1.e97556e01b350p-1, 0x1.edeb5b1b37216p-1,
    0x1.f2676bcd69adcp-1, 0x1.f6e98b4c51465p-1, 0x1.fb71bbec33ab1p-1, 0x1.0000000000000p+0,
};

// True only if the AVX2 path was built in and the processor reports the feature; either alone
// isn't enough to call it.
bool has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
    // A static local is initialised on the first call, safely across threads, and later calls read
    // the stored answer.
    static const bool has = cie_avx2_built() && __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

bool has_avx512()
{
#if defined(__x86_64__) || defined(__i386__)
    // Both the foundation and the DQ instructions are asked for, since a processor can have the
    // first without the second.
    static const bool has =
        cie_avx512_built() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return has;
#else
    return false;
#endif
}

} // namespace

// Must run before the table is handed to a batch function. It overwrites the linear light table,
// the entry count and the Lab and chroma arrays.
void cie_table_fill(cie_table *t, const uint8_t *rgb, size_t n)
{
    std::copy(std::begin(kLinear), std::end(kLinear), t->linear);
    // Entries are indexed by a byte, so at most 256 are taken: with n = 300, the last 44 colours
    // are ignored.
    t->entries = std::min<size_t>(n, 256);
    // Zeroed first, so that with fewer than 256 entries the unused places hold defined numbers.
    for (double *v : {t->L, t->a, t->b, t->C})
        std::fill(v, v + 256, 0.0);
    kernel_lab(kLinear, rgb, t->entries, t->L, t->a, t->b, t->C);
}

// Runs the batch on the path asked for. Returns false, with de untouched, if that path can't run
// here; the portable one can always run. This lets a caller compare paths without first asking
// what the processor has.
bool cie_de2000_batch_on(cie_path path, const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n,
                         double *de)
{
    switch (path) {
    case CIE_PATH_AVX512:
        if (!has_avx512())
            return false;
        cie_de2000_avx512(t, rgb, entry, n, de);
        return true;
    case CIE_PATH_AVX2:
        if (!has_avx2())
            return false;
        cie_de2000_avx2(t, rgb, entry, n, de);
        return true;
    case CIE_PATH_PORTABLE:
        break;
    }
    // The kernel as compiled in this file, with the macros set above; the portable case leaves the
    // switch to get here.
    kernel_run(t, rgb, entry, n, de);
    return true;
}

void cie_de2000_batch(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de)
{
    // Widest first. The result of the call below can be ignored, because the path was picked by
    // the same tests that it repeats.
    const cie_path path = has_avx512() ? CIE_PATH_AVX512 : has_avx2() ? CIE_PATH_AVX2 : CIE_PATH_PORTABLE;
    cie_de2000_batch_on(path, t, rgb, entry, n, de);
}

cie_lab cie_lab_from_srgb(uint8_t r8, uint8_t g8, uint8_t b8)
{
    double lab[3];
    pic_lab_from_srgb(r8, g8, b8, lab);
    return {lab[0], lab[1], lab[2]};
}

double cie_de2000(const cie_lab &p, const cie_lab &q)
{
    const double a[3] = {p.L, p.a, p.b}, b[3] = {q.L, q.a, q.b};
    return pic_ciede2000(a, b);
}

namespace {

// A difference's bits as a key that orders as the difference does.
uint64_t order_key(double d)
{
    // For doubles of the same sign, the bits read as an unsigned integer grow with the magnitude,
    // which is nearly the order wanted.
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    // Negative values are inverted, as a larger magnitude must sort lower; the others get the top
    // bit set, which puts them above every negative. So 1.0 (0x3FF0...) becomes 0xBFF0..., and
    // -1.0 (0xBFF0...) becomes 0x400F..., which is lower.
    return bits >> 63 ? ~bits : bits | (uint64_t)1 << 63;
}

// The values by difference, equal ones in the order given: a radix sort on
// the differences' bits, a byte at a time (a texture meets some hundred
// thousand pairs of colour and entry: several times quicker than sorting
// by comparisons).
void sort_by_difference(std::vector<cie_weighted> &values)
{
    // For a short list, eight passes over 256 counters cost more than comparing. The sort must be
    // stable here too, so that equal differences keep their order at either size.
    if (values.size() < 256) {
        std::stable_sort(values.begin(), values.end(),
                         [](const cie_weighted &x, const cie_weighted &y) { return x.de < y.de; });
        return;
    }
    std::vector<cie_weighted> other(values.size());
    // Lowest byte first. Each pass is stable, so values that tie on this byte keep the order
    // earlier passes gave them, and the last pass settles it by sign and high exponent bits.
    for (int shift = 0; shift < 64; shift += 8) {
        size_t at[256] = {};
        for (const cie_weighted &v : values)
            ++at[order_key(v.de) >> shift & 255];
        // Such a pass would only copy the list in the same order. Small whole differences, for
        // example, have zero low bytes, so their first passes are skipped.
        if (at[order_key(values[0].de) >> shift & 255] == values.size())
            continue; // every key has this byte
        size_t sum = 0;
        // Turns counts into start positions: counts 3, 0, 2 become 0, 3, 3. The exchange is
        // evaluated before the addition, so each place receives the sum of the counts before it.
        for (size_t &a : at)
            sum += std::exchange(a, sum);
        // Reading forwards and advancing the position after each write is what makes the pass
        // stable.
        for (const cie_weighted &v : values)
            other[at[order_key(v.de) >> shift & 255]++] = v;
        // Swapped after each pass that ran, so the result is in values however many were skipped.
        values.swap(other);
    }
}

} // namespace

// Sorts the caller's vector in place, so its order is lost; the percentile and the maximum both
// rest on that order. The figures are per pixel, each difference counting as often as its count
// says.
cie_summary cie_summarise(std::vector<cie_weighted> &values)
{
    cie_summary s;
    sort_by_difference(values);
    size_t total = 0;
    for (const cie_weighted &v : values)
        total += v.count;
    // An empty list, or one with only zero counts, leaves here, before the divisions by total.
    // Past this point rank is at least 1.
    if (total == 0)
        return s;
    // Nearest rank: the k-th smallest pixel, k = ceil(0.95 n), in integers.
    const size_t rank = total / 100 * 95 + (total % 100 * 95 + 99) / 100;
    double sum = 0;
    size_t seen = 0, over = 0;
    bool have_p95 = false;
    for (const cie_weighted &v : values) {
        // A difference that no pixel has must not become the maximum.
        if (v.count == 0)
            continue;
        sum += v.de * (double)v.count;
        seen += v.count;
        // The first value whose running count reaches the rank. For 250 pixels the rank is 190 +
        // (4750 + 99) / 100 = 238, the ceiling of 237.5.
        if (!have_p95 && seen >= rank) {
            s.p95 = v.de;
            have_p95 = true;
        }
        // Strictly above: a difference equal to the threshold isn't counted.
        if (v.de > kCieJnd)
            over += v.count;
        // Values ascend, so the last one assigned is the largest.
        s.max = v.de;
    }
    s.mean = sum / (double)total;
    // A percentage of pixels, from 0 to 100, not a fraction.
    s.over_jnd = 100.0 * (double)over / (double)total;
    // To a millionth: the differences come from the C library's pow, exp,
    // sin, cos and atan2, whose last bits differ between platforms; rounded,
    // every platform gives the same figures and so the same report text.
    for (double *f : {&s.mean, &s.p95, &s.max, &s.over_jnd})
        *f = std::round(*f * 1e6) / 1e6;
    return s;
}
