// The PNG reader's own inflate and unfiltering against libspng's row-by-row
// decoding, the reference: every file gives the same record (pixels, colour
// map, translucent count) or the same failure and reason either way. Files:
// every colour type, depth and filter written here with stored blocks, what
// libspng's encoder makes (its filters chosen per row, its IDAT split),
// damaged streams, and the PNG corpora named by PROCGFX_PNG_CORPUS.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <zlib.h>

#include "pic/formats/pngdirect.h"
#include "testutil.h"
#include "pic/pichooks.h"

namespace {

struct loaded {
    bool ok = false;
    int error = 0;
    std::string reason;
    int type = -1, w = 0, h = 0, colors = 0, entries = 0, translucent = 0;
    std::vector<uint8_t> pixels, palette;
};

loaded load(const picwrite_bytes &file, bool direct)
{
    pic_png_select_direct(direct);
    const pic_ptr p(pic_read_memory_native(file.data(), file.size(), 0));
    pic_png_select_direct(1);
    loaded r;
    r.error = pic_last_error();
    r.reason = pic_last_reason();
    if (!p)
        return r;
    r.ok = true;
    r.type = p->Type;
    r.w = p->Width;
    r.h = p->Height;
    r.colors = p->Colors;
    r.entries = p->PaletteEntries;
    r.translucent = p->TranslucentPixels;
    const size_t n = (size_t)p->Width * p->Height * (p->Type == PICT_24BIT ? 3 : 1);
    r.pixels.assign(p->Bitmap, p->Bitmap + n);
    if (p->Palette)
        r.palette.assign(&p->Palette[0][0], &p->Palette[0][0] + 3 * (size_t)p->PaletteEntries);
    return r;
}

// Both ways give the same; returns whether the file loaded.
bool expect_same(const picwrite_bytes &file)
{
    const loaded ours = load(file, true), ref = load(file, false);
    EXPECT_EQ(ours.ok, ref.ok);
    EXPECT_EQ(ours.error, ref.error);
    EXPECT_EQ(ours.reason, ref.reason);
    EXPECT_EQ(ours.type, ref.type);
    EXPECT_EQ(ours.w, ref.w);
    EXPECT_EQ(ours.h, ref.h);
    EXPECT_EQ(ours.colors, ref.colors);
    EXPECT_EQ(ours.entries, ref.entries);
    EXPECT_EQ(ours.translucent, ref.translucent);
    EXPECT_TRUE(ours.pixels == ref.pixels);
    EXPECT_TRUE(ours.palette == ref.palette);
    return ref.ok;
}

int channels_of(int type) { return type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1; }

// A PNG written here: rows of random samples filtered as filter_of(y) says
// (5 and up: that value as the filter byte, unfiltered), in a zlib stream of
// stored blocks split over IDAT chunks of `idat_size` bytes, with a tRNS
// chunk when asked.
struct handmade {
    int w = 1, h = 1, type = 2, depth = 8;
    bool trns = false;
    size_t idat_size = 1 << 20;
    uint8_t cmf = 0x78;
};
picwrite_bytes make_png(const handmade &m, std::mt19937 &rng, int (*filter_of)(int y))
{
    const size_t bpp_bits = (size_t)channels_of(m.type) * m.depth, bpp = std::max<size_t>(1, bpp_bits / 8);
    const size_t row = ((size_t)m.w * bpp_bits + 7) / 8;
    // Smooth samples with some noise, so that every filter has work to do;
    // indices below 16, the palette's size.
    std::vector<uint8_t> raw(row * m.h);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = m.type == 3 && m.depth == 8 ? (uint8_t)(rng() % 16) : (uint8_t)((i * 7) / 3 + rng() % 9);
    picwrite_bytes stream;
    std::vector<uint8_t> prev(row, 0);
    for (int y = 0; y < m.h; ++y) {
        const uint8_t *r = &raw[(size_t)y * row];
        const int f = filter_of(y);
        stream.push_back((uint8_t)f);
        for (size_t i = 0; i < row; ++i) {
            const int a = i >= bpp ? r[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2
                             : f == 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)
                                      : 0;
            stream.push_back((uint8_t)(r[i] - pred));
        }
        prev.assign(r, r + row);
    }
    picwrite_bytes z = {m.cmf, 0};
    z[1] = (uint8_t)(31 - ((unsigned)m.cmf << 8) % 31);
    for (size_t at = 0; at < stream.size() || at == 0;) {
        const size_t len = std::min<size_t>(65535, stream.size() - at);
        z.push_back(at + len == stream.size() ? 1 : 0);
        z.insert(z.end(), {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)~len, (uint8_t)(~len >> 8)});
        z.insert(z.end(), stream.begin() + (long)at, stream.begin() + (long)(at + len));
        at += len;
        if (len == 0)
            break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : stream) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    picwrite_be32(z, b << 16 | a);

