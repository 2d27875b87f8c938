// The output set's file primitives on POSIX systems (see outfs.h): flock
// for the writers' temporaries and the commit's turns, unnamed temporaries
// (Linux's O_TMPFILE), owners, modes and extended attributes kept, and the
// directory syncs a rename needs to survive a power loss.
#include "outfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <sys/file.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "eintr.h"

const char *const ofs_slashes = "/";

namespace {

// As many links as the system follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

} // namespace

bool ofs_resolve_links(const std::string &path, std::string *real)
{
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
        name = target[0] == '/' ? target : ofs_dir_of(name) + target;
    }
}

unsigned long ofs_pid() { return (unsigned long)::getpid(); }

int ofs_create_new(const std::string &name)
{
    // 0666 less the umask, as a plain fopen would create a new file.
    const int fd = eintr_retry([&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0)
        return -1;
    // Another run may have taken it for a dead run's before the lock was
    // ours: then it is gone, and the caller tries another name.
    struct stat held, named;
    if (eintr_retry([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        const int err = errno;
        ::close(fd);
        ofs_remove(name);
        errno = err;
        return -1;
    }
    if (eintr_retry([&] { return ::fstat(fd, &held); }) != 0 ||
        eintr_retry([&] { return ::lstat(name.c_str(), &named); }) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

int ofs_create_copy(const std::string &name)
{
    return eintr_retry([&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
}

int ofs_create_unnamed(const std::string &dir)
{
#ifdef O_TMPFILE
    const int fd = eintr_retry([&] { return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd >= 0) {
        eintr_retry([&] { return ::flock(fd, LOCK_EX); }); // so that its name, once it has one, reads as taken
        return fd;
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        errno = EOPNOTSUPP;
    return -1;
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool ofs_name_unnamed(int fd, const std::string &name)
{
#ifdef O_TMPFILE
    // Through /proc where it is mounted: linking a descriptor itself takes a
    // privilege.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return eintr_retry([&] { return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW); }) == 0 ||
           ((errno == ENOENT || errno == ENOTDIR) &&
            eintr_retry([&] { return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH); }) == 0);
#else
    (void)fd, (void)name;
    errno = ENOSYS;
    return false;
#endif
}

bool ofs_writer_gone(const std::string &path, const ofs_leftover &what)
{
    if (what.second_name) {
        // A second name is made and removed by a commit holding the lock;
        // its process is gone (or is another that has its PID again).
        if (what.pid == ofs_pid())
            return what.tag != ofs_tag();
        return ::kill((pid_t)what.pid, 0) != 0 && errno == ESRCH;
    }
    const int fd = eintr_retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        return false;
    struct stat held, named;
    // Still the same file under that name once its lock is ours: its
    // writer is gone (a live writer holds the lock until its rename).
    const bool gone = eintr_retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
                      eintr_retry([&] { return ::fstat(fd, &held); }) == 0 &&
                      eintr_retry([&] { return ::lstat(path.c_str(), &named); }) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino;
    ::close(fd);
    return gone;
}

int ofs_open_write(const std::string &path)
{
    return eintr_retry([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
}

int ofs_close(int fd) { return ::close(fd); }

bool ofs_rename_new(int fd, const std::string &tmp, const std::string &to)
{
    // Renamed while its lock is held, so that no other run takes it for a
    // dead run's temporary.
    const bool ok = ofs_replace(tmp, to);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool ofs_ready_for_rename(int *fd, const char **what)
{
    (void)what; // a file open here moves all the same
    // Its data on its way to the disk now, while the run makes its other
    // outputs, so that the sync at the commit has less left to wait for (a
    // hint: the commit's sync is what counts).
    if (*fd >= 0)
        (void)::sync_file_range(*fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

long ofs_write(int fd, const void *p, size_t n) { return (long)::write(fd, p, n); }

bool ofs_rewrite(int fd, const std::vector<uint8_t> &bytes)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && ofs_write_all(fd, bytes.data(), bytes.size()) &&
           eintr_retry([&] { return ::ftruncate(fd, (off_t)bytes.size()); }) == 0 && ofs_sync_fd(fd);
}

int ofs_reserve(int fd, uint64_t size)
{
    return eintr_retry_status([&] { return ::posix_fallocate(fd, 0, (off_t)size); });
}

bool ofs_replace(const std::string &from, const std::string &to)
{
    return eintr_retry([&] { return std::rename(from.c_str(), to.c_str()); }) == 0;
}

int ofs_link(const std::string &from, const std::string &to)
{
    return eintr_retry([&] { return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0); });
}

int ofs_remove(const std::string &path)
{
    return eintr_retry([&] { return ::unlink(path.c_str()); });
}

int ofs_exists(const std::string &path)
{
    struct stat st;
    if (eintr_retry([&] { return ::lstat(path.c_str(), &st); }) == 0)
        return 1;
    // ENOTDIR: a step of the path is a file, under which nothing can be.
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool ofs_sync_fd(int fd)
{
    return eintr_retry([&] { return ::fsync(fd); }) == 0;
}

// File systems that cannot sync a directory say EINVAL; they have nothing
// to sync.
bool ofs_sync_dir(const std::string &dir)
{
    const int fd = eintr_retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    const bool ok = ofs_sync_fd(fd) || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool ofs_dir_writable(const std::string &dir, bool *writable)
{
    *writable = eintr_retry([&] { return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS); }) == 0;
    return *writable || errno == EACCES;
}

bool ofs_replaceable(const std::string &path, bool exists)
{
#ifdef __linux__
    const std::string dir = ofs_dir_name(path);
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

namespace {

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

} // namespace

ofs_keep_result ofs_keep_attributes(int fd, const struct stat &old, const std::string &old_path)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        eintr_retry([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0)
        return errno == EPERM ? OFS_OWNER_LOST : OFS_KEEP_FAILED;
    // The mode after the owner, since a change of owner clears set-id bits.
    if (eintr_retry([&] { return ::fchmod(fd, old.st_mode & 07777); }) != 0)
        return OFS_KEEP_FAILED;
#ifdef __linux__
    keep_xattrs(fd, old_path);
#else
    (void)old_path;
#endif
    return OFS_KEPT;
}

bool ofs_lock_take(ofs_lock *lock, const std::string &real_anchor, bool shared, int wait_ms)
{
    lock->fd = eintr_retry([&] { return ::open(ofs_dir_name(real_anchor).c_str(), O_RDONLY | O_CLOEXEC); });
    if (lock->fd < 0)
        return false;
    const int how = shared ? LOCK_SH : LOCK_EX;
    int rc;
    if (wait_ms < 0) {
        rc = eintr_retry([&] { return ::flock(lock->fd, how); });
    } else {
        // Polled, so that a wait ends when it should (flock has no timeout).
        for (int waited = 0;; waited += 5) {
            rc = eintr_retry([&] { return ::flock(lock->fd, how | LOCK_NB); });
            if (rc == 0 || errno != EWOULDBLOCK || waited >= wait_ms)
                break;
            ::usleep(5000);
        }
    }
    if (rc != 0) {
        const int err = errno;
        ::close(lock->fd);
        lock->fd = -1;
        errno = err;
        return false;
    }
    return true;
}

ofs_lock::~ofs_lock()
{
    if (fd >= 0)
        ::close(fd);
}
