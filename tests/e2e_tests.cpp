// procgfx end to end, run as a program in temporary data trees. Expected
// outputs are computed here, independently, from plain searches.
#include <cstring>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <thread>
#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#endif

#include "testutil.h"
#include "tree/gfxdata.h"

namespace {

const std::string kSuccessOut = "processing palette...\ncomputing inverse colormap" + std::string(8, '.') +
                                "\ncreating shading table..." + std::string(256, '.') +
                                "\ncomputing halfbright shading map...\ntmaps: remapping...\n"
                                "texture: dumping tmaps...\n";

struct texture_spec {
    std::string file; // entry name in the heap directory
    picwrite_image img;
    picwrite_options opt;
};

// A data tree under construction.
struct tree {
    temp_dir dir;
    picwrite_bytes master; // 768 bytes

    explicit tree(unsigned seed = 1, bool make_outputs = true)
    {
        std::mt19937 rng(seed);
        master.resize(768);
        for (auto &c : master)
            c = (uint8_t)rng();
        fs::create_directories(dir / "dataorig/gfx/heap");
        fs::create_directories(dir / "dataorig/gfx/misc");
        if (make_outputs) {
            fs::create_directories(dir / "data/gfx/misc");
            fs::create_directories(dir / "data/gfx/heap");
        }
    }
    fs::path heap() const { return dir / "dataorig/gfx/heap"; }
    void write_palette(const picwrite_bytes &pal, picwrite_options opt = {})
    {
        picwrite_image img;
        img.w = img.h = 4;
        img.pixels.assign(16, 0);
        img.palette = pal;
        write_file(dir / "dataorig/gfx/misc/palette.lbm", picwrite_write(img, opt));
    }
    void write_texture(const texture_spec &t) { write_file(heap() / t.file, picwrite_write(t.img, t.opt)); }
    run_result run(std::vector<std::string> args = {}, long fsize_limit = 0,
                   const std::vector<std::string> &env = {}) const
    {
        args.insert(args.begin(), PROCGFX_BIN);
        return run_program(args, dir.path, fsize_limit, "", env);
    }
};

// Textures for every slot: terrain 128 x 128, the rest of assorted sizes,
// in every form.
std::vector<texture_spec> full_set(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<texture_spec> set;
    for (int s = 0; s < TMAP_NROF; ++s) {
        int w = 128, h = 128;
        if (s > TMAP_TERRAIN_LAST) {
            w = s == TMAP_SKY ? 256 : 1 + (int)(rng() % 100);
            h = 1 + (int)(rng() % 90);
        }
        const bool pbm = rng() % 2;
        if (pbm)
            w += w & 1; // netpbm-style even rows keep the test's width simple
        const int colors = 1 + (int)(rng() % 256);
        texture_spec t{"t" + std::to_string(rng() % 4) + "." + std::to_string(s) + (pbm ? ".pbm" : ".lbm"),
                       random_image(w, h, colors, seed * 100 + (unsigned)s),
                       {.pbm = pbm, .compress = (rng() % 2) == 1}};
        set.push_back(t);
    }
    return set;
}

// What procgfx must write, computed from the inputs by plain searches.
struct expected {
    picwrite_bytes palette_dat, tmaps_dat, tmaps_tab;
};

void put_le32(picwrite_bytes &out, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)((uint32_t)v >> (8 * i)));
}

int trunc_div256(int x) { return x < 0 ? -(-x / 256) : x / 256; }

picwrite_bytes expected_palette(const picwrite_bytes &m)
{
    picwrite_bytes out(PALETTE_INFO_SIZE);
    const uint8_t *pal = m.data();
    for (int j = 0; j < 256; ++j)
        for (int k = 0; k < 256; ++k) {
            const int r = pal[3 * k], g = pal[3 * k + 1], b = pal[3 * k + 2];
            out[256 * j + k] = (uint8_t)brute_nearest(r + trunc_div256(-r * j), g + trunc_div256((170 - g) * j),
                                                      b + trunc_div256((255 - b) * j), pal, 256);
        }
    std::copy(m.begin(), m.end(), out.begin() + 65536);
    for (int k = 0; k < 256; ++k)
        out[66304 + k] = (uint8_t)brute_nearest(pal[3 * k] >> 1, pal[3 * k + 1] >> 1, pal[3 * k + 2] >> 1, pal, 256);
    for (int i = 0; i < 32768; ++i) {
        const int r = 8 * (i & 31), g = 8 * ((i >> 5) & 31), b = 8 * ((i >> 10) & 31);
        out[66560 + i] = (uint8_t)brute_nearest(r, g, b, pal, 256);
        out[99328 + i] = (uint8_t)(128 + brute_nearest(r, g, b, pal + 384, 128));
    }
    out[132096] = (uint8_t)brute_nearest(255, 255, 255, pal, 256);
    out[132097] = (uint8_t)brute_nearest(0, 0, 0, pal, 256);
    out[132098] = (uint8_t)brute_nearest(0, 170, 255, pal, 256);
    return out;
}

// Records and heap for a full set without descriptors (descriptors have their
// own table in tool_tests); the palette tables too when asked for.
expected expect_outputs(const picwrite_bytes &master, const std::vector<texture_spec> &set, bool palette = false)
{
    expected e;
    if (palette)
        e.palette_dat = expected_palette(master);
    struct placed {
        int x, y, w, h;
    };
    std::vector<placed> at;
    int maxy = 0;
    for (const texture_spec &t : set) {
        const int w = t.img.w, h = t.img.h;
        bool found = false;
        placed p{0, maxy, w, h};
        for (int y = 0; !found && y + h <= maxy; ++y)
            for (int x = 0; !found && x + w <= 256; ++x) {
                bool free = true;
                for (const placed &o : at)
                    free = free && !(x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h);
                if (free)
                    p = {x, y, w, h}, found = true;
            }
        if (!found)
            maxy += h;
        at.push_back(p);
    }
    e.tmaps_dat.assign((size_t)256 * maxy, 0);
    for (size_t s = 0; s < set.size(); ++s) {
        const texture_spec &t = set[s];
        const placed &p = at[s];
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x) {
                const uint8_t v = t.img.pixels[(size_t)y * p.w + x];
                e.tmaps_dat[(size_t)256 * (p.y + y) + p.x + x] = (uint8_t)brute_nearest(
                    t.img.palette[3 * v], t.img.palette[3 * v + 1], t.img.palette[3 * v + 2], master.data(), 256);
            }
        auto bits = [](int v) { return __builtin_ctz((unsigned)v); };
        for (int32_t v : {bits(p.w), bits(p.h), p.w, p.h, p.w, p.h, p.w / 2, p.h, 256 * p.y + p.x})
            put_le32(e.tmaps_tab, v);
    }
    return e;
}

// Fill a tree with a palette picture and a full set of textures.
void fill_full(tree &t, unsigned seed, std::vector<texture_spec> *set_out = nullptr)
{
    t.write_palette(t.master, {.compress = seed % 2 == 0});
    const auto set = full_set(seed);
    for (const texture_spec &s : set)
        t.write_texture(s);
    if (set_out)
        *set_out = set;
}

picwrite_bytes out_file(const tree &t, const char *rel) { return read_file(t.dir / rel); }

bool exists(const tree &t, const char *rel) { return fs::exists(t.dir / rel); }

// The fatal line of an assertion or abort in procgfx.cpp, or in the tool file named.
std::string check_line(const std::string &function, const std::string &tail, const std::string &file = "procgfx")
{
    return "fatal: " + file + "\\.cpp: [0-9]+: " + function + ": " + tail + "\n$";
}

void expect_matches(const std::string &text, const std::string &pattern)
{
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << "text: " << text << "\npattern: " << pattern;
}

// No temporary output files left anywhere in the tree.
void expect_no_temporaries(const tree &t)
{
    for (const auto &e : fs::recursive_directory_iterator(t.dir.path))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Nothing beside the outputs: no temporary, second name or journal.
void expect_no_leftovers(const fs::path &root)
{
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        EXPECT_TRUE(ext != ".tmp" && ext != ".old" && ext != ".commit") << e.path();
    }
}

// One call on one file failing with one errno in a run of procgfx.
struct injected {
    const char *call;    // the libc function, for the fault hook
    const char *syscall; // the system call it makes, for strace
    std::string path;    // relative to the tree; a substring for the hook
    int err;
    int nth = 1;        // which matching call fails
    int strace_nth = 0; // the same for strace, when it counts other calls too (0: nth)
    std::string strace_path = ""; // strace's -P, when not `path` (empty syscall: no strace)
};

[[maybe_unused]] bool strace_works()
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    return false;
#else
    static const bool works = [] {
        temp_dir d;
        return run_program({"/bin/sh", "-c", "strace -qq -o /dev/null true"}, d.path).status == 0;
    }();
    return works;
#endif
}

// The run with the fault injected each way this machine has: through the
// tests' fault hook (LD_PRELOAD), and through strace's injection where strace
// can trace; `check` sees each result, with the way's name, before the next
// run. Not called where neither works.
void run_injected(const tree &t, const injected &f,
                  const std::function<void(const std::string &, const run_result &)> &check)
{
#if defined(FAULTSHIM) && !defined(PROCGFX_TESTS_EMULATED)
    const std::string injection = "FAULT_INJECT=" + std::string(f.call) + ":" + std::to_string(f.err) + ":" +
                                  std::to_string(f.nth) + ":" + f.path;
    check("fault hook", t.run({}, 0, {"LD_PRELOAD=" FAULTSHIM, injection, "ASAN_OPTIONS=verify_asan_link_order=0"}));
    if (strace_works() && *f.syscall) {
        const std::string rel = f.strace_path.empty() ? f.path : f.strace_path;
        const std::string abs = (t.dir.path / rel).string();
        run_result r = run_program({"strace", "-qq", "-o", "/dev/null", "-P", rel, "-P", abs, "-e",
                                    std::string("trace=") + f.syscall, "-e",
                                    std::string("inject=") + f.syscall + ":error=" + std::to_string(f.err) +
                                        ":when=" + std::to_string(f.strace_nth ? f.strace_nth : f.nth),
                                    PROCGFX_BIN},
                                   t.dir.path, 0, "", {"ASAN_OPTIONS=detect_leaks=0"}); // LeakSanitizer cannot run traced
        // strace's own notes (how it resolved the paths) are not procgfx's.
        r.err = std::regex_replace(r.err, std::regex("^strace: [^\n]*\n"), "");
        check("strace", r);
    }
#else
    (void)t, (void)f, (void)check;
#endif
}

} // namespace

TEST(EndToEnd, RandomTreesMatchIndependentComputation)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::vector<texture_spec> set;
        tree t(seed);
        fill_full(t, seed, &set);
        const run_result r = t.run({"ignored", "--arguments"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kSuccessOut);
        EXPECT_EQ(r.err, "");
        const expected e = expect_outputs(t.master, set, true);
        EXPECT_TRUE(out_file(t, "data/gfx/misc/palette.dat") == e.palette_dat);
        EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.dat") == e.tmaps_dat);
        EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.tab") == e.tmaps_tab);
        expect_no_temporaries(t);
    }
}

TEST(EndToEnd, PaletteTableProperties)
{
    // Entries chosen so that the searched colours of the worked cases are
    // exactly present: (1,169,254), (0,85,127), and (248,0,0) and so on.
    picwrite_bytes pal(768);
    std::mt19937 rng(5);
    for (auto &c : pal)
        c = (uint8_t)(rng() % 200 + 20);
    auto set = [&](int i, int r, int g, int b) { pal[3 * i] = (uint8_t)r, pal[3 * i + 1] = (uint8_t)g, pal[3 * i + 2] = (uint8_t)b; };
    set(10, 255, 0, 0);
    set(11, 1, 169, 254);
    set(12, 0, 0, 0);
    set(13, 0, 85, 127);
    set(14, 1, 0, 0);
    set(15, 2, 169, 254); // (1,0,0) at level 255 must pick 11, not this
    set(20, 7, 7, 7);
    set(21, 7, 7, 7); // duplicate: level 0 maps it to 20
    set(30, 248, 0, 0);
    set(31, 0, 248, 0);
    set(32, 0, 0, 248);
    set(33, 248, 248, 248);
    tree t;
    t.write_palette(pal);
    for (const texture_spec &s : full_set(1))
        t.write_texture(s);
    ASSERT_EQ(t.run().status, 0);
    const picwrite_bytes d = out_file(t, "data/gfx/misc/palette.dat");
    ASSERT_EQ(d.size(), 132099u);
    auto shade = [&](int level, int k) { return d[256 * level + k]; };
    EXPECT_EQ(shade(255, 10), 11);
    EXPECT_EQ(shade(128, 12), 13);
    EXPECT_EQ(shade(255, 14), 11);
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(shade(0, k), brute_nearest(pal[3 * k], pal[3 * k + 1], pal[3 * k + 2], pal.data(), k + 1));
    EXPECT_EQ(shade(0, 21), 20);
    const uint8_t *inv = &d[66560], *gouraud = &d[99328];
    EXPECT_EQ(inv[0], 12);
    EXPECT_EQ(inv[31], 30);
    EXPECT_EQ(inv[992], 31);
    EXPECT_EQ(inv[31744], 32);
    EXPECT_EQ(inv[32767], 33);
    for (int i = 0; i < 32768; ++i)
        ASSERT_GE(gouraud[i], 128) << i;
    EXPECT_EQ(d[132097], 12); // COLOR_BLACK
}

