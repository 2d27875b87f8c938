// The picture library: IFF and TGA readers, conversions, remapping, front end.
#include <cstring>
#include <gtest/gtest.h>
#include <random>

#include "testutil.h"
#include "pic/pichooks.h"

namespace {

// The chunky pixels an IFF picture should load as: PBM keeps the padded
// width, with the pad column as stored (0 from our writer).
picwrite_bytes expected_chunky(const picwrite_image &img, bool pbm)
{
    return pbm ? picwrite_pbm_rows(img) : img.pixels;
}

picwrite_bytes bitmap_of(const PICTURE *pic, size_t n)
{
    // The record does not say how many bytes its bitmap has, so n must come from the caller and
    // must not exceed the size for the picture's layout.
    return picwrite_bytes(pic->Bitmap, pic->Bitmap + n);
}

// A file from chunks given in order; FORM length computed.
picwrite_bytes form_of(const char *type, std::initializer_list<picwrite_bytes> chunks)
{
    picwrite_bytes all;
    for (const picwrite_bytes &c : chunks)
        picwrite_append(all, c);
    return picwrite_form(type, all);
}

picwrite_image tiny_image(int w, int h, int colors = 4)
{
    // The seed is derived from the size, so a call with the same arguments gives the same picture.
    return random_image(w, h, colors, (unsigned)(w * 131 + h));
}

// Run pic_readiff on bytes directly, so both its status and what it left in
// the record can be checked.
int readiff_status(const picwrite_bytes &data, int flags = 0)
{
    const stream_ptr f = temp_stream(data);
    // The record starts zeroed, so that pic_free can be called on it even when the reader fails
    // early. The status is kept first, as the record is gone afterwards.
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    const int st = pic_readiff(pic, f.get(), flags);
    pic_free(pic);
    return st;
}

} // namespace

TEST(Iff, LoadsEveryFormAndCompressionAtAwkwardWidths)
{
    // Widths 1, 10 and 17 need padding in a plane row, and 1, 17 and 127 are odd and so padded in
    // a PBM. A ByteRun1 code covers at most 128 bytes, which puts 127 and 128 at its limit and
    // makes 300 need several codes.
    for (bool pbm : {false, true})
        for (bool rle : {false, true})
            for (int w : {1, 2, 10, 16, 17, 127, 128, 300}) {
                SCOPED_TRACE(::testing::Message() << (pbm ? "PBM" : "ILBM") << " rle=" << rle << " w=" << w);
                const picwrite_image img = random_image(w, 7, 256, (unsigned)w);
                pic_ptr pic = read_picture(picwrite_write(img, {.pbm = pbm, .compress = rle}), PICT_8BIT_CHUNKY);
                ASSERT_TRUE(pic);
                // A PBM row is padded to an even number of bytes and the picture keeps that width:
                // 17 loads as 18, 16 stays 16. An ILBM's padding is dropped in the conversion to
                // chunky.
                const int loaded_w = pbm ? w + (w & 1) : w;
                EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
                EXPECT_EQ(pic->Width, loaded_w);
                EXPECT_EQ(pic->Height, 7);
                EXPECT_EQ(pic->Depth, 8);
                EXPECT_EQ(pic->Colors, 256);
                EXPECT_EQ(pic->PaletteEntries, 256);
                // The bitmap is compared at the loaded width, so for an odd PBM the pad column of
                // each of the seven rows is checked too.
                EXPECT_EQ(bitmap_of(pic.get(), (size_t)loaded_w * 7), expected_chunky(img, pbm));
                EXPECT_EQ(0, std::memcmp(pic->Palette, img.palette.data(), 768));
            }
}

TEST(Iff, PlanarLayoutAsStored)
{
    // 10 pixels wide, 8 planes: 2-byte plane rows, 16 bytes a row.
    const picwrite_image img = tiny_image(10, 3, 256);
    pic_ptr pic = read_picture(picwrite_write(img, {}), PICT_PLANAR_INTERLEAVED);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Type, PICT_PLANAR_INTERLEAVED);
    // 3 rows of 16 bytes make the 48 compared here, and the planes must be exactly as the writer
    // stored them.
    EXPECT_EQ(bitmap_of(pic.get(), 48), picwrite_ilbm_rows(img, 8));
}

TEST(Iff, PaletteFlagAndChunkOrder)
{
    const picwrite_image img = tiny_image(8, 2, 16); // a 16-entry CMAP on 8 planes
    pic_ptr nopal = read_picture(picwrite_write(img, {}), PICT_8BIT_CHUNKY, PIC_NO_PALETTE);
    ASSERT_TRUE(nopal);
    EXPECT_EQ(nopal->Palette, nullptr);
    EXPECT_EQ(nopal->PaletteEntries, 0);
    EXPECT_EQ(nopal->Colors, 256); // from BMHD

    // Here CMAP follows BMHD, so its 16 entries replace the 256 that the plane count gave.
    pic_ptr usual = read_picture(picwrite_write(img, {}), PICT_8BIT_CHUNKY);
    EXPECT_EQ(usual->Colors, 16);

    // CMAP first: Colors ends as 1 << nPlanes, but the real palette size is kept.
    pic_ptr first = read_picture(picwrite_write(img, {.cmap_first = true}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Colors, 256);
    EXPECT_EQ(first->PaletteEntries, 16);
}

TEST(Iff, ColorsFromPlaneCount)
{
    // 1 << nPlanes while it fits the 16-bit field; deeper pictures get 0.
    const struct {
        int planes, colors;
    } rows[] = {{1, 2}, {5, 32}, {8, 256}, {14, 16384}, {15, 0}, {24, 0}, {31, 0}, {32, 0}, {127, 0}};
    for (const auto &r : rows) {
        picwrite_image img = tiny_image(4, 1, 2);
        // Without PIC_NO_PALETTE the CMAP's count would replace the value under test. The planar
        // layout is asked for because chunky needs exactly 8 planes.
        pic_ptr pic = read_picture(picwrite_write(img, {.planes = r.planes}), PICT_PLANAR_INTERLEAVED, PIC_NO_PALETTE);
        ASSERT_TRUE(pic) << r.planes;
        EXPECT_EQ(pic->Colors, r.colors) << r.planes;
        EXPECT_EQ(pic->Depth, r.planes);
    }
}

TEST(Iff, ChunkWalk)
{
    const picwrite_image img = tiny_image(4, 2, 4);
    const picwrite_bytes bmhd = picwrite_chunk("BMHD", picwrite_bmhd(4, 2, 8, 0, 0));
    const picwrite_bytes cmap = picwrite_chunk("CMAP", img.palette);
    const picwrite_bytes body = picwrite_chunk("BODY", picwrite_ilbm_rows(img, 8));
    // Three bytes of data are followed by a pad byte that the chunk's size does not count; a walk
    // that forgot it would read the next chunk's name one byte early.
    const picwrite_bytes odd = picwrite_chunk("ANNO", {'a', 'b', 'c'}); // padded to 4
    const picwrite_bytes empty = picwrite_chunk("BODY", {});            // counted, never read

    // The chunks that matter are surrounded by ones to skip, and the empty BODY comes before the
    // real one, which must still supply the pixels.
    pic_ptr a = read_picture(form_of("ILBM", {odd, bmhd, empty, odd, cmap, body, odd}), PICT_8BIT_CHUNKY);
    ASSERT_TRUE(a);
    EXPECT_EQ(bitmap_of(a.get(), 8), img.pixels);

    // A longer BMHD and a BODY with trailing bytes do not shift the walk.
    picwrite_bytes long_hd = picwrite_bmhd(4, 2, 8, 0, 0);
    // The header grows from 20 to 23 bytes, an odd size, so the reader has to skip both the three
    // extra bytes and the pad.
    long_hd.insert(long_hd.end(), {9, 9, 9});
    picwrite_bytes long_body = picwrite_ilbm_rows(img, 8);
    // The pixels take 2 bytes * 8 planes * 2 rows = 32, and five more make 37. The reader must
    // take the first 32 and then step over the rest and the pad byte to reach the last chunk.
    long_body.insert(long_body.end(), 5, 0xee);
    pic_ptr b = read_picture(form_of("ILBM", {picwrite_chunk("BMHD", long_hd), cmap, picwrite_chunk("BODY", long_body), odd}),
                             PICT_8BIT_CHUNKY);
    ASSERT_TRUE(b);
    EXPECT_EQ(bitmap_of(b.get(), 8), img.pixels);

    // A second CMAP and BODY replace the first.
    const picwrite_image other = tiny_image(4, 2, 2);
    pic_ptr c = read_picture(form_of("ILBM", {bmhd, cmap, body, picwrite_chunk("CMAP", other.palette),
                                              picwrite_chunk("BODY", picwrite_ilbm_rows(other, 8))}),
                             PICT_8BIT_CHUNKY);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->PaletteEntries, 2);
    // Two entries of three bytes; the four entries of the first CMAP must not show through.
    EXPECT_EQ(0, std::memcmp(c->Palette, other.palette.data(), 6));
    EXPECT_EQ(bitmap_of(c.get(), 8), other.pixels);
}

