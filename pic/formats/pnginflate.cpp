// The streaming inflate of PNG image data: ISA-L's isal_inflate on a raw
// deflate stream where the build has it, else zlib's inflate. The zlib
// header is the caller's to read (and the Adler-32 after the last block is
// not looked at, as libspng is told not to).
#include "formats/pnginflate.h"

#include <algorithm>
#include <climits>
#include <new>

#ifdef PIC_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#ifdef PIC_HAVE_ISAL

// Wraps one raw deflate decoder and a chained CRC-32 behind the same functions, with one of two
// implementations compiled in. An inflater is created, fed through pic_inflate until it gives END
// or BAD, then freed; its state carries over between calls, so pieces must come in stream order.
// Both versions clamp the sizes, run the library, move the caller's pointers and map the result to
// the three statuses.
struct pic_inflater {
    inflate_state state;
};

pic_inflater *pic_inflater_new()
{
    pic_inflater *z = new (std::nothrow) pic_inflater;
    if (z) {
        isal_inflate_init(&z->state);
        // Raw deflate, with no header or trailer parsed; set after isal_inflate_init, which writes
        // this field too.
        z->state.crc_flag = ISAL_DEFLATE;
    }
    return z;
}

void pic_inflater_free(pic_inflater *z)
{
    delete z;
}

int pic_inflate(pic_inflater *z, const uint8_t **in, size_t *in_n, uint8_t **out, size_t *out_n)
{
    inflate_state &s = z->state;
    // ISA-L counts in 32 bits: pieces of at most 1 GiB.
    const uint32_t give = (uint32_t)std::min<size_t>(*in_n, (size_t)1 << 30);
    const uint32_t room = (uint32_t)std::min<size_t>(*out_n, (size_t)1 << 30);
    s.next_in = const_cast<uint8_t *>(*in);
    s.avail_in = give;
    s.next_out = *out;
    s.avail_out = room;
    const int ret = isal_inflate(&s);
    // Counted before the status is looked at, so bytes made ahead of a fault still reach the
    // caller: inflate_into tells a fault past the wanted rows by BAD with no room left.
    const size_t taken = give - s.avail_in, made = room - s.avail_out;
    *in += taken, *in_n -= taken;
    *out += made, *out_n -= made;
    if (ret < 0)
        return PIC_INFLATE_BAD;
    if (s.block_state == ISAL_BLOCK_FINISH)
        return PIC_INFLATE_END;
    return PIC_INFLATE_MORE;
}

uint32_t pic_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    return crc32_gzip_refl(crc, p, n);
}

const char *pic_inflate_name() { return "ISA-L"; }
bool pic_inflate_needs_check() { return true; }

#else

struct pic_inflater {
    // Zeroed, so that zlib uses its default allocator.
    z_stream zs{};
    bool ended = false;
};

pic_inflater *pic_inflater_new()
{
    pic_inflater *z = new (std::nothrow) pic_inflater;
    // Negative window bits mean raw deflate, here with a 32 KiB window.
    if (z && inflateInit2(&z->zs, -15) != Z_OK) {
        delete z;
        return nullptr;
    }
    return z;
}

void pic_inflater_free(pic_inflater *z)
{
    // Null is accepted: a stream dropped before its inflater was made frees a null one.
    if (z)
        inflateEnd(&z->zs);
    delete z;
}

int pic_inflate(pic_inflater *z, const uint8_t **in, size_t *in_n, uint8_t **out, size_t *out_n)
{
    if (z->ended)
        return PIC_INFLATE_END;
    // Given 3 GiB, a call takes at most 1 GiB and can return MORE with input left, so callers
    // loop.
    const uInt give = (uInt)std::min<size_t>(*in_n, (size_t)1 << 30);
    const uInt room = (uInt)std::min<size_t>(*out_n, (size_t)1 << 30);
    z->zs.next_in = const_cast<Bytef *>(*in);
    z->zs.avail_in = give;
    z->zs.next_out = *out;
    z->zs.avail_out = room;
    const int ret = inflate(&z->zs, Z_NO_FLUSH);
    const size_t taken = give - z->zs.avail_in, made = room - z->zs.avail_out;
    *in += taken, *in_n -= taken;
    *out += made, *out_n -= made;
    if (ret == Z_STREAM_END) {
        z->ended = true;
        return PIC_INFLATE_END;
    }
    // Z_BUF_ERROR only means no progress was possible, as on a first call with no input; the
    // stream can go on.
    if (ret == Z_OK || ret == Z_BUF_ERROR)
        return PIC_INFLATE_MORE;
    return PIC_INFLATE_BAD;
}

uint32_t pic_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // zlib's length is a uInt, so a longer buffer is chained through crc in pieces.
        const uInt k = (uInt)std::min<size_t>(n, UINT_MAX);
        crc = (uint32_t)crc32(crc, p, k);
        p += k, n -= k;
    }
    return crc;
}

const char *pic_inflate_name() { return "zlib"; }
bool pic_inflate_needs_check() { return false; }

#endif
