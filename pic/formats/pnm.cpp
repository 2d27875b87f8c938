// Netpbm's formats, for pic_read_any: PBM (P1 plain, P4 raw), PGM (P2, P5),
// PPM (P3, P6) and PAM (P7).
//
// P1 to P6: the magic, then width, height and (but for PBM) the largest
// sample value, maxval, as decimal numbers between white space and comments
// ('#' to the end of the line, right after the magic too); one white-space
// byte (a comment's line end may be it), then the raster: raw
// samples of one byte (maxval < 256) or two, big-endian, or plain decimal
// numbers (P1's digits need no space between them). PBM's 1 is black, and a
// raw PBM's rows are whole bytes, most significant bit first.
// P7: lines "WIDTH n", "HEIGHT n", "DEPTH n", "MAXVAL n", "TUPLTYPE t" in
// any order (comments allowed), ended by "ENDHDR"; then raw samples, DEPTH a
// pixel: 1 grey (or BLACKANDWHITE: 0 black, 1 white), 2 grey and alpha, 3
// red, green and blue, 4 the same and alpha.
//
// What the record gets: a bitmap is PICT_8BIT_CHUNKY of two entries (0
// white, 1 black for PBM; 0 black, 1 white for a black-and-white PAM);
// grey is PICT_8BIT_CHUNKY with a ramp of 256 greys; colour is PICT_24BIT.
// Samples are scaled to 0 to 255 by v * 255 / maxval, rounded. Alpha, from
// a PAM of depth 2 or 4, counts its translucent pixels and with
// PIC_KEEP_ALPHA becomes Alpha. Only the first picture of a file is read.
//
// Bounds: at most 32767 pixels a side, a maxval from 1 to 65535, a sample
// above maxval refused; the bitmap, at most 512 times the file plus 1 MiB
// (a raw raster must be in the file whole; a plain sample takes at least a
// byte), fails before it is allocated.
//
// The band reader takes a raw file's rows as they are read (pnm_rows, on
// the same header parsing and row decoding), the file in pieces.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "formats/rowsource.h"
#include "picstream.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct cursor {
    const uint8_t *p, *end;

    // White space and comments.
    void skip()
    {
        while (p < end) {
            if (*p == '#') {
                while (p < end && *p != '\n' && *p != '\r')
                    ++p;
            } else if (is_space(*p)) {
                ++p;
            } else {
                break;
            }
        }
    }
    // A decimal number below 2^31 after white space; false for none.
    bool number(uint32_t *v, bool skip_first = true, int max_digits = 10)
    {
        if (skip_first)
            skip();
        uint64_t n = 0;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < max_digits) {
            n = n * 10 + (*p++ - '0');
            if (n > 0x7fffffff)
                return false;
            ++digits;
        }
        *v = (uint32_t)n;
        return digits > 0;
    }
};

struct pnm_form {
    int magic = 0; // 1 to 7
    uint32_t width = 0, height = 0, maxval = 1, depth = 1;
    bool bitmap = false;     // PBM, or a black-and-white PAM
    bool plain = false;      // decimal samples
    const uint8_t *raster = nullptr;
};

bool fail_header(const char *what)
{
    return pic_fail(PIC_ERR_CORRUPT, "PNM header without its %s", what);
}

