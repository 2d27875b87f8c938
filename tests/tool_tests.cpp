// procgfx's steps on their own: descriptors, the decimal scan, heap placement.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <random>

#include "testutil.h"
#include "tree/datatree.h"
#include "tree/txtr.h"
#include "tree/txtrsrc.h"

namespace {

// One descriptor and what reading it must give. w and h are the texture's own size; the four
// fields after the text are the expected display size and offsets. The two tables that use it
// differ in the warning: the first leaves out the common prefix, the second spells out the whole
// text with PATH for the name.
struct desc_row {
    const char *what;
    int w, h;
    std::string text; // empty: no descriptor file
    int dim_x, dim_y, offset_x, offset_y;
    std::string warning; // what follows "warning: `PATH': "; empty: none
};

} // namespace

// Each row writes soldier.nfo and asks for the descriptor of soldier.20.lbm. The texture itself is
// never created, so the result can come only from the path, the size put into t and the
// descriptor's text.
TEST(Descriptor, Table)
{
    // The first 255 characters are comment. A reader that took lines in pieces of that length
    // would meet "w 12" as a line of its own and set the width to 12.
    const std::string long_comment = "#" + std::string(254, 'x') + "w 12\n";
    // Without commands the display size is the texture's, offset_x half the width and offset_y the
    // height. A width or height resets its own offset, so order counts: "o 10 20" then "w 64"
    // leaves 32, 20. Halves round down, -7 giving -4. A scale starts from the texture's size but
    // multiplies the offsets as they stand: 40x60 with "s 0.5", "o 3 4", "s 2" gives 80x120 and 6,
    // 8. As a float 0.7 lies just below 0.7, so 10 scales to 6.
    const desc_row rows[] = {
        {"no descriptor", 40, 60, "", 40, 60, 20, 60, ""},
        {"width then offset", 40, 60, "w 64\no 10 20\n", 64, 60, 10, 20, ""},
        {"offset then width", 40, 60, "o 10 20\nw 64\n", 64, 60, 32, 20, ""},
        {"scale", 100, 80, "s 0.5\n", 50, 40, 25, 40, ""},
        {"capital command", 100, 80, "S 0.5\n", 50, 40, 25, 40, ""},
        {"comment", 100, 80, "# s 0.5\n\n", 100, 80, 50, 80, ""},
        {"odd width", 40, 60, "w 7\n", 7, 60, 3, 60, ""},
        // A negative display size is applied as written, and said.
        {"negative width", 40, 60, "w -7\n", -7, 60, -4, 60, "line 1: `w -7' gives a negative display size (-7x60)\n"},
        {"negative height", 40, 60, "# x\nh -3\n", 40, -3, 20, -3, "line 2: `h -3' gives a negative display size (40x-3)\n"},
        {"negative scale", 100, 80, "s -0.5\n", -50, -40, -25, -40, "line 1: `s -0.5' gives a negative display size (-50x-40)\n"},
        {"zero width is not negative", 40, 60, "w 0\n", 0, 60, 0, 60, ""},
        // The first character picks the command: blanks before one make the
        // line no command, which looks like one, so it is said.
        {"blanks before a command", 40, 60, "w 64\n  h 10\n", 64, 60, 32, 60, "line 2: `  h 10' ignored: it starts with blanks before its command\n"},
        {"a tab before a capital command", 40, 60, "\tS 2\n", 40, 60, 20, 60, "line 1: `\tS 2' ignored: it starts with blanks before its command\n"},
        {"blanks before a comment", 40, 60, "  # w 10\n \n", 40, 60, 20, 60, ""},
        {"height", 40, 60, "H 30\n", 40, 30, 20, 30, ""},
        {"last line without newline applies", 40, 60, "h 9\nw 64", 64, 9, 32, 9, ""},
        {"CRLF lines", 40, 60, "w 64\r\nh 10\r\n", 64, 10, 32, 10, ""},
        {"negative offsets, blanks before numbers", 40, 60, "o   -5\t-6\n", 40, 60, -5, -6, ""},
        {"scale products are not rounded to float first", 10, 10, "s 0.7\n", 6, 6, 3, 6, ""},
        {"scale takes the offsets as they stand", 40, 60, "s 0.5\no 3 4\ns 2\n", 80, 120, 6, 8, ""},
        {"a long line is one line", 40, 60, long_comment, 40, 60, 20, 60, ""},
        {"width without a number", 40, 60, "w 64\nw\n", 64, 60, 32, 60, "line 2: `w' ignored: its number does not scan\n"},
        {"offset needs both numbers", 40, 60, "o 5\n", 40, 60, 20, 60, "line 1: `o 5' ignored: it needs two integers\n"},
        {"scale that does not scan", 40, 60, "s abc\n", 40, 60, 20, 60, "line 1: `s abc' ignored: its number does not scan\n"},
        {"width too large for an int", 40, 60, "w 99999999999\n", 40, 60, 20, 60, "line 1: `w 99999999999' ignored: its number does not scan\n"},
        {"scale out of range", 40, 60, "s 1e30\n", 40, 60, 20, 60, "line 1: `s 1e30' ignored: the scaled sizes are out of range\n"},
        {"scale not a number", 40, 60, "s nan\n", 40, 60, 20, 60, "line 1: `s nan' ignored: the scaled sizes are out of range\n"},
    };
    for (const desc_row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new directory for each row, so that no descriptor from the row before can be found.
        temp_dir dir;
        if (!r.text.empty())
            write_text(dir / "soldier.nfo", r.text);
        const std::string tex = (dir / "soldier.20.lbm").string();
        // Zeroed except for the size, so a display field the reader forgets to fill shows up as 0
        // in the comparison.
        tmap_t t = {};
        t.width = r.w;
        t.height = r.h;
        ::testing::internal::CaptureStderr();
        txtr_read_desc(&t, tex.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.dim_x, r.dim_x);
        EXPECT_EQ(t.dim_y, r.dim_y);
        EXPECT_EQ(t.offset_x, r.offset_x);
        EXPECT_EQ(t.offset_y, r.offset_y);
        // The whole of stderr is compared, so a row without a warning also proves that nothing was
        // printed.
        EXPECT_EQ(err, r.warning.empty() ? "" : "warning: `" + (dir / "soldier.nfo").string() + "': " + r.warning);
    }
}

