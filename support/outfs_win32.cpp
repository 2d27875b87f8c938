// The output set's file primitives on Windows (see outfs.h): its replacing
// move (which writes through, so that directories need no sync), hard
// links, files held open by other programs, and the running processes that
// tell a live writer's temporary from a dead one's.
#include "outfs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <windows.h>

const char *const ofs_slashes = "/\\";

namespace {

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

// How long a file another program holds open is waited for: a game that
// reloads its data when it changes opens it for a moment, as does a reader
// of the set between two commits.
constexpr int kHeldWaitMs = 2000;

// Whether a Windows error says another program holds the file.
bool held(DWORD err)
{
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// Make the call, and again while the file is held, for up to kHeldWaitMs.
// The last error stays the call's.
template <class F> bool while_held(F call)
{
    for (int waited = 0;; waited += 20) {
        if (call())
            return true;
        const DWORD err = GetLastError();
        if (!held(err) || waited >= kHeldWaitMs) {
            SetLastError(err);
            return false;
        }
        Sleep(20);
    }
}

} // namespace

bool ofs_resolve_links(const std::string &path, std::string *real)
{
    // The C runtime opens the name as it stands; so do we.
    *real = path;
    return true;
}

unsigned long ofs_pid() { return (unsigned long)::GetCurrentProcessId(); }

int ofs_create_new(const std::string &name)
{
    // 0666 less the umask, as a plain fopen would create a new file.
    return ::_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int ofs_create_copy(const std::string &name) { return ofs_create_new(name); }

int ofs_create_unnamed(const std::string &dir)
{
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
}

bool ofs_name_unnamed(int fd, const std::string &name)
{
    (void)fd, (void)name;
    errno = ENOSYS;
    return false;
}

bool ofs_writer_gone(const std::string &path, const ofs_leftover &what)
{
    if (what.pid == ofs_pid())
        return what.tag != ofs_tag();
    // No such process is ERROR_INVALID_PARAMETER; one we may not open
    // (another user's) counts as alive.
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)what.pid);
    bool alive = h ? ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT : ::GetLastError() != ERROR_INVALID_PARAMETER;
    // A process that started after a temporary was made has only been given
    // a dead writer's PID again. (A second name is a link to an older file,
    // whose time says nothing of its writer.)
    FILETIME started, ended, kernel, user;
    WIN32_FILE_ATTRIBUTE_DATA file;
    if (h && alive && !what.second_name && ::GetProcessTimes(h, &started, &ended, &kernel, &user) &&
        ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file) &&
        ::CompareFileTime(&started, &file.ftCreationTime) > 0)
        alive = false;
    if (h)
        ::CloseHandle(h);
    return !alive;
}

int ofs_open_write(const std::string &path) { return ::_open(path.c_str(), O_WRONLY | O_BINARY); }

int ofs_close(int fd) { return ::_close(fd); }

bool ofs_rename_new(int fd, const std::string &tmp, const std::string &to)
{
    // Windows moves a file only once it is closed.
    return ::_close(fd) == 0 && ofs_replace(tmp, to);
}

bool ofs_ready_for_rename(int *fd, const char **what)
{
    // Windows moves a file only once it is closed; its data goes to the
    // disk first (FlushFileBuffers).
    if (::_commit(*fd) != 0) {
        *what = "write";
        return false;
    }
    const int rc = ::_close(*fd);
    *fd = -1;
    if (rc != 0) {
        *what = "close";
        return false;
    }
    return true;
}

long ofs_write(int fd, const void *p, size_t n) { return (long)::_write(fd, p, (unsigned)n); }

bool ofs_rewrite(int fd, const std::vector<uint8_t> &bytes)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && ofs_write_all(fd, bytes.data(), bytes.size()) &&
           ::ftruncate(fd, (off_t)bytes.size()) == 0 && ofs_sync_fd(fd);
}

int ofs_reserve(int fd, uint64_t size)
{
    (void)fd, (void)size;
    return EOPNOTSUPP;
}

bool ofs_replace(const std::string &from, const std::string &to)
{
    // Windows' rename does not replace an existing file; its replacing move
    // does, through to the disk.
    if (while_held([&] { return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; }))
        return true;
    errno = errno_of(GetLastError());
    return false;
}

int ofs_link(const std::string &from, const std::string &to)
{
    if (while_held([&] { return CreateHardLinkA(to.c_str(), from.c_str(), nullptr) != 0; }))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

int ofs_remove(const std::string &path)
{
    if (while_held([&] { return DeleteFileA(path.c_str()) != 0; }))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

int ofs_exists(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool ofs_sync_fd(int fd)
{
    return ::_commit(fd) == 0; // FlushFileBuffers
}

bool ofs_sync_dir(const std::string &dir)
{
    (void)dir; // the replacing move writes through
    return true;
}

bool ofs_dir_writable(const std::string &dir, bool *writable)
{
    (void)dir; // a replacement is always tried
    *writable = true;
    return true;
}

bool ofs_replaceable(const std::string &path, bool exists)
{
    if (!exists)
        return true;
    HANDLE h = INVALID_HANDLE_VALUE;
    while_held([&] {
        h = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return true;
        errno = errno_of(err);
        return false;
    }
    CloseHandle(h);
    return true;
}

ofs_keep_result ofs_keep_attributes(int fd, const struct stat &old, const std::string &old_path)
{
    (void)fd, (void)old, (void)old_path; // a new file is the user's, as the old one was
    return OFS_KEPT;
}

bool ofs_lock_take(ofs_lock *lock, const std::string &real_anchor, bool shared, int wait_ms)
{
    (void)shared; // a mutex has one holder; readers hold it only while they read
    // Named after the directory's full path, folded to one case and one
    // separator as Windows compares names, so that every program naming it
    // any way meets the same mutex; nothing of it is left on the disk.
    char full[32768];
    const DWORD n = GetFullPathNameA(ofs_dir_name(real_anchor).c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) {
        errno = n == 0 ? errno_of(GetLastError()) : ENAMETOOLONG;
        return false;
    }
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (DWORD i = 0; i < n; ++i) {
        char c = full[i];
        c = c == '/' ? '\\' : c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
        if (c == '\\' && i + 1 == n)
            break;
        hash = (hash ^ (uint8_t)c) * 1099511628211ull;
    }
    char name[64];
    snprintf(name, sizeof name, "procgfx-set-%016llx", (unsigned long long)hash);
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) {
        errno = errno_of(GetLastError());
        return false;
    }
    const DWORD got = WaitForSingleObject(h, wait_ms < 0 ? INFINITE : (DWORD)wait_ms);
    // An abandoned mutex (its holder died) is ours all the same.
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        errno = got == WAIT_TIMEOUT ? EWOULDBLOCK : errno_of(GetLastError());
        CloseHandle(h);
        return false;
    }
    lock->handle = h;
    return true;
}

ofs_lock::~ofs_lock()
{
    if (handle) {
        ReleaseMutex((HANDLE)handle);
        CloseHandle((HANDLE)handle);
    }
}
