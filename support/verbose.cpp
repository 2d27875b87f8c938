#include "verbose.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void evprintf(const char *strfmt, va_list va)
{
    std::vfprintf(stderr, strfmt, va);
}

void eprintf(const char *strfmt, ...)
{
    va_list va;
    va_start(va, strfmt);
    evprintf(strfmt, va);
    va_end(va);
}

void fatal(const char *strfmt, ...)
{
    std::fputs("fatal: ", stderr);
    va_list va;
    va_start(va, strfmt);
    evprintf(strfmt, va);
    va_end(va);
    std::fputc('\n', stderr);
    std::exit(1);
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
        fatal("couldn't open `%s': %s", path, std::strerror(errno));
    return f;
}

int xfclose(std::FILE *stream)
{
    if (std::fclose(stream) != 0)
        fatal("couldn't close file: %s", std::strerror(errno));
    return 0;
}
