// The band reader: for every format, rule, flag and mapping, its bands
// joined are the picture the loading call gives with the same options, in
// bands whose sizes do not depend on the threads; a cut or damaged file
// fails with the loading call's kind of reason.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "synthetic.h"
#include "testutil.h"

namespace {

pic_source from_memory(const picwrite_bytes &b)
{
    pic_source s{};
    s.kind = PIC_SOURCE_MEMORY;
    s.data = b.data();
    s.size = b.size();
    return s;
}

struct reader_deleter {
    void operator()(pic_reader *r) const { pic_reader_free(r); }
};
using reader_ptr = std::unique_ptr<pic_reader, reader_deleter>;

// Everything a reader handed out, joined.
struct joined {
    bool opened = false, failed = false;
    int error = PIC_ERR_NONE;
    std::string reason;
    pic_info info{};
    int width = 0, height = 0;
    std::vector<int> band_rows;
    std::vector<uint8_t> rgb, alpha, indices;
    bool some_alpha = false, some_indices = false;
};

joined read_bands(const pic_source &src, const pic_load_options &o)
{
    joined j;
    reader_ptr r(pic_reader_new(&src, &o, &j.info));
    j.opened = r != nullptr;
    if (!r) {
        j.failed = true;
        j.error = pic_last_error();
        j.reason = pic_last_reason();
        return j;
    }
    pic_band b;
    int status;
    while ((status = pic_reader_next(r.get(), &b)) == 1) {
        EXPECT_EQ(b.y, j.height);
        EXPECT_GT(b.rows, 0);
        if (j.height == 0)
            j.width = b.width;
        EXPECT_EQ(b.width, j.width);
        const size_t n = (size_t)b.rows * b.width;
        j.rgb.insert(j.rgb.end(), b.rgb, b.rgb + 3 * n);
        // A band without opacity is opaque.
        if (b.alpha)
            j.alpha.insert(j.alpha.end(), b.alpha, b.alpha + n);
        else
            j.alpha.insert(j.alpha.end(), n, 255);
        j.some_alpha |= b.alpha != nullptr;
        if (b.indices)
            j.indices.insert(j.indices.end(), b.indices, b.indices + n);
        j.some_indices |= b.indices != nullptr;
        j.band_rows.push_back(b.rows);
        j.height += b.rows;
    }
    if (status == -1) {
        j.failed = true;
        j.error = pic_last_error();
        j.reason = pic_last_reason();
        // It stays failed.
        EXPECT_EQ(pic_reader_next(r.get(), &b), -1);
        EXPECT_EQ(pic_last_error(), j.error);
    } else {
        EXPECT_EQ(pic_reader_next(r.get(), &b), 0);
    }
    return j;
}

struct sample {
    const char *name;
    picwrite_bytes bytes;
};

// A raw netpbm file: its header, then samples of one byte (maxval below
// 256) or two, big-endian, `depth` a pixel, from v(i), i the sample's place.
template <class V>
picwrite_bytes pnm_file(const std::string &header, int w, int h, int depth, uint32_t maxval, V v)
{
    picwrite_bytes f(header.begin(), header.end());
    for (size_t i = 0; i < (size_t)w * h * depth; ++i) {
        const uint32_t s = v(i) % (maxval + 1);
        if (maxval > 255)
            f.push_back((uint8_t)(s >> 8));
        f.push_back((uint8_t)s);
    }
    return f;
}

picwrite_bytes pam_file(int w, int h, int depth, uint32_t maxval, const char *type, const std::vector<uint8_t> &rgba)
{
    const std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                               std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + type +
                               "\nENDHDR\n";
    return pnm_file(header, w, h, depth, maxval, [&](size_t i) {
        // Grey from red; the last channel of an even depth from alpha.
        const size_t px = i / depth, k = i % depth;
        const uint32_t c = depth % 2 == 0 && k + 1 == (size_t)depth ? rgba[4 * px + 3] : rgba[4 * px + k];
        return maxval == 1 ? c >> 7 : maxval > 255 ? c * 257 + (uint32_t)(px % 251) : c;
    });
}

// A TGA of `type` whose pixels are stored values of `bytes` bytes each (in
// file order), run-length coded for types 9 to 11 in packets that cross
// rows; with a colour map of `map` bytes (entries of map_bits) from `origin`.
picwrite_bytes tga_file(int type, int w, int h, int bits, int descriptor, const std::vector<uint8_t> &values,
                        const std::vector<uint8_t> &map = {}, int map_bits = 24, int origin = 0)
{
    const int bytes = (bits + 7) / 8, map_entries = (int)map.size() / ((map_bits + 7) / 8);
    picwrite_bytes f = {0, (uint8_t)!map.empty(), (uint8_t)type, (uint8_t)origin, (uint8_t)(origin >> 8),
                        (uint8_t)map_entries, (uint8_t)(map_entries >> 8), (uint8_t)(map.empty() ? 0 : map_bits),
                        0, 0, 0, 0, (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)bits,
                        (uint8_t)descriptor};
    f.insert(f.end(), map.begin(), map.end());
    const size_t n = (size_t)w * h;
    if (type < 9) {
        f.insert(f.end(), values.begin(), values.end());
        return f;
    }
    auto same = [&](size_t a, size_t b) { return std::equal(&values[a * bytes], &values[a * bytes] + bytes, &values[b * bytes]); };
    for (size_t i = 0; i < n;) {
        size_t k = 1;
        while (i + k < n && k < 128 && same(i, i + k))
            ++k;
        if (k > 1) {
            f.push_back((uint8_t)(128 | (k - 1)));
            f.insert(f.end(), &values[i * bytes], &values[i * bytes] + bytes);
        } else {
            while (i + k < n && k < 128 && !same(i + k - 1, i + k))
                ++k;
            f.push_back((uint8_t)(k - 1));
            f.insert(f.end(), &values[i * bytes], &values[(i + k) * bytes]);
        }
        i += k;
    }
    return f;
}

// A BMP stored bottom first turned into one stored top first: its rows
// reversed, its height negative.
picwrite_bytes bmp_top_first(picwrite_bytes f, int h)
{
    const size_t at = f[10] | f[11] << 8 | f[12] << 16 | (size_t)f[13] << 24, stride = (f.size() - at) / h;
    for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(f.begin() + (long)(at + stride * y), f.begin() + (long)(at + stride * (y + 1)),
                         f.begin() + (long)(at + stride * (h - 1 - y)));
    const uint32_t neg = (uint32_t)-h;
    for (int k = 0; k < 4; ++k)
        f[22 + k] = (uint8_t)(neg >> 8 * k);
    return f;
}

// A 32-bit BMP stored top first whose bit fields (in a 56-byte header) give
// an alpha channel: blue, green, red, alpha a pixel.
picwrite_bytes bmp_with_alpha(int w, int h, const std::vector<uint8_t> &rgba)
{
    picwrite_bytes f = {'B', 'M'};
    auto le32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k)
            f.push_back((uint8_t)(v >> 8 * k));
    };
    le32((uint32_t)(70 + rgba.size())), le32(0), le32(70);
    le32(56), le32((uint32_t)w), le32((uint32_t)-h), le32(1 | 32 << 16), le32(3), le32((uint32_t)rgba.size());
    le32(2835), le32(2835), le32(0), le32(0);
    le32(0xff0000), le32(0xff00), le32(0xff), le32(0xff000000);
    for (size_t i = 0; i < rgba.size(); i += 4)
        f.insert(f.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return f;
}

