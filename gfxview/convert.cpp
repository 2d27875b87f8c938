// `gfxview convert [--palette PAL [OPTIONS]] IN OUT`: any picture the library reads,
// written as PNG, PPM, ILBM or PBM by OUT's ending (any other ending is
// refused). A picture with a colour map, or of at most 256 colours, becomes
// an indexed PNG, its map kept entry for entry, duplicates included, as
// procgfx's palette.png must be. With a palette, every pixel is mapped to its
// nearest entry of PAL's colour map and written with that map (PPM: the
// entries' colours); the options dither, keep entries out, and give one
// entry to transparent pixels, which PNG (tRNS), ILBM and PBM (masking 2)
// then mark as transparent. An OUT ending in .gpl, .pal, .act or .hex gets
// IN's colour map as that palette file (palfile.h), and PAL may be one.
// --size or --slot fits IN to a size first (resize.h), then maps or writes it.
#include <algorithm>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gfxview.h"
#include "palfile.h"
#include "picwrite/picwrite.h"
#include "support/infile.h"
#include "support/outfile.h"
#include "support/pathname.h"

namespace {

// The largest picture a conversion takes, in pixels: 384 MiB as 24-bit
// pixels, and as much again at most for its output on the way.
constexpr int64_t kConvertCeiling = (int64_t)1 << 27;

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != tail[i])
            return false;
    return true;
}

// The number of distinct colours of n pixels, by a bit for each of the 2^24.
size_t count_colours(const uint8_t *rgb, size_t n)
{
    std::vector<uint64_t> seen((size_t)1 << 18);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t key = view_rgb_key(rgb + 3 * i);
        const uint64_t bit = (uint64_t)1 << (key & 63);
        count += (seen[key >> 6] & bit) == 0;
        seen[key >> 6] |= bit;
    }
    return count;
}

// An 8-bit picture of the exact colours of a 24-bit one: its palette holds
// each distinct colour once, in order of first appearance. False, with the
// number of colours (counted only when `colours` is not null: a pass over
// every pixel), when there are more than 256. Each colour's number plus
// one is kept in a table of all 2^24 colours, allocated cleared and never
// written beyond the 256 colours found: only their pages are ever touched,
// so it costs a few cache lines, and a pixel one load.
bool exact_palette(const uint8_t *pixels, int w, int h, picwrite_image *img, size_t *colours)
{
    std::unique_ptr<uint16_t, decltype(&std::free)> number(
        static_cast<uint16_t *>(std::calloc((size_t)1 << 24, sizeof(uint16_t))), &std::free);
    if (!number)
        view_fail("out of memory");
    img->w = w;
    img->h = h;
    const size_t n = (size_t)w * h;
    img->pixels.resize(n);
    img->palette.clear();
    // Held in locals: stores through the pixels' bytes would otherwise make
    // the compiler reload the vectors' pointers and sizes every pixel.
    uint16_t *const seen = number.get();
    const uint8_t *const rgb = pixels;
    uint8_t *const out = img->pixels.data();
    uint8_t palette[3 * 256];
    size_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *c = rgb + 3 * i;
        uint32_t key;
        if (std::endian::native == std::endian::little && i + 1 < n) {
            // One load of 4 bytes (the next pixel's first one dropped).
            uint32_t v;
            std::memcpy(&v, c, 4);
            key = (v & 0xff) << 16 | (v & 0xff00) | (v >> 16 & 0xff);
        } else {
            key = view_rgb_key(c);
        }
        if (seen[key] == 0) [[unlikely]] {
            if (entries == 256) {
                if (colours)
                    *colours = count_colours(rgb, n);
                return false;
            }
            std::memcpy(palette + 3 * entries, c, 3);
            seen[key] = (uint16_t)++entries; // 1 to 256
        }
        out[i] = (uint8_t)(seen[key] - 1);
    }
    img->palette.assign(palette, palette + 3 * entries);
    if (colours)
        *colours = img->palette.size() / 3;
    return true;
}

// What an output's ending asks for; NONE for an ending gfxview does not write.
enum out_kind { OUT_NONE, OUT_PNG, OUT_PPM, OUT_ILBM, OUT_PBM, OUT_TGA, OUT_BMP, OUT_QOI, OUT_PALETTE };

out_kind kind_of(const std::string &out)
{
    if (palfile_kind_of(out) != PALFILE_NONE)
        return OUT_PALETTE;
    if (ends_with(out, ".png"))
        return OUT_PNG;
    if (ends_with(out, ".ppm"))
        return OUT_PPM;
    if (ends_with(out, ".lbm") || ends_with(out, ".iff"))
        return OUT_ILBM;
    if (ends_with(out, ".pbm"))
        return OUT_PBM;
    if (ends_with(out, ".tga"))
        return OUT_TGA;
    if (ends_with(out, ".bmp"))
        return OUT_BMP;
    if (ends_with(out, ".qoi"))
        return OUT_QOI;
    return OUT_NONE;
}

// Why IN, read whole, did not load: the library's reason.
[[noreturn]] void unreadable(const char *in)
{
    view_fail("`%s': %s", in, pic_last_reason());
}

// How a picture mapped to a palette is compressed, by its dithering alone
// (never by the threads): the nearest entry's long runs of one index suit
// the fast encoding; any dithering scatters the indices, which zlib's level
// 6 packs 13 to 42% smaller on a 4096-square scene, as small as Pillow's
// default (ordered modes, whose patterns repeat, gain the most).
picwrite_png_speed mapped_speed(int dither)
{
    return dither == PIC_DITHER_NONE ? PICWRITE_PNG_FAST : PICWRITE_PNG_SMALL;
}

// An indexed PNG of 8-bit pixels and their colour map, the map written
// whole (as far as PNG's 256 entries go). Pixels all have entries.
void write_indexed_png(const char *out, const picwrite_image &img, const uint8_t *pixels, picwrite_png_speed speed,
                       int transparent = -1)
{
    view_png_picture png;
    png.w = img.w, png.h = img.h, png.channels = 1, png.pixels = pixels;
    png.palette.assign(img.palette.begin(), img.palette.begin() + 3 * (long)std::min<size_t>(img.palette.size() / 3, 256));
    if (transparent >= 0 && (size_t)transparent < png.palette.size() / 3) {
        png.trns.assign((size_t)transparent + 1, 255);
        png.trns[(size_t)transparent] = 0;
    }
    view_write_png_picture(out, png, speed);
}

// IN's bytes: a regular file only (a FIFO would block forever).
in_bytes read_checked(const char *in)
{
    in_bytes bytes;
    in_error why;
    if (!in_read(in, &bytes, &why)) {
        if (in_absent(why))
            view_fail("`%s' does not exist", in);
        view_fail("couldn't %s `%s': %s", why.call, in, in_reason(why).c_str());
    }
    return bytes;
}

// After a load of src failed: when the reason is a picture larger than a
// conversion takes, the run ends here saying so; else the library's reason
// stands.
void refuse_too_large(const char *in, const pic_source *src)
{
    pic_info info;
    if (pic_last_error() == PIC_ERR_TOO_LARGE && pic_load_info(src, &info) == 0 &&
        (int64_t)info.width * info.height > kConvertCeiling)
        view_fail("`%s' is %dx%d pixels; a conversion takes at most %llu (16384 x 8192)", in, (int)info.width,
                  (int)info.height, (unsigned long long)kConvertCeiling);
}

