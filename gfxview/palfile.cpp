// Palette files: GIMP, JASC, Adobe colour tables and hex lists (palfile.h).
#include "palfile.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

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

// A text file's lines, each without its "\n" or "\r\n"; a UTF-8 byte order
// mark before the first is dropped. A last line without a newline counts.
std::vector<std::string_view> text_lines(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

bool blank(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t')
            return false;
    return true;
}

void skip_space(std::string_view &s)
{
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t'))
        s.remove_prefix(1);
}

// A decimal number from 0 to 255 at the start of s (after blanks), taken
// off it; false for anything else.
bool take_byte(std::string_view &s, uint8_t *v)
{
    skip_space(s);
    int n = 0, digits = 0;
    while (!s.empty() && std::isdigit((unsigned char)s[0])) {
        if (++digits > 3)
            return false;
        n = n * 10 + (s[0] - '0');
        s.remove_prefix(1);
    }
    if (digits == 0 || n > 255)
        return false;
    *v = (uint8_t)n;
    return true;
}

// "R G B" and, when `rest` allows, blanks and anything after it (GIMP's
// colour names, a JASC alpha value). The three bytes go to rgb.
bool take_rgb(std::string_view s, bool rest, std::vector<uint8_t> *rgb)
{
    uint8_t c[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && (s.empty() || (s[0] != ' ' && s[0] != '\t')))
            return false;
        if (!take_byte(s, &c[i]))
            return false;
    }
    if (!s.empty() && s[0] != ' ' && s[0] != '\t')
        return false;
    if (!rest && !blank(s))
        return false;
    rgb->insert(rgb->end(), c, c + 3);
    return true;
}

bool fail(std::string *why, const char *fmt, size_t n = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, n);
    *why = buf;
    return false;
}

bool too_many(const std::vector<uint8_t> &rgb, std::string *why)
{
    if (rgb.size() / 3 <= kPalfileMaxEntries)
        return false;
    fail(why, "more than %zu entries", kPalfileMaxEntries);
    return true;
}

// GIMP: "GIMP Palette", then "Name:" and "Columns:" lines, comments from
// '#', blank lines, and one colour a line: three numbers, then its name.
bool read_gpl(const std::vector<std::string_view> &lines, std::vector<uint8_t> *rgb, std::string *why)
{
    if (lines.empty() || lines[0].substr(0, 12) != "GIMP Palette" || !blank(lines[0].substr(12)))
        return fail(why, "not a GIMP palette (its first line is not \"GIMP Palette\")");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        if (blank(l) || l[0] == '#' || l.substr(0, 5) == "Name:" || l.substr(0, 8) == "Columns:")
            continue;
        if (!take_rgb(l, true, rgb))
            return fail(why, "line %zu is not a colour (red, green and blue from 0 to 255)", i + 1);
        if (too_many(*rgb, why))
            return false;
    }
    return true;
}

// JASC: "JASC-PAL", "0100", the count, then that many lines of three numbers.
bool read_jasc(const std::vector<std::string_view> &lines, std::vector<uint8_t> *rgb, std::string *why)
{
    if (lines.size() < 3 || lines[0] != "JASC-PAL")
        return fail(why, "not a JASC palette (its first line is not \"JASC-PAL\")");
    if (lines[1] != "0100")
        return fail(why, "line 2 is not the version 0100");
    size_t count = 0;
    std::string_view c = lines[2];
    skip_space(c);
    int digits = 0;
    for (; !c.empty() && std::isdigit((unsigned char)c[0]) && digits < 7; c.remove_prefix(1), ++digits)
        count = count * 10 + (size_t)(c[0] - '0');
    if (digits == 0 || !blank(c) || count > kPalfileMaxEntries)
        return fail(why, "line 3 is not a count of entries from 1 to %zu", kPalfileMaxEntries);
    if (lines.size() - 3 < count)
        return fail(why, "it ends after %zu of the entries its count gives", lines.size() - 3);
    for (size_t i = 0; i < count; ++i)
        if (!take_rgb(lines[3 + i], true, rgb))
            return fail(why, "line %zu is not a colour (red, green and blue from 0 to 255)", i + 4);
    for (size_t i = 3 + count; i < lines.size(); ++i)
        if (!blank(lines[i]))
            return fail(why, "line %zu follows the entries its count gives", i + 1);
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)std::tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One colour a line as six hex digits, '#' before them allowed.
bool read_hex(const std::vector<std::string_view> &lines, std::vector<uint8_t> *rgb, std::string *why)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        skip_space(l);
        if (blank(l))
            continue;
        if (l[0] == '#')
            l.remove_prefix(1);
        bool ok = l.size() >= 6 && blank(l.substr(6));
        uint8_t c[3] = {};
        for (int k = 0; ok && k < 6; ++k) {
            const int d = hex_digit(l[k]);
            ok = d >= 0;
            c[k / 2] = (uint8_t)(c[k / 2] << 4 | (d & 15));
        }
        if (!ok)
            return fail(why, "line %zu is not a colour of six hex digits (RRGGBB)", i + 1);
        rgb->insert(rgb->end(), c, c + 3);
        if (too_many(*rgb, why))
            return false;
    }
    return true;
}

