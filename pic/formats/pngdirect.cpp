// A PNG's image decoded without libspng's row-by-row inflate: the IDAT
// chunks' CRCs checked, their zlib stream inflated in one call through
// libdeflate into the block that will hold the picture, each row unfiltered
// in place and laid out as the reader wants it, one row behind, in the same
// block. No block is cleared and none but the picture's is the image's size.
//
// The block holds max(the laid-out image, the inflated rows) bytes, the
// inflated rows at its end: a row laid out never reaches the inflated bytes
// of the rows after it, whether its layout is narrower (16-bit samples
// narrowed, filter bytes dropped) or wider (grey or tRNS given an alpha).
//
// Exactly libspng's pixels or nothing: whatever this path might read
// differently from libspng (interlacing, a zlib window declared below 32 KiB,
// a stream that inflates to more or fewer bytes than the rows, or that zlib
// refuses where libdeflate does not (pngzcheck.cpp, beside the inflate for
// a large stream),
// a filter type above 4, a CRC that does not match) makes it decline, and
// libspng decodes the file as before.
#include "formats/pngdirect.h"
#include "pic.h"
#include "picstream.h"
#include "picthreads.h"
#include "pichooks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#ifdef PIC_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef PIC_HAVE_LIBDEFLATE

namespace {

std::atomic<bool> g_direct{true};

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t b[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    v.insert(v.end(), b, b + 4);
}
void put_chunk(std::vector<uint8_t> &v, const char *type, const uint8_t *body, size_t len)
{
    put_be32(v, (uint32_t)len);
    const size_t at = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), body, body + len);
    put_be32(v, libdeflate_crc32(0, v.data() + at, 4 + len));
}

unsigned channels_of(int colour_type)
{
    return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
}

// A decompressor for one image, freed with it (a few tens of KiB, made in
// microseconds: no thread keeps one).
struct inflater_ptr {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    inflater_ptr() = default;
    inflater_ptr(const inflater_ptr &) = delete;
    inflater_ptr &operator=(const inflater_ptr &) = delete;
    ~inflater_ptr() { libdeflate_free_decompressor(d); }
};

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

// The chunks: the first IDAT run's data (in place when it is one chunk,
// else gathered into `gathered`), and where the run starts and ends. False
// when a chunk runs past the data, an IDAT's CRC does not match, or there
// is no IDAT before IEND.
struct idat_run {
    size_t begin = 0, end = 0, iend_end = 0;
    const uint8_t *stream = nullptr;
    size_t stream_size = 0;
};
bool find_idat(const uint8_t *data, size_t size, idat_run &run, std::vector<uint8_t> &gathered)
{
    size_t pos = 8, first = 0, chunks = 0, total = 0;
    bool in_run = false;
    for (;;) {
        if (size - pos < 12)
            return false;
        const uint32_t len = be32(data + pos);
        if (len > size - pos - 12)
            return false;
        const uint8_t *type = data + pos + 4;
        const size_t next = pos + 12 + len;
        if (std::memcmp(type, "IDAT", 4) == 0 && (in_run || chunks == 0)) {
            if (libdeflate_crc32(0, type, 4 + (size_t)len) != be32(data + pos + 8 + len))
                return false;
            if (!in_run)
                run.begin = first = pos;
            in_run = true;
            ++chunks;
            total += len;
        } else if (in_run) {
            in_run = false;
            run.end = pos;
        }
        if (std::memcmp(type, "IEND", 4) == 0) {
            run.iend_end = next;
            break;
        }
        pos = next;
    }
    if (chunks == 0)
        return false;
    if (chunks == 1) {
        run.stream = data + first + 8;
        run.stream_size = be32(data + first);
        return true;
    }
    // Sized once: grown chunk by chunk, the copies and fresh pages cost a
    // seventh of a large picture's decoding.
    gathered.clear();
    gathered.reserve(total);
    for (size_t p = first; p < run.end;) {
        const uint32_t len = be32(data + p);
        gathered.insert(gathered.end(), data + p + 8, data + p + 8 + len);
        p += 12 + (size_t)len;
    }
    run.stream = gathered.data();
    run.stream_size = gathered.size();
    return true;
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
    put_chunk(s, "IHDR", ihdr, 13);
    s.insert(s.end(), d.data + 33, d.data + run.begin);
    // A zlib stream of one stored block: the filter byte and the pixel.
    const size_t row = 1 + (channels_of(d.colour_type) * (size_t)d.depth + 7) / 8;
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, (uint8_t)row, 0, (uint8_t)~row, 0xff};
    z.insert(z.end(), row, 0);
    const uint32_t adler = (uint32_t)row << 16 | 1; // a = 1 + zeros, b = the sum of a over the bytes
    const uint8_t ad[4] = {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler};
    z.insert(z.end(), ad, ad + 4);
    put_chunk(s, "IDAT", z.data(), z.size());
    s.insert(s.end(), d.data + run.end, d.data + run.iend_end);
}

} // namespace