// Pictures wide enough that a few bands hold them, in every format.
constexpr int kW = 2400, kH = 80;
std::vector<sample> samples()
{
    const std::vector<uint8_t> rgb = synth_photo_rgb(kW, kH, 3);
    std::vector<uint8_t> rgba(4 * (size_t)kW * kH);
    for (size_t i = 0; i < (size_t)kW * kH; ++i) {
        std::memcpy(&rgba[4 * i], &rgb[3 * i], 3);
        rgba[4 * i + 3] = (uint8_t)(i % 7 == 0 ? 0 : i % 5 == 0 ? 90 : 255);
    }
    const picwrite_image indexed = random_image(kW, kH, 200, 4);
    auto png_of = [&](int colour_type, int depth, bool interlace) {
        picwrite_png_image img;
        img.w = kW, img.h = kH, img.color_type = colour_type, img.depth = depth, img.interlace = interlace;
        const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
        for (size_t i = 0; i < (size_t)kW * kH * channels; ++i) {
            const uint32_t v = synth_hash3((uint32_t)i, 7, (uint32_t)depth);
            // Smooth enough to compress, with every bit in use.
            const uint32_t s = ((uint32_t)rgb[i % rgb.size()] << 8 | (v & 0xff)) >> (16 - depth);
            img.samples.push_back((uint16_t)(colour_type == 3 ? s % std::min(200, 1 << depth) : s));
        }
        if (colour_type == 3) {
            img.palette.assign(indexed.palette.begin(), indexed.palette.begin() + 3 * std::min(200, 1 << depth));
            img.alpha = {0, 128, 255, 30};
        }
        return picwrite_png(img);
    };
    std::vector<uint8_t> tga_rgb(rgb);
    // Stored values of `bytes` bytes with runs in them (a few levels of the
    // scene), every value in use.
    auto runs = [&](int bytes) {
        std::vector<uint8_t> v((size_t)kW * kH * bytes);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = (uint8_t)(rgb[i % rgb.size()] / 64 * 85 ^ (i % bytes == 1 ? 0 : (i / bytes / kW) % 3));
        return v;
    };
    std::vector<uint8_t> tga_map(200 * 4); // 200 entries of 32 bits from its origin; indices outside it too
    for (size_t i = 0; i < tga_map.size(); ++i)
        tga_map[i] = (uint8_t)(i * 37 % 251);
    return {
        {"ILBM", picwrite_write(indexed, {.compress = true})},
        {"PBM", picwrite_write(indexed, {.pbm = true})},
        {"PNG RGB", picwrite_png_rgb(kW, kH, rgb.data())},
        {"PNG RGBA", picwrite_png_rgba(kW, kH, rgba.data())},
        {"PNG indexed with tRNS", png_of(3, 8, false)},
        {"PNG indexed 4-bit", png_of(3, 4, false)},
        {"PNG grey 2-bit", png_of(0, 2, false)},
        {"PNG grey 16-bit", png_of(0, 16, false)},
        {"PNG grey and alpha", png_of(4, 8, false)},
        {"PNG RGB 16-bit", png_of(2, 16, false)},
        {"PNG RGBA 16-bit", png_of(6, 16, false)},
        {"PNG interlaced", png_of(2, 8, true)},
        {"TGA", picwrite_tga(kW, kH, tga_rgb, false)},
        {"BMP", picwrite_bmp_rgb(kW, kH, rgb.data())},
        {"BMP mapped", picwrite_bmp_mapped(kW, kH, indexed.pixels.data(), indexed.palette.data(), 200)},
        {"GIF", picwrite_gif_image(indexed)},
        {"JPEG", jpeg_file(kW, kH)},
        {"QOI", picwrite_qoi(kW, kH, rgba.data(), 4)},
        {"PGM", pnm_file("P5 " + std::to_string(kW) + " " + std::to_string(kH) + " 255\n", kW, kH, 1, 255,
                         [&](size_t i) { return rgb[3 * i]; })},
        {"PPM", pnm_file("P6\n# a comment\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n", kW, kH, 3, 255,
                         [&](size_t i) { return rgb[i]; })},
        {"PPM of maxval 1000", pnm_file("P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 1000\n", kW, kH, 3,
                                        1000, [&](size_t i) { return rgb[i] * 4 + (uint32_t)(i % 5); })},
        {"PPM 16-bit", pnm_file("P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 65535\n", kW, kH, 3, 65535,
                                [&](size_t i) { return rgb[i] * 257u + synth_hash3((uint32_t)i, 1, 2) % 256; })},
        {"PBM raw", pnm_file("P4 " + std::to_string(kW) + " " + std::to_string(kH) + "\n", kW / 8, kH, 1, 255,
                             [&](size_t i) { return rgb[i] ^ rgb[i + 7]; })},
        {"PAM RGBA", pam_file(kW, kH, 4, 255, "RGB_ALPHA", rgba)},
        {"PAM grey and alpha 16-bit", pam_file(kW, kH, 2, 65535, "GRAYSCALE_ALPHA", rgba)},
        {"PAM black and white", pam_file(kW, kH, 1, 1, "BLACKANDWHITE", rgba)},
        {"TGA top first", picwrite_tga(kW, kH, tga_rgb, true)},
        {"TGA top first, 32-bit run-length coded", tga_file(10, kW, kH, 32, 0x28, runs(4))},
        {"TGA top first, right to left, 16-bit", tga_file(2, kW, kH, 16, 0x31, runs(2))},
        {"TGA top first, grey run-length coded", tga_file(11, kW, kH, 8, 0x20, runs(1))},
        {"TGA top first, mapped, run-length coded", tga_file(9, kW, kH, 8, 0x28, runs(1), tga_map, 32, 3)},
        {"TGA top first, mapped 16-bit", tga_file(1, kW, kH, 16, 0x20, runs(2), tga_map, 32, 300)},
        {"BMP top first", bmp_top_first(picwrite_bmp_rgb(kW, kH, rgb.data()), kH)},
        {"BMP top first, mapped",
         bmp_top_first(picwrite_bmp_mapped(kW, kH, indexed.pixels.data(), indexed.palette.data(), 200), kH)},
        {"BMP top first, bit fields with alpha", bmp_with_alpha(kW, kH, rgba)},
    };
}

