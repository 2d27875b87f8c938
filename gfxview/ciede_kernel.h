// The batched CIEDE2000 of ciede.h, kLanes pairs at a time, written once for
// all of its paths: ciede.cpp compiles it for any processor (two lanes to a
// vector), ciede_avx2.cpp for AVX2 (four), ciede_avx512.cpp for AVX-512
// (eight). Each includes it after defining CIE_WIDTH, CIE_GROUPS and
// vsqrt_n(vn), and all are built with -ffp-contract=off, so that every lane
// sees the same additions, multiplications, divisions and correctly rounded
// square roots in the same order, and the paths give the same bits.
//
// Nothing here calls the C library's transcendental functions, whose last
// bits differ between platforms:
// - the cube roots of L*a*b* come from a polynomial on [1/2, 1] (the
//   argument scaled there by powers of 2 and 4) and two Newton steps on
//   the inverse cube root, each of which squares the relative error:
//   4.4e-5, then 4e-9, then below 1e-16;
// - the mean hue is the angle of the bisector of the two hue directions
//   (the chroma vectors' sum, or for hues more than 90 degrees apart the
//   perpendicular of their difference, which is better conditioned there);
//   its cosines and sines for T come from that vector, normalised, by the
//   angle-sum formulas; the angle itself (for the rotation term) from an
//   arctangent: the vector folded into the first octant, rotated back by
//   11.25 or 33.75 degrees to within 11.25 degrees of 0, and a polynomial
//   fitted there (Chebyshev, error below 1e-17);
// - 2 sqrt(C1'C2') sin(dh'/2) is the chord between the two hue directions
//   scaled by sqrt(C1'C2'), signed by their cross product: no sine, and
//   exact where the hues are close;
// - exp through 2^k times a polynomial (|r| <= ln 2 / 2), and the sine of
//   the rotation term's angle (at most 60 degrees) by a polynomial, both
//   fitted, with errors below 1e-17;
// - the quotients of the last step (by S_L, S_C, S_H, and R_C's) share one
//   division.
// The differences agree with the straightforward formula (pic_ciede2000)
// to about 1e-12, far below the millionths the figures are rounded to,
// except for pairs within rounding of opposite hues, where the formula
// itself jumps (dh' from 180 to -180 degrees).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ciede.h"

// The vectors pass between this file's own functions only, so
// that their calling convention without AVX does not matter.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Every step inlined, so that the vectors stay in registers.
#define CIE_INLINE inline __attribute__((always_inline))

namespace {

// The processor's vectors of CIE_WIDTH doubles (2 for SSE2 and the like, 4
// for AVX2, 8 for AVX-512; the including file says), and a lane mask of
// them (all ones or all zeros).
constexpr size_t kWidth = CIE_WIDTH;
typedef double vn __attribute__((vector_size(8 * kWidth)));
typedef decltype(vn{} < vn{}) vmn;

CIE_INLINE vn vsqrt_n(vn x);

// CIE_GROUPS of them taken as one: the formula is one long chain of
// dependent steps, and independent chains side by side keep the
// processor's units busy where one would wait on each step.
constexpr size_t kGroups = CIE_GROUPS, kLanes = kWidth * kGroups;
#define CIE_EACH _Pragma("GCC unroll 8") for (size_t j = 0; j < kGroups; ++j)

// Zeroed when made, so that no lane is ever read unset. GCC 12 at -O3
// still reports the lane stores of set() as reads of an unset vector
// (a store to one lane reads the others) and drops the zeroing as dead
// once every lane is stored: the report is false, so it is not an error.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct vd {
    vn p[kGroups]{};
    double get(size_t i) const { return p[i / kWidth][i % kWidth]; }
    void set(size_t i, double x) { p[i / kWidth][i % kWidth] = x; }
};
struct vm {
    vmn p[kGroups];
};

