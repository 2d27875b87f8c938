// Texture steps: slot names, descriptors and heap placement.
#include "txtr.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datatree.h"
#include "support/infile.h"
#include "support/pathname.h"
#include "support/verbose.h"

#define TMAP_NAME_(name) #name,
const char *const tmap_names[TMAP_NROF] = {TMAP_SLOTS(TMAP_NAME_)};
#undef TMAP_NAME_
static_assert(TMAP_NROF == 61 && TMAP_TERRAIN_LAST == 14, "the game's 61 slots, 0 to 14 terrain");

namespace {

// t(scale * v): the product of the single-precision scale and the integer in
// double precision, truncated toward zero. False when it leaves the int range.
bool scaled(float scale, int32_t v, int32_t *out)
{
    const double p = std::trunc((double)scale * (double)v);
    if (!(p >= (double)INT32_MIN && p <= (double)INT32_MAX))
        return false;
    *out = (int32_t)p;
    return true;
}

// Warnings name the descriptor and line; a null descpath asks for none.
void warn_line(const char *descpath, int lineno, const std::string &line, const char *why)
{
    if (descpath)
        eprintf("warning: `%s': line %d: `%s' ignored: %s\n", descpath, lineno, line.c_str(), why);
}

// A display size below zero (`set` the part the line set) is applied as
// written, and said.
void warn_negative(const char *descpath, int lineno, const std::string &line, const tmap_t *t, int32_t set)
{
    if (set < 0 && descpath)
        eprintf("warning: `%s': line %d: `%s' gives a negative display size (%dx%d)\n", descpath, lineno,
                line.c_str(), t->dim_x, t->dim_y);
}

// Text after a line's numbers is not read (`w 20.5' sets 20, `s 0,5' the
// scale 0); said, since the writer meant more. `rest' is what follows the
// last number scanned.
void warn_trailing(const char *descpath, int lineno, const std::string &line, const char *rest, char command)
{
    while (*rest == ' ' || *rest == '\t' || *rest == '\v' || *rest == '\f' || *rest == '\r')
        ++rest;
    if (!*rest || !descpath)
        return;
    std::string extra = rest;
    extra.erase(extra.find_last_not_of(" \t\v\f\r") + 1);
    const bool comma = command == 's' && extra[0] == ',' && std::isdigit((unsigned char)extra[1]);
    eprintf("warning: `%s': line %d: `%s': the text after its number%s (`%s') is not read%s\n", descpath, lineno,
            line.c_str(), command == 'o' ? "s" : "", extra.c_str(),
            comma ? "; a decimal point is written `.'" : "");
}

// A line whose command letter follows blanks is not a command (the first
// character picks it); said, since it looks like one.
void warn_indented(const char *descpath, int lineno, const std::string &line)
{
    const size_t first = line.find_first_not_of(" \t");
    if (first == 0 || first == std::string::npos || !std::strchr("oswhOSWH", line[first]))
        return;
    warn_line(descpath, lineno, line, "it starts with blanks before its command");
}

void apply_line(tmap_t *t, const std::string &line, const char *descpath, int lineno)
{
    if (line.empty())
        return;
    const char *arg = line.c_str() + 1;
    const char *end;
    int a, b;
    switch (std::tolower((unsigned char)line[0])) {
    case 'o':
        if (scan_int(arg, &a, &end) != SCAN_OK || scan_int(end, &b, &end) != SCAN_OK)
            return warn_line(descpath, lineno, line, "it needs two integers");
        t->offset_x = a;
        t->offset_y = b;
        warn_trailing(descpath, lineno, line, end, 'o');
        break;
    case 'w':
        if (scan_int(arg, &a, &end) != SCAN_OK)
            return warn_line(descpath, lineno, line, "its number does not scan");
        t->dim_x = a;
        t->offset_x = a >> 1;
        warn_trailing(descpath, lineno, line, end, 'w');
        warn_negative(descpath, lineno, line, t, a);
        break;
    case 'h':
        if (scan_int(arg, &a, &end) != SCAN_OK)
            return warn_line(descpath, lineno, line, "its number does not scan");
        t->dim_y = a;
        t->offset_y = a;
        warn_trailing(descpath, lineno, line, end, 'h');
        warn_negative(descpath, lineno, line, t, a);
        break;
    case 's': {
        // Scanned exactly as "%f" scans it: a prefix such as "0x" with no
        // digits after it is no number, where strtof would take the "0".
        float scale;
        int used = 0;
        if (std::sscanf(arg, "%f%n", &scale, &used) != 1)
            return warn_line(descpath, lineno, line, "its number does not scan");
        int32_t dx, dy, ox, oy;
        if (!scaled(scale, t->width, &dx) || !scaled(scale, t->height, &dy) ||
            !scaled(scale, t->offset_x, &ox) || !scaled(scale, t->offset_y, &oy))
            return warn_line(descpath, lineno, line, "the scaled sizes are out of range");
        t->dim_x = dx;
        t->dim_y = dy;
        t->offset_x = ox;
        t->offset_y = oy;
        warn_trailing(descpath, lineno, line, arg + used, 's');
        warn_negative(descpath, lineno, line, t, std::min(dx, dy));
        if ((dx == 0 || dy == 0) && descpath)
            eprintf("warning: `%s': line %d: `%s' gives a display size of 0 (%dx%d)\n", descpath, lineno,
                    line.c_str(), dx, dy);
        break;
    }
    default:
        warn_indented(descpath, lineno, line);
        break; // comments, blank lines and anything else
    }
}

// Descriptors as editors save them: plain bytes, UTF-8 after a byte-order
// mark, or UTF-16 after its mark (either byte order).
enum class desc_encoding { plain, utf8_bom, utf16le, utf16be };

void append_utf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        out->push_back((char)(0xC0 | c >> 6));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | c >> 12));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | c >> 18));
        out->push_back((char)(0x80 | (c >> 12 & 0x3F)));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

