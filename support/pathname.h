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

#ifdef _WIN32
#include <algorithm>

// Whether a Windows path is verbatim (\\?\C:\..., \\?\UNC\server\share\...):
// the system takes it as it stands, with backslashes alone between its steps.
inline bool path_is_verbatim(std::u8string_view s)
{
    return s.size() >= 4 && s[0] == u8'\\' && s[1] == u8'\\' && s[2] == u8'?' && s[3] == u8'\\';
}

// A Windows path's text with one kind of separator: backslashes in a
// verbatim path, else `slash'. The root stays as it is (a network share's
// \\server\share, where the library's generic form keeps one slash of two).
inline std::string path_text_with(const std::filesystem::path &p, char slash)
{
    const std::u8string s = p.u8string();
    std::string out(s.begin(), s.end());
    if (path_is_verbatim(s))
        std::replace(out.begin(), out.end(), '/', '\\');
    else if (slash == '/')
        std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
#endif

// The path named by UTF-8 text. On Windows a verbatim drive or share path
// (\\?\C:\..., \\?\UNC\server\share\...) is taken in its plain form (C:\...,
// \\server\share\...): the programs join their trees' steps with '/', which a
// verbatim path does not take, and their manifest lets plain paths be long.
inline std::filesystem::path path_from_utf8(std::string_view text)
{
#ifdef _WIN32
    std::u8string s(text.begin(), text.end());
    if (path_is_verbatim(s)) {
        if (s.size() >= 8 && (s.compare(4, 4, u8"UNC\\") == 0 || s.compare(4, 4, u8"unc\\") == 0))
            s = u8"\\\\" + s.substr(8);
        else if (s.size() >= 7 && s[5] == u8':' && s[6] == u8'\\')
            s = s.substr(4);
    }
    return std::filesystem::path(s);
#else
    return std::filesystem::path(text);
#endif
}

// The path's text in UTF-8, with its own separators, for the C library's
// calls and for messages.
inline std::string path_utf8(const std::filesystem::path &p)
{
#ifdef _WIN32
    return path_text_with(p, 0);
#else
    return p.string();
#endif
}

// The same with '/' between the path's steps (backslashes still in a
// verbatim Windows path, which takes no other).
inline std::string path_generic_utf8(const std::filesystem::path &p)
{
#ifdef _WIN32
    return path_text_with(p, '/');
#else
    return p.generic_string();
#endif
}
