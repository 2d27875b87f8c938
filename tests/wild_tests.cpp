// pic_open_any against independent readers: ILBM files that netpbm's
// ppmtoilbm writes at every depth, TGA files that ImageMagick and Pillow write
// in every type, depth, origin and compression, and small hand-made files for
// the forms those writers do not make, each decoded as ilbmtoppm, tgatoppm,
// ImageMagick and Pillow show it. Then the files that must fail.
#include <gtest/gtest.h>
#include <array>
#include <functional>
#include <map>
#include <sstream>

#include "pic/piclib.h"
#include "testutil.h"

namespace {

// Our decode of a file as red, green, blue, through the second entry point.
ppm_image ours(const picwrite_bytes &file, PICTURE **keep = nullptr)
{
    PICTURE *pic = pic_read_any_memory(file.data(), file.size(), 0);
    ppm_image p;
    EXPECT_TRUE(pic) << "pic_open_any refused it";
    if (!pic)
        return p;
    // The stream form gives the same record.
    const stream_ptr f = temp_stream(file);
    pic_ptr again(pic_read_any(f.get(), 0));
    EXPECT_TRUE(again && again->Type == pic->Type && again->Width == pic->Width &&
                again->TranslucentPixels == pic->TranslucentPixels);
    if (keep) {
        // The caller looks at the record as loaded; convert a copy.
        *keep = pic;
        pic = pic_read_any_memory(file.data(), file.size(), 0);
    }
    EXPECT_EQ(pic_convert(pic, PICT_24BIT), 0);
    p.w = pic->Width;
    p.h = pic->Height;
    p.rgb.assign(pic->Bitmap, pic->Bitmap + (size_t)p.w * p.h * 3);
    pic_free(pic);
    return p;
}

void expect_same(const ppm_image &a, const ppm_image &b, const std::string &who)
{
    SCOPED_TRACE(who);
    ASSERT_EQ(a.w, b.w);
    ASSERT_EQ(a.h, b.h);
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        ASSERT_TRUE(std::equal(&a.rgb[i], &a.rgb[i] + 3, &b.rgb[i]))
            << "pixel " << i / 3 % a.w << "," << i / 3 / a.w << ": " << (int)a.rgb[i] << " " << (int)a.rgb[i + 1]
            << " " << (int)a.rgb[i + 2] << " against " << (int)b.rgb[i] << " " << (int)b.rgb[i + 1] << " "
            << (int)b.rgb[i + 2];
}

// The colours of an indexed picture.
ppm_image rgb_of(const picwrite_image &img)
{
    ppm_image p{img.w, img.h, {}};
    for (uint8_t v : img.pixels)
        p.rgb.insert(p.rgb.end(), img.palette.begin() + 3 * v, img.palette.begin() + 3 * v + 3);
    return p;
}

// A file and what it must load as: the layout, the translucent pixels and
// the colours.
struct expected_load {
    std::string what;
    picwrite_bytes file;
    ppm_image want;
    int type, translucent;
};

// Load r.file and hold it to r; our colours, for further comparisons.
ppm_image expect_loads(const expected_load &r)
{
    SCOPED_TRACE(r.what);
    PICTURE *loaded = nullptr;
    const ppm_image mine = ours(r.file, &loaded);
    pic_ptr keep(loaded);
    if (!keep)
        return mine;
    EXPECT_EQ(keep->Type, r.type);
    EXPECT_EQ(keep->TranslucentPixels, r.translucent);
    expect_same(mine, r.want, "worked by hand");
    return mine;
}

// The independent readers, where they are installed.
class Wild : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "the reference readers run through sh";
#endif
        ilbmtoppm = find_program("ilbmtoppm");
        ppmtoilbm = find_program("ppmtoilbm");
        tgatoppm = find_program("tgatoppm");
        // ImageMagick's own program, not a stand-in of the same name.
        if (fs::exists("/usr/bin/convert"))
            magick = "/usr/bin/convert";
        if (fs::exists("/usr/bin/python3") &&
            run_program({"/usr/bin/python3", "-c", "import PIL"}, dir.path).status == 0)
            python = "/usr/bin/python3";
    }
    // What a reader prints as PPM or PGM for the file at `path`.
    ppm_image theirs(const std::vector<std::string> &argv)
    {
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
        return parse_pnm(r.out);
    }
    ppm_image by_ilbmtoppm(const std::string &file) { return theirs({ilbmtoppm, file}); }
    ppm_image by_tgatoppm(const std::string &file) { return theirs({tgatoppm, file}); }
    // ImageMagick's colours of each file as stored, alpha left out, turned as
    // the file's origin says (it only records the origin otherwise); one run.
    std::vector<ppm_image> by_magick(const std::vector<std::string> &files)
    {
        std::vector<std::string> argv = {magick};
        argv.insert(argv.end(), files.begin(), files.end());
        argv.insert(argv.end(), {"-auto-orient", "-alpha", "off", "-depth", "8", "magick-%d.ppm"});
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<ppm_image> out;
        for (size_t i = 0; i < files.size(); ++i) {
            const picwrite_bytes b = read_file(dir / ("magick-" + std::to_string(i) + ".ppm"));
            out.push_back(parse_pnm(std::string(b.begin(), b.end())));
        }
        return out;
    }
    // Pillow's colours of each file, alpha left out, from one Python run.
    std::vector<ppm_image> by_pillow(const std::vector<std::string> &files)
    {
        std::vector<std::string> argv = {python, "-c",
                                         "import sys; from PIL import Image\n"
                                         "for f in sys.argv[1:]: Image.open(f).convert('RGB').save(f + '.ppm')\n"};
        argv.insert(argv.end(), files.begin(), files.end());
        const run_result r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<ppm_image> out;
        for (const std::string &f : files) {
            const picwrite_bytes b = read_file(dir / (f + ".ppm"));
            out.push_back(parse_pnm(std::string(b.begin(), b.end())));
        }
        return out;
    }
    std::string ilbmtoppm, ppmtoilbm, tgatoppm, magick, python;
    temp_dir dir;
};

} // namespace

TEST_F(Wild, IlbmOfEveryDepthFromPpmtoilbm)
{
    if (ppmtoilbm.empty() || ilbmtoppm.empty())
        GTEST_SKIP() << "netpbm is not installed (apt-get install netpbm)";
    const struct {
        int planes;
        const char *option;
    } rows[] = {{1, "-fixplanes"}, {2, "-fixplanes"}, {3, "-fixplanes"}, {4, "-fixplanes"}, {5, "-fixplanes"},
                {6, "-fixplanes"}, {7, "-fixplanes"}, {8, "-fixplanes"}, {24, "-24force"}, {6, "-ham6"},
                {8, "-ham8"}};
    for (const auto &r : rows)
        for (bool compress : {true, false}) {
            const std::string option = r.option;
            SCOPED_TRACE(option + " " + std::to_string(r.planes) + (compress ? " compressed" : ""));
            const int colors = option == "-fixplanes" ? 1 << r.planes : 256;
            const picwrite_image img = random_image(21, 5, colors, (unsigned)(r.planes * 2 + compress));
            const ppm_image src = rgb_of(img);
            write_file(dir / "in.ppm", ppm_bytes(src));
            std::vector<std::string> argv = {ppmtoilbm, r.option};
            if (option == "-fixplanes")
                argv.push_back(std::to_string(r.planes));
            argv.push_back(compress ? "-compress" : "-nocompress");
            argv.push_back("in.ppm");
            const run_result w = run_program(argv, dir.path);
            ASSERT_EQ(w.status, 0) << w.err;
            const picwrite_bytes file(w.out.begin(), w.out.end());
            write_file(dir / "in.lbm", file);

            PICTURE *loaded = nullptr;
            const ppm_image mine = ours(file, &loaded);
            pic_ptr keep(loaded);
            ASSERT_TRUE(keep);
            const bool chunky = option == "-fixplanes";
            EXPECT_EQ(keep->Type, chunky ? PICT_8BIT_CHUNKY : PICT_24BIT);
            EXPECT_EQ(keep->Depth, chunky ? r.planes : 24);
            expect_same(mine, by_ilbmtoppm("in.lbm"), "ilbmtoppm");
            // Planes enough for every colour give back the source exactly.
            if (option != "-ham6" && option != "-ham8")
                expect_same(mine, src, "the source");
        }
}

