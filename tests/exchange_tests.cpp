// PNM and QOI read against independent readers and the reference decoder,
// their faults refused; TGA, BMP and QOI written and read back exactly by
// Pillow and the reference decoder.
#include <gtest/gtest.h>
#include <map>

#include "testutil.h"

// The reference QOI codec under the tests' own names (the library holds
// its decoder under its own).
#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
// The macros stand before the include because the preprocessor then renames both the declarations
// and the definitions in the header. Moved below it, the tests would define qoi_encode and
// qoi_decode themselves.
#define qoi_encode test_qoi_encode
#define qoi_decode test_qoi_decode
#include <qoi.h>

namespace {

// Our colours and opacity of a file, through the lenient entry point.
struct decoded {
    // These values stay when the read fails, so a caller's checks then see a 0 x 0 picture of type
    // -1.
    int w = 0, h = 0, type = -1;
    // Rows follow each other without padding: rgb holds 3 bytes a pixel and alpha one, so pixel i
    // is at rgb[3 * i] and alpha[i].
    picwrite_bytes rgb, alpha; // alpha empty when opaque
};

// Reads the file, notes its type and opacity, then converts it to 24 bits so that the tests
// compare plain RGB whatever the file held. The checks are EXPECT and not ASSERT because gtest's
// ASSERT macros return without a value, which a function returning a struct cannot do.
decoded ours(const picwrite_bytes &file)
{
    decoded d;
    pic_ptr pic(pic_read_any_memory(file.data(), file.size(), PIC_KEEP_ALPHA));
    EXPECT_TRUE(pic) << pic_last_reason();
    if (!pic)
        return d;
    // Taken before pic_convert, as the tests want the type the reader chose and not the 24-bit one
    // that the comparison needs.
    d.type = pic->Type;
    if (pic->Alpha)
        d.alpha.assign(pic->Alpha, pic->Alpha + (size_t)pic->Width * pic->Height);
    EXPECT_EQ(pic_convert(pic.get(), PICT_24BIT), 0);
    d.w = pic->Width;
    d.h = pic->Height;
    d.rgb.assign(pic->Bitmap, pic->Bitmap + (size_t)d.w * d.h * 3);
    // The call that reads the size alone must agree with the full read, so each file passed
    // through here tests both.
    int32_t w = 0, h = 0;
    EXPECT_EQ(pic_read_size_memory(file.data(), file.size(), &w, &h), 0);
    EXPECT_EQ(w, d.w);
    EXPECT_EQ(h, d.h);
    return d;
}

// A linear congruential generator: unsigned arithmetic wraps, so a seed gives the same bytes on
// each run, and a test may call it again instead of keeping a copy. Bits 16 to 23 are taken
// because the low bits of such a generator repeat after short periods. From seed 0 the states are
// 12345 and 3554416254, which give the bytes 0 and 220.
picwrite_bytes noise(size_t n, unsigned seed)
{
    picwrite_bytes b(n);
    for (auto &v : b) {
        seed = seed * 1103515245u + 12345u;
        v = (uint8_t)(seed >> 16);
    }
    return b;
}

// True when ImageMagick, netpbm and a Python that can import Pillow are there. The path is set
// before the import is tried, so *python means something to the caller only after a true result.
bool have_tools(std::string *python)
{
    if (!fs::exists("/usr/bin/convert") || find_program("pamtopnm").empty() || !fs::exists("/usr/bin/python3"))
        return false;
    *python = "/usr/bin/python3";
    return run_program({*python, "-c", "import PIL"}, ".").status == 0;
}

} // namespace