TEST(EndToEnd, AllBlackPalette)
{
    tree t;
    t.write_palette(picwrite_bytes(768, 0));
    for (const texture_spec &s : full_set(2))
        t.write_texture(s);
    ASSERT_EQ(t.run().status, 0);
    const picwrite_bytes d = out_file(t, "data/gfx/misc/palette.dat");
    ASSERT_EQ(d.size(), 132099u);
    for (size_t i = 0; i < d.size(); ++i)
        ASSERT_EQ(d[i], i >= 99328 && i < 132096 ? 128 : 0) << i;
    const picwrite_bytes heap = out_file(t, "data/gfx/heap/tmaps.dat");
    for (uint8_t v : heap)
        ASSERT_EQ(v, 0);
}

TEST(EndToEnd, TerrainHeapLayout)
{
    // Fifteen 128 x 128 terrain textures: seven full rows of two and the last
    // alone; the rest of the slots are tall enough to start new strips.
    std::vector<texture_spec> set = full_set(4);
    for (int s = TMAP_TERRAIN_LAST + 1; s < TMAP_NROF; ++s)
        set[s].img = random_image(200, 1 + s % 3, 4, (unsigned)s);
    tree t(4);
    t.write_palette(t.master);
    for (const texture_spec &s : set)
        t.write_texture(s);
    ASSERT_EQ(t.run().status, 0);
    const picwrite_bytes tab = out_file(t, "data/gfx/heap/tmaps.tab");
    ASSERT_EQ(tab.size(), 2196u);
    auto field = [&](int slot, int f) { return tab_field(tab, slot, f); };
    for (int s = 0; s < 15; ++s) {
        EXPECT_EQ(field(s, 0), 7);
        EXPECT_EQ(field(s, 1), 7);
        EXPECT_EQ(field(s, 8), 256 * 128 * (s / 2) + 128 * (s % 2)) << s;
    }
    // Slot 15 is the first 200-wide texture: beside slot 14 there is no room.
    EXPECT_EQ(field(15, 8), 256 * 1024);
    const picwrite_bytes heap = out_file(t, "data/gfx/heap/tmaps.dat");
    const expected e = expect_outputs(t.master, set);
    EXPECT_TRUE(heap == e.tmaps_dat);
    // The right half beside slot 14 is zeros.
    for (int y = 896; y < 1024; ++y)
        for (int x = 128; x < 256; ++x)
            ASSERT_EQ(heap[(size_t)256 * y + x], 0);
}

TEST(EndToEnd, EntryNamesAndSlots)
{
    std::vector<texture_spec> set = full_set(6);
    tree t(6);
    t.write_palette(t.master);
    for (const texture_spec &s : set)
        t.write_texture(s);
    // name.07 is slot 7; later names replace earlier ones with a warning.
    texture_spec seven = set[7];
    seven.file = "zz.07";
    seven.img = random_image(128, 128, 3, 77);
    t.write_texture(seven);
    set[7] = seven;
    // Names of any length: a 200-character name and its descriptor.
    const std::string long_name(200, 'n');
    fs::remove(t.heap() / set[30].file);
    set[30].file = long_name + ".30.lbm";
    t.write_texture(set[30]);
    write_text(t.heap() / (long_name + ".nfo"), "w 17\n");
    write_text(t.heap() / "README", "ignored");
    write_text(t.heap() / "t0.nfo", "# no commands\n");
    write_text(t.heap() / "name.lbm", "not a picture, and no slot");
    const run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccessOut);
    expect_matches(r.err, "^warning: texture: `dataorig/gfx/heap/zz\\.07' replaces `dataorig/gfx/heap/t[0-3]\\.7\\.(lbm|pbm)' in slot 7 \\(TMAP_TERRA_7\\)\n$");
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.dat") == expect_outputs(t.master, set).tmaps_dat);
    const picwrite_bytes tab = out_file(t, "data/gfx/heap/tmaps.tab");
    EXPECT_EQ(tab_field(tab, 30, 4), 17); // dim_x from the long-named descriptor
    EXPECT_EQ(tab_field(tab, 30, 6), 8);  // offset_x = 17 >> 1

    // A small texture in slot 15 is accepted.
    texture_spec sky = set[15];
    sky.img = random_image(64, 64, 5, 15);
    fs::remove(t.heap() / set[15].file);
    t.write_texture(sky);
    EXPECT_EQ(t.run().status, 0);
}

TEST(EndToEnd, Descriptors)
{
    // One descriptor per name before the first dot.
    std::vector<texture_spec> set = full_set(7);
    set[20] = {"unique.20.lbm", random_image(40, 60, 3, 20), {}};
    set[21] = {"unique.21.lbm", random_image(40, 60, 3, 21), {}}; // the same descriptor, read for both
    tree t(7);
    t.write_palette(t.master);
    for (const texture_spec &s : set)
        t.write_texture(s);
    write_text(t.heap() / "unique.nfo", "s 0.5\no 7 9\nw 11");
    const run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes tab = out_file(t, "data/gfx/heap/tmaps.tab");
    for (int slot : {20, 21}) {
        std::vector<int32_t> fields;
        for (int f = 0; f < 9; ++f)
            fields.push_back(tab_field(tab, slot, f));
        EXPECT_EQ(fields, (std::vector<int32_t>{3, 2, 40, 60, 11, 30, 5, 9, fields[8]})) << slot;
    }
}

TEST(EndToEnd, WarningsNameFileAndLineAndChangeNothing)
{
    std::vector<texture_spec> set = full_set(7);
    set[20] = {"unique.20.lbm", random_image(40, 60, 3, 20), {}};
    set[21] = {"unique.21.lbm", random_image(40, 60, 3, 21), {}};
    tree t(7);
    t.write_palette(t.master);
    for (const texture_spec &s : set)
        t.write_texture(s);
    // Applied to both textures, said once.
    write_text(t.heap() / "unique.nfo", "s 0.5\n  w 99\nh -3\n");
    run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    const picwrite_bytes tab = out_file(t, "data/gfx/heap/tmaps.tab"), dat = out_file(t, "data/gfx/heap/tmaps.dat");
    for (int slot : {20, 21}) {
        std::vector<int32_t> fields;
        for (int f = 4; f < 8; ++f)
            fields.push_back(tab_field(tab, slot, f));
        EXPECT_EQ(fields, (std::vector<int32_t>{20, -3, 10, -3})) << slot;
    }
    const std::string desc_warnings =
        "warning: `dataorig/gfx/heap/unique.nfo': line 2: `  w 99' ignored: it starts with blanks before its command\n"
        "warning: `dataorig/gfx/heap/unique.nfo': line 3: `h -3' gives a negative display size (20x-3)\n";
    EXPECT_EQ(r.err, desc_warnings);

    // A descriptor that serves no texture (a misspelt name, a name with a
    // dot in it) is said, and changes nothing.
    write_text(t.heap() / "uniqeu.nfo", "w 5\n");
    write_text(t.heap() / "unique.x.nfo", "w 5\n");
    r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccessOut); // piped: the progress bytes as ever
    EXPECT_EQ(r.err, desc_warnings +
                         "warning: `dataorig/gfx/heap/uniqeu.nfo' matches no texture (a descriptor serves the "
                         "textures named as it is up to their first dot)\n"
                         "warning: `dataorig/gfx/heap/unique.x.nfo' matches no texture (a descriptor serves the "
                         "textures named as it is up to their first dot)\n");
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.tab") == tab);
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.dat") == dat);
#ifndef _WIN32
    // A descriptor that is a link to nothing is no descriptor, and is said.
    fs::remove(t.heap() / "uniqeu.nfo");
    fs::remove(t.heap() / "unique.x.nfo");
    fs::remove(t.heap() / "unique.nfo");
    fs::create_symlink("gone.nfo", t.heap() / "unique.nfo");
    r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: `dataorig/gfx/heap/unique.nfo' is a symbolic link to nothing; taken as no descriptor\n");
#endif
}

#if !defined(_WIN32) && !defined(PROCGFX_TESTS_EMULATED)
namespace {

// procgfx with standard output and standard error on one terminal, in raw
// mode (no CR added): everything it shows, in the order shown.
std::string run_on_terminal(const fs::path &cwd)
{
    int master, slave;
    struct termios raw = {};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return "openpty failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        if (chdir(cwd.c_str()) == 0)
            execl(PROCGFX_BIN, PROCGFX_BIN, (char *)nullptr);
        _exit(127);
    }
    close(slave);
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            shown.append(buf, (size_t)n);
    close(master);
    int status;
    waitpid(pid, &status, 0);
    return shown;
}

} // namespace

TEST(EndToEnd, DiagnosticsStartTheirOwnLineOnATerminal)
{
    tree t(7);
    fill_full(t, 7);
    write_text(t.heap() / "nothing.nfo", "w 5\n");
    const std::string warning = "warning: `dataorig/gfx/heap/nothing.nfo' matches no texture (a descriptor serves the "
                                "textures named as it is up to their first dot)\n";
    const std::string until_remap = kSuccessOut.substr(0, kSuccessOut.find("tmaps: remapping...") + 19);
    // The warning comes while "tmaps: remapping..." waits for its newline:
    // that line is ended first, and the next banner does not add a blank one.
    EXPECT_EQ(run_on_terminal(t.dir.path), until_remap + "\n" + warning + "texture: dumping tmaps...\n");
    // Piped, the bytes of standard output stay as they are.
    const run_result piped = t.run();
    EXPECT_EQ(piped.out, kSuccessOut);
    EXPECT_EQ(piped.err, warning);

    // A fatal error in the middle of a line.
    write_file(t.heap() / "bad.30.lbm", picwrite_bytes(40, 'z'));
    const std::string shown = run_on_terminal(t.dir.path);
    expect_matches(shown, "^" + std::regex_replace(until_remap, std::regex("\\."), "\\.") +
                              "\ntexture: `dataorig/gfx/heap/bad\\.30\\.lbm': not a format this library reads; " +
                              check_line("proc_tmap", "assertion failure: thepic"));
}
#endif

TEST(EndToEnd, NoDataTree)
{
    temp_dir empty;
    const run_result r = run_program({PROCGFX_BIN}, empty.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "processing palette...");
    EXPECT_EQ(r.err, "palette: neither `dataorig/gfx/misc/palette.lbm' nor `dataorig/gfx/misc/palette.png' exists; "
                     "fatal: Coudln't open `dataorig/gfx/misc/palette.lbm'\n");
    EXPECT_TRUE(fs::is_empty(empty.path));
}

