// Whole-file outputs put in place together (see outfile.h): the set, how
// each output is written, and its commit. The set's journal is
// outjournal.cpp; the file calls under both, each system's own, are behind
// outfs.h. Commits of concurrent runs take turns (a lock on the anchor's
// directory), so each leaves a whole set.
#include "outfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "eintr.h"
#include "infile.h"
#include "outfs.h"
#include "outjournal.h"
#include "syserr.h"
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
    // The commit's own state, for taking it back when a later step fails.
    bool existed = false;      // replace: a file stands under the target's name (at the commit: under its lock)
    std::string backup;        // replace: the old file's second name while the set goes in place
    bool renamed = false;      // replace: the new file is in place
    std::vector<uint8_t> old;  // in place: the old contents
    bool written = false;      // in place, direct: the file has been changed
};

namespace {

// A replaced output's data goes to its temporary in pieces of this size.
constexpr size_t kChunk = (size_t)1 << 16;

// How long out_interrupted waits for a commit under way to end.
constexpr int kInterruptedWaitMs = 5000;

// The run's outputs, in the order they were opened.
std::vector<out_file *> g_outputs;

// Named temporaries of a run that ends before its commit go with it (unnamed
// ones need nothing).
void remove_temporaries()
{
    for (out_file *f : g_outputs)
        if (!f->committed && !f->tmp.empty()) {
            if (f->fd >= 0)
                ofs_close(f->fd), f->fd = -1;
            ofs_remove(f->tmp);
        }
    for (out_file *f : g_outputs)
        delete f;
    g_outputs.clear();
}

[[noreturn]] void out_fail(out_file *f, const char *what)
{
    fatal("couldn't %s `%s': %s", what, f->path.c_str(), sys_file_reason(errno, f->path, true).c_str());
}

// The temporary for a replaced output: unnamed where the system has them.
// -1 with errno set.
int create_temporary(out_file *f)
{
    const int fd = ofs_create_unnamed(ofs_dir_name(f->real));
    if (fd >= 0) {
        f->unnamed = true;
        return fd;
    }
    if (errno != EOPNOTSUPP)
        return -1;
    return ofs_create_named(f->real, &f->tmp);
}

void discard_temporary(out_file *f)
{
    ofs_close(f->fd);
    f->fd = -1;
    if (!f->tmp.empty())
        ofs_remove(f->tmp);
    f->tmp.clear();
    f->unnamed = false;
}

// Open the output: decide how it is written and make its temporary or open
// its target. False with errno set.
bool open_output(out_file *f)
{
    if (!ofs_resolve_links(f->path, &f->real))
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
            f->fd = ofs_open_write(f->path);
            return f->fd >= 0;
        }
    }
    if (exists) {
        // A directory we may not write takes no temporary (nor a rename);
        // the file itself is writable, so it is rewritten as a plain open
        // would.
        bool writable;
        if (!ofs_dir_writable(ofs_dir_name(f->real), &writable))
            return false;
        if (!writable)
            f->how = OUT_IN_PLACE;
    }
    if (f->how == OUT_REPLACE) {
        f->fd = create_temporary(f);
        if (f->fd < 0)
            return false;
        const ofs_keep_result kept = exists ? ofs_keep_attributes(f->fd, st, f->real) : OFS_KEPT;
        if (kept != OFS_KEPT) {
            const int err = errno;
            discard_temporary(f);
            if (kept == OFS_KEEP_FAILED) {
                errno = err;
                return false;
            }
            f->how = OUT_IN_PLACE; // a replacement would lose the owner or group
        }
    }
    if (f->how == OUT_IN_PLACE) {
        // Opened now, so that a refusal shows at once; changed only at the commit.
        f->fd = ofs_open_write(f->path);
        return f->fd >= 0;
    }
    return true;
}

// Write out what a replaced output holds; the rest stays for later.
void flush_replaced(out_file *f)
{
    if (!ofs_write_all(f->fd, f->data.data(), f->data.size()))
        out_fail(f, "write");
    f->data.clear();
}

