// Opacity kept by the readers (PIC_KEEP_ALPHA), held against independent
// readers: Pillow for PNG (alpha channels and tRNS of every colour type),
// ImageMagick for TGA (alpha bits of 16- and 32-bit pixels, colour maps with
// alpha, every origin), netpbm's ilbmtoppm for ILBM masks (a mask plane, a
// transparent colour), and the planes as written for 32-plane ILBM.
#include <gtest/gtest.h>
#include <cstring>

#include "testutil.h"

namespace {

// Reads the file twice, with and without the flag, and returns one alpha byte a pixel in row
// order. A failed read is reported here and gives an empty vector with the outputs untouched,
// which is why expect_alpha sets them to zero first.
std::vector<uint8_t> alpha_of(const picwrite_bytes &file, int *w, int *h, int32_t *translucent)
{
    pic_ptr pic(pic_read_any_memory(file.data(), file.size(), PIC_KEEP_ALPHA));
    if (!pic) {
        ADD_FAILURE() << pic_last_reason();
        return {};
    }
    *w = pic->Width, *h = pic->Height, *translucent = pic->TranslucentPixels;
    // Without the flag the record is as before: no Alpha.
    pic_ptr plain(pic_read_any_memory(file.data(), file.size(), 0));
    EXPECT_TRUE(plain && !plain->Alpha);
    // No Alpha even with the flag counts as fully opaque, so opaque files compare with a
    // reference's 255s like the others.
    if (!pic->Alpha)
        return std::vector<uint8_t>((size_t)*w * *h, 255);
    return std::vector<uint8_t>(pic->Alpha, pic->Alpha + (size_t)*w * *h);
}

// The alpha bytes a reference program writes to `out` (raw, one a pixel).
std::vector<uint8_t> reference(const std::vector<std::string> &argv, const temp_dir &dir, const char *out)
{
    // The program runs inside dir, so argv and `out` can use bare file names.
    const run_result r = run_program(argv, dir.path);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return read_file(dir / out);
}

void expect_alpha(const picwrite_bytes &file, const std::vector<uint8_t> &want, const std::string &what)
{
    int w = 0, h = 0;
    int32_t translucent = 0;
    const std::vector<uint8_t> got = alpha_of(file, &w, &h, &translucent);
    // Ends only this helper, so the caller's loop goes on to its next file. An empty result from a
    // failed read stops here too, before the contents are compared.
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(got, want) << what;
    // TranslucentPixels must count every pixel below 255, the fully clear ones included, not just
    // the partly clear.
    EXPECT_EQ(translucent, (int32_t)(got.size() - (size_t)std::count(got.begin(), got.end(), 255))) << what;
}

bool have(const char *path) { return fs::exists(path); }

} // namespace

