// JPEG (JFIF, Exif and Adobe files; baseline, extended and progressive), for
// pic_read_any, through libjpeg (Debian's libjpeg-turbo).
//
// A JPEG is a series of markers (0xff and a code) from SOI (0xd8) to EOI
// (0xd9): tables, a frame header (SOF: precision, height, width, the
// components and their sampling), and scans of entropy-coded blocks of 8 x 8
// transformed samples. libjpeg parses and decodes it all; this file gives it
// the bytes, keeps its messages to itself, holds its memory and its scans to
// bounds, and lays out its rows.
//
// What the record gets: grey pictures PICT_8BIT_CHUNKY with a 256-step grey
// ramp as Palette; colour ones PICT_24BIT, converted to red, green, blue by
// libjpeg with its default, exact integer transform and smooth upsampling
// (what the common readers built on it give); CMYK and YCCK through CMYK,
// red = (255 - C) * (255 - K) / 255 and so on, the inverted values Adobe's
// files hold undone first. An Exif orientation is not applied (neither do
// the common readers by default). TranslucentPixels 0.
//
// Bounds and failures: the frame may claim at most 512 times the file plus
// 1 MiB of output samples and fails before decoding; libjpeg is given that
// too as its limit of memory (a progressive picture's coefficients are
// twice its samples), and a progressive file may hold at most 1000 scans.
// Data that ends before the last row fails, as every error libjpeg reports;
// its warnings (extra bytes before a marker and such) do not.
#include "pic.h"
#include "picreason.h"
#include "formats/extra.h"
#include "picstream.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int kMaxScans = 1000;

struct error_manager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated;
    const char *where; // what is being read: "header", then "rows"
};

// libjpeg's errors end up here: its text becomes the reason and the read
// jumps back out.
[[noreturn]] void on_error(j_common_ptr cinfo)
{
    error_manager *e = reinterpret_cast<error_manager *>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    const int code = cinfo->err->msg_code;
    // The source gives an end mark when the data runs out; what fails after
    // that failed for want of data.
    if (e->truncated)
        pic_fail(PIC_ERR_TRUNCATED, "JPEG data ends inside its %s", e->where);
    else if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)
        pic_fail(PIC_ERR_TOO_LARGE, "JPEG whose decoding needs more memory than its size allows");
    else if (code == JERR_BAD_PRECISION || code == JERR_ARITH_NOTIMPL)
        pic_fail(PIC_ERR_UNSUPPORTED, "JPEG of a kind not read (%s)", text);
    else if (code == JERR_IMAGE_TOO_BIG)
        pic_fail(PIC_ERR_TOO_LARGE, "JPEG too large (%s)", text);
    else
        pic_fail(PIC_ERR_CORRUPT, "damaged JPEG data (%s)", text);
    std::longjmp(e->jump, 1);
}

// Warnings are not printed; the one that says the data ran out is kept.
void on_message(j_common_ptr cinfo, int level)
{
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        reinterpret_cast<error_manager *>(cinfo->err)->truncated = true;
}

void on_output(j_common_ptr) {}

// Called between passes and scans: too many scans end the read.
void on_progress(j_common_ptr cinfo)
{
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        pic_fail(PIC_ERR_TOO_LARGE, "JPEG of more than %d scans", kMaxScans);
        std::longjmp(reinterpret_cast<error_manager *>(cinfo->err)->jump, 1);
    }
}

