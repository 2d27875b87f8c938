// The output set's file primitives that are the same on every system (see
// outfs.h): paths, the names of temporaries and second names, and the sweep
// of temporaries left by runs now gone.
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
// keep their own.
#include "outfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "pathname.h"

std::string ofs_dir_of(const std::string &path)
{
    const size_t slash = path.find_last_of(ofs_slashes);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ofs_dir_name(const std::string &path)
{
    std::string dir = ofs_dir_of(path);
    if (dir.size() > 1)
        dir.pop_back();
    return dir.empty() ? "." : dir;
}

std::string ofs_base_of(const std::string &path)
{
    const size_t slash = path.find_last_of(ofs_slashes);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ofs_temporary_name(const std::string &real)
{
    static unsigned serial = 0;
    return real + "." + std::to_string(ofs_pid()) + "." + std::to_string(serial++) + ".tmp";
}

std::string ofs_backup_name(const std::string &real)
{
    std::string name = ofs_temporary_name(real);
    return name.replace(name.size() - 4, 4, ".old");
}

bool ofs_temporary_of(const std::string &name, const std::string &base, unsigned long *pid)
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

int ofs_create_named(const std::string &real, std::string *tmp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = ofs_temporary_name(real);
        const int fd = ofs_create_new(*tmp);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

void ofs_remove_stale_temporaries(const std::string &real)
{
    namespace fs = std::filesystem;
    const std::string dir = ofs_dir_of(real), base = ofs_base_of(real);
    std::error_code ec;
    fs::directory_iterator it(path_from_utf8(ofs_dir_name(real)), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name;
        try {
            name = path_utf8(it->path().filename());
        } catch (const std::exception &) {
            continue;
        }
        unsigned long pid;
        if (ofs_temporary_of(name, base, &pid))
            ofs_remove_if_gone(dir + name, pid);
    }
}

bool ofs_write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const auto got = ofs_write(fd, p, std::min<size_t>(n, (size_t)1 << 30));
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
