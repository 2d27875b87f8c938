// CIEDE2000 between sRGB colours; see ciede.h. The conversion and the
// formula are the picture library's (pic_lab_from_srgb, pic_ciede2000),
// which its perceptual search uses too; the summary is gfxview's.
#include "ciede.h"

#include <algorithm>
#include <cmath>

#include "pic/pic.h"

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

cie_summary cie_summarise(std::vector<cie_weighted> &values)
{
    cie_summary s;
    std::sort(values.begin(), values.end(), [](const cie_weighted &x, const cie_weighted &y) { return x.de < y.de; });
    size_t total = 0;
    for (const cie_weighted &v : values)
        total += v.count;
    if (total == 0)
        return s;
    // Nearest rank: the k-th smallest pixel, k = ceil(0.95 n), in integers.
    const size_t rank = total / 100 * 95 + (total % 100 * 95 + 99) / 100;
    double sum = 0;
    size_t seen = 0, over = 0;
    bool have_p95 = false;
    for (const cie_weighted &v : values) {
        if (v.count == 0)
            continue;
        sum += v.de * (double)v.count;
        seen += v.count;
        if (!have_p95 && seen >= rank) {
            s.p95 = v.de;
            have_p95 = true;
        }
        if (v.de > kCieJnd)
            over += v.count;
        s.max = v.de;
    }
    s.mean = sum / (double)total;
    s.over_jnd = 100.0 * (double)over / (double)total;
    // To a millionth: the differences come from the C library's pow, exp,
    // sin, cos and atan2, whose last bits differ between platforms; rounded,
    // every platform gives the same figures and so the same report text.
    for (double *f : {&s.mean, &s.p95, &s.max, &s.over_jnd})
        *f = std::round(*f * 1e6) / 1e6;
    return s;
}
