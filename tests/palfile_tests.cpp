// Palette files: every form written and read back exactly, GIMP's read as
// its format is documented, faults named, and gfxview convert writing them
// and taking them as --palette.
#include <gtest/gtest.h>
#include <sstream>

#include "gfxview/palfile.h"
#include "testutil.h"

namespace {

// 256 entries with repeats (entries 7 and 200 both red, 0 and 255 black),
// as a master palette has.
std::vector<uint8_t> palette_with_repeats(size_t entries)
{
    // The random bytes go in first and the fixed entries are set over them afterwards; in the
    // other order the fill would wipe out the repeats.
    std::vector<uint8_t> rgb(3 * entries);
    // A fixed seed gives the same palette on each run, so two calls with one size can be compared.
    // The multiplication wraps in 32 bits, and bits 16 to 23 are taken because the low bits of
    // such a generator repeat quickly.
    uint32_t s = 12345;
    for (auto &b : rgb) {
        s = s * 1103515245u + 12345u;
        b = (uint8_t)(s >> 16);
    }
    // An index past the end is ignored, so one list of settings serves each size: with 16 entries
    // only 0 and 7 take effect, with one entry only 0.
    auto set = [&](size_t i, uint8_t r, uint8_t g, uint8_t b) {
        if (i < entries) {
            rgb[3 * i] = r;
            rgb[3 * i + 1] = g;
            rgb[3 * i + 2] = b;
        }
    };
    set(0, 0, 0, 0);
    set(255, 0, 0, 0);
    set(7, 255, 0, 0);
    set(200, 255, 0, 0);
    return rgb;
}

// Gives an empty palette when the reader refuses the file, so the fault tests can take emptiness
// as refusal. The reason is left in *why.
std::vector<uint8_t> read_back(palfile_kind kind, const std::string &file, std::string *why)
{
    // The size goes along with the data because ACT and RIFF files hold zero bytes, at which a C
    // string would end.
    std::vector<uint8_t> rgb;
    if (!palfile_read(kind, reinterpret_cast<const uint8_t *>(file.data()), file.size(), &rgb, why))
        return {};
    return rgb;
}

// A GIMP palette read as its format is documented: the magic line, then
// lines of "Name:" or "Columns:" headers, comments starting with '#', and
// colour lines of three whitespace-separated decimal numbers and an
// optional name.
std::vector<uint8_t> parse_as_gimp_documents(const std::string &text, std::string *name, int *columns)
{
    std::istringstream in(text);
    std::string line;
    std::vector<uint8_t> rgb;
    // getline drops only the newline, so a carriage return left on the first line would fail this
    // comparison.
    if (!std::getline(in, line) || line != "GIMP Palette") {
        ADD_FAILURE() << "first line: " << line;
        return rgb;
    }
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix only; the same word later in a line, as in a
        // colour's name, does not count.
        if (line.rfind("Name: ", 0) == 0) {
            *name = line.substr(6);
        } else if (line.rfind("Columns: ", 0) == 0) {
            *columns = std::stoi(line.substr(9));
        } else if (!line.empty() && line[0] != '#') {
            // Only three numbers are extracted, so a name after them is ignored. A missing or
            // malformed number sets the fail bit, while reaching the end of the line straight
            // after the third does not.
            std::istringstream l(line);
            int r = -1, g = -1, b = -1;
            l >> r >> g >> b;
            EXPECT_FALSE(l.fail()) << line;
            EXPECT_TRUE(r >= 0 && r < 256 && g >= 0 && g < 256 && b >= 0 && b < 256) << line;
            rgb.insert(rgb.end(), {(uint8_t)r, (uint8_t)g, (uint8_t)b});
        }
    }
    return rgb;
}

} // namespace

TEST(PaletteFiles, EveryFormRoundTripsExactly)
{
    for (const size_t entries : {256, 16, 1}) {
        const std::vector<uint8_t> pal = palette_with_repeats(entries);
        // Comparing the whole palette also shows that no form merges, sorts or drops repeated
        // entries.
        for (const palfile_kind kind : {PALFILE_GPL, PALFILE_JASC, PALFILE_ACT, PALFILE_HEX}) {
            SCOPED_TRACE(std::string(palfile_kind_name(kind)) + ", " + std::to_string(entries) + " entries");
            std::string why;
            const std::string file = palfile_write(kind, pal.data(), entries, "game", &why);
            ASSERT_FALSE(file.empty()) << why;
            EXPECT_EQ(read_back(kind, file, &why), pal) << why;
            if (kind == PALFILE_ACT) {
                // 256 entries take 3 * 256 = 768 bytes and nothing more. A smaller palette is
                // still padded to 768 and gains four bytes that carry its count, hence 772 for
                // both 16 and 1.
                EXPECT_EQ(file.size(), entries == 256 ? 768u : 772u);
            }
        }
    }
}

