// Fuzz target: the band reader against the loading call and, for PNG,
// against libspng's own decode of the same file. On any input:
// - the reader's bands joined are the picture pic_load gives with the same
//   options (its colours in 24-bit, its opacity, with a map its indices), or
//   both fail, with reasons that name what is wrong;
// - the bands and their sizes are the same on one thread and on several;
// - the header the reader fills in gives the size its bands have;
// - a PNG libspng decodes whole (to IEND) is read, with libspng's colours
//   (16-bit samples by their high byte) and opacity;
// - a PNG whose zlib stream zlib refuses is refused (but for what lies past
//   the rows, which the library leaves to libspng);
// - a reader freed after a few bands, with its decode still under way, ends
//   cleanly (the sanitizers watch).
//
// Input: byte 0 the options (bit 0 the lenient rule, bit 1 PIC_KEEP_ALPHA,
// bits 2-3 the map: none, nearest, Floyd-Steinberg, nearest with entry 0
// transparent; bit 4 read from a stream, not memory; bit 5 a built PNG, not
// a file; bit 7 PICT_24BIT, not the file's layout); byte 1 bits 0-2 the
// threads of the second reading less one, bits 4-7 the bands read before the
// early free. Then the file, or for a built PNG: a form byte (bits 0-3 one
// of PNG's 15 colour types and depths, bit 4 interlaced, bit 5 a tRNS chunk,
// bit 6 a palette of half the entries its depth can index, bit 7 a chunk
// after IEND), the width and height less one, a control byte (bits 0-1 the
// IDAT chunks less one, bit 2 IDAT chunks of one byte each, bit 3 the rest
// is the rows to compress, not a zlib stream, bit 4 a bit of the stream
// flipped at the next two bytes' offset, bit 5 the file cut there instead),
// two bytes of offset, and the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <spng.h>
#include <zlib.h>

#include "pic/pic.h"

namespace {

// A broken promise: says which, and stops.
[[noreturn]] void broken(int line)
{
    std::fprintf(stderr, "fuzz_reader.cpp:%d: broken\n", line);
    __builtin_trap();
}
#define BROKEN() broken(__LINE__)

constexpr int64_t kMaxPixels = (int64_t)1 << 20;

bool says_why(const char *reason)
{
    return reason[0] && !std::strstr(reason, "unreadable picture data") && !std::strstr(reason, "unreadable TGA data") &&
           !std::strstr(reason, "no reason given") && !std::strstr(reason, "unknown error");
}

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
    if (len)
        v.insert(v.end(), body, body + len);
    put_be32(v, (uint32_t)crc32(0, v.data() + at, (uInt)(4 + len)));
}

// zlib's verdict on a PNG's zlib stream whose rows take `rows` bytes:
// whether the reader must refuse it. zlib refuses a bad header, a fault in
// the data and a stream that never ends; what it meets past the rows' bytes
// (a fault, or more data that never ends) is left to libspng's judgement,
// whose inflate stops at the last row.
// The Adler-32 is left out, as the reader leaves it (the IDAT CRCs cover
// it).
bool zlib_refuses(const std::vector<uint8_t> &z, uint64_t rows)
{
    if (z.size() < 2 || (z[0] & 0x0f) != 8 || (z[0] >> 4) > 7 || (z[0] << 8 | z[1]) % 31 != 0 || (z[1] & 0x20))
        return true;
    z_stream s = {};
    if (inflateInit2(&s, -15) != Z_OK)
        return false;
    static uint8_t out[1 << 16];
    s.next_in = const_cast<uint8_t *>(z.data() + 2);
    s.avail_in = (uInt)(z.size() - 2);
    int status;
    do {
        s.next_out = out;
        s.avail_out = sizeof out;
        status = inflate(&s, Z_NO_FLUSH);
    } while (status == Z_OK);
    const uint64_t made = s.total_out;
    inflateEnd(&s);
    if (status == Z_STREAM_END)
        return false;
    return made < rows || (made == rows && status != Z_DATA_ERROR);
}