// IN opened to be read in pieces, with read_checked's checks and messages.
struct file_close {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;
file_ptr open_checked(const char *in)
{
    in_error why;
    file_ptr f(in_open(in, &why));
    if (!f) {
        if (in_absent(why))
            view_fail("`%s' does not exist", in);
        view_fail("couldn't %s `%s': %s", why.call, in, in_reason(why).c_str());
    }
    return f;
}

// A stream's source, from its start: a reading that failed is looked at again.
pic_source stream_source(std::FILE *f)
{
    std::rewind(f);
    pic_source src{};
    src.kind = PIC_SOURCE_STREAM;
    src.stream = f;
    return src;
}

// Every common picture in IN's bytes, as its file holds it (8-bit chunky or
// true colour), or through `map` as it is read; its opacity when asked. One
// larger than a conversion takes is refused by its header before a pixel is
// decoded, and ends the run here. Null when it does not load, the library's
// reason standing.
pic_ptr load(const char *in, const in_bytes &bytes, const pic_map *map, int flags)
{
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    o.flags = flags;
    o.max_pixels = kConvertCeiling;
    o.map = map;
    pic_source src{};
    src.kind = PIC_SOURCE_MEMORY;
    src.data = bytes.data.get();
    src.size = bytes.size;
    pic_ptr pic(pic_load(&src, &o));
    if (!pic)
        refuse_too_large(in, &src);
    return pic;
}

pic_ptr load_any(const char *in, int flags = 0)
{
    return load(in, read_checked(in), nullptr, flags);
}

// The opacity of an indexed picture's entries, when each entry's pixels
// share one (a transparent index, tRNS): 256 values, unused entries opaque;
// empty when some entry's pixels differ.
std::vector<uint8_t> entry_alpha(const PICTURE *pic)
{
    std::vector<uint8_t> alpha(256, 255);
    std::vector<bool> seen(256, false);
    const size_t n = (size_t)pic->Width * pic->Height;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t k = pic->Bitmap[i], a = pic->Alpha[i];
        if (seen[k] && alpha[k] != a)
            return {};
        seen[k] = true;
        alpha[k] = a;
    }
    return alpha;
}

// The pixels that are not fully opaque.
size_t translucent_pixels(const PICTURE *pic)
{
    const size_t n = (size_t)pic->Width * pic->Height;
    return n - (size_t)std::count(pic->Alpha, pic->Alpha + n, 255);
}

void warn_alpha_dropped(const char *in, const PICTURE *pic, const char *out, const char *keeps)
{
    std::fprintf(stderr, "gfxview: warning: `%s' has %zu pixels that are not fully opaque; `%s' keeps %s: they are "
                 "written opaque\n", in, translucent_pixels(pic), out, keeps);
}

// The colours of a palette file (by its ending), or of a picture's colour
// map, every entry. With `strip`, a true-colour picture of at most 256
// colours gives them in order of first appearance (a strip of swatches).
// `use` says what the colours are for, in the message for a picture that
// has none.
picwrite_bytes all_colours(const char *path, const char *use, bool strip)
{
    const palfile_kind kind = palfile_kind_of(path);
    if (kind != PALFILE_NONE) {
        const in_bytes bytes = read_checked(path);
        std::vector<uint8_t> rgb;
        std::string why;
        if (!palfile_read(kind, bytes.data.get(), bytes.size, &rgb, &why))
            view_fail("`%s': %s", path, why.c_str());
        return rgb;
    }
    pic_ptr pic = load_any(path);
    if (!pic)
        unreadable(path);
    if (pic->Palette && pic->PaletteEntries > 0)
        return picwrite_bytes(pic->Palette[0], pic->Palette[0] + 3 * (size_t)pic->PaletteEntries);
    if (!strip)
        view_fail("`%s' has no colour map %s", path, use);
    picwrite_image img;
    size_t colours = 0;
    if (pic_convert(pic.get(), PICT_24BIT) != 0)
        unreadable(path);
    if (!exact_palette(pic->Bitmap, pic->Width, pic->Height, &img, &colours))
        view_fail("`%s' has no colour map %s, and %zu colours (at most 256 are taken as one)", path, use, colours);
    return img.palette;
}

// `pal`'s colour map, at most its first 256 entries, as red, green, blue.
picwrite_bytes colour_map(const char *pal)
{
    picwrite_bytes map = all_colours(pal, "to map pictures to", false);
    if (map.size() > 3 * 256)
        map.resize(3 * 256);
    return map;
}

// IN's colours written as the palette file OUT's ending names, all of them
// in order (the form allowing), named after OUT.
void write_palette_file(const char *in, const char *out)
{
    const picwrite_bytes rgb = all_colours(in, "to write", true);
    std::string why;
    const std::string name = path_utf8(path_from_utf8(out).stem());
    const std::string file = palfile_write(palfile_kind_of(out), rgb.data(), rgb.size() / 3, name, &why);
    if (file.empty())
        view_fail("couldn't write `%s': %s", out, why.c_str());
    view_write_file(out, file.data(), file.size());
}

// Every pixel of IN as the index of its colour's nearest entry of `map`:
// smallest squared distance, lowest index on ties, as procgfx maps textures.
// Through the library's table, straight from the file, on the threads
// --threads allows; an 8-bit picture's entries are searched once each.
pic_ptr load_nearest(const char *in, const picwrite_bytes &map)
{
    const in_bytes bytes = read_checked(in);
    pic_map_options o;
    pic_map_defaults(&o);
    const pic_map_ptr to(pic_map_new(reinterpret_cast<const pic_rgb_t *>(map.data()), (int)(map.size() / 3), &o));
    if (!to)
        view_fail("couldn't map `%s': out of memory", in);
    return load(in, bytes, to.get(), 0);
}

// ---- Options of a mapping to the palette --------------------------------------


// A whole number of at most 9 digits, nothing else; -1 otherwise.
long parse_count(const char *s, const char **end = nullptr)
{
    long v = 0;
    int digits = 0;
    for (; std::isdigit((unsigned char)*s) && digits < 10; ++s, ++digits)
        v = v * 10 + (*s - '0');
    if (digits == 0 || digits > 9 || (!end && *s != 0))
        return -1;
    if (end)
        *end = s;
    return v;
}

// "0", "1", "0.25", ".5", "1.000": 0 to 1 in 256ths, rounded to the nearest
// (halves up), in integers; -1 for anything else.
int parse_strength(const char *s)
{
    long whole = 0;
    const char *p = s;
    if (std::isdigit((unsigned char)*p)) {
        whole = parse_count(p, &p);
        if (whole < 0)
            return -1;
    } else if (*p != '.') {
        return -1;
    }
    long frac = 0, scale = 1;
    bool beyond = false; // a digit other than 0 past the ninth
    if (*p == '.') {
        ++p;
        if (!std::isdigit((unsigned char)*p) && p - 1 == s)
            return -1; // "." alone
        // Nine digits tell every value of 256ths apart, halves included
        // (k/512 has at most nine); later ones cannot move the rounding.
        for (; std::isdigit((unsigned char)*p); ++p)
            if (scale < 1000000000L) {
                frac = frac * 10 + (*p - '0');
                scale *= 10;
            } else if (*p != '0') {
                beyond = true;
            }
    }
    if (*p != 0 || whole > 1 || (whole == 1 && (frac != 0 || beyond)))
        return -1;
    return (int)((((long long)whole * scale + frac) * PIC_DITHER_FULL * 2 + scale) / (2 * scale));
}

// "0,224-255": entries and ranges, first to last; false for another form.
bool parse_list(const char *s, std::vector<std::pair<int, int>> *ranges)
{
    for (;;) {
        const long first = parse_count(s, &s);
        long last = first;
        if (first < 0)
            return false;
        if (*s == '-') {
            last = parse_count(s + 1, &s);
            if (last < first)
                return false;
        }
        ranges->emplace_back((int)std::min(first, 100000L), (int)std::min(last, 100000L));
        if (*s == 0)
            return true;
        if (*s++ != ',')
            return false;
    }
}

// The options convert takes, each with a value (every one the loop below
// reads must be here).
bool is_option(const std::string &a)
{
    for (const char *o : {"--palette", "--dither", "--dither-strength", "--transparent", "--alpha-threshold",
                          "--exclude", "--threads", "--size", "--slot", "--fit", "--filter", "--gravity", "--pad", "--compare", "--metric"})
        if (a == o)
            return true;
    return false;
}

