// File names as UTF-8 text on every platform. Programs take names from the
// command line and pass them to the C library as UTF-8 (on Windows the
// manifest in support/windows/ makes that the process code page); a
// std::filesystem::path made from or turned into a narrow string would
// instead go through the C locale there and garble every letter outside
// ASCII. These calls convert between the two as UTF-8; on POSIX systems,
// where names are bytes, they change nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The path named by UTF-8 text.
inline std::filesystem::path path_from_utf8(std::string_view text)
{
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

// The path's text in UTF-8, with its own separators, for the C library's
// calls and for messages.
inline std::string path_utf8(const std::filesystem::path &p)
{
#ifdef _WIN32
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
#else
    return p.string();
#endif
}

// The same with '/' between the path's steps.
inline std::string path_generic_utf8(const std::filesystem::path &p)
{
#ifdef _WIN32
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
#else
    return p.generic_string();
#endif
}