TEST(Alpha, PngOfEveryKindAsPillowReadsIt)
{
#ifdef _WIN32
    GTEST_SKIP() << "the reference readers run on the host";
#endif
    if (!have("/usr/bin/python3") || run_program({"/usr/bin/python3", "-c", "import PIL"}, ".").status != 0)
        GTEST_SKIP() << "Pillow is not installed (apt-get install python3-pil)";
    temp_dir dir;
    const int w = 7, h = 5, n = w * h;
    auto png = [&](int type, int depth, bool interlace, std::vector<uint16_t> samples) {
        picwrite_png_image p;
        p.w = w, p.h = h, p.color_type = type, p.depth = depth, p.interlace = interlace;
        p.samples = std::move(samples);
        return p;
    };
    std::vector<uint16_t> rgba, rgba16, ga, rgb, grey, index;
    for (int i = 0; i < n; ++i) {
        // Every fourth pixel is below 255, from 0 at i = 0 to 224 at i = 32, so 9 of the 35 pixels
        // are translucent and no value wraps past a byte.
        const uint16_t a = (uint16_t)(i % 4 ? 255 : i * 7);
        rgba.insert(rgba.end(), {(uint16_t)(i * 9), (uint16_t)(200 - i), (uint16_t)(i * 3), a});
        // Every third alpha is below 65535; the largest is 33 * 1500 = 49500, which still fits 16
        // bits.
        rgba16.insert(rgba16.end(), {(uint16_t)(i * 1000), 7, 65535, (uint16_t)(i % 3 ? 65535 : i * 1500)});
        ga.insert(ga.end(), {(uint16_t)(i * 5), a});
        // Red runs 0, 10, 20, so the tRNS colour 10, 20, 30 used below clears exactly the pixels
        // with i % 3 == 1.
        rgb.insert(rgb.end(), {(uint16_t)(i % 3 * 10), 20, 30});
        // The greys are 0, 60, 120, 180 and 240; a tRNS value of 120 clears the pixels with i % 5
        // == 2, 7 of the 35.
        grey.push_back((uint16_t)(i % 5 * 60));
        index.push_back((uint16_t)(i % 6));
    }
    // tRNS for grey and RGB colours: a chunk put before IDAT.
    auto with_trns = [](picwrite_bytes f, const picwrite_bytes &trns) {
        const uint8_t idat[] = {'I', 'D', 'A', 'T'};
        // A PNG chunk starts with a four-byte length ahead of its type, so stepping back 4 from
        // the letters IDAT puts the new chunk before the whole IDAT chunk and not inside it.
        auto at = std::search(f.begin(), f.end(), idat, idat + 4) - 4;
        const picwrite_bytes chunk = png_chunk("tRNS", trns);
        f.insert(at, chunk.begin(), chunk.end());
        return f;
    };
    picwrite_png_image indexed = png(3, 8, false, index);
    indexed.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    indexed.alpha = {0, 255, 128}; // entries past the list stay opaque
    // The tRNS bytes given for grey and RGB are 16-bit big-endian samples even at depth 8, so {0,
    // 120} is the grey 120.
    const struct {
        const char *what;
        picwrite_bytes file;
    } files[] = {
        {"RGBA", picwrite_png(png(6, 8, false, rgba))},
        {"RGBA, interlaced", picwrite_png(png(6, 8, true, rgba))},
        {"RGBA, 16 bits", picwrite_png(png(6, 16, false, rgba16))},
        {"grey and alpha", picwrite_png(png(4, 8, false, ga))},
        {"indexed with tRNS", picwrite_png(indexed)},
        {"grey with tRNS", with_trns(picwrite_png(png(0, 8, false, grey)), {0, 120})},
        {"RGB with tRNS", with_trns(picwrite_png(png(2, 8, false, rgb)), {0, 10, 0, 20, 0, 30})},
        {"opaque RGB", picwrite_png(png(2, 8, false, rgb))},
    };
    for (const auto &f : files) {
        write_file(dir / "in.png", f.file);
        // Converting to RGBA first gives every kind of file an alpha channel, with 255 throughout
        // where the file has no transparency.
        const std::vector<uint8_t> want = reference(
            {"/usr/bin/python3", "-c",
             "from PIL import Image; open('a', 'wb').write(Image.open('in.png').convert('RGBA').getchannel('A').tobytes())"},
            dir, "a");
        expect_alpha(f.file, want, f.what);
    }
}