namespace {

// An ILBM of `planes` planes holding `values` (plane p from bit p), with
// masking, a CAMG when camg is not 0, and a colour map.
picwrite_bytes ilbm(int w, int h, int planes, const std::vector<uint32_t> &values, const picwrite_bytes &cmap, int masking = 0,
                uint32_t camg = 0, bool compress = true)
{
    const int stored = planes + (masking == 1);
    picwrite_bytes rows = picwrite_planes(values, w, h, stored);
    if (compress)
        rows = picwrite_byterun1(rows.data(), ((w + 15) >> 4) * 2, h * stored);
    picwrite_bytes chunks = picwrite_chunk("BMHD", picwrite_bmhd(w, h, planes, masking, compress));
    if (camg) {
        picwrite_bytes mode;
        picwrite_be32(mode, camg);
        picwrite_append(chunks, picwrite_chunk("CAMG", mode));
    }
    if (!cmap.empty())
        picwrite_append(chunks, picwrite_chunk("CMAP", cmap));
    picwrite_append(chunks, picwrite_chunk("BODY", rows));
    return picwrite_form("ILBM", chunks);
}

picwrite_bytes ramp_palette(int entries)
{
    picwrite_bytes pal;
    for (int i = 0; i < entries; ++i)
        pal.insert(pal.end(), {(uint8_t)(i * 8 + 4), (uint8_t)(255 - i * 4), (uint8_t)(i * 37)});
    return pal;
}

} // namespace

TEST_F(Wild, HandMadeIlbm)
{
    const int w = 9, h = 3;
    std::vector<uint32_t> idx16, idx64, rgb24, rgba32, masked;
    for (int i = 0; i < w * h; ++i) {
        idx16.push_back((uint32_t)(i * 5) % 16);
        idx64.push_back((uint32_t)(i * 7) % 64);
        rgb24.push_back((uint32_t)(i * 0x10305 + 0x402010) & 0xffffff);
        rgba32.push_back(rgb24.back() | (uint32_t)(i % 3 ? 255 : i * 9) << 24);
        masked.push_back(idx16.back() | (uint32_t)(i & 1) << 4); // mask plane above 4 planes
    }
    const picwrite_bytes pal16 = ramp_palette(16), pal32 = ramp_palette(32), pal64 = ramp_palette(64);
    const auto indexed = [&](const std::vector<uint32_t> &v, const picwrite_bytes &pal) {
        ppm_image p{w, h, {}};
        for (uint32_t i : v)
            p.rgb.insert(p.rgb.end(), pal.begin() + 3 * (i & 15), pal.begin() + 3 * (i & 15) + 3);
        return p;
    };
    const auto truecolour = [&](const std::vector<uint32_t> &v) {
        ppm_image p{w, h, {}};
        for (uint32_t c : v)
            p.rgb.insert(p.rgb.end(), {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16)});
        return p;
    };
    // Extra half-brite: 32 colours and the same at half brightness.
    ppm_image ehb{w, h, {}};
    for (uint32_t i : idx64)
        for (int c = 0; c < 3; ++c)
            ehb.rgb.push_back((uint8_t)(pal32[3 * (i & 31) + c] >> (i >= 32)));

    // Hold-and-modify, worked by hand. HAM6: entry 3, then blue, red and
    // green changed to 0xF, 0xA, 0x5 in their top four bits, the low four
    // bits held; entry 1 again starts afresh.
    const uint8_t *e3 = &pal16[9], *e1 = &pal16[3];
    const std::vector<uint32_t> ham6 = {0x03, 0x1F, 0x2A, 0x35, 0x01, 0x10};
    ppm_image ham6_want{6, 1, {e3[0], e3[1], e3[2]}};
    const uint8_t b6 = (uint8_t)(0xF0 | (e3[2] & 15)), r6 = (uint8_t)(0xA0 | (e3[0] & 15)),
                  g6 = (uint8_t)(0x50 | (e3[1] & 15));
    ham6_want.rgb.insert(ham6_want.rgb.end(), {e3[0], e3[1], b6, r6, e3[1], b6, r6, g6, b6, e1[0], e1[1], e1[2],
                                               e1[0], e1[1], (uint8_t)(e1[2] & 15)});
    // HAM8: six data bits, two low bits held; entry 63, then blue 0x3F, red 0x01.
    const uint8_t *e63 = &pal64[189];
    const std::vector<uint32_t> ham8 = {0x3F, 0x7F, 0x81};
    const uint8_t b8 = (uint8_t)(0xFC | (e63[2] & 3)), r8 = (uint8_t)(0x04 | (e63[0] & 3));
    const ppm_image ham8_want{3, 1, {e63[0], e63[1], e63[2], e63[0], e63[1], b8, r8, e63[1], b8}};

    // An 8-plane ByteRun1 body with one byte more after its last run: the
    // bitmap is full before it, so it is never read.
    const picwrite_image img8 = random_image(w, h, 256, 8);
    picwrite_bytes rows8 = picwrite_ilbm_rows(img8, 8);
    rows8 = picwrite_byterun1(rows8.data(), 2, h * 8);
    rows8.push_back(0x00);
    picwrite_bytes trailing = picwrite_chunk("BMHD", picwrite_bmhd(w, h, 8, 0, 1));
    picwrite_append(trailing, picwrite_chunk("CMAP", img8.palette));
    picwrite_append(trailing, picwrite_chunk("BODY", rows8));
    trailing = picwrite_form("ILBM", trailing);
    // The described reader counts that byte as a short run.
    EXPECT_FALSE(read_picture(trailing, PICT_8BIT_CHUNKY));

    const expected_load rows[] = {
        {"mask plane (masking 1), skipped", ilbm(w, h, 4, masked, pal16, 1), indexed(idx16, pal16), PICT_8BIT_CHUNKY, 0},
        {"mask plane, uncompressed", ilbm(w, h, 4, masked, pal16, 1, 0, false), indexed(idx16, pal16), PICT_8BIT_CHUNKY, 0},
        {"transparent colour (masking 2): plain pixels", ilbm(w, h, 4, idx16, pal16, 2), indexed(idx16, pal16),
         PICT_8BIT_CHUNKY, 0},
        {"extra half-brite", ilbm(w, h, 6, idx64, pal32, 0, 0x80), ehb, PICT_8BIT_CHUNKY, 0},
        {"HAM6", ilbm(6, 1, 6, ham6, pal16, 0, 0x800), ham6_want, PICT_24BIT, 0},
        {"HAM8", ilbm(3, 1, 8, ham8, pal64, 0, 0x800), ham8_want, PICT_24BIT, 0},
        {"24 planes", ilbm(w, h, 24, rgb24, {}), truecolour(rgb24), PICT_24BIT, 0},
        {"24 planes and a mask", ilbm(w, h, 24, rgb24, {}, 1), truecolour(rgb24), PICT_24BIT, 0},
        {"32 planes: alpha counted", ilbm(w, h, 32, rgba32, {}), truecolour(rgb24), PICT_24BIT, w * h / 3},
        {"a byte after the last run", trailing, rgb_of(img8), PICT_8BIT_CHUNKY, 0},
    };
    for (const expected_load &r : rows) {
        const ppm_image mine = expect_loads(r);
        // ilbmtoppm reads all but the 32-plane file's alpha as we do.
        if (!ilbmtoppm.empty() && r.translucent == 0) {
            write_file(dir / "in.lbm", r.file);
            expect_same(mine, by_ilbmtoppm("in.lbm"), "ilbmtoppm, " + r.what);
        }
    }
}

namespace {

// A PAM with alpha (ImageMagick reads it): w * h pixels of the picture, alpha
// 255 but on every fifth pixel.
picwrite_bytes pam_with_alpha(const ppm_image &p, int *translucent)
{
    const std::string head = "P7\nWIDTH " + std::to_string(p.w) + "\nHEIGHT " + std::to_string(p.h) +
                             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    picwrite_bytes out(head.begin(), head.end());
    *translucent = 0;
    for (size_t i = 0; i < p.rgb.size() / 3; ++i) {
        out.insert(out.end(), &p.rgb[3 * i], &p.rgb[3 * i] + 3);
        out.push_back(i % 5 ? 255 : (uint8_t)(i * 3));
        *translucent += i % 5 == 0;
    }
    return out;
}

} // namespace

