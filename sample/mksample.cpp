// mksample [--replace] DIR: writes a complete, deterministic sample data tree
// under DIR: a master palette, drawn artwork for all 61 texture slots (ILBM
// and PBM, compressed and not, each with a palette of its own, and a few PNG:
// true colour, with alpha, indexed, interlaced), descriptor files, and the
// empty output directories procgfx writes into.
//
// It never destroys work: DIR must be new or empty, or, with --replace, hold
// a sample tree mksample wrote, whose sources are then written again.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/cmdline.h"
#include "support/pathname.h"
#include "tree/datatree.h"
#include "tree/gfxdata.h"
#include "picwrite/picwrite.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr const char *kUsage =
    "usage: mksample DIR            write procgfx's sample data tree into DIR, a new or empty folder\n"
    "       mksample --replace DIR  the same, or write again the sources of a sample tree in DIR\n"
    "       mksample --help | --version\n";

// The heap's README: what it says, and the mark of a tree mksample wrote.
constexpr const char *kHeapReadme =
    "Source artwork: name.SLOT.lbm (or .pbm, .png); name.nfo sets display size and anchor.\n";

// One file of the tree: its path under DIR and its bytes, the same on every
// machine (written in binary mode: no CRLF on Windows).
struct tree_file {
    std::filesystem::path rel;
    picwrite_bytes bytes;
};

struct rgb {
    int r, g, b;
};

// Eight ramps of 16 shades, dark to light, make up entries 128 to 255.
const rgb kRampDark[8] = {{10, 40, 5},  {40, 25, 10}, {30, 30, 32}, {50, 50, 45},
                          {20, 60, 140}, {5, 35, 10},  {120, 20, 0}, {40, 45, 20}};
const rgb kRampLight[8] = {{120, 220, 80}, {200, 150, 90}, {210, 210, 215}, {230, 225, 210},
                           {190, 225, 255}, {90, 190, 70},  {255, 250, 160}, {170, 180, 110}};
enum ramp { GRASS, EARTH, ROCK, CONCRETE, SKY, FOLIAGE, FIRE, UNIFORM };

rgb ramp_color(int ramp, int shade)
{
    const rgb a = kRampDark[ramp], b = kRampLight[ramp];
    auto mix = [&](int x, int y) { return x + (y - x) * shade / 15; };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

std::vector<rgb> master_palette()
{
    std::vector<rgb> pal(256);
    // 0 to 15: black, white and greys; 16 to 127: a hue wheel at seven levels.
    pal[0] = {0, 0, 0};
    pal[1] = {255, 255, 255};
    for (int i = 2; i < 16; ++i)
        pal[i] = {i * 17, i * 17, i * 17};
    for (int i = 16; i < 128; ++i) {
        const int hue = (i - 16) % 16, level = (i - 16) / 16;
        const double a = hue * 2 * kPi / 16, v = 60 + level * 30;
        pal[i] = {(int)(v * (0.5 + 0.5 * std::cos(a))), (int)(v * (0.5 + 0.5 * std::cos(a - 2.1))),
                  (int)(v * (0.5 + 0.5 * std::cos(a + 2.1)))};
    }
    for (int r = 0; r < 8; ++r)
        for (int s = 0; s < 16; ++s)
            pal[128 + 16 * r + s] = ramp_color(r, s);
    return pal;
}

// A deterministic generator, so that the tree is the same on every run.
struct lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    int range(int n) { return (int)(next() % (uint32_t)n); }
};

// A picture being drawn: pixels index its own palette, made of up to four
// ramps (16 entries each) after a transparent black entry 0. The artwork's
// colours sit a step off the master's, so the remap has to search.
struct canvas {
    picwrite_image img;
    std::vector<int> ramps;

