// Diagnostics on standard error, the single fatal exit, and allocation and
// file wrappers that stop the tool on failure.
//
// Only the tool uses this module; the picture library reports by status codes.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "printfcheck.h"

// Progress on standard output: `text` written and flushed at once. When
// standard output is a terminal, a diagnostic first ends the progress line
// left open, so that it starts a line of its own, and the newline the next
// banner begins with is then dropped. Piped or redirected output keeps its
// bytes exactly.
void progress(const char *text);
// Standard output flushed: false, with errno set, when anything written to
// it so far did not get there (a full disk, a closed pipe, a failed device),
// so that a run whose output was lost can end as a failure.
bool verbose_stdout_ok();

void evprintf(const char *strfmt, va_list va);
void eprintf(const char *strfmt, ...) PRINTF_CHECK(1, 2);
// Where eprintf and evprintf write: standard error, or, while a sink is set,
// the end of that string (gfxview collects procgfx's warnings this way).
// Returns the sink set before; null restores standard error. fatal always
// writes to standard error.
std::string *verbose_set_sink(std::string *sink);
[[noreturn]] void fatal(const char *strfmt, ...) PRINTF_CHECK(1, 2);
[[noreturn]] void vfatal(const char *strfmt, va_list va);
// What fatal writes before its message: "fatal: " unless a companion program
// that shares the tool's modules names itself instead ("gfxview: "), so that
// all of its messages start alike. The text must outlive the run.
void verbose_set_fatal_prefix(const char *prefix);
// The status fatal exits with: 1 unless a companion program's command keeps
// 1 for a result of its own (gfxview diff: "different") and stops with 2.
void verbose_set_fatal_status(int status);

void *xmalloc(unsigned size);
void *xcalloc(unsigned nmemb, unsigned size);
std::FILE *xfopen(const char *path, const char *mode);
int xfclose(std::FILE *stream);

// The file name of a source path without its directories, computed at compile
// time so that messages read "procgfx.cpp" whatever the build directory.
constexpr const char *verbose_basename(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

#define VERBOSE_FILE_ \
    ([] { constexpr const char *b = verbose_basename(__FILE__); return b; }())

// A condition that must hold: "file: line: function: assertion failure: expr".
#define XASSERT(expr)                                                       \
    ((expr) ? (void)0                                                       \
            : fatal("%s: %u: %s: assertion failure: %s", VERBOSE_FILE_,     \
                    (unsigned)__LINE__, __func__, #expr))

// An unconditional stop after an eprintf explanation: "file: line: function: abort!".
#define XABORT() fatal("%s: %u: %s: abort!", VERBOSE_FILE_, (unsigned)__LINE__, __func__)