TEST_F(Wild, TgaOfEveryFormFromImageMagick)
{
    if (magick.empty())
        GTEST_SKIP() << "ImageMagick is not installed (apt-get install imagemagick)";
    const picwrite_image img = random_image(13, 6, 40, 22);
    const ppm_image src = rgb_of(img);
    int translucent = 0;
    write_file(dir / "src.ppm", ppm_bytes(src));
    write_file(dir / "src.pam", pam_with_alpha(src, &translucent));
    const struct {
        const char *what;
        std::vector<std::string> options;
        int type, bits; // the raw type code, which RLE raises by 8
        bool alpha;
    } kinds[] = {
        {"true colour", {"-type", "TrueColor"}, 2, 24, false},
        {"true colour and alpha", {"-type", "TrueColorAlpha"}, 2, 32, true},
        {"16 bits", {"-type", "TrueColor", "-depth", "5"}, 2, 16, false},
        {"colour-mapped", {"-type", "Palette"}, 1, 8, false},
        {"grey", {"-type", "Grayscale"}, 3, 8, false},
    };
    // Every kind raw and run-length coded, each at two of the four origins,
    // so that every origin meets every kind once.
    const char *origins[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    struct made {
        std::string name, what;
        ppm_image mine;
    };
    std::vector<made> files;
    for (const auto &k : kinds)
        for (int rle = 0; rle < 2; ++rle)
            for (int o = 0; o < 4; ++o) {
                if ((&k - kinds + rle + o) % 2)
                    continue;
                const std::string name = "out-" + std::to_string(files.size()) + ".tga";
                const std::string what = std::string(k.what) + (rle ? ", RLE, " : ", raw, ") + origins[o];
                SCOPED_TRACE(what);
                std::vector<std::string> argv = {magick, k.alpha ? "src.pam" : "src.ppm"};
                argv.insert(argv.end(), k.options.begin(), k.options.end());
                argv.insert(argv.end(), {"-compress", rle ? "RLE" : "None", "-orient", origins[o], name});
                const run_result w = run_program(argv, dir.path);
                ASSERT_EQ(w.status, 0) << w.err;
                const picwrite_bytes file = read_file(dir / name);
                ASSERT_GE(file.size(), 18u);
                // The file is the form asked for.
                EXPECT_EQ(file[2], k.type + 8 * rle);
                EXPECT_EQ(file[16], k.bits);

                PICTURE *loaded = nullptr;
                const ppm_image mine = ours(file, &loaded);
                pic_ptr keep(loaded);
                ASSERT_TRUE(keep);
                EXPECT_EQ(keep->Type, k.bits == 8 ? PICT_8BIT_CHUNKY : PICT_24BIT);
                EXPECT_EQ(keep->TranslucentPixels, k.alpha ? translucent : 0);
                // tgatoppm does not mirror rows stored right to left.
                if (!tgatoppm.empty() && !(file[17] & 0x10))
                    expect_same(mine, by_tgatoppm(name), "tgatoppm");
                files.push_back({name, what, mine});
            }
    EXPECT_EQ(files.size(), 20u);
    std::vector<std::string> names;
    for (const made &m : files)
        names.push_back(m.name);
    const std::vector<ppm_image> magick_read = by_magick(names);
    for (size_t i = 0; i < files.size(); ++i)
        expect_same(files[i].mine, magick_read[i], "ImageMagick, " + files[i].what);
    if (python.empty())
        return;
    const std::vector<ppm_image> pillow = by_pillow(names);
    for (size_t i = 0; i < files.size(); ++i)
        expect_same(files[i].mine, pillow[i], "Pillow, " + files[i].what);
}

TEST_F(Wild, TgaOfEveryFormFromPillow)
{
    if (python.empty())
        GTEST_SKIP() << "Pillow is not installed (apt-get install python3-pil)";
    // One Python run writes every file: each mode, raw and RLE, both origins
    // Pillow writes (bottom first and top first).
    const run_result w = run_program(
        {python, "-c",
         "from PIL import Image\n"
         "import random\n"
         "random.seed(5)\n"
         "px = [(random.randrange(256), random.randrange(256), random.randrange(256), random.choice((0, 99, 255, 255)))"
         " for _ in range(11 * 7)]\n"
         "rgba = Image.new('RGBA', (11, 7)); rgba.putdata(px)\n"
         "pics = {'RGB': rgba.convert('RGB'), 'RGBA': rgba, 'L': rgba.convert('L'), 'LA': rgba.convert('LA'),"
         " 'P': rgba.convert('RGB').quantize(50)}\n"
         "for mode, im in pics.items():\n"
         "    for rle in (False, True):\n"
         "        for orientation in (-1, 1):\n"
         "            name = '%s-%d-%d.tga' % (mode, rle, orientation)\n"
         "            im.save(name, compression='tga_rle' if rle else None, orientation=orientation)\n"
         "            print(name, sum(1 for p in im.getdata() if isinstance(p, tuple) and len(p) in (2, 4) and p[-1] != 255))\n"},
        dir.path);
    ASSERT_EQ(w.status, 0) << w.err;
    std::istringstream list(w.out);
    std::vector<std::string> names;
    std::vector<int> translucent;
    std::string name;
    int count;
    while (list >> name >> count) {
        names.push_back(name);
        translucent.push_back(count);
    }
    ASSERT_EQ(names.size(), 20u);
    const std::vector<ppm_image> pillow = by_pillow(names);
    // 16-bit grey (grey, then alpha) is Pillow's own form: the other readers
    // take those bits as other things.
    std::vector<std::string> common;
    for (const std::string &n : names)
        if (n.compare(0, 3, "LA-") != 0)
            common.push_back(n);
    const std::vector<ppm_image> magick_read = magick.empty() ? std::vector<ppm_image>{} : by_magick(common);
    for (size_t i = 0, k = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        PICTURE *loaded = nullptr;
        const ppm_image mine = ours(read_file(dir / names[i]), &loaded);
        pic_ptr keep(loaded);
        ASSERT_TRUE(keep);
        EXPECT_EQ(keep->TranslucentPixels, translucent[i]);
        expect_same(mine, pillow[i], "Pillow");
        if (names[i].compare(0, 3, "LA-") == 0)
            continue;
        if (!magick.empty())
            expect_same(mine, magick_read[k], "ImageMagick");
        ++k;
        if (!tgatoppm.empty())
            expect_same(mine, by_tgatoppm(names[i]), "tgatoppm");
    }
}

namespace {

// A 5-bit channel in 8 bits, as the common readers widen it.
uint8_t widen5(unsigned v) { return (uint8_t)(v * 255 / 31); }

void le16(picwrite_bytes &out, unsigned v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

picwrite_bytes tga(const picwrite_tga_form &form, const picwrite_bytes &map, const picwrite_bytes &pixels)
{
    picwrite_bytes out = picwrite_tga_header(form);
    picwrite_append(out, map);
    picwrite_append(out, pixels);
    return out;
}

} // namespace

TEST(WildTga, HandMadeForms)
{
    // 4 x 3 pictures; file order is bottom row first unless the descriptor
    // says top first, right to left when it says so.
    const int w = 4, h = 3, n = w * h;
    // The picture's colours top row first, left to right, and where each
    // lands in the file for a descriptor.
    const auto file_order = [&](int desc, int i) {
        const int fy = i / w, fx = i % w;
        const int y = desc & 0x20 ? fy : h - 1 - fy, x = desc & 0x10 ? w - 1 - fx : fx;
        return y * w + x;
    };
    std::vector<expected_load> rows;
    const auto add = [&](const std::string &what, picwrite_tga_form form, const picwrite_bytes &map, int bytes,
                         const std::function<void(int pos, uint8_t *value)> &value,
                         const std::function<void(int pos, uint8_t *rgb)> &colour, int type, int translucent) {
        form.w = w, form.h = h;
        picwrite_bytes raw(n * bytes), want(n * 3);
        for (int i = 0; i < n; ++i) {
            const int pos = file_order(form.descriptor, i);
            value(pos, &raw[(size_t)i * bytes]);
            colour(pos, &want[(size_t)pos * 3]);
        }
        rows.push_back({what + ", raw", tga(form, map, raw), {w, h, want}, type, translucent});
        form.type += 8;
        rows.push_back({what + ", RLE", tga(form, map, picwrite_tga_rle(raw.data(), n, bytes)), {w, h, want}, type,
                        translucent});
    };
    // Five-bit true colour: each pixel's value is its position times 2731.
    const auto v16 = [](int pos) { return (unsigned)(pos * 2731) & 0xffff; };
    const auto put16 = [&](int pos, uint8_t *v) { v[0] = (uint8_t)v16(pos), v[1] = (uint8_t)(v16(pos) >> 8); };
    const auto rgb16 = [&](int pos, uint8_t *c) {
        c[0] = widen5(v16(pos) >> 10 & 31), c[1] = widen5(v16(pos) >> 5 & 31), c[2] = widen5(v16(pos) & 31);
    };
    int alpha_clear = 0;
    for (int pos = 0; pos < n; ++pos)
        alpha_clear += !(v16(pos) & 0x8000);
    add("15 bits", {.bits = 15}, {}, 2, put16, rgb16, PICT_24BIT, 0);
    add("16 bits, alpha bit", {.bits = 16, .descriptor = 0x01}, {}, 2, put16, rgb16, PICT_24BIT, alpha_clear);
    // 32 bits stored top first, right to left; alpha on every third.
    add("32 bits, top right", {.bits = 32, .descriptor = 0x38}, {}, 4,
        [](int pos, uint8_t *v) { v[0] = (uint8_t)pos, v[1] = 100, v[2] = (uint8_t)(200 - pos), v[3] = pos % 3 ? 255 : 7; },
        [](int pos, uint8_t *c) { c[0] = (uint8_t)(200 - pos), c[1] = 100, c[2] = (uint8_t)pos; }, PICT_24BIT,
        (n + 2) / 3);
    add("24 bits, bottom right", {.bits = 24, .descriptor = 0x10}, {}, 3,
        [](int pos, uint8_t *v) { v[0] = (uint8_t)(pos * 9), v[1] = 1, v[2] = 2; },
        [](int pos, uint8_t *c) { c[0] = 2, c[1] = 1, c[2] = (uint8_t)(pos * 9); }, PICT_24BIT, 0);
    // Grey of 8 bits.
    add("grey", {.type = 3, .bits = 8}, {}, 1, [](int pos, uint8_t *v) { v[0] = (uint8_t)(pos * 21); },
        [](int pos, uint8_t *c) { c[0] = c[1] = c[2] = (uint8_t)(pos * 21); }, PICT_8BIT_CHUNKY, 0);
    // Colour maps of every entry size, indices from the map's origin 5.
    for (int map_bits : {15, 16, 24, 32}) {
        const int entries = 6, bytes = (map_bits + 7) / 8;
        picwrite_bytes map;
        std::vector<std::array<uint8_t, 3>> colours;
        for (int e = 0; e < entries; ++e) {
            if (bytes == 2) {
                const unsigned v = (unsigned)(e * 5000 + 77) & 0x7fff;
                le16(map, v);
                colours.push_back({widen5(v >> 10), widen5(v >> 5 & 31), widen5(v & 31)});
            } else {
                map.insert(map.end(), {(uint8_t)(e * 40), (uint8_t)(e * 3), (uint8_t)(250 - e)});
                if (bytes == 4)
                    map.push_back(e == 2 ? 0 : 255);
                colours.push_back({(uint8_t)(250 - e), (uint8_t)(e * 3), (uint8_t)(e * 40)});
            }
        }
        int translucent = 0;
        for (int pos = 0; pos < n; ++pos)
            translucent += map_bits == 32 && pos % entries == 2;
        add("map of " + std::to_string(map_bits) + " bits",
            {.type = 1, .bits = 8, .descriptor = map_bits == 32 ? 0x28 : 0x20, .map_origin = 5, .map_length = entries,
             .map_bits = map_bits},
            map, 1, [&](int pos, uint8_t *v) { v[0] = (uint8_t)(5 + pos % entries); },
            [=](int pos, uint8_t *c) { std::copy_n(colours[(size_t)(pos % entries)].data(), 3, c); }, PICT_8BIT_CHUNKY,
            translucent);
    }
    // 16-bit indices into a map of 300 entries: true colour.
    picwrite_bytes map300;
    for (int e = 0; e < 300; ++e)
        map300.insert(map300.end(), {(uint8_t)e, (uint8_t)(e >> 8), 9});
    add("16-bit indices", {.type = 1, .bits = 16, .map_length = 300}, map300, 2,
        [](int pos, uint8_t *v) { v[0] = (uint8_t)(pos * 23 + 40), v[1] = (uint8_t)((pos * 23 + 40) >> 8); },
        [](int pos, uint8_t *c) { c[0] = 9, c[1] = (uint8_t)((pos * 23 + 40) >> 8), c[2] = (uint8_t)(pos * 23 + 40); },
        PICT_24BIT, 0);

    for (const expected_load &r : rows)
        expect_loads(r);
}

// What the lenient rule reads where the strict one refuses, as other
// readers read it: indices outside a short map (black, as tgatoppm shows
// them), a last packet past the last pixel (the rest dropped, as
// ImageMagick and Pillow read it), 1-bit grey (as Pillow writes and reads
// it). pic_tga_read keeps refusing all three.
TEST_F(Wild, TgaLenientCasesAsOtherReadersReadThem)
{
    // A map of 3 entries from index 2, 8-bit pixels in it, past it and below
    // it; 16-bit ones past it.
    const picwrite_bytes map = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const picwrite_tga_form mapped = {.type = 1, .w = 6, .h = 1, .bits = 8, .descriptor = 0x20, .map_origin = 2, .map_length = 3};
    picwrite_tga_form wide = mapped;
    wide.bits = 16;
    const picwrite_bytes px24 = {30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Runs of 4 pixels: one run of 6, a run of 2 and a raw packet of 3.
    const picwrite_tga_form rgb = {.type = 10, .w = 4, .h = 1, .bits = 24, .descriptor = 0x20};
    const struct {
        const char *name;
        picwrite_bytes file;
        ppm_image want;
        int readers; // who else reads it: 1 ImageMagick, 2 Pillow, 4 tgatoppm
    } rows[] = {
        {"short-map.tga", tga(mapped, map, {2, 3, 4, 5, 9, 0}), {6, 1, px24}, 4},
        {"short-map-16.tga", tga(wide, map, {2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 1, 0}), {6, 1, px24}, 4},
        {"run-past-end.tga", tga(rgb, {}, {0x85, 1, 2, 3}), {4, 1, {3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1}}, 1},
        {"raw-past-end.tga", tga(rgb, {}, {0x81, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         {4, 1, {3, 2, 1, 3, 2, 1, 6, 5, 4, 9, 8, 7}}, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(dir / r.name, r.file);
        PICTURE *loaded = nullptr;
        const ppm_image mine = ours(r.file, &loaded);
        pic_ptr keep(loaded);
        ASSERT_TRUE(keep);
        expect_same(mine, r.want, "worked by hand");
        if (r.readers & 1 && !magick.empty())
            expect_same(mine, by_magick({r.name})[0], "ImageMagick");
        if (r.readers & 2 && !python.empty())
            expect_same(mine, by_pillow({r.name})[0], "Pillow");
        if (r.readers & 4 && !tgatoppm.empty())
            expect_same(mine, by_tgatoppm(r.name), "tgatoppm");
        stream_ptr f = temp_stream(r.file);
        pic_ptr strict(pic_new_record());
        EXPECT_EQ(pic_tga_read(strict.get(), f.get()), -1);
    }
    // 8-bit indices keep their places, the palette lengthened with black.
    pic_ptr pic(pic_read_any_memory(rows[0].file.data(), rows[0].file.size(), 0));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + 6), (picwrite_bytes{0, 1, 2, 3, 7, 3}));
    EXPECT_EQ(pic->PaletteEntries, 8);

    if (python.empty())
        return;
    write_file(dir / "src.ppm", ppm_bytes(rgb_of(random_image(23, 11, 40, 8))));
    const run_result again = run_program(
        {python, "-c", "from PIL import Image\nImage.open('src.ppm').convert('1').save('one.tga')\n"}, dir.path);
    ASSERT_EQ(again.status, 0) << again.err;
    const picwrite_bytes one = read_file(dir / "one.tga");
    ASSERT_EQ(one[16], 1);
    PICTURE *loaded = nullptr;
    const ppm_image mine = ours(one, &loaded);
    pic_ptr keep(loaded);
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->PaletteEntries, 2);
    expect_same(mine, by_pillow({"one.tga"})[0], "Pillow");
}

TEST(WildTga, RunsCrossRowsAndTrailingDataIsIgnored)
{
    // One run packet of a translucent pixel covers the whole picture, and
    // counts as often as it repeats; a footer follows.
    picwrite_bytes file = picwrite_tga_header({.type = 10, .w = 5, .h = 4, .bits = 32, .descriptor = 8});
    file.insert(file.end(), {0x80 | 19, 1, 2, 3, 128});
    const std::string footer = "TRUEVISION-XFILE.";
    file.insert(file.end(), footer.begin(), footer.end());
    pic_ptr pic(pic_read_any_memory(file.data(), file.size(), 0));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->TranslucentPixels, 20);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(picwrite_bytes(pic->Bitmap + 3 * i, pic->Bitmap + 3 * i + 3), (picwrite_bytes{3, 2, 1}));
}

TEST(WildFiles, HostileFilesFail)
{
    const picwrite_tga_form rgb = {.type = 10, .w = 4, .h = 2, .bits = 24};
    const auto tga_rle = [&](const picwrite_bytes &packets) { return tga(rgb, {}, packets); };
    const picwrite_tga_form mapped = {.type = 1, .w = 2, .h = 1, .bits = 8, .map_origin = 4, .map_length = 3};
    const picwrite_bytes map(9, 50);
    picwrite_tga_form interleaved = {.w = 1, .h = 1, .descriptor = 0x40};
    picwrite_tga_form unmapped = mapped;
    picwrite_tga_form full_map = mapped;
    full_map.map_length = 256;
    unmapped.map_length = 0;
    picwrite_bytes map_past_end = tga(mapped, map, {});
    map_past_end.resize(18 + 5);
    picwrite_bytes huge = picwrite_tga_header({.type = 10, .w = 32767, .h = 32767, .bits = 24});
    huge.insert(huge.end(), 40, 0xff);

    // ILBM: a ByteRun1 run that passes the end of the bitmap, other faults.
    const auto form = [](int planes, int compression, const picwrite_bytes &body) {
        picwrite_bytes c = picwrite_chunk("BMHD", picwrite_bmhd(16, 2, planes, 0, compression));
        picwrite_append(c, picwrite_chunk("BODY", body));
        return picwrite_form("ILBM", c);
    };
    // 2 planes of 2 rows of 2 bytes: a run of nine where eight fit.
    const picwrite_bytes overrun = {(uint8_t)(257 - 9), 7};
    picwrite_bytes past_file = form(2, 0, picwrite_bytes(8, 1));
    past_file.resize(past_file.size() - 3);

    const struct {
        const char *what;
        picwrite_bytes file;
        const char *reason; // what pic_last_reason says
    } rows[] = {
        {"TGA runs that end early", tga_rle({0x80 | 6, 1, 2, 3}), "TGA data ends before its last pixel"},
        {"TGA packet cut short", tga_rle({0x80 | 3, 1, 2, 3, 3, 1, 2}), "TGA data ends before its last pixel"},
        {"TGA raw pixels cut short", tga({.w = 4, .h = 2, .bits = 24}, {}, picwrite_bytes(23, 1)), "TGA data ends before its last pixel"},
        {"TGA index below a map of 256 entries", tga(full_map, picwrite_bytes(768, 50), {3, 4}),
         "TGA colour index 3 below its map of 256 entries from 4"},
        {"TGA 1-bit grey, run-length coded", tga({.type = 11, .w = 8, .h = 1, .bits = 1}, {}, {0, 0xff}),
         "run-length coded grey TGA of 1 bit per pixel"},
        {"TGA colour-mapped without a map", tga(unmapped, {}, {0, 0}), "colour-mapped TGA without a colour map"},
        {"TGA map past the end of the file", map_past_end, "TGA data ends inside its colour map"},
        {"TGA type 4", tga({.type = 4, .w = 1, .h = 1}, {}, {1, 2, 3}), "not a format this library reads"},
        {"TGA true colour of 12 bits", tga({.w = 1, .h = 1, .bits = 12}, {}, {1, 2}), "not a format this library reads"},
        {"TGA grey of 24 bits", tga({.type = 3, .w = 1, .h = 1, .bits = 24}, {}, {1, 2, 3}), "grey TGA of 24 bits per pixel; 1, 8 and 16 are read"},
        {"TGA interleaved rows", tga(interleaved, {}, {1, 2, 3}), "TGA with interleaved rows"},
        {"TGA 32767 x 32767 in 58 bytes", huge, "TGA data ends before its last pixel"},
        {"TGA of width 0", tga({.w = 0, .h = 1}, {}, {1, 2, 3}), "TGA of 0x1 pixels"},
        {"ILBM run past the end of the bitmap", form(2, 1, overrun), "ByteRun1 data beyond the end of the bitmap"},
        {"ILBM of 12 planes", form(12, 0, picwrite_bytes(48, 1)), "ILBM with 12 planes; 1 to 8, 24 and 32 are read"},
        {"ILBM of 0 planes", form(0, 0, picwrite_bytes(8, 1)), "ILBM with 0 planes; 1 to 8, 24 and 32 are read"},
        {"ILBM compression 2", form(2, 2, picwrite_bytes(8, 1)), "ILBM with compression 2; 0 and 1 (ByteRun1) are read"},
        {"ILBM body smaller than the bitmap", form(2, 0, picwrite_bytes(7, 1)), "ILBM BODY of 7 bytes for a bitmap of 8"},
        {"ILBM chunk past the end of the file", past_file, "ILBM data ends inside its BODY chunk"},
        {"ILBM without a body", picwrite_form("ILBM", picwrite_chunk("BMHD", picwrite_bmhd(16, 2, 2, 0, 0))), "ILBM without a BODY"},
        {"ILBM without a header", picwrite_form("ILBM", picwrite_chunk("BODY", picwrite_bytes(8, 1))), "ILBM without a BMHD"},
        {"not a picture", picwrite_bytes(17, 0), "not a format this library reads"},
        {"empty", {}, "empty file"},
    };
    // The forms that load, beside them, so that each row fails for its fault.
    for (const picwrite_bytes &good : {form(2, 0, picwrite_bytes(8, 1)), form(2, 1, {(uint8_t)(257 - 8), 7}),
                                   tga_rle({0x80 | 7, 1, 2, 3}), tga(mapped, map, {4, 6})})
        EXPECT_TRUE(pic_ptr(pic_read_any_memory(good.data(), good.size(), 0)));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(pic_ptr(pic_read_any_memory(r.file.data(), r.file.size(), 0)));
        EXPECT_NE(pic_last_error(), PIC_ERR_NONE);
        EXPECT_NE(std::string(pic_last_reason()).find(r.reason), std::string::npos) << pic_last_reason();
    }
}

TEST(WildFiles, OpenAnyFromAPath)
{
    temp_dir dir;
    const picwrite_image img = random_image(8, 2, 32, 9);
    write_file(dir / "five.lbm", picwrite_write(img, {.compress = true, .planes = 5}));
    // The described entry point keeps refusing what is not 8 planes.
    EXPECT_FALSE(pic_open((dir / "five.lbm").string().c_str(), PICT_8BIT_CHUNKY, 0));
    pic_ptr pic(pic_open_any((dir / "five.lbm").string().c_str(), 0));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Type, PICT_8BIT_CHUNKY);
    EXPECT_EQ(pic->Depth, 5);
    EXPECT_EQ(pic->PaletteEntries, 32);
    EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + 16), img.pixels);
    pic_ptr bare(pic_open_any((dir / "five.lbm").string().c_str(), PIC_NO_PALETTE));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Palette, nullptr);
    EXPECT_EQ(bare->Colors, 32);
    EXPECT_FALSE(pic_open_any((dir / "missing").string().c_str(), 0));
}

