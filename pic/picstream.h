// The library's byte-stream layer, below the readers: exact reads that cost
// no memory beyond what a file holds, probes that put the stream back, skips,
// and the byte-order helpers the formats share. Private to the library; not
// installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A malloc'd byte block, freed with its owner.
struct pic_bytes {
    uint8_t *data = nullptr;
    size_t size = 0;
    pic_bytes() = default;
    pic_bytes(const pic_bytes &) = delete;
    pic_bytes &operator=(const pic_bytes &) = delete;
    ~pic_bytes();
};

// Read exactly n bytes into buf (replacing its contents); false when the file
// holds fewer. When the stream's size is known a short file fails before any
// allocation; otherwise the block grows only as data actually arrives. Either
// way a size field that lies costs no memory beyond what the file holds.
bool pic_read_exact(std::FILE *stream, uint64_t n, pic_bytes &buf);
// fread of n bytes that goes on after a signal interrupts the read (EINTR);
// short only at the end of the stream or on a read error.
size_t pic_fread(void *buf, size_t n, std::FILE *stream);

// Read everything left in the stream into buf; false on a read error or when
// out of memory. The block grows only as data arrives.
bool pic_read_to_end(std::FILE *stream, pic_bytes &buf);

// The same, recording why it failed (a read error's text, or "out of
// memory") for the public calls that read a whole stream.
bool pic_read_rest(std::FILE *stream, pic_bytes &buf);

// A block of n bytes, not cleared, to be freed with std::free; null when out
// of memory. A large one is aligned to 2 MiB and asked to be held in huge
// pages on Linux: a picture's pixels are otherwise faulted in 4 KiB at a
// time, and lookups scattered over a table miss the address translation
// cache.
void *pic_alloc_large(size_t n);

// Read up to n bytes into buf and put the stream back where it was; the
// number read (0 when the position cannot be told). For the format probes.
size_t pic_peek(std::FILE *stream, void *buf, size_t n);

// Discard n bytes; true when all of them were there.
bool pic_skip(std::FILE *stream, uint64_t n);

// Numbers stored in bytes, by byte order.
inline uint16_t pic_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t pic_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t pic_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t pic_le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
