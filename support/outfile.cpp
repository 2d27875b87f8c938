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
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "eintr.h"
#include "infile.h"
#include "verbose.h"
#include "pathname.h"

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
    // The commit's own state, for taking it back when a later step fails.
    bool existed = false;      // replace: a file stood under the target's name when it was opened
    std::string backup;        // replace: the old file's second name while the set goes in place
    bool renamed = false;      // replace: the new file is in place
    std::vector<uint8_t> old;  // in place: the old contents
    bool written = false;      // in place, direct: the file has been changed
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

int remove_file(const std::string &path);
bool file_exists(const std::string &path);

#ifdef _WIN32
constexpr const char *kSlashes = "/\\";
#else
constexpr const char *kSlashes = "/";
#endif

#ifdef _WIN32
// The errno for a Windows error: a file held open by another program (as a
// running game holds its data) is a permission denied.
int errno_of(DWORD err)
{
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ? EACCES
           : err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND                               ? ENOENT
           : err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL                                  ? ENOSPC
           : err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS                                  ? EEXIST
           : err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION                              ? EOPNOTSUPP
                                                                                                      : EIO;
}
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
            remove_file(f->tmp);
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
        if (eintr_retry([&] { return ::lstat(name.c_str(), &st); }) != 0 || !S_ISLNK(st.st_mode)) {
            *real = name;
            return true;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::string target(st.st_size > 0 ? (size_t)st.st_size + 1 : 256, '\0');
        ssize_t n;
        while ((n = eintr_retry([&] { return ::readlink(name.c_str(), target.data(), target.size()); })) >=
               (ssize_t)target.size())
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
    fs::directory_iterator it(path_from_utf8(dir_name(real)), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name;
        try {
            name = path_utf8(it->path().filename());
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
        HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
        bool alive = h ? ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT : ::GetLastError() != ERROR_INVALID_PARAMETER;
        // A process that started after the temporary was made has only been
        // given a dead writer's PID again.
        FILETIME started, ended, kernel, user;
        WIN32_FILE_ATTRIBUTE_DATA file;
        if (h && alive && ::GetProcessTimes(h, &started, &ended, &kernel, &user) &&
            ::GetFileAttributesExA(tmp.c_str(), GetFileExInfoStandard, &file) &&
            ::CompareFileTime(&started, &file.ftCreationTime) > 0)
            alive = false;
        if (h)
            ::CloseHandle(h);
        if (!alive)
            ::_unlink(tmp.c_str());
#else
        const int fd = eintr_retry([&] { return ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
        if (fd < 0)
            continue;
        struct stat held, named;
        // Still the same file under that name once its lock is ours: its
        // writer is gone (a live writer holds the lock until its rename).
        if (eintr_retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
            eintr_retry([&] { return ::fstat(fd, &held); }) == 0 &&
            eintr_retry([&] { return ::lstat(tmp.c_str(), &named); }) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            remove_file(tmp);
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
        const int fd = eintr_retry([&] { return ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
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
        if (eintr_retry([&] { return ::flock(fd, LOCK_EX); }) != 0) {
            const int err = errno;
            ::close(fd);
            remove_file(*tmp);
            errno = err;
            return -1;
        }
        if (eintr_retry([&] { return ::fstat(fd, &held); }) != 0 ||
            eintr_retry([&] { return ::lstat(tmp->c_str(), &named); }) != 0 || held.st_dev != named.st_dev ||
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
    const int fd = eintr_retry([&] { return ::open(dir_name(f->real).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd >= 0) {
        eintr_retry([&] { return ::flock(fd, LOCK_EX); }); // so that its name, once it has one, reads as taken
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
        remove_file(f->tmp);
    f->tmp.clear();
    f->unnamed = false;
}
#endif

#ifndef _WIN32
enum keep_result { KEPT, OWNER_LOST, KEEP_FAILED };
// Give the temporary the old file's owner, group and mode. OWNER_LOST when
// the process may not give the owner or group away (the output is then
// rewritten in place); KEEP_FAILED, with errno set, when anything else fails.
#ifdef __linux__
// The old file's extended attributes onto the temporary, where the process
// may set them: a name it may not set (a security or trusted one, unless
// root) or a file system without them is passed over.
void keep_xattrs(int fd, const std::string &old)
{
    std::string names(256, '\0');
    ssize_t n;
    while ((n = eintr_retry([&] { return ::listxattr(old.c_str(), names.data(), names.size()); })) < 0 && errno == ERANGE)
        names.resize(2 * names.size());
    if (n <= 0)
        return;
    names.resize((size_t)n);
    std::string value;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        const ssize_t len = eintr_retry([&] { return ::getxattr(old.c_str(), name, nullptr, 0); });
        if (len < 0)
            continue;
        value.resize((size_t)len);
        const ssize_t got = eintr_retry([&] { return ::getxattr(old.c_str(), name, value.data(), value.size()); });
        if (got >= 0)
            eintr_retry([&] { return ::fsetxattr(fd, name, value.data(), (size_t)got, 0); });
    }
}
#endif

keep_result keep_attributes(int fd, const struct stat &old)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        eintr_retry([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0)
        return errno == EPERM ? OWNER_LOST : KEEP_FAILED;
    // The mode after the owner, since a change of owner clears set-id bits.
    return eintr_retry([&] { return ::fchmod(fd, old.st_mode & 07777); }) == 0 ? KEPT : KEEP_FAILED;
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
    const bool exists = eintr_retry([&] { return ::stat(f->real.c_str(), &st); }) == 0;
    if (!exists && errno != ENOENT)
        return false;
    f->existed = exists;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (eintr_retry([&] { return ::access(f->real.c_str(), W_OK); }) != 0)
            return false;
        if (!S_ISREG(st.st_mode)) {
            f->how = OUT_DIRECT;
            f->fd = eintr_retry([&] { return ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY); });
            return f->fd >= 0;
        }
    }
    remove_stale_temporaries(f->real);
#ifndef _WIN32
    if (exists) {
        // A directory we may not write takes no temporary (nor a rename);
        // the file itself is writable, so it is rewritten as a plain open
        // would.
        if (eintr_retry([&] { return ::faccessat(AT_FDCWD, dir_name(f->real).c_str(), W_OK | X_OK, AT_EACCESS); }) != 0) {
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
#ifdef __linux__
        if (kept == KEPT && exists)
            keep_xattrs(f->fd, f->real);
#endif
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
        f->fd = eintr_retry([&] { return ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY); });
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
    if (eintr_retry([&] { return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f->tmp.c_str(), AT_SYMLINK_FOLLOW); }) == 0 ||
        ((errno == ENOENT || errno == ENOTDIR) &&
         eintr_retry([&] { return ::linkat(f->fd, "", AT_FDCWD, f->tmp.c_str(), AT_EMPTY_PATH); }) == 0)) {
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

// Move a file over another, replacing it. Windows' rename does not replace
// an existing file; its replacing move does, through to the disk.
bool replace_file(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errno_of(GetLastError());
    return false;
#else
    return eintr_retry([&] { return std::rename(from.c_str(), to.c_str()); }) == 0;
#endif
}

// A second name for a file. -1 with errno set.
int link_file(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    if (CreateHardLinkA(to.c_str(), from.c_str(), nullptr))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
#else
    return eintr_retry([&] { return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0); });
#endif
}

int remove_file(const std::string &path)
{
#ifdef _WIN32
    return ::_unlink(path.c_str());
#else
    return eintr_retry([&] { return ::unlink(path.c_str()); });
#endif
}

bool file_exists(const std::string &path)
{
    struct stat st;
#ifdef _WIN32
    return ::stat(path.c_str(), &st) == 0;
#else
    return eintr_retry([&] { return ::lstat(path.c_str(), &st); }) == 0;
#endif
}

// The file's data and size on the disk. False with errno set.
bool sync_fd(int fd)
{
#ifdef _WIN32
    return ::_commit(fd) == 0; // FlushFileBuffers
#else
    return eintr_retry([&] { return ::fsync(fd); }) == 0;
#endif
}

// A directory's entries on the disk, so that a rename or a new name in it
// survives a power loss. Windows' replacing move writes through instead.
// File systems that cannot sync a directory say EINVAL; they have nothing
// to sync. False with errno set.
bool sync_dir(const std::string &dir)
{
#ifdef _WIN32
    (void)dir;
    return true;
#else
    const int fd = eintr_retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    const bool ok = sync_fd(fd) || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
#endif
}

// Commits of concurrent runs take turns: an exclusive lock on the directory
// of the set's anchor, held to the end of the commit.
struct commit_lock {
    int fd = -1;
    explicit commit_lock(const std::string &real)
    {
#ifndef _WIN32
        fd = eintr_retry([&] { return ::open(dir_name(real).c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd >= 0)
            eintr_retry([&] { return ::flock(fd, LOCK_EX); });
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

// Whether the file at `path` can be replaced, as far as can be told before
// anything changes: not append-only or immutable, nor in a directory that is
// (Linux), and not held open by a program that forbids its deletion, as a
// running game holds its data (Windows). False with errno set.
bool replaceable(const std::string &path, bool exists)
{
#ifdef _WIN32
    (void)exists;
    if (!exists)
        return true;
    HANDLE h = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return true;
        errno = errno_of(err);
        return false;
    }
    CloseHandle(h);
    return true;
#elif defined(__linux__)
    const std::string dir = dir_name(path);
    for (const std::string *name : {&dir, &path}) {
        if (name == &path && !exists)
            continue;
        const int fd = eintr_retry([&] { return ::open(name->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
        if (fd < 0)
            continue; // unreadable: the rename itself will tell
        int flags = 0;
        const int rc = eintr_retry([&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); });
        ::close(fd);
        if (rc == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL))) {
            errno = EPERM;
            return false;
        }
    }
    return true;
#else
    (void)path, (void)exists;
    return true;
#endif
}

// The commit journal of a set: beside the set's anchor, named after it. It
// exists from the moment every new file of the set is on the disk under its
// temporary name until every one is in place, and lists them, so that a run
// killed (or a machine losing power) in between is completed by the next:
// "forward" while the set goes in place, "back" while a failed commit is
// being taken back.
std::string journal_of(const std::string &real_anchor) { return real_anchor + ".commit"; }

struct journal_entry {
    std::string target, tmp, backup; // absolute; backup empty when the target did not exist
};

std::string absolute_of(const std::string &path)
{
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path_from_utf8(path), ec);
    return ec ? path : path_utf8(abs);
}

// Each field as its length, a blank, its bytes and a newline: names may hold
// any byte.
std::string journal_text(bool forward, const std::vector<journal_entry> &entries)
{
    std::string text = forward ? "commit forward\n" : "commit back\n";
    for (const journal_entry &e : entries)
        for (const std::string *field : {&e.target, &e.tmp, &e.backup})
            text += std::to_string(field->size()) + " " + *field + "\n";
    return text;
}

bool parse_journal(const uint8_t *p, size_t n, bool *forward, std::vector<journal_entry> *entries)
{
    const std::string text((const char *)p, n);
    size_t at = text.find('\n');
    if (at == std::string::npos)
        return false;
    const std::string head = text.substr(0, at++);
    if (head != "commit forward" && head != "commit back")
        return false;
    *forward = head == "commit forward";
    std::vector<std::string> fields;
    while (at < text.size()) {
        const size_t blank = text.find(' ', at);
        if (blank == std::string::npos || blank == at || blank - at > 18 ||
            text.find_first_not_of("0123456789", at) != blank)
            return false;
        const size_t len = std::strtoull(text.c_str() + at, nullptr, 10);
        if (len > text.size() - blank - 1 || text.size() - blank - 1 - len < 1 || text[blank + 1 + len] != '\n')
            return false;
        fields.push_back(text.substr(blank + 1, len));
        at = blank + 2 + len;
    }
    if (fields.size() % 3 != 0)
        return false;
    for (size_t i = 0; i < fields.size(); i += 3)
        entries->push_back({fields[i], fields[i + 1], fields[i + 2]});
    return true;
}

// Write the journal whole and durably: a temporary synced, renamed over the
// journal's name, and the directory synced. False with errno set.
bool write_journal(const std::string &journal, const std::string &real_anchor, const std::string &text)
{
    std::string tmp;
    const int fd = create_named(real_anchor, &tmp);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, (const uint8_t *)text.data(), text.size()) && sync_fd(fd);
#ifdef _WIN32
    // Windows moves a file only once it is closed.
    ok = ::_close(fd) == 0 && ok && replace_file(tmp, journal);
#else
    // Renamed while its lock is held, so that no other run takes it for a
    // dead run's temporary.
    ok = ok && replace_file(tmp, journal);
    ::close(fd);
#endif
    ok = ok && sync_dir(dir_name(journal));
    if (!ok) {
        const int err = errno;
        remove_file(tmp);
        errno = err;
    }
    return ok;
}

// The directories of the targets, each once.
std::vector<std::string> target_dirs(const std::vector<journal_entry> &entries)
{
    std::vector<std::string> dirs;
    for (const journal_entry &e : entries)
        if (std::find(dirs.begin(), dirs.end(), dir_name(e.target)) == dirs.end())
            dirs.push_back(dir_name(e.target));
    return dirs;
}

// Rewrite an in-place output with `bytes`, synced. False with errno set.
bool rewrite_in_place(int fd, const std::vector<uint8_t> &bytes)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, bytes.data(), bytes.size()) &&
           eintr_retry([&] { return ::ftruncate(fd, (off_t)bytes.size()); }) == 0 && sync_fd(fd);
}

// A name for the old file beside `real`, unused so far by this process, for
// as long as the set goes in place.
std::string backup_name(const std::string &real)
{
    std::string name = temporary_name(real);
    return name.replace(name.size() - 4, 4, ".old");
}

// Keep the old file under its second name, f->backup: a hard link, so that
// its blocks are freed only when that name goes after the last rename, or a
// copy on a file system without hard links. False with errno set.
bool keep_old(out_file *f)
{
    if (link_file(f->real, f->backup) == 0)
        return true;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS)
        return false;
    // No hard links here (replaceable() has ruled out an append-only or
    // immutable file): a copy.
    in_bytes bytes;
    in_error why;
    if (!in_read(f->real.c_str(), &bytes, &why)) {
        errno = why.err ? why.err : EINVAL;
        return false;
    }
#ifdef _WIN32
    const int fd = ::_open(f->backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    const int fd = eintr_retry([&] { return ::open(f->backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
#endif
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, bytes.data.get(), bytes.size);
    const int err = errno;
    if (::close(fd) != 0 || !ok) {
        const int why_err = ok ? errno : err;
        remove_file(f->backup);
        errno = why_err;
        return false;
    }
    return true;
}

// Finish the commit a journal describes: forward, every new file still
// under its temporary name goes in place; back, every old file comes back
// and every new one goes. Then the old files' second names and the journal
// go. False with errno set and *failed naming the file.
bool finish_journal(bool forward, const std::vector<journal_entry> &entries, const std::string &journal,
                    std::string *failed)
{
    for (const journal_entry &e : entries) {
        *failed = e.target;
        if (forward) {
            if (file_exists(e.tmp) && !replace_file(e.tmp, e.target))
                return false;
        } else if (!e.backup.empty() && file_exists(e.backup)) {
            if (!replace_file(e.backup, e.target))
                return false;
        } else if (e.backup.empty() && !file_exists(e.tmp) && file_exists(e.target) && remove_file(e.target) != 0) {
            return false;
        }
    }
    for (const std::string &dir : target_dirs(entries)) {
        *failed = dir;
        if (!sync_dir(dir))
            return false;
    }
    // The old files' blocks are freed only now, after the last rename.
    for (const journal_entry &e : entries) {
        if (!e.backup.empty())
            remove_file(e.backup);
        if (!forward && file_exists(e.tmp))
            remove_file(e.tmp);
    }
    *failed = journal;
    return remove_file(journal) == 0 || errno == ENOENT;
}

// Sync the directory of every replaced output, each once. The output whose
// directory failed (errno set), or null.
out_file *sync_output_dirs()
{
    std::vector<std::string> done;
    for (out_file *f : g_outputs) {
        const std::string dir = dir_name(f->real);
        if (f->how != OUT_REPLACE || std::find(done.begin(), done.end(), dir) != done.end())
            continue;
        if (!sync_dir(dir))
            return f;
        done.push_back(dir);
    }
    return nullptr;
}

// Take back a commit that failed at output `at`, after `err`: every replaced
// target gets its old file back (or goes, where there was none), every
// in-place output its old contents; then stop the run with the reason.
[[noreturn]] void undo_and_fail(out_file *at, const char *what, int err, const std::string &journal,
                                const std::string &real_anchor, const std::vector<journal_entry> &entries)
{
    std::vector<std::string> lost; // what could not be taken back
    bool any_renamed = false;
    for (out_file *f : g_outputs)
        any_renamed |= f->renamed;
    if (!journal.empty()) {
        if (any_renamed) {
            // Back, from here on, for the next run too should this stop halfway.
            if (!write_journal(journal, real_anchor, journal_text(false, entries)))
                lost.push_back(journal);
            std::string failed;
            if (!finish_journal(false, entries, journal, &failed))
                lost.push_back(failed);
        } else {
            for (out_file *f : g_outputs)
                if (!f->backup.empty())
                    remove_file(f->backup);
            remove_file(journal);
        }
    } else {
        for (out_file *f : g_outputs) {
            if (f->renamed && !(f->backup.empty() ? remove_file(f->real) == 0 : replace_file(f->backup, f->real)))
                lost.push_back(f->path);
            else if (!f->backup.empty())
                remove_file(f->backup);
        }
    }
    for (out_file *f : g_outputs) {
        if (f->how != OUT_IN_PLACE || !f->written)
            continue;
        const int fd = eintr_retry([&] { return ::open(f->path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY); });
        if (fd < 0 || !rewrite_in_place(fd, f->old))
            lost.push_back(f->path);
        if (fd >= 0)
            ::close(fd);
    }
    for (out_file *f : g_outputs)
        f->renamed = false, f->committed = false, f->backup.clear();
    for (const std::string &name : lost)
        eprintf("output: couldn't put back `%s'; ", name.c_str());
    errno = err;
    out_fail(at, what);
}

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
    return eintr_retry([&] { return ::stat(dir->c_str(), &st); }) != 0;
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
    // A large piece goes to the temporary from the caller's bytes, not
    // through a copy of them.
    if (f->how == OUT_REPLACE && f->data.empty() && n >= kChunk) {
        if (!write_all(f->fd, p, n))
            out_fail(f, "write");
        return;
    }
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
        // Windows moves a file only once it is closed; its data goes to the
        // disk first (FlushFileBuffers).
        if (::_commit(f->fd) != 0)
            out_fail(f, "write");
        if (::_close(f->fd) != 0)
            out_fail(f, "close");
        f->fd = -1;
#endif
    }
}

void out_commit(const char *anchor)
{
    if (g_outputs.empty())
        return;
    std::string real_anchor;
    if (!anchor || !resolve_links(anchor, &real_anchor))
        real_anchor = g_outputs.front()->real;
    const commit_lock lock(real_anchor);
    // A set of more than one output is taken back whole when any step fails;
    // a lone output has only its own rename to make.
    const bool set = g_outputs.size() > 1;
    size_t replaced = 0;
    for (out_file *f : g_outputs)
        replaced += f->how == OUT_REPLACE;

    // What can be checked before anything changes.
    for (out_file *f : g_outputs)
        if (f->how == OUT_REPLACE && !replaceable(f->real, f->existed))
            out_fail(f, "replace");
    // The old contents of in-place outputs, for taking them back.
    if (set)
        for (out_file *f : g_outputs) {
            if (f->how != OUT_IN_PLACE)
                continue;
            in_bytes bytes;
            in_error why;
            if (!in_read(f->real.c_str(), &bytes, &why)) {
                errno = why.err ? why.err : EINVAL;
                out_fail(f, "write");
            }
            f->old.assign(bytes.data.get(), bytes.data.get() + bytes.size);
        }
#ifndef _WIN32
    // Room for every file rewritten in place.
    for (out_file *f : g_outputs) {
        struct stat st;
        if (f->how == OUT_IN_PLACE && !f->data.empty() && ::fstat(f->fd, &st) == 0 &&
            (uint64_t)st.st_size < f->data.size()) {
            f->written = set; // a reservation may grow the file
            const int err = eintr_retry_status([&] { return ::posix_fallocate(f->fd, 0, (off_t)f->data.size()); });
            // A file system that cannot reserve space says so; its disk may
            // still fill while the file is written.
            if (err != 0 && err != EOPNOTSUPP && err != EINVAL)
                undo_and_fail(f, "write", err, "", real_anchor, {});
        }
    }
#endif
    // Every new file whole on the disk under a name beside its target: what
    // can fail for want of room fails here, while every target is as it was.
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (f->unnamed && link_temporary(f) != 0)
            undo_and_fail(f, "replace", errno, "", real_anchor, {});
#ifndef _WIN32
        if (!sync_fd(f->fd))
            undo_and_fail(f, "write", errno, "", real_anchor, {});
#endif
    }
    // The journal: from here on the set is committed, and a run killed
    // before the last rename is completed by the next one.
    std::vector<journal_entry> entries;
    std::string journal;
    if (set && replaced > 0) {
        for (out_file *f : g_outputs)
            if (f->how == OUT_REPLACE) {
                if (f->existed)
                    f->backup = backup_name(f->real);
                entries.push_back({absolute_of(f->real), absolute_of(f->tmp), f->existed ? absolute_of(f->backup) : ""});
            }
        if (out_file *f = sync_output_dirs())
            undo_and_fail(f, "replace", errno, "", real_anchor, {});
        journal = journal_of(real_anchor);
        if (!write_journal(journal, real_anchor, journal_text(true, entries))) {
            // A directory the run may not write holds no journal: the set
            // is still taken back on a failure, but a kill between the
            // renames leaves it mixed.
            if (errno != EACCES && errno != EPERM && errno != EROFS)
                undo_and_fail(g_outputs.front(), "replace", errno, "", real_anchor, {});
            journal.clear();
        }
    }
    // The old files under their second names.
    for (out_file *f : g_outputs) {
        if (f->how == OUT_REPLACE && set && f->existed && !keep_old(f)) {
            const int err = errno;
            f->backup.clear();
            undo_and_fail(f, "replace", err, journal, real_anchor, entries);
        }
    }
    // The data written in place and directly.
    for (out_file *f : g_outputs) {
        if (f->how == OUT_REPLACE)
            continue;
        f->written = set; // its old contents are kept only in a set
        if (f->how == OUT_IN_PLACE ? !rewrite_in_place(f->fd, f->data) : !write_all(f->fd, f->data.data(), f->data.size()))
            undo_and_fail(f, "write", errno, journal, real_anchor, entries);
        const int rc = ::close(f->fd);
        f->fd = -1;
        if (rc != 0)
            undo_and_fail(f, "close", errno, journal, real_anchor, entries);
        f->committed = true;
    }
    // The replacements, one rename each: all the window a kill can find the
    // set mixed in (and the journal completes it).
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (!replace_file(f->tmp, f->real))
            undo_and_fail(f, "replace", errno, journal, real_anchor, entries);
        f->renamed = true;
        f->committed = true;
    }
    // The renames on the disk, then the old files' blocks freed and the
    // journal gone.
    if (out_file *f = sync_output_dirs())
        undo_and_fail(f, "replace", errno, journal, real_anchor, entries);
    for (out_file *f : g_outputs) {
        if (!f->backup.empty())
            remove_file(f->backup);
        if (f->fd >= 0)
            ::close(f->fd);
        f->fd = -1;
    }
    if (!journal.empty())
        remove_file(journal);
    // And that on the disk too, so that a power cut now does not bring the
    // journal back; were it back, it would only be found complete.
    if (set)
        sync_output_dirs();
    for (out_file *f : g_outputs)
        delete f;
    g_outputs.clear();
}

bool out_interrupted(const char *anchor)
{
    std::string real;
    if (!resolve_links(anchor, &real) || !file_exists(journal_of(real)))
        return false;
    // A journal whose new files are all in place tells of a complete set.
    in_bytes bytes;
    in_error why;
    bool forward = true;
    std::vector<journal_entry> entries;
    if (!in_read(journal_of(real).c_str(), &bytes, &why))
        return !in_absent(why);
    if (!parse_journal(bytes.data.get(), bytes.size, &forward, &entries) || !forward)
        return true;
    for (const journal_entry &e : entries)
        if (file_exists(e.tmp))
            return true;
    return false;
}

void out_recover(const char *anchor)
{
    std::string real;
    if (!resolve_links(anchor, &real))
        return; // the run's own open of it says why
    const std::string journal = journal_of(real);
    if (!file_exists(journal))
        return;
    const commit_lock lock(real);
    in_bytes bytes;
    in_error why;
    if (!in_read(journal.c_str(), &bytes, &why)) {
        if (in_absent(why))
            return; // another run finished it meanwhile
        fatal("couldn't %s `%s': %s", why.call, journal.c_str(), in_reason(why).c_str());
    }
    bool forward = true;
    std::vector<journal_entry> entries;
    if (!parse_journal(bytes.data.get(), bytes.size, &forward, &entries))
        fatal("couldn't finish an interrupted commit: `%s' is not a commit journal", journal.c_str());
    std::string failed;
    if (!finish_journal(forward, entries, journal, &failed))
        fatal("couldn't finish an interrupted commit: `%s': %s", failed.c_str(), std::strerror(errno));
    eprintf(forward ? "warning: `%s': an interrupted run's outputs are now all in place\n"
                    : "warning: `%s': an interrupted run's outputs are now all taken back\n",
            anchor);
}
