// gfxview's modules: the build's outputs read and checked, the pictures
// drawn from them, the remap report, and picture conversion. main.cpp
// dispatches on the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pic/pic.h"
#include "tool/gfxdata.h"

// Report the problem on standard error ("gfxview: " and the message) and
// exit with status 1.
[[noreturn]] void view_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Files, read whole and written whole; every failure ends in view_fail
// naming the file.
std::vector<uint8_t> view_read_whole(const std::filesystem::path &p);
void view_write_file(const std::filesystem::path &p, const void *data, size_t n);

// An RGB image being drawn; drawing outside it is clipped.
struct view_image {
    int w, h;
    std::vector<uint8_t> rgb;
    view_image(int w_, int h_) : w(w_), h(h_), rgb((size_t)w_ * h_ * 3, 0) {}
    void put(int x, int y, const uint8_t *c);
    void fill(int x0, int y0, int fw, int fh, const uint8_t *c);
};
void view_write_png(const std::filesystem::path &p, const view_image &img);
void view_write_ppm(const std::filesystem::path &p, int w, int h, const uint8_t *rgb);
// A decimal number in 3 x 5 digits on a box of `bg`, top left at (x, y).
void view_draw_number(view_image &img, int x, int y, int n, const uint8_t *fg, const uint8_t *bg);

// The three files of a build, checked against each other.
struct view_outputs {
    palette_info pal;
    std::vector<uint8_t> heap;
    tmap_t tmaps[TMAP_NROF];
    int heap_rows() const { return (int)(heap.size() / 256); }
};
// Reads TREE's palette.dat, tmaps.dat and tmaps.tab; stops with a message
// naming the file when a size is wrong or a record points outside the heap.
view_outputs view_load_outputs(const std::filesystem::path &tree);

// What mapping each texture to the master palette cost it: its source
// picture (the file procgfx takes for the slot: the last in byte-wise order of
// names) against the heap's pixels in master colours.
struct view_remap_row {
    int slot = 0;
    std::string file;     // empty: no source picture found
    std::string problem;  // why the slot has no figures
    size_t colours = 0;   // distinct source colours
    size_t exact = 0;     // of them, present in the master palette
    double mean = 0, worst = 0; // RGB distance per pixel, source to result
    pic_ptr source;       // 24-bit, for the picture
};
std::vector<view_remap_row> view_remap_report(const std::filesystem::path &tree, const view_outputs &o);
// The 61 records and the heap's use, then the report, worst slots first.
void view_print_table(const view_outputs &o);
void view_print_report(const std::vector<view_remap_row> &rows);

// `gfxview [TREE]`: the previews in TREE/preview/, the table and the report.
int view_previews(const std::filesystem::path &tree);
// `gfxview convert IN OUT`.
int view_convert(const char *in, const char *out);