    picwrite_bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
    picwrite_be32(ihdr, (uint32_t)m.w);
    picwrite_be32(ihdr, (uint32_t)m.h);
    ihdr.insert(ihdr.end(), {(uint8_t)m.depth, (uint8_t)m.type, 0, 0, 0});
    picwrite_append(f, png_chunk("IHDR", ihdr));
    if (m.type == 3) {
        picwrite_bytes plte;
        for (int i = 0; i < std::min(16, 1 << m.depth); ++i)
            plte.insert(plte.end(), {(uint8_t)(16 * i), (uint8_t)(255 - 16 * i), (uint8_t)(i * 40)});
        picwrite_append(f, png_chunk("PLTE", plte));
    }
    if (m.trns) {
        // A colour the samples hold: the first pixel's.
        picwrite_bytes t;
        if (m.type == 3)
            t = {0, 128, 255, 7};
        else
            for (int c = 0; c < channels_of(m.type); ++c) {
                const uint8_t *p = &raw[c * (size_t)(m.depth / 8)];
                t.push_back(m.depth == 16 ? p[0] : 0);
                t.push_back(m.depth == 16 ? p[1] : m.depth == 8 ? p[0] : (uint8_t)(p[0] >> (8 - m.depth)));
            }
        picwrite_append(f, png_chunk("tRNS", t));
    }
    for (size_t at = 0; at < z.size(); at += m.idat_size)
        picwrite_append(f, png_chunk("IDAT", picwrite_bytes(z.begin() + (long)at,
                                                     z.begin() + (long)std::min(z.size(), at + m.idat_size))));
    picwrite_append(f, png_chunk("IEND", {}));
    return f;
}

const struct {
    int type, depth;
} kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1}, {3, 2},
              {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

} // namespace

TEST(PngDirect, EveryKindAndFilterAsLibspng)
{
    if (!pic_png_select_direct(1))
        GTEST_SKIP() << "this build decodes every PNG with libspng";
    std::mt19937 rng(27);
    int (*const patterns[])(int) = {[](int) { return 0; }, [](int) { return 1; }, [](int) { return 2; },
                                    [](int) { return 3; }, [](int) { return 4; }, [](int y) { return y % 5; }};
    for (const auto &k : kKinds)
        for (const auto &[w, h] : {std::pair{1, 1}, {5, 3}, {33, 9}, {257, 6}})
            for (int p = 0; p < 6; ++p)
                for (bool trns : {false, true}) {
                    if (trns && (k.type == 4 || k.type == 6))
                        continue;
                    handmade m;
                    m.w = w;
                    m.h = h;
                    m.type = k.type;
                    m.depth = k.depth;
                    m.trns = trns;
                    m.idat_size = p == 5 ? 7 : 1 << 20; // one pattern split into many small IDATs
                    SCOPED_TRACE(testing::Message() << "type " << k.type << " depth " << k.depth << " " << w << "x"
                                                    << h << " filters " << p << (trns ? " tRNS" : ""));
                    EXPECT_TRUE(expect_same(make_png(m, rng, patterns[p])));
                }
}

