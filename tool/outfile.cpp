// Whole-file output through a temporary file beside the target, renamed over
// it once complete. A symbolic link is followed, so the file it names is the
// one replaced and the link stays. A target that is not a regular file (a
// device, a FIFO) cannot be replaced whole and is written directly.
#include "outfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "support/verbose.h"

struct out_file {
    std::string path;   // the target, as messages name it
    std::string real;   // the file to replace: path with links resolved
    std::string tmp;    // beside `real`; empty when writing directly
    std::FILE *stream;
};

namespace {

[[noreturn]] void out_fail(out_file *f, const char *what)
{
    const int err = errno;
    if (f->stream)
        std::fclose(f->stream);
    if (!f->tmp.empty())
        ::unlink(f->tmp.c_str());
    fatal("couldn't %s `%s': %s", what, f->path.c_str(), std::strerror(err));
}

} // namespace

out_file *out_open(const char *path)
{
    // Refuse what a plain open for writing would refuse, before any data is
    // written: a directory in the way, or a file we may not write.
    std::string real = path;
    struct stat st;
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (::access(path, W_OK) != 0)
            return nullptr;
        if (!S_ISREG(st.st_mode)) {
            std::FILE *stream = std::fopen(path, "wb");
            return stream ? new out_file{path, real, "", stream} : nullptr;
        }
        if (char *resolved = ::realpath(path, nullptr)) {
            real = resolved;
            std::free(resolved);
        }
    }
    const std::string base = real + "." + std::to_string(::getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = base + (attempt ? "." + std::to_string(attempt) : "") + ".tmp";
        // 0666 less the umask, as a plain fopen would create it.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        std::FILE *stream = ::fdopen(fd, "wb");
        if (!stream) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = err;
            return nullptr;
        }
        return new out_file{path, real, std::move(tmp), stream};
    }
    errno = EEXIST;
    return nullptr;
}

out_file *out_xopen(const char *path)
{
    out_file *f = out_open(path);
    if (!f)
        fatal("couldn't open `%s': %s", path, std::strerror(errno));
    return f;
}

void out_write(out_file *f, const void *data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, f->stream) != n)
        out_fail(f, "write");
}

void out_write_i32(out_file *f, int32_t v)
{
    const uint32_t u = (uint32_t)v;
    const unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                                (unsigned char)(u >> 24)};
    out_write(f, b, sizeof b);
}

void out_close(out_file *f)
{
    // Buffered data may only fail to reach the disk here.
    if (std::fflush(f->stream) != 0 || std::ferror(f->stream))
        out_fail(f, "write");
    const int rc = std::fclose(f->stream);
    f->stream = nullptr;
    if (rc != 0)
        out_fail(f, "close");
    // A target that cannot be replaced is one that could not be opened.
    if (!f->tmp.empty() && std::rename(f->tmp.c_str(), f->real.c_str()) != 0)
        out_fail(f, "open");
    delete f;
}
