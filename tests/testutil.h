// Helpers shared by the tests: temporary directories, whole files, running a
// program with its output captured, and loading pictures from bytes.
#pragma once

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pic/pic.h"
#include "fixtures.h"
#include "picwrite/picwrite.h"
#include "pic/pichooks.h"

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

picwrite_bytes read_file(const fs::path &p);
void write_file(const fs::path &p, const picwrite_bytes &data);
void write_text(const fs::path &p, const std::string &text);

struct run_result {
    int status = -1; // exit status, or -1 when killed by a signal
    std::string out, err;
};
// Run argv[0] with the given arguments in `cwd`. `fsize_limit` > 0 caps the
// size of files the program may write (writes beyond it fail with EFBIG).
// `as_user`, when not empty, names the user to run it as (the test must run
// as root); status 127 means the program could not be started. `env` holds
// NAME=VALUE settings added to the program's environment (POSIX only).
run_result run_program(const std::vector<std::string> &argv, const fs::path &cwd,
                       long fsize_limit = 0, const std::string &as_user = "",
                       const std::vector<std::string> &env = {});

// A temporary stream holding `data`, positioned at its start; closed with
// its owner.
struct stream_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;
stream_ptr temp_stream(const picwrite_bytes &data = {});

// Field f (0 to 8) of slot `slot`'s record in tmaps.tab bytes.
int32_t tab_field(const picwrite_bytes &tab, int slot, int f);

// Selects a batch-search path for one scope and restores automatic choice on
// the way out, however the scope is left.
struct simd_path_guard {
    simd_path_guard() = default;
    simd_path_guard(const simd_path_guard &) = delete;
    simd_path_guard &operator=(const simd_path_guard &) = delete;
    ~simd_path_guard() { pic_simd_select(PIC_SIMD_AUTO); }
    int select(int which) { return pic_simd_select(which); }
};

// Allows the library n threads for one scope (pic_set_threads) and goes
// back to one on the way out.
struct threads_guard {
    explicit threads_guard(int n) { pic_set_threads(n); }
    threads_guard(const threads_guard &) = delete;
    threads_guard &operator=(const threads_guard &) = delete;
    ~threads_guard() { pic_set_threads(1); }
};


// A PNG chunk: length, type, data and CRC (for files the writer will not make).
inline picwrite_bytes png_chunk(const char *type, const picwrite_bytes &data)
{
    return picwrite_png_chunk(type, data);
}

// Load a picture from bytes through pic_read.
pic_ptr read_picture(const picwrite_bytes &data, int type, int flags = 0);
// A map to `count` entries of palette with the default options (nearest
// entry), or with `opt`; failing the test when it cannot be made.
pic_map_ptr test_map(const pic_rgb_t *palette, int count = 256, const pic_map_options *opt = nullptr);

// A w x h picture of pseudo-random pixels below `colors`, with a palette of
// `colors` random entries.
picwrite_image random_image(int w, int h, int colors, unsigned seed);

// The plain nearest-colour search, written again for the tests.
int brute_nearest(int r, int g, int b, const uint8_t *pal, int count);

// The full path of a program found on PATH (under Wine: the host's, in
// /usr/bin or /bin), or empty.
std::string find_program(const char *name);

// A picture as netpbm's PPM holds it: red, green, blue, top row first.
struct ppm_image {
    int w = 0, h = 0;
    picwrite_bytes rgb;
};
// A binary PPM (P6) of maxval 255.
picwrite_bytes ppm_bytes(const ppm_image &p);
// A PNM file (P4, P5 or P6, maxval up to 65535) as it stands: samples row by
// row, `channels` per pixel (P4: 1 for white, 0 for black, maxval 1); a
// failed expectation when it is none of them or its size is wrong.
struct pnm_image {
    int w = 0, h = 0, channels = 0, maxval = 0;
    std::vector<int> samples;
};
pnm_image read_pnm(const std::string &text);
// A binary PPM or PGM (P6, P5) of maxval up to 255, as an independent reader
// prints it, with samples widened to 8 bits (v * 255 / maxval, truncated);
// a failed expectation, and an empty picture, when it is neither.
ppm_image parse_pnm(const std::string &text);

// A baseline JPEG of w x h colour pixels (a smooth ramp), written by libjpeg.
picwrite_bytes jpeg_file(int w, int h);
