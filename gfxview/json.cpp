// JSON text; see json.h.
#include "json.h"

#include <charconv>
#include <cmath>

namespace {

// Starts a value: a separator and line break as its container asks.
void begin_value(json_writer &w)
{
    // The key has already written the separator and indentation for this member, so its value
    // follows on the same line; clearing the flag lets the next member get its own separator.
    if (w.after_key) {
        w.after_key = false;
        return;
    }
    // A value outside any container is the top-level one and gets no separator.
    if (w.open.empty())
        return;
    json_writer::level &l = w.open.back();
    if (l.any)
        w.text += l.inline_ ? ", " : ",";
    l.any = true;
    if (!l.inline_) {
        w.text += '\n';
        // The open container counts itself, so members of the outermost one are indented by 2
        // spaces, those one level deeper by 4.
        w.text.append(2 * w.open.size(), ' ');
    }
}

void begin(json_writer &w, char c, bool inline_)
{
    // Must come before the push: the new container is itself a member of the enclosing one, whose
    // level has to be the one marked.
    begin_value(w);
    w.text += c;
    w.open.push_back({false, inline_});
}

void end(json_writer &w, char c)
{
    // Copied, since the pop destroys the level; a container must be open here.
    const json_writer::level l = w.open.back();
    w.open.pop_back();
    // An empty container closes at once, as {} or []. Otherwise the bracket is indented by the
    // depth left after the pop, level with the line its container began on.
    if (l.any && !l.inline_) {
        w.text += '\n';
        w.text.append(2 * w.open.size(), ' ');
    }
    w.text += c;
}

// Length of the valid UTF-8 sequence at s[i], or 0 if none starts there.
size_t utf8_length(std::string_view s, size_t i)
{
    const auto at = [&](size_t k) { return (unsigned char)s[k]; };
    const unsigned char c = at(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // Lead bytes c0 and c1 could only begin overlong forms, and 80 to bf only continue a sequence.
    if (c >= 0xc2 && c <= 0xdf)
        n = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, 0x82, then 0x20ac.
        cp = cp << 6 | (at(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

} // namespace

void json_begin_object(json_writer &w, bool inline_) { begin(w, '{', inline_); }
void json_end_object(json_writer &w) { end(w, '}'); }
void json_begin_array(json_writer &w, bool inline_) { begin(w, '[', inline_); }
void json_end_array(json_writer &w) { end(w, ']'); }

void json_key(json_writer &w, std::string_view key)
{
    begin_value(w);
    w.text += json_quote(key);
    w.text += ": ";
    w.after_key = true;
}

std::string json_quote(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD
            // Skips only the one bad byte, so a valid character right after it survives.
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
    return out;
}

void json_string(json_writer &w, std::string_view s)
{
    begin_value(w);
    w.text += json_quote(s);
}

void json_number(json_writer &w, double v)
{
    begin_value(w);
    if (!std::isfinite(v)) {
        w.text += "null";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating null, so the end comes from r.ptr.
    w.text.append(buf, r.ptr);
}

void json_int(json_writer &w, int64_t v)
{
    begin_value(w);
    // Written as an integer, not through double, so values beyond 2^53 keep every digit.
    w.text += std::to_string(v);
}

void json_bool(json_writer &w, bool v)
{
    begin_value(w);
    w.text += v ? "true" : "false";
}

void json_null(json_writer &w)
{
    begin_value(w);
    w.text += "null";
}
