// A JSON text written front to back, for report.json and the page.
//
// Strings are written as UTF-8: valid sequences pass through, every byte
// that is not part of one (file names need not be UTF-8) becomes U+FFFD.
// Control characters, quotes and backslashes are escaped, and so are <, >
// and &, so that the text can stand inside an HTML script element as it is.
// Numbers are written in the shortest form that reads back to the same
// double; a non-finite one (JSON has none) is written as null.
//
// The caller nests the calls correctly (a key before each member's value,
// ends matching begins); the writer does not check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct json_writer {
    std::string text; // out: the text so far
    // internals: per open container, whether it has a member yet and whether
    // its members go on one line
    struct level {
        bool any, inline_;
    };
    std::vector<level> open;
    bool after_key = false;
};

// Containers. An inline one keeps its members on one line; others put each
// on a line of its own, indented by two spaces per level.
void json_begin_object(json_writer &w, bool inline_ = false);
void json_end_object(json_writer &w);
void json_begin_array(json_writer &w, bool inline_ = false);
void json_end_array(json_writer &w);
// The name of the next member of the object being written.
void json_key(json_writer &w, std::string_view key);

void json_string(json_writer &w, std::string_view s);
void json_number(json_writer &w, double v);
void json_int(json_writer &w, int64_t v);
void json_bool(json_writer &w, bool v);
void json_null(json_writer &w);

// The escaped string alone, quotes included, as json_string writes it.
std::string json_quote(std::string_view s);