// Bytes of a PNG's filtered rows, every pass of an interlaced one.
uint64_t rows_bytes(uint32_t w, uint32_t h, unsigned bits_per_pixel, bool interlaced)
{
    const auto rows = [&](uint64_t pw, uint64_t ph) { return pw && ph ? ph * (1 + (pw * bits_per_pixel + 7) / 8) : 0; };
    if (!interlaced)
        return rows(w, h);
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1}, dx[7] = {8, 8, 4, 4, 2, 2, 1},
                     dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t n = 0;
    for (int p = 0; p < 7; ++p)
        n += rows((w + dx[p] - 1 - x0[p]) / dx[p], (h + dy[p] - 1 - y0[p]) / dy[p]);
    return n;
}

// A PNG built from the input's form, with right CRCs; `stream` gets the
// zlib stream its IDAT chunks hold.
std::vector<uint8_t> build_png(const uint8_t *p, size_t n, std::vector<uint8_t> &stream)
{
    if (n < 6)
        return {};
    static const uint8_t forms[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                         {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const uint8_t form = p[0], control = p[3];
    const uint8_t colour = forms[(form & 15) % 15][0], depth = forms[(form & 15) % 15][1];
    const uint32_t w = 1u + p[1], h = 1u + p[2];
    const size_t at = (size_t)p[4] | (size_t)p[5] << 8;
    const uint8_t *rest = p + 6;
    const size_t rest_n = n - 6;
    if (control & 8) {
        uLongf len = compressBound((uLong)rest_n);
        stream.resize(len);
        if (compress2(stream.data(), &len, rest, (uLong)rest_n, (rest_n & 1) ? 9 : 1) != Z_OK)
            return {};
        stream.resize(len);
    } else {
        stream.assign(rest, rest + rest_n);
    }
    if ((control & 0x10) && !stream.empty())
        stream[at % stream.size()] ^= (uint8_t)(1u << (at >> 13));

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t ihdr[13] = {};
    ihdr[0] = (uint8_t)(w >> 24), ihdr[1] = (uint8_t)(w >> 16), ihdr[2] = (uint8_t)(w >> 8), ihdr[3] = (uint8_t)w;
    ihdr[4] = (uint8_t)(h >> 24), ihdr[5] = (uint8_t)(h >> 16), ihdr[6] = (uint8_t)(h >> 8), ihdr[7] = (uint8_t)h;
    ihdr[8] = depth, ihdr[9] = colour, ihdr[12] = (form & 0x10) ? 1 : 0;
    put_chunk(file, "IHDR", ihdr, sizeof ihdr);
    if (colour == 3) {
        uint8_t plte[768];
        for (int i = 0; i < 768; ++i)
            plte[i] = (uint8_t)(i * 37 + 11);
        const size_t entries = (form & 0x40) ? std::max(1, (1 << depth) / 2) : 256;
        put_chunk(file, "PLTE", plte, 3 * entries);
    }
    if ((form & 0x20) && colour != 4 && colour != 6) {
        const uint8_t body[6] = {0, 1, 0, 2, 0, 3};
        put_chunk(file, "tRNS", colour == 3 ? p + 1 : body, colour == 0 ? 2 : colour == 2 ? 6 : 2);
    }
    if (control & 4) {
        for (size_t i = 0; i < stream.size(); ++i)
            put_chunk(file, "IDAT", stream.data() + i, 1);
    } else {
        const int chunks = 1 + (control & 3);
        for (int c = 0; c < chunks; ++c) {
            const size_t from = stream.size() * c / chunks, to = stream.size() * (c + 1) / chunks;
            put_chunk(file, "IDAT", stream.data() + from, to - from);
        }
    }
    put_chunk(file, "IEND", nullptr, 0);
    if (form & 0x80) {
        const uint8_t junk[3] = {1, 2, 3};
        put_chunk(file, "IDAT", junk, sizeof junk);
    }
    if (control & 0x20) {
        file.resize(at % file.size());
        stream.clear(); // what zlib would say of it no longer counts
    }
    return file;
}

struct joined {
    bool opened = false, failed = false;
    int error = PIC_ERR_NONE;
    pic_info info{};
    int width = 0, height = 0;
    std::vector<int> band_rows;
    std::vector<uint8_t> rgb, alpha, indices;
};

bool same(const joined &a, const joined &b)
{
    return a.opened == b.opened && a.failed == b.failed && a.error == b.error && a.width == b.width &&
           a.height == b.height && a.band_rows == b.band_rows && a.rgb == b.rgb && a.alpha == b.alpha &&
           a.indices == b.indices;
}

pic_source source_of(const std::vector<uint8_t> &file, bool stream, std::FILE **f)
{
    pic_source s{};
    *f = nullptr;
#ifndef _WIN32
    // (Windows has no memory streams: there every source is memory.)
    if (stream && !file.empty()) {
        *f = fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "rb");
        s.kind = PIC_SOURCE_STREAM;
        s.stream = *f;
        if (*f)
            return s;
    }
#else
    (void)stream;
#endif
    s.kind = PIC_SOURCE_MEMORY;
    s.data = file.data();
    s.size = file.size();
    return s;
}

joined read_bands(const std::vector<uint8_t> &file, bool stream, const pic_load_options &o)
{
    joined j;
    std::FILE *f;
    const pic_source src = source_of(file, stream, &f);
    pic_reader *r = pic_reader_new(&src, &o, &j.info);
    j.opened = r != nullptr;
    if (!r) {
        j.failed = true;
        j.error = pic_last_error();
        if (j.error == PIC_ERR_NONE || !says_why(pic_last_reason()))
            BROKEN();
        if (f)
            std::fclose(f);
        return j;
    }
    pic_band b;
    int status;
    while ((status = pic_reader_next(r, &b)) == 1) {
        if (b.y != j.height || b.rows <= 0 || (j.height && b.width != j.width) || !b.rgb)
            BROKEN();
        j.width = b.width;
        const size_t n = (size_t)b.rows * b.width;
        j.rgb.insert(j.rgb.end(), b.rgb, b.rgb + 3 * n);
        if (b.alpha)
            j.alpha.insert(j.alpha.end(), b.alpha, b.alpha + n);
        else
            j.alpha.insert(j.alpha.end(), n, 255);
        if (!b.indices != !o.map)
            BROKEN();
        if (b.indices)
            j.indices.insert(j.indices.end(), b.indices, b.indices + n);
        j.band_rows.push_back(b.rows);
        j.height += b.rows;
    }
    if (status == -1) {
        j.failed = true;
        j.error = pic_last_error();
        const std::string reason = pic_last_reason();
        if (j.error == PIC_ERR_NONE || !says_why(reason.c_str()))
            BROKEN();
        // It stays failed, for the same reason.
        if (pic_reader_next(r, &b) != -1 || pic_last_error() != j.error || reason != pic_last_reason())
            BROKEN();
    } else if (status != 0 || pic_reader_next(r, &b) != 0) {
        BROKEN();
    }
    pic_reader_free(r);
    if (f)
        std::fclose(f);
    return j;
}

// libspng's decode of a whole PNG, to its IEND, as 16-bit RGBA; false where
// it refuses the file or the picture is beyond the readers' ceiling.
// Whether the chunks run whole to an IEND: libspng takes a file cut in
// IEND's CRC, the library takes it as cut.
bool whole_to_iend(const std::vector<uint8_t> &file)
{
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t len = (uint32_t)file[at] << 24 | (uint32_t)file[at + 1] << 16 | (uint32_t)file[at + 2] << 8 | file[at + 3];
        if (len > file.size() - at - 12)
            return false;
        if (std::memcmp(&file[at + 4], "IEND", 4) == 0)
            return true;
        at += 12 + (size_t)len;
    }
    return false;
}

