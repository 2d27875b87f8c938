// Whole-file output, opened as a plain fopen(path, "wb") would open it and
// written one of two ways: replaced whole (a temporary file beside the
// target, renamed over it only once complete, so a failed run leaves the
// previous file as it was), or in place, truncated and rewritten, where a
// replacement would change what a plain open does (a file with other hard
// links, a directory the user may not write, a device or FIFO).
#pragma once

#include <cstddef>
#include <cstdint>

struct out_file;
// Null (with errno set) when the temporary file cannot be created.
out_file *out_open(const char *path);
// The same, but stops the run with xfopen's message.
out_file *out_xopen(const char *path);
// These stop the run, removing the temporary file, on any failure.
void out_write(out_file *f, const void *data, size_t n);
void out_write_i32(out_file *f, int32_t v);
void out_close(out_file *f);