// A reference picture as pic_load gives it through libspng (not the
// streaming decode the reader shares), its colours in 24-bit.
pic_ptr load_as(const pic_source &src, pic_load_options o)
{
    pic_png_select_direct(0);
    pic_ptr p(pic_load(&src, &o));
    pic_png_select_direct(1);
    if (p && !o.map && p->Type != PICT_24BIT && pic_convert(p.get(), PICT_24BIT) != 0)
        p.reset();
    return p;
}

TEST(Reader, BandsJoinedAreTheLoadedPicture)
{
    const std::vector<uint8_t> pal_rgb = synth_noise_rgb(40, 1, 9);
    const pic_rgb_t *pal = reinterpret_cast<const pic_rgb_t *>(pal_rgb.data());
    auto map_of = [&](int dither, int transparent, bool serpentine) {
        pic_map_options mo;
        pic_map_defaults(&mo);
        mo.dither = dither;
        mo.transparent = transparent;
        mo.serpentine = serpentine;
        return test_map(pal, 40, &mo);
    };
    const pic_map_ptr nearest = map_of(PIC_DITHER_NONE, -1, true), fs = map_of(PIC_DITHER_FLOYD_STEINBERG, -1, true),
                      atkinson = map_of(PIC_DITHER_ATKINSON, -1, false), bayer = map_of(PIC_DITHER_BAYER4, -1, true),
                      clear = map_of(PIC_DITHER_NONE, 5, true), jjn_clear = map_of(PIC_DITHER_JJN, 0, true);
    const struct mode {
        const char *name;
        int layout, flags;
        const pic_map *map;
    } modes[] = {
        {"native", PIC_LAYOUT_NATIVE, 0, nullptr},
        {"24-bit with alpha", PICT_24BIT, PIC_KEEP_ALPHA, nullptr},
        {"nearest", PIC_LAYOUT_NATIVE, 0, nearest.get()},
        {"Floyd-Steinberg", PICT_24BIT, 0, fs.get()},
        {"Atkinson, no serpentine, with alpha", PIC_LAYOUT_NATIVE, PIC_KEEP_ALPHA, atkinson.get()},
        {"Bayer 4", PIC_LAYOUT_NATIVE, 0, bayer.get()},
        {"nearest with a transparent entry", PIC_LAYOUT_NATIVE, 0, clear.get()},
        {"JJN with a transparent entry", PICT_24BIT, 0, jjn_clear.get()},
    };
    for (const sample &s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_FALSE(s.bytes.empty());
        const pic_source src = from_memory(s.bytes);
        for (const int rule : {PIC_RULE_STRICT, PIC_RULE_LENIENT})
            for (const mode &m : modes) {
                SCOPED_TRACE(std::string(m.name) + (rule ? ", lenient" : ", strict"));
                pic_load_options o;
                pic_load_defaults(&o);
                o.rule = rule, o.layout = m.layout, o.flags = m.flags, o.map = m.map;
                pic_load_options colours = o;
                colours.map = nullptr;
                // The opacity comes for a transparent entry too.
                if (m.map == clear.get() || m.map == jjn_clear.get())
                    colours.flags |= PIC_KEEP_ALPHA;
                const pic_ptr want = load_as(src, colours);
                pic_load_options mapped = o;
                mapped.layout = PIC_LAYOUT_NATIVE;
                const pic_ptr want_indices = m.map ? load_as(src, mapped) : nullptr;
                std::vector<joined> got;
                // From memory on one thread; from a stream, read in pieces,
                // with the decoding on a thread beside.
                got.push_back(read_bands(src, o));
                pic_set_threads(4);
                {
                    stream_ptr f = temp_stream(s.bytes);
                    pic_source by_stream{};
                    by_stream.kind = PIC_SOURCE_STREAM;
                    by_stream.stream = f.get();
                    got.push_back(read_bands(by_stream, o));
                }
                pic_set_threads(1);
                const joined &j = got[0];
                // The strict rule refuses what the loading call refuses.
                ASSERT_EQ(!j.failed, want != nullptr) << j.reason;
                if (!want)
                    continue;
                ASSERT_EQ(j.width, want->Width);
                ASSERT_EQ(j.height, want->Height);
                EXPECT_EQ(j.info.width, want->Width);
                EXPECT_EQ(j.info.height, want->Height);
                ASSERT_EQ(j.rgb.size(), 3 * (size_t)want->Width * want->Height);
                EXPECT_TRUE(std::memcmp(j.rgb.data(), want->Bitmap, j.rgb.size()) == 0);
                if (want->Alpha) {
                    EXPECT_TRUE(std::memcmp(j.alpha.data(), want->Alpha, j.alpha.size()) == 0);
                } else {
                    EXPECT_EQ(std::count(j.alpha.begin(), j.alpha.end(), 255), (long)j.alpha.size());
                }
                if (!(o.flags & PIC_KEEP_ALPHA) && !(m.map && (m.map == clear.get() || m.map == jjn_clear.get()))) {
                    EXPECT_FALSE(j.some_alpha);
                }
                if (m.map) {
                    ASSERT_TRUE(want_indices);
                    ASSERT_EQ(j.indices.size(), (size_t)want->Width * want->Height);
                    EXPECT_TRUE(std::memcmp(j.indices.data(), want_indices->Bitmap, j.indices.size()) == 0);
                } else {
                    EXPECT_FALSE(j.some_indices);
                }
                // Several bands of one size but the last, whatever the threads.
                EXPECT_GE(j.band_rows.size(), 2u);
                for (size_t k = 0; k + 1 < j.band_rows.size(); ++k)
                    EXPECT_EQ(j.band_rows[k], j.band_rows[0]);
                const joined &t = got[1];
                EXPECT_FALSE(t.failed) << t.reason;
                EXPECT_EQ(t.band_rows, j.band_rows);
                EXPECT_TRUE(t.rgb == j.rgb && t.alpha == j.alpha && t.indices == j.indices);
            }
    }
}

