// convert --compare PAGE: the picture mapped to the palette in every
// dithering mode, on one page side by side with each one's CIEDE2000
// figures (cost.cpp), the source first. The page holds its pictures (PNG
// data), so that it opens anywhere on its own.
#include <cstdio>
#include <string>
#include <vector>

#include "gfxview.h"

namespace {


// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit digits. A short
// last group is padded with '=': the single byte 77 ('M') gives v = 0x4D0000, digits 19 and 16, so
// "TQ==".
std::string base64(const picwrite_bytes &b)
{
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    // The exact final length, as a started group of three still takes four characters: 4 bytes
    // give 6 / 3 * 4 = 8.
    s.reserve((b.size() + 2) / 3 * 4);
    for (size_t i = 0; i < b.size(); i += 3) {
        // Bytes past the end count as zero, so the last real digit has its low bits clear.
        const uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        s += digits[v >> 18 & 63];
        s += digits[v >> 12 & 63];
        s += i + 1 < b.size() ? digits[v >> 6 & 63] : '=';
        s += i + 2 < b.size() ? digits[v & 63] : '=';
    }
    return s;
}

// Looks at each source character once, so the '&' of an entity just added is not escaped again.
std::string html_text(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

// fmt must take exactly one double; text beyond 31 characters would be cut off.
std::string number(double v, const char *fmt = "%.2f")
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// id and name go into the markup as they are, so they must need no escaping. A null s, as for the
// source picture, leaves out the class, the data attributes and the line of figures.
std::string figure(const char *id, const char *name, const picwrite_bytes &png, int w, int h, int zoom,
                   const cie_summary *s)
{
    std::string f = std::string("<figure id=\"") + id + "\"";
    if (s)
        f += " class=\"mode\" data-mean=\"" + number(s->mean) + "\" data-p95=\"" + number(s->p95) + "\" data-max=\"" +
             number(s->max) + "\" data-over=\"" + number(s->over_jnd, "%.1f") + "\"";
    f += "><img src=\"data:image/png;base64," + base64(png) + "\" width=\"" + std::to_string(w * zoom) +
         "\" height=\"" + std::to_string(h * zoom) + "\" alt=\"" + name + "\"><figcaption><b>" + name + "</b>";
    if (s)
        f += "<br>mean " + number(s->mean) + " &middot; 95th percentile " + number(s->p95) + " &middot; max " +
             number(s->max) + "<br>" + number(s->over_jnd, "%.1f") + "% of pixels above 2.3";
    return f + "</figcaption></figure>\n";
}

} // namespace

void view_write_compare(const char *page, const char *in, const char *pal, const view_pixels &src,
                        const picwrite_bytes &map, const pic_dither_options &base, int metric)
{
    // Widened before the multiplication, so that the product is not formed in int.
    const size_t n = (size_t)src.w * src.h;
    // The limit is on the pixel count, not on each side: 8192 x 2048 passes too.
    if (n > (size_t)4096 * 4096)
        view_fail("--compare `%s': `%s' is %dx%d pixels; a comparison takes at most 4096 x 4096; nothing written",
                  page, in, src.w, src.h);
    // Whole-number enlargement keeps the pixels square and even: 100 x 60 gives 384 / 100 = 3,
    // shown at 300 x 180. A longer side above 384 divides to 0, which max lifts to 1.
    const int zoom = std::max(1, 384 / std::max(src.w, src.h));
    const bool alpha = !src.alpha.empty();
    std::string why;
    std::vector<uint8_t> rgba;
    if (alpha)
        for (size_t i = 0; i < n; ++i)
            rgba.insert(rgba.end(), {src.rgb[3 * i], src.rgb[3 * i + 1], src.rgb[3 * i + 2], src.alpha[i]});
    const picwrite_bytes source = alpha ? picwrite_png_rgba(src.w, src.h, rgba.data(), &why, PICWRITE_PNG_FAST)
                                        : picwrite_png_rgb(src.w, src.h, src.rgb.data(), &why, PICWRITE_PNG_FAST);
    // An empty result is the encoder's sign of failure, with the reason in why.
    if (source.empty())
        view_fail("couldn't write `%s': %s", page, why.c_str());
    std::string body;
    body += figure("source", "source", source, src.w, src.h, zoom, nullptr);
    // One buffer serves every mode, so each mode's cost and PNG must be taken before the next
    // mapping overwrites it.
    std::vector<uint8_t> indices(n);
    for (const view_dither_mode &m : view_dither_modes) {
        // A fresh copy of base for each mode: only the mode differs, which keeps the figures
        // comparable.
        pic_dither_options o = base;
        o.mode = m.mode;
        view_map_pixels(view_map_new(map, o, metric), src, indices.data(), in);
        const cie_summary s = view_mapping_cost(src.rgb.data(), alpha ? src.alpha.data() : nullptr, o.alpha_threshold,
                                                o.transparent, indices.data(), n, map);
        // The map holds three bytes per entry, so 768 bytes are passed as 256 colours.
        const picwrite_bytes png = picwrite_png_indexed(src.w, src.h, indices.data(), map.data(),
                                                        (int)(map.size() / 3), &why, PICWRITE_PNG_FAST, o.transparent);
        if (png.empty())
            view_fail("couldn't write `%s': %s", page, why.c_str());
        body += figure(m.name, m.name, png, src.w, src.h, zoom, &s);
    }
    // Escaped once here, because title goes into both the title element and the heading.
    const std::string title = html_text(in) + " in the colours of " + html_text(pal);
    const std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
        ": every dithering</title>\n<style>\n"
        "body { font: 14px/1.4 system-ui, sans-serif; background: #2b2d31; color: #e8e8e8; margin: 16px; }\n"
        "figure { display: inline-block; margin: 0 16px 16px 0; vertical-align: top; }\n"
        "img { image-rendering: pixelated; display: block; background: repeating-conic-gradient(#888 0 25%, #bbb 0 "
        "50%) 0 0 / 16px 16px; }\n"
        "figcaption { margin-top: 4px; }\n"
        "</style>\n</head>\n<body>\n<h1>" +
        title + "</h1>\n<p>Each dithering mode's result and its CIEDE2000 difference from the source, pixel by pixel "
                "(2.3 is a just-noticeable difference).</p>\n" +
        body + "</body>\n</html>\n";
    // The page is built whole in memory and written last, so a failed encoding above comes before
    // any output.
    view_write_file(page, html.data(), html.size());
}
