// A PNG's image decoded without libspng's row-by-row inflate: the file in
// memory read as it would be streamed (pngstream.cpp: the IDAT chunks' CRCs
// checked, their zlib stream inflated band by band, on a thread of its own
// when a second is allowed, each row unfiltered), each row laid out as the
// reader wants it in the block that holds the picture. No block is cleared
// and none but the picture's is the image's size.
//
// Exactly libspng's pixels or nothing: whatever this path might read
// differently from libspng (interlacing, a zlib window declared below 32 KiB,
// a stream that goes on past the last row, a stream it refuses, a filter
// type above 4, a CRC that does not match) makes it decline, and libspng
// decodes the file as before (and says why it fails).
#include "formats/pngdirect.h"
#include "pic.h"
#include "picstream.h"
#include "picthreads.h"
#include "pichooks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "formats/pngstream.h"
#include "formats/pnginflate.h"
#include "picreason.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint32_t pic_png_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void pic_png_put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t b[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    v.insert(v.end(), b, b + 4);
}
void pic_png_put_chunk(std::vector<uint8_t> &v, const char *type, const uint8_t *body, size_t len)
{
    pic_png_put_be32(v, (uint32_t)len);
    const size_t at = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), body, body + len);
    pic_png_put_be32(v, pic_crc32(0, v.data() + at, 4 + len));
}

namespace {

std::atomic<bool> g_direct{true};


unsigned channels_of(int colour_type)
{
    return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
}

// 16-bit big-endian samples to their high bytes: n outputs from 2n inputs,
// in place allowed (dst at or before src).
void narrow16(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi16(0xff);
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_packus_epi16(_mm_and_si128(a, lo), _mm_and_si128(b, lo)));
    }
#endif
    for (; i < n; ++i)
        dst[i] = src[2 * i];
}

// One unfiltered row (its filter byte dropped) laid out at dst; forward, a
// pixel read whole before it is written, so dst may trail src in the block.
void lay_out(const pic_png_direct &d, uint8_t *dst, const uint8_t *src)
{
    const size_t w = d.width;
    const bool deep = d.depth == 16;
    switch (d.layout) {
    case PIC_PNG_PACKED:
        std::memmove(dst, src, (w * (size_t)d.depth + 7) / 8);
        return;
    case PIC_PNG_RGB8:
        if (deep)
            narrow16(dst, src, 3 * w);
        else
            std::memmove(dst, src, 3 * w);
        return;
    case PIC_PNG_RGBA8:
        break;
    }
    const uint16_t *t = d.trns;
    switch (d.colour_type * 100 + d.depth) {
    case 6 * 100 + 8:
        std::memmove(dst, src, 4 * w);
        break;
    case 6 * 100 + 16:
        narrow16(dst, src, 4 * w);
        break;
    case 4 * 100 + 8:
        for (size_t x = 0; x < w; ++x) {
            const uint8_t g = src[2 * x], a = src[2 * x + 1];
            dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = g;
            dst[4 * x + 3] = a;
        }
        break;
    case 4 * 100 + 16:
        for (size_t x = 0; x < w; ++x) {
            const uint8_t g = src[4 * x], a = src[4 * x + 2];
            dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = g;
            dst[4 * x + 3] = a;
        }
        break;
    case 0 * 100 + 16:
        for (size_t x = 0; x < w; ++x) {
            const uint8_t hi = src[2 * x], lo = src[2 * x + 1];
            const bool clear = d.have_trns && (uint16_t)(hi << 8 | lo) == t[0];
            dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = hi;
            dst[4 * x + 3] = clear ? 0 : 255;
        }
        break;
    case 2 * 100 + 8:
        for (size_t x = 0; x < w; ++x) {
            const uint8_t r = src[3 * x], g = src[3 * x + 1], b = src[3 * x + 2];
            const bool clear = d.have_trns && r == (t[0] & 0xff) && g == (t[1] & 0xff) && b == (t[2] & 0xff);
            dst[4 * x] = r;
            dst[4 * x + 1] = g;
            dst[4 * x + 2] = b;
            dst[4 * x + 3] = clear ? 0 : 255;
        }
        break;
    case 2 * 100 + 16:
        for (size_t x = 0; x < w; ++x) {
            const uint8_t *p = src + 6 * x;
            const bool clear = d.have_trns && (uint16_t)(p[0] << 8 | p[1]) == t[0] &&
                               (uint16_t)(p[2] << 8 | p[3]) == t[1] && (uint16_t)(p[4] << 8 | p[5]) == t[2];
            const uint8_t r = p[0], g = p[2], b = p[4];
            dst[4 * x] = r;
            dst[4 * x + 1] = g;
            dst[4 * x + 2] = b;
            dst[4 * x + 3] = clear ? 0 : 255;
        }
        break;
    default:
        break;
    }
}