TEST(PngDirect, LibspngsOwnFilesAsLibspng)
{
    std::mt19937 rng(2);
    for (const auto &k : kKinds)
        for (bool interlace : {false, true}) {
            picwrite_png_image img;
            img.w = 61;
            img.h = 23;
            img.color_type = k.type;
            img.depth = k.depth;
            img.interlace = interlace;
            const int levels = k.type == 3 ? std::min(16, 1 << k.depth) : 1 << k.depth;
            for (int i = 0; i < img.w * img.h * channels_of(k.type); ++i)
                img.samples.push_back((uint16_t)((i % 97 * 613 + rng() % 50) % levels));
            if (k.type == 3)
                for (int i = 0; i < 3 * levels; ++i)
                    img.palette.push_back((uint8_t)(i * 37));
            SCOPED_TRACE(testing::Message() << "type " << k.type << " depth " << k.depth << (interlace ? " Adam7" : ""));
            EXPECT_TRUE(expect_same(picwrite_png(img)));
        }
}

// Streams this path must refuse or take exactly as libspng: bytes of the
// stream changed (CRCs made right, so that the inflater meets them), the
// stream cut or lengthened, a small window, a filter type of 5.
TEST(PngDirect, DamagedStreamsAsLibspng)
{
    std::mt19937 rng(7);
    handmade m;
    m.w = 40;
    m.h = 12;
    const picwrite_bytes good = make_png(m, rng, [](int y) { return y % 5; });
    picwrite_png_image img;
    img.w = 40;
    img.h = 12;
    for (int i = 0; i < 40 * 12 * 3; ++i)
        img.samples.push_back((uint16_t)(i * 5 % 256));
    const picwrite_bytes compressed = picwrite_png(img);

    // The file's chunks, to rebuild with a changed IDAT.
    auto with_idat = [](const picwrite_bytes &f, auto change) {
        picwrite_bytes out(f.begin(), f.begin() + 8);
        for (size_t pos = 8; pos + 12 <= f.size();) {
            const uint32_t len = (uint32_t)f[pos] << 24 | f[pos + 1] << 16 | f[pos + 2] << 8 | f[pos + 3];
            const char *type = reinterpret_cast<const char *>(&f[pos + 4]);
            picwrite_bytes body(f.begin() + (long)pos + 8, f.begin() + (long)(pos + 8 + len));
            if (std::memcmp(type, "IDAT", 4) == 0)
                change(body);
            picwrite_append(out, png_chunk(std::string(type, 4).c_str(), body));
            pos += 12 + len;
        }
        return out;
    };
    int loaded_count = 0, total = 0;
    for (const picwrite_bytes *base : {&good, &compressed}) {
        for (int i = 0; i < 150; ++i) {
            const picwrite_bytes f = with_idat(*base, [&](picwrite_bytes &b) {
                const size_t at = 2 + rng() % (b.size() - 2);
                b[at] = (uint8_t)(b[at] ^ (1u << (rng() % 8)));
            });
            SCOPED_TRACE(i);
            loaded_count += expect_same(f);
            ++total;
        }
        const struct {
            const char *what;
            void (*change)(picwrite_bytes &);
        } rows[] = {
            {"cut short", [](picwrite_bytes &b) { b.resize(b.size() / 2); }},
            {"Adler-32 dropped", [](picwrite_bytes &b) { b.resize(b.size() - 4); }},
            {"bytes after the stream", [](picwrite_bytes &b) { b.insert(b.end(), 100, 0x55); }},
            {"header only", [](picwrite_bytes &b) { b.resize(2); }},
            {"preset dictionary", [](picwrite_bytes &b) { b[1] = (uint8_t)((b[1] | 0x20) + 31 - ((b[0] << 8 | (b[1] | 0x20)) % 31)); }},
            {"bad header check", [](picwrite_bytes &b) { b[1] ^= 1; }},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            expect_same(with_idat(*base, r.change));
        }
    }
    EXPECT_GT(loaded_count, 0); // some changes land where the pixels still decode
    EXPECT_LT(loaded_count, total);

    handmade small = m;
    small.cmf = 0x18; // a 512-byte window, which these rows are longer than
    expect_same(make_png(small, rng, [](int y) { return y % 5; }));
    expect_same(make_png(m, rng, [](int y) { return y == 5 ? 5 : 0; }));
    // IDAT chunks apart, and a CRC error in the second of two.
    handmade split = m;
    split.idat_size = 100;
    picwrite_bytes apart = make_png(split, rng, [](int) { return 1; });
    const size_t second = 8 + 25 + 112;
    picwrite_bytes text = png_chunk("tEXt", {'a', 0, 'b'});
    apart.insert(apart.begin() + (long)second, text.begin(), text.end());
    EXPECT_FALSE(expect_same(apart));
    picwrite_bytes bad_crc = make_png(split, rng, [](int) { return 1; });
    bad_crc[second + 8 + 100] ^= 1;
    EXPECT_FALSE(expect_same(bad_crc));
}