// The text after a byte-order mark, as UTF-8, into *out; plain when there is
// none (the bytes are the text). UTF-16's lone surrogates become U+FFFD; an
// odd last byte (a file cut inside a unit) is dropped.
desc_encoding desc_decode(const char *text, size_t len, std::string *out)
{
    const auto *b = reinterpret_cast<const unsigned char *>(text);
    if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        out->assign(text + 3, len - 3);
        return desc_encoding::utf8_bom;
    }
    if (len < 2 || !((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
        return desc_encoding::plain;
    const bool le = b[0] == 0xFF;
    const auto unit = [&](size_t i) { return le ? (uint32_t)(b[i] | b[i + 1] << 8) : (uint32_t)(b[i] << 8 | b[i + 1]); };
    out->clear();
    for (size_t i = 2; i + 1 < len; i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < len && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return le ? desc_encoding::utf16le : desc_encoding::utf16be;
}

// Whether a line of the text (only the first, with `first_only') starts
// with a command letter: the lines a reading of the bytes as they stand
// would have lost.
bool has_command_line(const std::string &text, bool first_only)
{
    for (size_t pos = 0; pos < text.size();) {
        if (std::strchr("oswhOSWH", text[pos]) && text[pos] != '\0')
            return true;
        const size_t nl = text.find('\n', pos);
        if (first_only || nl == std::string::npos)
            return false;
        pos = nl + 1;
    }
    return false;
}

// Said where the mark or the encoding changed what the lines do.
void warn_encoding(const char *descpath, desc_encoding enc, const std::string &text)
{
    if (!descpath)
        return;
    if (enc == desc_encoding::utf8_bom && has_command_line(text, true))
        eprintf("warning: `%s': line 1: its UTF-8 byte-order mark is skipped, so that the line is read as a "
                "command (taken as text it would be ignored)\n",
                descpath);
    if ((enc == desc_encoding::utf16le || enc == desc_encoding::utf16be) && has_command_line(text, false))
        eprintf("warning: `%s' is UTF-16 text (%s, with its byte-order mark); read as that text (taken as bytes "
                "every line would be ignored)\n",
                descpath, enc == desc_encoding::utf16le ? "little-endian" : "big-endian");
}

} // namespace

void txtr_apply_desc(tmap_t *tmap, const char *bytes, size_t size, const char *descpath)
{
    std::string decoded;
    const desc_encoding enc = desc_decode(bytes, size, &decoded);
    const char *text = bytes;
    size_t len = size;
    if (enc != desc_encoding::plain) {
        warn_encoding(descpath, enc, decoded);
        text = decoded.data();
        len = decoded.size();
    }
    int lineno = 0;
    size_t pos = 0;
    while (pos < len) {
        const void *nl = std::memchr(text + pos, '\n', len - pos);
        const size_t stop = nl ? (size_t)(static_cast<const char *>(nl) - text) : len;
        std::string line(text + pos, stop - pos);
        // Like a C string scan, a line ends at an embedded NUL.
        line.resize(std::strlen(line.c_str()));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        apply_line(tmap, line, descpath, ++lineno);
        pos = stop + 1;
    }
}

void txtr_desc_defaults(tmap_t *tmap)
{
    tmap->dim_x = tmap->width;
    tmap->dim_y = tmap->height;
    tmap->offset_x = tmap->dim_x >> 1;
    tmap->offset_y = tmap->dim_y;
}

namespace {

// The descriptor beside a texture (the data tree's rule); false when the
// path names none.
bool desc_path(const char *fname, std::string *descpath)
{
    *descpath = tree_descriptor_for(fname);
    return !descpath->empty();
}

// The whole text of a descriptor; false when there is no such file. Any
// other failure to read it stops the run: a descriptor that is there but
// unreadable (permission, a read error, a directory or a FIFO under its
// name) would otherwise leave the defaults standing without a word.
// Whether an absent file is a symbolic link to nothing.
bool dangling_link(const char *path)
{
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path_from_utf8(path), ec));
}

bool read_desc(const char *path, std::string *text, bool *cut, in_error *why, bool *dangling)
{
    in_bytes bytes;
    if (!in_read_prefix(path, txtr_desc_max, &bytes, cut, why)) {
        *dangling = in_absent(*why) && dangling_link(path);
        return false;
    }
    size_t n = bytes.size;
    // Cut: the lines wholly within the bound.
    if (*cut)
        while (n > 0 && bytes.data.get()[n - 1] != '\n')
            --n;
    text->assign(reinterpret_cast<const char *>(bytes.data.get()), n);
    return true;
}

void warn_dangling(const char *descpath)
{
    eprintf("warning: `%s' is a symbolic link to nothing; taken as no descriptor\n", descpath);
}

void warn_cut(const char *descpath)
{
    eprintf("warning: `%s' is longer than %u bytes; only the lines within them are read\n", descpath,
            (unsigned)txtr_desc_max);
}

bool load_desc(const std::string &descpath, std::string *text, bool *cut, bool *dangling)
{
    in_error why;
    if (!read_desc(descpath.c_str(), text, cut, &why, dangling)) {
        if (in_absent(why))
            return false;
        fatal("couldn't %s `%s': %s", why.call, descpath.c_str(), in_reason(why).c_str());
    }
    return true;
}

} // namespace