// Where the first IDAT run starts and ends, and where IEND ends; false
// when a chunk runs past the data or there is no IDAT before IEND.
struct idat_run {
    size_t begin = 0, end = 0, iend_end = 0;
};
bool find_run(const uint8_t *data, size_t size, idat_run &run)
{
    size_t pos = 8, chunks = 0;
    bool in_run = false;
    for (;;) {
        if (size - pos < 12)
            return false;
        const uint32_t len = pic_png_be32(data + pos);
        if (len > size - pos - 12)
            return false;
        const uint8_t *type = data + pos + 4;
        const size_t next = pos + 12 + len;
        if (std::memcmp(type, "IDAT", 4) == 0 && (in_run || chunks == 0)) {
            if (!in_run)
                run.begin = pos;
            in_run = true;
            ++chunks;
        } else if (in_run) {
            in_run = false;
            run.end = pos;
        }
        if (std::memcmp(type, "IEND", 4) == 0) {
            run.iend_end = next;
            return chunks > 0;
        }
        pos = next;
    }
}

// Rows a band of the decode holds: about 256 KiB of 8-bit colours.
int direct_band_rows(int width)
{
    return std::max(1, (256 << 10) / (3 * std::max(1, width)));
}

// The file around a one-pixel image of the same kind: signature, IHDR of
// 1 x 1 with everything else kept, the chunks before the first IDAT, one IDAT
// holding the pixel (zero) in a stored block, and every chunk after the
// first IDAT run up to IEND.
void make_shadow(pic_png_direct &d, const idat_run &run)
{
    std::vector<uint8_t> &s = d.shadow;
    s.clear();
    s.reserve(run.begin + (run.iend_end - run.end) + 64);
    s.insert(s.end(), d.data, d.data + 8);
    uint8_t ihdr[13];
    std::memcpy(ihdr, d.data + 16, 13);
    const uint8_t one[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(ihdr, one, 8);
    pic_png_put_chunk(s, "IHDR", ihdr, 13);
    s.insert(s.end(), d.data + 33, d.data + run.begin);
    // A zlib stream of one stored block: the filter byte and the pixel.
    const size_t row = 1 + (channels_of(d.colour_type) * (size_t)d.depth + 7) / 8;
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, (uint8_t)row, 0, (uint8_t)~row, 0xff};
    z.insert(z.end(), row, 0);
    const uint32_t adler = (uint32_t)row << 16 | 1; // a = 1 + zeros, b = the sum of a over the bytes
    const uint8_t ad[4] = {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler};
    z.insert(z.end(), ad, ad + 4);
    pic_png_put_chunk(s, "IDAT", z.data(), z.size());
    s.insert(s.end(), d.data + run.end, d.data + run.iend_end);
}

} // namespace

bool pic_png_decode_direct(pic_png_direct &d)
{
    d.pixels = nullptr;
    d.refused = false;
    if (!g_direct.load(std::memory_order_relaxed) || d.size < 33 || d.data[28] != 0) // interlaced
        return false;
    idat_run run;
    if (!find_run(d.data, d.size, run))
        return false;
    const size_t w = d.width, h = d.height;
    const size_t out_row = d.layout == PIC_PNG_PACKED ? (w * channels_of(d.colour_type) * (size_t)d.depth + 7) / 8
                           : d.layout == PIC_PNG_RGB8 ? 3 * w
                                                      : 4 * w;
    const size_t laid = h * out_row;
    pic_png_input in;
    in.data = d.data;
    in.size = d.size;
    pic_png_stream_ptr s;
    // The reason of a refusal is libspng's to give.
    const int opened = pic_png_stream_open(std::move(in), false, direct_band_rows, s);
    if (opened != PIC_PNG_STREAMING) {
        pic_reason_clear();
        return false;
    }
    const pic_png_form &f = pic_png_stream_form(s.get());
    if (f.width != d.width || f.height != d.height) {
        pic_reason_clear();
        return false;
    }
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(std::max(laid, d.min_block) + 8));
    if (!buf)
        return false;
    size_t y = 0;
    for (;;) {
        const uint8_t *rows;
        int count;
        const int status = pic_png_stream_next(s.get(), &rows, &count);
        if (status == PIC_PNG_BAND_FAILED || status == PIC_PNG_BAND_DOUBTFUL) {
            std::free(buf);
            // A stream that does not end is refused here, with the reason;
            // anything else is libspng's to refuse and explain.
            d.refused = status == PIC_PNG_BAND_FAILED && pic_png_stream_unended(s.get());
            if (!d.refused)
                pic_reason_clear();
            return false;
        }
        for (int k = 0; k < count; ++k, ++y)
            lay_out(d, buf + y * out_row, rows + (size_t)k * f.stride);
        if (status == PIC_PNG_BAND_LAST)
            break;
    }
    make_shadow(d, run);
    d.pixels = buf;
    return true;
}

bool pic_png_direct_allowed()
{
    return g_direct.load(std::memory_order_relaxed);
}

int pic_png_select_direct(int on)
{
    g_direct.store(on != 0);
    return on != 0;
}