// Each row's shell command makes one file out of src.ppm; our pixels must then equal netpbm's, and
// those of ImageMagick and Pillow where the row and the sample depth allow it. Files with alpha
// have their opacity compared too.
TEST(PnmRead, EveryFormAsIndependentReadersReadIt)
{
#ifdef _WIN32
    // The skip returns from the test, so what follows does not run on Windows but still has to
    // compile there.
    GTEST_SKIP() << "the reference readers run through sh";
#endif
    std::string python;
    if (!have_tools(&python))
        GTEST_SKIP() << "ImageMagick, netpbm and Pillow are needed (apt-get install imagemagick netpbm python3-pil)";
    temp_dir dir;
    // A width of 29 is no multiple of 8, so a raw PBM row ends in a partly used byte (3 * 8 + 5
    // bits). The raster is 29 * 13 * 3 = 1131 bytes; the comments.ppm row below repeats both the
    // size and that count, so they change together.
    ppm_image src{29, 13, {}};
    // Red and green are ramps that stay below 256 (28 * 9 = 252, 12 * 19 = 228). Blue wraps: at x
    // = 28, y = 3 the exclusive or is 31, and 341 is stored as 85.
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x)
            src.rgb.insert(src.rgb.end(), {(uint8_t)(x * 9), (uint8_t)(y * 19), (uint8_t)((x ^ y) * 11)});
    write_file(dir / "src.ppm", ppm_bytes(src));
    // Each file, and whether ImageMagick (1) and Pillow (2) show it.
    const struct {
        // The name is more than a label: the loop looks for \"16\" and \"alpha\" in it to choose
        // its comparisons. The command has to create a file of just this name in the temporary
        // directory.
        const char *name, *command;
        // A row that leaves readers out is held to both programs. The value 0 leaves netpbm alone,
        // whose comparison no row can turn off.
        int type, readers = 3;
    } files[] = {
        {"raw.ppm", "cp src.ppm raw.ppm", PICT_24BIT},
        {"plain.ppm", "pnmtoplainpnm src.ppm > plain.ppm", PICT_24BIT},
        {"raw.pgm", "ppmtopgm src.ppm > raw.pgm", PICT_8BIT_CHUNKY},
        {"plain.pgm", "ppmtopgm src.ppm | pnmtoplainpnm > plain.pgm", PICT_8BIT_CHUNKY},
        {"raw.pbm", "ppmtopgm src.ppm | pgmtopbm > raw.pbm", PICT_8BIT_CHUNKY},
        {"plain.pbm", "ppmtopgm src.ppm | pgmtopbm | pnmtoplainpnm > plain.pbm", PICT_8BIT_CHUNKY},
        // Samples of other depths, scaled to 8 bits with rounding.
        {"16.ppm", "pamdepth 65535 src.ppm > 16.ppm", PICT_24BIT},
        {"100.pgm", "ppmtopgm src.ppm | pamdepth 100 > 100.pgm", PICT_8BIT_CHUNKY},
        {"im-16.pgm", "convert src.ppm -colorspace Gray -depth 16 im-16.pgm", PICT_8BIT_CHUNKY},
        {"im-plain.ppm", "convert src.ppm -compress none im-plain.ppm", PICT_24BIT},
        // PAM: colour, grey, with alpha, black and white.
        {"rgb.pam", "pamtopam < src.ppm > rgb.pam", PICT_24BIT, 1},
        {"grey.pam", "ppmtopgm src.ppm | pamtopam > grey.pam", PICT_8BIT_CHUNKY, 1},
        {"bw.pam", "ppmtopgm src.ppm | pgmtopbm | pamtopam > bw.pam", PICT_8BIT_CHUNKY, 1},
        {"im-alpha.pam", "convert src.ppm -alpha set -channel A -fx 'i/w' im-alpha.pam", PICT_24BIT, 1},
        {"im-grey-alpha.pam", "convert src.ppm -colorspace Gray -alpha set -channel A -fx 'j/h' im-grey-alpha.pam",
         PICT_8BIT_CHUNKY, 1},
        // Black and white with alpha: the alpha of maxval 1 scaled as any other.
        {"bw-alpha.pam",
         "ppmtopgm src.ppm | pgmtopbm > b.pbm && pamflip -lr b.pbm > a.pbm && "
         "pamstack -tupletype=BLACKANDWHITE_ALPHA b.pbm a.pbm > bw-alpha.pam",
         PICT_8BIT_CHUNKY, 1},
        // Comments right after the magic and ending the header, as netpbm reads them.
        {"comments.ppm", "(printf 'P6#a\\n29 13 255#b\\n'; tail -c 1131 src.ppm) > comments.ppm", PICT_24BIT, 0},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        // The directory is the working directory of the shell, so the commands can use bare file
        // names. A failed ASSERT here ends the whole test, not just this row.
        const run_result r = run_program({"/bin/sh", "-c", f.command}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const decoded mine = ours(read_file(dir / f.name));
        EXPECT_EQ(mine.type, f.type);
        // The height needs no check of its own: the rgb vectors compared below must have equal
        // lengths, so with the width settled a wrong height shows there.
        EXPECT_EQ(mine.w, src.w);
        // netpbm's own reading, at 8 bits, rounded as ours is.
        const run_result n =
            run_program({"/bin/sh", "-c", std::string("pamtopnm < ") + f.name + " | pamdepth 255 | ppmtoppm"}, dir.path);
        ASSERT_EQ(n.status, 0) << n.err;
        // pamdepth has brought the samples to 0 to 255, and ppmtoppm writes three samples a pixel
        // even for grey or black and white, which is the layout ours() returns.
        EXPECT_TRUE(parse_pnm(n.out).rgb == mine.rgb) << "netpbm";
        // ImageMagick and Pillow scale deeper samples each their own way;
        // they are held to 8-bit ones.
        const bool deep = std::string(f.name).find("16") != std::string::npos || std::string(f.name) == "100.pgm";
        if ((f.readers & 1) && !deep) {
            // The alpha is switched off so that the colours come out as stored, not blended; the
            // opacity is compared separately below.
            const run_result m = run_program({"/usr/bin/convert", f.name, "-alpha", "off", "-depth", "8", "ppm:-"}, dir.path);
            EXPECT_TRUE(parse_pnm(m.out).rgb == mine.rgb) << "ImageMagick";
        }
        if ((f.readers & 2) && !deep) {
            const run_result p = run_program(
                {python, "-c",
                 "import sys; from PIL import Image; sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())",
                 f.name},
                dir.path);
            ASSERT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(picwrite_bytes(p.out.begin(), p.out.end()) == mine.rgb) << "Pillow";
        }
        if (std::string(f.name).find("alpha") != std::string::npos) {
            const run_result a =
                run_program({"/usr/bin/convert", f.name, "-alpha", "extract", "-depth", "8", "pgm:-"}, dir.path);
            const ppm_image want = parse_pnm(a.out);
            // parse_pnm gives three samples a pixel for a grey file as well, hence the division
            // here and the step of 3 below. Checking the size first also catches a file read as
            // opaque, whose empty alpha would pass the loop untested.
            ASSERT_EQ(mine.alpha.size(), want.rgb.size() / 3);
            for (size_t i = 0; i < mine.alpha.size(); ++i)
                ASSERT_EQ(mine.alpha[i], want.rgb[3 * i]) << "alpha of pixel " << i;
        }
    }
}