    canvas(int w, int h, std::vector<int> use) : ramps(std::move(use))
    {
        img.w = w;
        img.h = h;
        img.pixels.assign((size_t)w * h, 0);
        img.palette = {0, 0, 0};
        for (int r : ramps)
            for (int s = 0; s < 16; ++s) {
                const rgb c = ramp_color(r, s);
                for (int v : {c.r, c.g, c.b})
                    img.palette.push_back((uint8_t)std::min(255, v + 2));
            }
    }
    // Palette index of shade s (0 to 15) of the k-th ramp used.
    static uint8_t ink(int k, int s) { return (uint8_t)(1 + 16 * k + std::clamp(s, 0, 15)); }
    void put(int x, int y, uint8_t v)
    {
        if (x >= 0 && y >= 0 && x < img.w && y < img.h)
            img.pixels[(size_t)y * img.w + x] = v;
    }
    void rect(int x0, int y0, int w, int h, uint8_t v)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                put(x, y, v);
    }
    void disc(int cx, int cy, int rad, int k, int s0, int s1)
    {
        for (int y = cy - rad; y <= cy + rad; ++y)
            for (int x = cx - rad; x <= cx + rad; ++x) {
                const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 <= rad * rad)
                    put(x, y, ink(k, s1 + (s0 - s1) * (int)std::sqrt((double)d2) / std::max(rad, 1)));
            }
    }
};

canvas terrain(int slot)
{
    static const std::vector<int> mixes[12] = {{GRASS}, {GRASS, EARTH}, {EARTH}, {EARTH, ROCK},
                                               {ROCK},  {GRASS, ROCK},  {GRASS, FOLIAGE}, {EARTH, GRASS},
                                               {ROCK, EARTH}, {CONCRETE, EARTH}, {GRASS, CONCRETE}, {ROCK, GRASS}};
    canvas c(128, 128, mixes[slot]);
    lcg rnd{(uint32_t)(slot * 7919 + 1)};
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            // Smooth bands plus grain; the texture tiles seamlessly in x.
            const double wave = std::sin(x * 2 * kPi / 64 + slot) + std::cos(y * 2 * kPi / 32);
            const int k = (int)c.ramps.size() > 1 && wave + rnd.range(100) / 100.0 > 1.2 ? 1 : 0;
            c.put(x, y, canvas::ink(k, 6 + (int)(wave * 2) + rnd.range(4)));
        }
    return c;
}

canvas bunker(int slot)
{
    canvas c(128, 128, {CONCRETE, ROCK});
    lcg rnd{(uint32_t)slot};
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            bool joint = slot == TMAP_TERRA_BUNKER_ROOF ? (x % 32 == 0 || y % 32 == 0)
                                                        : (y % 16 == 0 || (x + (y / 16 % 2) * 16) % 32 == 0);
            c.put(x, y, joint ? canvas::ink(1, 3) : canvas::ink(0, 8 + rnd.range(4)));
        }
    if (slot == TMAP_TERRA_BUNKER_WALL_WINDOW) {
        c.rect(24, 40, 80, 28, canvas::ink(1, 0));
        c.rect(24, 40, 80, 3, canvas::ink(0, 14));
    }
    return c;
}

canvas sky()
{
    canvas c(256, 64, {SKY});
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) {
            const double cloud = std::sin(x * 2 * kPi / 128) * std::sin(y * kPi / 32 + x * 0.05);
            c.put(x, y, canvas::ink(0, 4 + y / 6 + (cloud > 0.6 ? 4 : 0)));
        }
    return c;
}

canvas tree()
{
    canvas c(64, 96, {EARTH, FOLIAGE});
    c.rect(28, 50, 8, 46, canvas::ink(0, 4));
    c.rect(30, 50, 2, 46, canvas::ink(0, 7));
    c.disc(32, 30, 26, 1, 2, 11);
    c.disc(20, 40, 14, 1, 3, 9);
    c.disc(44, 40, 14, 1, 3, 9);
    return c;
}