// BMP, PCX, GIF and JPEG as ImageMagick, Pillow and netpbm write them, each
// read by all three (and by netpbm's reader of the format): every reader
// shows the same colours as pic_read_any.
TEST_F(Wild, ForeignFormatsAsIndependentReadersShowThem)
{
    if (magick.empty() || python.empty() || find_program("bmptoppm").empty())
        GTEST_SKIP() << "ImageMagick, Pillow and netpbm are needed (apt-get install imagemagick python3-pil netpbm)";
    const picwrite_image img = random_image(23, 11, 40, 31);
    write_file(dir / "src.ppm", ppm_bytes(rgb_of(img)));
    // A smooth picture too: the one JPEG's errors do not swamp.
    ppm_image smooth{37, 19, {}};
    for (int y = 0; y < smooth.h; ++y)
        for (int x = 0; x < smooth.w; ++x)
            smooth.rgb.insert(smooth.rgb.end(), {(uint8_t)(x * 7), (uint8_t)(y * 13), (uint8_t)(x * y)});
    write_file(dir / "smooth.ppm", ppm_bytes(smooth));
    const struct {
        const char *name; // its ending names the format
        const char *command;
        int type;
        int unread = 0; // the readers that do not read it: 1 ImageMagick, 2 Pillow, 4 netpbm
    } files[] = {
        {"im-1.bmp", "convert src.ppm -monochrome im-1.bmp", PICT_8BIT_CHUNKY},
        {"im-4.bmp", "convert src.ppm -colors 16 -type Palette BMP3:im-4.bmp", PICT_8BIT_CHUNKY},
        // ImageMagick's runs pass the rows' ends, which bmptoppm refuses.
        {"im-8.bmp", "convert src.ppm -type Palette im-8.bmp", PICT_8BIT_CHUNKY, 4},
        {"im-rle8.bmp", "convert src.ppm -type Palette -compress RLE BMP3:im-rle8.bmp", PICT_8BIT_CHUNKY, 4},
        // ImageMagick rounds 6-bit green to 8 bits; the others truncate.
        {"im-16.bmp", "convert src.ppm -define bmp:subtype=RGB565 im-16.bmp", PICT_24BIT, 1},
        {"im-24.bmp", "convert src.ppm -type TrueColor im-24.bmp", PICT_24BIT},
        {"im-32.bmp", "convert src.ppm -alpha set -channel A -fx 0.5 -type TrueColorAlpha im-32.bmp",
         PICT_24BIT},
        {"pbm-1.bmp", "ppmtopgm src.ppm | pgmtopbm | ppmtobmp -bpp 1 > pbm-1.bmp", PICT_8BIT_CHUNKY},
        {"pbm-4.bmp", "pnmquant 16 src.ppm | ppmtobmp -bpp 4 > pbm-4.bmp", PICT_8BIT_CHUNKY},
        {"pbm-os2.bmp", "ppmtobmp -os2 -bpp 8 src.ppm > pbm-os2.bmp", PICT_8BIT_CHUNKY},
        {"pbm-24.bmp", "ppmtobmp -bpp 24 src.ppm > pbm-24.bmp", PICT_24BIT},
        {"im-24.pcx", "convert src.ppm im-24.pcx", PICT_24BIT},
        {"im-8.pcx", "convert src.ppm -type Palette im-8.pcx", PICT_8BIT_CHUNKY},
        {"pbm-8.pcx", "ppmtopcx -8bit src.ppm > pbm-8.pcx", PICT_8BIT_CHUNKY},
        {"pbm-24.pcx", "ppmtopcx -24bit src.ppm > pbm-24.pcx", PICT_24BIT},
        {"pbm-planes4.pcx", "pnmquant 16 src.ppm | ppmtopcx -planes 4 > pbm-planes4.pcx", PICT_8BIT_CHUNKY},
        {"pbm-packed4.pcx", "pnmquant 16 src.ppm | ppmtopcx -packed > pbm-packed4.pcx", PICT_8BIT_CHUNKY, 2},
        // ImageMagick shows two-colour PCX inverted, whatever the header's
        // colours; pcxtoppm and Pillow as they say.
        {"pbm-1.pcx", "ppmtopgm src.ppm | pgmtopbm | ppmtopcx > pbm-1.pcx", PICT_8BIT_CHUNKY, 1},
        {"im.gif", "convert src.ppm im.gif", PICT_8BIT_CHUNKY},
        {"im-interlaced.gif", "convert src.ppm -interlace GIF im-interlaced.gif", PICT_8BIT_CHUNKY},
        {"pbm-transparent.gif", "pamtogif -transparent =#000000 src.ppm > pbm-transparent.gif",
         PICT_8BIT_CHUNKY},
        {"im.jpg", "convert smooth.ppm -quality 90 im.jpg", PICT_24BIT},
        {"im-progressive.jpg", "convert smooth.ppm -interlace JPEG im-progressive.jpg", PICT_24BIT},
        {"im-grey.jpg", "convert smooth.ppm -colorspace Gray im-grey.jpg", PICT_8BIT_CHUNKY},
        {"pbm-444.jpg", "pnmtojpeg -sample=1x1,1x1,1x1 smooth.ppm > pbm-444.jpg", PICT_24BIT},
    };
    // Pillow's files, written in one run: a mode each, and a GIF with a
    // transparent index that is not the first.
    const run_result w = run_program(
        {python, "-c",
         "from PIL import Image\n"
         "im = Image.open('src.ppm'); smooth = Image.open('smooth.ppm')\n"
         "p = im.quantize(40)\n"
         "for ext in ('bmp', 'pcx'):\n"
         "    im.convert('1').save('pil-1.' + ext); p.save('pil-p.' + ext); im.convert('L').save('pil-l.' + ext)\n"
         "    im.save('pil-rgb.' + ext)\n"
         "im.convert('RGBA').save('pil-rgba.bmp')\n"
         "p.save('pil.gif'); p.save('pil-transparent.gif', transparency=5)\n"
         "smooth.save('pil.jpg'); smooth.convert('L').save('pil-l.jpg'); smooth.convert('CMYK').save('pil-cmyk.jpg')\n"
         "smooth.save('pil-progressive.jpg', progressive=True)\n"},
        dir.path);
    ASSERT_EQ(w.status, 0) << w.err;
    struct made {
        std::string name;
        int type, unread;
    };
    std::vector<made> all;
    for (const auto &f : files) {
        const run_result r = run_program({"/bin/sh", "-c", f.command}, dir.path);
        ASSERT_EQ(r.status, 0) << f.command << ": " << r.err;
        all.push_back({f.name, f.type, f.unread});
    }
    all.push_back({"pil-1.pcx", PICT_8BIT_CHUNKY, 1});
    for (const char *n : {"pil-1.bmp", "pil-p.bmp", "pil-l.bmp", "pil-p.pcx", "pil-l.pcx", "pil.gif",
                          "pil-transparent.gif", "pil-l.jpg"})
        all.push_back({n, PICT_8BIT_CHUNKY, 0});
    for (const char *n : {"pil-rgb.bmp", "pil-rgba.bmp", "pil-rgb.pcx", "pil.jpg", "pil-cmyk.jpg", "pil-progressive.jpg"})
        all.push_back({n, PICT_24BIT, 0});

    // Each reader's colours of the files it reads, by name.
    std::map<std::string, ppm_image> magick_read, pillow;
    for (int who : {1, 2}) {
        std::vector<std::string> names;
        for (const made &m : all)
            if (!(m.unread & who))
                names.push_back(m.name);
        const std::vector<ppm_image> got = who == 1 ? by_magick(names) : by_pillow(names);
        for (size_t i = 0; i < names.size(); ++i)
            (who == 1 ? magick_read : pillow)[names[i]] = got[i];
    }
    const std::map<std::string, std::string> netpbm = {
        {"bmp", "bmptoppm"}, {"pcx", "pcxtoppm"}, {"gif", "giftopnm"}, {"jpg", "jpegtopnm"}};
    for (const made &m : all) {
        SCOPED_TRACE(m.name);
        PICTURE *loaded = nullptr;
        const ppm_image mine = ours(read_file(dir / m.name), &loaded);
        pic_ptr keep(loaded);
        ASSERT_TRUE(keep) << pic_last_reason();
        const std::string ext = m.name.substr(m.name.rfind('.') + 1);
        const std::map<std::string, std::string> format = {{"bmp", "BMP"}, {"pcx", "PCX"}, {"gif", "GIF"}, {"jpg", "JPEG"}};
        EXPECT_EQ(pic_last_format(), format.at(ext));
        EXPECT_EQ(keep->Type, m.type);
        // The header's claim, read without decoding, is the picture's size.
        const picwrite_bytes bytes = read_file(dir / m.name);
        int32_t w = 0, h = 0;
        EXPECT_EQ(pic_read_size_memory(bytes.data(), bytes.size(), &w, &h), 0);
        EXPECT_EQ(w, keep->Width);
        EXPECT_EQ(h, keep->Height);
        if (!(m.unread & 1))
            expect_same(mine, magick_read[m.name], "ImageMagick");
        if (!(m.unread & 2))
            expect_same(mine, pillow[m.name], "Pillow");
        if (!(m.unread & 4))
            expect_same(mine, theirs({"/bin/sh", "-c", netpbm.at(ext) + " " + m.name + " | ppmtoppm"}), netpbm.at(ext));
    }
}