// A Microsoft RIFF palette, which shares the ending: "RIFF", its size,
// "PAL ", then a "data" chunk of a version (0x0300), a count and four
// bytes an entry (red, green, blue, flags); other chunks are skipped.
bool read_riff(const uint8_t *d, size_t size, std::vector<uint8_t> *rgb, std::string *why)
{
    auto le32 = [&](size_t at) {
        return (uint32_t)d[at] | (uint32_t)d[at + 1] << 8 | (uint32_t)d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
    };
    for (size_t at = 12; at + 8 <= size;) {
        const uint32_t len = le32(at + 4);
        if (len > size - at - 8)
            return fail(why, "its chunk at byte %zu runs past the end", at);
        if (std::memcmp(d + at, "data", 4) == 0) {
            if (len < 4)
                return fail(why, "its data chunk of %zu bytes holds no count", len);
            const size_t count = (size_t)d[at + 10] | (size_t)d[at + 11] << 8;
            if (4 + 4 * count > len)
                return fail(why, "its data chunk is too short for its %zu entries", count);
            for (size_t i = 0; i < count; ++i)
                rgb->insert(rgb->end(), d + at + 12 + 4 * i, d + at + 15 + 4 * i);
            return true;
        }
        at += 8 + len + (len & 1);
    }
    return fail(why, "a RIFF palette without its data chunk");
}

// Adobe: 256 entries of three bytes, then optionally the number of entries
// used and the transparent one (16 bits each, big-endian; 0xFFFF: none).
bool read_act(const uint8_t *data, size_t size, std::vector<uint8_t> *rgb, std::string *why)
{
    if (size != 768 && size != 772)
        return fail(why, "not an Adobe colour table (%zu bytes; one has 768 or 772)", size);
    size_t count = 256;
    if (size == 772) {
        count = (size_t)data[768] << 8 | data[769];
        if (count < 1 || count > 256)
            return fail(why, "its count of entries, %zu, is not from 1 to 256", count);
    }
    rgb->assign(data, data + 3 * count);
    return true;
}

void append_line(std::string &s, const char *fmt, int a, int b, int c, const char *end)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    s += buf;
    s += end;
}

} // namespace

palfile_kind palfile_kind_of(const std::string &name)
{
    if (ends_with(name, ".gpl"))
        return PALFILE_GPL;
    if (ends_with(name, ".pal"))
        return PALFILE_JASC;
    if (ends_with(name, ".act"))
        return PALFILE_ACT;
    if (ends_with(name, ".hex"))
        return PALFILE_HEX;
    return PALFILE_NONE;
}

const char *palfile_kind_name(palfile_kind kind)
{
    switch (kind) {
    case PALFILE_GPL:
        return "GIMP";
    case PALFILE_JASC:
        return "JASC";
    case PALFILE_ACT:
        return "Adobe colour table";
    case PALFILE_HEX:
        return "hex";
    default:
        return "no";
    }
}

std::string palfile_write(palfile_kind kind, const uint8_t *rgb, size_t entries, const std::string &name,
                          std::string *why)
{
    std::string s;
    if (entries == 0) {
        *why = "a palette file needs at least one entry";
        return s;
    }
    switch (kind) {
    case PALFILE_GPL: {
        // GIMP's own layout: the name, 16 columns for its swatches, a
        // comment line, then "R G B<tab>name" with each number in 3 places.
        std::string clean;
        for (char c : name)
            clean += (c == '\n' || c == '\r') ? ' ' : c;
        s = "GIMP Palette\nName: " + clean + "\nColumns: 16\n#\n";
        for (size_t i = 0; i < entries; ++i) {
            append_line(s, "%3d %3d %3d\t", rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], "");
            s += "Index " + std::to_string(i) + "\n";
        }
        break;
    }
    case PALFILE_JASC:
        s = "JASC-PAL\r\n0100\r\n" + std::to_string(entries) + "\r\n";
        for (size_t i = 0; i < entries; ++i)
            append_line(s, "%d %d %d", rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], "\r\n");
        break;
    case PALFILE_HEX:
        for (size_t i = 0; i < entries; ++i)
            append_line(s, "%02x%02x%02x", rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], "\n");
        break;
    case PALFILE_ACT:
        if (entries > 256) {
            *why = "an Adobe colour table holds at most 256 entries; this palette has " + std::to_string(entries);
            return s;
        }
        // 256 entries fill the table; fewer are counted after it, the rest
        // black, with no transparent entry.
        s.assign(reinterpret_cast<const char *>(rgb), 3 * entries);
        s.resize(768, '\0');
        if (entries < 256) {
            s += (char)(entries >> 8);
            s += (char)(entries & 255);
            s += "\xFF\xFF";
        }
        break;
    default:
        *why = "not a palette file's ending";
        break;
    }
    return s;
}

bool palfile_read(palfile_kind kind, const uint8_t *data, size_t size, std::vector<uint8_t> *rgb, std::string *why)
{
    rgb->clear();
    if (size > kPalfileMaxBytes)
        return fail(why, "%zu bytes; palette files of at most 16 MiB are read", size);
    bool ok = false;
    switch (kind) {
    case PALFILE_GPL:
        ok = read_gpl(text_lines(data, size), rgb, why);
        break;
    case PALFILE_JASC:
        if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "PAL ", 4) == 0)
            ok = read_riff(data, size, rgb, why);
        else
            ok = read_jasc(text_lines(data, size), rgb, why);
        break;
    case PALFILE_HEX:
        ok = read_hex(text_lines(data, size), rgb, why);
        break;
    case PALFILE_ACT:
        ok = read_act(data, size, rgb, why);
        break;
    default:
        return fail(why, "not a palette file's ending");
    }
    if (ok && rgb->empty())
        ok = fail(why, "it holds no colours");
    if (!ok)
        rgb->clear();
    return ok;
}
