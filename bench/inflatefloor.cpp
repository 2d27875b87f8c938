// inflatefloor IN.png [all [REPEATS]]: the serial floor of a conversion of
// IN, the work no conversion can skip and nothing else: the file read whole
// (one buffer of its size), its IDAT chunks gathered into one zlib stream in
// that buffer, and the stream inflated in one call by libdeflate into a
// buffer of the filtered image's size. Timed as a whole process, beside the
// conversion, it is what a conversion is measured against. It prints the
// stream's and the image's sizes.
//
// With `all` it also times, inside the process, the same stream inflated
// REPEATS times (default 5) by libdeflate whole, and streamed by ISA-L (when
// built with it) and by zlib into one reused 1 MiB buffer, and prints each
// one's median in milliseconds; every inflater checks the stream's Adler-32
// and the size it gives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>
#ifdef INFLATEFLOOR_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

[[noreturn]] void fail(const char *what, const char *path)
{
    std::fprintf(stderr, "inflatefloor: %s: %s\n", path, what);
    std::exit(1);
}

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The bytes of one filtered row of WIDTH pixels of BITS bits (the filter
// byte included), added to *total; false on overflow.
bool add_rows(uint64_t width, uint64_t height, uint64_t bits, uint64_t *total)
{
    if (width == 0 || height == 0)
        return true;
    uint64_t row_bits, rows;
    if (__builtin_mul_overflow(width, bits, &row_bits))
        return false;
    const uint64_t row = 1 + row_bits / 8 + (row_bits % 8 != 0);
    return !__builtin_mul_overflow(row, height, &rows) && !__builtin_add_overflow(*total, rows, total);
}

// The size of the inflated image of a PNG's IHDR (13 bytes): every pass of
// an interlaced one; 0 for a header PNG does not allow.
uint64_t image_bytes(const unsigned char *ihdr)
{
    const uint64_t w = be32(ihdr), h = be32(ihdr + 4);
    const unsigned depth = ihdr[8], type = ihdr[9], interlace = ihdr[12];
    const unsigned channels = type == 0 || type == 3 ? 1 : type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 0;
    if (channels == 0 || (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) || w == 0 || h == 0 ||
        w > 0x7fffffff || h > 0x7fffffff || interlace > 1)
        return 0;
    const uint64_t bits = (uint64_t)channels * depth;
    uint64_t total = 0;
    if (interlace == 0)
        return add_rows(w, h, bits, &total) ? total : 0;
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
        const uint64_t pw = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
        const uint64_t ph = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
        if (!add_rows(pw, ph, bits, &total))
            return 0;
    }
    return total;
}

// IN read whole; its IDAT data moved to the front of the same buffer, in
// order. *stream gets the stream's size and *image the inflated image's.
std::unique_ptr<unsigned char[]> read_stream(const char *path, size_t *stream, uint64_t *image)
{
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        fail("cannot open", path);
    const size_t size = (size_t)st.st_size;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
    for (size_t got = 0; got < size;) {
        const ssize_t n = read(fd, buf.get() + got, size - got);
        if (n <= 0)
            fail("cannot read", path);
        got += (size_t)n;
    }
    close(fd);
    static const unsigned char magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 + 25 || std::memcmp(buf.get(), magic, 8) != 0 || std::memcmp(buf.get() + 12, "IHDR", 4) != 0 ||
        be32(buf.get() + 8) != 13)
        fail("not a PNG file", path);
    *image = image_bytes(buf.get() + 16);
    if (*image == 0)
        fail("a PNG header out of range", path);
    size_t at = 8, out = 0;
    bool ended = false;
    while (!ended) {
        if (size - at < 12)
            fail("truncated", path);
        const size_t len = be32(buf.get() + at);
        if (len > size - at - 12)
            fail("truncated", path);
        const unsigned char *type = buf.get() + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            std::memmove(buf.get() + out, buf.get() + at + 8, len);
            out += len;
        }
        ended = std::memcmp(type, "IEND", 4) == 0;
        at += 12 + len;
    }
    if (out == 0)
        fail("no image data", path);
    *stream = out;
    return buf;
}

