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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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

const std::string &ofs_tag()
{
    static const std::string tag = [] {
        std::random_device random;
        // Mixed with the clock and the PID, should the device give little.
        const uint64_t t = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^
                           (uint64_t)std::chrono::system_clock::now().time_since_epoch().count();
        const uint32_t v = (uint32_t)random() ^ (uint32_t)(t ^ (t >> 32)) ^ (uint32_t)(ofs_pid() * 2654435761u);
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", (unsigned)v);
        return std::string(buf);
    }();
    return tag;
}

namespace {

std::string name_beside(const std::string &real, const char *ending)
{
    static unsigned serial = 0;
    return real + "." + std::to_string(ofs_pid()) + "." + ofs_tag() + "." + std::to_string(serial++) + ending;
}

bool all_of(const std::string &s, const char *chars)
{
    return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

} // namespace

std::string ofs_temporary_name(const std::string &real) { return name_beside(real, ".tmp"); }

std::string ofs_backup_name(const std::string &real) { return name_beside(real, ".old"); }

bool ofs_leftover_of(const std::string &name, const std::string &base, ofs_leftover *what)
{
    if (name.size() <= base.size() + 5 || name.compare(0, base.size() + 1, base + ".") != 0)
        return false;
    const std::string ending = name.substr(name.size() - 4);
    if (ending != ".tmp" && ending != ".old")
        return false;
    // PID.N (earlier versions) or PID.TAG.N.
    std::vector<std::string> parts;
    const std::string mid = name.substr(base.size() + 1, name.size() - base.size() - 5);
    for (size_t at = 0;;) {
        const size_t dot = mid.find('.', at);
        parts.push_back(mid.substr(at, dot - at));
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    const char *digits = "0123456789";
    if (parts.size() < 2 || parts.size() > 3 || !all_of(parts.front(), digits) || !all_of(parts.back(), digits) ||
        parts.front().size() > 10 || (parts.size() == 3 && (parts[1].size() != 8 || !all_of(parts[1], "0123456789abcdef"))))
        return false;
    what->second_name = ending == ".old";
    what->pid = std::strtoul(parts.front().c_str(), nullptr, 10);
    what->tag = parts.size() == 3 ? parts[1] : "";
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

void ofs_remove_leftovers(const std::string &real, bool second_names)
{
    namespace fs = std::filesystem;
    const std::string dir = ofs_dir_of(real), base = ofs_base_of(real);
    std::error_code ec;
    fs::directory_iterator it(path_from_utf8(ofs_dir_name(real)), ec);
    std::vector<std::pair<std::string, ofs_leftover>> found;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name;
        try {
            name = path_utf8(it->path().filename());
        } catch (const std::exception &) {
            continue;
        }
        ofs_leftover what;
        if (ofs_leftover_of(name, base, &what) && (second_names || !what.second_name))
            found.emplace_back(dir + name, what);
    }
    for (const auto &[path, what] : found) {
        // This process's own names are its own to remove; another with its
        // PID is a dead process's that had it before.
        if (what.pid == ofs_pid() && what.tag == ofs_tag())
            continue;
        if (ofs_writer_gone(path, what))
            ofs_remove(path);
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