// A zlib stream that holds every row but never ends (flushed, not
// finished) is refused, by the reader and the loading call alike, however
// its data is cut into chunks.
TEST(Reader, AStreamThatNeverEndsIsRefused)
{
    const int w = 300, h = 40;
    const std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 8);
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), rgb.begin() + 3 * w * y, rgb.begin() + 3 * w * (y + 1));
    }
    picwrite_bytes z(compressBound((uLong)rows.size()) + 64);
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    zs.next_in = rows.data();
    zs.avail_in = (uInt)rows.size();
    zs.next_out = z.data();
    zs.avail_out = (uInt)z.size();
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    z.resize(z.size() - zs.avail_out);
    deflateEnd(&zs);
    picwrite_bytes ihdr;
    picwrite_be32(ihdr, w);
    picwrite_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    for (const size_t cut : {z.size(), z.size() / 3}) {
        SCOPED_TRACE(cut);
        picwrite_bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        picwrite_append(f, png_chunk("IHDR", ihdr));
        picwrite_append(f, png_chunk("IDAT", picwrite_bytes(z.begin(), z.begin() + (long)cut)));
        if (cut < z.size())
            picwrite_append(f, png_chunk("IDAT", picwrite_bytes(z.begin() + (long)cut, z.end())));
        picwrite_append(f, png_chunk("IEND", {}));
        const pic_source src = from_memory(f);
        pic_load_options o;
        pic_load_defaults(&o);
        o.layout = PIC_LAYOUT_NATIVE;
        EXPECT_EQ(pic_ptr(pic_load(&src, &o)), nullptr);
        EXPECT_EQ(pic_last_error(), PIC_ERR_TRUNCATED) << pic_last_reason();
        const joined j = read_bands(src, o);
        EXPECT_TRUE(j.failed);
        EXPECT_EQ(j.error, PIC_ERR_TRUNCATED) << j.reason;
    }
}