TEST(PaletteFiles, GimpPaletteReadsAsGimpDocumentsIt)
{
    const std::vector<uint8_t> pal = palette_with_repeats(256);
    std::string why;
    const std::string file = palfile_write(PALFILE_GPL, pal.data(), 256, "game", &why);
    std::string name;
    // Starts at 0 so that the 16 expected below can only have come from the file.
    int columns = 0;
    EXPECT_EQ(parse_as_gimp_documents(file, &name, &columns), pal);
    EXPECT_EQ(name, "game");
    EXPECT_EQ(columns, 16);
    EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST(PaletteFiles, ReadsWhatPaintingProgramsWrite)
{
    // Each text below spells these same two colours, so one expected value serves all the cases.
    const std::vector<uint8_t> two = {10, 20, 30, 255, 0, 128};
    // The RIFF text is built with its length, 42, because it holds zero bytes. Its data chunk is
    // 12 bytes: version and count in four, then two entries of four bytes, the last byte of each
    // not being part of the colour.
    struct {
        palfile_kind kind;
        std::string text;
    } cases[] = {
        // CRLF, comments, blank lines, names with spaces, tabs, a BOM.
        {PALFILE_GPL, "\xEF\xBB\xBFGIMP Palette\r\nName: x y\r\nColumns: 0\r\n# made by hand\r\n\r\n 10  20 30\tdark "
                      "blue grey\r\n255\t0 128\r\n"},
        // A fourth number (alpha) after each colour; no newline at the end.
        {PALFILE_JASC, "JASC-PAL\n0100\n2\n10 20 30 255\n255 0 128 255"},
        {PALFILE_HEX, "#0A141E\n\nff0080  \n"},
        // Microsoft's RIFF palette under the same ending, a chunk before its data.
        {PALFILE_JASC, std::string("RIFF\x24\0\0\0PAL info\2\0\0\0ab"
                                   "data\x0c\0\0\0\0\x03\2\0\x0a\x14\x1e\0\xff\0\x80\0",
                                   42)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(read_back(c.kind, c.text, &why), two) << why;
    }
}

TEST(PaletteFiles, FaultsAreNamed)
{
    struct {
        palfile_kind kind;
        std::string text, why;
    } cases[] = {
        {PALFILE_GPL, "GIMP palette\n1 2 3\n", "not a GIMP palette"},
        {PALFILE_GPL, "GIMP Palette\n1 2 3\n1 2 256\n", "line 3 is not a colour"},
        {PALFILE_GPL, "GIMP Palette\n1 2\n", "line 2 is not a colour"},
        {PALFILE_GPL, "GIMP Palette\n1 2 3x\n", "line 2 is not a colour"},
        {PALFILE_GPL, "GIMP Palette\nName: empty\n", "holds no colours"},
        {PALFILE_JASC, "JASC-PAL\n0100\n3\n1 2 3\n4 5 6\n", "ends after 2 of the entries"},
        {PALFILE_JASC, "JASC-PAL\n0100\n1\n1 2 3\n4 5 6\n", "line 5 follows the entries"},
        {PALFILE_JASC, "JASC-PAL\n0200\n1\n1 2 3\n", "version"},
        {PALFILE_JASC, "JASC-PAL\n0100\n99999999\n", "count of entries"},
        {PALFILE_HEX, "ff0080\nff008\n", "line 2 is not a colour of six hex digits"},
        {PALFILE_HEX, "ff0080\ngg0080\n", "line 2"},
        {PALFILE_ACT, std::string(767, '\0'), "767 bytes"},
        {PALFILE_JASC, std::string("RIFF\x10\0\0\0PAL data\x0c\0\0\0\0\x03\5\0", 24), "past the end"},
        {PALFILE_ACT, std::string(768, '\0') + std::string("\x01\x01\xff\xff", 4), "257, is not from 1 to 256"},
        {PALFILE_ACT, std::string(768, '\0') + std::string("\0\0\xff\xff", 4), "0, is not from 1 to 256"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_TRUE(read_back(c.kind, c.text, &why).empty()) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
    std::string why;
    // A file of blank lines far beyond any palette's: refused by its size,
    // before its lines are looked at.
    EXPECT_TRUE(read_back(PALFILE_HEX, "ff0080\n" + std::string((size_t)17 << 20, '\n'), &why).empty());
    // The first line is a valid colour and blank lines are allowed in this form, so only the size,
    // 17 MiB and seven bytes, can be the cause of the refusal.
    EXPECT_NE(why.find("palette files of at most 16 MiB are read"), std::string::npos) << why;
    const std::vector<uint8_t> many = palette_with_repeats(257);
    // The writer reports failure by an empty string, with the reason in why.
    EXPECT_TRUE(palfile_write(PALFILE_ACT, many.data(), 257, "", &why).empty());
    EXPECT_NE(why.find("at most 256"), std::string::npos) << why;
}

TEST(PaletteFiles, ConvertWritesThemAndTakesThemAsPalette)
{
    temp_dir dir;
    // The master palette with its repeated entries, as an ILBM.
    const std::vector<uint8_t> pal = palette_with_repeats(256);
    // Only the size and pixels of this picture are used; its own palette gives way to the one with
    // repeats.
    const picwrite_image lbm = random_image(40, 30, 256, 7);
    write_file(dir / "palette.lbm", picwrite_write_pixels(lbm.w, lbm.h, lbm.pixels.data(), pal.data(), pal.size(), {}));
    // Two pixels, (250, 5, 3) and (9, 9, 9). The first lies close to the red held by both entry 7
    // and entry 200, so the mapping meets a tie.
    write_file(dir / "photo.tga", picwrite_tga(2, 1, {250, 5, 3, 9, 9, 9}, true));
    run_result r = run_program({GFXVIEW_BIN, "convert", "--palette", "palette.lbm", "photo.tga", "want.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Made once from the picture's palette and then compared byte by byte with the result from
    // each palette file.
    const picwrite_bytes want = read_file(dir / "want.png");
    // The upper-case name checks that the form is chosen from the ending whatever its case.
    for (const char *name : {"game.gpl", "game.pal", "game.act", "game.hex", "GAME.GPL"}) {
        SCOPED_TRACE(name);
        r = run_program({GFXVIEW_BIN, "convert", "palette.lbm", name}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string why;
        const picwrite_bytes file = read_file(dir / name);
        EXPECT_EQ(read_back(palfile_kind_of(name), std::string(file.begin(), file.end()), &why), pal) << why;
        // The same mapping from the palette file as from the picture.
        r = run_program({GFXVIEW_BIN, "convert", "--palette", name, "photo.tga", "got.png"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "got.png"), want);
        // One form to another.
        r = run_program({GFXVIEW_BIN, "convert", name, "again.act"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // With 256 entries the file is the bare 768 bytes, so it can be compared with the palette
        // directly.
        EXPECT_EQ(read_file(dir / "again.act"), picwrite_bytes(pal.begin(), pal.end()));
    }
    // A strip of swatches gives its colours in order; a photo has none.
    r = run_program({GFXVIEW_BIN, "convert", "photo.tga", "strip.hex"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes hex = read_file(dir / "strip.hex");
    EXPECT_EQ(std::string(hex.begin(), hex.end()), "fa0503\n090909\n");
    // The palette helper serves here as a source of 30 * 30 pixels of three bytes each, far more
    // colours than a colour map of 256 holds.
    const std::vector<uint8_t> noise = palette_with_repeats(30 * 30); // 900 colours
    write_file(dir / "photo.png", picwrite_png_rgb(30, 30, noise.data()));
    struct {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"convert", "photo.png", "x.gpl"}, "has no colour map to write, and"},
        {{"convert", "--palette", "palette.lbm", "photo.tga", "x.gpl"}, "is a palette file"},
        {{"convert", "--palette", "strip.gpl", "photo.tga", "x.png"}, "`strip.gpl' does not exist"},
    };
    write_text(dir / "bad.gpl", "GIMP Palette\n1 2\n");
    for (auto &c : refusals) {
        std::vector<std::string> argv = {GFXVIEW_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused conversion must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(dir / "x.gpl"));
    }
    r = run_program({GFXVIEW_BIN, "convert", "--palette", "bad.gpl", "photo.tga", "x.png"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // The message joins the file's name to the palette reader's own reason.
    EXPECT_NE(r.err.find("`bad.gpl': line 2 is not a colour"), std::string::npos) << r.err;
}
