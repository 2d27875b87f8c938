// Whole-file outputs, put in place together: every output of a run is
// written aside and goes in place only when out_commit is called at the end
// of a successful run, so a run that fails or is killed before then leaves
// all of them as they were. procgfx and gfxview write through it.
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
// Put every output opened so far in place, in the order they were opened:
// first every in-place output's space is reserved, then every temporary is
// given its name beside its target, then the in-place data is written, and
// finally the targets are replaced, one rename each. Runs that commit at once
// take turns. Stops the run on failure; before the first rename, every target
// is then as it was.
void out_commit();