void txtr_read_desc(tmap_t *tmap, const char *fname)
{
    txtr_desc_defaults(tmap);
    std::string descpath, text;
    bool cut = false, dangling = false;
    if (!desc_path(fname, &descpath))
        return;
    if (load_desc(descpath, &text, &cut, &dangling)) {
        if (cut)
            warn_cut(descpath.c_str());
        txtr_apply_desc(tmap, text.data(), text.size(), descpath.c_str());
    } else if (dangling) {
        warn_dangling(descpath.c_str());
    }
}

void txtr_warn_translucent(const char *path, int pixels)
{
    eprintf("warning: texture: `%s' has %d pixels that are not fully opaque; their colours are used as stored\n",
            path, pixels);
}

void txtr_warn_replaced(const char *path, const char *earlier, int slot)
{
    eprintf("warning: texture: `%s' replaces `%s' in slot %d (%s)\n", path, earlier, slot, tmap_names[slot]);
}

// A descriptor no texture read: its name before the first dot is no
// texture's. Its lines would otherwise go unnoticed.
void txtr_warn_unused_descriptors(const txtr_desc_cache &cache)
{
    for (const auto &[path, entry] : cache.files)
        if (!entry.applied)
            eprintf("warning: `%s' matches no texture (a descriptor serves the textures named as it is up to "
                    "their first dot)\n",
                    path.c_str());
    for (const std::string &path : cache.miscased)
        eprintf("warning: `%s' is not read: descriptors end in `.nfo', and names here differ in case\n", path.c_str());
}

void txtr_read_desc_cached(tmap_t *tmap, const char *fname, txtr_desc_cache *cache)
{
    txtr_desc_defaults(tmap);
    std::string descpath;
    if (!desc_path(fname, &descpath))
        return;
    auto it = cache->files.find(descpath);
    if (it == cache->files.end()) // names that differ only in case where the file system ignores it
        it = std::find_if(cache->files.begin(), cache->files.end(),
                          [&](const auto &f) { return tree_same_name(f.first, descpath); });
    if (it == cache->files.end())
        return; // not listed: there is no such descriptor
    descpath = it->first; // as listed
    txtr_desc_cache::entry &e = it->second;
    if (!e.read) {
        e.read = true;
        e.opened = load_desc(descpath, &e.text, &e.cut, &e.dangling);
    }
    // Its warnings once, for the first texture it serves.
    if (e.dangling && !e.applied)
        warn_dangling(descpath.c_str());
    if (e.opened && e.cut && !e.applied)
        warn_cut(descpath.c_str());
    if (e.opened)
        txtr_apply_desc(tmap, e.text.data(), e.text.size(), e.applied ? nullptr : descpath.c_str());
    e.applied = true;
}