// A PAM header's lines, up to ENDHDR.
bool parse_pam(cursor &c, pnm_form &f)
{
    bool w = false, h = false, d = false, m = false;
    std::string tupltype;
    for (;;) {
        c.skip();
        const uint8_t *word = c.p;
        while (c.p < c.end && !is_space(*c.p))
            ++c.p;
        const std::string key(word, c.p);
        if (key.empty())
            return pic_fail(PIC_ERR_TRUNCATED, "PAM data ends inside its header");
        if (key == "ENDHDR") {
            // The rest of the line, its newline included.
            while (c.p < c.end && *c.p != '\n')
                ++c.p;
            if (c.p < c.end)
                ++c.p;
            break;
        }
        if (key == "TUPLTYPE") {
            while (c.p < c.end && (*c.p == ' ' || *c.p == '\t'))
                ++c.p;
            const uint8_t *t = c.p;
            while (c.p < c.end && *c.p != '\n' && *c.p != '\r')
                ++c.p;
            tupltype.assign(t, c.p);
            while (!tupltype.empty() && (tupltype.back() == ' ' || tupltype.back() == '\t'))
                tupltype.pop_back();
            continue;
        }
        uint32_t v;
        bool *seen = key == "WIDTH" ? &w : key == "HEIGHT" ? &h : key == "DEPTH" ? &d : key == "MAXVAL" ? &m : nullptr;
        if (!seen)
            return pic_fail(PIC_ERR_CORRUPT, "PAM header with an unknown line `%.20s'", key.c_str());
        if (!c.number(&v))
            return pic_fail(PIC_ERR_CORRUPT, "PAM header whose %s is not a number", key.c_str());
        *seen = true;
        (key == "WIDTH" ? f.width : key == "HEIGHT" ? f.height : key == "DEPTH" ? f.depth : f.maxval) = v;
    }
    if (!w || !h || !d || !m)
        return fail_header(!w ? "WIDTH" : !h ? "HEIGHT" : !d ? "DEPTH" : "MAXVAL");
    if (f.depth < 1 || f.depth > 4)
        return pic_fail(PIC_ERR_UNSUPPORTED, "PAM of depth %u; 1 to 4 (grey, grey and alpha, RGB, RGB and alpha) are read",
                        f.depth);
    // BLACKANDWHITE or BLACKANDWHITE_ALPHA: a bitmap, its alpha scaled as
    // any other; another depth holds no bitmap whatever its type says.
    f.bitmap = tupltype.rfind("BLACKANDWHITE", 0) == 0 && f.maxval == 1 && f.depth <= 2;
    return true;
}

// The header up to the raster, at data (size bytes of the file in view).
bool parse_header(const uint8_t *data, size_t size, pnm_form &f)
{
    if (!pic_pnm_signature(data, size))
        return pic_fail(PIC_ERR_CORRUPT, "not a PNM file");
    f.magic = data[1] - '0';
    cursor c{data + 2, data + size};
    if (f.magic == 7) {
        if (!parse_pam(c, f))
            return false;
    } else {
        f.bitmap = f.magic == 1 || f.magic == 4;
        f.plain = f.magic <= 3;
        f.depth = f.magic == 3 || f.magic == 6 ? 3 : 1;
        if (!c.number(&f.width))
            return c.p == c.end ? pic_fail(PIC_ERR_TRUNCATED, "PNM data ends inside its header") : fail_header("width");
        if (!c.number(&f.height))
            return c.p == c.end ? pic_fail(PIC_ERR_TRUNCATED, "PNM data ends inside its header") : fail_header("height");
        if (!f.bitmap && !c.number(&f.maxval))
            return c.p == c.end ? pic_fail(PIC_ERR_TRUNCATED, "PNM data ends inside its header") : fail_header("maxval");
        // One white-space byte ends the header; a comment may come before
        // it, its line's end being that byte.
        if (c.p < c.end && *c.p == '#')
            while (c.p < c.end && *c.p != '\n' && *c.p != '\r')
                ++c.p;
        if (c.p == c.end || !is_space(*c.p))
            return pic_fail(f.plain || c.p != c.end ? PIC_ERR_CORRUPT : PIC_ERR_TRUNCATED,
                            "PNM header not ended by white space");
        ++c.p;
    }
    if (f.width < 1 || f.height < 1)
        return pic_fail(PIC_ERR_CORRUPT, "PNM of %ux%u pixels", f.width, f.height);
    if (f.width > 32767 || f.height > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "PNM of %ux%u pixels; at most 32767 a side are read", f.width, f.height);
    if (f.maxval < 1 || f.maxval > 65535)
        return pic_fail(PIC_ERR_CORRUPT, "PNM whose largest sample is %u; 1 to 65535 are read", f.maxval);
    f.raster = c.p;
    return true;
}

// A raw row's bytes.
uint64_t raw_row_bytes(const pnm_form &f)
{
    return f.magic == 4 ? (f.width + 7) / 8 : (uint64_t)f.width * f.depth * (f.maxval > 255 ? 2 : 1);
}

// The bounds on a file of `file` bytes whose raster holds `raster` of them.
bool fits(const pnm_form &f, uint64_t raster, uint64_t file)
{
    const uint64_t n = (uint64_t)f.width * f.height;
    if (!pic_foreign_size_ok("PNM", n * (f.depth >= 3 ? 3 : 1), (size_t)file, (int)f.width, (int)f.height))
        return false;
    if (!f.plain && raw_row_bytes(f) * f.height > raster)
        return pic_fail(PIC_ERR_TRUNCATED, "PNM data ends before its last row");
    return true;
}