// GIFs that giflib refuses and other readers read, or refuse for a reason:
// LZW minimum code sizes up to 11, with the table cleared when full or used
// full; a last sub-block that takes in the trailer; one that runs past the
// file's end; a code size of 12; a file cut after its frame's descriptor.
TEST_F(Wild, GifCodeSizesAndEndsAsIndependentReadersReadThem)
{
    if (magick.empty() || python.empty() || find_program("giftopnm").empty())
        GTEST_SKIP() << "ImageMagick, Pillow and netpbm are needed (apt-get install imagemagick python3-pil netpbm)";
    // Noise above (the table fills and is cleared), repeats below (long
    // strings), 256 colours.
    picwrite_image img = random_image(120, 90, 256, 77);
    for (int y = 45; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            img.pixels[(size_t)y * img.w + x] = (uint8_t)(x / 7 + y % 3);
    picwrite_image few = random_image(37, 23, 16, 78);

    // The last sub-block of a file: where its length byte is.
    const auto last_block = [](const picwrite_bytes &f) {
        size_t at = 6 + 7 + 768 + 10 + 1, last = at;
        while (f[at] != 0)
            last = at, at += 1 + f[at];
        return last;
    };
    // Its length taking in the trailer, the terminator gone; or running
    // past the end of the file.
    picwrite_bytes into_trailer = picwrite_gif_image(img);
    into_trailer.erase(into_trailer.end() - 2);
    ++into_trailer[last_block(into_trailer)];
    picwrite_bytes past_end = picwrite_gif_image(img);
    past_end[last_block(past_end)] = 255;
    past_end.resize(past_end.size() - 2);

    const struct {
        const char *name;
        picwrite_bytes file;
        const picwrite_image *want;
    } readable[] = {
        {"size8.gif", picwrite_gif_image(img, 8), &img},
        {"size8-full.gif", picwrite_gif_image(img, 8, true), &img},
        {"size9.gif", picwrite_gif_image(img, 9), &img},
        {"size11.gif", picwrite_gif_image(img, 11), &img},
        {"size11-full.gif", picwrite_gif_image(img, 11, true), &img},
        {"size4.gif", picwrite_gif_image(few, 4), &few},
        {"into-trailer.gif", into_trailer, &img},
    };
    std::vector<std::string> names;
    for (const auto &r : readable) {
        write_file(dir / r.name, r.file);
        names.push_back(r.name);
    }
    const std::vector<ppm_image> by_im = by_magick(names), by_pil = by_pillow(names);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const ppm_image mine = ours(readable[i].file);
        picwrite_image want = *readable[i].want;
        want.palette.resize(768);
        expect_same(mine, rgb_of(want), "the picture written");
        expect_same(mine, by_im[i], "ImageMagick");
        expect_same(mine, by_pil[i], "Pillow");
        expect_same(mine, theirs({"/bin/sh", "-c", "giftopnm " + names[i] + " 2>/dev/null | ppmtoppm"}), "giftopnm");
    }

    // What they refuse, and why we do.
    picwrite_bytes size12 = picwrite_gif_image(few, 11);
    size12[6 + 7 + 768 + 10] = 12;
    picwrite_bytes cut_after_header = picwrite_gif_image(few);
    cut_after_header.resize(6 + 7 + 768 + 10);
    const struct {
        const char *name;
        picwrite_bytes file;
        int error;
        const char *reason;
        bool magick_reads; // ImageMagick and Pillow take the code size of 12
    } refused[] = {
        {"past-end.gif", past_end, PIC_ERR_TRUNCATED, "GIF data ends inside its first frame, after 10322 of its 10800 pixels",
         false},
        {"size12.gif", size12, PIC_ERR_UNSUPPORTED, "GIF frame of LZW code size 12; 1 to 11 are read", true},
        {"cut-after-header.gif", cut_after_header, PIC_ERR_TRUNCATED,
         "GIF data ends after its frame header, before the frame's pixels", false},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        write_file(dir / r.name, r.file);
        EXPECT_FALSE(pic_ptr(pic_read_any_memory(r.file.data(), r.file.size(), 0)));
        EXPECT_EQ(pic_last_error(), r.error);
        EXPECT_NE(std::string(pic_last_reason()).find(r.reason), std::string::npos) << pic_last_reason();
        EXPECT_NE(run_program({"/bin/sh", "-c", std::string("giftopnm ") + r.name}, dir.path).status, 0);
        if (!r.magick_reads) {
            EXPECT_NE(run_program({python, "-c", std::string("from PIL import Image; Image.open('") + r.name + "').load()"},
                                  dir.path).status, 0);
            EXPECT_NE(run_program({magick, r.name, "out.ppm"}, dir.path).status, 0);
        }
    }
}

