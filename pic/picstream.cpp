// The byte-stream layer: big-endian stream readers, exact reads, probes,
// skips and the allocation of large blocks. The readers build on these and on
// the reasons below them, and on nothing in the front end.
#include "pic.h"
#include "picreason.h"
#include "picstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

int freadshort(std::FILE *stream, int16_t *dst)
{
    uint8_t b[2];
    if (pic_fread(b, 2, stream) != 2)
        return 1;
    *dst = (int16_t)pic_be16(b);
    return 0;
}

int freadlong(std::FILE *stream, int32_t *dst)
{
    uint8_t b[4];
    if (pic_fread(b, 4, stream) != 4)
        return 1;
    *dst = (int32_t)pic_be32(b);
    return 0;
}

size_t pic_fread(void *buf, size_t n, std::FILE *stream)
{
    size_t got = 0;
    while (got < n) {
        got += std::fread(static_cast<uint8_t *>(buf) + got, 1, n - got, stream);
        if (got == n || !std::ferror(stream) || errno != EINTR)
            break;
        std::clearerr(stream);
    }
    return got;
}

pic_bytes::~pic_bytes()
{
    std::free(data);
}

namespace {

// Bytes left in a regular file from the current position, or -1 when the
// stream's size cannot be known (a pipe, a caller's memory stream).
int64_t bytes_left(std::FILE *stream)
{
    const int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const long pos = std::ftell(stream);
    if (pos < 0 || pos > st.st_size)
        return -1;
    return (int64_t)st.st_size - pos;
}

bool grow(pic_bytes &buf, size_t size)
{
    void *p = std::realloc(buf.data, size ? size : 1);
    if (!p)
        return false;
    buf.data = static_cast<uint8_t *>(p);
    return true;
}

} // namespace

bool pic_read_exact(std::FILE *stream, uint64_t n, pic_bytes &buf)
{
    buf.size = 0;
    if (n > SIZE_MAX / 2)
        return false;
    const int64_t left = bytes_left(stream);
    if (left >= 0) {
        if (n > (uint64_t)left || !grow(buf, (size_t)n))
            return false;
        buf.size = pic_fread(buf.data, (size_t)n, stream);
        return buf.size == n;
    }
    // Unknown size: start at 64 KiB and double, so the block never exceeds
    // twice what arrived.
    size_t step = 1 << 16;
    while (buf.size < n) {
        const size_t want = (size_t)std::min<uint64_t>(n - buf.size, step);
        if (!grow(buf, buf.size + want))
            return false;
        const size_t got = pic_fread(buf.data + buf.size, want, stream);
        buf.size += got;
        if (got != want)
            return false;
        step = std::min<size_t>(step * 2, (size_t)1 << 30);
    }
    return true;
}

bool pic_read_to_end(std::FILE *stream, pic_bytes &buf)
{
    buf.size = 0;
    const int64_t left = bytes_left(stream);
    size_t step = left > 0 ? (size_t)std::min<int64_t>(left, (int64_t)SIZE_MAX / 2) + 1 : (size_t)1 << 16;
    for (;;) {
        if (!grow(buf, buf.size + step))
            return false;
        const size_t got = pic_fread(buf.data + buf.size, step, stream);
        buf.size += got;
        if (got < step)
            return !std::ferror(stream);
        step = std::min<size_t>(buf.size, (size_t)1 << 30);
    }
}

bool pic_read_rest(std::FILE *stream, pic_bytes &buf)
{
    if (pic_read_to_end(stream, buf))
        return true;
    if (std::ferror(stream))
        return pic_fail(PIC_ERR_READ, "%s", std::strerror(errno));
    return pic_fail(PIC_ERR_MEMORY, "out of memory");
}

void *pic_alloc_large(size_t n)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = (size_t)2 << 20;
    if (n >= 2 * kHuge) {
        void *p = nullptr;
        if (posix_memalign(&p, kHuge, n) != 0)
            return nullptr;
        madvise(p, n, MADV_HUGEPAGE); // only advice: the block works the same without it
        return p;
    }
#endif
    return std::malloc(n ? n : 1);
}

size_t pic_peek(std::FILE *stream, void *buf, size_t n)
{
    const long pos = std::ftell(stream);
    if (pos < 0)
        return 0;
    const size_t got = pic_fread(buf, n, stream);
    std::fseek(stream, pos, SEEK_SET);
    return got;
}

bool pic_skip(std::FILE *stream, uint64_t n)
{
    unsigned char tmp[4096];
    while (n > 0) {
        const size_t want = (size_t)std::min<uint64_t>(n, sizeof tmp);
        if (pic_fread(tmp, want, stream) != want)
            return false;
        n -= want;
    }
    return true;
}
