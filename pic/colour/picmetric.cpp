// Perceptual nearest-entry searches (picmetric.h), CIE L*a*b* and CIEDE2000
// (pic.h).
//
// OKLab: 8-bit sRGB to linear light, the OKLab matrices and cube roots, then
// L, a, b held as integers in units of 2^-20, so that distances are exact
// integer sums and ties are ties on every machine that computes the same
// cube roots. CIEDE2000 follows Sharma, Wu and Dalal (2005), colours taken
// to L*a*b* with the D65 white; an entry is skipped when its lightness
// alone already puts it farther than the best so far: the formula's terms
// never total less than |dL| / S_L, and S_L is at most 1.7471 (L* 0 or 100),
// so |dL| / 1.75 bounds it from below.
#include "colour/picmetric.h"

#include "picreason.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <numbers>

namespace {

constexpr double kDeg = std::numbers::pi / 180;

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

double lab_f(double t)
{
    return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
}

double pow7(double x)
{
    const double x2 = x * x, x3 = x2 * x;
    return x3 * x3 * x;
}

double hue(double b, double a)
{
    if (a == 0 && b == 0)
        return 0;
    const double h = std::atan2(b, a) / kDeg;
    return h < 0 ? h + 360 : h;
}

} // namespace

void pic_lab_from_srgb(int r8, int g8, int b8, double lab[3])
{
    const std::array<double, 256> &lin = linear_table();
    const double r = lin[r8 & 255], g = lin[g8 & 255], b = lin[b8 & 255];
    const double x = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.95047;
    const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
    const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    lab[0] = 116 * fy - 16;
    lab[1] = 500 * (fx - fy);
    lab[2] = 200 * (fy - fz);
}