// Deflate streams written bit by bit: the codewords of a Huffman code most
// significant bit first, everything else least significant first.
struct deflate_writer {
    picwrite_bytes out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int k)
    {
        acc |= v << n;
        n += k;
        while (n >= 8)
            out.push_back((uint8_t)acc), acc >>= 8, n -= 8;
    }
    void code(uint32_t c, int len)
    {
        for (int i = len - 1; i >= 0; --i)
            put(c >> i & 1, 1);
    }
    picwrite_bytes finish(bool check_value = true)
    {
        if (n)
            out.push_back((uint8_t)acc);
        if (check_value)
            out.insert(out.end(), 4, 0); // the Adler-32, which neither reader checks
        return out;
    }
};

// One dynamic block giving `zeros` zero bytes: literal 0 and the end code of
// one bit each, one distance code; its code lengths through the code-length
// code 1, 16, 18: 2 bits (00, 01, 10), 0, 17: 3 bits (110, 111). `lengths`
// writes the 258 lengths (or not, for the faults) with the code-length
// symbols given to it.
picwrite_bytes dynamic_zeros(int zeros, int hlit, void (*lengths)(deflate_writer &, void (*)(deflate_writer &, int)))
{
    deflate_writer w;
    w.put(1, 1), w.put(2, 2);
    w.put((uint32_t)hlit - 257, 5), w.put(0, 5), w.put(18 - 4, 4);
    // In the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
    const int code_lens[18] = {2, 3, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int l : code_lens)
        w.put((uint32_t)l, 3);
    lengths(w, [](deflate_writer &d, int sym) {
        static const int code[19] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 2};
        d.code((uint32_t)code[sym], sym == 0 || sym == 17 ? 3 : 2);
    });
    for (int i = 0; i < zeros; ++i)
        w.code(0, 1);
    w.code(1, 1);
    return w.finish();
}

// The lengths: literal 0 one bit, 1 to 255 none (two runs of zeros), the end
// code one bit; then the distance code's.
void literal_and_end(deflate_writer &w, void (*sym)(deflate_writer &, int))
{
    sym(w, 1);
    sym(w, 18), w.put(138 - 11, 7);
    sym(w, 18), w.put(117 - 11, 7);
    sym(w, 1);
}

// zlib's verdict on a raw deflate stream: inflated to its last block's end.
bool zlib_takes(const picwrite_bytes &z)
{
    z_stream s = {};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    std::vector<uint8_t> out(1 << 16);
    s.next_in = const_cast<uint8_t *>(z.data());
    s.avail_in = (uInt)z.size();
    int status;
    do {
        s.next_out = out.data();
        s.avail_out = (uInt)out.size();
        status = inflate(&s, Z_NO_FLUSH);
    } while (status == Z_OK);
    const bool ok = status == Z_STREAM_END;
    inflateEnd(&s);
    return ok;
}