namespace {

// Text as UTF-16 with its byte-order mark, as Windows editors save it.
std::string utf16(const std::u16string &text, bool little_endian)
{
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    // Goes unit by unit without checking pairs, which lets a row carry a lone surrogate. A `w'
    // (0x0077) is written as 77 00 in little-endian order and as 00 77 in big-endian.
    for (char16_t u : text) {
        const char lo = (char)(u & 0xFF), hi = (char)(u >> 8);
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

} // namespace

// Descriptors as editors save them, and lines whose numbers are followed by
// more: the fields as a reading of the text gives them, and a warning where
// lines would otherwise be lost or their writer meant more than is read.
// PATH in a warning stands for the descriptor's path.
TEST(Descriptor, EncodingsAndTextAfterNumbers)
{
    // The mark's three bytes in UTF-8, put before a row's text as an editor would leave them.
    const std::string bom = "\xEF\xBB\xBF";
    // A mark or an encoding is reported only where a command would have been lost: texts of
    // comments alone expect silence. In "s 0,5" the number ends at the comma, so the scale is 0
    // and both the leftover text and the empty size are reported. Where one line earns several
    // warnings, the leftover text comes first: "h -3 x" names the `x' before the negative size. "s
    // 0.001" scans well, but 100 and 80 shrink to 0.1 and 0.08, which truncate to 0.
    const desc_row rows[] = {
        {"UTF-8 mark before a command", 40, 60, bom + "w 64\nh 10\n", 64, 10, 32, 10,
         "warning: `PATH': line 1: its UTF-8 byte-order mark is skipped, so that the line is read as a command "
         "(taken as text it would be ignored)\n"},
        {"UTF-8 mark before a comment", 40, 60, bom + "# \xC3\xA4\nw 64\n", 64, 60, 32, 60, ""},
        {"UTF-16 little-endian, CR LF", 40, 60, utf16(u"# \u00e4 \U0001F600\r\nw 64\r\nh 10\r\n", true), 64, 10,
         32, 10,
         "warning: `PATH' is UTF-16 text (little-endian, with its byte-order mark); read as that text (taken as "
         "bytes every line would be ignored)\n"},
        {"UTF-16 big-endian, last line without newline", 100, 80, utf16(u"s 0.5\no 3 4", false), 50, 40, 3, 4,
         "warning: `PATH' is UTF-16 text (big-endian, with its byte-order mark); read as that text (taken as bytes "
         "every line would be ignored)\n"},
        {"UTF-16 of comments only", 40, 60, utf16(u"# nothing\n", true), 40, 60, 20, 60, ""},
        {"UTF-16 lone surrogate in a comment", 40, 60, utf16(u"#\xD800\nh 9\n", true), 40, 9, 20, 9,
         "warning: `PATH' is UTF-16 text (little-endian, with its byte-order mark); read as that text (taken as "
         "bytes every line would be ignored)\n"},
        {"decimal comma", 100, 80, "s 0,5\n", 0, 0, 0, 0,
         "warning: `PATH': line 1: `s 0,5': the text after its number (`,5') is not read; a decimal point is "
         "written `.'\nwarning: `PATH': line 1: `s 0,5' gives a display size of 0 (0x0)\n"},
        {"fraction of a width", 40, 60, "w 20.5\n", 20, 60, 10, 60,
         "warning: `PATH': line 1: `w 20.5': the text after its number (`.5') is not read\n"},
        {"unit after offsets, then a negative height", 40, 60, "o 10 20px \nh -3 x\n", 40, -3, 10, -3,
         "warning: `PATH': line 1: `o 10 20px ': the text after its numbers (`px') is not read\n"
         "warning: `PATH': line 2: `h -3 x': the text after its number (`x') is not read\n"
         "warning: `PATH': line 2: `h -3 x' gives a negative display size (40x-3)\n"},
        {"blanks after numbers", 40, 60, "w 64 \t\nh 10\r\n", 64, 10, 32, 10, ""},
        {"scale to nothing", 100, 80, "s 0.001\n", 0, 0, 0, 0,
         "warning: `PATH': line 1: `s 0.001' gives a display size of 0 (0x0)\n"},
        {"scale to nothing in one direction", 100, 1, "s 0.5\n", 50, 0, 25, 0,
         "warning: `PATH': line 1: `s 0.5' gives a display size of 0 (50x0)\n"},
    };
    for (const desc_row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        // Written for every row, since each one here has text, unlike in the table above.
        write_text(dir / "soldier.nfo", r.text);
        const std::string tex = (dir / "soldier.20.lbm").string(), nfo = (dir / "soldier.nfo").string();
        tmap_t t = {};
        t.width = r.w;
        t.height = r.h;
        ::testing::internal::CaptureStderr();
        txtr_read_desc(&t, tex.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.dim_x, r.dim_x);
        EXPECT_EQ(t.dim_y, r.dim_y);
        EXPECT_EQ(t.offset_x, r.offset_x);
        EXPECT_EQ(t.offset_y, r.offset_y);
        std::string want = r.warning;
        // A row may expect up to three warnings, each naming the file, so the replacement repeats
        // until no placeholder is left.
        for (size_t at; (at = want.find("PATH")) != std::string::npos;)
            want.replace(at, 4, nfo);
        EXPECT_EQ(err, want);
    }
}

// A listed heap: on Windows, whose names ignore case, `NAME.NFO' is the
// descriptor of NAME's textures; where case counts it is no descriptor, and
// said.
TEST(Descriptor, UpperCaseNfo)
{
    temp_dir dir;
    const fs::path heap = dir / tree_heap_dir;
    fs::create_directories(heap);
    write_text(heap / "Soldier.NFO", "w 64\n");
    // The listing is handed over by the test, not read from the directory, so both names reach the
    // cache in this spelling on every platform.
    const std::vector<std::string> names = {"Soldier.NFO", "soldier.20.lbm"};
    txtr_desc_cache cache;
    // The steps build on each other: the list tells the cache which names there are, read_all
    // loads the descriptors among them, the cached lookup serves a texture, and the last call
    // reports what was left unread.
    txtr_desc_list(&cache, names);
    EXPECT_TRUE(txtr_desc_read_all(&cache, dir.path).empty());
    tmap_t t = {};
    // The default display width is then 40 and the descriptor's is 64, so dim_x alone tells
    // whether the file was used.
    t.width = t.height = 40;
    ::testing::internal::CaptureStderr();
    txtr_read_desc_cached(&t, (std::string(tree_heap_dir) + "/soldier.20.lbm").c_str(), &cache);
    txtr_warn_unused_descriptors(cache);
    const std::string err = ::testing::internal::GetCapturedStderr();
#ifdef _WIN32
    EXPECT_EQ(t.dim_x, 64);
    EXPECT_EQ(err, "");
#else
    EXPECT_EQ(t.dim_x, 40);
    EXPECT_EQ(err, "warning: `dataorig/gfx/heap/Soldier.NFO' is not read: descriptors end in `.nfo', and names here "
                   "differ in case\n");
#endif
}

// The descriptor's name is the texture's path cut at its first dot, plus `.nfo': a.b.5.lbm belongs
// to a.nfo. The second file, a.b.nfo, is there to be wrongly picked by a cut at a later dot, which
// would give 20 in place of 10.
TEST(Descriptor, PathUpToTheFirstDot)
{
    temp_dir dir;
    write_text(dir / "a.nfo", "w 10\n");
    write_text(dir / "a.b.nfo", "w 20\n");
    tmap_t t = {};
    t.width = t.height = 4;
    const std::string tex = (dir / "a.b.5.lbm").string();
    txtr_read_desc(&t, tex.c_str());
    EXPECT_EQ(t.dim_x, 10);
    // The reader gets a pointer into this string; the check shows that it did not cut the name in
    // place.
    EXPECT_EQ(tex, (dir / "a.b.5.lbm").string());

    // No dot in the whole path: defaults only.
    t = {};
    t.width = t.height = 4;
    txtr_read_desc(&t, "nodot");
    EXPECT_EQ(t.dim_x, 4);
    EXPECT_EQ(t.offset_x, 2);
}

// Covers leading blanks, a plus sign, leading zeros and text after the digits, then the edges of a
// 32-bit int: 2147483647 and -2147483648 scan, and one more than the upper edge is reported as out
// of range, not wrapped.
TEST(ScanInt, LikePercentD)
{
    const struct {
        const char *in;
        scan_status st;
        int value;
    } rows[] = {{"7", SCAN_OK, 7},          {"07", SCAN_OK, 7},        {" +3x", SCAN_OK, 3},
                {"-12.lbm", SCAN_OK, -12},  {"lbm", SCAN_NONE, 0},     {"", SCAN_NONE, 0},
                {"-", SCAN_NONE, 0},        {"2147483647", SCAN_OK, 2147483647},
                {"2147483648", SCAN_RANGE, 0}, {"-2147483648", SCAN_OK, INT32_MIN},
                {"99999999999999999999999999", SCAN_RANGE, 0}};
    for (const auto &r : rows) {
        int v = 0;
        const char *end = nullptr;
        EXPECT_EQ(scan_int(r.in, &v, &end), r.st) << r.in;
        // The value is compared only after a successful scan; the 0 in the failing rows is filler
        // and says nothing about what v then holds.
        if (r.st == SCAN_OK) {
            EXPECT_EQ(v, r.value) << r.in;
        }
    }
}

namespace {

// Packs rectangles of the given sizes, in the given order, and stores the resulting height in
// maxy. Positions start at -1, so one that was never placed cannot pass for one placed at 0, 0.
std::vector<txtr_rect> pack(const std::vector<std::pair<int, int>> &sizes, int32_t *maxy)
{
    std::vector<txtr_rect> r;
    for (auto [w, h] : sizes)
        r.push_back({w, h, -1, -1});
    *maxy = txtr_pack(r.data(), (int)r.size());
    return r;
}

// Placement by exhaustive search, every column tried.
int32_t brute_pack(std::vector<txtr_rect> &r)
{
    // The rule in its plainest form: in the given order, each rectangle takes the topmost free
    // place inside the height used so far, and the leftmost in that row. If there is none, it
    // starts a new band at column 0.
    int32_t maxy = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        bool found = false;
        // The bottom edge must stay within maxy, so a rectangle never hangs partly below the used
        // area. For the first one maxy is 0, nothing fits, and it lands at 0, 0.
        for (int y = 0; !found && y + r[i].h <= maxy; ++y)
            for (int x = 0; !found && x + r[i].w <= 256; ++x) {
                // Two rectangles collide when their spans overlap in both directions. The
                // comparisons are strict, so edges that merely touch are allowed and neighbours
                // can sit flush.
                bool free = true;
                for (size_t j = 0; j < i && free; ++j)
                    free = !(x < r[j].x + r[j].w && r[j].x < x + r[i].w && y < r[j].y + r[j].h && r[j].y < y + r[i].h);
                if (free)
                    r[i].x = x, r[i].y = y, found = true;
            }
        if (!found)
            r[i].x = 0, r[i].y = maxy, maxy += r[i].h;
    }
    return maxy;
}

} // namespace

TEST(Pack, WorkedExamples)
{
    // In the third example 64x32 goes to 0, 0 and makes the height 32. 128x128 does not fit inside
    // that, so it starts at 0, 32 and the height becomes 160. 32x32 then goes back up to the gap
    // at 64, 0. The fourth shows the same return to an earlier row past a full-width rectangle.
    struct example {
        std::vector<std::pair<int, int>> sizes;
        std::vector<std::pair<int, int>> at;
        int32_t maxy;
    } examples[] = {
        {{{128, 128}, {128, 128}, {128, 128}, {128, 128}}, {{0, 0}, {128, 0}, {0, 128}, {128, 128}}, 256},
        {{{128, 128}, {64, 64}, {64, 64}, {64, 64}}, {{0, 0}, {128, 0}, {192, 0}, {128, 64}}, 128},
        {{{64, 32}, {128, 128}, {32, 32}}, {{0, 0}, {0, 32}, {64, 0}}, 160},
        {{{128, 10}, {256, 10}, {128, 10}}, {{0, 0}, {0, 10}, {128, 0}}, 20},
    };
    for (const example &e : examples) {
        int32_t maxy;
        const auto r = pack(e.sizes, &maxy);
        EXPECT_EQ(maxy, e.maxy);
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].x, e.at[i].first) << i;
            EXPECT_EQ(r[i].y, e.at[i].second) << i;
        }
    }

    // Fifteen terrain textures: seven full rows of two, the last alone.
    int32_t maxy;
    // Two fit side by side in 256 columns, so item i has row i / 2: item 13 is at 128, 6 * 128 =
    // 768, item 14 at 0, 7 * 128 = 896, and eight rows make 1024.
    const auto r = pack(std::vector<std::pair<int, int>>(15, {128, 128}), &maxy);
    EXPECT_EQ(maxy, 1024);
    EXPECT_EQ(r[14].x, 0);
    EXPECT_EQ(r[14].y, 896);
    EXPECT_EQ(r[13].x, 128);
    EXPECT_EQ(r[13].y, 768);
}