TEST(EndToEnd, PaletteFailures)
{
    const std::string stages = "processing palette...\ncomputing inverse colormap" + std::string(8, '.') +
                               "\ncreating shading table..." + std::string(256, '.') +
                               "\ncomputing halfbright shading map...\n";
    picwrite_image img;
    img.w = img.h = 4;
    img.pixels.assign(16, 0);
    img.palette.assign(768, 3);
    picwrite_bytes truncated = picwrite_write(img, {});
    truncated.resize(truncated.size() - 5);
    auto palette_file = [](const picwrite_bytes &bytes) {
        return [bytes](tree &t) { write_file(t.dir / "dataorig/gfx/misc/palette.lbm", bytes); };
    };
    struct row {
        const char *what;
        std::function<void(tree &)> write_palette;
        bool misc_dir;
        std::string out, err;
    } rows[] = {
        {"not IFF", palette_file(picwrite_bytes(100, 'x')), true, "processing palette...",
         "^palette: `dataorig/gfx/misc/palette\\.lbm': not a format this library reads; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"truncated", palette_file(truncated), true, "processing palette...",
         "^palette: `dataorig/gfx/misc/palette\\.lbm': ILBM data ends inside its BODY chunk; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"five planes", [](tree &t) { t.write_palette(t.master, {.planes = 5}); }, true, "processing palette...",
         "^palette: `dataorig/gfx/misc/palette\\.lbm': ILBM with 5 planes; 8 are needed; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"a JPEG", palette_file({0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0}), true, "processing palette...",
         "^palette: `dataorig/gfx/misc/palette\\.lbm': not a format this library reads \\(JPEG data\\); fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"a directory", [](tree &t) { fs::create_directories(t.dir / "dataorig/gfx/misc/palette.lbm"); }, true, "processing palette...",
         "^palette: `dataorig/gfx/misc/palette\\.lbm': a directory, not a regular file; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"short colour map", [](tree &t) { t.write_palette(picwrite_bytes(765, 9)); }, true, "processing palette...",
         "^fatal: palette: `dataorig/gfx/misc/palette\\.lbm' has a colour map of 255 entries; 256 are needed\n$"},
        {"no colour map", [](tree &t) { t.write_palette(t.master, {.palette = false}); }, true, "processing palette...",
         "^fatal: palette: `dataorig/gfx/misc/palette\\.lbm' has a colour map of 0 entries; 256 are needed\n$"},
        {"missing data/gfx/misc", [](tree &t) { t.write_palette(t.master); }, false, stages,
         "^output: the directory `data/gfx/misc' does not exist \\(procgfx creates none\\); "
         "fatal: couldn't open `data/gfx/misc/palette\\.dat': No such file or directory\n$"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tree t(1, false);
        fs::create_directories(t.dir / "data/gfx/heap");
        if (r.misc_dir)
            fs::create_directories(t.dir / "data/gfx/misc");
        r.write_palette(t);
        const run_result res = t.run();
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, r.out);
        expect_matches(res.err, r.err);
        EXPECT_FALSE(exists(t, "data/gfx/misc/palette.dat"));
        EXPECT_FALSE(exists(t, "data/gfx/heap/tmaps.dat"));
        expect_no_temporaries(t);
    }
}

TEST(EndToEnd, TextureFailures)
{
    const std::string until_remap = kSuccessOut.substr(0, kSuccessOut.find("tmaps: remapping...") + 19);
    const std::string kTakes = "procgfx takes IFF ILBM of 8 planes or PBM, PNG and TGA";
    auto convertible = [&](const std::string &format, const std::string &name) {
        return "^texture: `dataorig/gfx/heap/" + name + "': " + format + ", which procgfx does not take; " + kTakes +
               " \\(`gfxview convert dataorig/gfx/heap/" + name + " NEW\\.png' writes it as PNG\\); " +
               check_line("proc_tmap", "assertion failure: thepic");
    };
    struct row {
        const char *what;
        int slot;
        std::string file;
        picwrite_bytes content; // empty: a picture from `img`
        picwrite_image img;
        picwrite_options opt;
        std::string err;
    } rows[] = {
        {"unreadable", 20, "bad.20.lbm", picwrite_bytes(50, 'z'), {}, {},
         "^texture: `dataorig/gfx/heap/bad\\.20\\.lbm': not a format this library reads; " + check_line("proc_tmap", "assertion failure: thepic")},
        // IFF that other readers take: the message says how to widen it.
        {"five planes", 21, "five.21.lbm", {}, random_image(8, 8, 32, 1), {.planes = 5},
         "^texture: `dataorig/gfx/heap/five\\.21\\.lbm': ILBM with 5 planes; 8 are needed \\(`gfxview convert "
         "dataorig/gfx/heap/five\\.21\\.lbm NEW\\.lbm' writes 8 planes\\); " + check_line("proc_tmap", "assertion failure: thepic")},
        {"24 planes", 25, "deep.25.lbm",
         picwrite_form("ILBM", [] {
             picwrite_bytes c = picwrite_chunk("BMHD", picwrite_bmhd(8, 2, 24, 0, 0));
             picwrite_append(c, picwrite_chunk("BODY", picwrite_bytes(2 * 24 * 2, 0x5a)));
             return c;
         }()),
         {}, {},
         "^texture: `dataorig/gfx/heap/deep\\.25\\.lbm': ILBM with 24 planes; 8 are needed \\(`gfxview convert "
         "dataorig/gfx/heap/deep\\.25\\.lbm NEW\\.png' writes it as PNG\\); " + check_line("proc_tmap", "assertion failure: thepic")},
        // Formats procgfx does not take: named, with the formats it takes
        // and, when the library reads the file, how to convert it.
        {"a broken JPEG named .png", 23, "photo.23.png", {0xff, 0xd8, 0xff, 0xdb, 0, 0x43, 0}, {}, {},
         "^texture: `dataorig/gfx/heap/photo\\.23\\.png': JPEG data [^;]*; " + kTakes + "; " + check_line("proc_tmap", "assertion failure: thepic")},
        {"a broken GIF", 24, "anim.24.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, {}, {},
         "^texture: `dataorig/gfx/heap/anim\\.24\\.gif': GIF data [^;]*; " + kTakes + "; " + check_line("proc_tmap", "assertion failure: thepic")},
        {"a JPEG", 23, "photo.23.jpg", jpeg_file(12, 7), {}, {}, convertible("JPEG", "photo\\.23\\.jpg")},
        {"a GIF", 24, "anim.24.gif", picwrite_gif(4, 2, true, 0, 0, 4, 2, -1, {0, 1, 2, 3, 3, 2, 1, 0}), {}, {},
         convertible("GIF", "anim\\.24\\.gif")},
        {"a BMP", 25, "flat.25.bmp", picwrite_bmp(2, 2, 24, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 1, 2, 3, 0, 0}), {}, {},
         convertible("BMP", "flat\\.25\\.bmp")},
        {"a PCX", 26, "old.26.pcx", picwrite_pcx(4, 2, 8, 3, 4, {0xc4, 1, 2, 3, 4, 5, 0xcc, 6, 7, 8, 9, 10, 11, 12, 13}), {}, {},
         convertible("PCX", "old\\.26\\.pcx")},
        {"PBM of 0 planes", 22, "zero.22.pbm",
         [] {
             const picwrite_image img = random_image(8, 8, 4, 7);
             return picwrite_form("PBM ", [&] {
                 picwrite_bytes c = picwrite_chunk("BMHD", picwrite_bmhd(8, 8, 0, 0, 0));
                 picwrite_append(c, picwrite_chunk("CMAP", img.palette));
                 picwrite_append(c, picwrite_chunk("BODY", picwrite_pbm_rows(img)));
                 return c;
             }());
         }(),
         {}, {},
         "^texture: `dataorig/gfx/heap/zero\\.22\\.pbm': PBM with 0 planes; " + check_line("proc_tmap", "assertion failure: thepic")},
        {"terrain 64 x 64", 3, "small.3.lbm", {}, random_image(64, 64, 4, 2), {},
         "^texture: `dataorig/gfx/heap/small\\.3\\.lbm' has incorrect width \\(64x64\\)" + check_line("proc_tmap", "abort!")},
        {"terrain of wrong height", 14, "tall.14.lbm", {}, random_image(128, 64, 4, 2), {},
         "^texture: `dataorig/gfx/heap/tall\\.14\\.lbm' has incorrect width \\(128x64\\)" + check_line("proc_tmap", "abort!")},
        {"wider than the heap", 16, "wide.16.lbm", {}, random_image(258, 2, 4, 3), {},
         "^fatal: texture: `dataorig/gfx/heap/wide\\.16\\.lbm' is 258 pixels wide; the heap is 256 wide\n$"},
        // The size is taken from the header, before the pixels are decoded:
        // these files end right after it, yet are refused for their size.
        {"wider than the heap, by its header", 16, "wide.16.tga",
         [] { picwrite_bytes b = picwrite_tga(300, 2, picwrite_bytes(1800, 7), false); b.resize(18); return b; }(), {}, {},
         "^fatal: texture: `dataorig/gfx/heap/wide\\.16\\.tga' is 300 pixels wide; the heap is 256 wide\n$"},
        {"terrain of wrong size, by its header", 4, "cut.4.lbm",
         [] { picwrite_bytes b = picwrite_write(random_image(64, 32, 4, 9), {}); b.resize(48); return b; }(), {}, {},
         "^texture: `dataorig/gfx/heap/cut\\.4\\.lbm' has incorrect width \\(64x32\\)" + check_line("proc_tmap", "abort!")},
        {"no colour map", 17, "nomap.17.lbm", {}, random_image(8, 8, 4, 4), {.palette = false},
         "^texture: `dataorig/gfx/heap/nomap\\.17\\.lbm': no colour map; " + check_line("proc_tmap", "assertion failure: !j")},
        {"pixels beyond its colour map", 18, "few.18.lbm", {}, [] { auto i = random_image(8, 8, 200, 5); i.palette.resize(30); return i; }(), {},
         "^texture: `dataorig/gfx/heap/few\\.18\\.lbm': pixel value 196 has no entry in a colour map of 10; " + check_line("proc_tmap", "assertion failure: !j")},
        {"negative slot", -1, "neg.-1.lbm", {}, random_image(8, 8, 4, 6), {},
         "^fatal: texture: `dataorig/gfx/heap/neg\\.-1\\.lbm' names a slot outside 0 to 60\n$"},
        {"slot 61", -1, "big.61", {}, random_image(8, 8, 4, 6), {},
         "^fatal: texture: `dataorig/gfx/heap/big\\.61' names a slot outside 0 to 60\n$"},
        {"slot beyond int", -1, "huge.99999999999.lbm", {}, random_image(8, 8, 4, 6), {},
         "^fatal: texture: `dataorig/gfx/heap/huge\\.99999999999\\.lbm' names a slot outside 0 to 60\n$"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<texture_spec> set = full_set(8);
        tree t(8);
        t.write_palette(t.master);
        for (int s = 0; s < TMAP_NROF; ++s)
            if (s != r.slot)
                t.write_texture(set[s]);
        if (r.content.empty())
            write_file(t.heap() / r.file, picwrite_write(r.img, r.opt));
        else
            write_file(t.heap() / r.file, r.content);
        const run_result res = t.run();
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, until_remap);
        expect_matches(res.err, r.err);
        EXPECT_FALSE(exists(t, "data/gfx/heap/tmaps.dat"));
        EXPECT_FALSE(exists(t, "data/gfx/heap/tmaps.tab"));
    }
}

TEST(EndToEnd, HostileFilesEndInFatal)
{
    // Truncations of a real texture, and every input kept from fuzzing that
    // procgfx cannot take (two are small pictures it takes), as the palette
    // picture and as a texture: "fatal: " and exit 1, never a signal.
    std::vector<texture_spec> set = full_set(13);
    const picwrite_bytes whole = picwrite_write(set[20].img, {.compress = true});
    std::vector<picwrite_bytes> hostile;
    for (size_t n : {size_t{0}, size_t{11}, size_t{12}, size_t{30}, whole.size() / 2, whole.size() - 1})
        hostile.emplace_back(whole.begin(), whole.begin() + (long)n);
    for (const auto &e : fs::directory_iterator(fs::path(SOURCE_DIR) / "fuzz/crashers/pic")) {
        const picwrite_bytes d = read_file(e.path());
        picwrite_bytes file(d.begin() + 2, d.end()); // past the target's selector bytes
        const pic_ptr pic = read_picture(file, PICT_24BIT);
        if (!pic || pic->Width > 256) // what procgfx cannot take as texture 20
            hostile.push_back(std::move(file));
    }
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        tree t(13);
        t.write_palette(t.master);
        for (int s = 0; s < TMAP_NROF; ++s)
            if (s != 20)
                t.write_texture(set[s]);
        write_file(t.heap() / "bad.20.lbm", hostile[i]);
        run_result r = t.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;

        write_file(t.dir / "dataorig/gfx/misc/palette.lbm", hostile[i]);
        r = t.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("fatal: "), std::string::npos) << r.err;
    }
}

