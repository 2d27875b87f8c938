// Whole-file outputs put in place together (see outfile.h).
//
// Temporaries. On Linux a replaced output is written to an unnamed file in
// its target's directory (O_TMPFILE), which the system removes with the
// process however it ends; only at the commit does it get a name,
// TARGET.PID.N.tmp, for the few system calls until its rename. Elsewhere (or
// on a file system without unnamed files) it has that name from the start.
// A named temporary whose writer is gone is removed by the next run that
// writes beside it. On POSIX systems the writer holds an exclusive flock on
// its temporary from creation to rename; a file whose lock can be taken has
// no writer. On Windows the name's PID is checked for a running process. A
// run never removes a temporary whose writer is alive, so concurrent runs
// keep their own; their commits take turns (a lock on the first output's
// directory), so each leaves a whole set.
#include "outfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include "verbose.h"

namespace {

enum out_how {
    OUT_REPLACE,  // a temporary, renamed over the target at the commit
    OUT_IN_PLACE, // a regular file rewritten at the commit, its space reserved first
    OUT_DIRECT,   // a device or FIFO, written at the commit
};

} // namespace

struct out_file {
    std::string path; // the output, as messages name it
    std::string real; // the file it names, links resolved
    out_how how = OUT_REPLACE;
    int fd = -1;          // the temporary (replace) or the target (in place, direct)
    bool unnamed = false; // the temporary has no name yet
    std::string tmp;      // the temporary's name, once it has one
    std::vector<uint8_t> data; // replace: bytes not yet written; otherwise all of them
    bool committed = false;
};

