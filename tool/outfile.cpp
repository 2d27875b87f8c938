// Whole-file output. An output is opened as a plain fopen(path, "wb") would
// open it (symbolic links followed, dangling ones included; the same errors),
// and is then written one of two ways:
//
// - Replaced whole: the data goes to a temporary file beside the file the
//   path names, which takes the old file's mode (and, as far as the process
//   may, its owner and group) and is renamed over it once complete. A failed
//   run leaves the previous file exactly as it was.
// - In place, truncated and rewritten, where a replacement would change what
//   a plain open does: a file with other hard links (they would keep the old
//   data), a directory the user may not write (no temporary file can go
//   there, though the file itself is writable), and devices and FIFOs.
//
// Every write is checked either way, and messages name the path as given.
#include "outfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "support/verbose.h"

struct out_file {
    std::string path; // the output, as messages name it
    std::string real; // the file it names, links resolved
    std::string tmp;  // beside `real`; empty when writing in place
    std::FILE *stream;
    std::unique_ptr<char[]> buffer; // the stream's, freed after it is closed
};

namespace {

// As many links as the system follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

[[noreturn]] void out_fail(out_file *f, const char *what)
{
    const int err = errno;
    if (f->stream)
        std::fclose(f->stream);
    if (!f->tmp.empty())
        ::unlink(f->tmp.c_str());
    fatal("couldn't %s `%s': %s", what, f->path.c_str(), std::strerror(err));
}

[[maybe_unused]] std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name the path finally stands for: every symbolic link at its end
// followed, even when the last one points at nothing yet (opening it creates
// that file). False with errno set on a loop or an unreadable link.
bool resolve_links(const std::string &path, std::string *real)
{
#ifdef _WIN32
    // The C runtime opens the name as it stands; so do we.
    *real = path;
    return true;
#else
    std::string name = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *real = name;
            return true;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::string target(st.st_size > 0 ? (size_t)st.st_size + 1 : 256, '\0');
        ssize_t n;
        while ((n = ::readlink(name.c_str(), target.data(), target.size())) >= (ssize_t)target.size())
            target.resize(2 * target.size());
        if (n < 0)
            return false;
        target.resize((size_t)n);
        name = target[0] == '/' ? target : dir_of(name) + target;
    }
#endif
}

// Outputs are written in large pieces: a heap of hundreds of rows goes out in
// a few writes, not one per 4 KiB.
constexpr size_t kBufferSize = (size_t)1 << 16;

out_file *make_out_file(const char *path, std::string real, std::string tmp, std::FILE *stream)
{
    out_file *f = new out_file{path, std::move(real), std::move(tmp), stream, std::unique_ptr<char[]>(new char[kBufferSize])};
    std::setvbuf(stream, f->buffer.get(), _IOFBF, kBufferSize);
    return f;
}

out_file *open_in_place(const char *path, const std::string &real)
{
    std::FILE *stream = std::fopen(path, "wb");
    return stream ? make_out_file(path, real, "", stream) : nullptr;
}

// A new temporary file beside `real`, with the mode (and, where allowed, the
// owner) of the file it will replace, when there is one. Null with errno set.
std::FILE *create_temporary(const std::string &real, const struct stat *old, std::string *tmp)
{
    const std::string base = real + "." + std::to_string(::getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = base + (attempt ? "." + std::to_string(attempt) : "") + ".tmp";
        // 0666 less the umask, as a plain fopen would create a new file.
#ifdef _WIN32
        const int fd = ::_open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
#ifndef _WIN32
        if (old) {
            // Owner and group only as far as the process may give them away;
            // the mode after, since a change of owner clears set-id bits.
            if (::fchown(fd, old->st_uid, old->st_gid) != 0 && ::fchown(fd, (uid_t)-1, old->st_gid) != 0) {
                // Neither is allowed: the file stays the user's, as a new one would.
            }
            if (::fchmod(fd, old->st_mode & 07777) != 0) {
                const int err = errno;
                ::close(fd);
                ::unlink(tmp->c_str());
                errno = err;
                return nullptr;
            }
        }
#else
        (void)old; // a new file's attributes are the directory's, as a replaced one's would be
#endif
        if (std::FILE *stream = ::fdopen(fd, "wb"))
            return stream;
        const int err = errno;
        ::close(fd);
        ::unlink(tmp->c_str());
        errno = err;
        return nullptr;
    }
    errno = EEXIST;
    return nullptr;
}

// Move the finished temporary file over the target. Windows' rename does not
// replace an existing file; its replacing move does, through to the disk.
bool replace_file(const std::string &tmp, const std::string &target)
{
#ifdef _WIN32
    if (MoveFileExA(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD err = GetLastError();
    errno = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? EACCES
            : err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ENOENT
            : err == ERROR_DISK_FULL                                     ? ENOSPC
                                                                         : EIO;
    return false;
#else
    return std::rename(tmp.c_str(), target.c_str()) == 0;
#endif
}

} // namespace

out_file *out_open(const char *path)
{
    std::string real;
    if (!resolve_links(path, &real))
        return nullptr;

    // Refuse what a plain open for writing would refuse, before any data is
    // written: a directory in the way, or a file we may not write.
    struct stat st;
    const bool exists = ::stat(real.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (::access(real.c_str(), W_OK) != 0)
            return nullptr;
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
            return open_in_place(path, real);
    }

    std::string tmp;
    std::FILE *stream = create_temporary(real, exists ? &st : nullptr, &tmp);
    if (stream)
        return make_out_file(path, std::move(real), std::move(tmp), stream);
    // No temporary file in a directory we may not write: a writable file
    // there is still rewritten as a plain open would. (A new file cannot be
    // created there either way, and the open says so.)
    if (errno == EACCES || errno == EPERM)
        return open_in_place(path, real);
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
    if (!f->tmp.empty() && !replace_file(f->tmp, f->real))
        out_fail(f, "open");
    delete f;
}