TEST(Iff, ByteRun1Controls)
{
    // PBM 8 x 1: 128 (no-op), 254 7 (three 7s), 2 a b c (literal), 255 9 (two 9s).
    const picwrite_bytes stream = {128, 254, 7, 2, 1, 2, 3, 255, 9};
    // 30 bytes of CMAP are ten entries, enough for 9, the largest pixel value in the stream.
    const picwrite_bytes file = form_of("PBM ", {picwrite_chunk("BMHD", picwrite_bmhd(8, 1, 8, 0, 1)),
                                             picwrite_chunk("CMAP", picwrite_bytes(30, 1)), picwrite_chunk("BODY", stream)});
    pic_ptr pic = read_picture(file, PICT_8BIT_CHUNKY);
    ASSERT_TRUE(pic);
    EXPECT_EQ(bitmap_of(pic.get(), 8), (picwrite_bytes{7, 7, 7, 1, 2, 3, 9, 9}));

    // A stream shorter than the bitmap leaves the rest zero.
    const picwrite_bytes shortfile = form_of("PBM ", {picwrite_chunk("BMHD", picwrite_bmhd(8, 1, 8, 0, 1)),
                                                  picwrite_chunk("CMAP", picwrite_bytes(30, 1)), picwrite_chunk("BODY", {254, 4})});
    pic_ptr part = read_picture(shortfile, PICT_8BIT_CHUNKY);
    ASSERT_TRUE(part);
    EXPECT_EQ(bitmap_of(part.get(), 8), (picwrite_bytes{4, 4, 4, 0, 0, 0, 0, 0}));

    // The same in a large bitmap with plenty of input after the last run:
    // nothing beyond the decoded bytes may change.
    picwrite_bytes runs = {2, 1, 2, 3, 253, 9};
    runs.insert(runs.end(), 40, 128);
    const picwrite_bytes wide = form_of("PBM ", {picwrite_chunk("BMHD", picwrite_bmhd(64, 1, 8, 0, 1)),
                                             picwrite_chunk("CMAP", picwrite_bytes(30, 1)), picwrite_chunk("BODY", runs)});
    pic_ptr w = read_picture(wide, PICT_8BIT_CHUNKY);
    ASSERT_TRUE(w);
    picwrite_bytes want(64, 0);
    std::copy_n((const uint8_t[]){1, 2, 3, 9, 9, 9, 9}, 7, want.begin());
    EXPECT_EQ(bitmap_of(w.get(), 64), want);
}

