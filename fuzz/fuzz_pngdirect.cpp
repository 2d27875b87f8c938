// Fuzz target: the PNG reader's own image decoding (the streaming inflate
// and the library's unfiltering) against libspng's, on the same file. Each
// load runs twice, with the own path allowed and with libspng alone, and
// gives the same record both times, or fails both times; the band reader's
// bands joined are libspng's picture in 24-bit with its opacity, or it
// fails where that picture cannot be had.
//
// The input is a picture's form and its zlib stream; the target wraps them in
// a PNG whose chunks and CRCs are right, so that every input reaches the
// inflate. Byte 0 picks the colour type and depth (one of PNG's 15), bytes 1
// and 2 the width and height less one, byte 3 bits 0-1 the IDAT chunks the
// stream is cut into (1 to 4), bit 2 a tRNS chunk, bit 3 the band reader's
// decoding on a thread beside; the rest is the stream.
//
// Beside it, the own path's check of the stream (pic_png_deflate_ok) holds
// every stream that zlib inflates whole to be good: it refuses only what
// zlib refuses.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "pic/formats/pngdirect.h"
#include "pic/pic.h"
#include "tests/records.h"
#include "pic/pichooks.h"

namespace {

void put_be32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t b[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    v.insert(v.end(), b, b + 4);
}

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

void put_chunk(std::vector<uint8_t> &v, const char *type, const uint8_t *body, size_t len)
{
    put_be32(v, (uint32_t)len);
    const size_t at = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), body, body + len);
    put_be32(v, crc32_of(v.data() + at, 4 + len));
}

// The loads the own path serves, on the file: whole with and without alpha
// kept, and straight to a palette's nearest entries.
struct loads {
    PICTURE *plain, *alpha, *nearest;
    int error;
};
loads load(const std::vector<uint8_t> &file, pic_rgb_table *table, bool direct)
{
    pic_png_select_direct(direct);
    loads l;
    l.plain = pic_read_any_memory(file.data(), file.size(), 0);
    l.error = pic_last_error();
    l.alpha = pic_read_any_memory(file.data(), file.size(), PIC_KEEP_ALPHA);
    l.nearest = table ? pic_read_nearest_memory(file.data(), file.size(), table) : nullptr;
    pic_png_select_direct(1);
    return l;
}

bool same_alpha(const PICTURE *a, const PICTURE *b)
{
    if (!a || !b || !a->Alpha || !b->Alpha)
        return !a || !b || (!a->Alpha && !b->Alpha);
    return std::memcmp(a->Alpha, b->Alpha, (size_t)a->Width * a->Height) == 0;
}

// The band reader's bands joined against a picture libspng read with its
// opacity kept: the same colours and opacities, or both failed.
bool bands_as(const std::vector<uint8_t> &file, const PICTURE *want, int threads)
{
    pic_set_threads(threads);
    pic_source src{};
    src.kind = PIC_SOURCE_MEMORY;
    src.data = file.data();
    src.size = file.size();
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    o.flags = PIC_KEEP_ALPHA;
    pic_reader *r = pic_reader_new(&src, &o, nullptr);
    std::vector<uint8_t> rgb, alpha;
    int status = r ? 1 : -1;
    pic_band b;
    while (r && (status = pic_reader_next(r, &b)) == 1) {
        const size_t n = (size_t)b.rows * b.width;
        rgb.insert(rgb.end(), b.rgb, b.rgb + 3 * n);
        if (b.alpha)
            alpha.insert(alpha.end(), b.alpha, b.alpha + n);
        else
            alpha.insert(alpha.end(), n, 255);
    }
    pic_reader_free(r);
    pic_set_threads(1);
    if (!want)
        return status == -1;
    // libspng's picture in 24-bit (which an index without an entry refuses).
    pic_png_select_direct(0);
    PICTURE *copy = pic_read_any_memory(file.data(), file.size(), PIC_KEEP_ALPHA);
    pic_png_select_direct(1);
    const bool widened = copy && (copy->Type == PICT_24BIT || pic_convert(copy, PICT_24BIT) == 0);
    const size_t n = (size_t)want->Width * want->Height;
    bool same = widened ? status == 0 && rgb.size() == 3 * n && std::memcmp(rgb.data(), copy->Bitmap, 3 * n) == 0
                        : status == -1;
    if (same && widened)
        for (size_t i = 0; i < n; ++i)
            same &= alpha[i] == (want->Alpha ? want->Alpha[i] : 255);
    pic_free(copy);
    return same;
}