bool pic_png_decode_direct(pic_png_direct &d)
{
    d.pixels = nullptr;
    if (!g_direct.load(std::memory_order_relaxed) || d.size < 33 || d.data[28] != 0) // interlaced
        return false;
    // The IDAT chunks' data, gathered when there are more than one.
    std::vector<uint8_t> gathered;
    const inflater_ptr inflate_with;
    libdeflate_decompressor *inflater = inflate_with.d;
    if (!inflater)
        return false;
    // IHDR's CRC (libspng reads the header before it checks it; the
    // stand-in gets a header of its own).
    idat_run run;
    if (libdeflate_crc32(0, d.data + 12, 17) != be32(d.data + 29) || !find_idat(d.data, d.size, run, gathered))
        return false;
    const size_t w = d.width, h = d.height;
    const unsigned channels = channels_of(d.colour_type);
    const size_t bits = (size_t)channels * d.depth;
    const size_t bpp = bits < 8 ? 1 : bits / 8;
    const size_t row_bytes = (w * bits + 7) / 8, stride = row_bytes + 1;
    const size_t out_row = d.layout == PIC_PNG_PACKED ? row_bytes : d.layout == PIC_PNG_RGB8 ? 3 * w : 4 * w;
    const size_t packed = h * stride, laid = h * out_row;

    // zlib's header: deflate, no preset dictionary, check bits, and a window
    // of 32 KiB or one the rows fit in (zlib refuses a distance beyond the
    // declared window, libdeflate only one beyond the output).
    const uint8_t *z = run.stream;
    if (run.stream_size < 2 || (z[0] & 0x0f) != 8 || (z[0] >> 4) > 7 || (z[1] & 0x20) != 0 ||
        ((unsigned)z[0] << 8 | z[1]) % 31 != 0 || ((z[0] >> 4) != 7 && packed > ((size_t)256 << (z[0] >> 4))))
        return false;
    // 8 bytes of slack, which the unfiltering may read (never write) past
    // the last row. Plain pages: the block is written once from end to end,
    // and asking for huge pages made its first touch slower (the kernel
    // compacting memory to find them) than the address translations saved.
    const size_t block = std::max({packed, laid, d.min_block});
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(block + 8));
    if (!buf)
        return false;
    uint8_t *rows = buf + (block - packed);
    // Inflated by libdeflate, and checked as zlib checks it (libdeflate
    // takes some streams zlib and so libspng refuse). The check costs about
    // what the inflate does: a stream of 1 MiB and more is checked beside
    // the inflate when a second thread is allowed. A smaller one is checked
    // after it, on the calling thread: for it the library's threads are not
    // started (their stacks take address space a tight limit may leave for
    // the picture, and its check takes a few milliseconds at most).
    const uint8_t *deflated = z + 2;
    const size_t deflated_size = run.stream_size - 2;
    bool inflated = false, checked = false;
    const auto part = [&](size_t which) {
        if (which == 0)
            inflated = libdeflate_deflate_decompress(inflater, deflated, deflated_size, rows, packed, nullptr) ==
                       LIBDEFLATE_SUCCESS;
        else
            checked = pic_png_deflate_ok(deflated, deflated_size);
    };
    if (deflated_size >= ((size_t)1 << 20) && pic_threads() > 1) {
        pic_parallel_for(2, 1, [&](size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                part(i);
        });
    } else {
        part(0);
        if (inflated)
            part(1);
    }
    if (!inflated || !checked) {
        std::free(buf);
        return false;
    }
    const std::vector<uint8_t> zeros(row_bytes + 8, 0);
    const uint8_t *prev = zeros.data();
    for (size_t y = 0; y < h; ++y) {
        uint8_t *r = rows + y * stride;
        if (!pic_png_unfilter_row(r[0], r + 1, prev, row_bytes, bpp)) {
            std::free(buf);
            return false;
        }
        if (y > 0)
            lay_out(d, buf + (y - 1) * out_row, prev);
        prev = r + 1;
    }
    lay_out(d, buf + (h - 1) * out_row, prev);
    make_shadow(d, run);
    d.pixels = buf;
    return true;
}

int pic_png_select_direct(int on)
{
    g_direct.store(on != 0);
    return on != 0;
}

#else

// Without libdeflate libspng decodes every PNG.
bool pic_png_decode_direct(pic_png_direct &d)
{
    d.pixels = nullptr;
    return false;
}

int pic_png_select_direct(int) { return 0; }

#endif