[[noreturn]] void bad_value(const char *option, const char *value, const char *want)
{
    view_fail("%s `%s': %s; nothing written", option, value, want);
}

struct named {
    const char *name;
    int value;
};
constexpr named kFits[] = {{"contain", VIEW_FIT_CONTAIN}, {"cover", VIEW_FIT_COVER}, {"stretch", VIEW_FIT_STRETCH}};
constexpr named kFilters[] = {{"nearest", VIEW_FILTER_NEAREST},         {"box", VIEW_FILTER_BOX},
                              {"triangle", VIEW_FILTER_TRIANGLE},       {"catmull-rom", VIEW_FILTER_CATMULL_ROM},
                              {"mitchell", VIEW_FILTER_MITCHELL},       {"lanczos", VIEW_FILTER_LANCZOS}};
// Gravity as where the picture sits, in halves: 0 left or top, 2 right or bottom.
struct gravity {
    const char *name;
    int x, y;
};
constexpr gravity kGravities[] = {{"center", 1, 1},    {"north", 1, 0},     {"south", 1, 2},
                                  {"east", 2, 1},      {"west", 0, 1},      {"northeast", 2, 0},
                                  {"northwest", 0, 0}, {"southeast", 2, 2}, {"southwest", 0, 2}};

template <size_t N>
int find_named(const named (&table)[N], const char *v)
{
    for (const named &n : table)
        if (std::strcmp(n.name, v) == 0)
            return n.value;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)std::tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Whether two names are one file: the same file when both are there, else
// the same path made absolute.
bool same_file(const char *a, const char *b)
{
    namespace fs = std::filesystem;
    const fs::path pa = path_from_utf8(a), pb = path_from_utf8(b);
    std::error_code ec, ea, eb;
    if (fs::equivalent(pa, pb, ec))
        return true;
    const fs::path fa = fs::absolute(pa, ea).lexically_normal(), fb = fs::absolute(pb, eb).lexically_normal();
    return !ea && !eb && fa == fb;
}

// The options that fit a picture to a size; false for any other.
bool parse_fit_option(const std::string &a, const char *v, view_convert_args *args)
{
    view_fit_options &f = args->fit;
    if (a == "--size") {
        const char *p = v;
        const long w = parse_count(p, &p);
        const long h = w > 0 && (*p == 'x' || *p == 'X') ? parse_count(p + 1) : -1;
        if (w < 1 || h < 1 || w > 32767 || h > 32767)
            bad_value("--size", v, "not a size WxH of 1 to 32767 a side, such as 128x128");
        // The fitted picture is held as a source would be: within a source's bound.
        if ((int64_t)w * h > kConvertCeiling)
            view_fail("--size `%s': %lld pixels; a conversion makes at most %lld (16384 x 8192); nothing written", v,
                      (long long)w * h, (long long)kConvertCeiling);
        f.w = (int)w;
        f.h = (int)h;
        args->resize = true;
    } else if (a == "--slot") {
        const long n = parse_count(v);
        if (n < 0 || n >= TMAP_NROF)
            bad_value("--slot", v, "not a slot from 0 to 60");
        args->slot = (int)n;
        args->resize = true;
    } else if (a == "--fit") {
        const int k = find_named(kFits, v);
        if (k < 0)
            bad_value("--fit", v, "not a fit (contain, cover, stretch)");
        f.fit = (view_fit)k;
    } else if (a == "--filter") {
        const int k = find_named(kFilters, v);
        if (k < 0)
            bad_value("--filter", v, "not a filter (nearest, box, triangle, catmull-rom, mitchell, lanczos)");
        f.filter = (view_filter)k;
    } else if (a == "--gravity") {
        const auto g = std::find_if(std::begin(kGravities), std::end(kGravities),
                                    [&](const gravity &k) { return std::strcmp(k.name, v) == 0; });
        if (g == std::end(kGravities))
            bad_value("--gravity", v,
                      "not a gravity (center, north, south, east, west, northeast, northwest, southeast, southwest)");
        f.gx = g->x / 2.0;
        f.gy = g->y / 2.0;
    } else if (a == "--pad") {
        const char *p = v + (*v == '#');
        bool ok = std::strlen(p) == 6;
        for (int i = 0; ok && i < 6; ++i)
            ok = hex_value(p[i]) >= 0;
        if (!ok)
            bad_value("--pad", v, "not a colour RRGGBB of hex digits, such as 000000");
        for (int i = 0; i < 3; ++i)
            f.pad[i] = (uint8_t)(hex_value(p[2 * i]) << 4 | hex_value(p[2 * i + 1]));
        args->pad_given = true;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool view_parse_convert(int argc, char **argv, view_convert_args *args)
{
    std::vector<const char *> files;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            files.push_back(argv[i]);
            continue;
        }
        if (!is_option(a)) {
            args->error = "unknown option `" + a + "'";
            return false;
        }
        if (i + 1 >= argc) {
            args->error = "`" + a + "' needs a value";
            return false;
        }
        const char *v = argv[++i];
        if (a == "--threads") {
            const long n = parse_count(v);
            if (n < 0 || n > 256)
                bad_value("--threads", v, "not a count from 0 (all cores) to 256");
            args->threads = (int)n;
            continue;
        }
        if (parse_fit_option(a, v, args))
            continue;
        if (a != "--palette" && !args->needs_palette)
            args->needs_palette = argv[i - 1];
        if (a == "--palette") {
            args->palette = v;
        } else if (a == "--compare") {
            args->compare = v;
        } else if (a == "--metric") {
            const int k = std::strcmp(v, "rgb") == 0         ? PIC_METRIC_RGB
                          : std::strcmp(v, "oklab") == 0     ? PIC_METRIC_OKLAB
                          : std::strcmp(v, "ciede2000") == 0 ? PIC_METRIC_CIEDE2000
                                                             : -1;
            if (k < 0)
                bad_value("--metric", v, "not a metric (rgb, oklab, ciede2000)");
            args->metric = k;
        } else if (a == "--dither") {
            const auto m = std::find_if(std::begin(view_dither_modes), std::end(view_dither_modes),
                                        [&](const view_dither_mode &k) { return std::strcmp(k.name, v) == 0; });
            if (m == std::end(view_dither_modes))
                bad_value("--dither", v,
                          "not a mode (none, floyd-steinberg, sierra, sierra-lite, atkinson, jjn, bayer2, bayer4, "
                          "bayer8, blue-noise)");
            args->dither = m->mode;
        } else if (a == "--dither-strength") {
            args->strength = parse_strength(v);
            if (args->strength < 0)
                bad_value("--dither-strength", v, "not a number from 0 to 1");
        } else if (a == "--transparent") {
            const long n = parse_count(v);
            if (n < 0 || n > 255)
                bad_value("--transparent", v, "not an entry from 0 to 255");
            args->transparent = (int)n;
        } else if (a == "--alpha-threshold") {
            const long n = parse_count(v);
            if (n < 0 || n > 255)
                bad_value("--alpha-threshold", v, "not a number from 0 to 255");
            args->alpha_threshold = (int)n;
        } else if (a == "--exclude") {
            args->exclude.clear();
            if (!parse_list(v, &args->exclude))
                bad_value("--exclude", v, "not a list of entries and ranges such as 0,224-255");
            args->exclude_text = v;
        } else {
            args->error = "unknown option `" + a + "'";
            return false;
        }
    }
    if (files.size() != 2)
        return false;
    args->in = files[0];
    args->out = files[1];
    if (args->compare && (same_file(args->compare, args->in) || same_file(args->compare, args->out)))
        view_fail("--compare `%s' is %s; the page needs a file of its own; nothing written", args->compare,
                  same_file(args->compare, args->in) ? "IN" : "OUT");
    if (args->needs_palette && !args->palette)
        view_fail("%s maps to a palette: give --palette PAL too; nothing written", args->needs_palette);
    if ((args->fit.fit != VIEW_FIT_CONTAIN || args->fit.filter != VIEW_FILTER_LANCZOS || args->fit.gx != 0.5 ||
         args->fit.gy != 0.5 || args->pad_given) &&
        !args->resize)
        view_fail("--fit, --filter, --gravity and --pad fit a picture to a size: give --size WxH or --slot N too; "
                  "nothing written");
    return true;
}

