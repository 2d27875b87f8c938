// TIFF, for pic_read_any, through libtiff: the first picture of the file
// in every form libtiff's RGBA interface reads (bilevel, grey, palette,
// RGB, CMYK, YCbCr; 1 to 16 bits; strips or tiles; every compression it
// has), turned as its orientation says.
//
// What the record gets: PICT_24BIT; a picture with an alpha sample counts
// its translucent pixels, and with PIC_KEEP_ALPHA they become Alpha (as
// libtiff gives it: associated alpha stays premultiplied).
//
// Bounds: at most 32767 pixels a side; the picture, at most 512 times the
// file plus 1 MiB, fails before it is allocated, and libtiff's own blocks
// are held to that too. libtiff's messages never reach the console: the
// first error becomes the reason. A build without libtiff (PIC_HAVE_TIFF
// unset) recognises the format and says so.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef PIC_HAVE_TIFF
#include <tiffio.h>
#endif

bool pic_tiff_signature(const uint8_t *b, size_t n)
{
    return n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0);
}

#ifdef PIC_HAVE_TIFF

namespace {

struct source {
    const uint8_t *data;
    size_t size, at;
    std::string error; // libtiff's first error
};

tmsize_t read_proc(thandle_t h, void *buf, tmsize_t n)
{
    source *s = static_cast<source *>(h);
    if (n < 0)
        return 0;
    const size_t k = s->at >= s->size ? 0 : std::min((size_t)n, s->size - s->at);
    std::memcpy(buf, s->data + s->at, k);
    s->at += k;
    return (tmsize_t)k;
}

tmsize_t write_proc(thandle_t, void *, tmsize_t)
{
    return 0;
}

toff_t seek_proc(thandle_t h, toff_t off, int whence)
{
    source *s = static_cast<source *>(h);
    uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
    s->at = (size_t)(base + off);
    return s->at;
}

int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t h)
{
    return static_cast<source *>(h)->size;
}

int map_proc(thandle_t h, void **base, toff_t *size)
{
    source *s = static_cast<source *>(h);
    *base = const_cast<uint8_t *>(s->data);
    *size = s->size;
    return 1;
}

void unmap_proc(thandle_t, void *, toff_t) {}

int on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    source *s = static_cast<source *>(user);
    if (s->error.empty()) {
        char buf[200];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        s->error = std::string(module ? module : "TIFF") + ": " + buf;
    }
    return 1; // not to the console
}

int on_warning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

struct tiff_closer {
    void operator()(TIFF *t) const { TIFFClose(t); }
};

// The file open, its first picture's size read; null, the reason recorded.
TIFF *open_tiff(source *s, uint32_t *w, uint32_t *h)
{
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, s);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, s);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, (tmsize_t)(512 * (uint64_t)s->size + ((uint64_t)1 << 20)));
    TIFF *t = TIFFClientOpenExt("TIFF", "rm", s, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                                unmap_proc, opts);
    TIFFOpenOptionsFree(opts);
    if (!t) {
        const int code =
            s->error.find("end of file") != std::string::npos || s->size < 8 ? PIC_ERR_TRUNCATED : PIC_ERR_CORRUPT;
        if (s->error.empty())
            pic_fail(code, "damaged TIFF header");
        else
            pic_fail(code, "damaged TIFF data (%s)", s->error.c_str());
        return nullptr;
    }
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, h)) {
        TIFFClose(t);
        pic_fail(PIC_ERR_CORRUPT, "TIFF without its width or height");
        return nullptr;
    }
    return t;
}

// The common form read as stored: 8-bit RGB or RGBA, samples interleaved,
// in strips, top row first. False (nothing decided) for any other form, or
// with s->error set when a strip does not read.
bool plain_rgb(TIFF *t, uint32_t w, uint32_t h, bool has_alpha, uint8_t *rgb, uint8_t *alpha, int32_t *translucent)
{
    uint16_t bits = 0, spp = 0, photometric = 0, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) || photometric != PHOTOMETRIC_RGB || bits != 8 ||
        planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT || TIFFIsTiled(t) ||
        spp != (has_alpha ? 4 : 3))
        return false;
    const tmsize_t line = TIFFScanlineSize(t);
    if (line < (tmsize_t)(w * spp))
        return false;
    std::vector<uint8_t> row((size_t)line);
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            if (static_cast<source *>(TIFFClientdata(t))->error.empty())
                static_cast<source *>(TIFFClientdata(t))->error = "a row does not read";
            return false;
        }
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            std::memcpy(rgb + 3 * i, &row[(size_t)x * spp], 3);
            if (has_alpha) {
                alpha[i] = row[(size_t)x * spp + 3];
                *translucent += alpha[i] != 255;
            }
        }
    }
    return true;
}

} // namespace