TEST(Alpha, TgaOfEveryKindAsImageMagickReadsIt)
{
#ifdef _WIN32
    GTEST_SKIP() << "the reference readers run on the host";
#endif
    if (!have("/usr/bin/convert"))
        GTEST_SKIP() << "ImageMagick is not installed (apt-get install imagemagick)";
    temp_dir dir;
    const int w = 6, h = 4, n = w * h;
    auto le16 = [](picwrite_bytes &b, unsigned v) { b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); };
    picwrite_bytes px32, px16, map32, idx, map16;
    for (int i = 0; i < n; ++i) {
        // TGA stores blue, green, red, alpha. Every third alpha is below 255, the largest 21 * 10
        // = 210.
        px32.insert(px32.end(), {(uint8_t)(i * 9), 40, (uint8_t)(250 - i), (uint8_t)(i % 3 ? 255 : i * 10)});
        // The mask keeps the 15 colour bits, and bit 15 is the alpha: clear on every fourth pixel,
        // set on the rest.
        le16(px16, ((unsigned)(i * 997) & 0x7fff) | (i % 4 ? 0x8000u : 0));
        idx.push_back((uint8_t)(i % 5));
    }
    for (int e = 0; e < 5; ++e) {
        // Entry 2 is clear and entry 4 partly so (77), so a reader that kept only on or off would
        // fail.
        map32.insert(map32.end(), {(uint8_t)(e * 50), 100, 150, (uint8_t)(e == 2 ? 0 : e == 4 ? 77 : 255)});
        le16(map16, ((unsigned)(e * 3000) & 0x7fff) | (e == 1 ? 0 : 0x8000u));
    }
    // `form` is a copy, so each call fills in the size without touching another's. The colour map
    // goes between header and pixels, and is empty for the types without one.
    auto tga = [&](picwrite_tga_form form, const picwrite_bytes &map, const picwrite_bytes &pixels) {
        form.w = w, form.h = h;
        picwrite_bytes f = picwrite_tga_header(form);
        f.insert(f.end(), map.begin(), map.end());
        f.insert(f.end(), pixels.begin(), pixels.end());
        return f;
    };
    // In the descriptor the low four bits count the alpha bits a pixel, 0x20 means top row first
    // and 0x10 right to left: 0x28 is top first with 8 alpha bits, 0x18 bottom first and right to
    // left with 8, 0x21 top first with 1.
    const struct {
        const char *what;
        picwrite_bytes file;
    } files[] = {
        {"32 bits, top first", tga({.type = 2, .bits = 32, .descriptor = 0x28}, {}, px32)},
        {"32 bits, bottom first, right to left", tga({.type = 2, .bits = 32, .descriptor = 0x18}, {}, px32)},
        {"32 bits, run-length coded", tga({.type = 10, .bits = 32, .descriptor = 0x28}, {}, picwrite_tga_rle(px32.data(), n, 4))},
        {"16 bits with an alpha bit", tga({.type = 2, .bits = 16, .descriptor = 0x21}, {}, px16)},
        {"colour map of 32 bits", tga({.type = 1, .bits = 8, .descriptor = 0x28, .map_length = 5, .map_bits = 32}, map32, idx)},
    };
    for (const auto &f : files) {
        write_file(dir / "in.tga", f.file);
        // -auto-orient turns the picture upright before its alpha is written, so that the
        // reference's bytes run from the top left whatever order the file stores.
        const std::vector<uint8_t> want =
            reference({"/usr/bin/convert", "in.tga", "-auto-orient", "-alpha", "extract", "-depth", "8", "gray:a"}, dir, "a");
        expect_alpha(f.file, want, f.what);
    }
    // A colour map of 16-bit entries, whose alpha bit ImageMagick ignores:
    // entry 1 is the clear one.
    std::vector<uint8_t> want(n);
    for (int i = 0; i < n; ++i)
        want[i] = idx[i] == 1 ? 0 : 255;
    expect_alpha(tga({.type = 1, .bits = 8, .descriptor = 0x21, .map_length = 5, .map_bits = 16}, map16, idx), want,
                 "colour map of 16 bits");
}