TEST(Iff, RejectsMalformedFiles)
{
    const picwrite_image img = tiny_image(4, 2, 4);
    const picwrite_bytes cmap = picwrite_chunk("CMAP", img.palette);
    // Builds a BMHD chunk from just the fields that the cases vary.
    auto hd = [](int w, int h, int planes, int masking, int comp) {
        return picwrite_chunk("BMHD", picwrite_bmhd(w, h, planes, masking, comp));
    };
    const picwrite_bytes good_hd = hd(4, 2, 8, 0, 0);
    const picwrite_bytes body = picwrite_chunk("BODY", picwrite_ilbm_rows(img, 8));
    // Overwrites the FORM length, which is big-endian in bytes 4 to 7. The file is taken by value,
    // so the original stays intact for the next case.
    auto with_length = [](picwrite_bytes f, uint32_t len) {
        f[4] = (uint8_t)(len >> 24), f[5] = (uint8_t)(len >> 16), f[6] = (uint8_t)(len >> 8), f[7] = (uint8_t)len;
        return f;
    };
    const picwrite_bytes good = form_of("ILBM", {good_hd, cmap, body});
    // The form length is later set to take in these two bytes, leaving a rest too short for a
    // chunk's eight-byte header.
    picwrite_bytes two_more = good;
    two_more.insert(two_more.end(), {0, 0});
    picwrite_bytes neg_chunk = good;
    // The FORM header takes 12 bytes and the chunk's name four, so byte 16 is the top byte of its
    // size. The size 20 becomes 0xff000014, which is negative as a signed 32-bit number.
    neg_chunk[16] = 0xff; // BMHD size 0xff000014

    // The sizes are chosen to cross one limit each. A raw picture of 4 x 3 needs 2 * 8 * 3 = 48
    // bytes where the body has 32, and two bytes of ByteRun1 give at most 128 pixels, not 1000 *
    // 1000. A PBM 32767 wide pads to 32768, past the signed 16-bit width, although its 300 runs of
    // 128 would be data enough.
    struct row {
        const char *what;
        picwrite_bytes file;
    } rows[] = {
        {"form length 2 larger than its chunks", with_length(two_more, (uint32_t)two_more.size() - 8)},
        {"form length leaves 1 to 7 bytes", with_length(good, (uint32_t)good.size() - 8 + 3)},
        {"negative form length", with_length(good, 0x80000000u)},
        {"form length below 4", with_length(good, 2)},
        {"negative chunk size", neg_chunk},
        {"chunk larger than the form", with_length(good, 20)},
        {"unknown form type", form_of("ANIM", {good_hd, cmap, body})},
        {"BMHD shorter than 20 bytes", form_of("ILBM", {picwrite_chunk("BMHD", picwrite_bytes(19, 1)), cmap, body})},
        {"BODY before BMHD", form_of("ILBM", {cmap, body, good_hd})},
        {"BMHD after BODY", form_of("ILBM", {good_hd, cmap, body, hd(8, 8, 8, 0, 0)})},
        {"no BODY", form_of("ILBM", {good_hd, cmap})},
        {"width 0", form_of("ILBM", {hd(0, 2, 8, 0, 0), cmap, body})},
        {"negative height", form_of("ILBM", {hd(4, 0xffff, 8, 0, 0), cmap, body})},
        {"0 planes", form_of("ILBM", {hd(4, 2, 0, 0, 0), cmap, body})},
        {"PBM of 0 planes", form_of("PBM ", {hd(4, 2, 0, 0, 0), cmap, picwrite_chunk("BODY", picwrite_pbm_rows(img))})},
        {"255 planes", form_of("ILBM", {hd(4, 2, 255, 0, 0), cmap, body})},
        {"compression 2", form_of("ILBM", {hd(4, 2, 8, 0, 2), cmap, body})},
        {"compression 255", form_of("ILBM", {hd(4, 2, 8, 0, 255), cmap, body})},
        {"mask plane", form_of("ILBM", {hd(4, 2, 8, 1, 0), cmap, body})},
        {"raw body smaller than the bitmap", form_of("ILBM", {hd(4, 3, 8, 0, 0), cmap, body})},
        {"ByteRun1 body that cannot fill the bitmap", form_of("PBM ", {hd(1000, 1000, 8, 0, 1), cmap, picwrite_chunk("BODY", {129, 0})})},
        {"run past the bitmap", form_of("PBM ", {hd(4, 1, 8, 0, 1), cmap, picwrite_chunk("BODY", {252, 1})})},
        {"literal past the bitmap", form_of("PBM ", {hd(4, 1, 8, 0, 1), cmap, picwrite_chunk("BODY", {4, 1, 2, 3, 4, 5})})},
        {"literal past the chunk", form_of("PBM ", {hd(4, 1, 8, 0, 1), cmap, picwrite_chunk("BODY", {3, 1, 2})})},
        {"replicate byte missing", form_of("PBM ", {hd(4, 1, 8, 0, 1), cmap, picwrite_chunk("BODY", {1, 5, 5, 254})})},
        {"PBM wider than the padded width holds", form_of("PBM ", {hd(32767, 1, 8, 0, 1), cmap, picwrite_chunk("BODY", picwrite_bytes(600, 129))})},
        {"not IFF", picwrite_bytes{'R', 'I', 'F', 'F', 0, 0, 0, 4, 'I', 'L', 'B', 'M'}},
        {"empty file", {}},
    };
    // In the ByteRun1 cases, control 252 asks for 257 - 252 = 5 copies and control 4 for 5
    // literals, each in a row of four. Control 3 asks for four literals where two are left.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(read_picture(r.file, PICT_8BIT_CHUNKY));
    }
    // Uses the table's first row by index, so that row must stay first. The reader itself returns
    // 1 here, not merely a missing picture.
    EXPECT_EQ(readiff_status(rows[0].file), 1);
    // The unchanged file loads, so the refusals above come from the changes made to it and not
    // from the parts they share.
    EXPECT_EQ(readiff_status(good), 0);
}

TEST(Iff, EveryTruncationFails)
{
    for (bool rle : {false, true}) {
        const picwrite_bytes file = picwrite_write(tiny_image(20, 5, 16), {.compress = rle});
        // The whole file must load first, or the failures below would prove nothing about the
        // cuts.
        ASSERT_TRUE(read_picture(file, PICT_8BIT_CHUNKY));
        // Tries each shorter length, from the empty file to one byte short, so cuts fall inside
        // names, sizes, header, colour map and pixels alike.
        for (size_t n = 0; n < file.size(); ++n) {
            SCOPED_TRACE(n);
            ASSERT_FALSE(read_picture(picwrite_bytes(file.begin(), file.begin() + (long)n), PICT_8BIT_CHUNKY));
        }
    }
}

TEST(Iff, ProbeRestoresPosition)
{
    struct row {
        picwrite_bytes head;
        int expect;
    } rows[] = {
        {picwrite_write(tiny_image(2, 2), {}), 1},
        {picwrite_write(tiny_image(2, 2), {.pbm = true}), 1},
        {picwrite_bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'C', 'B', 'M'}, 0},
        {picwrite_bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'P', 'B', 'M'}, 0}, // 11 bytes
        {picwrite_bytes{}, 0},
    };
    for (const row &r : rows) {
        // Two bytes in front put the picture at offset 2, so a probe that went back to the start
        // of the stream instead of to where it began would be caught by the position check.
        picwrite_bytes data = {'x', 'y'};
        picwrite_append(data, r.head);
        const stream_ptr f = temp_stream(data);
        std::fseek(f.get(), 2, SEEK_SET);
        EXPECT_EQ(pic_isiff(f.get()), r.expect);
        EXPECT_EQ(std::ftell(f.get()), 2);
    }
}

TEST(Iff, BigEndianReaders)
{
    // Two shorts and a long take eight of the nine bytes. The values 0xfffe and 0x80000001 have
    // the top bit set, to check that the sign survives.
    const stream_ptr stream = temp_stream({0x12, 0x34, 0xff, 0xfe, 0x80, 0x00, 0x00, 0x01, 0xaa});
    FILE *f = stream.get();
    int16_t s = 0;
    int32_t l = 0;
    EXPECT_EQ(freadshort(f, &s), 0);
    EXPECT_EQ(s, 0x1234);
    EXPECT_EQ(freadshort(f, &s), 0);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(freadlong(f, &l), 0);
    EXPECT_EQ(l, INT32_MIN + 1);
    EXPECT_EQ(freadlong(f, &l), 1); // one byte left
    // A failed read returns 1 and leaves the variable with its earlier value, here and for the
    // short below.
    EXPECT_EQ(l, INT32_MIN + 1);
    EXPECT_EQ(freadshort(f, &s), 1);
    EXPECT_EQ(s, -2);
}

