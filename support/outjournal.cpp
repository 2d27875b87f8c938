// The commit journal of an output set (see outjournal.h).
#include "outjournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "outfs.h"
#include "pathname.h"

std::string journal_of(const std::string &real_anchor) { return real_anchor + ".commit"; }

namespace {

namespace fs = std::filesystem;

fs::path absolute_normal(const std::string &path)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(path_from_utf8(path), ec);
    return (ec ? path_from_utf8(path) : abs).lexically_normal();
}

// The name's form in the journal: relative to the journal's directory where
// it can be (on Windows, not across drives).
std::string relative_name(const std::string &journal, const std::string &name)
{
    if (name.empty())
        return name;
    const fs::path rel = absolute_normal(name).lexically_relative(absolute_normal(ofs_dir_name(journal)));
    return rel.empty() ? path_generic_utf8(absolute_normal(name)) : path_generic_utf8(rel);
}

} // namespace

std::string journal_resolve(const std::string &journal, const std::string &name)
{
    const fs::path p = path_from_utf8(name);
    if (name.empty() || p.is_absolute())
        return name;
    const std::string dir = ofs_dir_of(journal);
    const fs::path joined = (dir.empty() ? p : path_from_utf8(dir) / p).lexically_normal();
    return path_generic_utf8(joined);
}

// Each field as its length, a blank, its bytes and a newline: names may hold
// any byte.
std::string journal_text(const std::string &journal, bool forward, const std::vector<journal_entry> &entries)
{
    std::string text = forward ? "commit forward\n" : "commit back\n";
    for (const journal_entry &e : entries)
        for (const std::string *field : {&e.target, &e.tmp, &e.backup}) {
            const std::string name = relative_name(journal, *field);
            text += std::to_string(name.size()) + " " + name + "\n";
        }
    return text;
}

bool journal_reaches(const std::string &journal, const std::vector<journal_entry> &entries)
{
    // The new file stands beside its target, under its temporary name.
    for (const journal_entry &e : entries) {
        const std::string through = journal_resolve(journal, relative_name(journal, e.tmp));
        if (path_from_utf8(through).lexically_normal() == path_from_utf8(e.tmp).lexically_normal())
            continue;
        // Named another way: the same file, or it leads elsewhere.
        std::error_code ec;
        if (!fs::equivalent(path_from_utf8(through), path_from_utf8(e.tmp), ec)) {
            errno = ec ? ec.value() : EXDEV;
            return false;
        }
    }
    return true;
}

bool journal_parse(const std::string &journal, const uint8_t *p, size_t n, bool *forward,
                   std::vector<journal_entry> *entries, std::string *why)
{
    *why = "it is not a commit journal";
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
    // An earlier version named the files by absolute path: such a journal
    // is this tree's only when it names this tree's anchor among its
    // targets; a tree moved or copied since would have its commit finished
    // in the other tree.
    bool absolute = false, own = false;
    const fs::path anchor = absolute_normal(journal.substr(0, journal.size() - 7));
    for (size_t i = 0; i < fields.size(); ++i)
        if (!fields[i].empty() && path_from_utf8(fields[i]).is_absolute()) {
            absolute = true;
            own |= i % 3 == 0 && path_from_utf8(fields[i]).lexically_normal() == anchor;
        }
    if (absolute && !own) {
        *why = "it names the files of another tree (moved or copied while a commit was under way)";
        return false;
    }
    for (size_t i = 0; i < fields.size(); i += 3)
        entries->push_back({journal_resolve(journal, fields[i]), journal_resolve(journal, fields[i + 1]),
                            journal_resolve(journal, fields[i + 2])});
    return true;
}

bool journal_write(const std::string &journal, const std::string &real_anchor, const std::string &text, bool *named)
{
    std::string tmp;
    const int fd = ofs_create_named(real_anchor, &tmp);
    *named = fd >= 0;
    if (fd < 0)
        return false;
    bool ok = ofs_write_all(fd, (const uint8_t *)text.data(), text.size()) && ofs_sync_fd(fd);
    bool renamed = false;
    if (ok) {
        ok = renamed = ofs_rename_new(fd, tmp, journal);
    } else {
        const int err = errno;
        ofs_close(fd);
        errno = err;
    }
    ok = ok && ofs_sync_dir(ofs_dir_name(journal));
    if (!ok) {
        // Not left for the next run to take for an interrupted commit.
        const int err = errno;
        ofs_remove(renamed ? journal : tmp);
        errno = err;
    }
    return ok;
}

std::vector<std::string> journal_target_dirs(const std::vector<journal_entry> &entries)
{
    std::vector<std::string> dirs;
    for (const journal_entry &e : entries)
        if (std::find(dirs.begin(), dirs.end(), ofs_dir_name(e.target)) == dirs.end())
            dirs.push_back(ofs_dir_name(e.target));
    return dirs;
}

bool journal_finish(bool forward, const std::vector<journal_entry> &entries, const std::string &journal,
                    std::string *failed)
{
    // Which names are there, all told before anything changes: a name whose
    // presence cannot be told (too long for the system, an I/O error) stops
    // the finish, so that an error is never taken for a rename made.
    struct seen {
        bool tmp = false, backup = false, target = false;
    };
    std::vector<seen> there(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const journal_entry &e = entries[i];
        for (const auto &[name, is] : {std::pair{&e.tmp, &there[i].tmp}, std::pair{&e.backup, &there[i].backup},
                                       std::pair{&e.target, &there[i].target}}) {
            if (name->empty())
                continue;
            const int rc = ofs_exists(*name);
            if (rc < 0) {
                *failed = *name;
                return false;
            }
            *is = rc == 1;
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const journal_entry &e = entries[i];
        *failed = e.target;
        if (forward) {
            if (there[i].tmp && !ofs_replace(e.tmp, e.target))
                return false;
        } else if (there[i].backup) {
            if (!ofs_replace(e.backup, e.target))
                return false;
        } else if (e.backup.empty() && !there[i].tmp && there[i].target && ofs_remove(e.target) != 0) {
            return false;
        }
    }
    for (const std::string &dir : journal_target_dirs(entries)) {
        *failed = dir;
        if (!ofs_sync_dir(dir))
            return false;
    }
    // The old files' blocks are freed only now, after the last rename.
    for (const journal_entry &e : entries) {
        if (!e.backup.empty())
            ofs_remove(e.backup);
        if (!forward && ofs_exists(e.tmp) == 1)
            ofs_remove(e.tmp);
    }
    *failed = journal;
    return ofs_remove(journal) == 0 || errno == ENOENT;
}