// Give an unnamed temporary its name beside the target. -1 with errno set.
int link_temporary(out_file *f)
{
    f->tmp = ofs_temporary_name(f->real);
    if (ofs_name_unnamed(f->fd, f->tmp)) {
        f->unnamed = false;
        return 0;
    }
    f->tmp.clear();
    return -1;
}

// Keep the old file under its second name, f->backup: a hard link, so that
// its blocks are freed only when that name goes after the last rename, or a
// copy on a file system without hard links. False with errno set.
bool keep_old(out_file *f)
{
    if (ofs_link(f->real, f->backup) == 0)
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
    const int fd = ofs_create_copy(f->backup);
    if (fd < 0)
        return false;
    const bool ok = ofs_write_all(fd, bytes.data.get(), bytes.size);
    const int err = errno;
    if (ofs_close(fd) != 0 || !ok) {
        const int why_err = ok ? errno : err;
        ofs_remove(f->backup);
        errno = why_err;
        return false;
    }
    return true;
}
// Sync the directory of every replaced output, each once. The output whose
// directory failed (errno set), or null.
out_file *sync_output_dirs()
{
    std::vector<std::string> done;
    for (out_file *f : g_outputs) {
        const std::string dir = ofs_dir_name(f->real);
        if (f->how != OUT_REPLACE || std::find(done.begin(), done.end(), dir) != done.end())
            continue;
        if (!ofs_sync_dir(dir))
            return f;
        done.push_back(dir);
    }
    return nullptr;
}

// Take back a commit that failed at output `at`, after `err`: every replaced
// target gets its old file back (or goes, where there was none), every
// in-place output its old contents; then stop the run with the reason.
[[noreturn]] void undo_and_fail(out_file *at, const char *what, int err, const std::string &journal,
                                const std::string &real_anchor)
{
    std::vector<std::string> lost; // what could not be taken back
    bool any_renamed = false;
    for (out_file *f : g_outputs)
        any_renamed |= f->renamed;
    if (!journal.empty()) {
        if (any_renamed) {
            // Back, from here on, for the next run too should this stop
            // halfway: only what this run replaced is put back (a target it
            // never renamed is its old file still, perhaps held open by
            // another program); the rest only loses its second name.
            std::vector<journal_entry> back;
            for (out_file *f : g_outputs)
                if (f->how == OUT_REPLACE && f->renamed)
                    back.push_back({f->real, f->tmp, f->existed ? f->backup : ""});
            bool named;
            if (!journal_write(journal, real_anchor, journal_text(journal, false, back), &named))
                lost.push_back(journal);
            std::string failed;
            if (!journal_finish(false, back, journal, &failed))
                lost.push_back(failed);
            for (out_file *f : g_outputs)
                if (f->how == OUT_REPLACE && !f->renamed && !f->backup.empty())
                    ofs_remove(f->backup);
        } else {
            for (out_file *f : g_outputs)
                if (!f->backup.empty())
                    ofs_remove(f->backup);
            ofs_remove(journal);
        }
    } else {
        for (out_file *f : g_outputs) {
            if (f->renamed && !(f->backup.empty() ? ofs_remove(f->real) == 0 : ofs_replace(f->backup, f->real)))
                lost.push_back(f->path);
            else if (!f->backup.empty())
                ofs_remove(f->backup);
        }
    }
    for (out_file *f : g_outputs) {
        if (f->how != OUT_IN_PLACE || !f->written)
            continue;
        const int fd = ofs_open_write(f->path);
        if (fd < 0 || !ofs_rewrite(fd, f->old))
            lost.push_back(f->path);
        if (fd >= 0)
            ofs_close(fd);
    }
    for (out_file *f : g_outputs)
        f->renamed = false, f->committed = false, f->backup.clear();
    for (const std::string &name : lost)
        eprintf("output: couldn't put back `%s'; ", name.c_str());
    errno = err;
    out_fail(at, what);
}

