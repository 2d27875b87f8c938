// mkseeds DIR: writes the fuzzers' seed corpus with the test writer, into
// DIR/pic (IFF, TGA, BMP, PCX, GIF, JPEG, PNM, QOI, WebP, TIFF), DIR/png (PNG of every colour type and depth, for
// fuzz_pic under PNG's memory bound), DIR/pngdirect (a picture's form and its zlib stream,
// for fuzz_pngdirect), DIR/reader (files and built PNGs for fuzz_reader), DIR/desc, DIR/match and DIR/palfile. Every seed is a well-formed input, or one of the
// malformed shapes the readers must refuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "fixtures.h"
#include "picwrite/picwrite.h"

namespace {

// The modulus keeps each index below `colors`, so every pixel has a palette entry, and `i / w`
// shifts the pattern by one per row. With w = 3 and 64 colours, row 0 is 0, 7, 14 and row 1 is 22,
// 29, 36. `colors` must be 1 to 256 for an index to fit its byte.
picwrite_image image(int w, int h, int colors)
{
    picwrite_image img;
    img.w = w;
    img.h = h;
    for (int i = 0; i < w * h; ++i)
        img.pixels.push_back((uint8_t)((i * 7 + i / w) % colors));
    for (int i = 0; i < 3 * colors; ++i)
        img.palette.push_back((uint8_t)(i * 29));
    return img;
}

// Prefix a file with the target's selector bytes: requested layout, flags.
picwrite_bytes seed(int type, int flags, const picwrite_bytes &file)
{
    // The target takes byte 0 modulo 6 and the low two bits of byte 1, so layouts 0 to 5 and flags
    // 0 to 3 arrive unchanged.
    picwrite_bytes out = {(uint8_t)type, (uint8_t)flags};
    picwrite_append(out, file);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    namespace fs = std::filesystem;
    const fs::path pic = fs::path(argv[1]) / "pic", png = fs::path(argv[1]) / "png",
                   pngdirect = fs::path(argv[1]) / "pngdirect", desc = fs::path(argv[1]) / "desc",
                   match = fs::path(argv[1]) / "match", reader = fs::path(argv[1]) / "reader";
    for (const fs::path &d : {pic, png, pngdirect, desc, match, reader})
        fs::create_directories(d);
    int n = 0;
    bool ok = true;
    auto put = [&](const fs::path &dir, const picwrite_bytes &data) {
        ok &= picwrite_save((dir / ("seed-" + std::to_string(n++))).string(), data);
    };
    // The band reader's (fuzz_reader): its option bytes, then a file.
    auto put_reader = [&](uint8_t options, uint8_t run, const picwrite_bytes &file) {
        picwrite_bytes d = {options, run};
        picwrite_append(d, file);
        put(reader, d);
    };
    for (int type = 0; type < 4; ++type)
        for (bool pbm : {false, true})
            for (bool rle : {false, true})
                for (int w : {3, 16, 33}) {
                    put(pic, seed(type, 0, picwrite_write(image(w, 5, 64), {.pbm = pbm, .compress = rle})));
                    put(pic, seed(type, 1, picwrite_write(image(w, 3, 16), {.pbm = pbm, .compress = rle, .cmap_first = true})));
                }
    put(pic, seed(0, 0, picwrite_write(image(8, 4, 32), {.planes = 5})));
    put(pic, seed(0, 0, picwrite_write(image(8, 4, 2), {.palette = false})));
    picwrite_bytes rgb;
    for (int i = 0; i < 5 * 4 * 3; ++i)
        rgb.push_back((uint8_t)(i * 11));
    put(pic, seed(3, 0, picwrite_tga(5, 4, rgb, false)));
    put(pic, seed(3, 0, picwrite_tga(5, 4, rgb, true, 24, {'i', 'd'})));
    put(pic, seed(3, 0, picwrite_tga(5, 4, rgb, true, 32)));
    put_reader(0x01, 0x21, picwrite_write(image(33, 5, 64), {.compress = true}));
    put_reader(0x0b, 0x13, picwrite_write(image(16, 3, 16), {.pbm = true}));
    put_reader(0x81, 0x00, picwrite_tga(5, 4, rgb, true, 32));
    put_reader(0x1f, 0x12, picwrite_tga(5, 4, rgb, false));
    // The formats whose rows the band reader takes as they are read (the
    // lenient rule): raw PNM and PAM of 8 and 16 bits, QOI, TGA and BMP
    // stored top first; wide ones whose runs cross a band's end.
    {
        const auto text = [](const std::string &head, size_t samples, int bytes) {
            picwrite_bytes f(head.begin(), head.end());
            for (size_t i = 0; i < samples * bytes; ++i)
                f.push_back((uint8_t)(i * 29 % 251));
            return f;
        };
        put_reader(0x03, 0x11, text("P5 7 3 255\n", 21, 1));
        put_reader(0x13, 0x21, text("P6 5 4 65535\n", 60, 2));
        put_reader(0x0b, 0x12, text("P6 5 4 1000\n", 60, 2));
        put_reader(0x03, 0x00, text("P4 13 3\n", 6, 1));
        put_reader(0x1f, 0x13,
                   text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 48, 1));
        put_reader(0x07, 0x11,
                   text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 24, 2));
        picwrite_bytes rgba;
        for (int i = 0; i < 6 * 5 * 4; ++i)
            rgba.push_back((uint8_t)(i % 4 == 3 ? (i % 3) * 120 : i * 7 / 20 * 20));
        put_reader(0x03, 0x12, picwrite_qoi(6, 5, rgba.data(), 4));
        put_reader(0x19, 0x11, picwrite_qoi(6, 5, rgba.data(), 3));
        // 4000 x 40 of few runs: bands of 21 rows.
        picwrite_bytes wide((size_t)4000 * 40 * 4);
        for (size_t i = 0; i < wide.size(); ++i)
            wide[i] = (uint8_t)(i / 4 / 777 * 40 + i % 4);
        put_reader(0x13, 0x21, picwrite_qoi(4000, 40, wide.data(), 4));
        // TGA top first, run-length coded: 32-bit (alpha bits) over rows and
        // bands, and colour-mapped 8-bit with indices outside its map.
        picwrite_bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0x0f, 40, 0, 32, 0x28};
        for (int k = 0; k < 1300; ++k)
            tga.insert(tga.end(), {0xff, (uint8_t)k, (uint8_t)(k * 3), (uint8_t)(k * 7), (uint8_t)(k % 2 ? 255 : 9)});
        put_reader(0x13, 0x31, tga);
        picwrite_bytes mapped = {0, 1, 9, 2, 0, 4, 0, 24, 0, 0, 0, 0, 9, 0, 3, 0, 8, 0x20};
        for (int k = 0; k < 12; ++k)
            mapped.push_back((uint8_t)(k * 40));
        mapped.insert(mapped.end(), {0x84, 3, 0x02, 0, 1, 7, 0x93, 5, 0x00, 2});
        put_reader(0x01, 0x11, mapped);
        put_reader(0x05, 0x11, picwrite_tga(5, 4, rgb, true));
        // BMP stored top first: its height negative, rows turned over.
        picwrite_bytes bmp = picwrite_bmp_rgb(5, 4, rgb.data());
        const size_t at = bmp[10], stride = (bmp.size() - at) / 4;
        for (size_t y = 0; y < 2; ++y)
            std::swap_ranges(bmp.begin() + (long)(at + stride * y), bmp.begin() + (long)(at + stride * (y + 1)),
                             bmp.begin() + (long)(at + stride * (3 - y)));
        bmp[22] = 0xfc, bmp[23] = bmp[24] = bmp[25] = 0xff;
        put_reader(0x13, 0x21, bmp);
    }

    // The forms only pic_read_any reads: ILBM of other depths, with a mask
    // plane, half-brite, hold-and-modify, 24 and 32 planes, a byte after the
    // body's last run; TGA of every type, depth, map and origin, raw and
    // run-length coded.
    const auto ilbm = [](int planes, int masking, uint32_t camg, bool compress) {
        const int w = 19, h = 3, stored = planes + (masking == 1);
        std::vector<uint32_t> values;
        for (int i = 0; i < w * h; ++i)
            values.push_back((uint32_t)i * 0x01030507u);
        picwrite_bytes rows = picwrite_planes(values, w, h, stored);
        if (compress)
            rows = picwrite_byterun1(rows.data(), ((w + 15) >> 4) * 2, h * stored);
        rows.push_back(0); // read only by a stream that has not filled the bitmap
        picwrite_bytes chunks = picwrite_chunk("BMHD", picwrite_bmhd(w, h, planes, masking, compress));
        picwrite_bytes mode;
        picwrite_be32(mode, camg);
        picwrite_append(chunks, picwrite_chunk("CAMG", mode));
        picwrite_append(chunks, picwrite_chunk("CMAP", image(1, 1, 64).palette));
        picwrite_append(chunks, picwrite_chunk("BODY", rows));
        return picwrite_form("ILBM", chunks);
    };
    for (bool rle : {false, true}) {
        for (int planes : {1, 3, 6, 8, 24, 32})
            put(pic, seed(0, 0, ilbm(planes, 0, 0, rle)));
        put(pic, seed(0, 0, ilbm(4, 1, 0, rle)));
        put(pic, seed(0, 0, ilbm(24, 1, 0, rle)));
        put(pic, seed(0, 0, ilbm(6, 2, 0x80, rle)));
        put(pic, seed(0, 0, ilbm(6, 0, 0x800, rle)));
        put(pic, seed(0, 1, ilbm(8, 0, 0x800, rle)));
    }
    const struct {
        int type, bits, map_bits;
    } tgas[] = {{1, 8, 24}, {1, 8, 15}, {1, 8, 32}, {1, 16, 16}, {2, 15, 0}, {2, 16, 0},
                {2, 24, 0}, {2, 32, 0}, {3, 8, 0}, {3, 16, 0}};
    for (const auto &t : tgas)
        for (int rle : {0, 8})
            for (int descriptor : {0x00, 0x18, 0x21, 0x38}) {
                picwrite_tga_form form{.type = t.type + rle, .w = 7, .h = 3, .bits = t.bits, .descriptor = descriptor};
                if (t.map_bits) {
                    form.map_origin = 2;
                    form.map_length = 30;
                    form.map_bits = t.map_bits;
                }
                picwrite_bytes file = picwrite_tga_header(form);
                for (int i = 0; i < form.map_length * ((t.map_bits + 7) / 8); ++i)
                    file.push_back((uint8_t)(i * 13));
                const int bytes = (t.bits + 7) / 8;
                picwrite_bytes pixels;
                for (int i = 0; i < 7 * 3 * bytes; ++i)
                    pixels.push_back((uint8_t)(t.map_bits ? 2 + i / bytes % 5 * (i % bytes == 0) : i / 4 * 9));
                picwrite_append(file, rle ? picwrite_tga_rle(pixels.data(), 7 * 3, bytes) : pixels);
                put(pic, seed(3, 0, file));
            }

    // BMP of every depth, raw and run-length coded, bottom and top first,
    // with bit fields; PCX of every form; GIF plain, interlaced, with a
    // transparent index and a frame off its screen; JPEG baseline, grey and
    // progressive.
    const picwrite_bytes table = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 1, 2, 3, 0};
    for (int bits : {1, 2, 4, 8, 16, 24, 32})
        for (int h : {3, -3}) {
            const int stride = (5 * bits + 31) / 32 * 4;
            picwrite_bytes rows;
            for (int i = 0; i < stride * 3; ++i)
                rows.push_back((uint8_t)(bits <= 8 ? i * 0x35 & 0x33 : i * 29));
            put(pic, seed(0, 0, picwrite_bmp(5, h, bits, 0, bits <= 8 ? table : picwrite_bytes(), rows)));
        }
    put(pic, seed(0, 0, picwrite_bmp(6, 3, 8, 1, table, {5, 1, 0, 0, 0, 2, 1, 1, 0, 3, 2, 1, 2, 0, 3, 3, 0, 1})));
    put(pic, seed(0, 0, picwrite_bmp(6, 2, 4, 2, table, {3, 0x12, 0, 3, 0x21, 0x30, 0, 0, 6, 0x33, 0, 1})));
    put(pic, seed(0, 2, picwrite_bmp(2, 2, 32, 3, {}, {1, 2, 3, 255, 4, 5, 6, 7, 8, 9, 10, 0, 11, 12, 13, 128}, 56,
                                 {0, 0xff, 0, 0, 0, 0, 0xff, 0, 0xff, 0, 0, 0, 0, 0, 0, 0xff})));
    put(pic, seed(0, 0, picwrite_bmp(3, 1, 16, 3, {}, {0x1f, 0, 0xe0, 0x07, 0, 0xf8, 0, 0}, 40,
                                 {0, 0xf8, 0, 0, 0xe0, 0x07, 0, 0, 0x1f, 0, 0, 0})));
    put(pic, seed(0, 0, picwrite_pcx(9, 2, 1, 4, 2, {0xc3, 0xaa, 0x55, 0xc4, 0x0f, 0, 1, 2, 3, 4, 5, 6, 7})));
    put(pic, seed(0, 0, picwrite_pcx(5, 2, 2, 1, 2, {0x1b, 0xe4, 0xc2, 0x39})));
    put(pic, seed(0, 0, picwrite_pcx(5, 2, 4, 1, 4, {0x12, 0x34, 0x50, 0, 0xc4, 0x77})));
    picwrite_bytes pcx8 = picwrite_pcx(5, 3, 8, 1, 6, {0xc6, 7, 1, 2, 3, 4, 5, 6, 0xc5, 9, 0});
    pcx8.push_back(0x0c);
    for (int i = 0; i < 768; ++i)
        pcx8.push_back((uint8_t)(i * 7));
    put(pic, seed(0, 0, pcx8));
    put(pic, seed(0, 0, picwrite_pcx(4, 2, 8, 3, 4, {0xc4, 1, 2, 3, 4, 5, 0xcc, 6, 7, 8, 9, 10, 11, 12, 13})));
    picwrite_bytes pixels;
    for (int i = 0; i < 24; ++i)
        pixels.push_back((uint8_t)(i * 7 % 4));
    put(pic, seed(0, 0, picwrite_gif(6, 4, true, 0, 0, 6, 4, -1, pixels)));
    put(pic, seed(0, 2, picwrite_gif(8, 5, true, 1, 1, 6, 4, 2, pixels)));
    put(pic, seed(0, 0, picwrite_gif(6, 2, false, 2, 0, 6, 4, -1, pixels)));
    picwrite_bytes interlaced = picwrite_gif(6, 4, true, 0, 0, 6, 4, 0, pixels);
    interlaced[13 + 12 + 8 + 9] |= 0x40; // the frame's flags: interlaced
    put(pic, seed(0, 0, interlaced));
    // LZW as encoders write it: the table grown to 4096 entries and cleared,
    // or used full, from code sizes 8 and 11; a last sub-block that takes in
    // the trailer.
    const picwrite_image lzw = image(40, 30, 256);
    for (int size : {8, 11})
        for (bool full : {false, true})
            put(pic, seed(0, 0, picwrite_gif_image(lzw, size, full)));
    picwrite_bytes into_trailer = picwrite_gif_image(image(9, 7, 16), 4);
    into_trailer.erase(into_trailer.end() - 2);
    size_t last = 13 + 768 + 10 + 1; // the first sub-block, after the code size
    while (last + 1 + into_trailer[last] < into_trailer.size() - 1)
        last += 1 + into_trailer[last];
    ++into_trailer[last];
    put(pic, seed(0, 0, into_trailer));
    // Netpbm of every magic, plain and raw, 8 and 16 bits, PAM with alpha;
    // QOI of 3 and 4 channels with every kind of code.
    for (const char *pnm : {"P1\n# c\n3 2\n101\n010\n", "P2 3 1 15\n0 7 15\n", "P3 2 1 255\n1 2 3 4 5 6\n",
                            "P4 9 1\n\xaa\x80", "P5 2 1 255\n\x10\x20", "P6 1 1 65535\n\x01\x02\x03\x04\x05\x06",
                            "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3\4\5\6\7\x80",
                            "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1\1"})
        put(pic, seed(0, 2, picwrite_bytes(pnm, pnm + std::strlen(pnm))));
    // WebP lossless with alpha and lossy (as Pillow writes them), and a
    // baseline TIFF of 2 x 2 RGB, laid out byte for byte.
    static const char webp_lossless[] =
        "\x52\x49\x46\x46\x4c\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c\x40\x00\x00\x00\x2f\x02\x40\x00"
        "\x10\x2f\x40\x26\x6d\x53\x7a\xd6\xe2\xfc\xcb\x98\x0f\x32\x69\x9b\xd2\x6f\xfe\x05\x4d\x5a\x09\x35"
        "\x30\x0e\x2f\x51\xf4\xcf\x67\x53\xd8\xb6\x0d\x52\xda\xd7\x74\xfa\x02\x00\xf1\x9a\x7a\xef\xd6\xdb"
        "\x07\x08\x48\xc8\x94\x3c\xf2\x45\x44\xff\x23\x16";
    static const char webp_lossy[] =
        "\x52\x49\x46\x46\x4a\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x20\x3e\x00\x00\x00\xd0\x01\x00\x9d"
        "\x01\x2a\x03\x00\x02\x00\x02\xc0\x4c\x25\xa8\x02\x74\x01\x14\xa3\x0b\xe7\x00\x00\xfe\xf5\xfa\xd7"
        "\xd9\x9f\xff\x42\xc6\xd9\xa9\x13\xbf\x26\x53\xb7\xe7\xff\xc9\xbf\xfa\xdb\xf5\xe6\x53\x3f\x3f\xfe"
        "\x4d\xf8\xc2\xf4\x95\x2c\x4b\x72\x00\x00";
    static const char tiff[] =
        "\x49\x49\x2a\x00\x08\x00\x00\x00\x0a\x00\x00\x01\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x01"
        "\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x02\x01\x03\x00\x03\x00\x00\x00\x86\x00\x00\x00\x03\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00\x11\x01"
        "\x04\x00\x01\x00\x00\x00\x8c\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00\x16\x01"
        "\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x17\x01\x04\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x1c\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x08\x00\x08\x00\x08\x00\xff\x00\x00\x00"
        "\xff\x00\x00\x00\xff\x09\x09\x09";
    put(pic, seed(0, 2, picwrite_bytes(webp_lossless, webp_lossless + sizeof webp_lossless - 1)));
    put(pic, seed(0, 0, picwrite_bytes(webp_lossy, webp_lossy + sizeof webp_lossy - 1)));
    put(pic, seed(0, 0, picwrite_bytes(tiff, tiff + sizeof tiff - 1)));
    for (int channels : {3, 4}) {
        picwrite_bytes px;
        for (int i = 0; i < 12 * 5 * channels; ++i)
            px.push_back((uint8_t)(i < 80 ? 9 : i * 37 % 251 / (i % 3 + 1)));
        put(pic, seed(0, 2, picwrite_qoi(12, 5, px.data(), channels)));
    }
    for (int kind = 0; kind < 3; ++kind) {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char *out = nullptr;
        unsigned long out_size = 0;
        jpeg_mem_dest(&c, &out, &out_size);
        c.image_width = 19;
        c.image_height = 9;
        c.input_components = kind == 1 ? 1 : 3;
        c.in_color_space = kind == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 80, TRUE);
        if (kind == 2)
            jpeg_simple_progression(&c);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row((size_t)19 * c.input_components);
        while (c.next_scanline < c.image_height) {
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = (uint8_t)(i * 11 + c.next_scanline * 23);
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        put(pic, seed(kind, 0, picwrite_bytes(out, out + out_size)));
        jpeg_destroy_compress(&c);
        std::free(out);
    }

    // PNG: every colour type at every depth it allows, plain and interlaced,
    // an indexed one with tRNS and one whose pixels pass its palette.
    const struct {
        int type, channels;
        std::initializer_list<int> depths;
    } kinds[] = {{0, 1, {1, 2, 4, 8, 16}}, {2, 3, {8, 16}}, {3, 1, {1, 2, 4, 8}}, {4, 2, {8, 16}}, {6, 4, {8, 16}}};
    for (const auto &k : kinds)
        for (int depth : k.depths)
            for (bool interlace : {false, true}) {
                picwrite_png_image p;
                p.w = 7;
                p.h = 5;
                p.color_type = k.type;
                p.depth = depth;
                p.interlace = interlace;
                for (int i = 0; i < p.w * p.h * k.channels; ++i)
                    p.samples.push_back((uint16_t)((i * 37 + i / 3) % (1 << depth)));
                if (k.type == 3)
                    for (int i = 0; i < 3 << depth; ++i)
                        p.palette.push_back((uint8_t)(i * 41));
                if (k.type == 3 && depth == 2)
                    p.alpha = {0, 128, 255};
                if (k.type == 3 && depth == 8)
                    p.palette.resize(3 * 20); // pixels beyond the palette
                for (int type : {0, 3})
                    put(png, seed(type, 0, picwrite_png(p)));
                // Plain; lenient from a stream with alpha; mapped; dithered
                // with a transparent entry, in 24-bit.
                for (uint8_t options : {0x00, 0x13, 0x04, 0x8f})
                    put_reader(options, (uint8_t)(0x13 + depth), picwrite_png(p));
            }
    // Ancillary chunks that are empty, damaged or inflate past the file,
    // before and after the image.
    {
        picwrite_png_image p;
        p.w = 6;
        p.h = 4;
        p.color_type = 3;
        p.depth = 4;
        for (int i = 0; i < 24; ++i)
            p.samples.push_back((uint16_t)(i % 16));
        for (int i = 0; i < 48; ++i)
            p.palette.push_back((uint8_t)(i * 5));
        p.alpha = {0, 100};
        const picwrite_bytes file = picwrite_png(p);
        picwrite_bytes extras;
        for (const char *type : {"tEXt", "zTXt", "iTXt", "gAMA", "eXIf"})
            picwrite_append(extras, picwrite_png_chunk(type, {}));
        picwrite_append(extras, picwrite_png_chunk("zTXt", {'k', 0, 0, 0x78, 0x9c, 0xde, 0xad}));
        // "XML:com.adobe.xmp", compressed: 2000 spaces.
        picwrite_bytes itxt = {'X', 'M', 'L', ':', 'c', 'o', 'm', '.', 'a', 'd', 'o', 'b', 'e', '.', 'x', 'm', 'p',
                               0, 1, 0, 0, 0, 0x78, 0xda, 0x53, 0x50, 0x18, 0x05, 0xa3, 0x60, 0x14, 0x8c, 0x82, 0x51, 0x30, 0x0a, 0x46, 0xc1, 0x50, 0x07, 0x00, 0x4e, 0x0f, 0xfa, 0x01};
        picwrite_append(extras, picwrite_png_chunk("iTXt", itxt));
        picwrite_bytes with(file.begin(), file.begin() + 33);
        picwrite_append(with, extras);
        with.insert(with.end(), file.begin() + 33, file.end() - 12);
        picwrite_append(with, extras);
        with.insert(with.end(), file.end() - 12, file.end());
        put(png, seed(0, 0, with));
    }

    // The own PNG path against libspng's: every form (fuzz_pngdirect's byte
    // 0), rows of every filter type, deflated by zlib's strategies (stored,
    // fixed and dynamic Huffman codes, runs only) into 1 and 3 IDAT chunks.
    {
        static const int forms[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                         {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
        const struct {
            int level, strategy;
        } ways[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_FIXED}, {6, Z_DEFAULT_STRATEGY}, {9, Z_HUFFMAN_ONLY}, {9, Z_RLE}};
        for (int f = 0; f < 15; ++f)
            for (int size : {7, 33}) {
                const int channels = forms[f][0] == 2 ? 3 : forms[f][0] == 4 ? 2 : forms[f][0] == 6 ? 4 : 1;
                const size_t row = ((size_t)size * channels * forms[f][1] + 7) / 8;
                picwrite_bytes raw;
                for (int y = 0; y < 9; ++y) {
                    raw.push_back((uint8_t)(y % 5));
                    for (size_t x = 0; x < row; ++x)
                        raw.push_back((uint8_t)(x * 13 / 7 + y * (x % 3)));
                }
                for (const auto &way : ways) {
                    z_stream zs = {};
                    picwrite_bytes z(deflateBound(&zs, (uLong)raw.size()) + 64);
                    if (deflateInit2(&zs, way.level, Z_DEFLATED, 15, 8, way.strategy) != Z_OK)
                        return 1;
                    zs.next_in = raw.data();
                    zs.avail_in = (uInt)raw.size();
                    zs.next_out = z.data();
                    zs.avail_out = (uInt)z.size();
                    const int end = deflate(&zs, Z_FINISH);
                    z.resize(zs.total_out);
                    deflateEnd(&zs);
                    if (end != Z_STREAM_END)
                        return 1;
                    picwrite_bytes d = {(uint8_t)f, (uint8_t)(size - 1), 8, (uint8_t)(size == 7 ? 0 : 6)};
                    picwrite_append(d, z);
                    put(pngdirect, d);
                    // A built PNG for the band reader: the same stream in
                    // one-byte IDAT chunks, and the rows for it to compress.
                    if (way.level == 6) {
                        const uint8_t form = (uint8_t)(f | (size == 33 ? 0x20 : 0));
                        picwrite_bytes b = {form, (uint8_t)(size - 1), 8, 4, 0, 0};
                        picwrite_append(b, z);
                        put_reader(0x20, 0x31, b);
                        picwrite_bytes r = {(uint8_t)(form | 0x10), (uint8_t)(size - 1), 8, 9, 0, 0};
                        picwrite_append(r, raw);
                        put_reader(0x3b, 0x12, r);
                    }
                }
            }
    }

    const char *texts[] = {"w 64\no 10 20\n", "o 10 20\nw 64", "s 0.5\n", "S 1.5\nh 30\n# comment\n",
                           "w -7\nh\no 5\n", "s 1e30\ns nan\n", "w 99999999999\r\n", "\n\n\no  3   4"};
    for (const char *t : texts) {
        picwrite_bytes d = {40, 0, 60, 0};
        d.insert(d.end(), t, t + std::string(t).size());
        put(desc, d);
    }
    // Palettes of 1, 16, 128 and 256 entries (duplicates and box edges
    // included), each followed by queries.
    for (int count : {1, 16, 128, 256}) {
        picwrite_bytes d = {(uint8_t)(count - 1)};
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c)
                d.push_back((uint8_t)(i % 3 == 0 ? (i * 32 + c * 31) & 0xff : (i / 2) * 37 + c));
        for (int i = 0; i < 300; ++i)
            d.push_back((uint8_t)(i * 97));
        put(match, d);
    }
    // Palette files of each kind (byte 0: 0 GIMP, 1 JASC or RIFF, 2 Adobe,
    // 3 hex), a CRLF one and a cut one among them.
    const fs::path palfile = fs::path(argv[1]) / "palfile";
    fs::create_directories(palfile);
    const std::string pal_texts[] = {
        std::string("\0GIMP Palette\nName: x\nColumns: 4\n# c\n  0   0   0\tBlack\n255 128 7 Orange\n"),
        std::string("\0GIMP Palette\r\n1 2 3\r\n"),
        std::string("\1JASC-PAL\r\n0100\r\n2\r\n0 0 0\r\n255 255 255\r\n"),
        std::string("\1JASC-PAL\n0100\n3\n1 2 3\n"),
        std::string("\1RIFF\x14\0\0\0PAL data\x08\0\0\0\0\x03\1\0\x10\x20\x30\0", 29),
        std::string("\3ff0080\n#00ff00\n123abc"),
        std::string(1, '\2') + std::string(768, '\x40') + std::string("\0\x10\xff\xff", 4),
        std::string(1, '\2') + std::string(768, '\x07'),
    };
    for (const std::string &t : pal_texts)
        put(palfile, picwrite_bytes(t.begin(), t.end()));
    return ok ? 0 : 1;
}
