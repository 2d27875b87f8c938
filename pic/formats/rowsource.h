// Rows of a picture as its file holds them, top row first, for the band
// reader: a format whose rows come top down opens a row source on the
// reader's input and hands its rows out as colours (and opacities) a few at
// a time, the file read in pieces through one reused buffer (a file in
// memory parsed in place), so that the picture is never held whole. Each
// format's source lives beside its whole reader and shares its header
// parsing and row decoding. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// The reader's input: a whole file in memory, or a stream read in pieces.
class pic_row_input {
public:
    // A file in memory, parsed in place.
    pic_row_input(const uint8_t *data, size_t size);
    // A stream, from where it stands, `before` holding bytes already read
    // from it (they come first).
    pic_row_input(std::FILE *file, std::vector<uint8_t> before);

    // At least n bytes from the current place in view, fewer only where the
    // input ends: false on a read error or out of memory, the reason
    // recorded.
    bool want(size_t n);
    const uint8_t *data() const { return mem_ ? mem_ + pos_ : buf_.data() + pos_; }
    size_t size() const { return end_ - pos_; }
    // n bytes (at most size()) used.
    void take(size_t n) { pos_ += n; }
    // Nothing lies past what is in view.
    bool ended() const { return mem_ || eof_; }
    // The input's size from its first byte where it is known (memory, a
    // file that can seek), else -1.
    int64_t total() const { return total_; }
    // Bytes taken so far.
    uint64_t offset() const { return base_ + pos_; }
    // For a stream, before anything was taken: every byte read from it, for
    // a reader that reads the rest after them and decodes the file whole.
    std::vector<uint8_t> read_so_far();

private:
    const uint8_t *mem_ = nullptr;
    std::FILE *file_ = nullptr;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0; // in view: [pos_, end_) of the memory or the buffer
    uint64_t base_ = 0;        // the input's bytes dropped before the buffer's first
    int64_t total_ = -1;
    bool eof_ = false;
};

// A picture's rows, top row first.
struct pic_row_source {
    int width = 0, height = 0;
    bool alpha = false; // whether its pixels can be other than opaque
    virtual ~pic_row_source() = default;
    // The next `count` rows: their colours into rgb (3 * width * count
    // bytes), their opacities into alpha (width * count; null when not
    // wanted). False with the reason recorded, the format's reader's own for
    // the same fault ("... ends before its last row" for a cut file).
    virtual bool next(int count, uint8_t *rgb, uint8_t *alpha) = 0;
};

enum pic_rows_open_status {
    PIC_ROWS_FAILED = -1, // the reason recorded: a header the format's reader refuses, a read error
    PIC_ROWS_WHOLE = 0,   // not for rows: the file is to be decoded whole (a stream's bytes in read_so_far)
    PIC_ROWS_OPEN = 1     // the rows come from *out
};

// A row source on the input for the picture the loading call's readers
// take with these options (the strict rule: as pic_read reads; lenient: as
// pic_read_any does), the format's name recorded for pic_last_format;
// *info (when not null) gets the format and what its header tells of its
// colours, as pic_load_info reads them.
struct pic_info;
struct pic_load_options;
int pic_row_source_open(pic_row_input &in, const pic_load_options &o, pic_info *info,
                        std::unique_ptr<pic_row_source> &out);

// Each format's, on an input at its first byte (its signature checked).
int pic_pnm_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out);
int pic_qoi_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out);
int pic_tga_rows_open(pic_row_input &in, bool strict, std::unique_ptr<pic_row_source> &out);
int pic_bmp_rows_open(pic_row_input &in, std::unique_ptr<pic_row_source> &out);