#define CIE_BINARY(op)                                                                                                 \
    CIE_INLINE vd operator op(vd a, vd b)                                                                                  \
    {                                                                                                                  \
        vd r;                                                                                                          \
        CIE_EACH r.p[j] = a.p[j] op b.p[j];                                                                            \
        return r;                                                                                                      \
    }                                                                                                                  \
    CIE_INLINE vd operator op(vd a, double b)                                                                              \
    {                                                                                                                  \
        vd r;                                                                                                          \
        CIE_EACH r.p[j] = a.p[j] op b;                                                                                 \
        return r;                                                                                                      \
    }                                                                                                                  \
    CIE_INLINE vd operator op(double a, vd b)                                                                              \
    {                                                                                                                  \
        vd r;                                                                                                          \
        CIE_EACH r.p[j] = a op b.p[j];                                                                                 \
        return r;                                                                                                      \
    }
CIE_BINARY(+)
CIE_BINARY(-)
CIE_BINARY(*)
CIE_BINARY(/)
#undef CIE_BINARY

#define CIE_COMPARE(op)                                                                                                \
    CIE_INLINE vm operator op(vd a, vd b)                                                                                  \
    {                                                                                                                  \
        vm r;                                                                                                          \
        CIE_EACH r.p[j] = a.p[j] op b.p[j];                                                                            \
        return r;                                                                                                      \
    }
CIE_COMPARE(<)
CIE_COMPARE(>)
CIE_COMPARE(>=)
CIE_COMPARE(==)
CIE_COMPARE(!=)
#undef CIE_COMPARE

CIE_INLINE vm operator&(vm a, vm b)
{
    vm r;
    CIE_EACH r.p[j] = a.p[j] & b.p[j];
    return r;
}

CIE_INLINE vm operator|(vm a, vm b)
{
    vm r;
    CIE_EACH r.p[j] = a.p[j] | b.p[j];
    return r;
}

CIE_INLINE vd operator-(vd a)
{
    vd r;
    CIE_EACH r.p[j] = -a.p[j];
    return r;
}

CIE_INLINE vd vsqrt(vd x)
{
    vd r;
    CIE_EACH r.p[j] = vsqrt_n(x.p[j]);
    return r;
}

CIE_INLINE vd splat(double x)
{
    vd r;
    CIE_EACH r.p[j] = vn{} + x;
    return r;
}

CIE_INLINE vd sel(vm m, vd a, vd b)
{
    vd r;
    CIE_EACH r.p[j] = (vn)(((vmn)a.p[j] & m.p[j]) | ((vmn)b.p[j] & ~m.p[j]));
    return r;
}

CIE_INLINE vd vmax(vd a, vd b)
{
    return sel(a > b, a, b);
}

CIE_INLINE vd vabs(vd a)
{
    vd r;
    CIE_EACH r.p[j] = (vn)((vmn)a.p[j] & INT64_MAX); // all but the sign bit
    return r;
}

// 2^k for the integers k (-1022 <= k < 1024) of kf + 0x1.8p52.
CIE_INLINE vd pow2_of(vd shifted)
{
    const vmn magic = (vmn)(vn{} + 0x1.8p52);
    vd r;
    CIE_EACH r.p[j] = (vn)(((vmn)shifted.p[j] - magic + 1023) << 52);
    return r;
}

CIE_INLINE vd pow7(vd x)
{
    const vd x2 = x * x, x3 = x2 * x;
    return x3 * x3 * x;
}

// The cube root of t for t in [0.008, 1.01].
CIE_INLINE vd cbrt_lab(vd t)
{
    vd s = splat(1);
    vm m = t < splat(1.0 / 64);
    t = sel(m, t * 64, t);
    s = sel(m, splat(0.25), s);
    m = t < splat(1.0 / 8);
    t = sel(m, t * 8, t);
    s = sel(m, s * 0.5, s);
    m = t < splat(0.25);
    t = sel(m, t * 4, t);
    s = sel(m, s * 0.62996052494743658, s); // cube root of 1/4
    m = t < splat(0.5);
    t = sel(m, t * 2, t);
    s = sel(m, s * 0.79370052598409974, s); // cube root of 1/2
    vd r = ((((0.5631305300583945 * t) + -2.1900769141285696) * t + 3.4607929576202956) * t + -2.9340938649442148) * t +
           2.1002789340661243;
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
        r = r * (4 - t * (r * r * r)) * (1.0 / 3);
    return t * (r * r) * s;
}

