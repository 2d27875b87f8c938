// CIEDE2000 between sRGB colours; see ciede.h. The formula follows Sharma,
// Wu and Dalal, "The CIEDE2000 Color-Difference Formula: Implementation
// Notes, Supplementary Test Data, and Mathematical Observations" (2005),
// whose test pairs the tests check, hue corner cases included.
#include "ciede.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr double kDeg = std::numbers::pi / 180;

// sRGB's transfer function undone: 8-bit code to linear light, 0 to 1.
const std::array<double, 256> &linear_table()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            t[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table;
}

// The L*a*b* companding of a white-relative XYZ component.
double lab_f(double t)
{
    return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
}

double pow7(double x)
{
    const double x2 = x * x, x3 = x2 * x;
    return x3 * x3 * x;
}

// Hue angle in degrees, 0 to 360; 0 for a neutral colour.
double hue(double b, double a)
{
    if (a == 0 && b == 0)
        return 0;
    const double h = std::atan2(b, a) / kDeg;
    return h < 0 ? h + 360 : h;
}

} // namespace

cie_lab cie_lab_from_srgb(uint8_t r8, uint8_t g8, uint8_t b8)
{
    const std::array<double, 256> &lin = linear_table();
    const double r = lin[r8], g = lin[g8], b = lin[b8];
    // Linear sRGB to XYZ, then relative to the D65 white.
    const double x = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047;
    const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
    const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

double cie_de2000(const cie_lab &p, const cie_lab &q)
{
    constexpr double k25_7 = 6103515625.0; // 25^7
    const double c_bar = (std::hypot(p.a, p.b) + std::hypot(q.a, q.b)) / 2;
    const double g = 0.5 * (1 - std::sqrt(pow7(c_bar) / (pow7(c_bar) + k25_7)));
    const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
    const double c1 = std::hypot(a1, p.b), c2 = std::hypot(a2, q.b);
    const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);

    const double dl = q.L - p.L, dc = c2 - c1;
    double dh = 0;
    if (c1 * c2 != 0) {
        dh = h2 - h1;
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2 * kDeg);

    const double l_mean = (p.L + q.L) / 2, c_mean = (c1 + c2) / 2;
    double h_mean = h1 + h2;
    if (c1 * c2 != 0) {
        if (std::fabs(h1 - h2) <= 180)
            h_mean /= 2;
        else
            h_mean = h_mean < 360 ? (h_mean + 360) / 2 : (h_mean - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos((h_mean - 30) * kDeg) + 0.24 * std::cos(2 * h_mean * kDeg) +
                     0.32 * std::cos((3 * h_mean + 6) * kDeg) - 0.20 * std::cos((4 * h_mean - 63) * kDeg);
    const double d_theta = 30 * std::exp(-((h_mean - 275) / 25) * ((h_mean - 275) / 25));
    const double rc = 2 * std::sqrt(pow7(c_mean) / (pow7(c_mean) + k25_7));
    const double l50 = (l_mean - 50) * (l_mean - 50);
    const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
    const double sc = 1 + 0.045 * c_mean;
    const double sh = 1 + 0.015 * c_mean * t;
    const double rt = -std::sin(2 * d_theta * kDeg) * rc;
    const double tl = dl / sl, tc = dc / sc, th = dhh / sh;
    return std::sqrt(std::max(0.0, tl * tl + tc * tc + th * th + rt * tc * th));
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