int pic_tiff_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    source s{data, size, 0, {}};
    uint32_t w = 0, h = 0;
    TIFF *t = open_tiff(&s, &w, &h);
    if (!t) {
        pic_reason_clear(); // a size read records no reason
        return -1;
    }
    TIFFClose(t);
    if (w > INT32_MAX || h > INT32_MAX)
        return -1;
    *width = (int32_t)w;
    *height = (int32_t)h;
    return 0;
}

int pic_tiff_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    source s{data, size, 0, {}};
    uint32_t w = 0, h = 0;
    std::unique_ptr<TIFF, tiff_closer> t(open_tiff(&s, &w, &h));
    if (!t)
        return -1;
    if (w < 1 || h < 1)
        return pic_fail(PIC_ERR_CORRUPT, "TIFF of %ux%u pixels", w, h), -1;
    if (w > 32767 || h > 32767)
        return pic_fail(PIC_ERR_TOO_LARGE, "TIFF of %ux%u pixels; at most 32767 a side are read", w, h), -1;
    const size_t n = (size_t)w * h;
    if (!pic_foreign_size_ok("TIFF", (uint64_t)n * 4, size, (int)w, (int)h))
        return -1;
    char why[1024] = "";
    if (!TIFFRGBAImageOK(t.get(), why))
        return pic_fail(PIC_ERR_UNSUPPORTED, "TIFF that libtiff cannot give as colours (%s)", why), -1;
    uint16_t extra = 0, *kinds = nullptr;
    const bool has_alpha = TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 &&
                           (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA);
    pic_bytes bitmap, palette, alpha;
    bitmap.data = static_cast<uint8_t *>(pic_alloc_large(3 * n));
    if (has_alpha)
        alpha.data = static_cast<uint8_t *>(std::malloc(n));
    if (!bitmap.data || (has_alpha && !alpha.data))
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    int32_t translucent = 0;
    if (plain_rgb(t.get(), w, h, has_alpha, bitmap.data, alpha.data, &translucent)) {
        pic_give_picture(pic, bitmap, palette, 0, (int)w, (int)h, translucent, flags, has_alpha ? &alpha : nullptr);
        return 0;
    }
    if (!s.error.empty())
        return pic_fail(PIC_ERR_CORRUPT, "damaged or cut TIFF data (%s)", s.error.c_str()), -1;
    uint32_t *raster = static_cast<uint32_t *>(pic_alloc_large(4 * n));
    if (!raster)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
    if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster, ORIENTATION_TOPLEFT, 0)) {
        std::free(raster);
        if (s.error.empty())
            return pic_fail(PIC_ERR_CORRUPT, "damaged or cut TIFF data"), -1;
        return pic_fail(PIC_ERR_CORRUPT, "damaged or cut TIFF data (%s)", s.error.c_str()), -1;
    }
    // Unassociated alpha comes back premultiplied: undone, to the nearest.
    const bool unassociated = has_alpha && kinds[0] == EXTRASAMPLE_UNASSALPHA;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = raster[i];
        const uint32_t a = TIFFGetA(p), c[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
        for (int k = 0; k < 3; ++k)
            bitmap.data[3 * i + k] =
                (uint8_t)(unassociated && a > 0 && a < 255 ? std::min<uint32_t>(255, (c[k] * 255 + a / 2) / a) : c[k]);
        if (has_alpha) {
            alpha.data[i] = (uint8_t)TIFFGetA(p);
            translucent += alpha.data[i] != 255;
        }
    }
    std::free(raster);
    pic_give_picture(pic, bitmap, palette, 0, (int)w, (int)h, translucent, flags, has_alpha ? &alpha : nullptr);
    return 0;
}

#else

int pic_tiff_size_memory(const uint8_t *, size_t, int32_t *, int32_t *)
{
    return -1;
}

int pic_tiff_read_memory(PICTURE *, const uint8_t *, size_t, int)
{
    return pic_fail(PIC_ERR_UNSUPPORTED, "TIFF: not built into this program (it was built without libtiff)"), -1;
}

#endif
