// Whole-file output: written to a temporary file beside the target and
// renamed over it only once complete, so a failed run leaves the previous
// file as it was.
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