TEST(Alpha, IlbmMasksAsIlbmtoppmReadsThem)
{
    const std::string ilbmtoppm = find_program("ilbmtoppm");
#ifdef _WIN32
    GTEST_SKIP() << "the reference readers run on the host";
#endif
    if (ilbmtoppm.empty())
        GTEST_SKIP() << "netpbm is not installed (apt-get install netpbm)";
    temp_dir dir;
    const int w = 19, h = 3, n = w * h;
    picwrite_bytes cmap;
    for (int e = 0; e < 16; ++e)
        cmap.insert(cmap.end(), {(uint8_t)(e * 16), (uint8_t)(255 - e * 8), 9});
    std::vector<uint32_t> masked, plain, rgba;
    for (int i = 0; i < n; ++i) {
        plain.push_back((uint32_t)(i * 5 % 16));
        // A set mask bit means opaque, so every third pixel is transparent. At i = 4 the colour is
        // 20 % 16 = 4 and the mask bit adds 16, giving 20.
        masked.push_back(plain.back() | (uint32_t)(i % 3 != 0) << 4); // the mask plane above 4 planes
        // The alpha sits in the top byte, planes 24 to 31; every fourth pixel is below 255, at
        // most 56 * 4 = 224.
        rgba.push_back(((uint32_t)(i * 0x10203) & 0xffffff) | (uint32_t)(i % 4 ? 255 : i * 4) << 24);
    }
    auto ilbm = [&](int planes, int masking, int transparent, const std::vector<uint32_t> &values, bool compress) {
        // The mask plane is stored with the others but not counted in the header's planes: 4
        // planes with masking 1 store 5 rows of bits a line.
        const int stored = planes + (masking == 1);
        picwrite_bytes rows = picwrite_planes(values, w, h, stored);
        // Each plane's row is packed by itself and padded to 16 bits: width 19 gives (34 >> 4) * 2
        // = 4 bytes, and 3 lines of 5 planes make 15 such rows.
        if (compress)
            rows = picwrite_byterun1(rows.data(), ((w + 15) >> 4) * 2, h * stored);
        picwrite_bytes chunks = picwrite_chunk("BMHD", picwrite_bmhd(w, h, planes, masking, compress, transparent));
        // Deeper pictures hold their colours in the pixels and so take no colour map.
        if (planes <= 8)
            picwrite_append(chunks, picwrite_chunk("CMAP", cmap));
        picwrite_append(chunks, picwrite_chunk("BODY", rows));
        return picwrite_form("ILBM", chunks);
    };
    // Colour 5 comes up where i * 5 % 16 == 5, at i = 1, 17, 33 and 49, so four pixels of that
    // file are transparent.
    const struct {
        const char *what;
        picwrite_bytes file;
    } files[] = {
        {"mask plane", ilbm(4, 1, 0, masked, true)},
        {"mask plane, uncompressed", ilbm(4, 1, 0, masked, false)},
        {"transparent colour 5", ilbm(4, 2, 5, plain, true)},
    };
    for (const auto &f : files) {
        write_file(dir / "in.lbm", f.file);
        const run_result r = run_program({ilbmtoppm, "-maskfile", "mask.pbm", "in.lbm"}, dir.path);
        // Without a mask there is nothing to compare, so this ends the whole test, unlike the
        // checks inside expect_alpha.
        ASSERT_EQ(r.status, 0) << r.err;
        const picwrite_bytes pbm = read_file(dir / "mask.pbm");
        const pnm_image mask = read_pnm(std::string(pbm.begin(), pbm.end()));
        // The loop below indexes mask.samples up to n, so the size has to be settled first.
        ASSERT_EQ(mask.samples.size(), (size_t)n) << f.what;
        std::vector<uint8_t> want(n);
        for (int i = 0; i < n; ++i) // white (1) marks a transparent pixel
            want[i] = mask.samples[i] == 1 ? 0 : 255;
        expect_alpha(f.file, want, f.what);
    }
    // PBM with a transparent colour, as gfxview writes one (an even width:
    // PBM pictures keep their rows' padding).
    picwrite_image img = random_image(20, 3, 16, 9);
    // The expected alpha comes from the picture's own pixels, so this case needs no outside
    // reader.
    std::vector<uint8_t> clear;
    for (uint8_t v : img.pixels)
        clear.push_back(v == 5 ? 0 : 255);
    expect_alpha(picwrite_write(img, {.pbm = true, .compress = true, .transparent = 5}), clear, "PBM, colour 5");
    // 32 planes: the fourth byte is the alpha written.
    std::vector<uint8_t> want;
    for (uint32_t v : rgba)
        want.push_back((uint8_t)(v >> 24));
    expect_alpha(ilbm(32, 0, 0, rgba, true), want, "32 planes");
}