TEST(EndToEnd, MissingSlotsAreAllListed)
{
    std::vector<texture_spec> set = full_set(9);
    tree t(9);
    t.write_palette(t.master);
    for (int s = 0; s < TMAP_NROF; ++s)
        if (s != 5 && s != 60)
            t.write_texture(set[s]);
    const run_result r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: texture: no file in `dataorig/gfx/heap' for slot 5 (TMAP_TERRA_5), 60 (TMAP_SOLDIER_FIRE_N)\n");
}

TEST(EndToEnd, OutputDirectoryFailures)
{
    struct row {
        const char *what;
        std::function<void(tree &)> do_break;
        std::string err;
    } rows[] = {
        {"no heap directory", [](tree &t) { fs::remove_all(t.heap()); },
         "^texture: couldn't list `dataorig/gfx/heap': No such file or directory; " + check_line("proc_tmap", "assertion failure: dir")},
        {"no data/gfx/heap", [](tree &t) { fs::remove_all(t.dir / "data/gfx/heap"); },
         "^texture: couldn't create `data/gfx/heap/tmaps\\.dat': the directory `data/gfx/heap' does not exist \\(procgfx creates none\\); " + check_line("txtr_dump", "assertion failure: f", "txtrdump")},
        {"tmaps.tab cannot be created", [](tree &t) { fs::create_directories(t.dir / "data/gfx/heap/tmaps.tab"); },
         "^fatal: couldn't open `data/gfx/heap/tmaps\\.tab': Is a directory\n$"},
#ifndef _WIN32
        // A file where an output's folder goes holds no journal to finish.
        {"data/gfx/misc is a file", [](tree &t) { fs::remove_all(t.dir / "data/gfx/misc"); write_text(t.dir / "data/gfx/misc", "mine"); },
         "^fatal: couldn't open `data/gfx/misc/palette\\.dat': Not a directory\n$"},
#endif
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tree t(10);
        fill_full(t, 10);
        r.do_break(t);
        const run_result res = t.run();
        EXPECT_EQ(res.status, 1);
        expect_matches(res.err, r.err);
        // The palette phase finished, but its file goes in place only with
        // the others.
        EXPECT_FALSE(exists(t, "data/gfx/misc/palette.dat"));
        expect_no_temporaries(t);
    }
}

TEST(EndToEnd, FullDiskKeepsThePreviousFiles)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file size limit to stand in for a full disk";
#else
    tree t(11);
    fill_full(t, 11);
    ASSERT_EQ(t.run().status, 0);
    const picwrite_bytes before_pal = out_file(t, "data/gfx/misc/palette.dat");
    const picwrite_bytes before_heap = out_file(t, "data/gfx/heap/tmaps.dat");
    // Change the inputs so a complete run would write other bytes.
    t.master[0] ^= 0xff;
    t.write_palette(t.master);

    // Room for no file of 132099 bytes: palette.dat cannot be written.
    run_result r = t.run({}, 100000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: couldn't write `data/gfx/misc/palette.dat': File too large\n");
    EXPECT_TRUE(out_file(t, "data/gfx/misc/palette.dat") == before_pal);
    expect_no_temporaries(t);

    // Room for palette.dat but not the heap: neither changes, since the
    // three go in place together.
    ASSERT_GT(before_heap.size(), 140000u);
    r = t.run({}, 140000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: couldn't write `data/gfx/heap/tmaps.dat': File too large\n");
    EXPECT_TRUE(out_file(t, "data/gfx/misc/palette.dat") == before_pal);
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.dat") == before_heap);
    expect_no_temporaries(t);
#endif
}

TEST(EndToEnd, LinkedOutputs)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links and /dev/full are POSIX";
#else
    // A link to a file elsewhere: that file is replaced and the link stays.
    tree t(12);
    fill_full(t, 12);
    fs::create_directories(t.dir / "elsewhere");
    write_text(t.dir / "elsewhere/table", "old");
    fs::create_symlink("../../../elsewhere/table", t.dir / "data/gfx/heap/tmaps.tab");
    run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(t.dir / "data/gfx/heap/tmaps.tab"));
    EXPECT_EQ(read_file(t.dir / "elsewhere/table").size(), 2196u);
    expect_no_temporaries(t);

    // A dangling link, relative to its own directory, through a second link:
    // the file it names is created, as an open for writing would.
    fs::remove(t.dir / "data/gfx/heap/tmaps.dat");
    fs::create_symlink("../../../elsewhere/heap", t.dir / "data/gfx/heap/tmaps.dat");
    fs::create_symlink("heap-file", t.dir / "elsewhere/heap");
    r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(t.dir / "data/gfx/heap/tmaps.dat"));
    EXPECT_TRUE(fs::is_symlink(t.dir / "elsewhere/heap"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.dir / "elsewhere/heap-file")));
    EXPECT_EQ(read_file(t.dir / "elsewhere/heap-file"), read_file(t.dir / "data/gfx/heap/tmaps.dat"));
    expect_no_temporaries(t);

    // A loop fails with the open's own error, and the links stay as they were.
    fs::remove(t.dir / "data/gfx/heap/tmaps.tab");
    fs::create_symlink("loop-b", t.dir / "data/gfx/heap/tmaps.tab");
    fs::create_symlink("tmaps.tab", t.dir / "data/gfx/heap/loop-b");
    r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: couldn't open `data/gfx/heap/tmaps.tab': Too many levels of symbolic links\n");
    EXPECT_EQ(fs::read_symlink(t.dir / "data/gfx/heap/tmaps.tab"), "loop-b");
    EXPECT_EQ(fs::read_symlink(t.dir / "data/gfx/heap/loop-b"), "tmaps.tab");
    expect_no_temporaries(t);

    // A device is written directly: a full one fails the run.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    fs::remove(t.dir / "data/gfx/heap/tmaps.tab");
    fs::remove(t.dir / "data/gfx/heap/loop-b");
    fs::remove(t.dir / "data/gfx/misc/palette.dat");
    fs::create_symlink("/dev/full", t.dir / "data/gfx/misc/palette.dat");
    r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: couldn't write `data/gfx/misc/palette.dat': No space left on device\n");
    EXPECT_TRUE(fs::is_symlink(t.dir / "data/gfx/misc/palette.dat"));
    expect_no_temporaries(t);
#endif
}