// L*a*b*'s f: the cube root above (0.008856), a line below.
CIE_INLINE vd lab_f(vd t)
{
    const vm cube = t > splat(0.008856);
    return sel(cube, cbrt_lab(sel(cube, t, splat(0.5))), 7.787 * t + 16.0 / 116.0);
}

// The angle of (x, y) in degrees, in [0, 360) (0 for (0, 0)), and 1 / r
// for r = |(x, y)| given (> 0; any value for (0, 0)): one division for both.
CIE_INLINE vd atan2_degrees(vd y, vd x, vd r, vd *inv_r)
{
    const vd ax = vabs(x), ay = vabs(y);
    const vm swap = ay > ax;
    const vd n = sel(swap, ax, ay), d = sel(swap, ay, ax); // n <= d: the angle is atan(n / d) in [0, 45]
    // Rotated back by the nearer of 11.25 and 33.75 degrees (they meet at
    // 22.5), the rest is within 11.25 degrees of 0.
    const vm upper = n > d * 0.4142135623730950488;
    const vd c = sel(upper, splat(0.83146961230254523708), splat(0.98078528040323044913));
    const vd s = sel(upper, splat(0.55557023301960222474), splat(0.19509032201612826785));
    const vd base = sel(upper, splat(0.58904862254808623221), splat(0.1963495408493620774));
    const vd num = n * c - d * s, den = d * c + n * s;
    const vd zero = splat(0);
    const vm some = den > zero;
    const vd den1 = sel(some, den, splat(1)), r1 = sel(some, r, splat(1));
    const vd w = 1 / (den1 * r1);
    *inv_r = den1 * w;
    const vd q = num * r1 * w;
    const vd z = q * q;
    vd p = splat(-0.059098572131161474423);
#pragma GCC unroll 8
    for (double f : {0.076521309422432606731, -0.090898379007095286454, 0.1111109637296564612, -0.14285714188882721915,
                     0.1999999999976098878, -0.33333333333333236871})
        p = p * z + f;
    vd a = vmax(zero, (base + (q + q * z * p)) * 57.295779513082321); // in degrees; not below 0 by rounding
    a = sel(swap, 90 - a, a);
    a = sel(x < zero, 180 - a, a);
    a = sel(y < zero, 360 - a, a);
    return sel(some, a, zero);
}

// e^u for u in [-125, 0].
CIE_INLINE vd exp_neg(vd u)
{
    const vd magic = splat(0x1.8p52);
    const vd kf = (u * 1.4426950408889634 + magic) - magic; // the nearest integer to u / ln 2
    const vd r = (u - kf * 0.693147180559945286) - kf * 2.319046813846299558e-17;
    vd p = splat(2.5110037605963777712e-8);
#pragma GCC unroll 16
    for (double f : {2.7632639639041029749e-7, 2.7557240918578969823e-6, 0.000024801485482328492419,
                     0.00019841269890047113707, 0.0013888888952314774652, 0.0083333333333196006109,
                     0.041666666666488095495, 0.16666666666666680806, 0.50000000000000183855, 0.99999999999999999976,
                     0.99999999999999999693})
        p = p * r + f;
    return p * pow2_of(kf + magic);
}

// sin x for x in [0, pi / 3].
CIE_INLINE vd sin_small(vd x)
{
    const vd z = x * x;
    vd p = splat(-7.5399870177719849975e-13);
#pragma GCC unroll 8
    for (double f : {1.6057431359176807446e-10, -2.5052096341834500285e-8, 2.7557319177787583218e-6,
                     -0.00019841269841185432668, 0.0083333333333332754903, -0.16666666666666666602})
        p = p * z + f;
    return x + x * z * p;
}