double pic_ciede2000(const double p[3], const double q[3])
{
    constexpr double k25_7 = 6103515625.0; // 25^7
    const double c_bar = (std::hypot(p[1], p[2]) + std::hypot(q[1], q[2])) / 2;
    const double g = 0.5 * (1 - std::sqrt(pow7(c_bar) / (pow7(c_bar) + k25_7)));
    const double a1 = (1 + g) * p[1], a2 = (1 + g) * q[1];
    const double c1 = std::hypot(a1, p[2]), c2 = std::hypot(a2, q[2]);
    const double h1 = hue(p[2], a1), h2 = hue(q[2], a2);

    const double dl = q[0] - p[0], dc = c2 - c1;
    double dh = 0;
    if (c1 * c2 != 0) {
        dh = h2 - h1;
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2 * kDeg);

    const double l_mean = (p[0] + q[0]) / 2, c_mean = (c1 + c2) / 2;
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

void pic_oklab_fixed(const uint8_t *rgb, int32_t lab[3])
{
    const std::array<double, 256> &lin = linear_table();
    const double r = lin[rgb[0]], g = lin[rgb[1]], b = lin[rgb[2]];
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    const double v[3] = {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                         1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                         0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
    for (int i = 0; i < 3; ++i)
        lab[i] = (int32_t)std::lround(v[i] * (1 << 20));
}

int pic_find_closest_color_metric(int r, int g, int b, const pic_rgb_t *palette, int count, int metric)
{
    if (count <= 0)
        return 0;
    if (metric == PIC_METRIC_RGB || metric < 0 || metric >= PIC_METRIC_NROF)
        return pic_find_closest_color(r, g, b, palette, count);
    const uint8_t c[3] = {(uint8_t)r, (uint8_t)g, (uint8_t)b};
    int best = 0;
    if (metric == PIC_METRIC_OKLAB) {
        int32_t q[3], e[3];
        pic_oklab_fixed(c, q);
        int64_t best_d = INT64_MAX;
        for (int i = 0; i < count; ++i) {
            pic_oklab_fixed(palette[i], e);
            const int64_t dl = q[0] - e[0], da = q[1] - e[1], db = q[2] - e[2];
            const int64_t d = dl * dl + da * da + db * db;
            if (d < best_d)
                best_d = d, best = i;
        }
        return best;
    }
    double q[3], e[3], best_d = INFINITY;
    pic_lab_from_srgb(r, g, b, q);
    for (int i = 0; i < count; ++i) {
        pic_lab_from_srgb(palette[i][0], palette[i][1], palette[i][2], e);
        const double d = pic_ciede2000(q, e);
        if (d < best_d)
            best_d = d, best = i;
    }
    return best;
}

struct pic_metric_table {
    int metric = PIC_METRIC_OKLAB;
    int count = 0;
    int32_t ok[3][256];    // OKLab: L, a, b of each entry
    double lab[256][3];    // CIEDE2000: L*a*b* of each entry
};

pic_metric_table *pic_metric_table_new(int metric, const pic_rgb_t *palette, int count)
{
    pic_reason_clear();
    if (metric != PIC_METRIC_OKLAB && metric != PIC_METRIC_CIEDE2000) {
        pic_fail(PIC_ERR_ARGUMENT, "metric %d; %d (OKLab) and %d (CIEDE2000) have tables", metric, PIC_METRIC_OKLAB,
                 PIC_METRIC_CIEDE2000);
        return nullptr;
    }
    if (count < 1 || count > 256) {
        pic_fail(PIC_ERR_PALETTE, "a palette of %d entries; 1 to 256 are searched", count);
        return nullptr;
    }
    pic_metric_table *t = new (std::nothrow) pic_metric_table;
    if (!t) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    t->metric = metric;
    t->count = count;
    for (int i = 0; i < count; ++i) {
        int32_t v[3];
        pic_oklab_fixed(palette[i], v);
        for (int k = 0; k < 3; ++k)
            t->ok[k][i] = v[k];
        pic_lab_from_srgb(palette[i][0], palette[i][1], palette[i][2], t->lab[i]);
    }
    return t;
}

void pic_metric_table_free(pic_metric_table *t)
{
    delete t;
}

uint8_t pic_metric_table_find1(const pic_metric_table *t, const uint8_t *rgb)
{
    int best = 0;
    if (t->metric == PIC_METRIC_OKLAB) {
        int32_t q[3];
        pic_oklab_fixed(rgb, q);
        int64_t best_d = INT64_MAX;
        for (int i = 0; i < t->count; ++i) {
            const int64_t dl = q[0] - t->ok[0][i], da = q[1] - t->ok[1][i], db = q[2] - t->ok[2][i];
            const int64_t d = dl * dl + da * da + db * db;
            if (d < best_d)
                best_d = d, best = i;
        }
        return (uint8_t)best;
    }
    double q[3], best_d = INFINITY;
    pic_lab_from_srgb(rgb[0], rgb[1], rgb[2], q);
    for (int i = 0; i < t->count; ++i) {
        // Lightness alone puts it farther than the best: no nearer, no tie.
        if (std::fabs(q[0] - t->lab[i][0]) / 1.75 > best_d)
            continue;
        const double d = pic_ciede2000(q, t->lab[i]);
        if (d < best_d)
            best_d = d, best = i;
    }
    return (uint8_t)best;
}

void pic_metric_table_find(const pic_metric_table *t, const uint8_t *rgb, size_t n, uint8_t *out)
{
    // The colours' answers so far, direct-mapped by colour (up to 2^20
    // slots, a few for a short batch): a picture's colours repeat, and
    // each search tries every entry. Without room for it, each is searched.
    size_t slots = 16;
    while (slots < 2 * n && slots < ((size_t)1 << 20))
        slots *= 2;
    std::unique_ptr<uint32_t[]> key(new (std::nothrow) uint32_t[slots]());
    std::unique_ptr<uint8_t[]> entry(key ? new (std::nothrow) uint8_t[slots] : nullptr);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *c = rgb + 3 * i;
        if (!entry) {
            out[i] = pic_metric_table_find1(t, c);
            continue;
        }
        const uint32_t k = ((uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2]) + 1;
        const size_t slot = (size_t)((k * 0x9E3779B1u) >> 12) & (slots - 1);
        if (key[slot] != k) {
            key[slot] = k;
            entry[slot] = pic_metric_table_find1(t, c);
        }
        out[i] = entry[slot];
    }
}
