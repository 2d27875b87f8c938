// The commit journal of an output set (see outjournal.h).
#include "outjournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "outfs.h"
#include "pathname.h"

std::string journal_of(const std::string &real_anchor) { return real_anchor + ".commit"; }

std::string journal_absolute(const std::string &path)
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

bool journal_parse(const uint8_t *p, size_t n, bool *forward, std::vector<journal_entry> *entries)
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

bool journal_write(const std::string &journal, const std::string &real_anchor, const std::string &text)
{
    std::string tmp;
    const int fd = ofs_create_named(real_anchor, &tmp);
    if (fd < 0)
        return false;
    bool ok = ofs_write_all(fd, (const uint8_t *)text.data(), text.size()) && ofs_sync_fd(fd);
    if (ok) {
        ok = ofs_rename_new(fd, tmp, journal);
    } else {
        const int err = errno;
        ofs_close(fd);
        errno = err;
    }
    ok = ok && ofs_sync_dir(ofs_dir_name(journal));
    if (!ok) {
        const int err = errno;
        ofs_remove(tmp);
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
    for (const journal_entry &e : entries) {
        *failed = e.target;
        if (forward) {
            if (ofs_exists(e.tmp) && !ofs_replace(e.tmp, e.target))
                return false;
        } else if (!e.backup.empty() && ofs_exists(e.backup)) {
            if (!ofs_replace(e.backup, e.target))
                return false;
        } else if (e.backup.empty() && !ofs_exists(e.tmp) && ofs_exists(e.target) && ofs_remove(e.target) != 0) {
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
        if (!forward && ofs_exists(e.tmp))
            ofs_remove(e.tmp);
    }
    *failed = journal;
    return ofs_remove(journal) == 0 || errno == ENOENT;
}
