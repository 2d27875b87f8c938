// Colour difference as the eye sees it: CIEDE2000 between sRGB colours.
//
// An 8-bit sRGB colour is taken to CIE L*a*b* through linear light and CIE
// XYZ with the D65 white point (2-degree observer, white (0.95047, 1,
// 1.08883)); two L*a*b* colours are compared with the CIEDE2000 formula,
// weights kL = kC = kH = 1. A difference of about 2.3 is the smallest most
// viewers notice (one just-noticeable difference).
//
// The remap figures built on it: per texture, the difference of every pixel
// from its remapped colour, summed up as mean, 95th percentile, maximum and
// the share of pixels above one just-noticeable difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct cie_lab {
    double L, a, b;
};

// The just-noticeable difference, in CIEDE2000 units.
constexpr double kCieJnd = 2.3;

// L*a*b* (D65) of an 8-bit sRGB colour.
cie_lab cie_lab_from_srgb(uint8_t r, uint8_t g, uint8_t b);

// CIEDE2000 difference of two L*a*b* colours; symmetric, 0 for equal ones.
double cie_de2000(const cie_lab &x, const cie_lab &y);

// The batched difference: the colours of a palette of up to 256 entries in
// L*a*b*, with C*ab, and the linear light of each 8-bit level (to the
// nearest double), for CIEDE2000 of many source colours against entries
// at once. Its own arithmetic throughout (ciede_kernel.h): the same bits on
// every machine and on both of its paths, within about 1e-12 of
// cie_de2000.
struct cie_table {
    double linear[256];
    double L[256], a[256], b[256], C[256];
    size_t entries = 0;
};
// The table of n <= 256 entries (rgb, three bytes each).
void cie_table_fill(cie_table *t, const uint8_t *rgb, size_t n);
// n differences: the sRGB colour rgb[3i], rgb[3i + 1], rgb[3i + 2] against
// the table's entry[i] (below t.entries), into de[i]. On the widest path
// the processor has (AVX-512, AVX2, or the portable one).
void cie_de2000_batch(const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de);
// The same on a path chosen, for the tests: false where this build or
// processor has not that path.
enum cie_path { CIE_PATH_PORTABLE, CIE_PATH_AVX2, CIE_PATH_AVX512 };
bool cie_de2000_batch_on(cie_path path, const cie_table &t, const uint8_t *rgb, const uint8_t *entry, size_t n,
                         double *de);

// The summary of a set of per-pixel differences, each figure rounded to a
// millionth (the same on every platform).
struct cie_summary {
    double mean = 0;     // mean over the pixels
    double p95 = 0;      // 95th percentile, nearest rank: the smallest value that
                         // at least 95% of the pixels do not exceed
    double max = 0;      // largest
    double over_jnd = 0; // percent of the pixels whose difference exceeds kCieJnd
};

// One difference and how many pixels have it.
struct cie_weighted {
    double de;
    size_t count;
};

// Summarises the differences (in any order; sorted in place, equal ones
// kept in the order given, from the smallest, which the mean is summed
// in). All zero for an empty set or one whose counts are all zero.
cie_summary cie_summarise(std::vector<cie_weighted> &values);