namespace {

// The options' entries checked against the palette's `entries`, as the
// library's options.
pic_dither_options dither_options(const view_convert_args &args, int entries)
{
    // The map's defaults, in the record gfxview carries them in.
    pic_map_options defaults;
    pic_map_defaults(&defaults);
    pic_dither_options o{};
    o.serpentine = defaults.serpentine;
    o.mode = args.dither;
    o.strength = args.strength;
    o.alpha_threshold = args.alpha_threshold;
    if (args.transparent >= entries)
        view_fail("--transparent %d: `%s' has %d entries (0 to %d); nothing written", args.transparent, args.palette,
                  entries, entries - 1);
    o.transparent = args.transparent;
    for (const auto &[first, last] : args.exclude) {
        if (last >= entries)
            view_fail("--exclude `%s': entry %d is outside `%s''s %d entries (0 to %d); nothing written",
                      args.exclude_text, last, args.palette, entries, entries - 1);
        for (int e = first; e <= last; ++e)
            o.excluded[e] = 1;
    }
    int allowed = 0;
    for (int e = 0; e < entries; ++e)
        allowed += !o.excluded[e] && e != o.transparent;
    if (allowed == 0)
        view_fail("--exclude `%s': every entry of `%s' is excluded%s; nothing written",
                  args.exclude_text ? args.exclude_text : "", args.palette,
                  o.transparent >= 0 ? " or the transparent one" : "");
    return o;
}

// IN read with its opacity and dithered to `map` as it is read (an opaque
// true-colour PNG under error diffusion decoded and dithered band by band,
// the two overlapping on two threads), else read whole and dithered.
// The map to the palette the options ask for (the nearest entry, without
// them): stops, naming IN, when it cannot be made.
pic_map_ptr map_for(const view_convert_args &args, const picwrite_bytes &map, const pic_dither_options &o,
                    bool options)
{
    pic_map_options mo;
    pic_map_defaults(&mo);
    if (options) {
        mo.dither = o.mode;
        mo.strength = o.strength;
        mo.serpentine = o.serpentine;
        mo.transparent = o.transparent;
        mo.alpha_threshold = o.alpha_threshold;
        mo.metric = args.metric;
        std::memcpy(mo.excluded, o.excluded, sizeof mo.excluded);
    }
    pic_map_ptr to(pic_map_new(reinterpret_cast<const pic_rgb_t *>(map.data()), (int)(map.size() / 3), &mo));
    if (!to && options)
        view_fail("couldn't map `%s': %s", args.in, pic_last_reason());
    if (!to)
        view_fail("couldn't map `%s': out of memory", args.in);
    return to;
}

pic_ptr load_dithered(const view_convert_args &args, const picwrite_bytes &map, const pic_dither_options &o)
{
    const in_bytes bytes = read_checked(args.in);
    const pic_map_ptr to = map_for(args, map, o, true);
    pic_ptr pic = load(args.in, bytes, to.get(), PIC_KEEP_ALPHA);
    if (!pic)
        unreadable(args.in);
    if (o.transparent >= 0 && !pic->Alpha)
        std::fprintf(stderr, "gfxview: warning: `%s' has no transparent pixels; --transparent %d marks none\n",
                     args.in, o.transparent);
    return pic;
}

} // namespace

bool view_writes(const char *out)
{
    return kind_of(out) != OUT_NONE && kind_of(out) != OUT_PALETTE;
}

void view_write_indexed(const char *out, int w, int h, const uint8_t *pixels, const picwrite_bytes &palette,
                        int transparent, picwrite_png_speed speed)
{
    const out_kind kind = kind_of(out);
    if (kind == OUT_TGA && (w > 65535 || h > 65535))
        view_fail("`%s': a TGA holds at most 65535 pixels a side, not %dx%d; nothing written", out, w, h);
    if (kind == OUT_PPM) { // the entries' colours
        view_write_ppm_mapped(out, w, h, pixels, palette.data());
    } else if (kind == OUT_TGA || kind == OUT_BMP) {
        const int entries = (int)std::min<size_t>(palette.size() / 3, 256);
        const picwrite_bytes file = kind == OUT_TGA ? picwrite_tga_mapped(w, h, pixels, palette.data(), entries)
                                                    : picwrite_bmp_mapped(w, h, pixels, palette.data(), entries);
        view_write_file(out, file.data(), file.size());
    } else if (kind == OUT_QOI) { // the entries' colours, the transparent one clear
        const int channels = transparent >= 0 ? 4 : 3;
        std::vector<uint8_t> px((size_t)w * h * channels);
        for (size_t i = 0; i < (size_t)w * h; ++i) {
            std::memcpy(&px[i * channels], &palette[3 * (size_t)pixels[i]], 3);
            if (channels == 4)
                px[i * 4 + 3] = pixels[i] == transparent ? 0 : 255;
        }
        const picwrite_bytes file = picwrite_qoi(w, h, px.data(), channels);
        view_write_file(out, file.data(), file.size());
    } else if (kind == OUT_ILBM || kind == OUT_PBM) {
        // 8 planes (or bytes), ByteRun1.
        const picwrite_bytes file = picwrite_write_pixels(w, h, pixels, palette.data(), palette.size(),
                                                          {.pbm = kind == OUT_PBM, .compress = true, .transparent = transparent});
        view_write_file(out, file.data(), file.size());
    } else {
        picwrite_image img;
        img.w = w;
        img.h = h;
        img.palette = palette;
        write_indexed_png(out, img, pixels, speed, transparent);
    }
}

