/*
 * Compares one whole argument with fixed spellings and keeps no state; printing and exiting stay
 * with the caller.
 */
#include "support/cmdline.h"

#include <cstring>

bool cmdline_is_help(const char *arg)
{
#ifdef _WIN32
    // Windows' spellings, in any case: "/?", "/h", "/help".
    if (std::strcmp(arg, "/?") == 0 || _stricmp(arg, "/h") == 0 || _stricmp(arg, "/help") == 0)
        return true;
#endif
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

bool cmdline_is_version(const char *arg)
{
    // Case counts here: "-V" matches, "-v" does not.
    return std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0;
}