// Hand-made BMP, PCX and GIF files for what the writers do not make: rows
// top first, RLE4, runs past a row, moves and an early end, indices past the
// colour table, alpha masks, planes of bits, runs across rows, a missing
// map, a frame smaller than its screen.
TEST(WildForeign, HandMadeForms)
{
    const picwrite_bytes table = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0}; // 3 entries
    const struct {
        const char *what;
        picwrite_bytes file;
        int w, h;
        picwrite_bytes indices;     // chunky pictures: the pixels
        picwrite_bytes colours;     // their palette's first entries, or a 24-bit picture's pixels
        int entries, translucent;
        picwrite_bytes alpha = {}; // with PIC_KEEP_ALPHA, for translucent ones
    } rows[] = {
        {"BMP 8 bits, top first", picwrite_bmp(3, -2, 8, 0, table, {0, 1, 2, 0, 2, 1, 0, 0, 0, 0, 0, 0}), 3, 2,
         {0, 1, 2, 2, 1, 0}, {30, 20, 10, 60, 50, 40, 90, 80, 70}, 3, 0},
        {"BMP 8 bits, bottom first, an index past the table", picwrite_bmp(3, 2, 8, 0, table, {0, 1, 2, 0, 2, 1, 5, 0}), 3, 2,
         {2, 1, 5, 0, 1, 2}, {30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, 0},
        // Rows bottom first: a run of 5 cut at the row's end, the end of the
        // row, a move of 1 right and 1 up, one that leaves the picture. The
        // pixels left out are 0.
        {"BMP RLE8", picwrite_bmp(3, 3, 8, 1, table, {5, 1, 0, 0, 0, 2, 1, 1, 0, 2, 2, 1, 0, 0, 0, 1}), 3, 3,
         {0, 0, 0, 0, 0, 0, 1, 1, 1}, {30, 20, 10, 60, 50, 40}, 3, 0},
        {"BMP RLE8 move, then as they are", picwrite_bmp(4, 2, 8, 1, table, {0, 2, 1, 1, 0, 3, 2, 1, 2, 0, 0, 1}), 4, 2,
         {0, 2, 1, 2, 0, 0, 0, 0}, {30, 20, 10}, 3, 0},
        {"BMP RLE4", picwrite_bmp(5, 1, 4, 2, table, {3, 0x12, 0, 3, 0x21, 0x00, 0, 1}), 5, 1, {1, 2, 1, 2, 1}, {30, 20, 10}, 3,
         0},
        // Masks red 0xff00, green 0xff0000, blue 0xff, alpha 0xff000000.
        {"BMP 32 bits, an alpha mask", picwrite_bmp(2, 1, 32, 3, {}, {1, 2, 3, 255, 4, 5, 6, 7}, 56,
                                           {0, 0xff, 0, 0, 0, 0, 0xff, 0, 0xff, 0, 0, 0, 0, 0, 0, 0xff}),
         2, 1, {}, {2, 3, 1, 5, 6, 4}, 0, 1, {255, 7}},
        {"BMP 16 bits, masks after the header", picwrite_bmp(2, 1, 16, 3, {}, {0x1f, 0, 0xe0, 0x07}, 40,
                                                     {0, 0xf8, 0, 0, 0xe0, 0x07, 0, 0, 0x1f, 0, 0, 0}),
         2, 1, {}, {0, 0, 255, 0, 255, 0}, 0, 0},
        {"PCX 1 bit, 2 planes", picwrite_pcx(3, 1, 1, 2, 2, {0xa0, 0, 0x60, 0}), 3, 1, {1, 2, 3}, {0, 0, 0, 10, 20, 30}, 4, 0},
        {"PCX 8 bits, a run across rows, no map", picwrite_pcx(3, 2, 8, 1, 4, {0xc6, 7, 1, 2}), 3, 2, {7, 7, 7, 7, 7, 1},
         {0, 0, 0, 1, 1, 1}, 256, 0},
        {"GIF frame inside its screen, transparent 3", picwrite_gif(3, 2, true, 1, 1, 2, 1, 3, {0, 2}), 3, 2,
         {3, 3, 3, 3, 0, 2}, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}, 4, 4, {0, 0, 0, 0, 255, 255}},
        {"GIF frame inside its screen, its background", picwrite_gif(2, 2, true, 0, 1, 2, 1, -1, {0, 2}), 2, 2,
         {1, 1, 0, 2}, {0, 0, 0, 255, 0, 0}, 4, 0},
        {"GIF without a map", picwrite_gif(2, 1, false, 0, 0, 2, 1, -1, {3, 1}), 2, 1, {3, 1}, {0, 0, 0, 1, 1, 1}, 256, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        pic_ptr pic(pic_read_any_memory(r.file.data(), r.file.size(), 0));
        ASSERT_TRUE(pic) << pic_last_reason();
        EXPECT_EQ(pic->Width, r.w);
        EXPECT_EQ(pic->Height, r.h);
        EXPECT_EQ(pic->TranslucentPixels, r.translucent);
        EXPECT_EQ(pic->Alpha, nullptr);
        pic_ptr with_alpha(pic_read_any_memory(r.file.data(), r.file.size(), PIC_KEEP_ALPHA));
        ASSERT_TRUE(with_alpha);
        if (r.alpha.empty())
            EXPECT_EQ(with_alpha->Alpha, nullptr);
        else
            EXPECT_EQ(picwrite_bytes(with_alpha->Alpha, with_alpha->Alpha + r.alpha.size()), r.alpha);
        if (r.indices.empty()) {
            ASSERT_EQ(pic->Type, PICT_24BIT);
            EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + r.colours.size()), r.colours);
            continue;
        }
        ASSERT_EQ(pic->Type, PICT_8BIT_CHUNKY);
        EXPECT_EQ(picwrite_bytes(pic->Bitmap, pic->Bitmap + r.indices.size()), r.indices);
        EXPECT_EQ(pic->PaletteEntries, r.entries);
        EXPECT_EQ(picwrite_bytes(pic->Palette[0], pic->Palette[0] + r.colours.size()), r.colours);
    }
}