TEST(EndToEnd, ReplacedOutputsKeepModeAndOwner)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes, owners and link counts";
#else
    tree t(14);
    fill_full(t, 14);
    ASSERT_EQ(t.run().status, 0);
    const fs::path heap = t.dir / "data/gfx/heap/tmaps.dat", pal = t.dir / "data/gfx/misc/palette.dat";
    fs::permissions(heap, fs::perms::owner_read | fs::perms::owner_write);
    // A second name for the heap: the heap is replaced, and that name keeps
    // the old data.
    fs::create_hard_link(heap, t.dir / "heap-copy");
    const bool root = geteuid() == 0;
    const passwd *nobody = getpwnam("nobody");
    if (root && nobody) {
        ASSERT_EQ(chown(pal.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const picwrite_bytes old_heap = read_file(heap);
#ifdef __linux__
    // An extended attribute of the table's, where the file system has them.
    const fs::path tab = t.dir / "data/gfx/heap/tmaps.tab";
    const bool xattrs = setxattr(tab.c_str(), "user.note", "kept", 4, 0) == 0;
#endif
    // Other textures, so that the heap's bytes change.
    std::vector<texture_spec> set = full_set(15);
    for (const auto &e : fs::directory_iterator(t.heap()))
        fs::remove(e.path());
    for (const texture_spec &s : set)
        t.write_texture(s);

    const run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(heap).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const picwrite_bytes new_heap = read_file(heap);
    EXPECT_FALSE(new_heap == old_heap);
    EXPECT_TRUE(new_heap == expect_outputs(t.master, set).tmaps_dat);
    EXPECT_TRUE(read_file(t.dir / "heap-copy") == old_heap);
    EXPECT_EQ(fs::hard_link_count(heap), 1u);
#ifdef __linux__
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(getxattr(tab.c_str(), "user.note", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
#endif
    if (root && nobody) {
        struct stat st;
        ASSERT_EQ(stat(pal.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_EQ(st.st_gid, nobody->pw_gid);
    }
    expect_no_temporaries(t);
#endif
}

TEST(EndToEnd, PngAndTgaTextures)
{
    // Indexed PNG (8-bit, and 4-bit interlaced), true-colour PNG, PNG with
    // alpha and 24-bit TGA beside IFF. The true-colour ones hold at most 200
    // colours, so the expected heap is the indexed form's: every pixel the
    // entry nearest to its colour.
    std::vector<texture_spec> set = full_set(17);
    tree t(17);
    t.write_palette(t.master);
    auto rgb_of = [](const picwrite_image &img) {
        picwrite_bytes rgb;
        for (uint8_t v : img.pixels)
            rgb.insert(rgb.end(), img.palette.begin() + 3 * v, img.palette.begin() + 3 * v + 3);
        return rgb;
    };
    auto samples_of = [](const picwrite_bytes &b) { return std::vector<uint16_t>(b.begin(), b.end()); };
    auto png = [](int w, int h, int color_type, int depth, std::vector<uint16_t> samples, picwrite_bytes palette = {},
                  bool interlace = false) {
        picwrite_png_image img;
        img.w = w, img.h = h, img.color_type = color_type, img.depth = depth;
        img.samples = std::move(samples);
        img.palette = std::move(palette);
        img.interlace = interlace;
        return picwrite_png(img);
    };
    set[20] = {"index.20.png", random_image(30, 20, 256, 20), {}};
    set[21] = {"small.21.png", random_image(17, 9, 16, 21), {}};
    set[22] = {"true.22.png", random_image(40, 31, 200, 22), {}};
    set[23] = {"alpha.23.png", random_image(12, 12, 150, 23), {}};
    set[24] = {"photo.24.tga", random_image(25, 18, 200, 24), {}};
    // Indexed with entry 0 transparent: in the master palette itself (as
    // `gfxview convert --palette --transparent 0` writes it), whose indices
    // are kept and which warns of nothing; and in a colour map of its own.
    set[28] = {"sprite.28.png", random_image(11, 6, 256, 28), {}};
    set[28].img.palette = t.master;
    set[29] = {"own.29.png", random_image(8, 5, 40, 29), {}};
    for (int s : {28, 29}) {
        for (size_t i = 0; i < set[s].img.pixels.size(); i += 5)
            set[s].img.pixels[i] = 0;
        picwrite_png_image img;
        img.w = set[s].img.w, img.h = set[s].img.h, img.color_type = 3;
        img.samples = samples_of(set[s].img.pixels);
        img.palette = set[s].img.palette;
        img.alpha = {0};
        write_file(t.heap() / set[s].file, picwrite_png(img));
    }
    for (int s = 0; s < TMAP_NROF; ++s)
        if (s < 20 || s > 29)
            t.write_texture(set[s]);
    write_file(t.heap() / set[20].file,
               png(30, 20, 3, 8, samples_of(set[20].img.pixels), set[20].img.palette));
    write_file(t.heap() / set[21].file,
               png(17, 9, 3, 4, samples_of(set[21].img.pixels), set[21].img.palette, true));
    write_file(t.heap() / set[22].file,
               png(40, 31, 2, 8, samples_of(rgb_of(set[22].img))));
    std::vector<uint16_t> rgba;
    const picwrite_bytes rgb23 = rgb_of(set[23].img);
    for (size_t i = 0; i < rgb23.size() / 3; ++i) {
        rgba.insert(rgba.end(), rgb23.begin() + 3 * i, rgb23.begin() + 3 * i + 3);
        rgba.push_back(i % 4 == 0 ? 0 : 255); // 36 of the 144 pixels transparent
    }
    write_file(t.heap() / set[23].file, png(12, 12, 6, 8, rgba));
    write_file(t.heap() / set[24].file, picwrite_tga(25, 18, rgb_of(set[24].img), false));
    // TGA as found in the wild: 32 bits with alpha, run-length coded, stored
    // top first and right to left; colour-mapped and run-length coded; grey.
    set[25] = {"sprite.25.tga", random_image(10, 7, 120, 25), {}};
    set[26] = {"mapped.26.tga", random_image(9, 5, 60, 26), {}};
    set[27] = {"grey.27.tga", random_image(6, 6, 256, 27), {}};
    for (int i = 0; i < 256; ++i)
        std::fill_n(set[27].img.palette.begin() + 3 * i, 3, (uint8_t)i);
    picwrite_bytes bgra;
    for (int y = 0; y < 7; ++y)
        for (int x = 9; x >= 0; --x) {
            const uint8_t *c = &set[25].img.palette[3 * set[25].img.pixels[(size_t)y * 10 + x]];
            bgra.insert(bgra.end(), {c[2], c[1], c[0], (uint8_t)(x == 0 ? 40 : 255)}); // 7 translucent
        }
    picwrite_bytes sprite = picwrite_tga_header({.type = 10, .w = 10, .h = 7, .bits = 32, .descriptor = 0x38});
    picwrite_append(sprite, picwrite_tga_rle(bgra.data(), 70, 4));
    write_file(t.heap() / set[25].file, sprite);
    picwrite_bytes mapped = picwrite_tga_header({.type = 9, .w = 9, .h = 5, .bits = 8, .map_length = 60});
    for (int i = 0; i < 60; ++i)
        mapped.insert(mapped.end(), {set[26].img.palette[3 * i + 2], set[26].img.palette[3 * i + 1], set[26].img.palette[3 * i]});
    picwrite_bytes indices;
    for (int y = 4; y >= 0; --y)
        indices.insert(indices.end(), set[26].img.pixels.begin() + 9 * y, set[26].img.pixels.begin() + 9 * y + 9);
    picwrite_append(mapped, picwrite_tga_rle(indices.data(), 45, 1));
    write_file(t.heap() / set[26].file, mapped);
    picwrite_bytes grey = picwrite_tga_header({.type = 3, .w = 6, .h = 6, .bits = 8, .descriptor = 0x20});
    picwrite_append(grey, set[27].img.pixels);
    write_file(t.heap() / set[27].file, grey);

    run_result r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccessOut);
    EXPECT_EQ(r.err, "warning: texture: `dataorig/gfx/heap/alpha.23.png' has 36 pixels that are not fully opaque; "
                     "their colours are used as stored\n"
                     "warning: texture: `dataorig/gfx/heap/own.29.png' has 8 pixels that are not fully opaque; "
                     "their colours are used as stored\n"
                     "warning: texture: `dataorig/gfx/heap/sprite.25.tga' has 7 pixels that are not fully opaque; "
                     "their colours are used as stored\n");
    const expected e = expect_outputs(t.master, set, true);
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.dat") == e.tmaps_dat);
    EXPECT_TRUE(out_file(t, "data/gfx/heap/tmaps.tab") == e.tmaps_tab);

    // The palette picture as PNG, when palette.lbm does not exist.
    const picwrite_bytes pal_before = out_file(t, "data/gfx/misc/palette.dat");
    fs::remove(t.dir / "dataorig/gfx/misc/palette.lbm");
    std::vector<uint16_t> idx(16, 0);
    write_file(t.dir / "dataorig/gfx/misc/palette.png",
               png(4, 4, 3, 8, idx, t.master));
    r = t.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(out_file(t, "data/gfx/misc/palette.dat") == pal_before);
    // A true-colour palette picture does not open as an 8-bit one.
    write_file(t.dir / "dataorig/gfx/misc/palette.png",
               png(2, 1, 2, 8, {1, 2, 3, 4, 5, 6}));
    r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palette: `dataorig/gfx/misc/palette.png': a true-colour PNG: the master palette must be indexed, "
                     "with 256 entries; fatal: Coudln't open `dataorig/gfx/misc/palette.png'\n");
}

TEST(EndToEnd, SampleTree)
{
    temp_dir dir;
    const run_result made = run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    const run_result r = run_program({PROCGFX_BIN}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccessOut);
    // A sample that warns would teach users to ignore warnings.
    EXPECT_EQ(r.err, "");
    const picwrite_bytes tab = read_file(dir / "data/gfx/heap/tmaps.tab");
    ASSERT_EQ(tab.size(), 2196u);
    EXPECT_EQ(read_file(dir / "data/gfx/heap/tmaps.dat").size() % 256, 0u);
    // The generator is deterministic: a second tree is byte for byte the same.
    temp_dir again;
    ASSERT_EQ(run_program({MKSAMPLE_BIN, again.path.string()}, again.path).status, 0);
    for (const auto &e : fs::recursive_directory_iterator(dir / "dataorig"))
        if (e.is_regular_file()) {
            EXPECT_TRUE(read_file(e.path()) == read_file(again / fs::relative(e.path(), dir.path).string())) << e.path();
        }
}

TEST(EndToEnd, SampleTreeNeverOverwritesWork)
{
    // mksample writes into a new or empty folder only; --replace writes a
    // sample tree again, edits to its own files reverted, and refuses a tree
    // with files it did not write or any other folder; each refusal leaves
    // every byte in place.
    temp_dir dir;
    const fs::path tree = dir / "tree", nfo = tree / "dataorig/gfx/heap/tree.nfo";
    ASSERT_EQ(run_program({MKSAMPLE_BIN, tree.string()}, dir.path).status, 0);
    const picwrite_bytes sample_nfo = read_file(nfo);
    write_file(nfo, {'h', ' ', '9', '\n'});
    run_result r = run_program({MKSAMPLE_BIN, tree.string()}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mksample: `" + tree.string() + "': not empty: mksample writes only into a new or empty folder "
                     "(--replace rewrites a sample tree mksample made)\n");
    EXPECT_TRUE(read_file(nfo) == picwrite_bytes({'h', ' ', '9', '\n'}));
    write_file(tree / "dataorig/gfx/heap/mine.7.lbm", {'x'});
    r = run_program({MKSAMPLE_BIN, "--replace", tree.string()}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mksample: `" + tree.string() + "': a sample tree with files of its own "
                     "(dataorig/gfx/heap/mine.7.lbm): left as it is\n");
    EXPECT_TRUE(read_file(nfo) == picwrite_bytes({'h', ' ', '9', '\n'}));
    fs::remove(tree / "dataorig/gfx/heap/mine.7.lbm");
    write_file(tree / "data/gfx/heap/tmaps.tab", {'o'});
    r = run_program({MKSAMPLE_BIN, "--replace", tree.string()}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(nfo) == sample_nfo);
    EXPECT_TRUE(read_file(tree / "data/gfx/heap/tmaps.tab") == picwrite_bytes({'o'})); // outputs are not the sample's

    // Folders of other work, with or without --replace; a file in DIR's place.
    const fs::path work = dir / "work";
    fs::create_directories(work / "dataorig/gfx/heap");
    write_file(work / "dataorig/gfx/heap/README", {'m', 'i', 'n', 'e'});
    write_file(dir / "file", {'f'});
    struct refused {
        std::vector<std::string> args;
        std::string why;
    };
    for (const refused &c : std::vector<refused>{
             {{work.string()}, "not empty: mksample writes only into a new or empty folder (--replace rewrites a sample "
                               "tree mksample made)"},
             {{"--replace", work.string()}, "not empty and holds no sample tree of mksample's: left as it is"},
             {{"--replace", (dir / "file").string()}, "not a folder"}}) {
        std::vector<std::string> argv{MKSAMPLE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = run_program(argv, dir.path);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "mksample: `" + c.args.back() + "': " + c.why + "\n");
    }
    EXPECT_TRUE(read_file(work / "dataorig/gfx/heap/README") == picwrite_bytes({'m', 'i', 'n', 'e'}));
    EXPECT_TRUE(read_file(dir / "file") == picwrite_bytes({'f'}));
    // An empty folder takes the tree; --replace takes a new one too.
    fs::create_directories(dir / "empty");
    EXPECT_EQ(run_program({MKSAMPLE_BIN, (dir / "empty").string()}, dir.path).status, 0);
    EXPECT_EQ(run_program({MKSAMPLE_BIN, "--replace", (dir / "new").string()}, dir.path).status, 0);
    EXPECT_TRUE(read_file(dir / "new/dataorig/gfx/heap/tree.nfo") == sample_nfo);

    // Help and version as in the other programs; options are never folders.
    r = run_program({MKSAMPLE_BIN, "--help"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: mksample DIR", 0), 0u) << r.out;
    r = run_program({MKSAMPLE_BIN, "-V"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "mksample (procgfx) " PROCGFX_VERSION "\n");
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {MKSAMPLE_BIN}, {MKSAMPLE_BIN, "--force", "x"}, {MKSAMPLE_BIN, "a", "b"}}) {
        r = run_program(bad, dir.path);
        EXPECT_EQ(r.status, 2) << bad.size();
        EXPECT_NE(r.err.find("usage: mksample DIR"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "--force") || fs::exists(dir / "x") || fs::exists(dir / "a"));
}

TEST(EndToEnd, EveryThreadCountGivesTheSameRun)
{
#ifdef _WIN32
    GTEST_SKIP() << "the child's environment is not set on Windows";
#endif
    // Trees whose run warns, or fails at one entry while a later one (or an
    // earlier one's descriptor) also fails: with the textures taken on any
    // number of threads, the run says and writes exactly what one thread's
    // does, and the first failure in the listing's order is the one given.
    const struct {
        const char *what;
        std::function<void(const fs::path &heap)> change;
        int status;
    } cases[] = {
        {"the sample", [](const fs::path &) {}, 0},
        {"warnings",
         [](const fs::path &heap) {
             fs::copy_file(heap / "terra.1.lbm", heap / "terra.0.zz.lbm");
             write_text(heap / "aim.nfo", "s 0.5\nw wide\no 3\n");
             write_text(heap / "nobody.nfo", "w 3\n");
             picwrite_png_image glass;
             glass.w = 40;
             glass.h = 30;
             glass.color_type = 6;
             for (int i = 0; i < glass.w * glass.h; ++i)
                 glass.samples.insert(glass.samples.end(), {(uint16_t)(i % 200), 90, 40, (uint16_t)(i % 3 ? 255 : 60)});
             write_file(heap / "explo.19.zz.png", picwrite_png(glass));
         },
         0},
        {"a terrain size by its header, then an unreadable entry",
         [](const fs::path &heap) {
             fs::copy_file(heap / "aim.51.pbm", heap / "terra.3.zz.pbm");
             fs::create_directory(heap / "zz.20");
         },
         1},
        {"warnings, then a refused picture, then a size too wide",
         [](const fs::path &heap) {
             write_text(heap / "soldier.nfo", "w 7\n  s 2\n");
             write_text(heap / "soldier.21.zz.lbm", "not a picture");
             fs::copy_file(heap / "terra.0.lbm", heap / "wide.50.lbm");
         },
         1},
        {"an unreadable descriptor before a later failure",
         [](const fs::path &heap) {
             fs::remove(heap / "cannonhit.nfo");
             fs::create_directory(heap / "cannonhit.nfo");
             write_text(heap / "fire.56.zz.lbm", "not a picture");
         },
         1},
        {"a slot out of range after a replaced slot",
         [](const fs::path &heap) {
             fs::copy_file(heap / "terra.1.lbm", heap / "terra.2.zz.lbm");
             fs::copy_file(heap / "terra.1.lbm", heap / "zz.61.lbm");
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.path.string()}, dir.path).status, 0);
        c.change(dir / "dataorig/gfx/heap");
        run_result first;
        picwrite_bytes outputs;
        for (const char *threads : {"1", "2", "3", "8", "61"}) {
            SCOPED_TRACE(threads);
            fs::remove_all(dir / "data");
            fs::create_directories(dir / "data/gfx/misc");
            fs::create_directories(dir / "data/gfx/heap");
            const run_result r =
                run_program({PROCGFX_BIN}, dir.path, 0, "", {std::string("PROCGFX_THREADS=") + threads});
            picwrite_bytes made;
            for (const char *f : {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"})
                if (fs::exists(dir / f)) {
                    const picwrite_bytes b = read_file(dir / f);
                    made.insert(made.end(), b.begin(), b.end());
                }
            if (std::string(threads) == "1") {
                first = r;
                outputs = made;
                EXPECT_EQ(r.status, c.status) << r.err;
                EXPECT_EQ(made.empty(), c.status != 0);
                continue;
            }
            EXPECT_EQ(r.status, first.status);
            EXPECT_EQ(r.out, first.out);
            EXPECT_EQ(r.err, first.err);
            EXPECT_TRUE(made == outputs);
        }
    }
}

TEST(EndToEnd, InputErrorsEndTheRun)
{
    // An input that is there but cannot be had stops the run naming it and
    // the system's reason; only a descriptor that does not exist passes in
    // silence. Whatever is under a texture's name and is not a regular file
    // is refused before it is opened (a FIFO would block the open forever).
    std::vector<texture_spec> set = full_set(18);
    const std::string tex = "dataorig/gfx/heap/" + set[20].file;
    const std::string tex_re = std::regex_replace(tex, std::regex("\\."), "\\.");
    const std::string thepic = check_line("proc_tmap", "assertion failure: thepic");
    struct row {
        const char *what;
        injected fault;                   // call empty: none
        std::function<bool(tree &)> make; // false: cannot be made here
        std::string err;
    } rows[] = {
        {"descriptor not readable", {"open", "openat", "dataorig/gfx/heap/t0.nfo", EACCES}, nullptr,
         "^fatal: couldn't open `dataorig/gfx/heap/t0\\.nfo': Permission denied\n$"},
        {"descriptor read error", {"read", "read", "dataorig/gfx/heap/t0.nfo", EIO}, nullptr,
         "^fatal: couldn't read `dataorig/gfx/heap/t0\\.nfo': Input/output error\n$"},
        {"texture read error", {"read", "read", tex, EIO}, nullptr,
         "^texture: couldn't read `" + tex_re + "': Input/output error; " + thepic},
        {"texture read error after its data", {"read", "read", tex, EIO, 2}, nullptr,
         "^texture: couldn't read `" + tex_re + "': Input/output error; " + thepic},
        {"texture not readable", {"open", "openat", tex, EACCES}, nullptr,
         "^texture: couldn't open `" + tex_re + "': Permission denied; " + thepic},
        {"heap listing cut short", {"readdir", "getdents64", "dataorig/gfx/heap", EIO, 2}, nullptr,
         "^fatal: texture: couldn't list `dataorig/gfx/heap': Input/output error\n$"},
        {"palette.lbm cannot be looked up", {"stat", "newfstatat", "dataorig/gfx/misc/palette.lbm", EACCES},
         [](tree &t) {
             write_file(t.dir / "dataorig/gfx/misc/palette.png", picwrite_bytes(10, 0));
             return true;
         },
         "^palette: `dataorig/gfx/misc/palette\\.lbm': Permission denied; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
        {"descriptor is a directory", {},
         [](tree &t) {
             fs::remove(t.heap() / "t0.nfo");
             return fs::create_directory(t.heap() / "t0.nfo");
         },
         "^fatal: couldn't open `dataorig/gfx/heap/t0\\.nfo': a directory, not a regular file\n$"},
        {"texture is a directory", {},
         [&](tree &t) {
             fs::remove(t.dir / tex);
             return fs::create_directory(t.dir / tex);
         },
         "^texture: couldn't open `" + tex_re + "': a directory, not a regular file; " + thepic},
#ifndef _WIN32
        {"descriptor is a link loop", {},
         [](tree &t) {
             fs::remove(t.heap() / "t0.nfo");
             fs::create_symlink("t0.nfo", t.heap() / "t0.nfo");
             return true;
         },
         "^fatal: couldn't open `dataorig/gfx/heap/t0\\.nfo': Too many levels of symbolic links\n$"},
        {"texture is a FIFO", {},
         [&](tree &t) {
             fs::remove(t.dir / tex);
             return mkfifo((t.dir / tex).c_str(), 0644) == 0;
         },
         "^texture: couldn't open `" + tex_re + "': a FIFO, not a regular file; " + thepic},
        {"palette.lbm is a link loop", {},
         [](tree &t) {
             const fs::path lbm = t.dir / "dataorig/gfx/misc/palette.lbm";
             fs::remove(lbm);
             fs::create_symlink("palette.lbm", lbm);
             write_file(t.dir / "dataorig/gfx/misc/palette.png", picwrite_bytes(10, 0));
             return true;
         },
         "^palette: `dataorig/gfx/misc/palette\\.lbm': Too many levels of symbolic links; fatal: Coudln't open `dataorig/gfx/misc/palette\\.lbm'\n$"},
#endif
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tree t(18);
        t.write_palette(t.master);
        for (const texture_spec &s : set)
            t.write_texture(s);
        write_text(t.heap() / "t0.nfo", "w 10\n");
        if (r.make && !r.make(t))
            continue;
        auto check = [&](const std::string &how, const run_result &res) {
            SCOPED_TRACE(how);
            EXPECT_EQ(res.status, 1);
            expect_matches(res.err, r.err);
        };
        if (r.fault.call)
            run_injected(t, r.fault, check);
        else
            check("as made", t.run());
    }
}

namespace {

const char *const kOutputs[] = {"data/gfx/misc/palette.dat", "data/gfx/heap/tmaps.dat", "data/gfx/heap/tmaps.tab"};

struct output_set {
    picwrite_bytes files[3];
    bool operator==(const output_set &o) const
    {
        return files[0] == o.files[0] && files[1] == o.files[1] && files[2] == o.files[2];
    }
};

output_set read_set(const tree &t)
{
    output_set s;
    for (int i = 0; i < 3; ++i)
        s.files[i] = fs::exists(t.dir / kOutputs[i]) ? read_file(t.dir / kOutputs[i]) : picwrite_bytes{};
    return s;
}

void write_set(const tree &t, const output_set &s)
{
    for (int i = 0; i < 3; ++i)
        write_file(t.dir / kOutputs[i], s.files[i]);
}

// A tree built once (the old set), then given other inputs: another palette
// and a tall texture, so that all three outputs change and the heap grows.
// `tall` rows of 256 in slot 20.
struct changed_tree {
    tree t;
    output_set old_set, new_set;
    explicit changed_tree(unsigned seed, int tall = 600) : t(seed)
    {
        std::vector<texture_spec> set = full_set(seed);
        t.write_palette(t.master);
        for (const texture_spec &s : set)
            t.write_texture(s);
        EXPECT_EQ(t.run().status, 0);
        old_set = read_set(t);
        t.master[5] ^= 0x55;
        t.write_palette(t.master);
        fs::remove(t.heap() / set[20].file);
        t.write_texture({"tall.20.lbm", random_image(256, tall, 64, seed), {.compress = true}});
        EXPECT_EQ(t.run().status, 0);
        new_set = read_set(t);
        write_set(t, old_set);
    }
};

} // namespace

TEST(EndToEnd, HugeInputsCostOnlyWhatTheRunNeeds)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "bounds procgfx's memory with ulimit -v (POSIX, without a sanitizer's shadow memory)";
#else
    // 3 GiB files (sparse), run in 400 MB of address space: a descriptor is
    // read up to its bound once for all the textures it serves, its whole
    // lines within the bound applied; a texture whose header rules it out is
    // refused from its head.
    tree t(28);
    std::vector<texture_spec> set;
    fill_full(t, 28, &set);
    int slot = -1;
    for (int s = TMAP_NROF - 1; s > TMAP_TERRAIN_LAST; --s)
        if (set[(size_t)s].file.rfind("t0.", 0) == 0)
            slot = s;
    ASSERT_GE(slot, 0);
    const fs::path desc = t.heap() / "t0.nfo";
    write_text(desc, "w 64\n");
    fs::resize_file(desc, (uintmax_t)3 << 30);
    const std::string limited = std::string("ulimit -v 400000; exec ") + PROCGFX_BIN;
    run_result r = run_program({"/bin/sh", "-c", limited}, t.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: `dataorig/gfx/heap/t0.nfo' is longer than 1048576 bytes; only the lines within them are read\n");
    EXPECT_EQ(tab_field(out_file(t, "data/gfx/heap/tmaps.tab"), slot, 4), 64);
    fs::remove(desc);

    const fs::path terrain = t.heap() / set[3].file;
    write_file(terrain, picwrite_write(random_image(256, 256, 16, 3), {}));
    fs::resize_file(terrain, (uintmax_t)3 << 30);
    r = run_program({"/bin/sh", "-c", limited}, t.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("' has incorrect width (256x256)"), std::string::npos) << r.err;
#endif
}

TEST(EndToEnd, FailedOutputsLeaveTheOldSet)
{
    // Whichever step of writing the outputs fails, the run stops naming the
    // output and the reason, and all three are as they were, byte for byte,
    // with no temporary left.
#if !defined(FAULTSHIM) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "injects faults through an LD_PRELOAD hook or strace, into a native Linux program";
#endif
    const std::string f_check = check_line("txtr_dump", "assertion failure: f", "txtrdump");
    struct row {
        const char *what;
        injected fault;
        std::string err;
    } rows[] = {
        {"no room for the heap's temporary", {"open", "openat", "data/gfx/heap$", ENOSPC, 1, 1, "data/gfx/heap"},
         "^texture: couldn't create `data/gfx/heap/tmaps\\.dat': No space left on device; " + f_check},
        {"palette.dat's data on a full disk", {"write", "", "data/gfx/misc/#", ENOSPC},
         "^fatal: couldn't write `data/gfx/misc/palette\\.dat': No space left on device\n$"},
        {"a write error in the heap", {"write", "", "data/gfx/heap/#", EIO, 3},
         "^fatal: couldn't write `data/gfx/heap/tmaps\\.dat': Input/output error\n$"},
        {"the mode cannot be given", {"fchmod", "", "data/gfx/heap/#", EPERM},
         "^texture: couldn't create `data/gfx/heap/tmaps\\.dat': Operation not permitted; " + f_check},
        {"the table's temporary cannot be named", {"linkat", "", "tmaps.tab.", ENOSPC},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.tab': No space left on device\n$"},
        {"the first rename fails", {"rename", "", "data/gfx/misc/palette.dat$", EIO},
         "^fatal: couldn't replace `data/gfx/misc/palette\\.dat': Input/output error\n$"},
        // Later steps, each after earlier files have gone in place: taken back.
        {"the second rename fails", {"rename", "", "data/gfx/heap/tmaps.dat$", EIO},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.dat': Input/output error\n$"},
        {"the third rename fails", {"rename", "", "data/gfx/heap/tmaps.tab$", EACCES},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.tab': Permission denied\n$"},
        // A target that stays refused (a file another program holds): the
        // rollback puts back only what went in place, never the old file
        // still standing under that name.
        {"every rename onto the table fails", {"rename", "", "data/gfx/heap/tmaps.tab$", EIO, 0},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.tab': Input/output error\n$"},
        {"a temporary's data cannot be synced", {"fsync", "", "data/gfx/heap/#", EIO, 2},
         "^fatal: couldn't write `data/gfx/heap/tmaps\\.tab': Input/output error\n$"},
        {"the journal cannot be written", {"write", "", "palette.dat.", ENOSPC},
         "^fatal: couldn't replace `data/gfx/misc/palette\\.dat': No space left on device\n$"},
        {"the old heap cannot keep a second name", {"linkat", "", ".old$", EIO, 2},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.dat': Input/output error\n$"},
        {"the renames cannot be synced", {"fsync", "", "data/gfx/heap$", EIO, 2},
         "^fatal: couldn't replace `data/gfx/heap/tmaps\\.dat': Input/output error\n$"},
        // The commit's lock and the journal's directory: each stops the
        // commit with its reason, instead of going on without taking turns
        // or leaving a journal the next run would take for an interrupted
        // commit. The directory's opens (counted by the fault hook only):
        // palette.dat's temporary, the lock, its listing for what gone
        // writers left, the check for an append-only directory, the sync
        // before the journal, the journal's sync.
        {"the lock's directory cannot be opened", {"open", "", "data/gfx/misc$", EACCES, 2},
         "^fatal: couldn't lock `data/gfx/misc' for the commit of `data/gfx/misc/palette\\.dat': Permission denied\n$"},
        {"the lock is refused", {"flock", "", "data/gfx/misc$", ENOLCK, 1},
         "^fatal: couldn't lock `data/gfx/misc' for the commit of `data/gfx/misc/palette\\.dat': No locks available\n$"},
        {"the journal's directory cannot be synced", {"open", "", "data/gfx/misc$", EACCES, 6},
         "^fatal: couldn't replace `data/gfx/misc/palette\\.dat': Permission denied\n$"},
    };
    changed_tree c(21);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        run_injected(c.t, r.fault, [&](const std::string &how, const run_result &res) {
            SCOPED_TRACE(how);
            EXPECT_EQ(res.status, 1);
            expect_matches(res.err, r.err);
            const output_set now = read_set(c.t);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(now.files[i] == c.old_set.files[i]) << kOutputs[i];
            expect_no_temporaries(c.t);
            for (const auto &e : fs::recursive_directory_iterator(c.t.dir.path))
                EXPECT_TRUE(e.path().extension() != ".old" && e.path().extension() != ".commit") << e.path();
            write_set(c.t, c.old_set);
        });
    }
}

TEST(EndToEnd, AppendOnlyOrImmutableOutputsLeaveTheOldSet)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "sets Linux file attributes (chattr)";
#else
    // An output (or its directory) that may not be replaced is found before
    // anything changes, whichever of the three it is.
    changed_tree c(27);
    struct row {
        const char *attr, *file, *err;
    } rows[] = {
        {"+a", "data/gfx/heap/tmaps.tab", "fatal: couldn't replace `data/gfx/heap/tmaps\\.tab': Operation not permitted\n"},
        {"+i", "data/gfx/heap/tmaps.dat",
         "texture: couldn't create `data/gfx/heap/tmaps\\.dat': Operation not permitted; fatal: [a-z]+\\.cpp: [0-9]+: "
         "txtr_dump: assertion failure: f\n"},
        {"+a", "data/gfx/heap", "fatal: couldn't replace `data/gfx/heap/tmaps\\.dat': Operation not permitted\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.attr) + " " + w.file);
        const std::string path = (c.t.dir / w.file).string();
        if (run_program({"chattr", w.attr, path}, c.t.dir.path).status != 0)
            GTEST_SKIP() << "chattr " << w.attr << " is refused here (not root, or a file system without attributes)";
        const run_result r = c.t.run();
        run_program({"chattr", std::string("-") + (w.attr + 1), path}, c.t.dir.path);
        EXPECT_EQ(r.status, 1);
        expect_matches(r.err, std::string("^") + w.err + "$");
        EXPECT_TRUE(read_set(c.t) == c.old_set);
        expect_no_temporaries(c.t);
    }
#endif
}

TEST(EndToEnd, AHeldOutputLeavesTheOldSet)
{
#ifndef _WIN32
    GTEST_SKIP() << "a file held open by a running program keeps its name only on Windows";
#else
    // A running game holds its data open, sharing it for reading only: the
    // run finds that before anything changes, whichever output it is, and
    // the set stays as it was.
    changed_tree c(29);
    for (const char *held : {"data/gfx/heap/tmaps.tab", "data/gfx/misc/palette.dat"}) {
        SCOPED_TRACE(held);
        const HANDLE h = CreateFileA((c.t.dir / held).string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const run_result r = c.t.run();
        CloseHandle(h);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("fatal: couldn't replace `") + held +
                             "': held open by another program (is the game running?)\n");
        EXPECT_TRUE(read_set(c.t) == c.old_set);
        expect_no_temporaries(c.t);
    }
    // Let go, the same run puts the new set in place.
    ASSERT_EQ(c.t.run().status, 0);
    EXPECT_TRUE(read_set(c.t) == c.new_set);
    // Held for a moment only, as a game reloading its data holds it: the
    // run waits for it and puts the new set in place, leaving nothing.
    write_set(c.t, c.old_set);
    const HANDLE h = CreateFileA((c.t.dir / "data/gfx/misc/palette.dat").string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    run_result r;
    std::thread run([&] { r = c.t.run(); });
    Sleep(300);
    CloseHandle(h);
    run.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_set(c.t) == c.new_set);
    expect_no_leftovers(c.t.dir.path);
#endif
}

TEST(EndToEnd, KilledRunsLeaveTheOldSetOrTheNewOne)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "kills at chosen system calls through strace, on Linux";
#else
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "counts the program's system calls, to which ThreadSanitizer's runtime adds its own";
#endif
    // A run killed (SIGKILL) at a chosen system call: while reading inputs,
    // while writing the heap (a tall one, written in many pieces), while
    // naming the temporaries and the old files' second names, at the
    // journal's rename, at each of the three renames, while the second names
    // go, and at its exit. Before the journal the old set stands, byte for
    // byte; between the renames each file is whole, old or new, and the
    // journal says the set is unfinished; the next run completes it first,
    // saying so, and leaves nothing behind.
    changed_tree c(22, 4000);
    struct point {
        const char *call;
        int when;
        int renamed;    // outputs in place when it is killed
        bool journal;   // the commit's journal is there
    } points[] = {
        {"openat", 3, 0, false}, {"openat", 40, 0, false}, {"read", 10, 0, false},  {"read", 50, 0, false},
        {"write", 1, 0, false},  {"write", 8, 0, false},   {"write", 15, 0, false}, {"flock", 2, 0, false},
        {"linkat", 1, 0, false}, {"linkat", 3, 0, false},  {"linkat", 4, 0, true},  {"linkat", 6, 0, true},
        {"rename", 1, 0, false}, {"rename", 2, 0, true},   {"rename", 3, 1, true},  {"rename", 4, 2, true},
        {"unlink", 1, 3, true},  {"unlink", 3, 3, true},   {"exit_group", 1, 3, false},
    };
    for (const point &p : points) {
        SCOPED_TRACE(std::string(p.call) + " " + std::to_string(p.when));
        write_set(c.t, c.old_set);
        const run_result r = run_program({"strace", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + p.call,
                                          "-e", std::string("inject=") + p.call + ":signal=KILL:when=" + std::to_string(p.when),
                                          PROCGFX_BIN},
                                         c.t.dir.path, 0, "", {"ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_NE(r.status, 0);
        const output_set now = read_set(c.t);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(now.files[i] == (i < p.renamed ? c.new_set : c.old_set).files[i]) << kOutputs[i];
        EXPECT_EQ(exists(c.t, "data/gfx/misc/palette.dat.commit"), p.journal);
        if (!p.journal && p.renamed == 0 && std::string(p.call) != "linkat" && std::string(p.call) != "rename")
            expect_no_temporaries(c.t);
        // The next run ends the job, and leaves nothing behind either.
        const run_result next = c.t.run();
        ASSERT_EQ(next.status, 0);
        EXPECT_EQ(next.err, p.journal ? "warning: `data/gfx/misc/palette.dat': an interrupted run's outputs are now all "
                                        "in place\n"
                                      : "");
        EXPECT_TRUE(read_set(c.t) == c.new_set);
        EXPECT_FALSE(exists(c.t, "data/gfx/misc/palette.dat.commit"));
        expect_no_temporaries(c.t);
        for (const auto &e : fs::recursive_directory_iterator(c.t.dir.path))
            EXPECT_NE(e.path().extension(), ".old") << e.path();
    }
#endif
}

namespace {

// Every file under `root` with its bytes, links as their targets' names.
[[maybe_unused]] std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_symlink())
            files[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) {
            const picwrite_bytes b = read_file(e.path());
            files[rel] = std::string(b.begin(), b.end());
        }
    }
    return files;
}

[[maybe_unused]] void expect_set(const fs::path &root, const output_set &set)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(read_file(root / kOutputs[i]) == set.files[i]) << kOutputs[i];
}

// A commit killed (SIGKILL) between its renames: the journal stands,
// palette.dat is new, the heap's two files are old.
[[maybe_unused]] void kill_mid_commit(const tree &t)
{
    const run_result r = run_program({"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                      "inject=rename:signal=KILL:when=3", PROCGFX_BIN},
                                     t.dir.path, 0, "", {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_NE(r.status, 0);
    ASSERT_TRUE(exists(t, "data/gfx/misc/palette.dat.commit"));
}

[[maybe_unused]] const char *const kCompleted = "warning: `data/gfx/misc/palette.dat': an interrupted run's outputs are now all in place\n";

} // namespace

TEST(EndToEnd, AnInterruptedCommitIsFinishedInItsOwnTree)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "kills at chosen system calls through strace, on Linux";
#else
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
    // The journal names its files relative to itself. A tree moved after
    // the kill is finished where it now is.
    {
        changed_tree c(31);
        kill_mid_commit(c.t);
        const fs::path moved = c.t.dir.path.string() + "-moved";
        fs::rename(c.t.dir.path, moved);
        const run_result r = run_program({PROCGFX_BIN}, moved);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kCompleted);
        expect_set(moved, c.new_set);
        expect_no_leftovers(moved);
        fs::rename(moved, c.t.dir.path);
    }
    // A copy (cp -a) is finished in the copy; the tree it was copied from
    // stays as the kill left it, byte for byte, until a run there.
    {
        changed_tree c(32);
        kill_mid_commit(c.t);
        const std::map<std::string, std::string> before = snapshot(c.t.dir.path);
        temp_dir copy;
        ASSERT_EQ(run_program({"cp", "-a", c.t.dir.path.string() + "/.", copy.path.string()}, copy.path).status, 0);
        const run_result r = run_program({PROCGFX_BIN}, copy.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kCompleted);
        expect_set(copy.path, c.new_set);
        expect_no_leftovers(copy.path);
        EXPECT_TRUE(snapshot(c.t.dir.path) == before);
        const run_result there = c.t.run();
        EXPECT_EQ(there.status, 0);
        EXPECT_EQ(there.err, kCompleted);
        expect_set(c.t.dir.path, c.new_set);
        expect_no_leftovers(c.t.dir.path);
    }
    // A journal of an earlier version names its files by absolute path: one
    // that names another tree's is not finished here, and says what to do.
    {
        changed_tree c(33);
        auto field = [](const std::string &f) { return std::to_string(f.size()) + " " + f + "\n"; };
        const std::string other = "/nonexistent/tree/data/gfx/heap/tmaps.tab";
        write_text(c.t.dir / "data/gfx/misc/palette.dat.commit",
                   "commit forward\n" + field(other) + field(other + ".1.0.tmp") + field(""));
        run_result r = c.t.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "fatal: couldn't finish an interrupted commit: `data/gfx/misc/palette.dat.commit': it names the "
                         "files of another tree (moved or copied while a commit was under way); the outputs may be of two "
                         "runs: remove `data/gfx/misc/palette.dat.commit' and run again to write the whole set anew\n");
        EXPECT_TRUE(read_set(c.t) == c.old_set);
        fs::remove(c.t.dir / "data/gfx/misc/palette.dat.commit");
        r = c.t.run();
        EXPECT_EQ(r.status, 0);
        expect_set(c.t.dir.path, c.new_set);
    }
#endif
}

TEST(EndToEnd, AnInterruptedCommitDeeperThanPathMaxIsFinished)
{
#if !defined(__linux__) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "kills at chosen system calls through strace, on Linux";
#else
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
    // A tree whose absolute path is longer than the system's limit (4096
    // bytes), reached step by step by bash: procgfx names its files
    // relative to the tree, and the journal relative to itself, so a run
    // killed between its renames is completed there by the next.
    changed_tree c(39);
    temp_dir top;
    for (int i = 0; i < 3; ++i)
        write_file(top / ("new." + std::to_string(i)), c.new_set.files[i]);
    const std::string script = R"(set -e
top=$PWD
d=$(printf 'd%.0s' $(seq 200))
trap 'cd "$top"; rm -rf "$d"' EXIT
for i in $(seq 21); do mkdir "$d"; cd "$d"; done
[ ${#PWD} -gt 4096 ]
cp -a "$1/." .
strace -qq -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=3 "$2" > /dev/null 2>&1 || true
[ -e data/gfx/misc/palette.dat.commit ] || echo "no journal"
"$2" > /dev/null 2> "$top/err" || echo "status $?"
cmp -s data/gfx/misc/palette.dat "$top/new.0" && cmp -s data/gfx/heap/tmaps.dat "$top/new.1" &&
  cmp -s data/gfx/heap/tmaps.tab "$top/new.2" || echo "not the new set"
find . \( -name '*.tmp' -o -name '*.old' -o -name '*.commit' \) -print
)";
    const run_result r = run_program({"/bin/bash", "-c", script, "bash", c.t.dir.path.string(), PROCGFX_BIN}, top.path, 0, "",
                                     {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const picwrite_bytes err = read_file(top / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), kCompleted);
#endif
}

TEST(EndToEnd, ADeadRunsCommitIsFinishedBeforeTheNext)
{
#if defined(_WIN32) || !defined(FAULTSHIM) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "kills through strace and injects faults through the POSIX fault hook";
#else
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string hook = "LD_PRELOAD=" FAULTSHIM, asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // A run started before another was killed mid-commit (its look for an
    // interrupted commit at the start finds none: hidden here) finishes the
    // dead run's commit under the lock before its own; its own commit then
    // fails at its last rename and is taken back to that whole set, never
    // to the mix the dead run left.
    {
        changed_tree c(34);
        kill_mid_commit(c.t);
        const run_result r = c.t.run({}, 0, {hook, "FAULT_INJECT=lstat:2:1:palette.dat.commit$",
                                             "FAULT_INJECT_2=rename:5:2:data/gfx/heap/tmaps.tab$", asan});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(kCompleted) + "fatal: couldn't replace `data/gfx/heap/tmaps.tab': Input/output error\n");
        expect_set(c.t.dir.path, c.new_set);
        expect_no_leftovers(c.t.dir.path);
    }
    // A name whose presence cannot be told (too long for the system) stops
    // the finish before it changes anything, saying so and what to do,
    // instead of taking it for a rename made; the next run finishes it.
    {
        changed_tree c(35);
        kill_mid_commit(c.t);
        const std::map<std::string, std::string> before = snapshot(c.t.dir.path);
        run_result r = c.t.run({}, 0, {hook, "FAULT_INJECT=lstat:36:0:tmaps.tab.", asan});
        EXPECT_EQ(r.status, 1);
        expect_matches(r.err, "^fatal: couldn't finish an interrupted commit: `data/gfx/heap/tmaps\\.tab\\.[0-9]+\\.[0-9a-f]{8}"
                              "\\.[0-9]+\\.tmp': File name too long; the outputs may be of two runs: remove "
                              "`data/gfx/misc/palette\\.dat\\.commit' and run again to write the whole set anew\n$");
        EXPECT_TRUE(snapshot(c.t.dir.path) == before);
        r = c.t.run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kCompleted);
        expect_set(c.t.dir.path, c.new_set);
        expect_no_leftovers(c.t.dir.path);
    }
#endif
}

TEST(EndToEnd, APowerCutAfterARunKeepsItsOutputs)
{
#if !defined(__linux__) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "cuts a loop-mounted Linux file system short (ext4's shutdown)";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to loop-mount a file system";
    // A run that succeeded, then the power goes (the file system shut down
    // without writing its journal): mounted again, it holds the run's new
    // set whole. Delayed allocation on replace is off, so that nothing but
    // the run's own syncs puts its data on the disk.
    temp_dir d;
    const fs::path img = d / "fs.img", mnt = d / "mnt";
    write_text(img, "");
    fs::resize_file(img, (uintmax_t)64 << 20);
    fs::create_directory(mnt);
    if (run_program({"mkfs.ext4", "-q", "-F", img.string()}, d.path).status != 0 ||
        run_program({"mount", "-o", "loop,noauto_da_alloc", img.string(), mnt.string()}, d.path).status != 0)
        GTEST_SKIP() << "cannot make and loop-mount an ext4 file system here";
    struct unmount {
        fs::path at;
        ~unmount() { run_program({"umount", at.string()}, "/"); }
    } unmount_it{mnt};
    changed_tree c(30);
    const fs::path root = mnt / "tree";
    fs::copy(c.t.dir.path, root, fs::copy_options::recursive);
    ASSERT_EQ(run_program({"sync"}, d.path).status, 0); // the sources and the old set are on the disk
    ASSERT_EQ(run_program({PROCGFX_BIN}, root).status, 0);
    const int fd = open(mnt.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t flags = 2; // EXT4_GOING_FLAGS_NOLOGFLUSH
    const int cut = ioctl(fd, _IOR('X', 125, uint32_t), &flags); // EXT4_IOC_SHUTDOWN
    close(fd);
    if (cut != 0)
        GTEST_SKIP() << "this kernel cannot shut an ext4 file system down: " << std::strerror(errno);
    ASSERT_EQ(run_program({"umount", mnt.string()}, d.path).status, 0);
    ASSERT_EQ(run_program({"mount", "-o", "loop", img.string(), mnt.string()}, d.path).status, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(read_file(root / kOutputs[i]) == c.new_set.files[i]) << kOutputs[i];
    for (const auto &e : fs::recursive_directory_iterator(root / "data"))
        EXPECT_TRUE(e.is_directory() || e.path().filename().string().find('.', e.path().filename().string().find('.') + 1) ==
                                            std::string::npos)
            << e.path(); // nothing but the outputs: no temporary, second name or journal
#endif
}

TEST(EndToEnd, TemporariesOfGoneRunsAreRemovedAndLiveOnesKept)
{
    tree t(23);
    fill_full(t, 23);
    ASSERT_EQ(t.run().status, 0);
    // One left by a run that is gone, one of a run still writing, and a
    // file that only looks alike. A live writer holds its temporary's lock
    // (POSIX: this process takes it) or is a running process (Windows: this
    // process's id is in the name).
#ifdef _WIN32
    const std::string live_id = std::to_string(_getpid());
#else
    const std::string live_id = "4000001";
#endif
    const fs::path gone = t.dir / "data/gfx/heap/tmaps.dat.4000000.0.tmp";
    const fs::path live = t.dir / ("data/gfx/heap/tmaps.tab." + live_id + ".0.tmp");
    const fs::path other = t.dir / "data/gfx/heap/tmaps.dat.notes.tmp";
    // Old files' second names, each a whole old output: a dead process's
    // (no process has PID 4194304, beyond Linux's limit) in this and an
    // earlier version's form, and a live one's (this process's).
#ifdef _WIN32
    const std::string self = live_id;
#else
    const std::string self = std::to_string(getpid());
#endif
    const fs::path gone_old = t.dir / "data/gfx/heap/tmaps.dat.4194304.0123abcd.3.old";
    const fs::path gone_old_earlier = t.dir / "data/gfx/misc/palette.dat.4194304.7.old";
    const fs::path live_old = t.dir / ("data/gfx/heap/tmaps.tab." + self + ".0123abcd.0.old");
    for (const fs::path &p : {gone, live, other, gone_old, gone_old_earlier, live_old})
        write_text(p, "x");
#ifndef _WIN32
    const int fd = open(live.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
#endif
    ASSERT_EQ(t.run().status, 0);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(gone_old));
    EXPECT_FALSE(fs::exists(gone_old_earlier));
    EXPECT_TRUE(fs::exists(live_old));
#ifndef _WIN32
    // Once its writer is gone, the next run removes it.
    close(fd);
    ASSERT_EQ(t.run().status, 0);
    EXPECT_FALSE(fs::exists(live));
#endif
}

TEST(EndToEnd, ConcurrentRunsKeepTheirOwnAndLeaveAWholeSet)
{
#if defined(_WIN32) || !defined(FAULTSHIM) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "runs procgfx side by side through the POSIX fault hook";
#else
    // Two trees whose outputs are the same files (the second's data is a
    // link to the first's), built side by side again and again, with named
    // temporaries (the hook refuses unnamed ones), so that each run's
    // clean-up meets the other's temporaries. Both succeed every time, and
    // the set is wholly one tree's.
    tree a(24), b(25, false);
    fill_full(a, 24);
    fill_full(b, 25);
    fs::create_directory_symlink(a.dir / "data", b.dir / "data");
    ASSERT_EQ(b.run().status, 0);
    const output_set b_set = read_set(a);
    ASSERT_EQ(a.run().status, 0);
    const output_set a_set = read_set(a);
    ASSERT_FALSE(a_set == b_set);
    const std::vector<std::string> env = {"LD_PRELOAD=" FAULTSHIM, "FAULT_INJECT=tmpfile:95:0:data/gfx/heap$",
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        run_result ra, rb;
        std::thread other([&] { rb = b.run({}, 0, env); });
        ra = a.run({}, 0, env);
        other.join();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        const output_set now = read_set(a);
        EXPECT_TRUE(now == a_set || now == b_set);
    }
    expect_no_temporaries(a);
#endif
}

TEST(EndToEnd, ManyRunsAtOnceTakeTurns)
{
    // Several runs on one tree at once, on every system (the commit's lock
    // is flock on POSIX systems, a named mutex on Windows): each succeeds,
    // the set is whole, and nothing of any of them is left. Each round
    // starts from the old set, so that every run replaces it.
    changed_tree c(37);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<run_result> results(4);
        std::vector<std::thread> runs;
        for (run_result &r : results)
            runs.emplace_back([&] { r = c.t.run(); });
        for (std::thread &r : runs)
            r.join();
        for (const run_result &r : results) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(read_set(c.t) == c.new_set);
        expect_no_leftovers(c.t.dir.path);
        write_set(c.t, c.old_set);
    }
}

TEST(EndToEnd, InPlaceOutputsReserveTheirSpaceFirst)
{
#ifdef _WIN32
    GTEST_SKIP() << "runs procgfx as another user";
#else
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a user `nobody' to run procgfx as another user";
    changed_tree c(26);
    const auto open_all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    fs::permissions(c.t.dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    for (const char *o : kOutputs)
        fs::permissions(c.t.dir / o, open_all);

    // Everything root's: directories 755, the outputs 666. Directories
    // nobody may write: all three rewritten in place. The heap
    // grows past what the disk (a file size limit here) allows: that fails
    // before any file changes.
    const long limit = (long)c.old_set.files[1].size() + 1000;
    ASSERT_GT(c.new_set.files[1].size(), (size_t)limit);
    run_result r = run_program({PROCGFX_BIN}, c.t.dir.path, limit, "nobody");
    if (r.status == 127)
        GTEST_SKIP() << "user `nobody' cannot run " << PROCGFX_BIN;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatal: couldn't write `data/gfx/heap/tmaps.dat': File too large\n");
    EXPECT_TRUE(read_set(c.t) == c.old_set);
#if defined(FAULTSHIM) && !defined(PROCGFX_TESTS_EMULATED)
    // A later in-place step failing after palette.dat was rewritten: every
    // file rewritten so far gets its old contents back.
    struct row {
        const char *injection, *err;
    } rows[] = {
        {"FAULT_INJECT=write:5:1:data/gfx/heap/tmaps.dat", "fatal: couldn't write `data/gfx/heap/tmaps.dat': Input/output error\n"},
        {"FAULT_INJECT=ftruncate:28:1:data/gfx/heap/tmaps.tab", "fatal: couldn't write `data/gfx/heap/tmaps.tab': No space left on device\n"},
        {"FAULT_INJECT=fsync:5:1:data/gfx/heap/tmaps.tab", "fatal: couldn't write `data/gfx/heap/tmaps.tab': Input/output error\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.injection);
        r = run_program({PROCGFX_BIN}, c.t.dir.path, 0, "nobody",
                        {"LD_PRELOAD=" FAULTSHIM, w.injection, "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_TRUE(read_set(c.t) == c.old_set);
    }
#endif
    // With room, the same run rewrites them, still root's and mode 666.
    r = run_program({PROCGFX_BIN}, c.t.dir.path, 0, "nobody");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_set(c.t) == c.new_set);
    for (const char *o : kOutputs) {
        struct stat st;
        ASSERT_EQ(stat((c.t.dir / o).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << o;
        EXPECT_EQ(st.st_mode & 0777, 0666u) << o;
    }
    expect_no_temporaries(c.t);

    // Directories nobody may write to, files of another owner: a replacement
    // would be nobody's, so they are rewritten in place, keeping their owner.
    write_set(c.t, c.old_set);
    for (const char *d : {"data/gfx/misc", "data/gfx/heap"})
        fs::permissions(c.t.dir / d, fs::perms::all);
    for (const char *o : kOutputs) {
        fs::permissions(c.t.dir / o, open_all);
        ASSERT_EQ(chown((c.t.dir / o).c_str(), 4242, 4242), 0);
    }
    r = run_program({PROCGFX_BIN}, c.t.dir.path, 0, "nobody");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_set(c.t) == c.new_set);
    for (const char *o : kOutputs) {
        struct stat st;
        ASSERT_EQ(stat((c.t.dir / o).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u) << o;
    }
    expect_no_temporaries(c.t);
#endif
}

TEST(EndToEnd, AnInPlaceOutputCutShortIsRewrittenByTheNextRun)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "runs procgfx as another user, killed through strace";
#else
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody || !strace_works())
        GTEST_SKIP() << "needs root, a user `nobody' and strace";
    // Directories nobody may write: the outputs are rewritten in place,
    // with no journal. A run killed between writing the heap's new bytes
    // and cutting it to its new length leaves it torn: the new bytes, then
    // the old file's tail. The next run rewrites the whole set.
    changed_tree c(38);
    const auto open_all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    fs::permissions(c.t.dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // The old heap, made longer than the new one.
    picwrite_bytes longer = c.old_set.files[1];
    longer.resize(c.new_set.files[1].size() + 2560, 0xaa);
    write_file(c.t.dir / kOutputs[1], longer);
    picwrite_bytes torn = c.new_set.files[1];
    torn.insert(torn.end(), longer.begin() + (long)torn.size(), longer.end());
    for (const char *o : kOutputs)
        fs::permissions(c.t.dir / o, open_all);
    run_result r = run_program({"strace", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
                                "inject=ftruncate:signal=KILL:when=2", PROCGFX_BIN},
                               c.t.dir.path, 0, "nobody", {"ASAN_OPTIONS=detect_leaks=0"});
    if (r.status == 127)
        GTEST_SKIP() << "user `nobody' cannot run " << PROCGFX_BIN;
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(read_file(c.t.dir / kOutputs[0]) == c.new_set.files[0]);
    EXPECT_TRUE(read_file(c.t.dir / kOutputs[1]) == torn);
    EXPECT_FALSE(exists(c.t, "data/gfx/misc/palette.dat.commit"));
    r = run_program({PROCGFX_BIN}, c.t.dir.path, 0, "nobody");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_set(c.t) == c.new_set);
#endif
}