// What to do about a journal that cannot be finished: the outputs may be of
// two runs until a run writes the whole set anew.
[[noreturn]] void unfinished(const std::string &journal, const std::string &why)
{
    fatal("couldn't finish an interrupted commit: %s; the outputs may be of two runs: remove `%s' and run again to "
          "write the whole set anew",
          why.c_str(), journal.c_str());
}

// Finish the interrupted commit whose journal lies beside `real` (its name
// as given: `anchor`), with a warning saying so; nothing when there is none.
// The commit's lock must be held.
void recover_locked(const std::string &real, const char *anchor)
{
    const std::string journal = journal_of(real);
    in_bytes bytes;
    in_error why;
    if (!in_read(journal.c_str(), &bytes, &why)) {
        if (in_absent(why))
            return;
        unfinished(journal, "couldn't " + std::string(why.call) + " `" + journal + "': " + in_reason(why));
    }
    bool forward = true;
    std::vector<journal_entry> entries;
    std::string wrong;
    if (!journal_parse(journal, bytes.data.get(), bytes.size, &forward, &entries, &wrong))
        unfinished(journal, "`" + journal + "': " + wrong);
    std::string failed;
    if (!journal_finish(forward, entries, journal, &failed))
        unfinished(journal, "`" + failed + "': " + sys_file_reason(errno, failed, true));
    eprintf(forward ? "warning: `%s': an interrupted run's outputs are now all in place\n"
                    : "warning: `%s': an interrupted run's outputs are now all taken back\n",
            anchor);
}

// The commit's turn: stops the run when the lock cannot be had, since
// committing without it could mix this run's set with another's.
void take_lock(ofs_lock *lock, const std::string &real_anchor, const char *anchor)
{
    if (!ofs_lock_take(lock, real_anchor, false, -1))
        fatal("couldn't lock `%s' for the commit of `%s': %s", ofs_dir_name(real_anchor).c_str(), anchor,
              std::strerror(errno));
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
    *dir = ofs_dir_name(path);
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
    return sys_file_reason(err, path, true);
}

out_file *out_xopen(const char *path)
{
    out_file *f = out_open(path);
    if (!f) {
        const int err = errno;
        std::string dir;
        if (missing_directory(path, err, &dir))
            eprintf("output: %s; ", missing_directory_text(dir).c_str());
        fatal("couldn't open `%s': %s", path, sys_file_reason(err, path, true).c_str());
    }
    return f;
}

void out_write(out_file *f, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // A large piece goes to the temporary from the caller's bytes, not
    // through a copy of them.
    if (f->how == OUT_REPLACE && f->data.empty() && n >= kChunk) {
        if (!ofs_write_all(f->fd, p, n))
            out_fail(f, "write");
        return;
    }
    // The data held until the commit, or a chunk of it: out of memory for
    // it ends the run with a message, as every failure does.
    try {
        f->data.insert(f->data.end(), p, p + n);
    } catch (const std::bad_alloc &) {
        fatal("couldn't write `%s': out of memory", f->path.c_str());
    }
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
        const char *what = "write";
        if (!ofs_ready_for_rename(&f->fd, &what))
            out_fail(f, what);
    }
}