bool parse(const uint8_t *data, size_t size, pnm_form &f)
{
    return parse_header(data, size, f) && fits(f, (uint64_t)(data + size - f.raster), size);
}

// Raw rows: each sample checked against maxval and scaled to 0 to 255
// (through a table of every value), but a bitmap's pixels, which stay 0 or 1.
struct raw_rows {
    const pnm_form &f;
    std::vector<uint8_t> scale; // maxval + 1 entries
    explicit raw_rows(const pnm_form &form) : f(form), scale(form.maxval + 1)
    {
        for (uint32_t v = 0; v <= f.maxval; ++v)
            scale[v] = (uint8_t)((v * 255 + f.maxval / 2) / f.maxval);
    }
    // One row at src: its pixels into pix (one byte a pixel, three for
    // colour), its opacities into alpha (when the depth has them), counting
    // the translucent ones. False at a sample above maxval.
    bool row(const uint8_t *src, uint8_t *pix, uint8_t *alpha, int32_t *translucent) const
    {
        const size_t w = f.width;
        if (f.magic == 4) {
            for (size_t x = 0; x < w; ++x)
                pix[x] = src[x / 8] >> (7 - x % 8) & 1;
            return true;
        }
        const uint32_t depth = f.depth, maxval = f.maxval;
        const bool has_alpha = depth == 2 || depth == 4;
        const uint32_t colours = has_alpha ? depth - 1 : depth;
        if (maxval == 255 && !has_alpha) {
            std::memcpy(pix, src, w * depth); // every byte a sample, scaled to itself
            return true;
        }
        const bool wide = maxval > 255;
        const uint8_t *s = src;
        for (size_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < depth; ++k) {
                const uint32_t v = wide ? (uint32_t)s[0] << 8 | s[1] : s[0];
                s += wide ? 2 : 1;
                if (v > maxval)
                    return pic_fail(PIC_ERR_CORRUPT, "PNM sample %u above its largest, %u", v, maxval);
                if (k < colours) {
                    pix[colours * x + k] = f.bitmap ? (uint8_t)v : scale[v];
                } else {
                    alpha[x] = scale[v];
                    *translucent += scale[v] != 255;
                }
            }
        return true;
    }
};

// The colour of a one-byte pixel: a grey, or a bitmap's black or white
// (PBM: 1 black; a black-and-white PAM: 1 white).
uint8_t grey_of(const pnm_form &f, uint8_t v)
{
    return f.bitmap ? (uint8_t)((v == 1) == (f.magic == 7) ? 255 : 0) : v;
}

} // namespace

int pic_pnm_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    pnm_form f;
    if (!parse(data, size, f))
        return -1;
    const size_t n = (size_t)f.width * f.height;
    const bool colour = f.depth >= 3, has_alpha = f.depth == 2 || f.depth == 4;
    pic_bytes bitmap, palette, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(n * (colour ? 3 : 1)));
    if (has_alpha)
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
    const int entries = f.bitmap ? 2 : colour ? 0 : 256;
    if (entries)
        palette.data = static_cast<uint8_t *>(std::malloc(3 * (size_t)entries));
    if (!bitmap.data || (has_alpha && !alpha.data) || (entries && !palette.data))
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    for (int i = 0; i < entries; ++i) {
        std::memset(palette.data + 3 * i, grey_of(f, (uint8_t)i), 3);
    }
    cursor c{f.raster, data + size};
    const uint32_t maxval = f.maxval;
    int32_t translucent = 0;
    // One plain sample, scaled to 0 to 255 unless it is a bitmap's pixel.
    auto sample = [&](uint32_t *v, bool pixel) -> bool {
        if (!c.number(v, true, f.magic == 1 ? 1 : 10))
            return pic_fail(c.p == c.end ? PIC_ERR_TRUNCATED : PIC_ERR_CORRUPT,
                            c.p == c.end ? "PNM data ends before its last row" : "PNM sample that is not a number");
        if (*v > maxval)
            return pic_fail(PIC_ERR_CORRUPT, "PNM sample %u above its largest, %u", *v, maxval);
        if (!f.bitmap || !pixel)
            *v = (*v * 255 + maxval / 2) / maxval;
        return true;
    };
    if (!f.plain) {
        const raw_rows raw(f);
        const size_t row = (size_t)raw_row_bytes(f), pix = colour ? 3 : 1;
        for (size_t y = 0; y < f.height; ++y)
            if (!raw.row(f.raster + row * y, bitmap.data + pix * f.width * y,
                         has_alpha ? alpha.data + f.width * y : nullptr, &translucent))
                return -1;
        pic_give_picture(pic, bitmap, palette, entries, (int)f.width, (int)f.height, translucent, flags,
                         has_alpha ? &alpha : nullptr);
        return 0;
    }
    for (size_t y = 0; y < f.height; ++y) {
        for (size_t x = 0; x < f.width; ++x) {
            const size_t i = y * f.width + x;
            uint32_t v[4];
            for (uint32_t k = 0; k < f.depth; ++k)
                if (!sample(&v[k], !has_alpha || k + 1 < f.depth))
                    return -1;
            if (colour)
                for (int k = 0; k < 3; ++k)
                    bitmap.data[3 * i + k] = (uint8_t)v[k];
            else
                bitmap.data[i] = (uint8_t)v[0];
            if (has_alpha) {
                alpha.data[i] = (uint8_t)v[f.depth - 1];
                translucent += alpha.data[i] != 255;
            }
        }
    }
    pic_give_picture(pic, bitmap, palette, entries, (int)f.width, (int)f.height, translucent, flags,
                     has_alpha ? &alpha : nullptr);
    return 0;
}