// The reference encoder writes and our reader reads, so a misreading shared by our own writer and
// reader cannot hide. The picture has three bands of 7 rows: runs, noise, and small steps.
TEST(Qoi, ReadsWhatTheReferenceEncoderWrites)
{
    for (int channels : {3, 4}) {
        // Noise, runs and a smooth part: every kind of code.
        const int w = 37, h = 21;
        // The whole picture starts as noise; the next two loops overwrite the first and last 7
        // rows, leaving rows 7 to 13.
        picwrite_bytes px = noise((size_t)w * h * channels, (unsigned)channels);
        // i / channels is the pixel's number, so 40 pixels in a row share one value in all
        // channels: pixels 0 to 39 are 0, 40 to 79 are 1, up to 6 at pixel 258. Each stretch fits
        // in one QOI run, which holds at most 62.
        for (size_t i = 0; i < (size_t)w * 7 * channels; ++i)
            px[i] = (uint8_t)(i / channels / 40);
        // Pixel 518, the first of row 14, is (0, 3, 6) and the next (1, 4, 7). Neighbours differ
        // by 1, or by -6 where the count of 7 starts over, which in the 3-channel file lies within
        // QOI's short difference codes. The colours also recur, which gives its index of seen
        // colours something to find.
        for (size_t i = (size_t)w * 14 * channels; i < px.size(); ++i)
            px[i] = (uint8_t)(i / channels % 7 + (i % channels) * 3);
        // The last field is the colour space, 0 meaning sRGB with linear alpha.
        const qoi_desc desc{(unsigned)w, (unsigned)h, (unsigned char)channels, 0};
        int len = 0;
        // The encoder returns a block from malloc that the caller owns and stores its length in
        // len; the bytes are copied into file before the block is freed.
        uint8_t *enc = static_cast<uint8_t *>(test_qoi_encode(px.data(), &desc, &len));
        ASSERT_TRUE(enc);
        const picwrite_bytes file(enc, enc + len);
        std::free(enc);
        const decoded mine = ours(file);
        EXPECT_EQ(mine.type, PICT_24BIT);
        // An ASSERT, because the loop below indexes mine.rgb by the source's size.
        ASSERT_EQ(mine.rgb.size(), (size_t)w * h * 3);
        for (size_t i = 0; i < (size_t)w * h; ++i) {
            ASSERT_TRUE(std::equal(&px[i * channels], &px[i * channels] + 3, &mine.rgb[3 * i])) << "pixel " << i;
            if (channels == 4) {
                ASSERT_EQ(mine.alpha[i], px[i * 4 + 3]) << "pixel " << i;
            }
        }
        // A file of 3 channels must come back with no alpha plane at all, not with one full of
        // 255.
        if (channels == 3) {
            EXPECT_TRUE(mine.alpha.empty());
        }
    }
}

