// Whole-file outputs, put in place together: every output of a run is
// written aside and goes in place only when out_commit is called at the end
// of a successful run, so a run that fails or is killed leaves all of them
// as they were, or (killed during the last renames) a set the next run
// completes. procgfx and gfxview write through it.
//
// An output is opened as a plain fopen(path, "wb") would open it (symbolic
// links followed, dangling ones included; the same errors), and is then
// either
// - replaced: written to a temporary file beside the file the path names
//   (unnamed where the system has them, so that nothing outlives a killed
//   run), which takes that file's mode, owner and group, and is renamed over
//   it at the commit; or
// - rewritten in place, where replacing would lose the file's owner or group
//   (the process may not give them away) or its directory cannot be written:
//   the data is held until the commit, which first reserves the file's new
//   size on the disk, so that a full disk fails before a byte of it changes.
//   Devices and FIFOs are written directly at the commit, as a plain open
//   would write them.
// Every write is checked; failures stop the run through fatal, naming the
// path as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "infile.h"

struct out_file;
// Null (with errno set) when the output cannot be opened.
out_file *out_open(const char *path);
// The same, but stops the run with "couldn't open `PATH': REASON", after
// saying on the same line that the output's directory does not exist when
// that is why.
out_file *out_xopen(const char *path);
// Why an output did not open, errno `err` left by out_open: that its
// directory does not exist (procgfx creates none), or the system's text.
std::string out_open_reason(const char *path, int err);
// These stop the run on any failure.
void out_write(out_file *f, const void *data, size_t n);
void out_write_i32(out_file *f, int32_t v); // little-endian
// The file is complete; it goes in place with the others at out_commit.
void out_close(out_file *f);
// Put every output opened so far in place, as one set: either all of them
// are new afterwards, or, when any step fails, all are as they were and the
// run stops with the reason. Before anything changes, every check that can
// be made is made (room for in-place data, an append-only or immutable
// target or directory, a file held open by a running program on Windows),
// and every new file is synced to the disk under a name beside its target.
// A set of two or more outputs then gets a journal (ANCHOR.commit beside
// `anchor`, which names one of the set's outputs; null: the first opened),
// each old file a second name, and the in-place data is written; then the
// targets are replaced, one rename each, and the directories synced. Only
// after the last rename do the old files' second names go (freeing their
// blocks) and the journal with them. A run killed (or a machine losing
// power) between the journal and its removal leaves the set for
// out_recover to complete. Runs that commit at once take turns.
void out_commit(const char *anchor = nullptr);
// Whether a commit of the set anchored at `anchor` was interrupted (its
// journal is there): the files may be a mix of two runs' until the next
// writer's out_recover. Looked at under the commits' lock (shared), waiting
// up to 5 seconds for a commit under way, which is not an interrupted one.
bool out_interrupted(const char *anchor);
// Complete an interrupted commit of the set anchored at `anchor`, if there
// is one, with a warning saying so; call it before anything else of a run
// that writes that set. Stops the run when it cannot.
void out_recover(const char *anchor);

// Reading a set as one commit. What out_read_set found.
enum out_read_status {
    OUT_READ_OK,          // every file read, all of one commit
    OUT_READ_BUSY,        // a writer held the set's lock for all of the wait: try again
    OUT_READ_INTERRUPTED, // a commit was interrupted (out_interrupted): the files may be of two runs
    OUT_READ_FAILED,      // a file could not be read, or the lock not taken: see the error
};
struct out_read_error {
    std::string path; // the file (or, for the lock, the directory) that failed
    in_error err;     // why: its call ("open", "read", "lock") and errno or kind
};
// Read the files `paths` of the set anchored at `anchor` (one of them, as
// for out_commit) whole, into *out in their order, while no writer commits
// that set: under the lock out_commit takes, shared with other readers
// where the system allows, waiting at most `wait_ms` milliseconds for a
// commit under way to end (forever when negative). Returns the status, with
// *why filled in for OUT_READ_FAILED; *out is empty unless OUT_READ_OK. It
// neither prints nor stops the run, and completes no interrupted commit
// (that is a writer's out_recover).
out_read_status out_read_set(const char *anchor, const std::vector<std::string> &paths,
                             std::vector<std::vector<uint8_t>> *out, int wait_ms, out_read_error *why);