TEST(Reader, EverySourceKindReads)
{
    const std::vector<uint8_t> rgb = synth_photo_rgb(300, 200, 5);
    const picwrite_bytes png = picwrite_png_rgb(300, 200, rgb.data());
    temp_dir dir;
    write_file(dir / "in.png", png);
    const std::string path = (dir / "in.png").string();
    pic_source by_path{};
    by_path.kind = PIC_SOURCE_PATH;
    by_path.path = path.c_str();
    stream_ptr f = temp_stream(png);
    pic_source by_stream{};
    by_stream.kind = PIC_SOURCE_STREAM;
    by_stream.stream = f.get();
    pic_load_options o;
    pic_load_defaults(&o);
    o.layout = PIC_LAYOUT_NATIVE;
    for (const pic_source *src : {&by_path, &by_stream}) {
        const joined j = read_bands(*src, o);
        ASSERT_TRUE(j.opened) << pic_last_reason();
        EXPECT_FALSE(j.failed);
        EXPECT_STREQ(j.info.format, "PNG");
        EXPECT_EQ(j.info.palette_entries, 0);
        EXPECT_TRUE(j.rgb == rgb);
    }
    // Null options read as the strict rule in the file's layout.
    const pic_source mem = from_memory(png);
    reader_ptr r(pic_reader_new(&mem, nullptr, nullptr));
    ASSERT_TRUE(r);
    pic_band b;
    EXPECT_EQ(pic_reader_next(r.get(), &b), 1);
    EXPECT_EQ(b.width, 300);
}