// Each row must fail to load and leave a reason that names its own fault, so a file refused on
// other grounds fails the test as well.
TEST(ExchangeFormats, HostileFilesFail)
{
    // A complete but tiny QOI file: the 14-byte header, one code and the 8-byte end mark, 23 bytes
    // in all. The code 0xfd is a run of 62 pixels, while the header claims 30000 * 30000 = 900
    // million.
    picwrite_bytes qoi_head = {'q', 'o', 'i', 'f'};
    picwrite_be32(qoi_head, 30000);
    picwrite_be32(qoi_head, 30000);
    qoi_head.insert(qoi_head.end(), {3, 0, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1});
    // Width and height are big-endian at bytes 4 to 11, with the channel count at 12. Changing
    // their low bytes turns 30000 (0x7530) into 29954 (0x7502), still far more than the file
    // holds, so this row also expects the channel count to be reported ahead of the size.
    picwrite_bytes qoi_channels = qoi_head;
    qoi_channels[7] = 2, qoi_channels[11] = 2, qoi_channels[12] = 5;
    picwrite_bytes qoi_wide = qoi_head;
    // Byte 5 counts 65536s, so the width becomes 65536 + 30000 = 95536, above the limit of 32767.
    qoi_wide[5] = 1; // 2^16 + ... wide
    const struct {
        const char *what;
        // A literal given here is copied up to its first zero byte, as std::string reads a C
        // string. A row that needs zeros in its data has to be built from a range of bytes, as the
        // qoi_head ones are.
        std::string file;
        // A part of the message is enough: the test searches for it, so the rows can leave out
        // what follows, such as the size of the file.
        const char *reason;
    } rows[] = {
        {"PPM cut in its raster", "P6 2 2 255\n\1\2\3\4\5\6\7", "PNM data ends before its last row"},
        {"PPM cut in its header", "P6 2 2", "PNM data ends inside its header"},
        {"PGM of maxval 0", "P5 1 1 0\n\0", "PNM whose largest sample is 0"},
        {"PGM sample above maxval", "P2 2 1 10\n3 11\n", "PNM sample 11 above its largest, 10"},
        {"plain PGM cut", "P2 2 1 10\n3", "PNM data ends before its last row"},
        {"plain PPM of a letter", "P3 1 1 255\n1 x 3\n", "PNM sample that is not a number"},
        {"PBM of 30000 x 30000", "P4 30000 30000\n\xff", "PNM of 30000x30000 pixels in a file of"},
        {"PGM of 40000 columns", "P5 40000 1 255\n", "at most 32767 a side"},
        {"PGM without a height", "P5 4 x", "PNM header without its height"},
        {"PAM of depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n\1\2\3\4\5", "PAM of depth 5"},
        {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n\1", "PNM header without its MAXVAL"},
        {"PAM of an unknown line", "P7\nWIDTH 1\nFOO 3\nENDHDR\n", "PAM header with an unknown line `FOO'"},
        {"PAM cut in its header", "P7\nWIDTH 1\n", "PAM data ends inside its header"},
        {"QOI cut in its header", "qoif\0\0\0\1", "QOI data ends inside its header"},
        {"QOI of 30000 x 30000", std::string(qoi_head.begin(), qoi_head.end()), "QOI of 30000x30000 pixels in a file of"},
        {"QOI of 5 channels", std::string(qoi_channels.begin(), qoi_channels.end()), "QOI of 5 channels"},
        {"QOI too wide", std::string(qoi_wide.begin(), qoi_wide.end()), "at most 32767 a side"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const picwrite_bytes file(r.file.begin(), r.file.end());
        // The reason is read straight after this call, before another read can replace it.
        pic_ptr pic(pic_read_any_memory(file.data(), file.size(), 0));
        EXPECT_FALSE(pic);
        EXPECT_NE(std::string(pic_last_reason()).find(r.reason), std::string::npos) << pic_last_reason();
    }
}

// Odd files as the reference decoder reads them, by the loading call and
// by the band reader from a stream (read in pieces, its codes met across
// the pieces' ends): codes cut short (the last pixel repeats), a cut into
// the end mark, a 3-channel file whose codes change the opacity (its hash
// still counts it).
TEST(Qoi, OddFilesReadAsTheReferenceDecoderReadsThem)
{
    // At 4 bytes a pixel the picture is 1.8 million bytes, and noise hardly shrinks in QOI. The
    // file must stay well above 1000003 bytes, where one of the rows below cuts it.
    const int w = 1000, h = 450; // more than one piece of the reader's stream
    picwrite_bytes px = noise((size_t)w * h * 4, 11);
    // The first 100 rows hold stretches of 300 equal pixels. After the first pixel 299 repeat,
    // more than the 62 of one run code, so a run has to go on over several codes: 4 * 62 + 51.
    for (size_t i = 0; i < (size_t)w * 100 * 4; ++i)
        px[i] = (uint8_t)(i / 4 / 300 + (i % 4) * 40); // runs and short differences
    const picwrite_bytes four = picwrite_qoi(w, h, px.data(), 4);
    // Byte 12 of the header is the channel count. The codes behind it stay those of the 4-channel
    // file, so the header and the codes disagree on purpose.
    picwrite_bytes three_over_four = four;
    three_over_four[12] = 3;
    // The decoder takes the last 8 bytes as the end mark and starts no code in them. With a mark
    // added, the half that is kept is read up to its cut. In the rows cut without a new mark, the
    // last bytes of the codes fall into that place instead and the pixels they held are lost.
    picwrite_bytes cut(four.begin(), four.begin() + (long)four.size() / 2);
    cut.insert(cut.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    const struct {
        const char *name;
        picwrite_bytes bytes;
    } files[] = {
        {"whole", four},
        {"3 channels over 4-channel codes", three_over_four},
        {"codes cut short", cut},
        {"cut into the end mark", picwrite_bytes(four.begin(), four.end() - 5)},
        {"cut to a code's middle", picwrite_bytes(four.begin(), four.begin() + 1000003)},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        qoi_desc desc;
        // The final 4 asks for RGBA output whatever the header says, so the 3-channel file gives
        // four bytes a pixel too and the split below serves all rows.
        uint8_t *ref = static_cast<uint8_t *>(test_qoi_decode(f.bytes.data(), (int)f.bytes.size(), &desc, 4));
        ASSERT_TRUE(ref);
        picwrite_bytes want_rgb, want_alpha;
        // Splits the interleaved RGBA into the separate colour and opacity planes that our reader
        // gives.
        for (size_t i = 0; i < (size_t)w * h; ++i) {
            want_rgb.insert(want_rgb.end(), ref + 4 * i, ref + 4 * i + 3);
            want_alpha.push_back(ref[4 * i + 3]);
        }
        std::free(ref);
        const decoded mine = ours(f.bytes);
        EXPECT_TRUE(mine.rgb == want_rgb);
        // The header's channel count alone decides whether we return opacity, even when the codes
        // carry it.
        if (f.bytes[12] == 4) {
            EXPECT_TRUE(mine.alpha == want_alpha);
        } else {
            EXPECT_TRUE(mine.alpha.empty());
        }
        // The same bytes now go through the band reader. src holds a bare pointer to the stream,
        // so in has to live until pic_reader_free; it closes at the end of this round of the loop.
        stream_ptr in = temp_stream(f.bytes);
        pic_source src{};
        src.kind = PIC_SOURCE_STREAM;
        src.stream = in.get();
        pic_load_options o;
        // The defaults are filled in first, since setting them later would overwrite the choices
        // below. These ask for what ours() gets: the lenient rule, 24-bit colour and the alpha
        // kept.
        pic_load_defaults(&o);
        o.rule = PIC_RULE_LENIENT;
        o.layout = PICT_24BIT;
        o.flags = PIC_KEEP_ALPHA;
        pic_reader *r = pic_reader_new(&src, &o, nullptr);
        ASSERT_TRUE(r) << pic_last_reason();
        picwrite_bytes rgb, alpha;
        pic_band b;
        int status;
        // 1 means another band, 0 the end, and anything else a failure, which is why status
        // outlives the loop. Bands are copied before the next call and joined in the order they
        // arrive, so they must come from the top row down.
        while ((status = pic_reader_next(r, &b)) == 1) {
            rgb.insert(rgb.end(), b.rgb, b.rgb + 3 * (size_t)b.rows * b.width);
            if (b.alpha)
                alpha.insert(alpha.end(), b.alpha, b.alpha + (size_t)b.rows * b.width);
        }
        // The loop above has no ASSERT that could return early, so the reader is freed even when a
        // band fails.
        pic_reader_free(r);
        EXPECT_EQ(status, 0) << pic_last_reason();
        EXPECT_TRUE(rgb == want_rgb);
        // A 3-channel file must have given a null alpha in its bands, as nothing else leaves the
        // joined plane empty.
        EXPECT_TRUE(f.bytes[12] == 4 ? alpha == want_alpha : alpha.empty());
    }
}

// The QOI part needs no outside program and stands before the skips, so it runs on Windows and
// without Pillow. TGA and BMP are then checked by Pillow.
TEST(ExchangeFormats, WrittenFilesReadBackExactly)
{
    // At 23 pixels a BMP row of indices grows from 23 to 24 bytes and one of colours from 69 to
    // 72, as rows end on a multiple of 4.
    const picwrite_image img = random_image(23, 9, 200, 5); // odd width: BMP rows padded
    const picwrite_bytes rgb = noise(23 * 9 * 3, 9);
    // The reference decoder: our QOI encoder's codes, every one of them.
    for (int channels : {3, 4}) {
        picwrite_bytes px = noise(23 * 9 * channels, 3);
        // Four rows are 92 equal pixels. The first is followed by 91 repeats, which is more than
        // one run code holds, so the encoder must split them: 62 + 29.
        std::fill(px.begin(), px.begin() + 23 * 4 * channels, 7); // a long run
        const picwrite_bytes file = picwrite_qoi(23, 9, px.data(), channels);
        qoi_desc desc;
        // Asking for as many channels as were written gives the layout of px, so the two can be
        // compared byte for byte.
        uint8_t *dec = static_cast<uint8_t *>(test_qoi_decode(file.data(), (int)file.size(), &desc, channels));
        ASSERT_TRUE(dec);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), dec));
        std::free(dec);
    }
#ifdef _WIN32
    GTEST_SKIP() << "Pillow runs on the host";
#endif
    if (!fs::exists("/usr/bin/python3") || run_program({"/usr/bin/python3", "-c", "import PIL"}, ".").status != 0)
        GTEST_SKIP() << "Pillow is not installed (apt-get install python3-pil)";
    temp_dir dir;
    // 200 is the number of palette entries, as in random_image above. At 3 bytes each that is the
    // 600 that both the script and the expected bytes use.
    write_file(dir / "mapped.tga", picwrite_tga_mapped(img.w, img.h, img.pixels.data(), img.palette.data(), 200));
    write_file(dir / "mapped.bmp", picwrite_bmp_mapped(img.w, img.h, img.pixels.data(), img.palette.data(), 200));
    write_file(dir / "rgb.bmp", picwrite_bmp_rgb(23, 9, rgb.data()));
    // Pillow's indices and palette, or colours, as bytes.
    const char *script = "import sys; from PIL import Image\n"
                         "im = Image.open(sys.argv[1]); out = sys.stdout.buffer\n"
                         "out.write(im.mode.encode() + b'\\n' + im.tobytes())\n"
                         "if im.mode == 'P': out.write(bytes(im.getpalette()[:600]))\n";
    for (const char *name : {"mapped.tga", "mapped.bmp", "rgb.bmp"}) {
        SCOPED_TRACE(name);
        const run_result r = run_program({"/usr/bin/python3", "-c", script, name}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // The script writes the mode's name, a newline, then raw bytes. The first newline ends the
        // name; later bytes of the same value belong to the pixels and are not searched for.
        const std::string mode = r.out.substr(0, r.out.find('\n'));
        const picwrite_bytes got(r.out.begin() + mode.size() + 1, r.out.end());
        if (std::string(name) == "rgb.bmp") {
            EXPECT_EQ(mode, "RGB");
            EXPECT_TRUE(got == rgb);
        } else {
            EXPECT_EQ(mode, "P");
            // Indices and palette are compared, not just the colours, so a writer that reordered
            // the entries would fail even if the picture looked the same.
            picwrite_bytes want = img.pixels;
            want.insert(want.end(), img.palette.begin(), img.palette.begin() + 600);
            EXPECT_TRUE(got == want);
        }
    }
}

// Runs the program itself: the ending of the output name picks the format, in capitals too, and
// ours() reads the result back.
TEST(ExchangeFormats, ConvertWritesThemByTheirEndings)
{
    temp_dir dir;
    const picwrite_image img = random_image(17, 6, 256, 2);
    write_file(dir / "in.lbm", picwrite_write(img, {}));
    // The expected colours of in.lbm: index v stands for the three palette bytes from 3 * v on.
    ppm_image colours{17, 6, {}};
    for (uint8_t v : img.pixels)
        colours.rgb.insert(colours.rgb.end(), img.palette.begin() + 3 * v, img.palette.begin() + 3 * v + 3);
    // A picture of at most 256 colours is indexed in TGA and BMP (an
    // indexed one keeps its indices); every ending reads back to the same
    // colours.
    write_file(dir / "noise.ppm", ppm_bytes({17, 6, noise(17 * 6 * 3, 4)}));
    // noise.ppm has 17 * 6 = 102 pixels and so at most 102 colours, which lets even noise be
    // indexed. The second input writes over the first one's outputs, so each file is read right
    // after it is made.
    for (const char *in : {"in.lbm", "noise.ppm"})
        for (const char *out : {"out.tga", "out.bmp", "out.qoi", "OUT.TGA"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            const run_result r = run_program({GFXVIEW_BIN, "convert", in, out}, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            const decoded d = ours(read_file(dir / out));
            EXPECT_EQ(d.type, std::string(out) != "out.qoi" ? PICT_8BIT_CHUNKY : PICT_24BIT);
            // Calling noise with the size and seed used for noise.ppm gives its pixels again.
            EXPECT_TRUE(d.rgb == (std::string(in) == "in.lbm" ? colours.rgb : noise(17 * 6 * 3, 4)));
        }
    // A transparent entry is clear in QOI.
    write_file(dir / "pal.lbm", picwrite_write(img, {}));
    picwrite_bytes rgba = noise(17 * 6 * 4, 8);
    // Pixels 0, 3, 6 and so on are fully clear and the others fully opaque; no alpha lies between,
    // so the result does not depend on a threshold.
    for (size_t i = 0; i < 17 * 6; ++i)
        rgba[4 * i + 3] = i % 3 ? 255 : 0;
    write_file(dir / "sprite.png", picwrite_png_rgba(17, 6, rgba.data()));
    const run_result r =
        run_program({GFXVIEW_BIN, "convert", "--palette", "pal.lbm", "--transparent", "0", "sprite.png", "s.qoi"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const decoded d = ours(read_file(dir / "s.qoi"));
    // An output without opacity would have an empty alpha, so the size is settled before the loop
    // indexes it.
    ASSERT_EQ(d.alpha.size(), 17u * 6);
    // Both ways are held: clear pixels must stay clear, and an opaque one must not come out clear
    // by taking the transparent entry 0.
    for (size_t i = 0; i < 17 * 6; ++i)
        EXPECT_EQ(d.alpha[i], i % 3 ? 255 : 0);
}

// Pillow and ImageMagick write the files, and our pixels are compared with what both read back.
// Where nothing was lost on the way they must also equal the source. Cut files come last.
TEST(WebpTiff, AsPillowAndImageMagickReadThem)
{
#ifdef _WIN32
    GTEST_SKIP() << "the reference readers run on the host";
#endif
    std::string python;
    if (!have_tools(&python))
        GTEST_SKIP() << "ImageMagick, netpbm and Pillow are needed (apt-get install imagemagick netpbm python3-pil)";
    temp_dir dir;
    // The width of 33 leaves one bit over in the last byte of a 1-bit row. The third sample is
    // taken modulo 251 because x * y reaches 640.
    ppm_image src{33, 21, {}};
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x)
            src.rgb.insert(src.rgb.end(), {(uint8_t)(x * 7), (uint8_t)(y * 12), (uint8_t)((x * y) % 251)});
    write_file(dir / "src.ppm", ppm_bytes(src));
    // Pillow's files, then ImageMagick's; alpha from a ramp.
    run_result r = run_program(
        {python, "-c",
         "from PIL import Image\n"
         "im = Image.open('src.ppm'); a = im.convert('RGBA'); a.putalpha(Image.linear_gradient('L').resize(im.size))\n"
         "im.save('pil-lossless.webp', lossless=True); im.save('pil-lossy.webp', quality=70)\n"
         "a.save('pil-alpha.webp', lossless=True)\n"
         "im.save('pil.tif'); im.save('pil-lzw.tif', compression='tiff_lzw'); im.save('pil-deflate.tif', "
         "compression='tiff_adobe_deflate')\n"
         "a.save('pil-alpha.tif'); im.convert('P').save('pil-p.tif'); im.convert('L').save('pil-l.tif')\n"
         "im.convert('1').save('pil-1.tif'); im.save('pil-jpeg.tif', compression='jpeg')\n"},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *c : {"convert src.ppm -define webp:lossless=true im-lossless.webp",
                          "convert src.ppm -depth 16 im-16.tif",
                          "convert src.ppm -orient bottomright im-turned.tif", "convert src.ppm -endian MSB im-mm.tif"}) {
        r = run_program({"/bin/sh", "-c", c}, dir.path);
        ASSERT_EQ(r.status, 0) << c << ": " << r.err;
    }
    for (const char *name : {"pil-lossless.webp", "pil-lossy.webp", "pil-alpha.webp", "im-lossless.webp", "pil.tif",
                             "pil-lzw.tif", "pil-deflate.tif", "pil-alpha.tif", "pil-p.tif", "pil-l.tif", "pil-1.tif",
                             "pil-jpeg.tif", "im-16.tif", "im-turned.tif", "im-mm.tif"}) {
        SCOPED_TRACE(name);
        const picwrite_bytes file = read_file(dir / name);
        // Tells a build without the decoder, which skips, from a real failure: a read that fails
        // for another reason goes on to ours(), which reports it. The skip ends the whole test,
        // not just this file.
        pic_ptr probe(pic_read_any_memory(file.data(), file.size(), 0));
        if (!probe && std::string(pic_last_reason()).find("not built into this program") != std::string::npos)
            GTEST_SKIP() << pic_last_reason();
        const decoded mine = ours(file);
        // Grey, palette and 1-bit TIFFs are expected as 24-bit too, unlike the PNM files, which
        // keep grey as 8-bit.
        EXPECT_EQ(mine.type, PICT_24BIT);
        // Pillow's colours and opacity, as bytes.
        const run_result p = run_program(
            {python, "-c",
             "import sys; from PIL import Image\n"
             "im = Image.open(sys.argv[1]); im.load()\n"
             "a = im.convert('RGBA') if 'A' in im.mode else None\n"
             "out = sys.stdout.buffer; out.write(im.convert('RGB').tobytes())\n"
             "if a: out.write(a.getchannel('A').tobytes())\n",
             name},
            dir.path);
        ASSERT_EQ(p.status, 0) << p.err;
        const picwrite_bytes pil(p.out.begin(), p.out.end());
        // Pillow's output is 3 * n bytes of colour, followed by n of alpha when the mode has one,
        // so a length of 4 * n tells that opacity is there to compare.
        const size_t n = (size_t)mine.w * mine.h;
        if (std::string(name) != "im-turned.tif") { // Pillow does not turn by the orientation
            ASSERT_GE(pil.size(), 3 * n);
            EXPECT_TRUE(std::equal(mine.rgb.begin(), mine.rgb.end(), pil.begin())) << "Pillow's colours";
            if (pil.size() == 4 * n) {
                EXPECT_TRUE(std::equal(mine.alpha.begin(), mine.alpha.end(), pil.begin() + 3 * n)) << "Pillow's alpha";
            }
        }
        // -auto-orient applies the orientation tag, so this is the comparison that holds
        // im-turned.tif to being turned.
        const run_result m =
            run_program({"/usr/bin/convert", name, "-auto-orient", "-alpha", "off", "-depth", "8", "ppm:-"}, dir.path);
        ASSERT_EQ(m.status, 0) << m.err;
        // ImageMagick scales a TIFF colour map's 16-bit entries its own way.
        if (std::string(name) != "pil-p.tif") {
            EXPECT_TRUE(parse_pnm(m.out).rgb == mine.rgb) << "ImageMagick's colours";
        }
        // Leaves out the files whose pixels differ from the source by nature: lossy compression,
        // reduction to a palette, grey or 1 bit, and the turned one. The dot in \"-l.\" matters,
        // as without it pil-lzw.tif and pil-lossless.webp would match and go unchecked.
        if (std::string(name).find("lossy") == std::string::npos && std::string(name).find("jpeg") == std::string::npos &&
            std::string(name).find("-p.") == std::string::npos && std::string(name).find("-1.") == std::string::npos &&
            std::string(name).find("-l.") == std::string::npos && std::string(name) != "im-turned.tif") {
            EXPECT_TRUE(mine.rgb == src.rgb) << "the source";
        }
    }
    // Cut files are refused with a reason; so is a TIFF of its header alone.
    write_file(dir / "header.tif", {'M', 'M', 0, '*', 0, 0, 0, 8});
    for (const char *name : {"pil-lossless.webp", "pil-deflate.tif", "header.tif"}) {
        picwrite_bytes cut = read_file(dir / name);
        // header.tif is already just the 8 bytes of a TIFF header, whose directory offset of 8
        // points at the end of the file, so it is read whole.
        if (std::string(name) != "header.tif")
            cut.resize(cut.size() / 2);
        pic_ptr pic(pic_read_any_memory(cut.data(), cut.size(), 0));
        EXPECT_FALSE(pic) << name;
        // The reason has to name the format, which the file's name tells here.
        EXPECT_NE(std::string(pic_last_reason()).find(std::string(name).find("webp") != std::string::npos ? "WebP" : "TIFF"),
                  std::string::npos)
            << pic_last_reason();
        EXPECT_EQ(std::string(pic_last_reason()).find("no reason"), std::string::npos) << pic_last_reason();
    }
}

// Two small files as Pillow wrote them, decoded on every platform the same:
// a lossless WebP with alpha and a baseline TIFF.
TEST(WebpTiff, SmallFilesDecodeExactly)
{
    static const char webp[] =
        "\x52\x49\x46\x46\x4c\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c\x40\x00\x00\x00\x2f\x02\x40\x00"
        "\x10\x2f\x40\x26\x6d\x53\x7a\xd6\xe2\xfc\xcb\x98\x0f\x32\x69\x9b\xd2\x6f\xfe\x05\x4d\x5a\x09\x35"
        "\x30\x0e\x2f\x51\xf4\xcf\x67\x53\xd8\xb6\x0d\x52\xda\xd7\x74\xfa\x02\x00\xf1\x9a\x7a\xef\xd6\xdb"
        "\x07\x08\x48\xc8\x94\x3c\xf2\x45\x44\xff\x23\x16";
    static const char tiff[] =
        "\x49\x49\x2a\x00\x08\x00\x00\x00\x0a\x00\x00\x01\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x01"
        "\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x02\x01\x03\x00\x03\x00\x00\x00\x86\x00\x00\x00\x03\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00\x11\x01"
        "\x04\x00\x01\x00\x00\x00\x8c\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00\x16\x01"
        "\x04\x00\x01\x00\x00\x00\x02\x00\x00\x00\x17\x01\x04\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x1c\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x08\x00\x08\x00\x08\x00\xff\x00\x00\x00"
        "\xff\x00\x00\x00\xff\x09\x09\x09";
    // The data contains zero bytes, so the length comes from sizeof, less the one that ends the
    // literal.
    const picwrite_bytes wfile(webp, webp + sizeof webp - 1), tfile(tiff, tiff + sizeof tiff - 1);
    pic_ptr probe(pic_read_any_memory(wfile.data(), wfile.size(), 0));
    if (!probe && std::string(pic_last_reason()).find("not built into this program") != std::string::npos)
        GTEST_SKIP() << pic_last_reason();
    const decoded w = ours(wfile);
    ASSERT_EQ(w.w, 3);
    ASSERT_EQ(w.h, 2);
    // The clear pixel's colour is the encoder's to drop.
    const uint8_t rgb[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}, {200, 100, 50}, {1, 2, 3}};
    const uint8_t alpha[6] = {255, 128, 0, 255, 255, 4};
    ASSERT_EQ(w.alpha.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(w.alpha[i], alpha[i]) << i;
        if (alpha[i] != 0) {
            EXPECT_TRUE(std::equal(rgb[i], rgb[i] + 3, &w.rgb[3 * i])) << i;
        }
    }
    const decoded t = ours(tfile);
    EXPECT_EQ(t.w, 2);
    // Comparing whole vectors settles the height as well: 12 bytes at 2 pixels a row are 2 rows.
    EXPECT_TRUE(t.rgb == picwrite_bytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}));
    EXPECT_TRUE(t.alpha.empty());
}