namespace {

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

// As many links as the system follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
// A replaced output's data goes to its temporary in pieces of this size.
constexpr size_t kChunk = (size_t)1 << 16;

// The run's outputs, in the order they were opened.
std::vector<out_file *> g_outputs;

#ifdef _WIN32
constexpr const char *kSlashes = "/\\";
#else
constexpr const char *kSlashes = "/";
#endif

std::string dir_of(const std::string &path)
{
    const size_t slash = path.find_last_of(kSlashes);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The directory to open or list for a path's directory.
std::string dir_name(const std::string &path)
{
    std::string dir = dir_of(path);
    if (dir.size() > 1)
        dir.pop_back();
    return dir.empty() ? "." : dir;
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.find_last_of(kSlashes);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Named temporaries of a run that ends before its commit go with it (unnamed
// ones need nothing).
void remove_temporaries()
{
    for (out_file *f : g_outputs)
        if (!f->committed && !f->tmp.empty()) {
#ifdef _WIN32
            if (f->fd >= 0)
                ::_close(f->fd), f->fd = -1;
#endif
            ::unlink(f->tmp.c_str());
        }
    for (out_file *f : g_outputs)
        delete f;
    g_outputs.clear();
}

[[noreturn]] void out_fail(out_file *f, const char *what)
{
    fatal("couldn't %s `%s': %s", what, f->path.c_str(), std::strerror(errno));
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const auto got = ::write(fd, p, (unsigned)std::min<size_t>(n, (size_t)1 << 30));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        n -= (size_t)got;
    }
    return true;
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

// Whether a name is one of this module's temporaries for `base`:
// BASE.PID.N.tmp. Gives the PID.
bool temporary_of(const std::string &name, const std::string &base, unsigned long *pid)
{
    if (name.size() <= base.size() + 5 || name.compare(0, base.size() + 1, base + ".") != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    const std::string mid = name.substr(base.size() + 1, name.size() - base.size() - 5);
    const size_t dot = mid.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == mid.size() ||
        mid.find_first_not_of("0123456789.") != std::string::npos || mid.find('.', dot + 1) != std::string::npos)
        return false;
    *pid = std::strtoul(mid.c_str(), nullptr, 10);
    return true;
}

// Remove the temporaries that runs now gone left beside `real`. Best effort:
// a directory that cannot be listed just keeps them.
void remove_stale_temporaries(const std::string &real)
{
    namespace fs = std::filesystem;
    const std::string dir = dir_of(real), base = base_of(real);
    std::error_code ec;
    fs::directory_iterator it(dir_name(real), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name;
        try {
            name = it->path().filename().string();
        } catch (const std::exception &) {
            continue;
        }
        unsigned long pid;
        if (!temporary_of(name, base, &pid))
            continue;
        const std::string tmp = dir + name;
#ifdef _WIN32
        if (pid == (unsigned long)::GetCurrentProcessId())
            continue;
        // No such process is ERROR_INVALID_PARAMETER; one we may not open
        // (another user's) counts as alive.
        HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
        const bool alive = h ? ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT : ::GetLastError() != ERROR_INVALID_PARAMETER;
        if (h)
            ::CloseHandle(h);
        if (!alive)
            ::_unlink(tmp.c_str());
#else
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        // Still the same file under that name once its lock is ours: its
        // writer is gone (a live writer holds the lock until its rename).
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(tmp.c_str());
        ::close(fd);
#endif
    }
}

// A name for a temporary beside `real`, unused so far by this process.
std::string temporary_name(const std::string &real)
{
    static unsigned serial = 0;
#ifdef _WIN32
    const unsigned long pid = (unsigned long)::GetCurrentProcessId();
#else
    const unsigned long pid = (unsigned long)::getpid();
#endif
    return real + "." + std::to_string(pid) + "." + std::to_string(serial++) + ".tmp";
}

// A named temporary beside `real`, created new and (POSIX) locked. -1 with
// errno set.
int create_named(const std::string &real, std::string *tmp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = temporary_name(real);
        // 0666 less the umask, as a plain fopen would create a new file.
#ifdef _WIN32
        const int fd = ::_open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
#ifndef _WIN32
        // Another run may have taken it for a dead run's before the lock was
        // ours: then it is gone, and another name is tried.
        struct stat held, named;
        if (::flock(fd, LOCK_EX) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp->c_str());
            errno = err;
            return -1;
        }
        if (::fstat(fd, &held) != 0 || ::lstat(tmp->c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
#endif
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// The temporary for a replaced output: unnamed where the system has them.
// -1 with errno set.
int create_temporary(out_file *f)
{
#ifdef O_TMPFILE
    const int fd = ::open(dir_name(f->real).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::flock(fd, LOCK_EX); // so that its name, once it has one, reads as taken
        f->unnamed = true;
        return fd;
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
#endif
    return create_named(f->real, &f->tmp);
}

#ifndef _WIN32
void discard_temporary(out_file *f)
{
    ::close(f->fd);
    f->fd = -1;
    if (!f->tmp.empty())
        ::unlink(f->tmp.c_str());
    f->tmp.clear();
    f->unnamed = false;
}
#endif

#ifndef _WIN32
enum keep_result { KEPT, OWNER_LOST, KEEP_FAILED };
// Give the temporary the old file's owner, group and mode. OWNER_LOST when
// the process may not give the owner or group away (the output is then
// rewritten in place); KEEP_FAILED, with errno set, when anything else fails.
keep_result keep_attributes(int fd, const struct stat &old)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno == EPERM ? OWNER_LOST : KEEP_FAILED;
    // The mode after the owner, since a change of owner clears set-id bits.
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? KEPT : KEEP_FAILED;
}
#endif

// Open the output: decide how it is written and make its temporary or open
// its target. False with errno set.
bool open_output(out_file *f)
{
    if (!resolve_links(f->path, &f->real))
        return false;
    // Refuse what a plain open for writing would refuse, before any data is
    // written: a directory in the way, or a file we may not write.
    struct stat st;
    const bool exists = ::stat(f->real.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (::access(f->real.c_str(), W_OK) != 0)
            return false;
        if (!S_ISREG(st.st_mode)) {
            f->how = OUT_DIRECT;
            f->fd = ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY);
            return f->fd >= 0;
        }
    }
    remove_stale_temporaries(f->real);
#ifndef _WIN32
    if (exists) {
        // A directory we may not write takes no temporary (nor a rename);
        // the file itself is writable, so it is rewritten as a plain open
        // would.
        if (::faccessat(AT_FDCWD, dir_name(f->real).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            if (errno != EACCES)
                return false;
            f->how = OUT_IN_PLACE;
        }
    }
#endif
    if (f->how == OUT_REPLACE) {
        f->fd = create_temporary(f);
        if (f->fd < 0)
            return false;
#ifndef _WIN32
        const keep_result kept = exists ? keep_attributes(f->fd, st) : KEPT;
        if (kept != KEPT) {
            const int err = errno;
            discard_temporary(f);
            if (kept == KEEP_FAILED) {
                errno = err;
                return false;
            }
            f->how = OUT_IN_PLACE; // a replacement would lose the owner or group
        }
#endif
    }
    if (f->how == OUT_IN_PLACE) {
        // Opened now, so that a refusal shows at once; changed only at the commit.
        f->fd = ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY);
        return f->fd >= 0;
    }
    return true;
}

// Write out what a replaced output holds; the rest stays for later.
void flush_replaced(out_file *f)
{
    if (!write_all(f->fd, f->data.data(), f->data.size()))
        out_fail(f, "write");
    f->data.clear();
}

// Give an unnamed temporary its name beside the target. -1 with errno set.
int link_temporary(out_file *f)
{
#if defined(O_TMPFILE) && !defined(_WIN32)
    f->tmp = temporary_name(f->real);
    // Through /proc where it is mounted: linking a descriptor itself takes a
    // privilege.
    const std::string proc = "/proc/self/fd/" + std::to_string(f->fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f->tmp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ((errno == ENOENT || errno == ENOTDIR) &&
         ::linkat(f->fd, "", AT_FDCWD, f->tmp.c_str(), AT_EMPTY_PATH) == 0)) {
        f->unnamed = false;
        return 0;
    }
    f->tmp.clear();
    return -1;
#else
    (void)f;
    errno = ENOSYS;
    return -1;
#endif
}

// Move the finished temporary over the target. Windows' rename does not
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

// Commits of concurrent runs take turns: an exclusive lock on the directory
// of the first output, held to the end of the commit.
struct commit_lock {
    int fd = -1;
    explicit commit_lock(const std::string &real)
    {
#ifndef _WIN32
        fd = ::open(dir_name(real).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
#else
        (void)real;
#endif
    }
    ~commit_lock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

out_file *out_open(const char *path)
{
    static const bool cleanup_registered = std::atexit(remove_temporaries) == 0;
    (void)cleanup_registered;
    out_file *f = new out_file;
    f->path = path;
    if (!open_output(f)) {
        const int err = errno;
        delete f;
        errno = err;
        return nullptr;
    }
    g_outputs.push_back(f);
    return f;
}

namespace {

// The directory part of an output's path, when that directory does not exist.
bool missing_directory(const char *path, int err, std::string *dir)
{
    if (err != ENOENT)
        return false;
    *dir = dir_name(path);
    struct stat st;
    return ::stat(dir->c_str(), &st) != 0;
}

// The reason given for an output whose directory is missing.
std::string missing_directory_text(const std::string &dir)
{
    return "the directory `" + dir + "' does not exist (procgfx creates none)";
}

} // namespace

std::string out_open_reason(const char *path, int err)
{
    std::string dir;
    if (missing_directory(path, err, &dir))
        return missing_directory_text(dir);
    return std::strerror(err);
}

out_file *out_xopen(const char *path)
{
    out_file *f = out_open(path);
    if (!f) {
        const int err = errno;
        std::string dir;
        if (missing_directory(path, err, &dir))
            eprintf("output: %s; ", missing_directory_text(dir).c_str());
        fatal("couldn't open `%s': %s", path, std::strerror(err));
    }
    return f;
}

void out_write(out_file *f, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    f->data.insert(f->data.end(), p, p + n);
    if (f->how == OUT_REPLACE && f->data.size() >= kChunk)
        flush_replaced(f);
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
    if (f->how == OUT_REPLACE) {
        flush_replaced(f);
        f->data.shrink_to_fit();
#ifdef _WIN32
        // Windows moves a file only once it is closed.
        if (::_close(f->fd) != 0)
            out_fail(f, "close");
        f->fd = -1;
#endif
    }
}

void out_commit()
{
    if (g_outputs.empty())
        return;
    const commit_lock lock(g_outputs.front()->real);
#ifndef _WIN32
    // Room for every file rewritten in place, before anything changes.
    for (out_file *f : g_outputs) {
        struct stat st;
        if (f->how == OUT_IN_PLACE && !f->data.empty() && ::fstat(f->fd, &st) == 0 &&
            (uint64_t)st.st_size < f->data.size()) {
            const int err = ::posix_fallocate(f->fd, 0, (off_t)f->data.size());
            // A file system that cannot reserve space says so; its disk may
            // still fill while the file is written.
            if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
                errno = err;
                out_fail(f, "write");
            }
        }
    }
#endif
    // Every temporary named beside its target: what can fail for want of
    // room fails here, while every target is as it was.
    for (out_file *f : g_outputs)
        if (f->how == OUT_REPLACE && f->unnamed && link_temporary(f) != 0)
            out_fail(f, "replace");
    // The data written in place and directly.
    for (out_file *f : g_outputs) {
        if (f->how == OUT_REPLACE)
            continue;
        if (f->how == OUT_IN_PLACE && ::lseek(f->fd, 0, SEEK_SET) != 0)
            out_fail(f, "write");
        if (!write_all(f->fd, f->data.data(), f->data.size()))
            out_fail(f, "write");
        if (f->how == OUT_IN_PLACE && ::ftruncate(f->fd, (off_t)f->data.size()) != 0)
            out_fail(f, "write");
        const int rc = ::close(f->fd);
        f->fd = -1;
        if (rc != 0)
            out_fail(f, "close");
        f->committed = true;
    }
    // The replacements, one rename each.
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (!replace_file(f->tmp, f->real))
            out_fail(f, "replace");
        f->committed = true;
        if (f->fd >= 0)
            ::close(f->fd);
        f->fd = -1;
    }
    for (out_file *f : g_outputs)
        delete f;
    g_outputs.clear();
}