canvas explosion(int frame, int size)
{
    canvas c(size, size, {FIRE, ROCK});
    const int rad = size / 2 - 2 - frame * 3;
    c.disc(size / 2, size / 2, rad + 4, 1, 2, 6);
    c.disc(size / 2, size / 2, rad, 0, 15, 3 + frame * 3);
    lcg rnd{(uint32_t)(frame + 100)};
    for (int i = 0; i < 40; ++i) {
        // Two statements: the order in which a call's arguments are
        // evaluated differs between compilers' targets, and the tree must
        // be the same on every machine.
        const int x = rnd.range(size);
        const int y = rnd.range(size);
        c.put(x, y, canvas::ink(0, 15));
    }
    return c;
}

// A soldier seen from one of five directions (0 south .. 4 north), in a pose:
// walking frames 0 to 3, aiming, firing, or falling when hit.
enum pose { WALK, AIM, FIRE_POSE, HIT };

canvas soldier(int w, int h, int dir, pose p, int frame)
{
    canvas c(w, h, {UNIFORM, EARTH, FIRE});
    const int cx = w / 2 - (dir == 2 ? 2 : 0);
    const int lean = p == HIT ? frame * 2 : 0;
    // Legs swing with the walking frame.
    const int swing = p == WALK ? (frame % 2 ? 3 : -3) * (frame < 2 ? 1 : -1) : 0;
    c.rect(cx - 5 + swing + lean, h - 18, 4, 18, canvas::ink(0, 4));
    c.rect(cx + 1 - swing + lean, h - 18, 4, 18, canvas::ink(0, 5));
    c.rect(cx - 6 + lean, h - 36, 12, 19, canvas::ink(0, 8 + dir));
    c.disc(cx + lean, h - 41, 5, 1, 9, 13);
    c.rect(cx - 5 + lean, h - 47, 10, 4, canvas::ink(0, 3)); // helmet
    if (p == AIM || p == FIRE_POSE) {
        const int dx = dir == 0 || dir == 4 ? 0 : (dir < 3 ? -1 : 1);
        for (int i = 0; i < 14; ++i)
            c.put(cx + dx * i + (dx == 0 ? 3 : 0), h - 30 - (dx == 0 ? i / 3 : 0), canvas::ink(1, 2));
        if (p == FIRE_POSE)
            c.disc(cx + dx * 16 + (dx == 0 ? 3 : 0), h - 31, 4, 2, 15, 8);
    }
    if (p == HIT)
        c.disc(cx + lean, h - 28, 3 + frame, 2, 4, 1);
    return c;
}

canvas cannon_hit(int frame)
{
    canvas c(31, 31, {EARTH, FIRE});
    c.disc(15, 15, 13 - frame * 2, 0, 3, 10);
    c.disc(15, 15, 8 - frame, 1, 15, 6);
    return c;
}

struct texture {
    std::string name;
    canvas art;
};

std::vector<texture> artwork()
{
    std::vector<texture> t;
    for (int s = 0; s <= TMAP_TERRA_11; ++s)
        t.push_back({"terra", terrain(s)});
    for (int s = TMAP_TERRA_BUNKER_ROOF; s <= TMAP_TERRA_BUNKER_WALL_WINDOW; ++s)
        t.push_back({"bunker", bunker(s)});
    t.push_back({"sky", sky()});
    t.push_back({"tree", tree()});
    for (int f = 0; f < 3; ++f)
        t.push_back({"explo", explosion(f, 64 - 16 * f)});
    for (int f = 0; f < 4; ++f)
        for (int d = 0; d < 5; ++d)
            t.push_back({"soldier", soldier(32, 48, d, WALK, f)});
    for (int f = 0; f < 4; ++f)
        t.push_back({"cannonhit", cannon_hit(f)});
    for (int f = 0; f < 7; ++f)
        t.push_back({"soldierhit", soldier(40, 48, f % 5, HIT, f)});
    for (int d = 0; d < 5; ++d)
        t.push_back({"aim", soldier(32, 48, d, AIM, 0)});
    for (int d = 0; d < 5; ++d)
        t.push_back({"fire", soldier(40, 48, d, FIRE_POSE, 0)});
    return t;
}

