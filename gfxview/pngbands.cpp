// A preview's PNG made band by band on every core: each band of about 256
// KiB of rows is drawn, given the Sub filter and deflated at level 1
// on its own (its dictionary the 32 KiB before it, which the worker draws
// and filters too, as a single stream would have it), ending in a sync flush (an empty stored block, so that the
// next band starts on a byte), and the bands' streams, one after the other
// with one Adler-32 combined from theirs, form the file's zlib stream. No
// picture is ever held whole, only the bands being drawn and the compressed
// file. The bands are cut by rows alone, so the file is the same bytes
// however many threads make it.
#include <algorithm>
#include <atomic>

#include <zlib.h>

#include "gfxview.h"
#include "support/parallel.h"

namespace {

struct band_out {
    std::vector<uint8_t> z;
    uLong adler = 1;
    size_t raw = 0;
    bool ok = false;
};

void put_be32(picwrite_bytes &v, uint32_t x)
{
    const uint8_t b[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    v.insert(v.end(), b, b + 4);
}

void put_chunk(picwrite_bytes &png, const char *type, const uint8_t *a, size_t na, const uint8_t *b = nullptr,
               size_t nb = 0)
{
    put_be32(png, (uint32_t)(na + nb));
    const size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), a, a + na);
    if (nb)
        png.insert(png.end(), b, b + nb);
    put_be32(png, (uint32_t)crc32(0, png.data() + at, (uInt)(4 + na + nb)));
}

// Each worker's buffers, kept from band to band.
struct scratch {
    view_image band{0, 0, 0, 3};
    std::vector<uint8_t> filtered, z;
};

// Rows [y0, y0 + rows) drawn, filtered and deflated.
void make_band(int w, int channels, int y0, int rows, bool last, const view_rows_fn &draw, scratch &k,
               band_out &out)
{
    const size_t stride = (size_t)w * channels;
    const int before = std::min(y0, (int)((32768 + stride) / (stride + 1)));
    view_image &band = k.band;
    band.w = w;
    band.h = before + rows;
    band.y0 = y0 - before;
    band.rgb.assign(stride * band.h, 0);
    draw(band);
    const std::vector<uint8_t> &px = band.rgb;
    std::vector<uint8_t> &filtered = k.filtered;
    filtered.resize((stride + 1) * band.h);
    for (int y = 0; y < band.h; ++y) {
        const uint8_t *s = &px[stride * y];
        uint8_t *d = &filtered[(stride + 1) * y];
        d[0] = 1; // Sub
        for (size_t i = 0; i < stride; ++i)
            d[1 + i] = (uint8_t)(s[i] - (i >= (size_t)channels ? s[i - channels] : 0));
    }
    const size_t dict = (stride + 1) * before, own = filtered.size() - dict;
    const size_t dict_from = dict > 32768 ? dict - 32768 : 0;
    out.raw = own;
    out.adler = adler32(1, filtered.data() + dict, (uInt)own);
    z_stream zs = {};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
        (dict && deflateSetDictionary(&zs, filtered.data() + dict_from, (uInt)(dict - dict_from)) != Z_OK))
        return;
    k.z.resize(deflateBound(&zs, (uLong)own) + 16);
    zs.next_in = filtered.data() + dict;
    zs.avail_in = (uInt)own;
    zs.next_out = k.z.data();
    zs.avail_out = (uInt)k.z.size();
    const int status = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.ok = (last ? status == Z_STREAM_END : status == Z_OK) && zs.avail_in == 0;
    out.z.assign(k.z.begin(), k.z.begin() + (long)zs.total_out);
    deflateEnd(&zs);
}

} // namespace

picwrite_bytes view_png_bands(int w, int h, int channels, const view_rows_fn &draw)
{
    const size_t stride = (size_t)w * channels;
    const int band_rows = (int)std::clamp<size_t>(((size_t)256 << 10) / (stride + 1), 1, (size_t)std::max(h, 1));
    const int bands = (h + band_rows - 1) / band_rows;
    std::vector<band_out> out((size_t)bands);
    std::atomic<int> next{0};
    par_team(std::max(1, std::min(bands, par_cores())), [&](int) {
        scratch k;
        for (int b; (b = next.fetch_add(1)) < bands;) {
            const int y0 = b * band_rows;
            make_band(w, channels, y0, std::min(band_rows, h - y0), b == bands - 1, draw, k, out[(size_t)b]);
        }
    });

    size_t total = 64;
    uLong adler = 1;
    for (size_t b = 0; b < out.size(); ++b) {
        if (!out[b].ok)
            view_fail("couldn't compress a preview: out of memory");
        total += out[b].z.size() + 12;
        adler = b == 0 ? out[b].adler : adler32_combine(adler, out[b].adler, (z_off_t)out[b].raw);
    }
    picwrite_bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.reserve(total);
    picwrite_bytes ihdr;
    put_be32(ihdr, (uint32_t)w);
    put_be32(ihdr, (uint32_t)h);
    ihdr.insert(ihdr.end(), {8, (uint8_t)(channels == 4 ? 6 : 2), 0, 0, 0});
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    // One IDAT a band: the zlib header before the first, the checksum after the last.
    const uint8_t header[2] = {0x78, 0x01};
    for (size_t b = 0; b < out.size(); ++b) {
        std::vector<uint8_t> &z = out[b].z;
        if (b == 0) {
            z.insert(z.begin(), header, header + 2);
        }
        if (b + 1 == out.size()) {
            const uint8_t sum[4] = {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler};
            z.insert(z.end(), sum, sum + 4);
        }
        put_chunk(png, "IDAT", z.data(), z.size());
        std::vector<uint8_t>().swap(z);
    }
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}