namespace {

// A hand-made planar picture: `planes` planes, one row, given plane bytes.
PICTURE *planar(int w, int depth, const picwrite_bytes &row)
{
    // The caller must supply depth * 2 * ((w + 15) / 16) bytes for each row. Height starts at 1,
    // and a caller that passes more rows has to raise it before converting.
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    pic->Type = PICT_PLANAR_INTERLEAVED;
    pic->Depth = (int8_t)depth;
    pic->Width = (int16_t)w;
    pic->Height = 1;
    pic->Bitmap = static_cast<uint8_t *>(std::malloc(row.size()));
    std::memcpy(pic->Bitmap, row.data(), row.size());
    return pic;
}

PICTURE *chunky(int w, int h, const picwrite_bytes &pixels, const picwrite_bytes &palette)
{
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    pic->Type = PICT_8BIT_CHUNKY;
    pic->Depth = 8;
    pic->Width = (int16_t)w;
    pic->Height = (int16_t)h;
    pic->Bitmap = static_cast<uint8_t *>(std::malloc(pixels.size()));
    std::memcpy(pic->Bitmap, pixels.data(), pixels.size());
    // An empty palette leaves Palette null and both counts at 0 from calloc, which is how the
    // tests make a picture without a colour map.
    if (!palette.empty()) {
        pic->Palette = static_cast<pic_rgb_t *>(std::malloc(palette.size()));
        std::memcpy(pic->Palette, palette.data(), palette.size());
        pic->PaletteEntries = (int32_t)(palette.size() / 3);
        // Both counts are set from the palette's size in bytes, so six bytes make a picture with
        // two entries, whatever values its pixels hold.
        pic->Colors = (int16_t)pic->PaletteEntries;
    }
    return pic;
}

} // namespace