TEST(Pack, MatchesExhaustiveSearch)
{
    // A fixed seed, so the trial number in a failure leads to the same rectangles on the next run.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<txtr_rect> r(1 + rng() % 61);
        for (auto &t : r) {
            // A quarter of the rectangles span all 256 columns and close off the rows above, a
            // quarter have any width from 1 to 256, and the remaining half stay within 64 so that
            // gaps get filled.
            const int shape = (int)(rng() % 4);
            t.w = shape == 0 ? 256 : 1 + (int)(rng() % (shape == 1 ? 256 : 64));
            t.h = 1 + (int)(rng() % 48);
        }
        // Both searches write positions into their argument, so the slow one works on a copy made
        // before txtr_pack runs.
        std::vector<txtr_rect> expect = r;
        const int32_t want = brute_pack(expect);
        // Asserts, because once the heights differ a comparison of the single positions would only
        // repeat the failure.
        ASSERT_EQ(txtr_pack(r.data(), (int)r.size()), want) << trial;
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_EQ(r[i].x, expect[i].x) << trial << " " << i;
            ASSERT_EQ(r[i].y, expect[i].y) << trial << " " << i;
        }
    }
}

TEST(Descriptor, ScaleScansAsPercentF)
{
    // The scale is whatever sscanf's "%f" makes of the argument: where it
    // scans, the fields are scaled by it; where it does not, the line is
    // ignored with a warning and the defaults stand.
    const char *args[] = {"0x",  "0X",   "0xp1", "0x1p-1", "0x.8", "0x10", "1e",   "1e+",  "1e-1", "1e5",
                          ".",   ".5",   "5.",   "inf",    "-inf", "INF",  "nan",  "infinity", "+0.5", "-0.5",
                          "+",   "-",    "",     " \t0.25", "0.5abc", "1.5e+0", "+.", "-.e1", "00.75", "2"};
    for (const char *arg : args) {
        SCOPED_TRACE(std::string("s ") + arg);
        tmap_t t = {};
        t.width = 100;
        t.height = 80;
        // This test hands the text straight to txtr_apply_desc, without a file, so the default
        // size and offsets that the scale works on must be set first.
        txtr_desc_defaults(&t);
        const std::string text = std::string("s ") + arg + "\n";
        ::testing::internal::CaptureStderr();
        txtr_apply_desc(&t, text.data(), text.size(), "x.nfo");
        const std::string err = ::testing::internal::GetCapturedStderr();

        float scale = 0;
        int used = 0;
        // The expected result comes from sscanf itself. %n stores how many characters were taken
        // and does not add to the returned count, so 1 still means that a number scanned.
        const bool scans = std::sscanf(arg, "%f%n", &scale, &used) == 1;
#ifdef __GLIBC__
        // glibc's "%f" takes "0x" as the start of a hex number and then fails.
        const std::string a = arg;
        if (a == "0x" || a == "0X" || a == "0xp1") {
            EXPECT_FALSE(scans);
        }
#endif
        // The products are formed in double and cut toward zero, from the default fields: 100 and
        // 80 for the size, 50 for offset_x. The default offset_y equals the height, so dy serves
        // for both.
        const double dx = std::trunc((double)scale * 100), dy = std::trunc((double)scale * 80),
                     ox = std::trunc((double)scale * 50);
        // A NaN fails every comparison and an infinity exceeds the bound, so both fall into the
        // branch where the line is ignored. 1e5 gives 10000000 and still fits.
        const bool fits = scans && std::fabs(dx) < 2e9 && std::fabs(dy) < 2e9;
        if (fits) {
            const std::string negative = "warning: `x.nfo': line 1: `" + text.substr(0, text.size() - 1) +
                                         "' gives a negative display size (" + std::to_string((int)dx) + "x" +
                                         std::to_string((int)dy) + ")\n";
            // What "%f" leaves of the argument is said, but not read.
            const std::string line = text.substr(0, text.size() - 1), rest = arg + used;
            const std::string trailing = rest.empty() ? "" : "warning: `x.nfo': line 1: `" + line +
                                                                 "': the text after its number (`" + rest +
                                                                 "') is not read\n";
            const std::string zero = "warning: `x.nfo': line 1: `" + line + "' gives a display size of 0 (" +
                                     std::to_string((int)dx) + "x" + std::to_string((int)dy) + ")\n";
            // Leftover text is reported first, then a negative size, then a zero one. For "0.5abc"
            // only the first applies, with `abc' as the rest; for "-0.5" only the second, with
            // -50x-40.
            EXPECT_EQ(err, trailing + (dx < 0 || dy < 0 ? negative : "") + (dx == 0 || dy == 0 ? zero : ""));
            EXPECT_EQ(t.dim_x, (int32_t)dx);
            EXPECT_EQ(t.dim_y, (int32_t)dy);
            EXPECT_EQ(t.offset_x, (int32_t)ox);
            EXPECT_EQ(t.offset_y, (int32_t)dy);
        } else {
            // Only the start of the warning is checked, because an argument can be ignored for two
            // reasons, one that does not scan and one out of range, each with its own wording.
            EXPECT_NE(err.find("warning: `x.nfo': line 1: "), std::string::npos) << err;
            EXPECT_EQ(t.dim_x, 100);
            EXPECT_EQ(t.dim_y, 80);
            EXPECT_EQ(t.offset_x, 50);
            EXPECT_EQ(t.offset_y, 80);
        }
    }
}