// *short_palette tells of an indexed picture whose palette has fewer entries
// than its depth can index: libspng gives its pixels past the palette a
// colour, the library refuses them (PIC_ERR_PALETTE) once they are widened.
bool spng_reads(const std::vector<uint8_t> &file, uint32_t *w, uint32_t *h, std::vector<uint8_t> &rgba16,
                bool *short_palette)
{
    spng_ctx *c = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    if (!c)
        return false;
    spng_ihdr ihdr;
    size_t len = 0;
    bool ok = spng_set_png_buffer(c, file.data(), file.size()) == 0 && spng_set_image_limits(c, 32767, 32767) == 0 &&
              spng_set_chunk_limits(c, 1 << 20, 1 << 20) == 0 && spng_get_ihdr(c, &ihdr) == 0 &&
              (int64_t)ihdr.width * ihdr.height <= kMaxPixels &&
              spng_decoded_image_size(c, SPNG_FMT_RGBA16, &len) == 0;
    if (ok) {
        rgba16.resize(len);
        ok = spng_decode_image(c, rgba16.data(), len, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0 &&
             spng_decode_chunks(c) == 0;
        *w = ihdr.width;
        *h = ihdr.height;
        spng_plte plte;
        *short_palette = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_plte(c, &plte) == 0 &&
                         plte.n_entries < (1u << ihdr.bit_depth);
    }
    spng_ctx_free(c);
    return ok;
}

const pic_map *map_of(int which)
{
    static pic_map *maps[3] = {};
    static bool made = false;
    if (!made) {
        made = true;
        static pic_rgb_t ramp[16];
        for (int i = 0; i < 16; ++i) {
            ramp[i][0] = (uint8_t)(17 * i);
            ramp[i][1] = (uint8_t)(255 - 17 * i);
            ramp[i][2] = (uint8_t)(i * 97);
        }
        for (int m = 0; m < 3; ++m) {
            pic_map_options o;
            pic_map_defaults(&o);
            o.dither = m == 1 ? PIC_DITHER_FLOYD_STEINBERG : PIC_DITHER_NONE;
            o.transparent = m == 2 ? 0 : -1;
            maps[m] = pic_map_new(ramp, 16, &o);
        }
    }
    return which ? maps[which - 1] : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t opt = data[0], run = data[1];
    std::vector<uint8_t> stream, file;
    const bool built = opt & 0x20;
    if (built)
        file = build_png(data + 2, size - 2, stream);
    else
        file.assign(data + 2, data + size);
    if (file.empty())
        return 0;
    const bool from_stream = opt & 0x10;

    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = (opt & 1) ? PIC_RULE_LENIENT : PIC_RULE_STRICT;
    o.flags = (opt & 2) ? PIC_KEEP_ALPHA : 0;
    o.layout = (opt & 0x80) ? PICT_24BIT : PIC_LAYOUT_NATIVE;
    o.map = map_of((opt >> 2) & 3);
    o.max_pixels = kMaxPixels;
    if (((opt >> 2) & 3) && !o.map)
        return 0;

    pic_set_threads(1);
    const joined one = read_bands(file, from_stream, o);
    pic_set_threads(1 + (run & 7));
    const joined many = read_bands(file, from_stream, o);
    if (!same(one, many)) {
        for (const joined *j : {&one, &many})
            std::fprintf(stderr, "opened %d failed %d error %d, %d x %d in %zu bands\n", j->opened, j->failed, j->error,
                         j->width, j->height, j->band_rows.size());
        BROKEN();
    }

    // A reader freed part way.
    {
        std::FILE *f;
        const pic_source src = source_of(file, from_stream, &f);
        if (pic_reader *r = pic_reader_new(&src, &o, nullptr)) {
            pic_band b;
            for (int k = 0; k < (run >> 4) && pic_reader_next(r, &b) == 1; ++k) {
            }
            pic_reader_free(r);
        }
        if (f)
            std::fclose(f);
    }
    pic_set_threads(1);

    // The loading call with the same options: its colours in 24-bit, with
    // the opacity a transparent entry needs; its mapped picture.
    pic_source mem{};
    mem.kind = PIC_SOURCE_MEMORY;
    mem.data = file.data();
    mem.size = file.size();
    pic_load_options colours = o;
    colours.map = nullptr;
    if (((opt >> 2) & 3) == 3)
        colours.flags |= PIC_KEEP_ALPHA;
    PICTURE *want = pic_load(&mem, &colours);
    if (want && want->Type != PICT_24BIT && pic_convert(want, PICT_24BIT) != 0) {
        pic_free(want);
        want = nullptr;
    }
    // What the loading call refuses is refused (each says why, its own way:
    // a reading by bands may meet the data's end before a fault the whole
    // decode meets first).
    if (!want) {
        if (!one.failed)
            BROKEN();
    } else {
        const size_t n = (size_t)want->Width * want->Height;
        if (one.failed || one.width != want->Width || one.height != want->Height ||
            one.info.width != want->Width || one.info.height != want->Height || one.rgb.size() != 3 * n ||
            std::memcmp(one.rgb.data(), want->Bitmap, 3 * n) != 0)
            BROKEN();
        if (want->Alpha ? std::memcmp(one.alpha.data(), want->Alpha, n) != 0
                        : std::count(one.alpha.begin(), one.alpha.end(), 255) != (long)n)
            BROKEN();
    }
    // Its mapped picture, where the loading call maps the reading it gives
    // the colours of: by the strict rule it maps the file's own layout,
    // whose TGA is read by other rules than a 24-bit one.
    if (o.map && want && (o.rule == PIC_RULE_LENIENT || o.layout == PIC_LAYOUT_NATIVE)) {
        pic_load_options mapped = o;
        mapped.layout = PIC_LAYOUT_NATIVE;
        PICTURE *m = pic_load(&mem, &mapped);
        if (!m || one.indices.size() != (size_t)m->Width * m->Height ||
            std::memcmp(one.indices.data(), m->Bitmap, one.indices.size()) != 0)
            BROKEN();
        pic_free(m);
    }

    // libspng's reading of the same PNG, where zlib does not refuse its
    // stream (libspng takes one that stops at the rows without ending);
    // where it does, the reader refuses.
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() >= 8 && std::memcmp(file.data(), signature, 8) == 0) {
        bool refused_by_zlib = false;
        if (built && !stream.empty()) {
            static const uint8_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
            const uint8_t depth = file[24], colour = file[25];
            const uint32_t bw = (uint32_t)file[16] << 24 | (uint32_t)file[17] << 16 | (uint32_t)file[18] << 8 | file[19];
            const uint32_t bh = (uint32_t)file[20] << 24 | (uint32_t)file[21] << 16 | (uint32_t)file[22] << 8 | file[23];
            refused_by_zlib = zlib_refuses(stream, rows_bytes(bw, bh, channels[colour] * depth, file[28] != 0));
        }
        if (refused_by_zlib && !one.failed)
            BROKEN();
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgba16;
        bool short_palette = false;
        if (!refused_by_zlib && whole_to_iend(file) && spng_reads(file, &w, &h, rgba16, &short_palette) &&
            !(!want && short_palette && one.error == PIC_ERR_PALETTE)) {
            if (!want || (uint32_t)want->Width != w || (uint32_t)want->Height != h)
                BROKEN();
            const size_t n = (size_t)w * h;
            // libspng's 16-bit samples are in the host's order.
            for (size_t i = 0; i < n; ++i) {
                uint16_t s[4];
                std::memcpy(s, &rgba16[8 * i], 8);
                if (one.rgb[3 * i] != s[0] >> 8 || one.rgb[3 * i + 1] != s[1] >> 8 || one.rgb[3 * i + 2] != s[2] >> 8)
                    BROKEN();
                if ((o.flags & PIC_KEEP_ALPHA) && one.alpha[i] != s[3] >> 8)
                    BROKEN();
            }
        }
    }
    pic_free(want);
    return 0;
}
