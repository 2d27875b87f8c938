// The data tree's rules for names (descriptors and slots) and for the
// textures procgfx takes.
#include "datatree.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "pic/pic.h"
#include "support/pathname.h"
#ifdef _WIN32
#include <windows.h>
#endif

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

namespace {

// Whether the name ends in ".nfo", its letters in any case.
bool nfo_in_any_case(const std::string &name)
{
    if (name.size() <= 4)
        return false;
    const char *end = name.c_str() + name.size() - 4;
    return end[0] == '.' && std::tolower((unsigned char)end[1]) == 'n' && std::tolower((unsigned char)end[2]) == 'f' &&
           std::tolower((unsigned char)end[3]) == 'o';
}

} // namespace

bool tree_is_descriptor(const std::string &name)
{
#ifdef _WIN32
    return nfo_in_any_case(name);
#else
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".nfo") == 0;
#endif
}

bool tree_is_miscased_descriptor(const std::string &name)
{
    return nfo_in_any_case(name) && !tree_is_descriptor(name);
}

bool tree_same_name(const std::string &a, const std::string &b)
{
#ifdef _WIN32
    // As the file system compares them: UTF-16 units, case folded.
    const std::wstring wa = path_from_utf8(a).wstring(), wb = path_from_utf8(b).wstring();
    return CompareStringOrdinal(wa.c_str(), (int)wa.size(), wb.c_str(), (int)wb.size(), TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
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

namespace {

// A whole file in memory by the rule, in the layout it holds.
PICTURE *tree_load(const unsigned char *data, size_t size, int rule)
{
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = rule;
    o.layout = PIC_LAYOUT_NATIVE;
    pic_source src{};
    src.kind = PIC_SOURCE_MEMORY;
    src.data = data;
    src.size = size;
    return pic_load(&src, &o);
}

} // namespace

PICTURE *tree_load_texture(const unsigned char *data, size_t size)
{
    // Read once, in the file's own layout; all but true colour then as 8-bit
    // chunky, which leaves IFF of other depths refused.
    PICTURE *pic = tree_load(data, size, PIC_RULE_STRICT);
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
    PICTURE *pic = tree_load(data, size, PIC_RULE_LENIENT);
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
