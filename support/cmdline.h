// The command-line words every companion program takes alike: help and
// version, in the Unix spellings and, on Windows, "/?", "/h" and "/help" (in
// any case) for the usage.
#pragma once

// --help or -h (and /?, /h, /help on Windows).
bool cmdline_is_help(const char *arg);
// --version or -V.
bool cmdline_is_version(const char *arg);
