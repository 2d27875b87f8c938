// A non-interlaced PNG decoded as it is read (pngstream.cpp): the file in
// pieces through one reused buffer (a file in memory in place), its chunks
// walked, the IDAT chunks' CRCs checked and their zlib stream inflated
// (pnginflate.h) into bands of filtered rows, on a thread of its own a few
// bands ahead of the consumer when a second thread is allowed; the consumer
// unfilters each band in order. Private to the library.
//
// Exactly libspng's pixels or nothing: what this path might read otherwise
// (interlacing, a zlib window below 32 KiB that the rows outgrow, a first
// chunk that is no good IHDR) is declined at the start; a stream that goes
// on after the last row in a way zlib might refuse is reported as doubtful
// at the end, for the caller to settle with libspng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Where the file's bytes come from: a whole file in memory (read in place),
// or a stream read in pieces through one buffer, starting with `prefix`
// bytes read already.
struct pic_png_input {
    const uint8_t *data = nullptr; // memory: the file
    size_t size = 0;
    std::FILE *file = nullptr; // else: the stream
    std::vector<uint8_t> prefix;
};

// What the header says, and the rows' sizes.
struct pic_png_form {
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0;
    size_t channels = 0, bpp = 0, row_bytes = 0, stride = 0; // stride: the filter byte and the row
    // The colour map and transparency the chunks before the image give
    // (as libspng reads them, when the chunks were judged).
    int palette_entries = 0;
    uint8_t palette[256][3] = {};
    bool have_trns = false;
    uint8_t trns_alpha[256]; // indexed: every entry's opacity (255 past the chunk's list)
    uint16_t trns[3] = {};   // grey in [0], or red, green, blue
};

enum pic_png_open_status {
    PIC_PNG_FAILED = -1,  // the reason recorded (a read error, out of memory, a refused header)
    PIC_PNG_WHOLE = 0,    // not for this path: the caller decodes the file whole (the bytes read so far in
                          // pic_png_stream_taken)
    PIC_PNG_STREAMING = 1 // open: the rows come band by band
};

// The end of the rows, as next_band reports it.
enum pic_png_band_status {
    PIC_PNG_BAND_FAILED = -1, // the reason recorded
    PIC_PNG_BAND_MORE = 0,    // a band; more follow
    PIC_PNG_BAND_LAST = 1,    // the last band, the file read and judged to IEND
    PIC_PNG_BAND_DOUBTFUL = 2 // the last band, but the stream goes on past the last row: libspng must judge
};

struct pic_png_stream;
struct pic_png_stream_deleter {
    void operator()(pic_png_stream *s) const;
};
using pic_png_stream_ptr = std::unique_ptr<pic_png_stream, pic_png_stream_deleter>;

// Opens: the signature, IHDR and the chunks before the image. With
// `judge`, libspng judges those chunks (and, at the end, the ones after the
// image) on a copy of them around a one-pixel image, and the colour map and
// tRNS come from its reading; without, the caller judges them (a file in
// memory). band_rows(width) rows a band (at least 1). Threads: a decoding
// thread of its own when pic_threads() allows a second.
int pic_png_stream_open(pic_png_input &&in, bool judge, int (*band_rows)(int width), pic_png_stream_ptr &out);
const pic_png_form &pic_png_stream_form(const pic_png_stream *s);
// For PIC_PNG_WHOLE on a stream: the bytes read from it so far (the caller
// reads the rest after them).
std::vector<uint8_t> &pic_png_stream_taken(pic_png_stream *s);

// Whether the failure was a stream that does not end within the image data
// (zlib refuses it; libspng, which stops at the last row, takes one that
// holds every row, and this inflate may not give the last bytes of one
// that stops short of its end).
bool pic_png_stream_unended(const pic_png_stream *s);
// The signature, IHDR and the chunks before the image, as the file holds them.
const std::vector<uint8_t> &pic_png_stream_head(const pic_png_stream *s);

// libspng's verdict on a file of a one-pixel image (picpng.cpp): true, and
// its colour map and tRNS into form (palette_entries, palette, have_trns,
// trns_alpha, trns), when it takes the file (dropping ancillary chunks it
// refuses, as a load does); else false, the reason recorded.
bool pic_png_judge_chunks(const uint8_t *file, size_t size, pic_png_form &form);
// Whether libspng decodes the whole file, as a load would (its ancillary
// chunks dropped when it refuses them); false, the reason recorded.
bool pic_png_libspng_takes(const uint8_t *file, size_t size);

// After a failure the consumer finds in what it was given (the reason
// recorded): the decoding stopped, and the failure made the file's cut
// where the file does not reach a whole IEND (a load refuses such a file
// before anything else), as later calls give it.
void pic_png_stream_settle(pic_png_stream *s);

// The next band of rows, unfiltered: *rows rows of form.row_bytes bytes
// each, form.stride bytes apart, at *pixels (valid until the next call).
// Returns a pic_png_band_status. After a failure every call fails again.
int pic_png_stream_next(pic_png_stream *s, const uint8_t **pixels, int *rows);