// The slots drawn as PNG, as today's editors export it: the sky in true
// colour (its gradient smoothed beyond the drawing's palette), the tree with
// an alpha channel (opaque throughout: the heap has no transparency, and a
// clear pixel would cost a warning on every run), the explosions indexed, the
// middle one interlaced.
bool save_png(std::vector<tree_file> &files, const std::filesystem::path &heap, const std::string &name,
              const picwrite_image &img, int slot)
{
    picwrite_png_image png;
    png.w = img.w;
    png.h = img.h;
    if (slot == TMAP_SKY || slot == TMAP_TREE) {
        png.color_type = slot == TMAP_SKY ? 2 : 6;
        for (int i = 0; i < img.w * img.h; ++i) {
            const uint8_t v = img.pixels[i];
            for (int c = 0; c < 3; ++c) {
                int x = img.palette[3 * v + c];
                if (slot == TMAP_SKY)
                    x = std::clamp(x + (i % img.w) / 32 - 4 + c, 0, 255);
                png.samples.push_back((uint16_t)x);
            }
            if (slot == TMAP_TREE)
                png.samples.push_back(255);
        }
    } else {
        png.color_type = 3;
        png.samples.assign(img.pixels.begin(), img.pixels.end());
        png.palette = img.palette;
        png.interlace = slot == TMAP_MISSILE_EXPLO_1;
    }
    // Empty only when libspng refuses, which these well-formed pictures never
    // give it cause to.
    const picwrite_bytes file = picwrite_png(png);
    if (file.empty())
        return false;
    files.push_back({heap / (name + ".png"), file});
    return true;
}

void add_text(std::vector<tree_file> &files, const std::filesystem::path &rel, const char *text)
{
    const std::string t = text;
    files.push_back({rel, picwrite_bytes(t.begin(), t.end())});
}

// The whole tree, in memory.
bool sample_files(std::vector<tree_file> &files)
{
    namespace fs = std::filesystem;
    const fs::path heap = tree_heap_dir;
    picwrite_image palpic;
    palpic.w = 16;
    palpic.h = 16;
    for (int i = 0; i < 256; ++i)
        palpic.pixels.push_back((uint8_t)i);
    for (const rgb &c : master_palette())
        palpic.palette.insert(palpic.palette.end(), {(uint8_t)c.r, (uint8_t)c.g, (uint8_t)c.b});
    files.push_back({tree_palette_lbm, picwrite_write(palpic, {.compress = true})});

    bool ok = true;
    const std::vector<texture> art = artwork();
    for (size_t slot = 0; slot < art.size(); ++slot) {
        const picwrite_image &img = art[slot].art.img;
        const std::string name = art[slot].name + "." + std::to_string(slot);
        if (slot >= TMAP_SKY && slot <= TMAP_MISSILE_EXPLO_2) {
            ok &= save_png(files, heap, name, img, (int)slot);
            continue;
        }
        // Every combination of form and compression appears in every group.
        const bool pbm = slot % 4 >= 2, rle = slot % 2 == 1;
        files.push_back({heap / (name + (pbm ? ".pbm" : ".lbm")), picwrite_write(img, {.pbm = pbm, .compress = rle})});
    }

    // Descriptors: one per name, shared by every slot of that name.
    add_text(files, heap / "soldier.nfo", "# walking soldiers are shown at half size\ns 0.5\n");
    add_text(files, heap / "soldierhit.nfo", "S 0.5\no 10 23\n");
    add_text(files, heap / "aim.nfo", "s 0.5\n");
    add_text(files, heap / "fire.nfo", "s 0.5\nw 20\no 9 24");
    add_text(files, heap / "tree.nfo", "w 48\nh 120\n");
    add_text(files, heap / "explo.nfo", "s 1.5\n");
    add_text(files, heap / "cannonhit.nfo", "o 16 16\n");
    add_text(files, heap / "README", kHeapReadme);
    return ok;
}

