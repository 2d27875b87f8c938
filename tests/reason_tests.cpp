// Why a load failed: the code, text and format the library leaves per thread,
// for broken and foreign inputs, read both as a stream and whole.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// The bytes of a string literal, embedded zeros included.
template <size_t N> picwrite_bytes bytes_of(const char (&s)[N])
{
    // N counts the literal's closing null, so the range stops one short of it. The length comes
    // from the array type, not from a search for a zero, which is what lets headers such as
    // "II*\0" through whole.
    return picwrite_bytes(s, s + N - 1);
}

// A 16 x 16 indexed PNG of random pixels: an IDAT of a few hundred bytes.
picwrite_bytes indexed_png()
{
    // Random pixels compress poorly, which keeps IDAT long enough for the row that cuts the file
    // 12 bytes into that chunk's data.
    const picwrite_image img = random_image(16, 16, 256, 3);
    picwrite_png_image png;
    png.w = png.h = 16;
    png.color_type = 3;
    png.samples.assign(img.pixels.begin(), img.pixels.end());
    png.palette = img.palette;
    return picwrite_png(png);
}

// The offset of a PNG chunk's length field.
size_t chunk_at(const picwrite_bytes &png, const char *type)
{
    // The walk starts past the 8-byte signature, and the bound keeps the length and type fields
    // readable. A chunk takes 12 bytes besides its data (length, type, CRC), so from an IHDR at 8
    // with 13 bytes of data the next step lands on 33.
    for (size_t pos = 8; pos + 8 <= png.size();) {
        if (std::memcmp(&png[pos + 4], type, 4) == 0)
            return pos;
        pos += 12 + ((size_t)png[pos] << 24 | (size_t)png[pos + 1] << 16 | (size_t)png[pos + 2] << 8 | png[pos + 3]);
    }
    // No chunk can start at 0, inside the signature, so 0 stands for "not found" and callers must
    // test for it.
    return 0;
}

// n must not exceed b.size(). Given a chunk's offset, it keeps what comes before that chunk and
// drops its length field too.
picwrite_bytes cut(const picwrite_bytes &b, size_t n) { return picwrite_bytes(b.begin(), b.begin() + (long)n); }

// The expected texts are std::string, so EXPECT_EQ compares characters rather than pointers, and a
// row can build its text from numbers.
struct reason_row {
    const char *what;
    picwrite_bytes file;
    int type; // requested layout
    int code;
    std::string reason, format;
};

// The getters report on the latest load of this thread, so no other library call may come between
// the read and the checks.
void expect_reasons(const reason_row &r)
{
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(read_picture(r.file, r.type));
    EXPECT_EQ(pic_last_error(), r.code);
    EXPECT_EQ(pic_last_reason(), r.reason);
    EXPECT_EQ(pic_last_format(), r.format);
}

} // namespace

