// The data tree's rules for names (descriptors and slots) and for the
// textures procgfx takes.
#include "datatree.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "pic/pic.h"

#include "gfxdata.h"

scan_status scan_int(const char *s, int *value, const char **end)
{
    while (std::isspace((unsigned char)*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!std::isdigit((unsigned char)*s))
        return SCAN_NONE;
    // Accumulate with a ceiling well above the int range, so that any number
    // of digits scans without overflow.
    long long v = 0;
    for (; std::isdigit((unsigned char)*s); ++s)
        if (v <= (1ll << 40))
            v = v * 10 + (*s - '0');
    *end = s;
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return SCAN_RANGE;
    *value = (int)v;
    return SCAN_OK;
}

bool tree_is_descriptor(const std::string &name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".nfo") == 0;
}

std::string tree_descriptor_for(const std::string &texture)
{
    const size_t dot = texture.find('.');
    return dot == std::string::npos ? std::string() : texture.substr(0, dot) + ".nfo";
}

tree_slot_status tree_entry_slot(const char *name, int *slot)
{
    const char *dot = std::strchr(name, '.');
    if (!dot)
        return TREE_SLOT_NONE;
    const char *end;
    int n;
    switch (scan_int(dot + 1, &n, &end)) {
    case SCAN_NONE:
        return TREE_SLOT_NONE;
    case SCAN_RANGE:
        return TREE_SLOT_RANGE;
    case SCAN_OK:
        break;
    }
    if (n < 0 || n >= TMAP_NROF)
        return TREE_SLOT_RANGE;
    *slot = n;
    return TREE_SLOT_OK;
}

PICTURE *tree_load_texture(const unsigned char *data, size_t size)
{
    // Read once, in the file's own layout; all but true colour then as 8-bit
    // chunky, which leaves IFF of other depths refused.
    PICTURE *pic = pic_read_memory_native(data, size, 0);
    if (pic && pic->Type != PICT_24BIT && pic_convert(pic, PICT_8BIT_CHUNKY) != 0) {
        pic_free(pic);
        pic = nullptr;
    }
    return pic;
}

std::string tree_texture_refusal(const unsigned char *data, size_t size, const std::string &path)
{
    static const char kTakes[] = "procgfx takes IFF ILBM of 8 planes or PBM, PNG and TGA";
    std::string why = pic_last_reason(); // before the other reader's attempt
    PICTURE *pic = pic_read_any_memory(data, size, 0);
    const std::string format = pic_last_format();
    const bool taken_format = format == "ILBM" || format == "PBM" || format == "PNG" || format == "TGA";
    if (pic && taken_format) {
        why += pic->Type == PICT_24BIT ? " (`gfxview convert " + path + " NEW.png' writes it as PNG)"
                                       : " (`gfxview convert " + path + " NEW.lbm' writes 8 planes)";
    } else if (pic) {
        // A picture the library reads in a format procgfx does not take.
        why = format + ", which procgfx does not take; " + kTakes + " (`gfxview convert " + path +
              " NEW.png' writes it as PNG)";
    } else if (!format.empty() && !taken_format) {
        // Of a format procgfx does not take, whether the library reads
        // that format (the reader's reason) or not.
        why = std::string(pic_last_reason()) + "; " + kTakes;
    }
    pic_free(pic);
    return why;
}