// What libdeflate inflates and zlib refuses is refused by the own path as
// libspng refuses it: the stream is checked as zlib checks it, and each
// stream, as the image of a 1-row grey PNG, loads or fails the same both
// ways.
TEST(PngDirect, StreamsZlibRefusesAreRefused)
{
    const int zeros = 9; // the filter byte and 8 grey pixels
    deflate_writer fixed_286, fixed_30, stored_bad;
    // Fixed codes: literal 0 (00110000), then symbol 286 (11000110); or a
    // length 3 (0000001) at distance symbol 30 (11110).
    fixed_286.put(1, 1), fixed_286.put(1, 2), fixed_286.code(0x30, 8), fixed_286.code(0xc6, 8), fixed_286.code(0, 7);
    fixed_30.put(1, 1), fixed_30.put(1, 2), fixed_30.code(0x30, 8), fixed_30.code(1, 7), fixed_30.code(30, 5),
        fixed_30.code(0, 7);
    stored_bad.put(1, 1), stored_bad.put(0, 2), stored_bad.put(0, 5);
    stored_bad.put(zeros, 16), stored_bad.put(0, 16);
    for (int i = 0; i < zeros; ++i)
        stored_bad.put(0, 8);
    picwrite_bytes no_check = dynamic_zeros(zeros, 257, [](deflate_writer &w, auto sym) {
        literal_and_end(w, sym);
        sym(w, 1);
    });
    no_check.resize(no_check.size() - 4);
    const struct {
        const char *what;
        picwrite_bytes z;
        bool zlib;
    } rows[] = {
        {"as encoders write it", dynamic_zeros(zeros, 257, [](deflate_writer &w, auto sym) {
             literal_and_end(w, sym);
             sym(w, 1);
         }), true},
        // The distance code's length as a repeat of the end code's, 3 times:
        // two past the 258 lengths.
        {"a repeat past the lengths", dynamic_zeros(zeros, 257, [](deflate_writer &w, auto sym) {
             literal_and_end(w, sym);
             sym(w, 16), w.put(0, 2);
         }), false},
        {"a repeat before any length", dynamic_zeros(zeros, 257, [](deflate_writer &w, auto sym) {
             sym(w, 16), w.put(0, 2);
             literal_and_end(w, sym);
             sym(w, 1);
         }), false},
        {"287 literal/length codes", dynamic_zeros(zeros, 287, [](deflate_writer &w, auto sym) {
             literal_and_end(w, sym);
             sym(w, 17), w.put(30 - 3 - 3, 3);
             sym(w, 17), w.put(0, 3);
             sym(w, 1);
         }), false},
        {"no end-of-block code", dynamic_zeros(zeros, 257, [](deflate_writer &w, auto sym) {
             sym(w, 1);
             sym(w, 18), w.put(138 - 11, 7);
             sym(w, 18), w.put(118 - 11, 7);
             sym(w, 1);
         }), false},
        {"symbol 286 in fixed codes", fixed_286.finish(), false},
        {"distance symbol 30 in fixed codes", fixed_30.finish(), false},
        {"a stored block whose length's complement is wrong", stored_bad.finish(), false},
        // libspng does not look for the check value.
        {"no check value after the last block", no_check, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(zlib_takes(r.z), r.zlib);
        EXPECT_EQ(pic_png_deflate_ok(r.z.data(), r.z.size()), r.zlib);
        picwrite_bytes z = {0x78, 0x01};
        picwrite_append(z, r.z);
        picwrite_bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
        picwrite_be32(ihdr, zeros - 1);
        picwrite_be32(ihdr, 1);
        ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
        picwrite_append(f, png_chunk("IHDR", ihdr));
        picwrite_append(f, png_chunk("IDAT", z));
        picwrite_append(f, png_chunk("IEND", {}));
        EXPECT_EQ(expect_same(f), r.zlib);
    }
}

// Every PNG under the directories in PROCGFX_PNG_CORPUS (separated by ':'),
// such as the suites in libpng's source package.
TEST(PngDirect, CorporaAsLibspng)
{
    const char *dirs = std::getenv("PROCGFX_PNG_CORPUS");
    if (!dirs || !*dirs)
        GTEST_SKIP() << "PROCGFX_PNG_CORPUS names no directories of PNG files";
    size_t files = 0;
    std::string list = dirs;
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(':', at), list.size());
        const std::filesystem::path dir = list.substr(at, end - at);
        at = end + 1;
        if (dir.empty())
            continue;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() == ".png") {
                SCOPED_TRACE(e.path().string());
                expect_same(read_file(e.path()));
                ++files;
            }
    }
    EXPECT_GT(files, 0u);
}
