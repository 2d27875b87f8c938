#include "support/syserr.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include "support/pathname.h"
#endif

namespace {

#ifdef _WIN32
// Whether another program's handle on the file denies this access to any
// other opener (a sharing violation): opened with every sharing allowed, so
// that only a holder's refusal can stop it.
bool held_against(const std::wstring &path, DWORD access)
{
    const HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    const DWORD err = GetLastError();
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}
#endif

} // namespace

const char *sys_refusal_cause(int err, const std::string &path, bool writing)
{
    if (err != EACCES && err != EPERM)
        return nullptr;
#ifdef _WIN32
    const std::wstring w = path_from_utf8(path).wstring();
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return nullptr;
    if (writing ? held_against(w, DELETE) || held_against(w, GENERIC_WRITE) : held_against(w, GENERIC_READ))
        return sys_held_text;
    if (writing && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return sys_read_only_text;
    return nullptr;
#else
    // A file without any write permission, refused a write: read-only (one
    // that others may write but this user may not is only a permission).
    struct stat st;
    if (writing && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
        return sys_read_only_text;
    return nullptr;
#endif
}

std::string sys_file_reason(int err, const std::string &path, bool writing)
{
    const char *cause = sys_refusal_cause(err, path, writing);
    return cause ? cause : std::strerror(err);
}