// The whole stream inflated by libdeflate into OUT (IMAGE bytes); fails
// unless it gives exactly that many.
void inflate_whole(libdeflate_decompressor *d, const unsigned char *in, size_t n, unsigned char *out, uint64_t image,
                   const char *path)
{
    size_t got = 0;
    if (libdeflate_zlib_decompress(d, in, n, out, image, &got) != LIBDEFLATE_SUCCESS || got != image)
        fail("the image data does not inflate to the image's size", path);
}

// zlib's streaming inflate into one reused buffer of PIECE bytes.
void inflate_zlib(const unsigned char *in, size_t n, unsigned char *piece, size_t piece_size, uint64_t image,
                  const char *path)
{
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        fail("zlib cannot start", path);
    z.next_in = const_cast<unsigned char *>(in);
    uint64_t total = 0;
    int rc = Z_OK;
    for (size_t left = n; rc == Z_OK;) {
        const uInt take = (uInt)std::min<size_t>(left, 1u << 30);
        z.avail_in = take;
        z.next_out = piece;
        z.avail_out = (uInt)piece_size;
        rc = inflate(&z, Z_NO_FLUSH);
        left -= take - z.avail_in;
        total += piece_size - z.avail_out;
        if (rc == Z_BUF_ERROR && left > 0)
            rc = Z_OK;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || total != image)
        fail("zlib: the image data does not inflate to the image's size", path);
}

#ifdef INFLATEFLOOR_ISAL
// ISA-L's streaming inflate into one reused buffer of PIECE bytes.
void inflate_isal(const unsigned char *in, size_t n, unsigned char *piece, size_t piece_size, uint64_t image,
                  const char *path)
{
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    state->next_in = const_cast<unsigned char *>(in);
    uint64_t total = 0;
    size_t left = n;
    while (state->block_state != ISAL_BLOCK_FINISH) {
        const uint32_t take = (uint32_t)std::min<size_t>(left, 1u << 30);
        state->avail_in = take;
        state->next_out = piece;
        state->avail_out = (uint32_t)piece_size;
        const int rc = isal_inflate(state.get());
        left -= take - state->avail_in;
        const uint64_t made = piece_size - state->avail_out;
        total += made;
        if (rc != ISAL_DECOMP_OK || (made == 0 && left == 0 && state->block_state != ISAL_BLOCK_FINISH))
            fail("ISA-L: the image data does not inflate", path);
    }
    if (total != image)
        fail("ISA-L: the image data does not inflate to the image's size", path);
}
#endif

template <class F> double median_ms(int repeats, F f)
{
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return repeats % 2 ? t[repeats / 2] : (t[repeats / 2 - 1] + t[repeats / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    const bool all = argc >= 3 && std::strcmp(argv[2], "all") == 0;
    if (argc < 2 || argc > 4 || (argc >= 3 && !all))
        return 2;
    const int repeats = argc == 4 ? std::atoi(argv[3]) : 5;
    if (repeats < 1 || repeats > 1000)
        return 2;
    const char *path = argv[1];
    size_t stream = 0;
    uint64_t image = 0;
    const std::unique_ptr<unsigned char[]> in = read_stream(path, &stream, &image);
    if (image > SIZE_MAX / 2)
        fail("an image too large to hold", path);
    const std::unique_ptr<unsigned char[]> out(new unsigned char[image]);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d)
        fail("libdeflate cannot start", path);
    inflate_whole(d, in.get(), stream, out.get(), image, path);
    std::printf("%s: stream %zu bytes, image %llu bytes\n", path, stream, (unsigned long long)image);
    if (all) {
        const size_t piece_size = 1 << 20;
        const std::unique_ptr<unsigned char[]> piece(new unsigned char[piece_size]);
        std::printf("libdeflate whole %.1f ms\n",
                    median_ms(repeats, [&] { inflate_whole(d, in.get(), stream, out.get(), image, path); }));
#ifdef INFLATEFLOOR_ISAL
        std::printf("ISA-L 1 MiB pieces %.1f ms\n",
                    median_ms(repeats, [&] { inflate_isal(in.get(), stream, piece.get(), piece_size, image, path); }));
#endif
        std::printf("zlib 1 MiB pieces %.1f ms\n",
                    median_ms(repeats, [&] { inflate_zlib(in.get(), stream, piece.get(), piece_size, image, path); }));
    }
    libdeflate_free_decompressor(d);
    return 0;
}