// The decode itself. Between setjmp and any longjmp only plain data lives
// here, and what it allocates is kept in *out so the caller frees it.
bool decode(const uint8_t *data, size_t size, uint8_t **out, int *width, int *height, int *channels)
{
    jpeg_decompress_struct cinfo;
    error_manager err;
    jpeg_progress_mgr progress;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.emit_message = on_message;
    err.mgr.output_message = on_output;
    err.truncated = false;
    err.where = "header";
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    const uint64_t bound = 512 * (uint64_t)size + ((uint64_t)1 << 20);
    cinfo.mem->max_memory_to_use = (long)(bound < (uint64_t)1 << 40 ? bound : (uint64_t)1 << 40);
    progress.progress_monitor = on_progress;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, (unsigned long)size);
    jpeg_read_header(&cinfo, TRUE);

    const J_COLOR_SPACE in = cinfo.jpeg_color_space;
    const bool grey = in == JCS_GRAYSCALE;
    const bool cmyk = in == JCS_CMYK || in == JCS_YCCK;
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    const int w = (int)cinfo.image_width, h = (int)cinfo.image_height;
    if (w > 32767 || h > 32767) {
        pic_fail(PIC_ERR_TOO_LARGE, "JPEG of %dx%d pixels; at most 32767 a side are read", w, h);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const int samples = grey ? 1 : cmyk ? 4 : 3;
    if (!pic_foreign_size_ok("JPEG", (uint64_t)w * h * samples, size, w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    err.where = "rows";
    jpeg_start_decompress(&cinfo);
    if ((int)cinfo.output_width != w || (int)cinfo.output_height != h || cinfo.output_components != samples) {
        pic_fail(PIC_ERR_CORRUPT, "damaged JPEG data (an unexpected output form)");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const size_t row = (size_t)w * samples;
    *out = static_cast<uint8_t *>(pic_alloc_large(row * h));
    if (!*out) {
        pic_fail(PIC_ERR_MEMORY, "out of memory");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = *out + row * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &r, 1) != 1 || err.truncated)
            break;
    }
    if (err.truncated || cinfo.output_scanline < cinfo.output_height) {
        pic_fail(PIC_ERR_TRUNCATED, "JPEG data ends inside its rows");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Adobe's CMYK files store the channels inverted.
    const bool inverted = cinfo.saw_Adobe_marker;
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    *width = w;
    *height = h;
    *channels = cmyk ? (inverted ? -4 : 4) : samples;
    return true;
}

} // namespace

int pic_jpeg_read_memory(PICTURE *pic, const uint8_t *data, size_t size, int flags)
{
    uint8_t *samples = nullptr;
    int width = 0, height = 0, channels = 0;
    const bool ok = decode(data, size, &samples, &width, &height, &channels);
    pic_bytes bitmap;
    bitmap.data = samples;
    if (!ok)
        return -1;
    const size_t n = (size_t)width * height;
    if (channels == 4 || channels == -4) {
        // CMYK to red, green, blue, in place (each pixel's 3 bytes land at
        // or before its 4).
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *s = samples + 4 * i;
            const unsigned k = channels < 0 ? s[3] : 255u - s[3];
            uint8_t rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = (uint8_t)((channels < 0 ? s[c] : 255u - s[c]) * k / 255);
            std::memcpy(samples + 3 * i, rgb, 3);
        }
    }
    pic_bytes palette;
    if (channels == 1) {
        palette.data = static_cast<uint8_t *>(std::malloc(3 * 256));
        if (!palette.data)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), -1;
        for (int i = 0; i < 256; ++i)
            std::memset(palette.data + 3 * i, i, 3);
    }
    pic_give_picture(pic, bitmap, palette, channels == 1 ? 256 : 0, width, height, 0, flags);
    return 0;
}

int pic_jpeg_size_memory(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    // Markers from SOI on, each 0xff, a code and (but for the standalone
    // ones) a 2-byte length that counts itself, to the first frame header:
    // SOF0 to SOF15 but DHT (c4), JPG (c8) and DAC (cc); its data is the
    // precision, the height and the width.
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xff)
            return -1;
        const uint8_t code = data[pos + 1];
        if (code == 0xff) { // fill byte
            ++pos;
            continue;
        }
        if (code == 0x01 || (code >= 0xd0 && code <= 0xd8)) {
            pos += 2;
            continue;
        }
        const size_t len = pic_be16(data + pos + 2);
        if (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc) {
            if (len < 7 || pos + 9 > size)
                return -1;
            *height = pic_be16(data + pos + 5);
            *width = pic_be16(data + pos + 7);
            return 0;
        }
        if (code == 0xd9 || code == 0xda || len < 2)
            return -1;
        pos += 2 + len;
    }
    return -1;
}
