// What a picture's header says of its colours, without decoding a pixel:
// the colour map (or the grey ramp the record gets) and whether the file can
// mark pixels as not fully opaque, for PNG (IHDR, PLTE, tRNS before IDAT),
// IFF (BMHD, CMAP, CAMG before BODY) and TGA (its header and colour map).
// Every read stays inside the bytes given.
#include "pic.h"
#include "picstream.h"
#include "formats/formats.h"

#include <algorithm>
#include <cstring>

namespace {

// Spreads the ramp evenly from black to white: 4 entries give 0, 85, 170, 255. The count must be
// at least 2, or the division is by zero; callers here pass 2 to 256.
void grey_ramp(pic_info *info, int entries)
{
    info->palette_entries = entries;
    for (int i = 0; i < entries; ++i)
        info->palette[i][0] = info->palette[i][1] = info->palette[i][2] = (uint8_t)(i * 255 / (entries - 1));
}

void png_colours(const uint8_t *d, size_t n, pic_info *info)
{
    // The 8-byte signature, the 8-byte chunk head and 13 bytes of IHDR make 29. A shorter file
    // leaves both fields at the -1 set by pic_header_colours.
    if (n < 29)
        return;
    const int depth = d[24], type = d[25];
    info->alpha = type == 4 || type == 6;
    // Zero stands for true colour and 16-bit grey, which get no map.
    info->palette_entries = 0;
    if (type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8))
        grey_ramp(info, 1 << depth);
    else if (type == 0 && depth != 16)
        info->palette_entries = -1; // no depth PNG has: the header tells nothing
    // A chunk costs 12 bytes besides its data (length, type, CRC), so this test also keeps the
    // unsigned n - at - 12 below from wrapping.
    for (size_t at = 8; at + 12 <= n;) {
        const uint32_t len = pic_be32(d + at);
        const uint8_t *t = d + at + 4;
        if (std::memcmp(t, "IDAT", 4) == 0 || len > n - at - 12)
            break;
        if (std::memcmp(t, "PLTE", 4) == 0 && type == 3) {
            // An incomplete last triple is dropped and the clamp bounds the copy: a len of 800
            // gives 266, cut to 256.
            info->palette_entries = (int)std::min<uint32_t>(len / 3, 256);
            std::memcpy(info->palette, d + at + 8, 3 * (size_t)info->palette_entries);
        } else if (std::memcmp(t, "tRNS", 4) == 0) {
            // The presence of tRNS is enough; its values are not looked at.
            info->alpha = 1;
        }
        at += 12 + (size_t)len;
    }
}

void iff_colours(const uint8_t *d, size_t n, pic_info *info)
{
    int planes = 0, masking = 0;
    bool ham = false;
    info->palette_entries = 0;
    // Chunks start after the 12 bytes of FORM, size and form type.
    for (size_t at = 12; at + 8 <= n;) {
        const uint32_t len = pic_be32(d + at + 4);
        const uint8_t *t = d + at;
        if (std::memcmp(t, "BODY", 4) == 0 || len > n - at - 8)
            break;
        const uint8_t *c = d + at + 8;
        if (std::memcmp(t, "BMHD", 4) == 0 && len >= 20) {
            planes = c[8];
            masking = c[9];
        } else if (std::memcmp(t, "CMAP", 4) == 0) {
            info->palette_entries = (int)std::min<uint32_t>(len / 3, 256);
            std::memcpy(info->palette, c, 3 * (size_t)info->palette_entries);
        } else if (std::memcmp(t, "CAMG", 4) == 0 && len >= 4) {
            ham = (pic_be32(c) & 0x800) != 0;
        }
        // IFF pads odd chunks to an even length, so a len of 5 advances 14 bytes.
        at += 8 + (size_t)len + (len & 1);
    }
    // Hold-and-modify and 24 or 32 planes load as true colour.
    if (ham || planes > 8)
        info->palette_entries = 0;
    // Decided after the loop, so chunk order does not matter. Without a usable BMHD both values
    // are still 0 and alpha becomes 0.
    info->alpha = masking == 1 || masking == 2 || planes == 32;
}

void tga_colours(const uint8_t *d, size_t n, pic_info *info)
{
    if (n < 18)
        return;
    const int id = d[0], maptype = d[1], type = d[2], bits = d[16], alpha_bits = d[17] & 15;
    const int origin = pic_le16(d + 3), length = pic_le16(d + 5), entry_bits = d[7];
    info->alpha = alpha_bits > 0 || bits == 32 || (maptype == 1 && entry_bits == 32);
    info->palette_entries = 0;
    if ((type == 3 || type == 11) && (bits == 8 || bits == 1)) {
        grey_ramp(info, bits == 8 ? 256 : 2);
    } else if ((type == 1 || type == 9) && maptype == 1) {
        const int bytes = (entry_bits + 7) / 8;
        const size_t first = 18 + (size_t)id;
        // Pixel values count from origin, so the map does too: origin 16 with length 16 gives 32
        // entries, the first 16 left black by the memset. An origin of 256 or more copies nothing.
        const int entries = std::min(origin + length, 256);
        if (bytes < 2 || bytes > 4 || first + (size_t)length * bytes > n) {
            info->palette_entries = -1;
            return;
        }
        info->palette_entries = entries;
        std::memset(info->palette, 0, sizeof info->palette);
        for (int i = origin; i < entries; ++i) {
            const uint8_t *e = d + first + (size_t)(i - origin) * bytes;
            if (bytes == 2) {
                const unsigned v = pic_le16(e);
                // Scales 5 bits to 8 so that 31 becomes 255 and 16 becomes 131.
                info->palette[i][0] = (uint8_t)(((v >> 10) & 31) * 255 / 31);
                info->palette[i][1] = (uint8_t)(((v >> 5) & 31) * 255 / 31);
                info->palette[i][2] = (uint8_t)((v & 31) * 255 / 31);
            } else {
                // The file stores blue first, the record red first.
                info->palette[i][0] = e[2], info->palette[i][1] = e[1], info->palette[i][2] = e[0];
            }
        }
    }
}

} // namespace

// Fields stay -1 when nothing could be told. TGA has no leading signature, so info->format must
// already hold a string when this is called.
void pic_header_colours(const uint8_t *data, size_t size, pic_info *info)
{
    info->palette_entries = -1;
    info->alpha = -1;
    if (pic_png_signature(data, size))
        png_colours(data, size, info);
    else if (pic_iff_signature(data, size))
        iff_colours(data, size, info);
    else if (std::strcmp(info->format, "TGA") == 0)
        tga_colours(data, size, info);
}
