// Fitting a picture to a size (resize.h).
#include "resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Takes a value from 0 to 1 to linear light, where averaging is right: 0.5 becomes about 0.214.
// The straight piece serves the darkest values.
float srgb_to_linear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

float linear_to_srgb(float v)
{
    // Filters with negative lobes overshoot at hard edges. Unclamped, 1.1 would come out as 266
    // and wrap to 10 in a byte, a dark speck beside a bright edge.
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

// The picture as linear-light red, green, blue and alpha, colours
// premultiplied by alpha.
std::vector<float> to_linear(const view_pixels &p)
{
    // There are only 256 byte values, so the costly power is taken once for each and not three
    // times a pixel.
    float table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = srgb_to_linear(i / 255.0f);
    const size_t n = (size_t)p.w * p.h;
    std::vector<float> f(4 * n);
    for (size_t i = 0; i < n; ++i) {
        // Alpha is a plain share and doesn't go through the sRGB curve. Multiplying the colours by
        // it keeps the hidden colour of clear pixels from bleeding into their neighbours.
        const float a = p.alpha.empty() ? 1.0f : p.alpha[i] / 255.0f;
        for (int c = 0; c < 3; ++c)
            f[4 * i + c] = table[p.rgb[3 * i + c]] * a;
        f[4 * i + 3] = a;
    }
    return f;
}

// Undoes `to_linear`. The caller must have set `p->w` and `p->h`, as the number of pixels comes
// from them.
void from_linear(const std::vector<float> &f, bool alpha, view_pixels *p)
{
    const size_t n = (size_t)p->w * p->h;
    p->rgb.resize(3 * n);
    // Without alpha the plane is left empty, which is how `view_pixels` says opaque.
    p->alpha.assign(alpha ? n : 0, 255);
    for (size_t i = 0; i < n; ++i) {
        const float a = std::clamp(f[4 * i + 3], 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c) {
            // Takes the alpha out of the colour again: 0.25 at alpha 0.5 is 0.5, which is written
            // as 188. A fully clear pixel has no colour to recover and becomes black, which also
            // avoids dividing by zero.
            const float v = a > 0 ? f[4 * i + c] / a : 0.0f;
            p->rgb[3 * i + c] = (uint8_t)std::lround(linear_to_srgb(v) * 255.0f);
        }
        if (alpha)
            p->alpha[i] = (uint8_t)std::lround(a * 255.0f);
    }
}

double lanczos3(double x)
{
    x = std::fabs(x);
    // At zero the formula below would be 0 / 0; its limit there is 1.
    if (x < 1e-9)
        return 1;
    if (x >= 3)
        return 0;
    const double px = std::numbers::pi * x;
    // The product of sinc(x) and sinc(x / 3) as one fraction. It is negative between 1 and 2,
    // about -0.135 at 1.5, which sharpens edges and causes the overshoot clamped in
    // `linear_to_srgb`.
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// One pass of Lanczos-3 along one axis: `n` lines of `len` samples (4
// floats each, `step` floats apart, lines `line` floats apart) to `out_len`
// samples; the kernel widened by the scale when shrinking; edges clamped.
void lanczos_pass(const float *in, int len, int n, size_t step, size_t line, float *out, int out_len,
                  size_t out_step, size_t out_line)
{
    // Shrinking 100 samples to 25 gives scale 0.25, so the kernel reaches 12 input samples each
    // way and averages all that fall together. Enlarging keeps the reach at 3.
    const double scale = (double)out_len / len, support = 3 / std::min(scale, 1.0);
    const double stretch = std::min(scale, 1.0);
    std::vector<double> w;
    for (int o = 0; o < out_len; ++o) {
        // Measured between pixel centres: in that example output 0 is centred on input position 2,
        // and the samples tried run from -10 to 14.
        const double centre = (o + 0.5) / scale;
        const int first = (int)std::floor(centre - support), last = (int)std::ceil(centre + support);
        w.assign((size_t)(last - first + 1), 0);
        double sum = 0;
        // The weights depend only on the output position, so they are worked out once and used for
        // all `n` lines.
        for (int i = first; i <= last; ++i)
            sum += w[(size_t)(i - first)] = lanczos3((i + 0.5 - centre) * stretch);
        for (int k = 0; k < n; ++k) {
            double acc[4] = {0, 0, 0, 0};
            for (int i = first; i <= last; ++i) {
                const double wi = w[(size_t)(i - first)];
                if (wi == 0)
                    continue;
                // Positions off either end repeat the edge sample, so -10 reads sample 0.
                const float *s = in + (size_t)k * line + (size_t)std::clamp(i, 0, len - 1) * step;
                for (int c = 0; c < 4; ++c)
                    acc[c] += wi * s[c];
            }
            float *d = out + (size_t)k * out_line + (size_t)o * out_step;
            // Dividing by the sum makes the weights total 1, so a flat area keeps its value, also
            // where the kernel is cut by rounding.
            for (int c = 0; c < 4; ++c)
                d[c] = (float)(acc[c] / sum);
        }
    }
}

// `src` (w x h) resampled to dw x dh.
bool resample(const view_pixels &src, int dw, int dh, view_filter filter, view_pixels *out)
{
    // `out` must not be the same object as `src`: its size changes here while `src.w` and `src.h`
    // are still needed below.
    out->w = dw;
    out->h = dh;
    const bool alpha = !src.alpha.empty();
    if (filter == VIEW_FILTER_NEAREST) {
        out->rgb.resize((size_t)dw * dh * 3);
        out->alpha.resize(alpha ? (size_t)dw * dh : 0);
        for (int y = 0; y < dh; ++y) {
            // Picks the source row under the centre of the output row: 4 rows shrunk to 2 take
            // rows 1 and 3. The 64-bit product keeps large sizes from overflowing.
            const int sy = (int)std::min<int64_t>(((int64_t)y * 2 + 1) * src.h / (2 * (int64_t)dh), src.h - 1);
            for (int x = 0; x < dw; ++x) {
                const int sx = (int)std::min<int64_t>(((int64_t)x * 2 + 1) * src.w / (2 * (int64_t)dw), src.w - 1);
                const size_t s = (size_t)sy * src.w + sx, d = (size_t)y * dw + x;
                std::memcpy(&out->rgb[3 * d], &src.rgb[3 * s], 3);
                if (alpha)
                    out->alpha[d] = src.alpha[s];
            }
        }
        return true;
    }
    const std::vector<float> in = to_linear(src);
    std::vector<float> res((size_t)dw * dh * 4);
    if (filter == VIEW_FILTER_LANCZOS) {
        // Rows first, then columns.
        std::vector<float> mid((size_t)dw * src.h * 4);
        lanczos_pass(in.data(), src.w, src.h, 4, (size_t)src.w * 4, mid.data(), dw, 4, (size_t)dw * 4);
        lanczos_pass(mid.data(), src.h, dw, (size_t)dw * 4, 4, res.data(), dh, (size_t)dw * 4, 4);
    } else {
        const stbir_filter f = filter == VIEW_FILTER_BOX        ? STBIR_FILTER_BOX
                               : filter == VIEW_FILTER_TRIANGLE ? STBIR_FILTER_TRIANGLE
                               : filter == VIEW_FILTER_MITCHELL ? STBIR_FILTER_MITCHELL
                                                                : STBIR_FILTER_CATMULLROM;
        // The data is already linear and premultiplied, and the flag and colour space say so;
        // otherwise the library would apply either step again. The zeros are strides, meaning
        // tightly packed rows.
        if (!stbir_resize_float_generic(in.data(), src.w, src.h, 0, res.data(), dw, dh, 0, 4, 3,
                                        STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, f, STBIR_COLORSPACE_LINEAR,
                                        nullptr))
            return false;
    }
    from_linear(res, alpha, out);
    return true;
}

} // namespace

// Both sizes must be positive, as they are divided by and used for clamping. On false, `out` may
// already be partly changed and should not be used.
bool view_fit_pixels(const view_pixels &src, const view_fit_options &o, view_pixels *out)
{
    try {
        if (o.fit == VIEW_FIT_STRETCH)
            return resample(src, o.w, o.h, o.filter, out);
        const double sx = (double)o.w / src.w, sy = (double)o.h / src.h;
        // For 200 x 100 into 100 x 100 the scales are 0.5 and 1: contain takes 0.5 and gives 100 x
        // 50, cover takes 1 and gives 200 x 100.
        const double s = o.fit == VIEW_FIT_CONTAIN ? std::min(sx, sy) : std::max(sx, sy);
        // The side that decides is exactly the size asked for.
        int rw = s == sx ? o.w : std::max(1, (int)std::lround(src.w * s));
        // The exact comparison holds because `s` is a copy of `sx` or `sy`. The floor of 1 keeps a
        // thin picture alive: 1000 x 1 into 100 x 100 would round to a height of 0.
        int rh = s == sy ? o.h : std::max(1, (int)std::lround(src.h * s));
        if (o.fit == VIEW_FIT_CONTAIN) {
            rw = std::min(rw, o.w);
            rh = std::min(rh, o.h);
        } else {
            rw = std::max(rw, o.w);
            rh = std::max(rh, o.h);
        }
        view_pixels mid;
        if (!resample(src, rw, rh, o.filter, &mid))
            return false;
        // Only when bars really remain; an opaque picture that fills the size stays without an
        // alpha plane.
        const bool clear = o.fit == VIEW_FIT_CONTAIN && o.pad_clear && (rw < o.w || rh < o.h);
        const bool alpha = !mid.alpha.empty() || clear;
        out->w = o.w;
        out->h = o.h;
        out->rgb.resize((size_t)o.w * o.h * 3);
        // Sets the opacity of the bars, as the picture's own pixels are overwritten below: 0 for
        // clear padding, else 255, even around a picture with alpha.
        out->alpha.assign(alpha ? (size_t)o.w * o.h : 0, clear ? 0 : 255);
        for (size_t i = 0; i < (size_t)o.w * o.h; ++i)
            std::memcpy(&out->rgb[3 * i], o.pad, 3);
        // Contain: the picture's place in the size; cover: the size's place
        // in the picture.
        const int dx = (int)std::lround((o.w - rw) * o.gx), dy = (int)std::lround((o.h - rh) * o.gy);
        for (int y = 0; y < o.h; ++y)
            for (int x = 0; x < o.w; ++x) {
                // For cover the offset is zero or negative: 200 wide cut to 100 at gravity 0.5
                // gives `dx` -50, so columns 50 to 149 are kept.
                const int mx = x - dx, my = y - dy;
                if (mx < 0 || my < 0 || mx >= rw || my >= rh)
                    continue;
                const size_t m = (size_t)my * rw + mx, d = (size_t)y * o.w + x;
                std::memcpy(&out->rgb[3 * d], &mid.rgb[3 * m], 3);
                // An opaque picture between clear bars has no alpha of its own, so its pixels are
                // set to 255 here.
                if (alpha)
                    out->alpha[d] = mid.alpha.empty() ? 255 : mid.alpha[m];
            }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
