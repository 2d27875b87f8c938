// A fault hook for the tests, loaded into a program with LD_PRELOAD: one
// chosen call on one chosen file fails with a chosen errno.
//
//   FAULT_INJECT=CALL:ERRNO:N:PATH
//   FAULT_INJECT_2=CALL:ERRNO:N:PATH   (a second fault, counted apart)
//
// CALL is a libc function (open, openat, tmpfile (an open with O_TMPFILE), read, write, stat, lstat, opendir,
// readdir, rename, renameat, linkat, fchmod, fchown, fsync, posix_fallocate,
// unlink, ftruncate, flock); PATH a substring of the path the call names (for calls
// on a descriptor or directory stream, the path the system gives for it,
// "/dir/#123 (deleted)" for an unnamed temporary), or with a final $ the
// path's end; ERRNO a number; N which matching call fails (1 for the first;
// the others succeed), or 0 for all of them. Only the
// tests build and load it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain C inside: the programs it is loaded into may carry a C++ runtime of
// their own, linked in statically.
struct fault {
    bool read = false, set = false;
    char call[32];
    char path[4096];
    int err;
    long nth, seen;
} g_faults[2];

fault &the_fault(int which)
{
    fault &f = g_faults[which];
    if (f.read)
        return f;
    f.read = true;
    const char *injection = std::getenv(which == 0 ? "FAULT_INJECT" : "FAULT_INJECT_2");
    // CALL:ERRNO:N:PATH, the path last since it may hold colons.
    int consumed = 0;
    if (!injection || std::sscanf(injection, "%31[^:]:%d:%ld:%n", f.call, &f.err, &f.nth, &consumed) != 3 || consumed == 0 ||
        std::strlen(injection + consumed) >= sizeof f.path)
        return f;
    std::strcpy(f.path, injection + consumed);
    f.set = true;
    return f;
}

// Whether this call is the one to fail, for one fault; errno is set when it is.
bool hit_one(fault &f, const char *call, const char *path)
{
    if (!f.set || std::strcmp(f.call, call) != 0 || !path)
        return false;
    // PATH$ matches at the end only.
    const size_t n = std::strlen(f.path), len = std::strlen(path);
    if (n > 0 && f.path[n - 1] == '$') {
        if (len < n - 1 || std::strncmp(path + len - (n - 1), f.path, n - 1) != 0)
            return false;
    } else if (!std::strstr(path, f.path)) {
        return false;
    }
    if (f.nth != 0 && ++f.seen != f.nth)
        return false;
    errno = f.err;
    return true;
}

bool hit(const char *call, const char *path)
{
    return hit_one(the_fault(0), call, path) || hit_one(the_fault(1), call, path);
}

bool hit_fd(const char *call, int fd)
{
    if (!(the_fault(0).set && std::strcmp(the_fault(0).call, call) == 0) &&
        !(the_fault(1).set && std::strcmp(the_fault(1).call, call) == 0))
        return false;
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    return hit(call, buf);
}

template <class F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

#define MODE_ARG                                                     \
    mode_t mode = 0;                                                 \
    if (flags & (O_CREAT | O_TMPFILE)) {                             \
        va_list va;                                                  \
        va_start(va, flags);                                         \
        mode = (mode_t)va_arg(va, int);                              \
        va_end(va);                                                  \
    }

#define IS_TMPFILE ((flags & O_TMPFILE) == O_TMPFILE)

int open(const char *path, int flags, ...)
{
    MODE_ARG
    if (hit("open", path) || (IS_TMPFILE && hit("tmpfile", path)))
        return -1;
    return next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}
int open64(const char *path, int flags, ...)
{
    MODE_ARG
    if (hit("open", path) || (IS_TMPFILE && hit("tmpfile", path)))
        return -1;
    return next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...)
{
    MODE_ARG
    if (hit("openat", path) || hit("open", path) || (IS_TMPFILE && hit("tmpfile", path)))
        return -1;
    return next<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}