namespace {

// The cost line a mapping to a palette prints.
void print_cost(const char *out, const cie_summary &s)
{
    std::printf("%s: %s\n", out, view_cost_text(s).c_str());
}

// The cost line of the mapped picture `pic` against IN's colours, read
// again (at the size IN has: a reading whose width is not the header's is
// left without figures, an empty line).
std::string cost_line_of(const view_convert_args &args, const picwrite_bytes &map, const pic_dither_options &o,
                         const PICTURE *pic)
{
    const in_bytes bytes = read_checked(args.in);
    pic_ptr src = load(args.in, bytes, nullptr, PIC_KEEP_ALPHA);
    if (!src || pic_convert(src.get(), PICT_24BIT) != 0 || src->Width != pic->Width || src->Height != pic->Height)
        return {};
    return view_cost_text(view_mapping_cost(src->Bitmap, src->Alpha, o.alpha_threshold, o.transparent, pic->Bitmap,
                                            (size_t)pic->Width * pic->Height, map));
}

// The size --slot N asks for, given the picture's: 128 x 128 for the
// terrain slots, else within the heap's 256 columns (a wider picture scaled
// to 256 wide, its proportions kept). --size, when given too, must meet it.
void slot_size(const view_convert_args &args, int w, int h, view_fit_options *f)
{
    if (args.slot < 0)
        return;
    const bool asked = f->w > 0;
    if (args.slot <= 14) {
        if (asked && (f->w != 128 || f->h != 128))
            view_fail("--size %dx%d: slot %d is 128x128; nothing written", f->w, f->h, args.slot);
        f->w = f->h = 128;
    } else if (asked) {
        if (f->w > 256)
            view_fail("--size %dx%d: slot %d must fit the heap's 256 columns; nothing written", f->w, f->h,
                      args.slot);
    } else if (w > 256) {
        f->w = 256;
        f->h = std::max(1, (int)(((int64_t)h * 256 + w / 2) / w));
    } else {
        f->w = w;
        f->h = h;
    }
}

// IN fitted to a size, then mapped to the palette as the options say, or
// written in its colours.
void convert_fitted(const view_convert_args &args, const picwrite_bytes &map, const pic_dither_options &o,
                    view_pixels &fitted)
{
    pic_ptr pic = load_any(args.in, PIC_KEEP_ALPHA);
    if (pic && pic_convert(pic.get(), PICT_24BIT) != 0)
        pic.reset();
    if (!pic)
        unreadable(args.in);
    view_pixels src;
    src.w = pic->Width;
    src.h = pic->Height;
    const size_t n = (size_t)src.w * src.h;
    src.rgb.assign(pic->Bitmap, pic->Bitmap + 3 * n);
    if (pic->Alpha)
        src.alpha.assign(pic->Alpha, pic->Alpha + n);
    pic.reset();
    view_fit_options f = args.fit;
    slot_size(args, src.w, src.h, &f);
    const bool pal = args.palette != nullptr;
    f.pad_clear = !args.pad_given && (!pal || o.transparent >= 0);
    if (!view_fit_pixels(src, f, &fitted))
        view_fail("couldn't fit `%s' to %dx%d: out of memory", args.in, f.w, f.h);
    const char *out = args.out;
    const out_kind kind = kind_of(out);
    const size_t m = (size_t)fitted.w * fitted.h;
    if (pal) {
        std::vector<uint8_t> indices(m);
        view_map_pixels(view_map_new(map, o, args.metric), fitted, indices.data(), args.in);
        view_write_indexed(out, fitted.w, fitted.h, indices.data(), map, o.transparent, mapped_speed(o.mode));
        print_cost(out, view_mapping_cost(fitted.rgb.data(), fitted.alpha.empty() ? nullptr : fitted.alpha.data(),
                                          o.alpha_threshold, o.transparent, indices.data(), m, map));
        return;
    }
    const bool alpha = !fitted.alpha.empty();
    if (kind == OUT_ILBM || kind == OUT_PBM) {
        picwrite_image img;
        size_t colours = 0;
        if (!exact_palette(fitted.rgb.data(), fitted.w, fitted.h, &img, &colours))
            view_fail("`%s' fitted has %zu colours; an IFF picture of 8 planes holds at most 256 (--palette PAL maps "
                      "it to the colours of PAL)",
                      args.in, colours);
        view_write_indexed(out, fitted.w, fitted.h, img.pixels.data(), img.palette, -1, PICWRITE_PNG_SMALL);
    } else if (kind == OUT_PNG || kind == OUT_QOI) {
        std::vector<uint8_t> px = fitted.rgb;
        if (alpha) {
            px.resize(4 * m);
            for (size_t i = 0; i < m; ++i) {
                std::memcpy(&px[4 * i], &fitted.rgb[3 * i], 3);
                px[4 * i + 3] = fitted.alpha[i];
            }
        }
        if (kind == OUT_PNG) {
            view_write_png_pixels(out, fitted.w, fitted.h, alpha, px.data(), PICWRITE_PNG_SMALL);
        } else {
            const picwrite_bytes file = picwrite_qoi(fitted.w, fitted.h, px.data(), alpha ? 4 : 3);
            view_write_file(out, file.data(), file.size());
        }
    } else if (kind == OUT_PPM) {
        view_write_ppm(out, fitted.w, fitted.h, fitted.rgb.data());
    } else {
        if (kind == OUT_TGA && (fitted.w > 65535 || fitted.h > 65535))
            view_fail("`%s': a TGA holds at most 65535 pixels a side; nothing written", out);
        const picwrite_bytes file = kind == OUT_TGA ? picwrite_tga(fitted.w, fitted.h, fitted.rgb, true)
                                                    : picwrite_bmp_rgb(fitted.w, fitted.h, fitted.rgb.data());
        view_write_file(out, file.data(), file.size());
    }
}


// ---- A mapping to the palette made as IN is read --------------------------------
//
// IN read once, band by band (pic_reader): each band's indices go to the
// output as they come (a PNG compressed on the threads band by band, a PPM
// row by row; other endings held whole and written at the end), and its
// colours with them to the cost tally, on the same threads.

// The threads that work beside the reading: each tallies the cost figures
// of a band (from a copy of it) or compresses a band of the PNG (through
// view_png_feed_help), whichever is waiting, so that the threads go where
// the work is. At most `window` bands wait for the tally, past which the
// reading's thread tallies one itself (and every band, when no thread could
// be started). The figures do not depend on which thread tallies which band.
struct cost_band {
    std::vector<uint8_t> rgb, alpha, indices;
    size_t n = 0;
    bool opaque = true;
};

struct band_pool {
    view_cost_tally tally;
    std::mutex m;
    std::condition_variable work, room;
    std::deque<cost_band> queue;
    std::vector<cost_band> spare;
    int out = 0;     // bands queued or being tallied
    int helping = 0; // threads compressing a band of `png`
    int window = 1;
    bool stop = false;
    view_png_feed *png = nullptr; // the PNG being written, whose bands the threads also compress
    std::exception_ptr error;     // the first the threads met
    std::vector<std::thread> workers;

    band_pool(const picwrite_bytes &map, int alpha_threshold, int transparent, int helpers)
    {
        view_cost_begin(&tally, map, alpha_threshold, transparent);
        for (int t = 0; t < helpers; ++t) {
            try {
                workers.emplace_back([this] { serve(); });
            } catch (const std::system_error &) {
                break;
            }
        }
        window = 2 * ((int)workers.size() + 1);
    }
    ~band_pool() { halt(); }
    // The threads stopped and joined, bands not begun left.
    void halt()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
            out -= (int)queue.size();
            queue.clear();
        }
        work.notify_all();
        for (std::thread &t : workers)
            t.join();
        workers.clear();
    }
    void failed(std::exception_ptr e)
    {
        std::lock_guard<std::mutex> lock(m);
        if (!error)
            error = e;
    }
    // The PNG whose waiting bands the threads compress too, or none; until
    // none is given again (before it is freed) no thread is left in it.
    void attach(view_png_feed *f)
    {
        std::unique_lock<std::mutex> lock(m);
        png = f;
        room.wait(lock, [&] { return helping == 0 || f; });
    }
    // A band of the PNG may be waiting.
    void poke()
    {
        std::lock_guard<std::mutex> lock(m);
        work.notify_all();
    }
    // Tally b, then give its buffers back. Any thread, without the lock.
    void run(cost_band &b)
    {
        try {
            view_cost_add(&tally, b.rgb.data(), b.opaque ? nullptr : b.alpha.data(), b.indices.data(), b.n);
        } catch (...) {
            failed(std::current_exception());
        }
        std::lock_guard<std::mutex> lock(m);
        --out;
        room.notify_all();
        try {
            spare.push_back(std::move(b));
        } catch (const std::bad_alloc &) {
            // Not kept for reuse.
        }
    }
    void serve()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (stop)
                return;
            if (!queue.empty()) {
                cost_band b = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                run(b);
                lock.lock();
                continue;
            }
            // Looked at under this lock, which the reading takes to poke
            // after a band of the PNG is handed out: no band is missed.
            if (png && view_png_feed_waiting(png)) {
                view_png_feed *f = png;
                ++helping;
                lock.unlock();
                try {
                    view_png_feed_help(f);
                } catch (...) {
                    failed(std::current_exception());
                }
                lock.lock();
                --helping;
                room.notify_all();
                continue;
            }
            work.wait(lock);
        }
    }
    // Until fewer than `limit` bands are out: tally waiting ones here, or
    // wait for the threads'.
    void wait_below(int limit)
    {
        std::unique_lock<std::mutex> lock(m);
        while (out >= limit) {
            if (!queue.empty()) {
                cost_band b = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                run(b);
                lock.lock();
            } else {
                room.wait(lock);
            }
        }
    }
    void add(const pic_band &band)
    {
        cost_band b;
        {
            std::lock_guard<std::mutex> lock(m);
            if (!spare.empty()) {
                b = std::move(spare.back());
                spare.pop_back();
            }
        }
        b.n = (size_t)band.width * band.rows;
        b.rgb.assign(band.rgb, band.rgb + 3 * b.n);
        b.indices.assign(band.indices, band.indices + b.n);
        b.opaque = band.alpha == nullptr;
        if (!b.opaque)
            b.alpha.assign(band.alpha, band.alpha + b.n);
        {
            std::lock_guard<std::mutex> lock(m);
            queue.push_back(std::move(b));
            ++out;
            work.notify_one();
        }
        wait_below(workers.empty() ? 1 : window);
    }
    // Every band tallied: the figures.
    cie_summary end()
    {
        wait_below(1);
        if (error)
            std::rethrow_exception(error);
        return view_cost_end(&tally);
    }
};

