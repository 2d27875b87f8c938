#include "verbose.h"

#include "syserr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The progress line: whether it is open (text without its newline yet), and
// whether a diagnostic ended it early.
bool g_progress_open = false;
bool g_progress_ended = false;
// The errno of the first write to standard output that failed; 0: none has.
int g_stdout_err = 0;

void flush_stdout()
{
    // Only the first failure is kept, since later ones often just follow from it; EIO stands in
    // when errno is 0, because 0 here means no failure.
    if (std::fflush(stdout) != 0 && g_stdout_err == 0)
        g_stdout_err = errno ? errno : EIO;
}

// Progress text straight to standard output, after anything buffered: a
// write a signal interrupts (EINTR) is made again, where the stream would
// drop its bytes.
void put_progress(const char *text, size_t n)
{
    flush_stdout();
    while (n > 0 && g_stdout_err == 0) {
        // A write may take fewer bytes than asked, so the loop advances by what was taken and
        // tries the rest.
        const auto got = ::write(fileno(stdout), text, (unsigned)n);
        if (got < 0) {
            if (errno != EINTR)
                g_stdout_err = errno;
            // After EINTR this repeats the write; after another error the loop condition sees
            // g_stdout_err and ends.
            continue;
        }
        text += got;
        n -= (size_t)got;
    }
}

void end_progress_line()
{
    if (!g_progress_open)
        return;
    static const bool terminal = isatty(fileno(stdout));
    if (!terminal)
        return;
    put_progress("\n", 1);
    g_progress_open = false;
    g_progress_ended = true;
}

} // namespace

void progress(const char *text)
{
    if (g_progress_ended && text[0] == '\n')
        ++text;
    g_progress_ended = false;
    put_progress(text, std::strlen(text));
    // Empty text leaves the open state as it was.
    if (const size_t n = std::strlen(text))
        g_progress_open = text[n - 1] != '\n';
}

bool verbose_stdout_ok()
{
    flush_stdout();
    // The stream's error flag may come from an earlier write whose errno is long gone, hence the
    // general EIO.
    if (g_stdout_err == 0 && std::ferror(stdout))
        g_stdout_err = EIO;
    errno = g_stdout_err;
    return g_stdout_err == 0;
}

namespace {
std::string *g_sink;
}

std::string *verbose_set_sink(std::string *sink)
{
    std::string *before = g_sink;
    g_sink = sink;
    return before;
}

namespace {

// The formatted text appended to *out.
void append_vformat(std::string *out, const char *strfmt, va_list va)
{
    va_list again;
    va_copy(again, va);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, strfmt, va);
    if (n > 0 && (size_t)n < sizeof small) {
        out->append(small, (size_t)n);
    } else if (n > 0) {
        const size_t at = out->size();
        out->resize(at + (size_t)n + 1);
        std::vsnprintf(out->data() + at, (size_t)n + 1, strfmt, again);
        out->resize(at + (size_t)n);
    }
    va_end(again);
}

// A diagnostic to standard error in one write, after what standard output
// holds so far: the two keep their order where they meet (a terminal, a log
// of both), and a console gets the line whole, its UTF-8 unsplit.
void put_diagnostic(const std::string &text)
{
    end_progress_line();
    flush_stdout();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void evprintf(const char *strfmt, va_list va)
{
    if (!g_sink) {
        std::string text;
        append_vformat(&text, strfmt, va);
        put_diagnostic(text);
        return;
    }
    append_vformat(g_sink, strfmt, va);
}

void eprintf(const char *strfmt, ...)
{
    va_list va;
    va_start(va, strfmt);
    evprintf(strfmt, va);
    va_end(va);
}

namespace {
const char *g_fatal_prefix = "fatal: ";
int g_fatal_status = 1;
} // namespace

void verbose_set_fatal_status(int status)
{
    g_fatal_status = status;
}

void verbose_set_fatal_prefix(const char *prefix)
{
    g_fatal_prefix = prefix;
}

void vfatal(const char *strfmt, va_list va)
{
    std::string text = g_fatal_prefix;
    append_vformat(&text, strfmt, va);
    text += '\n';
    put_diagnostic(text);
    std::exit(g_fatal_status);
}

void fatal(const char *strfmt, ...)
{
    va_list va;
    va_start(va, strfmt);
    vfatal(strfmt, va);
}

void *xmalloc(unsigned size)
{
    void *p = std::malloc(size);
    if (!p)
        fatal("couldn't allocate %u bytes of memory", size);
    return p;
}

void *xcalloc(unsigned nmemb, unsigned size)
{
    void *p = std::calloc(nmemb, size);
    if (!p) {
        // The product is reported in full, never wrapped to 32 bits.
        unsigned long long total = (unsigned long long)nmemb * size;
        fatal("couldn't allocate %llu bytes", total);
    }
    return p;
}

std::FILE *xfopen(const char *path, const char *mode)
{
    std::FILE *f = std::fopen(path, mode);
    if (!f)
        fatal("couldn't open `%s': %s", path,
              sys_file_reason(errno, path, std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')).c_str());
    return f;
}

int xfclose(std::FILE *stream)
{
    // Closing writes out what is still buffered, so a full disk may show only here.
    if (std::fclose(stream) != 0)
        fatal("couldn't close file: %s", std::strerror(errno));
    return 0;
}
