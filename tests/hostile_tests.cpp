// gfxview under hostile conditions: whatever stops a conversion part way,
// the run fails with a message and OUT is the old file, or it succeeds and
// OUT is the new one; never a failure with OUT replaced.
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "synthetic.h"
#include "testutil.h"

namespace {

// Short of memory at every stage of convert --palette (the reading, the
// mapping, the encoding, the cost tally on its threads), plain and dithered,
// on one thread and several: each run is all old or all new.
TEST(HostileConvert, ShortOfMemoryFailsWithTheOldOutput)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "limits the address space with ulimit -v, which sanitizers' shadow memory exceeds";
#else
    temp_dir dir;
    const picwrite_image pal = random_image(16, 16, 256, 5);
    write_file(dir / "pal.lbm", picwrite_write(pal, {.compress = true}));
    const int w = 1024, h = 400;
    const std::vector<uint8_t> rgb = synth_photo_rgb(w, h, 8);
    write_file(dir / "in.png", picwrite_png_rgb(w, h, rgb.data()));
    const std::set<std::string> known = {"pal.lbm", "in.png", "out.png", "want.png"};
    int failed = 0, done = 0;
    for (const char *dither : {"none", "floyd-steinberg"})
        for (const char *threads : {"1", "4"}) {
            const std::vector<std::string> convert = {"convert", "--threads", threads, "--palette", "pal.lbm",
                                                      "--dither", dither, "in.png"};
            std::vector<std::string> free_run = {GFXVIEW_BIN};
            free_run.insert(free_run.end(), convert.begin(), convert.end());
            free_run.push_back("want.png");
            const run_result want = run_program(free_run, dir.path);
            ASSERT_EQ(want.status, 0) << want.err;
            const picwrite_bytes want_png = read_file(dir / "want.png");
            for (const int kib : {30000, 45000, 60000, 75000, 90000, 110000, 140000, 180000, 240000, 320000}) {
                SCOPED_TRACE(std::string(dither) + " on " + threads + " threads, ulimit -v " + std::to_string(kib));
                write_text(dir / "out.png", "old");
                std::string line = "ulimit -v " + std::to_string(kib) + "; exec " GFXVIEW_BIN;
                for (const std::string &a : convert)
                    line += " " + a;
                const run_result r = run_program({"/bin/sh", "-c", line + " out.png"}, dir.path);
                ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
                const picwrite_bytes got = read_file(dir / "out.png");
                if (r.status == 0) {
                    ++done;
                    EXPECT_TRUE(got == want_png);
                    EXPECT_EQ(r.out.substr(0, r.out.find(':')), "out.png");
                } else {
                    ++failed;
                    EXPECT_TRUE(std::regex_match(r.err, std::regex("gfxview: [^\n]+\n"))) << r.err;
                    EXPECT_EQ(std::string(got.begin(), got.end()), "old");
                    EXPECT_EQ(r.out, "");
                }
                for (const auto &e : fs::directory_iterator(dir.path))
                    EXPECT_TRUE(known.count(e.path().filename().string())) << e.path() << " left";
            }
        }
    // The limits reach both outcomes.
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 0);
#endif
}

// A chunk whose length claims 2 GiB in a file of a few bytes, before the
// image data, as the image data, after it: the reading fails as the data
// ends, with no block the size of the claim (under a limit on the address
// space of a few hundred MiB such a block fails as out of memory).
TEST(HostileInput, ChunkLengthsThatLieCostNoMoreThanTheFile)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "limits the address space with ulimit -v, which sanitizers' shadow memory exceeds";
#else
    temp_dir dir;
    const picwrite_image pal = random_image(16, 16, 256, 5);
    write_file(dir / "pal.lbm", picwrite_write(pal, {.compress = true}));
    const std::vector<uint8_t> rgb = synth_photo_rgb(64, 48, 2);
    const picwrite_bytes png = picwrite_png_rgb(64, 48, rgb.data());
    const auto lie = [](picwrite_bytes file, const char *type, const uint8_t *body, size_t n) {
        const uint32_t claim = 0x7ffffff0;
        const uint8_t len[4] = {(uint8_t)(claim >> 24), (uint8_t)(claim >> 16), (uint8_t)(claim >> 8), (uint8_t)claim};
        file.insert(file.end(), len, len + 4);
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), body, body + n);
        return file;
    };
    const picwrite_bytes head(png.begin(), png.begin() + 33); // the signature and IHDR
    const uint8_t zlib_start[] = {0x78, 0x9c, 0x63, 0x60};
    const struct {
        const char *name;
        picwrite_bytes file;
    } cases[] = {
        {"a text before the image", lie(head, "tEXt", zlib_start, 3)},
        {"the image data", lie(head, "IDAT", zlib_start, sizeof zlib_start)},
        {"a text after the image", lie(picwrite_bytes(png.begin(), png.end() - 12), "tEXt", zlib_start, 3)},
    };
    for (const auto &c : cases)
        for (const char *palette : {"", " --palette pal.lbm"}) {
            SCOPED_TRACE(std::string(c.name) + palette);
            write_file(dir / "in.png", c.file);
            const run_result r = run_program(
                {"/bin/sh", "-c", std::string("ulimit -v 300000; exec " GFXVIEW_BIN " convert --threads 1") + palette +
                                      " in.png out.png"},
                dir.path);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(std::regex_match(r.err, std::regex("gfxview: `in.png': PNG data ends inside [^\n]+\n"))) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out.png"));
        }