TEST(Reader, RefusesWhatTheLoadRefuses)
{
    const std::vector<uint8_t> rgb = synth_noise_rgb(600, 300, 6);
    const picwrite_bytes png = picwrite_png_rgb(600, 300, rgb.data());
    pic_load_options o;
    pic_load_defaults(&o);
    o.layout = PIC_LAYOUT_NATIVE;
    // Cut inside the header, inside the image data, before IEND; a flipped
    // byte in the image data (its CRC fails).
    picwrite_bytes flipped = png;
    flipped[png.size() / 2] ^= 0x10;
    // A header claiming far more rows than the file can hold.
    picwrite_bytes claims = png;
    claims[16] = claims[20] = 0, claims[17] = claims[21] = 0, claims[18] = claims[22] = 0x7f, claims[19] = claims[23] = 0xff;
    const uint32_t ihdr_crc = (uint32_t)crc32(0, claims.data() + 12, 17);
    for (int k = 0; k < 4; ++k)
        claims[29 + k] = (uint8_t)(ihdr_crc >> (24 - 8 * k));
    const struct {
        const char *name;
        picwrite_bytes bytes;
    } bad[] = {
        {"cut in IHDR", picwrite_bytes(png.begin(), png.begin() + 20)},
        {"cut early in IDAT", picwrite_bytes(png.begin(), png.begin() + 2000)},
        {"cut late in IDAT", picwrite_bytes(png.begin(), png.end() - 2000)},
        {"cut before IEND", picwrite_bytes(png.begin(), png.end() - 12)},
        {"damaged", flipped},
        // Damaged and cut: the cut is the failure, however far the decoding
        // has gone when the damage shows.
        {"damaged and cut", picwrite_bytes(flipped.begin(), flipped.end() - 2000)},
        {"claiming 32767 x 32767 pixels", claims},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        const pic_source src = from_memory(c.bytes);
        pic_png_select_direct(0);
        pic_ptr want(pic_load(&src, &o));
        pic_png_select_direct(1);
        ASSERT_FALSE(want);
        const int code = pic_last_error();
        // The same failure, for the same reason, whatever the threads.
        std::vector<std::string> reasons;
        for (const int threads : {1, 4}) {
            pic_set_threads(threads);
            stream_ptr f = temp_stream(c.bytes);
            pic_source by_stream{};
            by_stream.kind = PIC_SOURCE_STREAM;
            by_stream.stream = f.get();
            const joined j = read_bands(threads == 1 ? src : by_stream, o);
            EXPECT_TRUE(j.failed);
            EXPECT_EQ(j.error, code);
            reasons.push_back(j.reason);
        }
        EXPECT_EQ(reasons[0], reasons[1]);
        pic_set_threads(1);
    }
    // Options outside their bounds; a ceiling by the header; no file.
    const pic_source src = from_memory(png);
    o.layout = PICT_8BIT_CHUNKY;
    EXPECT_EQ(pic_reader_new(&src, &o, nullptr), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT);
    o.layout = PIC_LAYOUT_NATIVE;
    o.max_pixels = 600 * 300 - 1;
    EXPECT_EQ(pic_reader_new(&src, &o, nullptr), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_TOO_LARGE);
    o.max_pixels = 0;
    pic_source none{};
    none.kind = PIC_SOURCE_PATH;
    none.path = "/nonexistent/x.png";
    EXPECT_EQ(pic_reader_new(&none, &o, nullptr), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_OPEN);
}