TEST(Reasons, ForeignAndEmptyFiles)
{
    // Foreign data gives PIC_ERR_FORMAT whichever layout is asked for, and a format name only
    // where the data is recognised; plain text leaves it empty. When adding a row, mind that a \x
    // escape takes in every hex digit after it, so a following letter from A to F needs a split
    // literal.
    const reason_row rows[] = {
        {"empty file", {}, PICT_8BIT_CHUNKY, PIC_ERR_EMPTY, "empty file", ""},
        {"empty file, any layout", {}, PICT_24BIT, PIC_ERR_EMPTY, "empty file", ""},
        {"JPEG", bytes_of("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0\xff\xdb"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads (JPEG data)", "JPEG"},
        {"GIF", bytes_of("GIF89a\x10\0\x10\0\x80\0\0"), PICT_8BIT_CHUNKY, PIC_ERR_FORMAT,
         "not a format this library reads (GIF data)", "GIF"},
        {"BMP", bytes_of("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\2\0\0\0"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads (BMP data)", "BMP"},
        {"WebP", bytes_of("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads (WebP data)", "WebP"},
        {"TIFF", bytes_of("II*\0\x08\0\0\0\x0b\0\0\1\3\0\1\0\0\0\x10\0"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads (TIFF data)", "TIFF"},
        {"big-endian TIFF", bytes_of("MM\0*\0\0\0\x08"), PICT_8BIT_CHUNKY, PIC_ERR_FORMAT,
         "not a format this library reads (TIFF data)", "TIFF"},
        {"PPM", bytes_of("P6\n2 1\n255\n\1\2\3\4\5\6"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads (PNM data)", "PNM"},
        {"IFF animation", picwrite_form("ANIM", picwrite_chunk("FORM", picwrite_bytes(4, 0))), PICT_8BIT_CHUNKY, PIC_ERR_FORMAT,
         "not a format this library reads (IFF of form type ANIM; ILBM and PBM are read)", "IFF"},
        {"text", bytes_of("just some text, no picture at all\n"), PICT_24BIT, PIC_ERR_FORMAT,
         "not a format this library reads", ""},
    };
    for (const reason_row &r : rows)
        expect_reasons(r);
}

TEST(Reasons, BrokenFilesOfEachFormat)
{
    const picwrite_bytes png = indexed_png();
    const picwrite_image img = random_image(8, 4, 32, 5);
    // 32 colours fit exactly in 5 planes (2^5 = 32), so the picture itself is sound and only the
    // 8-bit request fails.
    const picwrite_bytes five = picwrite_write(img, {.planes = 5});
    const picwrite_bytes ilbm = picwrite_write(img, {});
    const picwrite_bytes tga = picwrite_tga(4, 2, picwrite_bytes(24, 7), false);
    // Byte 2 of a TGA header is the image type, and 10 is run-length true colour. The 30 bytes
    // kept hold the 18-byte header and 12 of the 24 pixel bytes, yet the expected reason is the
    // compression: the type must be judged before the length.
    picwrite_bytes rle_tga = tga;
    rle_tga[2] = 10;
    rle_tga.resize(30);
    picwrite_bytes tga32 = picwrite_tga(2, 2, picwrite_bytes(16, 1), false, 32);
    // This form has no colour map either, but the mask plane is the reason expected.
    picwrite_bytes masked = picwrite_form("ILBM", [&] {
        picwrite_bytes c = picwrite_chunk("BMHD", picwrite_bmhd(8, 4, 8, 1, 0));
        picwrite_append(c, picwrite_chunk("BODY", picwrite_ilbm_rows(img, 8)));
        return c;
    }());

    std::vector<reason_row> rows = {
        {"5-plane ILBM as 8-bit", five, PICT_8BIT_CHUNKY, PIC_ERR_UNSUPPORTED, "ILBM with 5 planes; 8 are needed",
         "ILBM"},
        {"ILBM cut inside its BODY", cut(ilbm, ilbm.size() - 3), PICT_8BIT_CHUNKY, PIC_ERR_TRUNCATED,
         "ILBM data ends inside its BODY chunk", "ILBM"},
        {"ILBM cut inside its FORM header", cut(ilbm, 12), PICT_8BIT_CHUNKY, PIC_ERR_TRUNCATED,
         "ILBM data ends before the end of its form", "ILBM"},
        {"ILBM with a mask plane", masked, PICT_8BIT_CHUNKY, PIC_ERR_UNSUPPORTED, "ILBM with a mask plane", "ILBM"},
        {"RLE TGA", rle_tga, PICT_24BIT, PIC_ERR_UNSUPPORTED, "TGA with RLE compression", "TGA"},
        {"32-bit TGA", tga32, PICT_24BIT, PIC_ERR_UNSUPPORTED, "TGA with 32 bits per pixel; 24 are needed", "TGA"},
        {"TGA cut before its last pixel", cut(tga, tga.size() - 1), PICT_24BIT, PIC_ERR_TRUNCATED,
         "TGA data ends before its last pixel", "TGA"},
        {"TGA asked for as 8-bit", tga, PICT_8BIT_CHUNKY, PIC_ERR_TRUE_COLOUR,
         "TGA data, which this library loads only as 24-bit pixels", "TGA"},
    };
    // An offset of 0 would turn the cuts below into an empty file or a bare stub and test another
    // failure, hence the assertion.
    const size_t idat = chunk_at(png, "IDAT"), iend = chunk_at(png, "IEND");
    ASSERT_TRUE(idat != 0 && iend != 0);
    picwrite_bytes bad_crc = png;
    // Byte 19 is the low byte of the big-endian width: 16 becomes 17, still a plausible size, so
    // the checksum is what gives the damage away.
    bad_crc[8 + 8 + 3] ^= 1; // IHDR width, under its CRC
    picwrite_bytes huge;
    picwrite_append(huge, bytes_of("\x89PNG\r\n\x1a\n"));
    picwrite_bytes ihdr;
    // 30000 x 30000 x 3 is 2,700,000,000 bytes of pixels, claimed by a file with 8 bytes of IDAT
    // data.
    picwrite_be32(ihdr, 30000);
    picwrite_be32(ihdr, 30000);
    picwrite_append(ihdr, {8, 2, 0, 0, 0});
    picwrite_append(huge, png_chunk("IHDR", ihdr));
    picwrite_append(huge, png_chunk("IDAT", bytes_of("\x78\x9c\x03\0\0\0\0\1")));
    picwrite_append(huge, png_chunk("IEND", {}));
    picwrite_png_image rgb;
    rgb.w = 2, rgb.h = 1, rgb.color_type = 2;
    rgb.samples = {1, 2, 3, 4, 5, 6};
    // The expected text includes huge.size(), so huge must have all its chunks before these rows
    // are built.
    rows.insert(rows.end(), {
        {"PNG cut inside IDAT", cut(png, idat + 20), PICT_8BIT_CHUNKY, PIC_ERR_TRUNCATED, "PNG data ends inside IDAT",
         "PNG"},
        {"PNG without IEND", cut(png, iend), PICT_8BIT_CHUNKY, PIC_ERR_TRUNCATED,
         "PNG data ends after IDAT, before IEND", "PNG"},
        {"PNG of its signature only", cut(png, 8), PICT_8BIT_CHUNKY, PIC_ERR_TRUNCATED,
         "PNG data ends after signature, before IEND", "PNG"},
        {"PNG with a bad CRC in IHDR", bad_crc, PICT_8BIT_CHUNKY, PIC_ERR_CORRUPT,
         "PNG data is damaged (invalid chunk checksum)", "PNG"},
        {"PNG claiming 30000 x 30000", huge, PICT_24BIT, PIC_ERR_TOO_LARGE,
         "PNG of 30000x30000 pixels, more than its " + std::to_string(huge.size()) + " bytes can hold", "PNG"},
        {"true-colour PNG as 8-bit", picwrite_png(rgb), PICT_8BIT_CHUNKY, PIC_ERR_TRUE_COLOUR,
         "a true-colour PNG does not convert to 8-bit pixels", "PNG"},
    });
    for (const reason_row &r : rows)
        expect_reasons(r);
}

TEST(Reasons, OpeningFiles)
{
    temp_dir dir;
    EXPECT_FALSE(pic_open_ptr((dir / "missing.lbm").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_EQ(pic_last_error(), PIC_ERR_OPEN);
    // The system's wording differs between platforms, so the expected text is asked for, not
    // written out.
    EXPECT_STREQ(pic_last_reason(), std::strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT); // left for the caller as fopen left it
#ifndef _WIN32
    // On POSIX systems opening a directory for reading can succeed and fail only at the first
    // read, so this case has its own text instead of an errno message.
    EXPECT_FALSE(pic_open_ptr(dir.path.string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_EQ(pic_last_error(), PIC_ERR_OPEN);
    EXPECT_STREQ(pic_last_reason(), "a directory, not a file");
#endif
    // A file read whole gives the reason the stream gives.
    write_file(dir / "five.lbm", picwrite_write(random_image(8, 2, 16, 1), {.planes = 5}));
    EXPECT_FALSE(pic_open_ptr((dir / "five.lbm").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_STREQ(pic_last_reason(), "ILBM with 5 planes; 8 are needed");
    // A success clears the record; the format stays what the load met.
    write_file(dir / "good.lbm", picwrite_write(random_image(8, 2, 16, 1), {}));
    // The five-plane failure just before left a reason, so the empty one below shows that it was
    // cleared.
    EXPECT_TRUE(pic_open_ptr((dir / "good.lbm").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_EQ(pic_last_error(), PIC_ERR_NONE);
    EXPECT_STREQ(pic_last_reason(), "");
    EXPECT_STREQ(pic_last_format(), "ILBM");
}

TEST(Reasons, ConversionsAndRemapping)
{
    // 256 entries of 3 bytes; it must outlive the entries pointer taken from it below.
    const picwrite_bytes pal(768, 0);
    // One picture serves two failures: it has no colour map, and its width of 6 is not a multiple
    // of 4.
    pic_ptr chunky = read_picture(picwrite_write(random_image(6, 2, 16, 2), {.palette = false}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(chunky);
    EXPECT_NE(pic_chunky224b(chunky.get()), 0);
    EXPECT_EQ(pic_last_error(), PIC_ERR_PALETTE);
    EXPECT_STREQ(pic_last_reason(), "no colour map");
    EXPECT_NE(pic_chunky2xchunky(chunky.get()), 0);
    EXPECT_EQ(pic_last_error(), PIC_ERR_LAYOUT);
    EXPECT_STREQ(pic_last_reason(), "a width of 6, not a multiple of 4, has no four-plane layout");
    // The reason prints the layout as a number, so the expected text is tied to the value of
    // PICT_PLANAR_INTERLEAVED.
    EXPECT_NE(pic_convert(chunky.get(), PICT_PLANAR_INTERLEAVED), 0);
    EXPECT_STREQ(pic_last_reason(), "no conversion to layout 2");

    // The searches' setup says why it built nothing.
    const pic_rgb_t *entries = reinterpret_cast<const pic_rgb_t *>(pal.data());
    // The counts just outside the range 1 to 256. 257 entries would take 771 bytes where pal has
    // 768, so the count must be refused before the entries are read.
    for (int count : {0, 257}) {
        EXPECT_EQ(pic_matcher_new(entries, count), nullptr);
        EXPECT_EQ(pic_last_error(), PIC_ERR_PALETTE);
        EXPECT_EQ(pic_last_reason(), "a palette of " + std::to_string(count) + " entries; 1 to 256 are searched");
        EXPECT_EQ(pic_rgb_table_new(entries, count), nullptr);
        EXPECT_EQ(pic_last_error(), PIC_ERR_PALETTE);
    }

    picwrite_image few = random_image(8, 2, 200, 3);
    // The load still succeeds with pixels beyond the map; remapping is where they are refused. The
    // test needs at least one pixel of 4 or more.
    few.palette.resize(12); // 4 entries
    pic_ptr short_map = read_picture(picwrite_write(few, {}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(short_map);
    // The reason names the largest pixel value, not the first one out of range.
    const uint8_t largest = *std::max_element(few.pixels.begin(), few.pixels.end());
    EXPECT_NE(pic_remap(short_map.get(), reinterpret_cast<const pic_rgb_t *>(pal.data())), 0);
    EXPECT_EQ(pic_last_error(), PIC_ERR_PALETTE);
    EXPECT_EQ(pic_last_reason(), "pixel value " + std::to_string(largest) + " has no entry in a colour map of 4");
    // This picture's map is too short as well, but the wrong layout is the reason expected.
    EXPECT_NE(pic_remap_24bit(short_map.get(), reinterpret_cast<const pic_rgb_t *>(pal.data())), 0);
    EXPECT_STREQ(pic_last_reason(), "an 8-bit chunky picture; this remapping takes 24-bit ones");
    // The next call that can fail clears the record when it succeeds.
    EXPECT_EQ(pic_convert(short_map.get(), PICT_8BIT_CHUNKY), 0);
    // Converting to the layout the picture already has counts as a success, and it clears the
    // failed remapping's record too.
    EXPECT_EQ(pic_last_error(), PIC_ERR_NONE);
}
