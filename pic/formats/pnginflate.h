// The PNG reader's streaming inflate (pnginflate.cpp): a raw deflate stream
// given in pieces, its output taken in pieces, through ISA-L where the build
// has it (PIC_HAVE_ISAL) and zlib otherwise; the one place that chooses.
// Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

// History the caller keeps before each output piece: ISA-L copies matches
// from the output it wrote before, so the 32 KiB written last must lie just
// before `out` on every call (zlib keeps a window of its own and needs none).
constexpr size_t kPicInflateHistory = (size_t)32 << 10;

struct pic_inflater;
// A fresh inflater for one raw deflate stream; null when out of memory.
pic_inflater *pic_inflater_new();
void pic_inflater_free(pic_inflater *z);

enum pic_inflate_status {
    PIC_INFLATE_BAD = -1, // the stream breaks deflate's rules (zlib would refuse it)
    PIC_INFLATE_MORE = 0, // the input or the output piece is used up
    PIC_INFLATE_END = 1   // the last block has ended; nothing more comes
};
// Inflate from *in (*in_n bytes) to *out (*out_n bytes of room), moving all
// four past what was taken and given. The bytes given are the stream's, in
// order, whatever the pieces.
int pic_inflate(pic_inflater *z, const uint8_t **in, size_t *in_n, uint8_t **out, size_t *out_n);

// The CRC-32 of PNG chunks (and gzip): crc of the bytes before, then p[0..n).
uint32_t pic_crc32(uint32_t crc, const uint8_t *p, size_t n);
// Whether the inflate takes streams zlib refuses (ISA-L builds an
// incomplete or over-subscribed code): then the stream is checked as zlib
// checks it (pngzcheck.cpp).
bool pic_inflate_needs_check();
// Which inflate this build uses: "ISA-L" or "zlib".
const char *pic_inflate_name();