// Runs txtr_take on one file for each outcome. A null picture next to a recorded fault shows that
// the refusal came without a picture being kept, whereas a pixel without a palette entry is found
// only after decoding.
TEST(TextureSources, EachStepRecordsItsProblem)
{
    // The texture phase's steps on one entry, as data: what each problem
    // holds, and that a picture the size rules refuse by its header is never
    // decoded.
    temp_dir dir;
    const fs::path heap = dir / tree_heap_dir;
    fs::create_directories(heap);
    // A grey ramp: entry i is i, i, i. Every colour of a test picture then has a nearest entry
    // that brute_nearest can work out separately.
    pic_rgb_t master[256];
    for (int i = 0; i < 256; ++i)
        master[i][0] = master[i][1] = master[i][2] = (uint8_t)i;
    const pic_map_ptr master_map = test_map(master);
    picwrite_image sparse = random_image(16, 8, 4, 7);
    sparse.pixels[5] = 9; // no entry in a colour map of 4
    // A source's slot changes which sizes are accepted: 16x8 is fine in slot 20, while 64x64 is
    // refused in slot 3. The wide picture is 258 columns, just past the 256 of a heap page's
    // width. The text in says is searched for as a part, so it need not be the whole message.
    const struct {
        const char *name;
        int slot;
        picwrite_bytes bytes; // empty: a directory under the name
        txtr_fault fault;
        bool decoded;
        const char *says; // in the problem's reason, refusal or size
    } cases[] = {
        {"fine.20.lbm", 20, picwrite_write(random_image(16, 8, 4, 1), {}), TXTR_FINE, true, ""},
        {"dir.21", 21, {}, TXTR_UNREADABLE, false, "a directory"},
        {"small.3.lbm", 3, picwrite_write(random_image(64, 64, 4, 2), {}), TXTR_TERRAIN_SIZE, false, "64x64"},
        {"wide.22.lbm", 22, picwrite_write(random_image(258, 2, 4, 3), {.compress = true}), TXTR_TOO_WIDE, false, "258x2"},
        {"five.23.lbm", 23, picwrite_write(random_image(16, 8, 32, 4), {.planes = 5}), TXTR_REFUSED, false,
         "ILBM with 5 planes; 8 are needed (`gfxview convert dataorig/gfx/heap/five.23.lbm NEW.lbm' writes 8 planes)"},
        {"sparse.24.lbm", 24, picwrite_write(sparse, {}), TXTR_NO_REMAP, true, "pixel value 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.empty())
            fs::create_directory(heap / c.name);
        else
            write_file(heap / c.name, c.bytes);
        txtr_source src;
        // The path is relative to the root passed to txtr_take, and the messages quote it in that
        // form, as the five-plane case shows.
        src.path = std::string(tree_heap_dir) + "/" + c.name;
        src.slot = c.slot;
        txtr_take(&src, dir.path, master_map.get());
        const txtr_problem &p = src.problem;
        EXPECT_EQ(p.fault, c.fault);
        EXPECT_EQ(src.pic != nullptr, c.decoded);
        EXPECT_EQ(src.bytes.size, 0u); // the file is let go
        // The faults store their details in different fields, so all of them are joined and
        // searched together. The bars keep the end of one field from forming a match with the
        // start of the next.
        const std::string said = p.reason + "|" + p.refusal + "|" + in_reason(p.why) + "|" +
                                 std::to_string(p.width) + "x" + std::to_string(p.height);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.fault == TXTR_FINE) { // remapped to the master palette
            ASSERT_EQ(src.pic->Type, PICT_8BIT_CHUNKY);
            // Made with the same arguments as the first case, so it is that picture again with its
            // own palette and pixel values, before the remap.
            const picwrite_image img = random_image(16, 8, 4, 1);
            for (size_t i = 0; i < img.pixels.size(); ++i) {
                // A pixel's colour is three bytes at 3 times its value. The remapped pixel must be
                // the index of the master entry nearest to that colour, not the old value.
                const uint8_t *rgb = &img.palette[3 * img.pixels[i]];
                const int best = brute_nearest(rgb[0], rgb[1], rgb[2], &master[0][0], 256);
                ASSERT_EQ(src.pic->Bitmap[i], best) << i;
            }
        }
    }
}