struct reader_free {
    void operator()(pic_reader *r) const { pic_reader_free(r); }
};

// IN mapped to the palette as the options say (`options`: dithering, a
// transparent entry, excluded entries or another metric; else the nearest
// entry) and written by OUT's ending as it is read, then the cost line.
void convert_mapped(const view_convert_args &args, const picwrite_bytes &map, const pic_dither_options &o,
                    bool options)
{
    const char *in = args.in, *out = args.out;
    const out_kind kind = kind_of(out);
    const file_ptr file_in = open_checked(in);
    const pic_map_ptr to = map_for(args, map, o, options);
    pic_load_options lo;
    pic_load_defaults(&lo);
    lo.rule = PIC_RULE_LENIENT;
    lo.layout = PIC_LAYOUT_NATIVE;
    lo.flags = options ? PIC_KEEP_ALPHA : 0;
    lo.max_pixels = kConvertCeiling;
    lo.map = to.get();
    // Read in pieces as it is decoded: the file is never held whole.
    pic_source src = stream_source(file_in.get());
    pic_info info;
    std::unique_ptr<pic_reader, reader_free> reader(pic_reader_new(&src, &lo, &info));
    if (!reader) {
        const std::string why = pic_last_reason();
        const int error = pic_last_error();
        src = stream_source(file_in.get());
        if (error == PIC_ERR_TOO_LARGE)
            refuse_too_large(in, &src);
        view_fail("`%s': %s", in, why.c_str());
    }
    // The size the bands have: a picture that keeps its rows' padding (a
    // PBM of odd width) is wider than its header says.
    int w = info.width;
    const int h = info.height;
    const int transparent = options ? o.transparent : -1;
    // Where the indices go: opened once the first band is there, so that a
    // picture that does not decode is told of before its output. The PNG
    // outlives the threads that help compress it (declared first, it goes
    // last).
    out_file *file = nullptr;
    view_png_feed_ptr png;
    std::vector<uint8_t> whole, rgb; // the indices held whole; a PPM's row colours
    // The threads --threads allows besides this one, for the tally and the
    // PNG's bands.
    const int helpers = pic_set_threads(-1) - 1;
    band_pool pool(map, o.alpha_threshold, o.transparent, helpers);
    const auto open = [&] {
        if (kind == OUT_PNG) {
            view_png_picture head;
            head.w = w, head.h = h, head.channels = 1;
            head.palette.assign(map.begin(), map.begin() + 3 * (long)std::min<size_t>(map.size() / 3, 256));
            if (transparent >= 0 && (size_t)transparent < head.palette.size() / 3) {
                head.trns.assign((size_t)transparent + 1, 255);
                head.trns[(size_t)transparent] = 0;
            }
            file = view_open_file(out);
            png = view_png_feed_shared(head, mapped_speed(o.mode), (int)pool.workers.size(),
                                       [&](const picwrite_bytes &piece) { out_write(file, piece.data(), piece.size()); });
            pool.attach(png.get());
        } else if (kind == OUT_PPM) {
            file = view_open_file(out);
            const picwrite_bytes top = picwrite_ppm(w, h, nullptr);
            out_write(file, top.data(), top.size());
        } else {
            whole.reserve((size_t)w * h);
        }
    };
    // Before a failure ends the run: every thread stopped and joined (the
    // reading's, the pool's, the PNG's), nothing of the output kept.
    const auto stop = [&] {
        pool.halt();
        png.reset();
        reader.reset();
    };
    pic_band band;
    int rows = 0, status;
    bool translucent = false;
    while ((status = pic_reader_next(reader.get(), &band)) == 1) {
        if (rows == 0) {
            w = band.width;
            open();
        }
        if (band.width != w || band.y != rows || band.rows > h - rows) {
            status = -1;
            break;
        }
        const size_t n = (size_t)band.width * band.rows;
        if (png) {
            if (!view_png_feed_rows(png.get(), band.indices, band.rows)) {
                stop();
                view_fail("couldn't write `%s': out of memory", out);
            }
            pool.poke();
        } else if (file) {
            rgb.resize(3 * n);
            for (size_t i = 0; i < n; ++i)
                std::memcpy(&rgb[3 * i], &map[3 * (size_t)band.indices[i]], 3);
            out_write(file, rgb.data(), rgb.size());
        } else {
            whole.insert(whole.end(), band.indices, band.indices + n);
        }
        pool.add(band);
        // As the whole picture would have it: opacities only when a pixel
        // is not fully opaque.
        translucent = translucent ||
                      (band.alpha && std::any_of(band.alpha, band.alpha + n, [](uint8_t v) { return v != 255; }));
        rows += band.rows;
    }
    if (status < 0 || rows != h) {
        // Cut or bad input: nothing is written, the old OUT stands.
        const std::string why = status < 0 && *pic_last_reason() ? pic_last_reason() : "its rows end before its height";
        stop();
        view_fail("`%s': %s", in, why.c_str());
    }
    reader.reset();
    if (png && !view_png_feed_end(png.get())) {
        stop();
        view_fail("couldn't write `%s': out of memory", out);
    }
    pool.attach(nullptr);
    png.reset();
    if (file)
        out_close(file);
    else
        view_write_indexed(out, w, h, whole.data(), map, transparent, mapped_speed(o.mode));
    if (o.transparent >= 0 && !translucent)
        std::fprintf(stderr, "gfxview: warning: `%s' has no transparent pixels; --transparent %d marks none\n", in,
                     o.transparent);
    // Every band tallied and the line made before the file goes in place:
    // a tally that runs out of memory fails the run with the old OUT kept,
    // never after OUT was replaced.
    const std::string line = view_cost_text(pool.end());
    view_commit();
    std::printf("%s: %s\n", out, line.c_str());
}

// ---- A true-colour PNG written as PNG as it is read ---------------------------
//
// What the whole picture would make, decided as early as the rows allow: RGBA
// once a pixel is seen that is not fully opaque; RGB once more than 256
// colours are seen in a picture that cannot have such pixels; until then the
// rows are held, and a picture read to its end undecided is written whole
// (indexed when it has at most 256 colours). Only PNG sources of true colour
// or 16-bit grey: an indexed or grey one keeps its own colour map whole.
struct plain_stream {
    const char *out;
    int w = 0, h = 0;
    bool may_be_clear = false; // the header allows pixels not fully opaque
    int channels = 0;          // of the file being written; 0 while undecided
    std::vector<uint8_t> rgb, alpha, px; // rows held while undecided; a band's RGBA
    int held = 0;
    std::unique_ptr<uint64_t[]> seen; // a bit for each colour met
    size_t colours = 0;
    out_file *file = nullptr;
    view_png_feed_ptr png;
    bool failed = false; // a band of the file failed (out of memory)