void txtr_desc_list(txtr_desc_cache *cache, const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (tree_is_descriptor(name))
            cache->files[std::string(tree_heap_dir) + "/" + name];
        else if (tree_is_miscased_descriptor(name))
            cache->miscased.push_back(std::string(tree_heap_dir) + "/" + name);
}

std::vector<std::pair<std::string, in_error>> txtr_desc_read_all(txtr_desc_cache *cache,
                                                                 const std::filesystem::path &root)
{
    std::vector<std::pair<std::string, in_error>> failed;
    for (auto &[path, e] : cache->files) {
        in_error why;
        e.read = true;
        e.opened = read_desc((root.empty() ? path : path_utf8(root / path_from_utf8(path))).c_str(), &e.text, &e.cut, &why,
                             &e.dangling);
        if (!e.opened)
            failed.emplace_back(path, why);
    }
    return failed;
}

namespace {

// The 256 columns of the heap as bits, column x in bit x % 64 of word x / 64.
struct columns {
    uint64_t w[4] = {};

    void set(int32_t from, int32_t to) // columns from .. to - 1, within 0 .. 256
    {
        for (int k = 0; k < 4; ++k) {
            const int32_t lo = std::max(from - 64 * k, 0), hi = std::min(to - 64 * k, 64);
            if (lo < hi)
                w[k] |= (hi - lo == 64 ? ~0ull : ((1ull << (hi - lo)) - 1) << lo);
        }
    }
    // The first column from `from` on whose bit is `value`, or 256.
    int next(int from, bool value) const
    {
        for (int k = from / 64; k < 4; ++k) {
            uint64_t v = value ? w[k] : ~w[k];
            if (k == from / 64)
                v &= ~0ull << (from % 64);
            if (v)
                return 64 * k + std::countr_zero(v);
        }
        return 256;
    }
};

// The first column x at which columns x .. x + width - 1 are all free, or -1:
// free runs in turn, up to the first long enough.
int first_fit(const columns &used, int32_t width)
{
    for (int x = 0;;) {
        x = used.next(x, false);
        if (x + width > 256)
            return -1;
        const int end = used.next(x, true);
        if (end - x >= width)
            return x;
        x = end;
    }
}

} // namespace

// First fit in row-major order. A row's outcome depends only on which placed
// textures cross the band of rows y to y + h - 1: their columns, taken
// together, leave free runs, and the texture goes to the first run of at
// least w columns (which is where the column-by-column search, skipping past
// each texture it meets, would stop). When a row fails, the rows below it fail
// too until a texture leaves the band (one entering only takes columns away),
// so the search goes on at the first row where one has left.
int32_t txtr_pack(txtr_rect *rects, int n)
{
    int32_t maxy = 0;
    // The placed textures' rows and columns, kept apart for a branch-free scan.
    std::vector<int32_t> top((size_t)n), bottom((size_t)n);
    std::vector<columns> cols((size_t)n);
    for (int i = 0; i < n; ++i) {
        txtr_rect &r = rects[i];
        bool found = false;
        for (int32_t y = 0; r.w <= 256 && y <= maxy - r.h;) {
            columns used;
            int32_t next = maxy - r.h + 1;
            for (int j = 0; j < i; ++j) {
                const bool crosses = (int)(top[j] < y + r.h) & (int)(y < bottom[j]);
                const uint64_t take = 0 - (uint64_t)crosses;
                for (int k = 0; k < 4; ++k)
                    used.w[k] |= cols[j].w[k] & take;
                next = std::min(next, crosses ? bottom[j] : next);
            }
            const int x = first_fit(used, r.w);
            if (x >= 0) {
                r.x = x;
                r.y = y;
                found = true;
                break;
            }
            y = next;
        }
        if (!found) {
            r.x = 0;
            r.y = maxy;
            maxy += r.h;
        }
        top[(size_t)i] = r.y;
        bottom[(size_t)i] = r.y + r.h;
        cols[(size_t)i].set(r.x, r.x + r.w);
    }
    return maxy;
}
