#include "infile.h"

#include "eintr.h"
#include "syserr.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <io.h>
#endif

namespace {

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

// What a name that is not a regular file is, for the message.
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
#ifdef S_ISFIFO
    if (S_ISFIFO(mode))
        return "a FIFO";
#endif
#ifdef S_ISCHR
    if (S_ISCHR(mode))
        return "a character device";
#endif
#ifdef S_ISBLK
    if (S_ISBLK(mode))
        return "a block device";
#endif
#ifdef S_ISSOCK
    if (S_ISSOCK(mode))
        return "a socket";
#endif
    return "not a regular file";
}

bool fail(in_error *why, const char *call, int err)
{
    *why = {call, err, nullptr};
    return false;
}

} // namespace

std::string in_reason(const in_error &e)
{
    if (e.kind)
        return std::string(e.kind) + ", not a regular file";
    return e.cause ? e.cause : std::strerror(e.err);
}

bool in_exists(const char *path, in_error *why)
{
    struct stat st;
    if (eintr_retry([&] { return ::stat(path, &st); }) == 0)
        return true;
    return fail(why, "open", errno);
}

namespace {

// A block for a file's bytes, to be freed with std::free. A large one is
// asked to be held in huge pages where the system offers them (Linux's
// transparent huge pages on advice): a picture's file of tens of MiB is
// otherwise faulted in 4 KiB at a time, which costs about as much as
// reading it.
void *in_alloc(size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = (size_t)2 << 20;
    if (size >= 2 * kHuge) {
        void *p = nullptr;
        if (posix_memalign(&p, kHuge, size) != 0)
            return nullptr;
        madvise(p, size, MADV_HUGEPAGE); // only advice: reading works the same without it
        return p;
    }
#endif
    return std::malloc(size);
}

} // namespace

bool in_read(const char *path, in_bytes *out, in_error *why)
{
    bool more;
    return in_read_prefix(path, SIZE_MAX - 1, out, &more, why);
}

namespace {

// The regular file at path opened for reading, its status in *st; -1 with
// *why filled in.
int open_regular(const char *path, struct stat *st, in_error *why)
{
    // The kind first, so that nothing but a regular file is ever opened (a
    // device's open may have effects of its own).
    if (eintr_retry([&] { return ::stat(path, st); }) != 0)
        return fail(why, "open", errno), -1;
    if (!S_ISREG(st->st_mode)) {
        *why = {"open", 0, kind_of(st->st_mode)};
        return -1;
    }
    // Non-blocking, in case the name was replaced by a FIFO in between; the
    // descriptor's own kind is checked again below.
    const int fd = eintr_retry([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_BINARY); });
    if (fd < 0) {
        const int err = errno;
        fail(why, "open", err);
        why->cause = sys_refusal_cause(err, path, false); // held by another program
        return -1;
    }
    if (eintr_retry([&] { return ::fstat(fd, st); }) != 0) {
        fail(why, "read", errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        *why = {"open", 0, kind_of(st->st_mode)};
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::FILE *in_open(const char *path, in_error *why)
{
    struct stat st;
    const int fd = open_regular(path, &st, why);
    if (fd < 0)
        return nullptr;
    // Reads block again: a regular file never waits, and a stream that
    // failed on EAGAIN would end early.
#if !defined(_WIN32)
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
#ifdef _WIN32
    std::FILE *f = ::_fdopen(fd, "rb");
#else
    std::FILE *f = ::fdopen(fd, "rb");
#endif
    if (!f) {
        fail(why, "open", errno);
        ::close(fd);
    }
    return f;
}

bool in_read_prefix(const char *path, size_t limit, in_bytes *out, bool *more, in_error *why)
{
    *more = false;
    out->data.reset();
    out->size = 0;
    struct stat st;
    const int fd = open_regular(path, &st, why);
    if (fd < 0)
        return false;
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    // The size the file has now, and more if it grows while being read.
    // At most `limit` bytes, and one more to tell whether there are more.
    size_t cap = st.st_size > 0 ? (size_t)std::min<uint64_t>((uint64_t)st.st_size, limit) : 0;
    if ((uint64_t)cap > SIZE_MAX / 2)
        return fail(why, "read", ENOMEM);
    uint8_t *buf = static_cast<uint8_t *>(in_alloc(cap + 1));
    if (!buf)
        return fail(why, "read", ENOMEM);
    out->data.reset(buf);
    size_t size = 0;
    for (;;) {
        if (size > limit) {
            *more = true;
            size = limit;
            break;
        }
        if (size == cap + 1) {
            const size_t grown = std::min(2 * (cap + 1), limit + 1);
            uint8_t *p = static_cast<uint8_t *>(std::realloc(out->data.get(), grown));
            if (!p) {
                out->data.reset();
                return fail(why, "read", ENOMEM);
            }
            out->data.release();
            out->data.reset(p);
            cap = grown - 1;
        }
        const size_t want = cap + 1 - size;
        const auto got = ::read(fd, out->data.get() + size, (unsigned)std::min<size_t>(want, (size_t)1 << 30));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            out->data.reset();
            return fail(why, "read", err);
        }
        if (got == 0)
            break;
        size += (size_t)got;
    }
    out->size = size;
    return true;
}