// Every format read as it comes, cut short: the reader gives what the
// loading call gives (the same failure, or for a QOI, whose missing codes
// repeat its last pixel, the same picture), from memory and from a stream.
TEST(Reader, RowsAsReadCutShortAreTheLoadsResult)
{
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PICT_24BIT;
    o.flags = PIC_KEEP_ALPHA;
    int formats = 0;
    for (const sample &s : samples()) {
        const std::string name = s.name;
        if (name.rfind("TGA top", 0) != 0 && name.rfind("BMP top", 0) != 0 && name != "QOI" && name[0] != 'P')
            continue;
        if (name.rfind("PNG", 0) == 0)
            continue;
        ++formats;
        SCOPED_TRACE(name);
        const picwrite_bytes cut(s.bytes.begin(), s.bytes.begin() + (long)(s.bytes.size() * 3 / 5));
        const pic_source src = from_memory(cut);
        const pic_ptr want = load_as(src, o);
        const int code = want ? PIC_ERR_NONE : pic_last_error();
        stream_ptr f = temp_stream(cut);
        pic_source by_stream{};
        by_stream.kind = PIC_SOURCE_STREAM;
        by_stream.stream = f.get();
        for (const joined &j : {read_bands(src, o), read_bands(by_stream, o)}) {
            EXPECT_EQ(j.failed, !want) << j.reason;
            EXPECT_EQ(j.error, code);
            if (want) {
                ASSERT_EQ(j.rgb.size(), 3 * (size_t)want->Width * want->Height);
                EXPECT_TRUE(std::memcmp(j.rgb.data(), want->Bitmap, j.rgb.size()) == 0);
            }
        }
    }
    EXPECT_GE(formats, 10);
}

