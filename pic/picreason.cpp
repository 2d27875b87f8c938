// Why a call failed: the per-thread record behind pic_last_error,
// pic_last_reason and pic_last_format, and the names of the foreign formats
// the library recognises but does not read.
//
// The text lives in a fixed buffer: a reason names no paths, only formats,
// chunk names and numbers, so 200 bytes always hold it (vsnprintf cuts
// anything longer rather than overflow).
#include "pic.h"
#include "picreason.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct reason_record {
    int code = PIC_ERR_NONE;
    char text[200] = "";
    const char *format = "";
};
thread_local reason_record t_reason;

bool starts(const uint8_t *b, size_t n, size_t at, const char *sig, size_t len)
{
    return n >= at + len && std::memcmp(b + at, sig, len) == 0;
}

} // namespace

int pic_last_error(void)
{
    return t_reason.code;
}

const char *pic_last_reason(void)
{
    return t_reason.text;
}

const char *pic_last_format(void)
{
    return t_reason.format;
}

void pic_reason_clear()
{
    t_reason.code = PIC_ERR_NONE;
    t_reason.text[0] = '\0';
}

bool pic_fail(int code, const char *fmt, ...)
{
    t_reason.code = code;
    va_list va;
    va_start(va, fmt);
    std::vsnprintf(t_reason.text, sizeof t_reason.text, fmt, va);
    va_end(va);
    return false;
}

void pic_set_format(const char *name)
{
    t_reason.format = name;
}

const char *pic_foreign_format(const uint8_t *b, size_t n)
{
    if (starts(b, n, 0, "\xff\xd8\xff", 3))
        return "JPEG";
    if (starts(b, n, 0, "GIF87a", 6) || starts(b, n, 0, "GIF89a", 6))
        return "GIF";
    // "BM", the file size, four reserved zero bytes.
    if (starts(b, n, 0, "BM", 2) && starts(b, n, 6, "\0\0\0\0", 4))
        return "BMP";
    if (starts(b, n, 0, "RIFF", 4) && starts(b, n, 8, "WEBP", 4))
        return "WebP";
    if (starts(b, n, 0, "II*\0", 4) || starts(b, n, 0, "MM\0*", 4))
        return "TIFF";
    if (starts(b, n, 0, "qoif", 4))
        return "QOI";
    if (starts(b, n, 0, "8BPS", 4))
        return "Photoshop";
    if (starts(b, n, 0, "\0\0\0\x0cjP  \r\n\x87\n", 12) || starts(b, n, 0, "\xff\x4f\xff\x51", 4))
        return "JPEG 2000";
    if (starts(b, n, 0, "\xff\x0a", 2) || starts(b, n, 0, "\0\0\0\x0cJXL \r\n\x87\n", 12))
        return "JPEG XL";
    if (starts(b, n, 4, "ftypavif", 8) || starts(b, n, 4, "ftypavis", 8))
        return "AVIF";
    if (starts(b, n, 4, "ftypheic", 8) || starts(b, n, 4, "ftypheix", 8) || starts(b, n, 4, "ftypmif1", 8))
        return "HEIF";
    if (starts(b, n, 0, "\x76\x2f\x31\x01", 4))
        return "OpenEXR";
    if (starts(b, n, 0, "%PDF", 4))
        return "PDF";
    // Netpbm: "P1" to "P7" and white space.
    if (n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && std::strchr(" \t\r\n", b[2]) && b[2])
        return "PNM";
    if (starts(b, n, 0, "FORM", 4))
        return "IFF";
    return nullptr;
}

pic_fourcc pic_fourcc_text(const uint8_t *p)
{
    pic_fourcc t;
    bool printable = true;
    for (int i = 0; i < 4; ++i)
        printable = printable && p[i] >= 0x20 && p[i] < 0x7f;
    if (printable)
        std::snprintf(t.s, sizeof t.s, "%c%c%c%c", p[0], p[1], p[2], p[3]);
    else
        std::snprintf(t.s, sizeof t.s, "0x%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
    return t;
}

void pic_fail_unreadable(const uint8_t *b, size_t n)
{
    const char *foreign = pic_foreign_format(b, n);
    pic_set_format(foreign ? foreign : "");
    if (n == 0)
        pic_fail(PIC_ERR_EMPTY, "empty file");
    else if (foreign && std::strcmp(foreign, "IFF") == 0 && n >= 12)
        pic_fail(PIC_ERR_FORMAT, "not a format this library reads (IFF of form type %s; ILBM and PBM are read)",
                 pic_fourcc_text(b + 8).s);
    else if (foreign)
        pic_fail(PIC_ERR_FORMAT, "not a format this library reads (%s data)", foreign);
    else
        pic_fail(PIC_ERR_FORMAT, "not a format this library reads");
}
