// The dispatch table: every format the library recognises by its signature,
// with its reader by either rule, its strict stream form and its size read,
// one row each, in the order they are probed. The loading entry points find
// their reader here; a new format is one row (and its reader's file).
//
// TGA has no signature, so it has no row: the front end offers it what no
// row claims (for the strict loads only when PICT_24BIT or the file's own
// layout is asked for).
#include "pic.h"
#include "picreason.h"
#include "formats/formats.h"
#include "formats/extra.h"

#include <cstring>
#include <iterator>

namespace {

const char *iff_probe(const uint8_t *b, size_t n)
{
    if (!pic_iff_signature(b, n))
        return nullptr;
    return std::memcmp(b + 8, "ILBM", 4) == 0 ? "ILBM" : "PBM";
}

const char *png_probe(const uint8_t *b, size_t n) { return pic_png_signature(b, n) ? "PNG" : nullptr; }

// "BM" cannot start a TGA (its second byte would be the colour-map type).
const char *bmp_probe(const uint8_t *b, size_t n) { return n >= 2 && b[0] == 'B' && b[1] == 'M' ? "BMP" : nullptr; }

const char *gif_probe(const uint8_t *b, size_t n)
{
    return n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0) ? "GIF" : nullptr;
}

const char *jpeg_probe(const uint8_t *b, size_t n)
{
    return n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff ? "JPEG" : nullptr;
}

const char *pcx_probe(const uint8_t *b, size_t n) { return pic_pcx_signature(b, n) ? "PCX" : nullptr; }

const char *pnm_probe(const uint8_t *b, size_t n) { return pic_pnm_signature(b, n) ? "PNM" : nullptr; }

const char *qoi_probe(const uint8_t *b, size_t n) { return pic_qoi_signature(b, n) ? "QOI" : nullptr; }

const char *webp_probe(const uint8_t *b, size_t n) { return pic_webp_signature(b, n) ? "WebP" : nullptr; }

const char *tiff_probe(const uint8_t *b, size_t n) { return pic_tiff_signature(b, n) ? "TIFF" : nullptr; }

int iff_read_stream(PICTURE *pic, std::FILE *stream, int flags) { return pic_readiff(pic, stream, flags); }

// A reader with one rule, the lenient one, in a row's shape.
template <int (*read)(PICTURE *, const uint8_t *, size_t, int)>
int lenient_only(PICTURE *pic, const uint8_t *data, size_t size, int flags, bool)
{
    return read(pic, data, size, flags);
}

const pic_format kFormats[] = {
    // probe      reader on memory                   strict  strict stream    size read
    {iff_probe, pic_iff_read_memory, true, iff_read_stream, pic_iff_size_memory},
    {png_probe, pic_png_read_memory, true, nullptr, pic_png_size_memory},
    {bmp_probe, lenient_only<pic_bmp_read_memory>, false, nullptr, pic_bmp_size_memory},
    {gif_probe, lenient_only<pic_gif_read_memory>, false, nullptr, pic_gif_size_memory},
    {jpeg_probe, lenient_only<pic_jpeg_read_memory>, false, nullptr, pic_jpeg_size_memory},
    {pcx_probe, lenient_only<pic_pcx_read_memory>, false, nullptr, pic_pcx_size_memory},
    {pnm_probe, lenient_only<pic_pnm_read_memory>, false, nullptr, pic_pnm_size_memory},
    {qoi_probe, lenient_only<pic_qoi_read_memory>, false, nullptr, pic_qoi_size_memory},
    {webp_probe, lenient_only<pic_webp_read_memory>, false, nullptr, pic_webp_size_memory},
    {tiff_probe, lenient_only<pic_tiff_read_memory>, false, nullptr, pic_tiff_size_memory},
};

} // namespace

const pic_format *pic_format_of(const uint8_t *b, size_t n, bool strict)
{
    for (const pic_format &f : kFormats)
        if ((f.strict || !strict) && f.probe(b, n))
            return &f;
    return nullptr;
}

// The strict formats and TGA by their signatures, then the foreign names
// (which a lenient read replaces by its reader's).
void pic_note_format(const uint8_t *b, size_t n)
{
    for (const pic_format &f : kFormats)
        if (const char *name = f.strict ? f.probe(b, n) : nullptr) {
            pic_set_format(name);
            return;
        }
    if (pic_tga_plausible(b, n)) {
        pic_set_format("TGA");
        return;
    }
    const char *foreign = pic_foreign_format(b, n);
    pic_set_format(foreign ? foreign : "");
}

int pic_read_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    for (const pic_format &f : kFormats)
        if (f.size_memory && f.probe(data, size))
            return f.size_memory(data, size, width, height);
    return pic_tga_size_memory(data, size, width, height);
}