int openat64(int dir, const char *path, int flags, ...)
{
    MODE_ARG
    if (hit("openat", path) || hit("open", path) || (IS_TMPFILE && hit("tmpfile", path)))
        return -1;
    return next<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
}
FILE *fopen(const char *path, const char *mode)
{
    if (hit("open", path))
        return nullptr;
    return next<FILE *(*)(const char *, const char *)>("fopen")(path, mode);
}
FILE *fopen64(const char *path, const char *mode)
{
    if (hit("open", path))
        return nullptr;
    return next<FILE *(*)(const char *, const char *)>("fopen64")(path, mode);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (hit_fd("read", fd))
        return -1;
    return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
}
ssize_t write(int fd, const void *buf, size_t n)
{
    if (hit_fd("write", fd))
        return -1;
    return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}
int fsync(int fd)
{
    if (hit_fd("fsync", fd))
        return -1;
    return next<int (*)(int)>("fsync")(fd);
}
int fchmod(int fd, mode_t mode)
{
    if (hit_fd("fchmod", fd))
        return -1;
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}
int fchown(int fd, uid_t uid, gid_t gid)
{
    if (hit_fd("fchown", fd))
        return -1;
    return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}
int ftruncate(int fd, off_t len)
{
    if (hit_fd("ftruncate", fd))
        return -1;
    return next<int (*)(int, off_t)>("ftruncate")(fd, len);
}
int posix_fallocate(int fd, off_t off, off_t len)
{
    if (hit_fd("posix_fallocate", fd))
        return errno; // returns the error, as posix_fallocate does
    return next<int (*)(int, off_t, off_t)>("posix_fallocate")(fd, off, len);
}
int posix_fallocate64(int fd, off_t off, off_t len)
{
    if (hit_fd("posix_fallocate", fd))
        return errno;
    return next<int (*)(int, off_t, off_t)>("posix_fallocate64")(fd, off, len);
}

int stat(const char *path, struct stat *st)
{
    if (hit("stat", path))
        return -1;
    return next<int (*)(const char *, struct stat *)>("stat")(path, st);
}
int stat64(const char *path, struct stat64 *st)
{
    if (hit("stat", path))
        return -1;
    return next<int (*)(const char *, struct stat64 *)>("stat64")(path, st);
}
int lstat(const char *path, struct stat *st)
{
    if (hit("lstat", path))
        return -1;
    return next<int (*)(const char *, struct stat *)>("lstat")(path, st);
}
int lstat64(const char *path, struct stat64 *st)
{
    if (hit("lstat", path))
        return -1;
    return next<int (*)(const char *, struct stat64 *)>("lstat64")(path, st);
}

DIR *opendir(const char *path)
{
    if (hit("opendir", path))
        return nullptr;
    return next<DIR *(*)(const char *)>("opendir")(path);
}
struct dirent *readdir(DIR *d)
{
    if (hit_fd("readdir", dirfd(d)))
        return nullptr;
    return next<struct dirent *(*)(DIR *)>("readdir")(d);
}
struct dirent64 *readdir64(DIR *d)
{
    if (hit_fd("readdir", dirfd(d)))
        return nullptr;
    return next<struct dirent64 *(*)(DIR *)>("readdir64")(d);
}

int rename(const char *from, const char *to)
{
    if (hit("rename", to))
        return -1;
    return next<int (*)(const char *, const char *)>("rename")(from, to);
}
int renameat(int fd1, const char *from, int fd2, const char *to)
{
    if (hit("rename", to))
        return -1;
    return next<int (*)(int, const char *, int, const char *)>("renameat")(fd1, from, fd2, to);
}
int linkat(int fd1, const char *from, int fd2, const char *to, int flags)
{
    if (hit("linkat", to))
        return -1;
    return next<int (*)(int, const char *, int, const char *, int)>("linkat")(fd1, from, fd2, to, flags);
}
int flock(int fd, int op)
{
    if (hit_fd("flock", fd))
        return -1;
    return next<int (*)(int, int)>("flock")(fd, op);
}
int unlink(const char *path)
{
    if (hit("unlink", path))
        return -1;
    return next<int (*)(const char *)>("unlink")(path);
}

} // extern "C"