#endif
}

// Whether the band reader reads the whole of `file` (from memory, or from a
// stream), and whether a failure says why.
struct band_reading {
    bool whole = false, said_why = true;
};
band_reading read_to_the_end(const picwrite_bytes &file, bool from_stream)
{
    band_reading out;
    stream_ptr f = from_stream ? temp_stream(file) : nullptr;
    pic_source src{};
    src.kind = from_stream ? PIC_SOURCE_STREAM : PIC_SOURCE_MEMORY;
    src.stream = f.get();
    src.data = file.data();
    src.size = file.size();
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    o.flags = PIC_KEEP_ALPHA;
    pic_reader *r = pic_reader_new(&src, &o, nullptr);
    int status = -1;
    if (r) {
        pic_band b;
        while ((status = pic_reader_next(r, &b)) == 1) {
        }
        pic_reader_free(r);
    }
    out.whole = status == 0;
    out.said_why = out.whole || (pic_last_error() != PIC_ERR_NONE && *pic_last_reason());
    return out;
}

// Small PNGs of every kind of pixel, cut at every byte and with a bit
// flipped at every byte but in an ancillary chunk: each is refused, by the band reader from memory
// and from a stream and by the loading call, with a reason; the whole file
// reads.
TEST(HostileInput, EveryCutAndEveryFlippedBitOfASmallPngIsRefused)
{
    const auto png_of = [](int colour_type, int depth, bool interlace, bool trns) {
        picwrite_png_image img;
        img.w = 13, img.h = 11, img.color_type = colour_type, img.depth = depth, img.interlace = interlace;
        const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
        for (int i = 0; i < img.w * img.h * channels; ++i)
            img.samples.push_back((uint16_t)(synth_hash3((uint32_t)i, 3, 9) % (1u << depth)));
        if (colour_type == 3)
            for (int i = 0; i < 3 << depth; ++i)
                img.palette.push_back((uint8_t)(i * 7));
        if (trns)
            img.alpha = {0, 120};
        return picwrite_png(img);
    };
    const struct {
        const char *name;
        picwrite_bytes file;
    } cases[] = {
        {"RGB", png_of(2, 8, false, false)},
        {"RGBA 16-bit", png_of(6, 16, false, false)},
        {"indexed 2-bit with tRNS", png_of(3, 2, false, true)},
        {"grey 16-bit interlaced", png_of(0, 16, true, false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        for (const bool from_stream : {false, true})
            ASSERT_TRUE(read_to_the_end(c.file, from_stream).whole) << pic_last_reason();
        std::vector<picwrite_bytes> bad;
        for (size_t n = 0; n < c.file.size(); ++n)
            bad.emplace_back(c.file.begin(), c.file.begin() + (long)n);
        // Past an ancillary chunk's length (its type, data and CRC), a flip
        // may only drop the chunk, as a damaged ancillary chunk is dropped.
        std::vector<bool> dropped(c.file.size(), false);
        for (size_t at = 8; at + 12 <= c.file.size();) {
            const size_t len = (size_t)c.file[at] << 24 | (size_t)c.file[at + 1] << 16 | (size_t)c.file[at + 2] << 8 |
                               c.file[at + 3];
            if (c.file[at + 4] & 0x20)
                std::fill(dropped.begin() + (long)at + 4, dropped.begin() + (long)(at + 12 + len), true);
            at += 12 + len;
        }
        for (size_t i = 0; i < c.file.size(); ++i)
            for (const uint8_t bit : {0x01, 0x80}) {
                if (dropped[i])
                    continue;
                bad.push_back(c.file);
                bad.back()[i] ^= bit;
            }
        size_t read = 0;
        for (const picwrite_bytes &file : bad) {
            for (const bool from_stream : {false, true}) {
                const band_reading r = read_to_the_end(file, from_stream);
                read += r.whole;
                EXPECT_TRUE(r.said_why);
            }
            pic_source src{};
            src.kind = PIC_SOURCE_MEMORY;
            src.data = file.data();
            src.size = file.size();
            pic_ptr whole(pic_load(&src, nullptr));
            read += whole != nullptr;
        }
        EXPECT_EQ(read, 0u);
    }
}

} // namespace
