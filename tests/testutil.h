// Helpers shared by the tests: temporary directories, whole files, running a
// program with its output captured, and loading pictures from bytes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pic/pic.h"
#include "tools/iffwrite.h"

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir {
    fs::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    fs::path operator/(const std::string &rel) const { return path / rel; }
};

iffw_bytes read_file(const fs::path &p);
void write_file(const fs::path &p, const iffw_bytes &data);
void write_text(const fs::path &p, const std::string &text);

struct run_result {
    int status = -1; // exit status, or -1 when killed by a signal
    std::string out, err;
};
// Run argv[0] with the given arguments in `cwd`. `fsize_limit` > 0 caps the
// size of files the program may write (writes beyond it fail with EFBIG).
run_result run_program(const std::vector<std::string> &argv, const fs::path &cwd,
                       long fsize_limit = 0);

// Load a picture from bytes through pic_read.
pic_ptr read_picture(const iffw_bytes &data, int type, int flags = 0);

// A w x h picture of pseudo-random pixels below `colors`, with a palette of
// `colors` random entries.
iffw_image random_image(int w, int h, int colors, unsigned seed);

// The plain nearest-colour search, written again for the tests.
int brute_nearest(int r, int g, int b, const uint8_t *pal, int count);