// Why DIR may not take the tree, or empty when it may: DIR is new or an empty
// folder; or, with `replace`, it holds a sample tree (the heap's README is
// mksample's) and every file under its source folder is one mksample writes,
// so that writing them again loses nothing but edits to the sample itself.
// Outputs of procgfx and gfxview, and anything else beside the sources, stay.
std::string refusal(const std::filesystem::path &root, const std::vector<tree_file> &files, bool replace)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (!fs::exists(st))
        return "";
    if (!fs::is_directory(st))
        return "not a folder";
    if (fs::is_empty(root, ec) && !ec)
        return "";
    if (!replace)
        return "not empty: mksample writes only into a new or empty folder (--replace rewrites a sample tree "
               "mksample made)";
    const char *not_sample = "not empty and holds no sample tree of mksample's: left as it is";
    std::set<std::string> ours;
    for (const tree_file &f : files)
        ours.insert(path_generic_utf8(f.rel));
    std::FILE *mark = std::fopen(path_utf8(root / tree_heap_dir / "README").c_str(), "rb");
    if (!mark)
        return not_sample;
    std::string text(std::strlen(kHeapReadme) + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), mark));
    std::fclose(mark);
    if (text != kHeapReadme)
        return not_sample;
    // The sources' folder: the first step of the heap's path ("dataorig").
    const fs::path sources = *fs::path(tree_heap_dir).begin();
    for (auto it = fs::recursive_directory_iterator(root / sources, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status s = it->symlink_status(ec);
        if (ec || fs::is_directory(s))
            continue;
        const std::string rel = path_generic_utf8(fs::relative(it->path(), root, ec));
        if (!fs::is_regular_file(s) || !ours.count(rel))
            return "a sample tree with files of its own (" + rel + "): left as it is";
    }
    if (ec)
        return "couldn't be read: " + ec.message();
    return "";
}

bool write_file(const std::filesystem::path &path, const picwrite_bytes &bytes)
{
    std::FILE *f = std::fopen(path_utf8(path).c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    bool replace = false;
    const char *dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (cmdline_is_help(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (cmdline_is_version(argv[i])) {
            std::printf("mksample (procgfx) %s\n", PROCGFX_VERSION);
            return 0;
        }
        if (a == "--replace" && !dir) {
            replace = true;
        } else if (a.size() > 1 && a[0] == '-' && !dir) {
            std::fprintf(stderr, "mksample: unknown option `%s'\n%s", argv[i], kUsage);
            return 2;
        } else if (!dir) {
            dir = argv[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!dir) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = path_from_utf8(dir);
    std::vector<tree_file> files;
    if (!sample_files(files)) {
        std::fprintf(stderr, "mksample: couldn't draw the tree\n");
        return 1;
    }
    if (const std::string why = refusal(root, files, replace); !why.empty()) {
        std::fprintf(stderr, "mksample: `%s': %s\n", dir, why.c_str());
        return 1;
    }
    std::error_code ec;
    for (const fs::path &d : {fs::path(tree_heap_dir), fs::path(tree_misc_dir), fs::path(tree_output_dirs[0]),
                              fs::path(tree_output_dirs[1])})
        if (fs::create_directories(root / d, ec); ec) {
            std::fprintf(stderr, "mksample: couldn't create `%s': %s\n", path_utf8(root / d).c_str(), ec.message().c_str());
            return 1;
        }
    for (const tree_file &f : files)
        if (!write_file(root / f.rel, f.bytes)) {
            std::fprintf(stderr, "mksample: couldn't write `%s': %s\n", path_utf8(root / f.rel).c_str(),
                         std::strerror(errno));
            return 1;
        }
    std::printf("sample tree written to %s\n", dir);
    return 0;
}