// The magic, then white space or a comment.
bool pic_pnm_signature(const uint8_t *b, size_t n)
{
    return n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && (is_space(b[2]) || b[2] == '#');
}

int pic_pnm_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    pnm_form f;
    if (!parse(data, size, f)) {
        pic_reason_clear(); // a size read records no reason
        return -1;
    }
    *width = (int32_t)f.width;
    *height = (int32_t)f.height;
    return 0;
}

namespace {

// A raw PNM's rows as they are read.
struct pnm_rows final : pic_row_source {
    pic_row_input &in;
    pnm_form f;
    raw_rows raw;
    size_t row_bytes;
    uint64_t raster_at; // the raster's first byte in the input
    std::vector<uint8_t> pix, opacity; // a row of one-byte pixels, and of opacities not asked for
    pnm_rows(pic_row_input &input, const pnm_form &form)
        : in(input), f(form), raw(f), row_bytes((size_t)raw_row_bytes(f)), raster_at(input.offset()), opacity(f.width)
    {
        width = (int)f.width;
        height = (int)f.height;
        alpha = f.depth == 2 || f.depth == 4;
        if (f.depth < 3)
            pix.resize(f.width);
    }
    bool next(int count, uint8_t *rgb, uint8_t *a) override
    {
        const size_t w = f.width;
        int32_t translucent = 0;
        for (int y = 0; y < count; ++y) {
            if (!in.want(row_bytes))
                return false;
            if (in.size() < row_bytes) {
                // The file's end, now known: the reason the whole read gives.
                const uint64_t total = in.offset() + in.size();
                if (fits(f, total - raster_at, total))
                    pic_fail(PIC_ERR_TRUNCATED, "PNM data ends before its last row");
                return false;
            }
            uint8_t *out = rgb + 3 * w * (size_t)y;
            if (!raw.row(in.data(), f.depth >= 3 ? out : pix.data(), a ? a + w * (size_t)y : opacity.data(),
                         &translucent))
                return false;
            if (f.depth < 3)
                for (size_t x = 0; x < w; ++x)
                    std::memset(out + 3 * x, grey_of(f, pix[x]), 3);
            in.take(row_bytes);
        }
        return true;
    }
};

} // namespace

int pic_pnm_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out)
{
    pnm_form f;
    if (!parse_header(in.data(), in.size(), f)) {
        // A header longer than what is in view is left to the whole read.
        if (!in.ended()) {
            pic_reason_clear();
            return PIC_ROWS_WHOLE;
        }
        return PIC_ROWS_FAILED;
    }
    if (f.plain)
        return PIC_ROWS_WHOLE;
    const uint64_t header = (uint64_t)(f.raster - in.data());
    // The bounds as the whole read checks them, where the size is known.
    if (in.total() >= 0 && !fits(f, (uint64_t)in.total() - in.offset() - header, (uint64_t)in.total()))
        return PIC_ROWS_FAILED;
    in.take((size_t)header);
    out = std::make_unique<pnm_rows>(in, f);
    return PIC_ROWS_OPEN;
}