// CIEDE2000 of kLanes pairs: lab1 (L, a, b, C_ab) against lab2.
CIE_INLINE vd de2000(vd L1, vd a1, vd b1, vd C1, vd L2, vd a2, vd b2, vd C2)
{
    constexpr double k25_7 = 6103515625.0; // 25^7
    const vd zero = splat(0);
    const vd cb = (C1 + C2) * 0.5, cb7 = pow7(cb);
    const vd g = 0.5 * (1 - vsqrt(cb7 / (cb7 + k25_7)));
    const vd a1p = (1 + g) * a1, a2p = (1 + g) * a2;
    const vd c1 = vsqrt(a1p * a1p + b1 * b1), c2 = vsqrt(a2p * a2p + b2 * b2);
    const vd dl = L2 - L1, dc = c2 - c1, prod = c1 * c2;
    const vm chroma = prod != zero;
    // The hue difference's sign: the cross product's, and at exactly opposite
    // hues, whether the second hue is the larger angle (below the a axis).
    const vd cross = a1p * b2 - b1 * a2p;
    const vm lower2 = (b2 < zero) | ((b2 == zero) & (a2p < zero));
    const vm pos = (cross > zero) | ((cross == zero) & lower2);
    // c1 u2 - c2 u1 scaled by c1 c2: the chord between the hue directions;
    // dhh = chord / sqrt(c1 c2) = sqrt(chord^2 c1 c2) / (c1 c2).
    const vd dx = c1 * a2p - c2 * a1p, dy = c1 * b2 - c2 * b1;
    const vd prod1 = sel(chroma, prod, splat(1));
    const vd chord = vsqrt((dx * dx + dy * dy) * prod1);
    const vd dhh_num = sel(chroma, sel(pos, chord, -chord), zero); // over prod1
    // The mean hue's direction.
    const vm near = a1p * a2p + b1 * b2 >= zero;
    const vd sx = c2 * a1p + c1 * a2p, sy = c2 * b1 + c1 * b2;
    vd vx = sel(near, sx, sel(pos, dy, -dy)), vy = sel(near, sy, sel(pos, -dx, dx));
    vx = sel(chroma, vx, a1p + a2p);
    vy = sel(chroma, vy, b1 + b2);
    const vd n2 = vx * vx + vy * vy;
    const vm some = n2 > zero;
    vd inv;
    const vd h = atan2_degrees(vy, vx, vsqrt(n2), &inv);
    const vd ch = sel(some, vx * inv, splat(1)), sh1 = sel(some, vy * inv, zero);
    const vd c2h = ch * ch - sh1 * sh1, s2h = 2 * ch * sh1;
    const vd c3h = c2h * ch - s2h * sh1, s3h = s2h * ch + c2h * sh1;
    const vd c4h = c2h * c2h - s2h * s2h, s4h = 2 * c2h * s2h;
    // cos(h - 30), cos(3h + 6), cos(4h - 63) by the angle-sum formulas.
    const vd t = 1 - 0.17 * (ch * 0.86602540378443864676 + sh1 * 0.5) + 0.24 * c2h +
                 0.32 * (c3h * 0.99452189536827333692 - s3h * 0.1045284632676534714) -
                 0.20 * (c4h * 0.45399049973954679156 + s4h * 0.89100652418836786236);
    const vd e = (h - 275) * (1.0 / 25);
    const vd d_theta = 30 * exp_neg(vmax(-(e * e), splat(-125)));
    const vd cm = (c1 + c2) * 0.5, cm7 = pow7(cm);
    // R_C = rc_num / rc_den, S_L = sl_num / sl_den.
    const vd rc_den = cm7 + k25_7, rc_num = 2 * vsqrt(cm7 * rc_den);
    const vd lm = (L1 + L2) * 0.5 - 50, l50 = lm * lm;
    const vd sl_den = 20 + l50, sl_num = sl_den + 0.015 * l50 * vsqrt(sl_den);
    const vd sc = 1 + 0.045 * cm;
    const vd sh = (1 + 0.015 * cm * t) * prod1;
    // One division for the four quotients: w = 1 / (sl_num sc sh rc_den).
    const vd ab = sl_num * sc, cr = sh * rc_den;
    const vd w = 1 / (ab * cr);
    const vd tl = dl * sl_den * (sc * cr) * w;
    const vd tc = dc * (sl_num * cr) * w;
    const vd th = dhh_num * (ab * rc_den) * w;
    const vd rt = -sin_small(d_theta * (2 * 0.017453292519943295769)) * rc_num * (ab * sh) * w;
    return vsqrt(vmax(zero, tl * tl + tc * tc + th * th + rt * tc * th));
}