TEST(Convert, PlanarToChunky)
{
    // Plane p has bytes 2p and 2p + 1, and the top bit of a byte is its leftmost pixel. Byte 0
    // thus gives the first pixel bit 0, value 1, and byte 14 gives it bit 7, value 128.
    picwrite_bytes row(16, 0); // 4 pixels: 8 planes of 2 bytes
    row[0] = 0x80;         // plane 0, leftmost pixel
    pic_ptr p0(planar(4, 8, row));
    ASSERT_EQ(pic_iplanar2chunky(p0.get()), 0);
    EXPECT_EQ(p0->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(p0->Depth, 8);
    EXPECT_EQ(bitmap_of(p0.get(), 4), (picwrite_bytes{1, 0, 0, 0}));

    row[0] = 0;
    row[14] = 0x80; // plane 7
    pic_ptr p7(planar(4, 8, row));
    ASSERT_EQ(pic_iplanar2chunky(p7.get()), 0);
    EXPECT_EQ(p7->Bitmap[0], 128);
    EXPECT_EQ(pic_iplanar2chunky(p7.get()), 0); // already chunky

    // Fewer than eight planes are refused with 1 and the type stays planar. The rows have the
    // right size for each depth, so depth alone is the reason.
    for (int depth = 1; depth <= 7; ++depth) {
        pic_ptr p(planar(4, depth, picwrite_bytes(2 * depth, 0xff)));
        EXPECT_EQ(pic_iplanar2chunky(p.get()), 1) << depth;
        EXPECT_EQ(p->Type, PICT_PLANAR_INTERLEAVED);
    }
}

TEST(Convert, PlanarToChunkyMatchesWriterOnRandomPictures)
{
    // Widths below, at and past the vector path's 16 byte columns (128
    // pixels), on both paths.
    simd_path_guard path;
    for (int which : {PIC_SIMD_PORTABLE, PIC_SIMD_AVX2}) {
        // select returns the path really in use, so a different answer means this processor cannot
        // run the one asked for.
        if (path.select(which) != which)
            continue; // no AVX2 here
        for (int w : {1, 7, 8, 9, 15, 16, 33, 127, 128, 129, 250, 256, 300}) {
            const picwrite_image img = random_image(w, 5, 256, (unsigned)w + 5);
            const picwrite_bytes rows = picwrite_ilbm_rows(img, 8);
            PICTURE *pic = planar(w, 8, rows);
            // The record was made with one row although the data has five, so the height has to be
            // set before the conversion reads it.
            pic->Height = 5;
            pic_ptr owner(pic);
            ASSERT_EQ(pic_iplanar2chunky(pic), 0);
            EXPECT_EQ(bitmap_of(pic, img.pixels.size()), img.pixels) << "path " << which << " width " << w;
        }
    }
}

TEST(Convert, ChunkyToFourPlanes)
{
    pic_ptr p(chunky(8, 1, {0, 1, 2, 3, 4, 5, 6, 7}, {}));
    ASSERT_EQ(pic_chunky2xchunky(p.get()), 0);
    EXPECT_EQ(p->Type, PICT_8BIT_CHUNKY_X);
    // Pixels are gathered by column modulo 4: columns 0 and 4 first, then 1 and 5, 2 and 6, 3 and
    // 7.
    EXPECT_EQ(bitmap_of(p.get(), 8), (picwrite_bytes{0, 4, 1, 5, 2, 6, 3, 7}));
    EXPECT_EQ(pic_chunky2xchunky(p.get()), 0);

    // Six is not a multiple of 4, so the four planes would not be equally long. The call returns 1
    // and must leave type and pixels alone.
    pic_ptr six(chunky(6, 1, {0, 1, 2, 3, 4, 5}, {}));
    EXPECT_EQ(pic_chunky2xchunky(six.get()), 1);
    EXPECT_EQ(six->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(bitmap_of(six.get(), 6), (picwrite_bytes{0, 1, 2, 3, 4, 5}));
}

TEST(Convert, ChunkyTo24Bit)
{
    // Pixel 1 comes first, so the result starts with the second entry, (40, 50, 60); a conversion
    // that ignored the pixel values would give the entries in order.
    pic_ptr p(chunky(2, 1, {1, 0}, {10, 20, 30, 40, 50, 60}));
    ASSERT_EQ(pic_chunky224b(p.get()), 0);
    EXPECT_EQ(p->Type, PICT_24BIT);
    EXPECT_EQ(p->Depth, 24);
    EXPECT_EQ(p->Palette, nullptr);
    EXPECT_EQ(p->Colors, 2); // left as it was
    EXPECT_EQ(bitmap_of(p.get(), 6), (picwrite_bytes{40, 50, 60, 10, 20, 30}));
    // A picture already in the layout gives 0 again, though its palette is gone by now.
    EXPECT_EQ(pic_chunky224b(p.get()), 0);

    pic_ptr nopal(chunky(2, 1, {1, 0}, {}));
    EXPECT_EQ(pic_chunky224b(nopal.get()), -1);

    // A pixel beyond the palette block: -1, picture untouched.
    pic_ptr beyond(chunky(2, 1, {0, 2}, {10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(pic_chunky224b(beyond.get()), -1);
    EXPECT_EQ(beyond->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(bitmap_of(beyond.get(), 2), (picwrite_bytes{0, 2}));
}

// A conversion of two steps from bit planes that fails in its second step
// leaves the picture as it was: layout, pixels and palette.
TEST(Convert, FailedSecondStepLeavesThePlanesUntouched)
{
    picwrite_image narrow = tiny_image(6, 2, 16); // no four-plane layout at width 6
    picwrite_image beyond = tiny_image(8, 2, 16);
    beyond.pixels[3] = 200;                   // no entry among 16 for 24-bit
    // The table refers to the pictures rather than copying them, so they have to outlive it, and
    // the changed pixel has to be set before they are written out below.
    const struct {
        const picwrite_image &img;
        int type, status;
        int error;
    } cases[] = {
        {narrow, PICT_8BIT_CHUNKY_X, 1, PIC_ERR_LAYOUT},
        {beyond, PICT_24BIT, -1, PIC_ERR_PALETTE},
    };
    for (const auto &c : cases) {
        pic_ptr pic = read_picture(picwrite_write(c.img, {}), PICT_PLANAR_INTERLEAVED);
        ASSERT_TRUE(pic);
        // Rows times eight planes times the bytes of a plane row, padded to a word: 2 * 8 * 2 = 32
        // for both pictures, since widths 6 and 8 each need one word.
        const size_t size = (size_t)pic->Height * 8 * (((pic->Width + 15) >> 4) * 2);
        const picwrite_bytes planes = bitmap_of(pic.get(), size);
        // Keeps the address, so the check below asks for the very same block and not an equal
        // copy.
        const pic_rgb_t *palette = pic->Palette;
        // The planes become chunky pixels in the first step, which succeeds for both pictures; the
        // second step is the one that fails. An implementation that stored the first result at
        // once would show a changed type or bitmap below.
        EXPECT_EQ(pic_convert(pic.get(), c.type), c.status) << c.type;
        EXPECT_EQ(pic_last_error(), c.error) << c.type;
        EXPECT_EQ(pic->Type, PICT_PLANAR_INTERLEAVED) << c.type;
        EXPECT_EQ(bitmap_of(pic.get(), size), planes) << c.type;
        EXPECT_EQ(pic->Palette, palette) << c.type;
        EXPECT_EQ(pic->PaletteEntries, 16) << c.type;
        // The same picture converts once the second step can succeed.
        EXPECT_EQ(pic_convert(pic.get(), PICT_8BIT_CHUNKY), 0);
        EXPECT_EQ(bitmap_of(pic.get(), c.img.pixels.size()), c.img.pixels);
    }
    // Both steps succeeding: the chunky pixels in the layout asked for.
    pic_ptr wide = read_picture(picwrite_write(tiny_image(8, 2, 16), {}), PICT_PLANAR_INTERLEAVED);
    ASSERT_EQ(pic_convert(wide.get(), PICT_24BIT), 0);
    EXPECT_EQ(wide->Type, PICT_24BIT);
    EXPECT_EQ(wide->Palette, nullptr);
}

TEST(Convert, IsIndexedWhenEveryPixelHasAnEntry)
{
    const picwrite_bytes two = {10, 20, 30, 40, 50, 60};
    // 70 pixels, so that the test runs past a whole block of 64.
    picwrite_bytes many(70, 1), beyond_last(70, 1);
    beyond_last.back() = 2;
    const struct {
        int w;
        picwrite_bytes pixels, palette;
        bool indexed;
    } cases[] = {
        {2, {1, 0}, two, true},
        {2, {0, 2}, two, false},      // a value with no entry
        {2, {1, 0}, {}, false},       // no palette
        {70, many, two, true},
        {70, beyond_last, two, false}, // found in the tail after the blocks
    };
    for (const auto &c : cases) {
        pic_ptr p(chunky(c.w, 1, c.pixels, c.palette));
        EXPECT_EQ(pic_is_indexed(p.get()), c.indexed) << c.w << " " << (int)c.pixels.back();
    }
    // After the conversion the pixels are colours and not indices, so the answer is no although
    // the picture once had a palette.
    pic_ptr rgb(chunky(2, 1, {1, 0}, two));
    ASSERT_EQ(pic_chunky224b(rgb.get()), 0);
    EXPECT_EQ(pic_is_indexed(rgb.get()), 0);
}

TEST(Remap, TranslatesThroughNearestColours)
{
    // Target: entries 3 and 7 both (10, 20, 30); 0 black; 1 white.
    picwrite_bytes target(768, 0);
    auto set = [&](int i, int r, int g, int b) { target[3 * i] = (uint8_t)r, target[3 * i + 1] = (uint8_t)g, target[3 * i + 2] = (uint8_t)b; };
    // Filling the rest with one grey keeps the other entries far from the colours looked up below,
    // so the expected indices can be worked out by hand.
    for (int i = 0; i < 256; ++i)
        set(i, 100, 100, 100);
    set(0, 0, 0, 0);
    set(1, 255, 255, 255);
    set(3, 10, 20, 30);
    set(7, 10, 20, 30);
    const auto *tp = reinterpret_cast<const pic_rgb_t *>(target.data());

    // Entry 0 is (10, 20, 30), found at 3 and 7, so it maps to 3. (250, 250, 250) is nearest to
    // white at 1, and (1, 1, 1), at squared distance 3 from black, goes to 0.
    pic_ptr p(chunky(4, 1, {0, 1, 2, 2}, {10, 20, 30, 250, 250, 250, 1, 1, 1}));
    ASSERT_EQ(pic_remap(p.get(), tp), 0);
    EXPECT_EQ(bitmap_of(p.get(), 4), (picwrite_bytes{3, 1, 0, 0}));
    EXPECT_EQ(p->PaletteEntries, 3); // own palette kept

    // Remapping to its own palette: identity except duplicates, which go to
    // the lowest index.
    picwrite_bytes own_pixels(256);
    // A 16 x 16 picture with each index once, so the whole translation can be read off the bitmap.
    for (int i = 0; i < 256; ++i)
        own_pixels[i] = (uint8_t)i;
    pic_ptr same(chunky(16, 16, own_pixels, target));
    ASSERT_EQ(pic_remap(same.get(), tp), 0);
    for (int i = 0; i < 256; ++i) {
        // The plain search returns the lowest of equal entries, so all the greys are expected at
        // 2, the first of them, and entry 7 at 3.
        const int first = brute_nearest(target[3 * i], target[3 * i + 1], target[3 * i + 2], target.data(), 256);
        EXPECT_EQ(same->Bitmap[i], first) << i;
    }
    EXPECT_EQ(same->Bitmap[7], 3);
}

TEST(Remap, EveryPixelOnBothPaths)
{
    // Every value in every position of a block, and a ragged end: the
    // portable loop and the vector one (32 pixels at a time) must agree with
    // the nearest entry of each pixel's own colour.
    const picwrite_image target = random_image(1, 1, 256, 5);
    const auto *tp = reinterpret_cast<const pic_rgb_t *>(target.palette.data());
    simd_path_guard path;
    for (int which : {PIC_SIMD_PORTABLE, PIC_SIMD_AVX2}) {
        if (path.select(which) != which)
            continue; // no AVX2 here
        // A palette of its own, and the target's (every pixel maps to itself).
        for (bool own : {true, false}) {
            // 61 * 33 is 2013 pixels, or 62 blocks of 32 and 29 left over, so the vector path must
            // finish with a ragged end.
            picwrite_image src = random_image(61, 33, 256, 11);
            if (!own)
                src.palette = target.palette;
            pic_ptr p(chunky(61, 33, src.pixels, src.palette));
            ASSERT_EQ(pic_remap(p.get(), tp), 0);
            for (size_t i = 0; i < src.pixels.size(); ++i) {
                // The expected index is worked out from the source picture's own pixel and
                // palette, which the remapping does not touch, since the record holds copies.
                const uint8_t *c = &src.palette[3 * (size_t)src.pixels[i]];
                ASSERT_EQ(p->Bitmap[i], brute_nearest(c[0], c[1], c[2], target.palette.data(), 256))
                    << "path " << which << " pixel " << i;
            }
        }
    }
}

TEST(Remap, Failures)
{
    const picwrite_bytes target(768, 0);
    const auto *tp = reinterpret_cast<const pic_rgb_t *>(target.data());

    pic_ptr nopal(chunky(2, 1, {0, 0}, {}));
    EXPECT_EQ(pic_remap(nopal.get(), tp), -1);

    // The first pixel is valid and the second is not, so a remap that wrote as it went would have
    // changed the first before failing.
    pic_ptr beyond(chunky(2, 1, {1, 5}, {10, 20, 30, 1, 1, 1}));
    EXPECT_EQ(pic_remap(beyond.get(), tp), -1);
    EXPECT_EQ(bitmap_of(beyond.get(), 2), (picwrite_bytes{1, 5}));
    // One pixel beyond the colour map, wherever it is in a longer picture.
    for (size_t at : {0, 63, 64, 70, 129}) {
        picwrite_bytes px(130, 1);
        px[at] = 2;
        pic_ptr one(chunky(130, 1, px, {10, 20, 30, 1, 1, 1}));
        EXPECT_EQ(pic_remap(one.get(), tp), -1) << at;
        EXPECT_EQ(bitmap_of(one.get(), 130), px) << at;
    }

    // The conversion to 24-bit drops the palette and makes three bytes of the one pixel; there are
    // no indices left to translate, and those bytes must stay as they are.
    pic_ptr truecolor(chunky(1, 1, {0}, {9, 9, 9}));
    ASSERT_EQ(pic_chunky224b(truecolor.get()), 0);
    EXPECT_EQ(pic_remap(truecolor.get(), tp), -1);
    EXPECT_EQ(bitmap_of(truecolor.get(), 3), (picwrite_bytes{9, 9, 9}));

    // Four-plane layout is remapped too.
    pic_ptr x(chunky(4, 1, {0, 0, 0, 0}, {0, 0, 0}));
    ASSERT_EQ(pic_chunky2xchunky(x.get()), 0);
    // Each pixel is one byte in this layout too, so translating bytes needs no regard for their
    // order.
    EXPECT_EQ(pic_remap(x.get(), tp), 0);
}

TEST(Tga, ReadsRowsInEveryOrder)
{
    // P1..P4 in file order; the bitmap as the descriptor's bits 4 (right to
    // left) and 5 (top first) place them, each pixel's bytes reversed (blue,
    // green, red in the file).
    const picwrite_bytes file_pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // P1 is file bytes 1, 2, 3 turned round to 3, 2, 1, which is the order the bitmap uses.
    const picwrite_bytes P1 = {3, 2, 1}, P2 = {6, 5, 4}, P3 = {9, 8, 7}, P4 = {12, 11, 10};
    // With descriptor 0 the file's first row, P1 P2, is the bottom one, so the bitmap starts with
    // P3 P4. Bit 5 (0x20) puts it at the top, and bit 4 (0x10) reverses the pixels in each row.
    const struct {
        uint8_t desc;
        std::vector<picwrite_bytes> want;
    } rows[] = {
        {0x00, {P3, P4, P1, P2}},
        {0x20, {P1, P2, P3, P4}},
        {0x10, {P4, P3, P2, P1}},
        {0x30, {P2, P1, P4, P3}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "descriptor " << (int)r.desc);
        // A bare 18-byte header: identification length 3, type 2, width and height 2 in the low
        // bytes at 12 and 14, and 24 bits a pixel.
        picwrite_bytes file(18, 0);
        file[0] = 3;
        file[2] = 2;
        file[12] = 2;
        file[14] = 2;
        file[16] = 24;
        file[17] = r.desc;
        // These three bytes stand between header and pixels. They are as long as one pixel, so
        // failing to skip them would shift the whole picture by one.
        file.insert(file.end(), {'i', 'd', '!'});
        picwrite_append(file, file_pixels);
        pic_ptr pic = read_picture(file, PICT_24BIT);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->Type, PICT_24BIT);
        EXPECT_EQ(pic->Depth, 24);
        EXPECT_EQ(pic->Colors, 0);
        EXPECT_EQ(pic->Palette, nullptr);
        picwrite_bytes want;
        for (const picwrite_bytes &p : r.want)
            picwrite_append(want, p);
        EXPECT_EQ(bitmap_of(pic.get(), 12), want);
    }
}

TEST(Tga, HeaderFields)
{
    // The two bytes of each size differ, so a reader that swapped them would be noticed. TGA
    // numbers are little-endian: 0xcd followed by 0xab reads as 0xabcd.
    picwrite_bytes file = picwrite_tga(0x1234, 0x0102, {}, false);
    file[3] = 0xcd, file[4] = 0xab; // colmaporigin
    file[7] = 15;
    file.resize(18);
    const stream_ptr f = temp_stream(file);
    tga_header h;
    ASSERT_EQ(pic_tga_read_header(f.get(), &h), 0);
    EXPECT_EQ(h.width, 0x1234);
    EXPECT_EQ(h.height, 0x0102);
    EXPECT_EQ(h.colmaporigin, 0xabcd);
    EXPECT_EQ(h.colmapbits, 15);
    EXPECT_EQ(h.typecode, 2);
    // The probe is asked on the same stream after the header has been read from it, and must still
    // say yes.
    EXPECT_EQ(pic_istga(f.get()), 1);

    // A short identification field is no failure of the header: the fields
    // and what there was of the field are read. The picture, whose pixels
    // would follow, still fails.
    picwrite_bytes short_id = picwrite_tga(2, 2, {}, true);
    // The header claims 200 bytes of identification where only three follow.
    short_id[0] = 200;
    short_id.insert(short_id.end(), {'a', 'b', 'c'});
    tga_header s;
    ASSERT_EQ(pic_tga_read_header(temp_stream(short_id).get(), &s), 0);
    EXPECT_EQ(s.idsize, 200);
    EXPECT_EQ(s.width, 2);
    EXPECT_EQ(std::memcmp(s.idfield, "abc", 3), 0);
    EXPECT_FALSE(read_picture(short_id, PICT_24BIT));
    // The reason belongs to the latest failure, so it has to be read straight after the load it
    // describes.
    EXPECT_STREQ(pic_last_reason(), "TGA data ends before its last pixel");
    // Fewer than 18 bytes fail.
    EXPECT_EQ(pic_tga_read_header(temp_stream(picwrite_bytes(short_id.begin(), short_id.begin() + 17)).get(), &s), -1);
}

TEST(Tga, RejectsBadFiles)
{
    // Changes byte 2 alone, so each type is refused for its number, with a size and pixels that
    // would do for type 2.
    const auto with_type = [](picwrite_bytes file, uint8_t type) {
        file[2] = type;
        return file;
    };
    const picwrite_bytes rgb(2 * 2 * 3, 7);
    const picwrite_bytes good = picwrite_tga(2, 2, rgb, true);
    picwrite_bytes huge = picwrite_tga(2, 2, rgb, true);
    // 65535 x 65535 pixels of three bytes would be over 12 GB, while the file has 12 bytes after
    // its header.
    huge[12] = huge[13] = huge[14] = huge[15] = 0xff;
    huge.resize(30);
    picwrite_bytes big_in_range = huge;
    // 0x7fff is the largest value of a signed 16-bit width, so this size is within the field's
    // range and has to be refused for lack of data.
    big_in_range[13] = big_in_range[15] = 0x7f; // 32767 x 32767
    picwrite_bytes id_past_end = picwrite_tga(2, 2, {}, true);
    // 200 bytes are announced and 50 are there, so the file ends inside the identification field.
    id_past_end[0] = 200;
    id_past_end.resize(18 + 50);
    struct row {
        const char *what;
        picwrite_bytes file;
    } rows[] = {
        {"32-bit", picwrite_tga(2, 2, rgb, true, 32)},
        {"shorter than its header", picwrite_bytes(good.begin(), good.begin() + 17)},
        {"ends before the last pixel", picwrite_bytes(good.begin(), good.end() - 1)},
        {"identification field past the end", id_past_end},
        {"65535 x 65535 in 30 bytes", huge},
        {"32767 x 32767 in 30 bytes", big_in_range},
        {"zero width", picwrite_tga(0, 2, {}, true)},
        // Other types hold other data: colour-mapped, grey, run-length coded.
        {"type 0", with_type(good, 0)},
        {"type 1", with_type(good, 1)},
        {"type 3", with_type(good, 3)},
        {"type 10", with_type(good, 10)},
    };
    // Shows that the picture the cases are derived from does load.
    ASSERT_TRUE(read_picture(good, PICT_24BIT));
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(read_picture(r.file, PICT_24BIT));
    }
}

TEST(FrontEnd, OpenAndConvert)
{
    temp_dir dir;
    const picwrite_image img = random_image(12, 3, 256, 3);
    write_file(dir / "p.lbm", picwrite_write(img, {.compress = true}));
    // Five planes cannot become chunky pixels, so this file is refused for the chunky layout and
    // accepted for the planar one.
    write_file(dir / "five.lbm", picwrite_write(tiny_image(12, 3, 32), {.planes = 5}));
    write_file(dir / "p.tga", picwrite_tga(1, 1, {1, 2, 3}, true));
    write_file(dir / "junk", picwrite_bytes(100, 0x42));

    EXPECT_FALSE(pic_open((dir / "missing").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_FALSE(pic_open((dir / "junk").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_FALSE(pic_open((dir / "p.tga").string().c_str(), PICT_8BIT_CHUNKY, 0)); // TGA only for 24-bit
    EXPECT_FALSE(pic_open((dir / "five.lbm").string().c_str(), PICT_8BIT_CHUNKY, 0));
    EXPECT_FALSE(pic_open((dir / "p.lbm").string().c_str(), PICT_8BIT_RLE, 0));
    EXPECT_FALSE(pic_open((dir / "p.lbm").string().c_str(), 99, 0));
    EXPECT_TRUE(pic_open_ptr((dir / "five.lbm").string().c_str(), PICT_PLANAR_INTERLEAVED, 0));

    pic_ptr tga = pic_open_ptr((dir / "p.tga").string().c_str(), PICT_24BIT, 0);
    ASSERT_TRUE(tga);
    EXPECT_EQ(bitmap_of(tga.get(), 3), (picwrite_bytes{1, 2, 3}));

    pic_ptr x = pic_open_ptr((dir / "p.lbm").string().c_str(), PICT_8BIT_CHUNKY_X, 0);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->Type, PICT_8BIT_CHUNKY_X);
    // At width 12 the first plane of a row has columns 0, 4 and 8, so its second byte is source
    // pixel 4.
    EXPECT_EQ(x->Bitmap[1], img.pixels[4]);

    pic_ptr rgb = pic_open_ptr((dir / "p.lbm").string().c_str(), PICT_24BIT, 0);
    ASSERT_TRUE(rgb);
    // 12 * 3 = 36 pixels, each looked up in the source's palette and compared one channel at a
    // time.
    for (int i = 0; i < 36; ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(rgb->Bitmap[3 * i + c], img.palette[3 * img.pixels[i] + c]);
    // 24-bit needs the palette.
    EXPECT_FALSE(pic_open((dir / "p.lbm").string().c_str(), PICT_24BIT, PIC_NO_PALETTE));

    // A native load converts nothing, and offers TGA whatever layout.
    pic_ptr planar = pic_ptr(pic_open_native((dir / "p.lbm").string().c_str(), 0));
    // The same file that loaded as chunky, four-plane and 24-bit above stays in bit planes when no
    // layout is asked for.
    ASSERT_TRUE(planar);
    EXPECT_EQ(planar->Type, PICT_PLANAR_INTERLEAVED);
    pic_ptr native_tga = pic_ptr(pic_open_native((dir / "p.tga").string().c_str(), 0));
    ASSERT_TRUE(native_tga);
    EXPECT_EQ(native_tga->Type, PICT_24BIT);
    EXPECT_FALSE(pic_open_native((dir / "junk").string().c_str(), 0));

    // Converting to the layout it has returns 0 and changes nothing.
    const picwrite_bytes before = bitmap_of(rgb.get(), 108);
    EXPECT_EQ(pic_convert(rgb.get(), PICT_24BIT), 0);
    EXPECT_EQ(bitmap_of(rgb.get(), 108), before);
    // 24-bit pixels have no palette to index, so there is no way back to chunky or planar by
    // conversion alone.
    EXPECT_NE(pic_convert(rgb.get(), PICT_8BIT_CHUNKY), 0);
    EXPECT_NE(pic_convert(rgb.get(), PICT_PLANAR_INTERLEAVED), 0);

    pic_free(nullptr);
}

// PIC_NO_PALETTE leaves every chunky picture without its colour map, whatever
// the format: Colors is then the count of values a pixel may take.
TEST(FrontEnd, NoPaletteFlagDropsTheColourMapOfEveryFormat)
{
    picwrite_png_image grey, indexed;
    grey.w = indexed.w = 3;
    grey.h = indexed.h = 2;
    grey.color_type = 0;
    grey.samples = {0, 50, 100, 150, 200, 250};
    indexed.color_type = 3;
    indexed.depth = 4;
    indexed.samples = {0, 1, 2, 3, 4, 0};
    indexed.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    picwrite_bytes grey_tga = picwrite_tga_header({.type = 3, .w = 3, .h = 2, .bits = 8});
    picwrite_append(grey_tga, picwrite_bytes{0, 50, 100, 150, 200, 250});
    // The last column is the count without a colour map, which follows from the bits of a pixel: 1
    // << 4 = 16 for the 4-bit PNG although it has five entries, and 256 for the ILBM's eight
    // planes although it has 16.
    const struct {
        const char *name;
        picwrite_bytes file;
        int entries, colors_without;
    } cases[] = {
        {"grey PNG", picwrite_png(grey), 256, 256},
        {"indexed PNG", picwrite_png(indexed), 5, 16},
        {"grey TGA", grey_tga, 256, 256},
        {"ILBM", picwrite_write(tiny_image(4, 2, 16), {}), 16, 256},
    };
    for (const auto &c : cases) {
        // The order matters to the checks below: the first two are loaded without the flag and the
        // last two with it, native first in each pair, so i % 2 is the same kind of load without
        // the flag.
        pic_ptr loads[] = {pic_ptr(pic_read_memory_native(c.file.data(), c.file.size(), 0)),
                           pic_ptr(pic_read_any_memory(c.file.data(), c.file.size(), 0)),
                           pic_ptr(pic_read_memory_native(c.file.data(), c.file.size(), PIC_NO_PALETTE)),
                           pic_ptr(pic_read_any_memory(c.file.data(), c.file.size(), PIC_NO_PALETTE))};
        for (int i = 0; i < 4; ++i) {
            const bool flag = i >= 2;
            ASSERT_TRUE(loads[i]) << c.name << " " << i << ": " << pic_last_reason();
            EXPECT_EQ(loads[i]->Palette == nullptr, flag) << c.name << " " << i;
            EXPECT_EQ(loads[i]->PaletteEntries, flag ? 0 : c.entries) << c.name << " " << i;
            EXPECT_EQ(loads[i]->Colors, flag ? c.colors_without : c.entries) << c.name << " " << i;
            // The pixels are the same with the flag or without it.
            EXPECT_EQ(bitmap_of(loads[i].get(), 6), bitmap_of(loads[i % 2].get(), 6)) << c.name << " " << i;
        }
    }
    // pic_open of a chunky PNG drops it too.
    pic_ptr strict = read_picture(picwrite_png(grey), PICT_8BIT_CHUNKY, PIC_NO_PALETTE);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->Palette, nullptr);
    EXPECT_EQ(strict->Colors, 256);
}

TEST(FrontEnd, StreamStaysOpenAtTheEndOfTheForm)
{
    const picwrite_bytes file = picwrite_write(tiny_image(4, 4, 4), {});
    picwrite_bytes with_tail = file;
    // The extra bytes lie outside the form's length, so the reader must neither consume them nor
    // refuse the file because of them.
    picwrite_append(with_tail, {'t', 'a', 'i', 'l'});
    const stream_ptr f = temp_stream(with_tail);
    pic_ptr pic(pic_read(f.get(), PICT_8BIT_CHUNKY, 0));
    ASSERT_TRUE(pic);
    // Reading stops exactly behind the form, so a caller can go on with whatever follows in the
    // same stream.
    EXPECT_EQ(std::ftell(f.get()), (long)file.size());
}

TEST(Convert, ChunkyRowsToPlanesAndBack)
{
    // Every width up to three columns past a word, each plane bit where
    // ILBM puts it, and the planar reader giving the row back.
    std::mt19937 rng(99);
    for (int w = 1; w <= 40; ++w) {
        std::vector<uint8_t> px((size_t)w);
        for (auto &v : px)
            v = (uint8_t)rng();
        // Bytes in one plane's row, rounded up to a 16-bit word: 2 for widths 1 to 16, 4 up to 32,
        // and 6 for the rest.
        const size_t plane_row = (((size_t)w + 15) >> 4) * 2;
        // The buffer starts as alternating bits instead of zeros, so padding that the function
        // failed to clear would show up as ones.
        std::vector<uint8_t> planes(8 * plane_row, 0xaa);
        pic_chunky_row_to_planes(px.data(), w, planes.data());
        for (int p = 0; p < 8; ++p)
            for (size_t x = 0; x < 8 * plane_row; ++x) {
                // The leftmost column is the top bit of its byte. The shift is done before the
                // mask, so this is bit 7 - x % 8 of the byte.
                const int bit = planes[p * plane_row + x / 8] >> (7 - x % 8) & 1;
                // Columns from w to the end of the word must be 0, so the padding is tested along
                // with the pixels.
                ASSERT_EQ(bit, x < (size_t)w ? px[x] >> p & 1 : 0) << "width " << w << " plane " << p << " x " << x;
            }
        // The record is a local variable, so only its bitmap is released at the end, and pic_free,
        // which takes a record from the heap, is not used.
        PICTURE pic = {};
        pic.Type = PICT_PLANAR_INTERLEAVED;
        pic.Depth = 8;
        pic.Width = (int16_t)w;
        pic.Height = 1;
        pic.Bitmap = static_cast<uint8_t *>(std::malloc(planes.size()));
        std::memcpy(pic.Bitmap, planes.data(), planes.size());
        ASSERT_EQ(pic_iplanar2chunky(&pic), 0);
        EXPECT_EQ(0, std::memcmp(pic.Bitmap, px.data(), (size_t)w)) << "width " << w;
        // The pointer is taken from the record again because the conversion may have put another
        // block there.
        std::free(pic.Bitmap);
    }
}