void out_commit(const char *anchor)
{
    if (g_outputs.empty())
        return;
    std::string real_anchor;
    if (!anchor || !ofs_resolve_links(anchor, &real_anchor))
        real_anchor = g_outputs.front()->real;
    const char *shown = anchor ? anchor : g_outputs.front()->path.c_str();
    ofs_lock lock;
    take_lock(&lock, real_anchor, shown);
    // Under the lock no other commit is under way: a journal here is a dead
    // run's, finished before this run's set goes in (else this run would
    // take a mix for its old set); then what writers now gone left beside
    // the outputs goes, and each target is looked at anew, so that a
    // rollback puts back only what this run replaced.
    recover_locked(real_anchor, shown);
    ofs_remove_leftovers(real_anchor, true);
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (f->real != real_anchor)
            ofs_remove_leftovers(f->real, true);
        const int there = ofs_exists(f->real);
        if (there < 0)
            out_fail(f, "replace");
        f->existed = there == 1;
    }
    // A set of more than one output is taken back whole when any step fails;
    // a lone output has only its own rename to make.
    const bool set = g_outputs.size() > 1;
    size_t replaced = 0;
    for (out_file *f : g_outputs)
        replaced += f->how == OUT_REPLACE;

    // What can be checked before anything changes.
    for (out_file *f : g_outputs)
        if (f->how == OUT_REPLACE && !ofs_replaceable(f->real, f->existed))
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
    // Room for every file rewritten in place.
    for (out_file *f : g_outputs) {
        struct stat st;
        if (f->how == OUT_IN_PLACE && !f->data.empty() && ::fstat(f->fd, &st) == 0 &&
            (uint64_t)st.st_size < f->data.size()) {
            f->written = set; // a reservation may grow the file
            const int err = ofs_reserve(f->fd, f->data.size());
            // A file system that cannot reserve space says so; its disk may
            // still fill while the file is written.
            if (err != 0 && err != EOPNOTSUPP && err != EINVAL)
                undo_and_fail(f, "write", err, "", real_anchor);
        }
    }
    // Every new file whole on the disk under a name beside its target: what
    // can fail for want of room fails here, while every target is as it was.
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (f->unnamed && link_temporary(f) != 0)
            undo_and_fail(f, "replace", errno, "", real_anchor);
        if (f->fd >= 0 && !ofs_sync_fd(f->fd))
            undo_and_fail(f, "write", errno, "", real_anchor);
    }
    // The journal: from here on the set is committed, and a run killed
    // before the last rename is completed by the next one.
    std::vector<journal_entry> entries;
    std::string journal;
    if (set && replaced > 0) {
        for (out_file *f : g_outputs)
            if (f->how == OUT_REPLACE) {
                if (f->existed)
                    f->backup = ofs_backup_name(f->real);
                entries.push_back({f->real, f->tmp, f->existed ? f->backup : ""});
            }
        if (out_file *f = sync_output_dirs())
            undo_and_fail(f, "replace", errno, "", real_anchor);
        journal = journal_of(real_anchor);
        // Every name the next run would take from the journal must lead to
        // this run's files (not too long for the system, no link leading
        // elsewhere), or the journal could not be finished.
        if (!journal_reaches(journal, entries))
            undo_and_fail(g_outputs.front(), "replace", errno, "", real_anchor);
        bool named;
        if (!journal_write(journal, real_anchor, journal_text(journal, true, entries), &named)) {
            // A directory the run may not write holds no journal: the set
            // is still taken back on a failure, but a kill between the
            // renames leaves it mixed. Any other failure (a sync) stops it.
            if (named || (errno != EACCES && errno != EPERM && errno != EROFS))
                undo_and_fail(g_outputs.front(), "replace", errno, "", real_anchor);
            journal.clear();
        }
    }
    // The old files under their second names.
    for (out_file *f : g_outputs) {
        if (f->how == OUT_REPLACE && set && f->existed && !keep_old(f)) {
            const int err = errno;
            f->backup.clear();
            undo_and_fail(f, "replace", err, journal, real_anchor);
        }
    }
    // The data written in place and directly.
    for (out_file *f : g_outputs) {
        if (f->how == OUT_REPLACE)
            continue;
        f->written = set; // its old contents are kept only in a set
        if (f->how == OUT_IN_PLACE ? !ofs_rewrite(f->fd, f->data) : !ofs_write_all(f->fd, f->data.data(), f->data.size()))
            undo_and_fail(f, "write", errno, journal, real_anchor);
        const int rc = ofs_close(f->fd);
        f->fd = -1;
        if (rc != 0)
            undo_and_fail(f, "close", errno, journal, real_anchor);
        f->committed = true;
    }
    // The replacements, one rename each: all the window a kill can find the
    // set mixed in (and the journal completes it).
    for (out_file *f : g_outputs) {
        if (f->how != OUT_REPLACE)
            continue;
        if (!ofs_replace(f->tmp, f->real))
            undo_and_fail(f, "replace", errno, journal, real_anchor);
        f->renamed = true;
        f->committed = true;
    }
    // The renames on the disk, then the old files' blocks freed and the
    // journal gone.
    if (out_file *f = sync_output_dirs())
        undo_and_fail(f, "replace", errno, journal, real_anchor);
    for (out_file *f : g_outputs) {
        if (!f->backup.empty())
            ofs_remove(f->backup);
        if (f->fd >= 0)
            ofs_close(f->fd);
        f->fd = -1;
    }
    if (!journal.empty())
        ofs_remove(journal);
    // And that on the disk too, so that a power cut now does not bring the
    // journal back; were it back, it would only be found complete.
    if (set)
        sync_output_dirs();
    for (out_file *f : g_outputs)
        delete f;
    g_outputs.clear();
}