// L*a*b* and C*ab of kLanes colours of linear light r, g, b.
CIE_INLINE void lab4(vd r, vd g, vd b, vd *L, vd *a, vd *bb, vd *C)
{
    const vd x = r * (0.412453 / 0.95047) + g * (0.357580 / 0.95047) + b * (0.180423 / 0.95047);
    const vd y = r * 0.212671 + g * 0.715160 + b * 0.072169;
    const vd z = r * (0.019334 / 1.08883) + g * (0.119193 / 1.08883) + b * (0.950227 / 1.08883);
    const vd fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    *L = 116 * fy - 16;
    *a = 500 * (fx - fy);
    *bb = 200 * (fy - fz);
    *C = vsqrt(*a * *a + *bb * *bb);
}

// The linear light of kLanes colours of rgb (the last taken again past n).
CIE_INLINE void linear4(const double *lin, const uint8_t *rgb, size_t i, size_t n, vd *r, vd *g, vd *b)
{
    for (size_t k = 0; k < kLanes; ++k) {
        const uint8_t *c = rgb + 3 * (i + k < n ? i + k : n - 1);
        r->set(k, lin[c[0]]);
        g->set(k, lin[c[1]]);
        b->set(k, lin[c[2]]);
    }
}

// n colours of rgb in L*a*b* with C*ab.
[[maybe_unused]] void kernel_lab(const double *lin, const uint8_t *rgb, size_t n, double *L, double *a, double *b, double *C)
{
    for (size_t i = 0; i < n; i += kLanes) {
        vd r, g, bl, vl, va, vb, vc;
        linear4(lin, rgb, i, n, &r, &g, &bl);
        lab4(r, g, bl, &vl, &va, &vb, &vc);
        for (size_t k = 0; k < kLanes && i + k < n; ++k) {
            L[i + k] = vl.get(k);
            a[i + k] = va.get(k);
            b[i + k] = vb.get(k);
            C[i + k] = vc.get(k);
        }
    }
}

// The kernel's entry: n pairs, each a source colour (three bytes of rgb)
// and an entry of the table, into de.
void kernel_run(const cie_table &tab, const uint8_t *rgb, const uint8_t *entry, size_t n, double *de)
{
    for (size_t i = 0; i < n; i += kLanes) {
        vd r, g, b, L1, a1, b1, C1, L2, a2, b2, C2;
        linear4(tab.linear, rgb, i, n, &r, &g, &b);
        for (size_t k = 0; k < kLanes; ++k) {
            const unsigned e = entry[i + k < n ? i + k : n - 1];
            L2.set(k, tab.L[e]);
            a2.set(k, tab.a[e]);
            b2.set(k, tab.b[e]);
            C2.set(k, tab.C[e]);
        }
        lab4(r, g, b, &L1, &a1, &b1, &C1);
        const vd out = de2000(L1, a1, b1, C1, L2, a2, b2, C2);
        for (size_t k = 0; k < kLanes && i + k < n; ++k)
            de[i + k] = out.get(k);
    }
}

} // namespace