// zlib's verdict on a raw deflate stream: inflated to its last block's end.
bool zlib_takes(const uint8_t *z, size_t n)
{
    z_stream s = {};
    if (inflateInit2(&s, -15) != Z_OK)
        return false;
    static uint8_t out[1 << 16];
    s.next_in = const_cast<uint8_t *>(z);
    s.avail_in = (uInt)n;
    int status;
    do {
        s.next_out = out;
        s.avail_out = sizeof out;
        status = inflate(&s, Z_NO_FLUSH);
    } while (status == Z_OK);
    const bool ok = status == Z_STREAM_END;
    inflateEnd(&s);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    static const uint8_t forms[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                         {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const uint8_t colour = forms[data[0] % 15][0], depth = forms[data[0] % 15][1];
    const uint32_t w = 1u + data[1], h = 1u + data[2];
    const int chunks = 1 + (data[3] & 3);
    const bool trns = data[3] & 4;
    const uint8_t *z = data + 4;
    const size_t zn = size - 4;
    if (zn > 2 && zlib_takes(z + 2, zn - 2) && !pic_png_deflate_ok(z + 2, zn - 2))
        __builtin_trap();

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t ihdr[13] = {};
    ihdr[0] = (uint8_t)(w >> 24), ihdr[1] = (uint8_t)(w >> 16), ihdr[2] = (uint8_t)(w >> 8), ihdr[3] = (uint8_t)w;
    ihdr[4] = (uint8_t)(h >> 24), ihdr[5] = (uint8_t)(h >> 16), ihdr[6] = (uint8_t)(h >> 8), ihdr[7] = (uint8_t)h;
    ihdr[8] = depth, ihdr[9] = colour;
    put_chunk(file, "IHDR", ihdr, sizeof ihdr);
    if (colour == 3) {
        uint8_t plte[768];
        for (int i = 0; i < 768; ++i)
            plte[i] = (uint8_t)(i * 37 + 11);
        put_chunk(file, "PLTE", plte, sizeof plte);
    }
    if (trns && colour != 4 && colour != 6) {
        const uint8_t body[6] = {0, 1, 0, 2, 0, 3};
        put_chunk(file, "tRNS", body, colour == 0 ? 2 : colour == 2 ? 6 : 3);
    }
    for (int c = 0; c < chunks; ++c) {
        const size_t from = zn * c / chunks, to = zn * (c + 1) / chunks;
        put_chunk(file, "IDAT", z + from, to - from);
    }
    put_chunk(file, "IEND", nullptr, 0);

    static pic_rgb_t palette[256];
    static pic_rgb_table *const table = [] {
        for (int i = 0; i < 256; ++i) {
            palette[i][0] = (uint8_t)(i * 37);
            palette[i][1] = (uint8_t)(i * 101 + 7);
            palette[i][2] = (uint8_t)(255 - i);
        }
        return pic_rgb_table_new(palette, 256);
    }();
    const loads own = load(file, table, true), theirs = load(file, table, false);
    // A stream zlib refuses (one that never ends, which libspng, stopping
    // at the last row, takes) may be refused by the own path alone.
    const bool zlib_refuses = !(zn > 2 && zlib_takes(z + 2, zn - 2));
    const bool own_refused = !own.plain && !own.alpha && !own.nearest && own.error == PIC_ERR_TRUNCATED;
    if (!(zlib_refuses && own_refused)) {
        if (!same_record(own.plain, theirs.plain) || !same_record(own.alpha, theirs.alpha) ||
            !same_alpha(own.alpha, theirs.alpha) || !same_record(own.nearest, theirs.nearest))
            __builtin_trap();
        // A refusal is the same refusal.
        if (!own.plain && own.error != theirs.error)
            __builtin_trap();
    }
    // The band reader, on one thread or with its decoding beside (byte 3
    // bit 3), hands out libspng's picture with its opacity, or fails (as the
    // own path does).
    if (!bands_as(file, own_refused && zlib_refuses ? nullptr : theirs.alpha, (data[3] & 8) ? 2 : 1))
        __builtin_trap();
    for (PICTURE *p : {own.plain, own.alpha, own.nearest, theirs.plain, theirs.alpha, theirs.nearest})
        pic_free(p);
    return 0;
}