    // n rows of colours and opacities (null: opaque) to the file being written.
    void feed(const uint8_t *c, const uint8_t *a, int rows)
    {
        const uint8_t *p = c;
        if (channels == 4) {
            const size_t n = (size_t)w * rows;
            px.resize(4 * n);
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(&px[4 * i], c + 3 * i, 3);
                px[4 * i + 3] = a ? a[i] : 255;
            }
            p = px.data();
        }
        failed = failed || !view_png_feed_rows(png.get(), p, rows);
    }
    void begin(int k)
    {
        channels = k;
        view_png_picture head;
        head.w = w, head.h = h, head.channels = k;
        file = view_open_file(out);
        png = view_png_feed_new(head, PICWRITE_PNG_SMALL, pic_set_threads(-1),
                                [this](const picwrite_bytes &piece) { out_write(file, piece.data(), piece.size()); });
        feed(rgb.data(), may_be_clear ? alpha.data() : nullptr, held);
        std::vector<uint8_t>().swap(rgb);
        std::vector<uint8_t>().swap(alpha);
    }
    void take(const pic_band &b)
    {
        if (channels) {
            feed(b.rgb, b.alpha, b.rows);
            return;
        }
        const size_t n = (size_t)w * b.rows;
        rgb.insert(rgb.end(), b.rgb, b.rgb + 3 * n);
        bool clear = false;
        if (may_be_clear) {
            if (b.alpha)
                alpha.insert(alpha.end(), b.alpha, b.alpha + n);
            else
                alpha.resize(alpha.size() + n, 255);
            clear = b.alpha && std::any_of(b.alpha, b.alpha + n, [](uint8_t v) { return v != 255; });
        }
        held += b.rows;
        for (size_t i = 0; i < n && colours <= 256 && !may_be_clear; ++i) {
            const uint32_t key = view_rgb_key(b.rgb + 3 * i);
            const uint64_t bit = (uint64_t)1 << (key & 63);
            colours += (seen[key >> 6] & bit) == 0;
            seen[key >> 6] |= bit;
        }
        if (clear)
            begin(4);
        else if (!may_be_clear && colours > 256)
            begin(3);
    }
};

// IN, a true-colour PNG, converted to the PNG OUT as it is read; false,
// when only its header has been read, for another source.
bool convert_plain_streamed(const char *in, const char *out)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const file_ptr file_in = open_checked(in);
    uint8_t head[8];
    if (std::fread(head, 1, 8, file_in.get()) != 8 || std::memcmp(head, signature, 8) != 0)
        return false;
    pic_source src = stream_source(file_in.get());
    pic_info info;
    if (pic_load_info(&src, &info) != 0 || info.palette_entries != 0 || info.alpha < 0)
        return false;
    src = stream_source(file_in.get());
    pic_load_options lo;
    pic_load_defaults(&lo);
    lo.rule = PIC_RULE_LENIENT;
    lo.layout = PIC_LAYOUT_NATIVE;
    lo.flags = PIC_KEEP_ALPHA;
    lo.max_pixels = kConvertCeiling;
    std::unique_ptr<pic_reader, reader_free> reader(pic_reader_new(&src, &lo, &info));
    if (!reader) {
        const std::string why = pic_last_reason();
        src = stream_source(file_in.get());
        refuse_too_large(in, &src);
        view_fail("`%s': %s", in, why.c_str());
    }
    plain_stream s;
    s.out = out;
    s.w = info.width, s.h = info.height;
    s.may_be_clear = info.alpha == 1;
    if (!s.may_be_clear)
        s.seen.reset(new uint64_t[(size_t)1 << 18]());
    pic_band band;
    int rows = 0, status;
    while ((status = pic_reader_next(reader.get(), &band)) == 1) {
        if (band.width != s.w || band.y != rows || band.rows > s.h - rows) {
            status = -1;
            break;
        }
        s.take(band);
        if (s.failed) {
            s.png.reset();
            reader.reset();
            view_fail("couldn't write `%s': out of memory", out);
        }
        rows += band.rows;
    }
    if (status < 0 || rows != s.h) {
        // Cut or bad input: nothing is written, the old OUT stands. The
        // threads are stopped first.
        const std::string why = status < 0 && *pic_last_reason() ? pic_last_reason() : "its rows end before its height";
        s.png.reset();
        reader.reset();
        view_fail("`%s': %s", in, why.c_str());
    }
    reader.reset();
    if (s.channels) {
        if (!view_png_feed_end(s.png.get())) {
            s.png.reset();
            view_fail("couldn't write `%s': out of memory", out);
        }
        s.png.reset();
        out_close(s.file);
    } else {
        // Read to its end undecided: opaque, written as the whole picture is.
        picwrite_image img;
        if (exact_palette(s.rgb.data(), s.w, s.h, &img, nullptr))
            view_write_indexed(out, s.w, s.h, img.pixels.data(), img.palette, -1, PICWRITE_PNG_SMALL);
        else
            view_write_png_pixels(out, s.w, s.h, false, s.rgb.data(), PICWRITE_PNG_SMALL);
    }
    view_commit();
    return true;
}
} // namespace