namespace {

// out_interrupted, with the lock held (or not to be had).
bool interrupted_locked(const char *anchor)
{
    std::string real;
    if (!ofs_resolve_links(anchor, &real) || ofs_exists(journal_of(real)) == 0)
        return false;
    // A journal whose new files are all in place tells of a complete set.
    in_bytes bytes;
    in_error why;
    bool forward = true;
    std::vector<journal_entry> entries;
    if (!in_read(journal_of(real).c_str(), &bytes, &why))
        return !in_absent(why);
    std::string wrong;
    if (!journal_parse(journal_of(real), bytes.data.get(), bytes.size, &forward, &entries, &wrong) || !forward)
        return true;
    for (const journal_entry &e : entries)
        if (ofs_exists(e.tmp) != 0)
            return true;
    return false;
}

} // namespace

bool out_interrupted(const char *anchor)
{
    // Looked at between commits: a journal of a commit under way is no
    // interrupted one. A commit that holds the lock past the wait is under
    // way too.
    std::string real;
    if (!ofs_resolve_links(anchor, &real))
        return false;
    ofs_lock lock;
    if (!ofs_lock_take(&lock, real, true, kInterruptedWaitMs))
        return errno != EWOULDBLOCK && interrupted_locked(anchor);
    return interrupted_locked(anchor);
}

void out_recover(const char *anchor)
{
    std::string real;
    if (!ofs_resolve_links(anchor, &real))
        return; // the run's own open of it says why
    if (ofs_exists(journal_of(real)) == 0)
        return;
    ofs_lock lock;
    take_lock(&lock, real, anchor);
    recover_locked(real, anchor);
}

out_read_status out_read_set(const char *anchor, const std::vector<std::string> &paths,
                             std::vector<std::vector<uint8_t>> *out, int wait_ms, out_read_error *why)
{
    out->clear();
    *why = out_read_error();
    std::string real;
    if (!ofs_resolve_links(anchor, &real)) {
        why->path = anchor;
        why->err.err = errno;
        return OUT_READ_FAILED;
    }
    ofs_lock lock;
    if (!ofs_lock_take(&lock, real, true, wait_ms)) {
        if (errno == EWOULDBLOCK)
            return OUT_READ_BUSY;
        why->path = ofs_dir_name(real);
        why->err.call = "lock";
        why->err.err = errno;
        return OUT_READ_FAILED;
    }
    if (interrupted_locked(anchor))
        return OUT_READ_INTERRUPTED;
    for (const std::string &path : paths) {
        in_bytes bytes;
        if (!in_read(path.c_str(), &bytes, &why->err)) {
            out->clear();
            why->path = path;
            return OUT_READ_FAILED;
        }
        out->emplace_back(bytes.data.get(), bytes.data.get() + bytes.size);
    }
    return OUT_READ_OK;
}