// A file whose rows come top down is handed out as it is read: a cut or
// damaged one fails as the loading call fails on it, from memory, from a
// stream whose size is known (at once) and from a pipe (at the band that
// meets the fault, after the rows before it).
TEST(Reader, RowsAsReadFailAsTheLoadFails)
{
    const int w = 1500, h = 300;
    const std::vector<uint8_t> rgb = synth_noise_rgb(w, h, 4);
    const std::string head = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    const picwrite_bytes ppm = pnm_file(head, w, h, 3, 255, [&](size_t i) { return rgb[i]; });
    picwrite_bytes wide = pnm_file("P6 " + std::to_string(w) + " " + std::to_string(h) + " 1000\n", w, h, 3, 1000,
                                   [&](size_t i) { return rgb[i] * 3u; });
    wide[wide.size() - 2 * 3 * w * 10] = 0x04; // 0x04xx: above 1000, 10 rows before the end
    const struct {
        const char *name;
        picwrite_bytes bytes;
        bool in_rows; // found only as the rows are read, whatever the source
        bool in_pipe; // found as a pipe's rows are read (its size unknown before)
        bool rows_before; // and then the rows before the cut came first
    } bad[] = {
        {"cut in the header", picwrite_bytes(ppm.begin(), ppm.begin() + 6), false, false, false},
        {"cut in the rows", picwrite_bytes(ppm.begin(), ppm.end() - 3 * w * 20 - 7), false, true, true},
        {"a sample above maxval", wide, true, true, false},
        {"a huge picture in a small file", pnm_file("P5 30000 30000 255\n", 10, 10, 1, 255, [](size_t) { return 1; }),
         false, true, false},
    };
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        const pic_source src = from_memory(c.bytes);
        ASSERT_FALSE(pic_ptr(pic_load(&src, &o)));
        const int code = pic_last_error();
        const std::string reason = pic_last_reason();
        const joined m = read_bands(src, o);
        EXPECT_TRUE(m.failed);
        EXPECT_EQ(m.opened, c.in_rows);
        EXPECT_EQ(m.error, code);
        EXPECT_EQ(m.reason, reason);
        stream_ptr f = temp_stream(c.bytes);
        pic_source by_stream{};
        by_stream.kind = PIC_SOURCE_STREAM;
        by_stream.stream = f.get();
        const joined s = read_bands(by_stream, o);
        EXPECT_TRUE(s.failed);
        EXPECT_EQ(s.opened, c.in_rows);
        EXPECT_EQ(s.error, code);
#ifndef _WIN32
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < c.bytes.size();) {
                const ssize_t n = write(fds[1], c.bytes.data() + at, c.bytes.size() - at);
                if (n <= 0)
                    break;
                at += (size_t)n;
            }
            close(fds[1]);
        });
        stream_ptr p(fdopen(fds[0], "rb"));
        pic_source by_pipe{};
        by_pipe.kind = PIC_SOURCE_STREAM;
        by_pipe.stream = p.get();
        const joined j = read_bands(by_pipe, o);
        writer.join();
        EXPECT_TRUE(j.failed);
        EXPECT_EQ(j.error, code);
        EXPECT_EQ(j.reason, reason);
        EXPECT_EQ(j.opened, c.in_pipe);
        // The rows before the cut came first, as the file holds them.
        if (c.rows_before) {
            EXPECT_GT(j.height, 0);
            EXPECT_TRUE(std::equal(j.rgb.begin(), j.rgb.end(), rgb.begin()));
        }
#endif
    }
}

} // namespace