int view_convert(const view_convert_args &args)
{
    const char *in = args.in, *out = args.out, *pal = args.palette;
    pic_set_threads(args.threads);
    const out_kind kind = kind_of(out);
    if (kind == OUT_NONE)
        view_fail("`%s': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi; palettes .gpl, "
                  ".pal, .act, .hex); nothing written",
                  out);
    if (kind == OUT_PALETTE) {
        if (pal)
            view_fail("`%s' is a palette file: it takes IN's colours, and %s does not apply; nothing written", out,
                      args.needs_palette ? args.needs_palette : "--palette");
        write_palette_file(in, out);
        view_commit();
        return 0;
    }
    const picwrite_bytes map = pal ? colour_map(pal) : picwrite_bytes();
    if (args.resize) {
        const pic_dither_options o = pal ? dither_options(args, (int)(map.size() / 3)) : pic_dither_options{};
        view_pixels fitted;
        convert_fitted(args, map, o, fitted);
        if (args.compare)
            view_write_compare(args.compare, in, pal, fitted, map, o, args.metric);
        view_commit();
        return 0;
    }
    // Dithering, a transparent entry or excluded entries: the picture read
    // with its opacity and mapped as a whole. Without them, every common
    // picture mapped to the palette's entries as it is read, or as the file
    // holds it (8-bit chunky or true colour), widened to 24-bit only where
    // the output or the colours need it.
    const bool options = args.dither != PIC_DITHER_NONE || args.transparent >= 0 || !args.exclude.empty() ||
                         args.metric != PIC_METRIC_RGB;
    const pic_dither_options dither = pal ? dither_options(args, (int)(map.size() / 3)) : pic_dither_options{};
    if (pal && !args.compare) {
        convert_mapped(args, map, dither, options);
        return 0;
    }
    const int transparent = options ? dither.transparent : -1;
    pic_ptr pic;
    if (pal) {
        pic = options ? load_dithered(args, map, dither) : load_nearest(in, map);
    } else {
        if (kind == OUT_PNG && convert_plain_streamed(in, out))
            return 0;
        pic = load_any(in, PIC_KEEP_ALPHA);
    }
    const bool iff = kind == OUT_ILBM || kind == OUT_PBM;
    // Without a palette the source's opacity is kept where the output can
    // hold it: an indexed PNG's tRNS when each entry has one opacity, an IFF
    // picture's transparent colour when one entry is clear and the others
    // opaque, RGBA PNG otherwise; where it cannot, a warning says so.
    std::vector<uint8_t> alpha = pic && !pal && pic->Alpha && pic_is_indexed(pic.get()) ? entry_alpha(pic.get())
                                                                                           : std::vector<uint8_t>();
    int iff_transparent = transparent;
    if (!alpha.empty() && iff) {
        const auto opaque = std::count(alpha.begin(), alpha.end(), 255);
        const auto clear = std::find(alpha.begin(), alpha.end(), 0);
        if (opaque == 255 && clear != alpha.end())
            iff_transparent = (int)(clear - alpha.begin());
        else
            alpha.clear();
    }
    const bool rgba = pic && !pal && pic->Alpha && alpha.empty() && kind == OUT_PNG;
    if (pic && !pal && (rgba || !((iff || kind == OUT_PNG || kind == OUT_TGA || kind == OUT_BMP) && pic_is_indexed(pic.get()))) &&
        pic_convert(pic.get(), PICT_24BIT) != 0)
        pic.reset();
    if (!pic)
        unreadable(in);
    if (!pal && pic->Alpha && !rgba && (alpha.empty() || kind == OUT_PPM))
        warn_alpha_dropped(in, pic.get(), out,
                           kind == OUT_PPM   ? "no opacity (PPM)"
                           : kind == OUT_TGA ? "no opacity (TGA as written here)"
                           : kind == OUT_BMP ? "no opacity (BMP as written here)"
                           : kind == OUT_QOI ? "no opacity (QOI as written here)"
                                             : "one transparent colour at most (IFF)");
    if (rgba) {
        std::vector<uint8_t> px((size_t)pic->Width * pic->Height * 4);
        for (size_t i = 0; i < px.size() / 4; ++i) {
            std::memcpy(&px[4 * i], pic->Bitmap + 3 * i, 3);
            px[4 * i + 3] = pic->Alpha[i];
        }
        view_write_png_pixels(out, pic->Width, pic->Height, true, px.data(), PICWRITE_PNG_SMALL);
        view_commit();
        return 0;
    }
    // The picture as indices and a colour map: mapped to the palette's, an
    // indexed picture's own, or a true-colour one's colours exactly when
    // there are at most 256.
    picwrite_image img;
    img.w = pic->Width;
    img.h = pic->Height;
    size_t colours = 0;
    bool indexed = pal || pic->Type == PICT_8BIT_CHUNKY;
    if (pal) {
        img.palette = map; // the picture's indices are into it
    } else if (kind == OUT_PPM) {
        view_write_ppm(out, pic->Width, pic->Height, pic->Bitmap);
        view_commit();
        return 0;
    } else if (indexed) {
        // Written from the picture's own indices, not a copy of them.
        img.palette.assign(pic->Palette[0], pic->Palette[0] + 3 * (size_t)pic->PaletteEntries);
    } else {
        // Counted only for the message an IFF picture of too many colours gets.
        indexed = exact_palette(pic->Bitmap, pic->Width, pic->Height, &img, iff ? &colours : nullptr);
    }
    const uint8_t *pixels = img.pixels.empty() ? pic->Bitmap : img.pixels.data();
    if (indexed && !alpha.empty() && kind == OUT_PNG) {
        // Each entry's opacity in tRNS.
        view_png_picture png;
        png.w = img.w, png.h = img.h, png.channels = 1, png.pixels = pixels;
        png.palette = img.palette;
        png.palette.resize(std::min<size_t>(png.palette.size(), 768));
        alpha.resize(png.palette.size() / 3);
        while (!alpha.empty() && alpha.back() == 255)
            alpha.pop_back();
        png.trns = alpha;
        view_write_png_picture(out, png, PICWRITE_PNG_SMALL);
    } else if (indexed) {
        view_write_indexed(out, img.w, img.h, pixels, img.palette, iff_transparent,
                           pal ? mapped_speed(dither.mode) : PICWRITE_PNG_SMALL);
    } else if (iff) {
        view_fail("`%s' has %zu colours; an IFF picture of 8 planes holds at most 256 (--palette PAL maps it "
                  "to the colours of PAL)",
                  in, colours);
    } else if (kind == OUT_TGA || kind == OUT_BMP || kind == OUT_QOI) {
        if (kind == OUT_TGA && (img.w > 65535 || img.h > 65535))
            view_fail("`%s': a TGA holds at most 65535 pixels a side, not %dx%d; nothing written", out, img.w, img.h);
        const picwrite_bytes file =
            kind == OUT_TGA   ? picwrite_tga(img.w, img.h, picwrite_bytes(pic->Bitmap, pic->Bitmap + 3 * (size_t)img.w * img.h), true)
            : kind == OUT_BMP ? picwrite_bmp_rgb(img.w, img.h, pic->Bitmap)
                              : picwrite_qoi(img.w, img.h, pic->Bitmap, 3);
        view_write_file(out, file.data(), file.size());
    } else { // from the picture's own pixels, not a copy of them
        view_write_png_pixels(out, pic->Width, pic->Height, false, pic->Bitmap, PICWRITE_PNG_SMALL);
    }
    if (args.compare) {
        const in_bytes bytes = read_checked(in);
        pic_ptr src = load(in, bytes, nullptr, PIC_KEEP_ALPHA);
        if (!src || pic_convert(src.get(), PICT_24BIT) != 0)
            unreadable(in);
        view_pixels px;
        px.w = src->Width;
        px.h = src->Height;
        px.rgb.assign(src->Bitmap, src->Bitmap + 3 * (size_t)px.w * px.h);
        if (src->Alpha)
            px.alpha.assign(src->Alpha, src->Alpha + (size_t)px.w * px.h);
        view_write_compare(args.compare, in, pal, px, map, dither_options(args, (int)(map.size() / 3)), args.metric);
    }
    // The cost line made before the files go in place, so that a run that
    // fails while making it leaves the old ones.
    const std::string line =
        pal ? cost_line_of(args, map, options ? dither : dither_options(args, (int)(map.size() / 3)), pic.get()) : "";
    view_commit();
    if (!line.empty())
        std::printf("%s: %s\n", out, line.c_str());
    return 0;
}

view_map view_map_new(const picwrite_bytes &map, const pic_dither_options &o, int metric)
{
    pic_map_options m;
    pic_map_defaults(&m);
    m.dither = o.mode;
    m.strength = o.strength;
    m.serpentine = o.serpentine;
    m.transparent = o.transparent;
    m.alpha_threshold = o.alpha_threshold;
    m.metric = metric;
    std::memcpy(m.excluded, o.excluded, sizeof m.excluded);
    view_map made(pic_map_new(reinterpret_cast<const pic_rgb_t *>(map.data()), (int)(map.size() / 3), &m));
    if (!made)
        view_fail("couldn't map to the palette: %s", pic_last_reason());
    return made;
}

void view_map_pixels(const view_map &map, const view_pixels &px, uint8_t *out, const char *in)
{
    struct rows_free {
        void operator()(pic_map_rows *r) const { pic_map_rows_free(r); }
    };
    std::unique_ptr<pic_map_rows, rows_free> rows(pic_map_rows_new(map.get(), px.w));
    if (!rows || pic_map_rows_put(rows.get(), px.rgb.data(), px.alpha.empty() ? nullptr : px.alpha.data(), px.h, out) != 0)
        view_fail("couldn't map `%s': %s", in, pic_last_reason());
}

const view_dither_mode view_dither_modes[10] = {
    {"none", PIC_DITHER_NONE},         {"floyd-steinberg", PIC_DITHER_FLOYD_STEINBERG},
    {"sierra", PIC_DITHER_SIERRA},     {"sierra-lite", PIC_DITHER_SIERRA_LITE},
    {"atkinson", PIC_DITHER_ATKINSON}, {"jjn", PIC_DITHER_JJN},
    {"bayer2", PIC_DITHER_BAYER2},     {"bayer4", PIC_DITHER_BAYER4},
    {"bayer8", PIC_DITHER_BAYER8},     {"blue-noise", PIC_DITHER_BLUE_NOISE},
};
