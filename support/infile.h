// Input files, read whole. Only regular files are read: a directory, FIFO,
// device or socket under an input's name is refused before it is opened (a
// FIFO would otherwise block the open or the read forever). Every failure is
// told apart, so that the caller can keep silent about a file that does not
// exist and stop on any other: permission, a link loop, a read error midway.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// Why an input could not be had.
struct in_error {
    const char *call = "open"; // the step that failed: "open" or "read"
    int err = 0;               // its errno; 0 when `kind` is set
    const char *kind = nullptr; // what the name is instead of a regular file: "a directory", "a FIFO", ...
    const char *cause = nullptr; // why a refused open was refused, where the system told (support/syserr.h)
};

// No such file: the one failure that may pass in silence, where an input is optional.
inline bool in_absent(const in_error &e) { return !e.kind && e.err == ENOENT; }
// The reason, for a message such as "couldn't open `%s': %s": the system's
// text for err, the cause of a refusal ("held open by another program ..."),
// or "a FIFO, not a regular file".
std::string in_reason(const in_error &e);

// A file's bytes; data is malloc'd and owned.
struct in_bytes {
    std::unique_ptr<uint8_t, decltype(&std::free)> data{nullptr, &std::free};
    size_t size = 0;
};

// Read the regular file at path whole (symbolic links followed). False, with
// *why filled in and *out empty, when it is absent, not a regular file, cannot
// be opened or read, or does not fit in memory (ENOMEM).
bool in_read(const char *path, in_bytes *out, in_error *why);
// The same for at most `limit` bytes: the file's first `limit` bytes when it
// holds more, with *more set, for an input whose sensible size is bounded.
bool in_read_prefix(const char *path, size_t limit, in_bytes *out, bool *more, in_error *why);

// The regular file at path opened for reading in pieces, with the same
// checks as in_read (nothing else is opened); null, with *why filled in,
// when it cannot be. The caller closes it.
std::FILE *in_open(const char *path, in_error *why);

// Whether something exists under path (links followed). False with why->err
// ENOENT when nothing does, or with the errno of the failed look-up (a loop,
// permission, an I/O error), which the caller must not take for absence.
bool in_exists(const char *path, in_error *why);
