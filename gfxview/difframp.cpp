// The difference map's colours by CIEDE2000 difference, for diff.png and for
// report.json's legend.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "ciede.h"
#include "gfxview.h"

// Turns a colour difference into a map colour by straight-line blending between neighbouring
// stops. Two stops share kCieJnd, so the ramp jumps there from dull blue to yellow.
const view_ramp_stop view_diff_ramp[5] = {
    {0, {0, 0, 0}}, {(float)kCieJnd, {60, 70, 100}}, {(float)kCieJnd, {255, 220, 0}}, {10, {255, 64, 0}}, {25, {255, 0, 255}}};

void view_diff_colour(float de, uint8_t *rgb)
{
    constexpr int n = (int)std::size(view_diff_ramp);
    int k = 0;
    // The strict comparison leaves a difference of exactly kCieJnd dull blue; 17.5 gives k = 3 and
    // t = 0.5, so 255, 32, 128.
    while (k + 1 < n && de > view_diff_ramp[k + 1].de)
        ++k;
    if (k + 1 == n) {
        std::memcpy(rgb, view_diff_ramp[n - 1].rgb, 3);
        return;
    }
    const view_ramp_stop &a = view_diff_ramp[k], &b = view_diff_ramp[k + 1];
    const float t = b.de > a.de ? std::clamp((de - a.de) / (b.de - a.de), 0.0f, 1.0f) : 1.0f;
    for (int c = 0; c < 3; ++c)
        rgb[c] = (uint8_t)std::lround(a.rgb[c] + t * (b.rgb[c] - a.rgb[c]));
}
