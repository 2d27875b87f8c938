// The IFF reader against netpbm, an independent implementation: files that
// ppmtoilbm writes decode to its input pixels, and files of our writer decode
// to what ilbmtoppm makes of them.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// gtest builds a new fixture for each test, so each gets its own directory. A skip in SetUp keeps
// the test body from running, so the bodies can rely on both program paths being set.
class Netpbm : public ::testing::Test {
protected:
    void SetUp() override
    {
        to_ilbm = find_program("ppmtoilbm");
        to_ppm = find_program("ilbmtoppm");
        if (to_ilbm.empty() || to_ppm.empty())
            GTEST_SKIP() << "netpbm is not installed (apt-get install netpbm)";
    }
    std::string to_ilbm, to_ppm;
    temp_dir dir;
};

} // namespace

TEST_F(Netpbm, ReadsWhatPpmtoilbmWrites)
{
    for (bool compress : {true, false})
        for (int w : {1, 5, 16, 31, 100}) {
            SCOPED_TRACE(::testing::Message() << "w=" << w << " compress=" << compress);
            const picwrite_image img = random_image(w, 9, 200, (unsigned)w * 7 + compress);
            ppm_image src{w, 9, {}};
            // Pixel v takes palette bytes 3v to 3v + 2, so v = 4 copies bytes 12 to 14.
            for (uint8_t v : img.pixels)
                src.rgb.insert(src.rgb.end(), img.palette.begin() + 3 * v, img.palette.begin() + 3 * v + 3);
            write_file(dir / "in.ppm", ppm_bytes(src));
            // A 1 x 9 picture has at most 9 colours, which fit 4 planes. The conversion from
            // planes takes only 8, so the count is forced.
            std::vector<std::string> argv = {to_ilbm, "-fixplanes", "8"};
            if (!compress)
                argv.push_back("-nocompress");
            argv.push_back("in.ppm");
            const run_result r = run_program(argv, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            pic_ptr pic = read_picture(picwrite_bytes(r.out.begin(), r.out.end()), PICT_24BIT);
            ASSERT_TRUE(pic);
            ASSERT_EQ(pic->Width, w);
            ASSERT_EQ(pic->Height, 9);
            // Colours are compared, not indices, because ppmtoilbm builds its own colour map and
            // may order it differently.
            EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + src.rgb.size()), src.rgb);
        }
}

TEST_F(Netpbm, IlbmtoppmAgreesWithOurDecode)
{
    // netpbm reads odd-width PBM rows unpadded; compare even widths there.
    for (bool pbm : {false, true})
        for (bool compress : {false, true})
            for (int w : {2, 10, 16, 64, 130}) {
                SCOPED_TRACE(::testing::Message() << (pbm ? "PBM" : "ILBM") << " w=" << w << " compress=" << compress);
                const picwrite_image img = random_image(w, 6, 256, (unsigned)w + 3 * pbm + compress);
                const picwrite_bytes file = picwrite_write(img, {.pbm = pbm, .compress = compress});
                write_file(dir / "in.iff", file);
                const run_result r = run_program({to_ppm, "in.iff"}, dir.path);
                ASSERT_EQ(r.status, 0) << r.err;
                const ppm_image theirs = parse_pnm(r.out);
                pic_ptr ours = read_picture(file, PICT_24BIT);
                ASSERT_TRUE(ours);
                // Both sizes must match before the bitmaps are compared, since the number of bytes
                // read from our bitmap comes from their picture.
                ASSERT_EQ(ours->Width, theirs.w);
                ASSERT_EQ(ours->Height, theirs.h);
                EXPECT_EQ(picwrite_bytes(ours->Bitmap, ours->Bitmap + theirs.rgb.size()), theirs.rgb);
            }
}