TEST(WildForeign, HostileFilesFail)
{
    const picwrite_bytes table = {10, 20, 30, 0, 40, 50, 60, 0};
    picwrite_bytes cut_header = picwrite_bmp(2, 2, 8, 0, table, {0, 1, 0, 0, 1, 0, 0, 0});
    cut_header.resize(30);
    picwrite_bytes cut_table = picwrite_bmp(2, 2, 8, 0, table, {});
    cut_table.resize(14 + 40 + 5);
    picwrite_bytes pcx_cut = picwrite_pcx(3, 1, 8, 1, 4, {0, 0, 0, 0});
    pcx_cut.resize(70);
    picwrite_bytes pcx_cut_early = pcx_cut;
    pcx_cut_early.resize(4);
    picwrite_bytes corners = picwrite_pcx(3, 1, 8, 1, 4, {0, 0, 0, 0});
    corners[4] = 5;
    picwrite_bytes gif_cut = picwrite_gif(4, 4, true, 0, 0, 4, 4, -1, picwrite_bytes(16, 1));
    gif_cut.resize(gif_cut.size() - 6);
    picwrite_bytes gif_no_frame = picwrite_gif(2, 1, true, 0, 0, 2, 1, -1, {0, 1});
    gif_no_frame.resize(13 + 12);
    gif_no_frame.push_back(0x3b);
    const struct {
        const char *what;
        picwrite_bytes file;
        const char *reason;
    } rows[] = {
        {"BMP cut inside its header", cut_header, "BMP data ends inside its header"},
        {"BMP cut inside its table", cut_table, "BMP data ends inside its colour table"},
        {"BMP rows missing", picwrite_bmp(2, 2, 8, 0, table, {0, 1, 0, 0, 1}), "BMP data ends before its last row"},
        {"BMP RLE8 without its end", picwrite_bmp(2, 2, 8, 1, table, {2, 1, 0, 0}), "BMP data ends before its end-of-picture mark"},
        {"BMP RLE8 cut inside a run as it is", picwrite_bmp(4, 1, 8, 1, table, {0, 4, 1, 1}), "BMP data ends inside a run of 4 pixels"},
        {"BMP RLE8 of 32767 x 32767 in 64 bytes", picwrite_bmp(32767, 32767, 8, 1, table, {0, 1}),
         "run-length coded BMP of 32767x32767 pixels in a file of 64 bytes"},
        {"BMP of width 0", picwrite_bmp(0, 1, 24, 0, {}, {0, 0, 0, 0}), "BMP of 0x1 pixels"},
        {"BMP of 40000 rows", picwrite_bmp(1, 40000, 24, 0, {}, {0, 0, 0, 0}), "BMP of 1x40000 pixels; at most 32767 a side"},
        {"BMP of 64 bits", picwrite_bmp(1, 1, 64, 0, {}, picwrite_bytes(8, 0)), "BMP of 64 bits a pixel"},
        {"BMP holding a JPEG", picwrite_bmp(1, 1, 0, 4, {}, {0xff, 0xd8}), "BMP holding a JPEG picture"},
        {"BMP RLE8 of 24 bits", picwrite_bmp(1, 1, 24, 1, {}, {0, 1}), "BMP of 24 bits a pixel with compression 1"},
        // Compression is unsigned: 2^31 and above are no kind of BMP read.
        {"BMP of compression 7", picwrite_bmp(1, 1, 24, 7, {}, {0, 0, 0, 0}),
         "BMP of compression 7; 0, 1, 2, 3 and 6 are read"},
        {"BMP of compression 2^31", picwrite_bmp(1, 1, 24, INT32_MIN, {}, {0, 0, 0, 0}),
         "BMP of compression 2147483648; 0, 1, 2, 3 and 6 are read"},
        {"BMP of compression 2^32 - 1", picwrite_bmp(1, 1, 24, -1, {}, {0, 0, 0, 0}),
         "BMP of compression 4294967295; 0, 1, 2, 3 and 6 are read"},
        {"BMP info header of 8 bytes", picwrite_bmp(1, 1, 24, 0, {}, {0, 0, 0, 0}, 8), "BMP info header of 8 bytes"},
        {"PCX rows missing", picwrite_pcx(3, 2, 8, 1, 4, {0xc5, 7}), "PCX data ends before its last row"},
        {"PCX run cut", picwrite_pcx(3, 1, 8, 1, 4, {1, 2, 0xc2}), "PCX data ends before its last row"},
        {"PCX of 32767 x 32767 in 130 bytes", picwrite_pcx(32767, 32767, 8, 1, 32768, {0xff, 0}),
         "PCX of 32767x32767 pixels in a file of 130 bytes"},
        {"PCX of 2 planes of 8 bits", picwrite_pcx(1, 1, 8, 2, 2, {0, 0, 0, 0}), "PCX of 2 planes of 8 bits"},
        {"PCX rows shorter than the pixels", picwrite_pcx(20, 1, 8, 1, 10, picwrite_bytes(10, 0)),
         "PCX rows of 10 bytes a plane for 20 pixels of 8 bits"},
        {"PCX of a corner before the other", corners, "PCX whose corners are 5,0 and 2,0"},
        {"PCX cut inside its header", pcx_cut, "PCX data ends inside its 128-byte header"},
        {"PCX cut after its first four bytes", pcx_cut_early, "PCX data ends inside its 128-byte header"},
        {"GIF cut inside its frame", gif_cut, "GIF data ends inside its first frame"},
        {"GIF screen of 30000 x 30000", picwrite_gif(30000, 30000, true, 0, 0, 1, 1, -1, {0}),
         "GIF of 30000x30000 pixels in a file of"},
        {"GIF frame past 32767", picwrite_gif(2, 2, true, 32000, 0, 1000, 1, -1, {0}),
         "GIF of 33000x2 pixels; at most 32767 a side are read"},
        {"GIF without a frame", gif_no_frame, "GIF without a frame"},
        {"GIF cut inside its screen header", {'G', 'I', 'F', '8', '9', 'a', 1}, "GIF data ends inside its screen header"},
        {"JPEG of its markers only", {0xff, 0xd8, 0xff, 0xd9}, "damaged JPEG data"},
        {"JPEG cut after its start", {0xff, 0xd8, 0xff}, "JPEG data ends inside its header"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(pic_ptr(pic_read_any_memory(r.file.data(), r.file.size(), 0)));
        EXPECT_NE(pic_last_error(), PIC_ERR_NONE);
        EXPECT_NE(std::string(pic_last_reason()).find(r.reason), std::string::npos) << pic_last_reason();
    }
}
