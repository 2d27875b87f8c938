// The file primitives the output set (outfile.cpp) and its journal
// (outjournal.cpp) are built on, one interface for every system:
// outfs.cpp holds what is the same everywhere (names, paths, writing),
// outfs_posix.cpp and outfs_win32.cpp each system's own calls, and the
// build takes one of the two. Every call that fails sets errno, so that a
// caller can always give the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

// Paths. The characters that separate a path's steps.
extern const char *const ofs_slashes;
// The directory part of a path, with its final separator ("" for none).
std::string ofs_dir_of(const std::string &path);
// The directory to open or list for a path's directory ("." for none).
std::string ofs_dir_name(const std::string &path);
// The path's last step.
std::string ofs_base_of(const std::string &path);
// The name the path finally stands for: every symbolic link at its end
// followed, even when the last one points at nothing yet (opening it creates
// that file). False with errno set on a loop or an unreadable link.
bool ofs_resolve_links(const std::string &path, std::string *real);

// Names beside an output: REAL.PID.TAG.N.tmp for a temporary and
// REAL.PID.TAG.N.old for an old file's second name while its set goes in
// place, where TAG is eight hex digits drawn at random once per process, so
// that a process given a dead one's PID again (in a container, every run
// may have the same PID) never meets that one's names. A name for a
// temporary beside `real`, unused so far by this process.
std::string ofs_temporary_name(const std::string &real);
// A name for the old file beside `real`, unused so far by this process.
std::string ofs_backup_name(const std::string &real);
// This process's TAG.
const std::string &ofs_tag();
// What a name beside an output is, when it is one of ours.
struct ofs_leftover {
    bool second_name = false; // .old rather than .tmp
    unsigned long pid = 0;
    std::string tag; // empty in the names of earlier versions (BASE.PID.N.tmp)
};
// Whether `name` is a temporary or second name for `base`.
bool ofs_leftover_of(const std::string &name, const std::string &base, ofs_leftover *what);
// A named temporary beside `real`, created new (and on POSIX systems locked
// while open). -1 with errno set.
int ofs_create_named(const std::string &real, std::string *tmp);
// Remove the temporaries, and with `second_names` the old files' second
// names, that writers now gone left beside `real`. Best effort: a directory
// that cannot be listed, or a name that cannot be removed, stays. Second
// names are removed only under the commit's lock, once any journal that
// needs them is finished.
void ofs_remove_leftovers(const std::string &real, bool second_names);

// The system's calls. This process's id.
unsigned long ofs_pid();
// A new file under `name`, 0666 less the umask as a plain fopen would create
// it, locked on POSIX systems; -1 with errno EEXIST too when another run
// took the name meanwhile. -1 with errno set.
int ofs_create_new(const std::string &name);
// A new file under `name` for an old file's copy (mode 0600). -1 with errno set.
int ofs_create_copy(const std::string &name);
// An unnamed temporary in `dir` where the system has them, locked. -1 with
// errno set; EOPNOTSUPP where there are none.
int ofs_create_unnamed(const std::string &dir);
// Give an unnamed temporary the name `name`. False with errno set.
bool ofs_name_unnamed(int fd, const std::string &name);
// Whether the writer of the temporary or second name `path` (named `what`)
// is gone: POSIX systems tell a temporary's writer by its lock on the file
// (the PID is not needed), a second name's by its PID; Windows both by the
// PID, a running process that started before a temporary was made.
bool ofs_writer_gone(const std::string &path, const ofs_leftover &what);
// An existing file opened for writing (not truncated). -1 with errno set.
int ofs_open_write(const std::string &path);
int ofs_close(int fd);
// A new file, complete and open as `fd`, goes under `to`, and `fd` is closed
// (in the order the system needs). False with errno set.
bool ofs_rename_new(int fd, const std::string &tmp, const std::string &to);
// A temporary's last step before the commit may rename it: where the system
// moves only closed files, its data goes to the disk and it is closed
// (*fd -1). False with errno set and *what the failed step ("write" or "close").
bool ofs_ready_for_rename(int *fd, const char **what);
// One write call: the bytes written, or -1 with errno set.
long ofs_write(int fd, const void *p, size_t n);
// Every byte written, however many calls it takes. False with errno set.
bool ofs_write_all(int fd, const uint8_t *p, size_t n);
// Rewrite an in-place output with `bytes`, synced. False with errno set.
bool ofs_rewrite(int fd, const std::vector<uint8_t> &bytes);
// Reserve `size` bytes for the file on the disk: 0, or the error
// (EOPNOTSUPP or EINVAL where the file system cannot reserve space).
int ofs_reserve(int fd, uint64_t size);
// Move a file over another, replacing it, through to the disk where the
// system's move says so. False with errno set.
bool ofs_replace(const std::string &from, const std::string &to);
// A second name for a file. -1 with errno set.
int ofs_link(const std::string &from, const std::string &to);
int ofs_remove(const std::string &path);
// Whether there is a file under the name (the name itself, not a link's
// target): 1 when there is, 0 when there is none (a folder of its path
// being a file included), -1 with errno set when that cannot be told (a name
// too long, permission, an I/O error), which no caller may take for either.
int ofs_exists(const std::string &path);
// The file's data and size on the disk. False with errno set.
bool ofs_sync_fd(int fd);
// A directory's entries on the disk, so that a rename or a new name in it
// survives a power loss (where the system's move does not write through).
// False with errno set.
bool ofs_sync_dir(const std::string &dir);
// Whether the directory `dir` may be written (a file in it created or
// renamed). False with errno set when that cannot be told.
bool ofs_dir_writable(const std::string &dir, bool *writable);
// Whether the file at `path` can be replaced, as far as can be told before
// anything changes: not append-only or immutable, nor in a directory that is
// (Linux), and not held open by a program that forbids its deletion, as a
// running game holds its data (Windows). False with errno set.
bool ofs_replaceable(const std::string &path, bool exists);

// How a replacement keeps the old file's owner, group and mode.
enum ofs_keep_result { OFS_KEPT, OFS_OWNER_LOST, OFS_KEEP_FAILED };
// Give the temporary `fd` the old file's owner, group and mode (`old` as
// stat gave it for `old_path`), and its extended attributes where the
// process may set them. OFS_OWNER_LOST when the process may not give the
// owner or group away; OFS_KEEP_FAILED, with errno set, when anything else
// fails.
ofs_keep_result ofs_keep_attributes(int fd, const struct stat &old, const std::string &old_path);

// Commits of concurrent runs take turns, and readers of a set read between
// them: a lock on the directory of the set's anchor (POSIX: flock on the
// directory; Windows: a named mutex for the directory's full path), exclusive
// for a writer, shared (where the system has that) for a reader, held while
// the object lives. A lock whose holder died is free.
struct ofs_lock {
    int fd = -1;        // POSIX: the directory
    void *handle = nullptr; // Windows: the mutex
    ofs_lock() = default;
    ~ofs_lock();
    ofs_lock(const ofs_lock &) = delete;
    ofs_lock &operator=(const ofs_lock &) = delete;
};
// Take the lock for the set anchored at `real_anchor`, waiting at most
// `wait_ms` milliseconds for another holder (forever when negative). False
// with errno set: EWOULDBLOCK when the wait ran out, or why the lock could
// not be had (the directory cannot be opened, the system refused the lock).
bool ofs_lock_take(ofs_lock *lock, const std::string &real_anchor, bool shared, int wait_ms);