TEST(TextureSources, TakenOnAnyThreadsAsInOrder)
{
    // Forty sources, the 25th refused: on every thread count each source up
    // to it is taken exactly as in order, the picture bytes included, and it
    // keeps its problem.
    temp_dir dir;
    const fs::path heap = dir / tree_heap_dir;
    fs::create_directories(heap);
    pic_rgb_t master[256];
    for (int i = 0; i < 256; ++i)
        master[i][0] = (uint8_t)i, master[i][1] = (uint8_t)(i * 7), master[i][2] = (uint8_t)(255 - i);
    const pic_map_ptr master_map = test_map(master);
    // bad is an index from 0, so 24 is the 25th source.
    const size_t n = 40, bad = 24;
    // Taking a source fills it in, so each run needs a new set. Source 0 is t100.15 with slot 15
    // and source 24 is t124.39 with slot 39; the number after the dot matches the slot.
    auto sources = [&] {
        std::vector<txtr_source> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i].path = std::string(tree_heap_dir) + "/t" + std::to_string(100 + i) + "." + std::to_string(15 + i);
            v[i].slot = 15 + (int)i;
        }
        return v;
    };
    const std::vector<txtr_source> names = sources();
    // Width and seed both depend on i, so a result stored at the wrong index would differ in size
    // or bytes. The bad one holds two letters, which are no picture.
    for (size_t i = 0; i < n; ++i)
        write_file(dir / names[i].path, i == bad ? picwrite_bytes{'n', 'o'}
                                                 : picwrite_write(random_image(8 + (int)i, 5, 200, (unsigned)i), {}));
    std::vector<txtr_source> serial = sources();
    // One thread gives the reference that the parallel runs are held to. The assertion after it
    // makes sure that the reference itself refused the bad source.
    txtr_take_all(serial, dir.path, master_map.get(), 1);
    ASSERT_EQ(serial[bad].problem.fault, TXTR_REFUSED);
    for (int threads : {2, 5, 16, 64}) {
        SCOPED_TRACE(threads);
        std::vector<txtr_source> par = sources();
        txtr_take_all(par, dir.path, master_map.get(), threads);
        // Sources after the refused one are left out of the comparison: the promise tested covers
        // only those up to it.
        for (size_t i = 0; i <= bad; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(par[i].problem.fault, serial[i].problem.fault);
            EXPECT_EQ(par[i].problem.refusal, serial[i].problem.refusal);
            // Asserts that both have a picture or neither has, so the test on par alone is enough
            // before both pointers are used.
            ASSERT_EQ(par[i].pic != nullptr, serial[i].pic != nullptr);
            if (par[i].pic) {
                const size_t bytes = (size_t)par[i].pic->Width * par[i].pic->Height;
                // The sizes must agree before memcmp, which reads this many bytes from both
                // bitmaps, one byte a pixel.
                ASSERT_EQ(bytes, (size_t)serial[i].pic->Width * serial[i].pic->Height);
                EXPECT_EQ(std::memcmp(par[i].pic->Bitmap, serial[i].pic->Bitmap, bytes), 0);
            }
        }
    }
}
