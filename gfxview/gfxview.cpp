// gfxview: see what a procgfx build made.
//
//   gfxview [TREE]           previews of TREE's outputs in TREE/preview/, and
//                            the remap report: what mapping each texture to
//                            the master palette cost it
//   gfxview convert IN OUT   any picture pic reads, as PNG, PPM (OUT.ppm),
//                            ILBM (OUT.lbm, OUT.iff) or PBM (OUT.pbm)
//
// It reads the three output files whole, checks their sizes and every record
// against the heap before drawing anything, and stops with a message naming
// the file on the first problem.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cmath>
#include <map>
#include <spng.h>

#include "pic/pic.h"
#include "picwrite/iffwrite.h"
#include "tool/gfxdata.h"
#include "tool/txtr.h"

namespace fs = std::filesystem;

namespace {

// Runs one of two paths, picked in main from the first argument. The preview path decodes a build
// into one outputs object, constant from then on, and builds each picture in memory by following
// heap bytes or table entries through the palette's colormap before encoding it. The drawing code
// indexes the heap without range checks, so it depends on load having accepted every slot. The
// remap report keeps the source pictures it opened, because the last preview draws from them. The
// convert path goes from a decoded 24-bit picture straight to the writer chosen by the output's
// ending.
constexpr const char *kUsage =
    "usage: gfxview [TREE]          write previews of TREE's procgfx outputs to TREE/preview/\n"
    "                               and report what remapping cost each texture\n"
    "       gfxview convert IN OUT  convert a picture (IFF, PNG, TGA) to PNG, or by OUT's ending\n"
    "                               to PPM (.ppm), ILBM (.lbm, .iff) or PBM (.pbm)\n"
    "       gfxview --help\n";

// At this limit the doubled slot map is 512 x 131072 pixels of 3 bytes, about 201 MB. It also
// keeps row counts and their doubles well inside an int.
constexpr int kMaxPreviewRows = 65536;

// Since this never returns, callers use a pointer or size right after its check without an else
// branch. The format attribute makes the compiler check each message's arguments.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...)
{
    std::fputs("gfxview: ", stderr);
    va_list va;
    va_start(va, fmt);
    std::vfprintf(stderr, fmt, va);
    va_end(va);
    std::fputc('\n', stderr);
    std::exit(1);
}

// Reads raw bytes through stream buffer iterators, so no whitespace is skipped. An empty file
// gives an empty vector; judging the size is left to load.
std::vector<uint8_t> read_whole(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An RGB image being drawn.
struct image {
    int w, h;
    std::vector<uint8_t> rgb;
    // Starts black, so whatever is not drawn, such as gaps and margins, stays black. The cast
    // comes first so that the product is computed in size_t and not in int.
    image(int w_, int h_) : w(w_), h(h_), rgb((size_t)w_ * h_ * 3, 0) {}
    // Copies three bytes from c, or does nothing outside the image. That clipping lets number
    // boxes and anchor crosses run over an edge without a check by their callers.
    void put(int x, int y, const uint8_t *c)
    {
        if (x >= 0 && y >= 0 && x < w && y < h)
            std::memcpy(&rgb[((size_t)y * w + x) * 3], c, 3);
    }
    // Goes through put for each pixel, so a rectangle partly outside is cut to the image, and one
    // with zero or negative width or height draws nothing.
    void fill(int x0, int y0, int fw, int fh, const uint8_t *c)
    {
        for (int y = y0; y < y0 + fh; ++y)
            for (int x = x0; x < x0 + fw; ++x)
                put(x, y, c);
    }
};

void write_file(const fs::path &p, const void *data, size_t n)
{
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (!f)
        fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    // The close is part of the test because buffered bytes may only reach the disk there, and a
    // full disk would otherwise go unnoticed.
    if (std::fwrite(data, 1, n, f) != n || std::fclose(f) != 0)
        fail("couldn't write `%s': %s", p.c_str(), std::strerror(errno));
}

// Encodes to memory first and opens the output file only once the encoding has succeeded, so an
// encoder error leaves an existing file untouched.
void write_png(const fs::path &p, const image &img)
{
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx)
        fail("couldn't write `%s': out of memory", p.c_str());
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr = {(uint32_t)img.w, (uint32_t)img.h, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    // SPNG_FMT_PNG says the pixels already have the layout the header declares, here 8-bit RGB, so
    // img.rgb is passed without conversion.
    int err = spng_encode_image(ctx, img.rgb.data(), img.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t len = 0;
    // The buffer passes to the caller and outlives the context, which is why the context can be
    // freed first and the buffer is released with std::free after writing.
    void *buf = err ? nullptr : spng_get_png_buffer(ctx, &len, &err);
    spng_ctx_free(ctx);
    if (!buf)
        fail("couldn't write `%s': %s", p.c_str(), spng_strerror(err));
    write_file(p, buf, len);
    std::free(buf);
}

// Writes the text header and then the pixels as they stand: w * h packed RGB triples, top row
// first, with no padding between rows.
void write_ppm(const fs::path &p, int w, int h, const uint8_t *rgb)
{
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (!f)
        fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    const size_t n = (size_t)w * h * 3;
    if (std::fwrite(rgb, 1, n, f) != n || std::fclose(f) != 0)
        fail("couldn't write `%s': %s", p.c_str(), std::strerror(errno));
}

// 3 x 5 digits, one row of three bits per line, for slot numbers.
const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 3, 1, 7},
                                {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 2, 2},
                                {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Draws n in a box of 4 pixels per digit plus 1, by 7 high, so 42 takes 9 x 7. n must not be
// negative: a minus sign would index outside kDigits.
void draw_number(image &img, int x, int y, int n, const uint8_t *fg, const uint8_t *bg)
{
    const std::string s = std::to_string(n);
    img.fill(x, y, 4 * (int)s.size() + 1, 7, bg);
    // Bit 2 of a digit's row is its left column: 5 is binary 101 and lights columns 0 and 2. The
    // added 1s leave a border of background around the digits.
    for (size_t i = 0; i < s.size(); ++i)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c)
                if (kDigits[s[i] - '0'][r] >> (2 - c) & 1)
                    img.put(x + 1 + 4 * (int)i + c, y + 1 + r, fg);
}

// A build in decoded form. Each heap byte is an index into pal.colormap, and heap row y starts at
// byte 256 * y; a slot's pixmap is the byte offset of its top left pixel.
struct outputs {
    palette_info pal;
    std::vector<uint8_t> heap;
    tmap_t tmaps[TMAP_NROF];
    int heap_rows() const { return (int)(heap.size() / 256); }
};

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters: 2C 01
// 00 00 gives 300. The top byte is made unsigned first, as shifting 128 or more by 24 would
// overflow an int.
int32_t le32(const uint8_t *p)
{
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

// The heap has to be read before the slot table, because each record is checked against the heap's
// row count.
outputs load(const fs::path &tree)
{
    outputs o;
    const fs::path pal = tree / "data/gfx/misc/palette.dat", dat = tree / "data/gfx/heap/tmaps.dat",
                   tab = tree / "data/gfx/heap/tmaps.tab";
    const std::vector<uint8_t> p = read_whole(pal);
    if (p.size() != PALETTE_INFO_SIZE)
        fail("`%s' is %zu bytes; a palette table file is %d", pal.c_str(), p.size(), PALETTE_INFO_SIZE);
    // Ties the struct to the file's size, so that padding or an added member stops the build
    // instead of letting the copy misplace the tables.
    static_assert(sizeof(palette_info) == PALETTE_INFO_SIZE);
    std::memcpy(&o.pal, p.data(), p.size());

    o.heap = read_whole(dat);
    if (o.heap.size() % 256 != 0)
        fail("`%s' is %zu bytes, not a whole number of 256-byte rows", dat.c_str(), o.heap.size());
    // The 2x slot map of a taller heap would need gigabytes.
    if (o.heap.size() / 256 > kMaxPreviewRows)
        fail("`%s' holds %zu rows; previews are drawn for heaps of at most %d rows", dat.c_str(),
             o.heap.size() / 256, kMaxPreviewRows);

    const std::vector<uint8_t> t = read_whole(tab);
    if (t.size() != (size_t)TMAP_NROF * (size_t)TMAP_RECORD_SIZE)
        fail("`%s' is %zu bytes; %d records of %d bytes are %d", tab.c_str(), t.size(), TMAP_NROF,
             TMAP_RECORD_SIZE, (int)TMAP_NROF * (int)TMAP_RECORD_SIZE);
    for (int s = 0; s < TMAP_NROF; ++s) {
        const uint8_t *r = &t[(size_t)s * TMAP_RECORD_SIZE];
        tmap_t &m = o.tmaps[s];
        // The fields are filled by position, so the order of tmap_t's members has to match the
        // order of the 32-bit values in a record.
        m = {le32(r), le32(r + 4), le32(r + 8), le32(r + 12), le32(r + 16), le32(r + 20), le32(r + 24),
             le32(r + 28), le32(r + 32)};
        // 64-bit values keep the sums below from overflowing when a record holds a huge width or
        // height. Offset 300 is column 44, row 1, so a width of 212 just fits and 213 is refused.
        // A negative offset gives odd remainders here but is turned down by its own test.
        const int64_t x = m.pixmap % 256, y = m.pixmap / 256;
        if (m.width < 1 || m.height < 1 || m.pixmap < 0 || x + m.width > 256 ||
            y + m.height > o.heap_rows())
            fail("`%s': slot %d (%s) points outside the heap: %dx%d at offset %d, heap %d rows", tab.c_str(),
                 s, tmap_names[s], m.width, m.height, m.pixmap, o.heap_rows());
    }
    return o;
}

// The heap is already 256 pixels wide, so byte i becomes pixel i with no row arithmetic.
image heap_image(const outputs &o)
{
    image img(256, o.heap_rows());
    for (size_t i = 0; i < o.heap.size(); ++i)
        std::memcpy(&img.rgb[3 * i], o.pal.colormap[o.heap[i]], 3);
    return img;
}

image heap_slots_image(const outputs &o)
{
    const image base = heap_image(o);
    image img(512, 2 * base.h);
    // Halving both coordinates makes each heap pixel a 2 x 2 block, leaving room for outlines one
    // pixel thin that cover only half of an edge pixel.
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            img.put(x, y, &base.rgb[((size_t)(y / 2) * 256 + x / 2) * 3]);
    const uint8_t outline[3] = {255, 255, 0}, anchor[3] = {255, 0, 255}, ink[3] = {255, 255, 255},
                  paper[3] = {0, 0, 0};
    // Slots are drawn in order, so where two share heap space the later one's outline and number
    // lie on top.
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        const int x0 = 2 * (m.pixmap % 256), y0 = 2 * (m.pixmap / 256), w = 2 * m.width, h = 2 * m.height;
        img.fill(x0, y0, w, 1, outline);
        img.fill(x0, y0 + h - 1, w, 1, outline);
        img.fill(x0, y0, 1, h, outline);
        img.fill(x0 + w - 1, y0, 1, h, outline);
        draw_number(img, x0 + 1, y0 + 1, s, ink, paper);
        // The anchor is given in display size; scale it to the texture.
        if (m.dim_x != 0 && m.dim_y != 0) {
            // With a texture 64 wide, w is 128; an offset of 8 in a display width of 32 gives 8 *
            // 128 / 32 = 32, a quarter of the way across. The product is 64-bit because offsets
            // come from the file unchecked.
            const int64_t ax = (int64_t)m.offset_x * w / m.dim_x, ay = (int64_t)m.offset_y * h / m.dim_y;
            // Clamping puts the centre of the cross on the texture even when the anchor lies
            // outside it; the arms may still reach 3 pixels past the edge.
            const int cx = x0 + (int)std::clamp<int64_t>(ax, 0, w - 1), cy = y0 + (int)std::clamp<int64_t>(ay, 0, h - 1);
            img.fill(cx - 3, cy, 7, 1, anchor);
            img.fill(cx, cy - 3, 1, 7, anchor);
        }
    }
    return img;
}

// 16 x 16 swatches of 16 x 16 pixels, colour i at column i % 16, row i / 16.
image swatches(const uint8_t (*colors)[3])
{
    image img(256, 256);
    for (int i = 0; i < 256; ++i)
        img.fill(16 * (i % 16), 16 * (i / 16), 16, 16, colors[i]);
    return img;
}

// Row is the shade level, column the palette colour. shade_map gives another palette index, not a
// colour, hence the second lookup through colormap.
image shade_image(const outputs &o)
{
    image img(256, 256);
    for (int level = 0; level < 256; ++level)
        for (int k = 0; k < 256; ++k)
            img.put(k, level, o.pal.colormap[o.pal.shade_map[level][k]]);
    return img;
}

// Both inverse maps, each as 32 tiles of 32 x 32 (one per blue level, 8 to a
// row): inverse_cmap on top, inverse_cmap_gouraud below.
image inverse_image(const outputs &o)
{
    image img(256, 256);
    for (int map = 0; map < 2; ++map) {
        const uint8_t *inv = map ? o.pal.inverse_cmap_gouraud : o.pal.inverse_cmap;
        for (int i = 0; i < 32768; ++i) {
            // An index packs red in the low 5 bits, then green, then blue. 9283 is red 3, green 2,
            // blue 9, so tile column 1 of tile row 1, and pixel 35, 34 in the upper half.
            const int r5 = i & 31, g5 = (i >> 5) & 31, b5 = i >> 10;
            img.put(32 * (b5 % 8) + r5, 128 * map + 32 * (b5 / 8) + g5, o.pal.colormap[inv[i]]);
        }
    }
    return img;
}

void print_table(const outputs &o)
{
    std::printf("slot name                          size     bits  display   anchor     heap x,y\n");
    long covered = 0;
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        std::printf("%4d %-30s %3dx%-4d %2d,%-2d %4dx%-4d %4d,%-4d  %3d,%d\n", s, tmap_names[s], m.width, m.height,
                    m.wbits, m.hbits, m.dim_x, m.dim_y, m.offset_x, m.offset_y, m.pixmap % 256, m.pixmap / 256);
        covered += (long)m.width * m.height;
    }
    // Guards the division for an empty heap. The sum counts each slot's full area, so pixels used
    // by two slots count twice.
    const double share = o.heap.empty() ? 0 : 100.0 * (double)covered / (double)o.heap.size();
    std::printf("heap: 256 x %d, %.1f%% covered by textures\n", o.heap_rows(), share);
}

// What mapping each texture to the master palette cost it: its source
// picture (the file procgfx takes for the slot: the last in byte-wise order of
// names) against the heap's pixels in master colours.
struct remap_row {
    int slot = 0;
    std::string file;     // empty: no source picture found
    std::string problem;  // why the slot has no figures
    size_t colours = 0;   // distinct source colours
    size_t exact = 0;     // of them, present in the master palette
    double mean = 0, worst = 0; // RGB distance per pixel, source to result
    pic_ptr source;       // 24-bit, for the picture
};

// Returns one row for each slot, indexed by slot number. A source that is absent or unusable is
// noted in its row rather than stopping the run, since the other previews do not need it.
std::vector<remap_row> remap_report(const fs::path &tree, const outputs &o)
{
    std::vector<remap_row> rows(TMAP_NROF);
    const fs::path dir = tree / "dataorig/gfx/heap";
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code form, a directory that cannot be opened yields no entries instead of
    // throwing, and each slot is then reported as having no source picture.
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The slot number is read after the first dot of the name. Names are visited in sorted order
    // and each match overwrites the one before, which is what makes the last name win.
    for (const std::string &name : names) {
        const size_t dot = name.find('.');
        int slot;
        const char *end;
        if (dot != std::string::npos && scan_int(name.c_str() + dot + 1, &slot, &end) == SCAN_OK && slot >= 0 &&
            slot < TMAP_NROF)
            rows[slot].file = name;
    }
    // Used as a set: the key is the colour packed as 0xRRGGBB and the value is not read. Palette
    // entries with equal colours fall together.
    std::map<uint32_t, bool> master;
    for (const auto &c : o.pal.colormap)
        master[(uint32_t)c[0] << 16 | c[1] << 8 | c[2]] = true;
    for (int s = 0; s < TMAP_NROF; ++s) {
        remap_row &r = rows[s];
        r.slot = s;
        if (r.file.empty()) {
            r.problem = "no source picture";
            continue;
        }
        r.source = pic_open_ptr((dir / r.file).c_str(), PICT_24BIT, 0);
        const tmap_t &m = o.tmaps[s];
        if (!r.source) {
            r.problem = "source does not load";
            continue;
        }
        if (r.source->Width != m.width || r.source->Height != m.height) {
            r.problem = "source differs in size from the build";
            // Dropping the picture is needed, not just tidy: remap_image indexes any source it
            // finds by the slot's width and height, and a smaller one would be read past its end.
            r.source.reset();
            continue;
        }
        std::map<uint32_t, bool> seen;
        double sum = 0;
        const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                const uint8_t *c = r.source->Bitmap + 3 * ((size_t)y * m.width + x);
                const uint8_t *d = o.pal.colormap[o.heap[(size_t)256 * (y0 + y) + x0 + x]];
                seen[(uint32_t)c[0] << 16 | c[1] << 8 | c[2]] = true;
                // Plain distance in RGB: 10, 20, 30 against 13, 24, 30 gives the root of 9 + 16,
                // so 5. The largest possible is about 441.7, black against white.
                const double dist = std::sqrt((double)((c[0] - d[0]) * (c[0] - d[0]) + (c[1] - d[1]) * (c[1] - d[1]) +
                                                       (c[2] - d[2]) * (c[2] - d[2])));
                sum += dist;
                r.worst = std::max(r.worst, dist);
            }
        r.colours = seen.size();
        // count is 0 or 1 for a map, so this adds one for each distinct source colour that the
        // palette holds exactly.
        for (const auto &kv : seen)
            r.exact += master.count(kv.first);
        // The divisor cannot be zero, because load refuses slots less than one pixel wide or high.
        r.mean = sum / ((double)m.width * m.height);
    }
    return rows;
}

// Sorts pointers, so the rows and the pictures they own stay where they are and rows remains
// indexed by slot.
void print_report(const std::vector<remap_row> &rows)
{
    std::vector<const remap_row *> order;
    for (const remap_row &r : rows)
        order.push_back(&r);
    // Worst slots first: the largest single error, then the largest mean.
    std::stable_sort(order.begin(), order.end(), [](const remap_row *a, const remap_row *b) {
        const bool fa = a->problem.empty(), fb = b->problem.empty();
        // True when only b has figures, so slots with a problem are listed ahead of the measured
        // ones. Among themselves they tie at zero and the stable sort keeps them in slot order.
        if (fa != fb)
            return fb;
        return a->worst != b->worst ? a->worst > b->worst : a->mean > b->mean;
    });
    std::printf("remap: slot name                           source                   colours  exact   mean  worst\n");
    for (const remap_row *r : order) {
        if (!r->problem.empty()) {
            std::printf("remap: %4d %-30s %-24s %s\n", r->slot, tmap_names[r->slot], r->file.c_str(), r->problem.c_str());
            continue;
        }
        std::printf("remap: %4d %-30s %-24s %7zu %6zu %6.2f %6.2f\n", r->slot, tmap_names[r->slot], r->file.c_str(),
                    r->colours, r->exact, r->mean, r->worst);
    }
}

// Each texture's source colours (left) beside its remapped pixels (right),
// slot by slot from the top, each row numbered.
image remap_image(const outputs &o, const std::vector<remap_row> &rows)
{
    // A margin of 16 holds a number of three digits, whose box is 13 wide.
    constexpr int kMargin = 16, kGap = 4;
    int height = 0;
    // Must add up the same steps by which y0 advances below, or the last textures would be clipped
    // away.
    for (const tmap_t &m : o.tmaps)
        height += m.height + kGap;
    image img(kMargin + 2 * 256 + kGap, height);
    const uint8_t ink[3] = {255, 255, 255}, paper[3] = {0, 0, 0};
    int y0 = 0;
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        draw_number(img, 0, y0, s, ink, paper);
        const int hx = m.pixmap % 256, hy = m.pixmap / 256;
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) {
                // A slot without a usable source keeps its left half black; the remapped pixels
                // are drawn regardless.
                if (rows[s].source)
                    img.put(kMargin + x, y0 + y, rows[s].source->Bitmap + 3 * ((size_t)y * m.width + x));
                img.put(kMargin + 256 + kGap + x, y0 + y, o.pal.colormap[o.heap[(size_t)256 * (hy + y) + hx + x]]);
            }
        y0 += m.height + kGap;
    }
    return img;
}

// Loading comes before the directory is created, so a build that fails its checks leaves no
// preview directory behind. The pictures come next and the tables are printed last.
int previews(const fs::path &tree)
{
    const outputs o = load(tree);
    const fs::path out = tree / "preview";
    std::error_code ec;
    // A directory that already exists is not an error, so repeated runs overwrite the same files.
    fs::create_directories(out, ec);
    if (ec)
        fail("couldn't create `%s': %s", out.c_str(), ec.message().c_str());
    write_png(out / "heap.png", heap_image(o));
    write_png(out / "heap-slots.png", heap_slots_image(o));
    write_png(out / "palette.png", swatches(o.pal.colormap));
    uint8_t half[256][3];
    // halfbright_cmap maps each colour to a palette index, so it is resolved to real colours here
    // to share swatches with the palette picture.
    for (int i = 0; i < 256; ++i)
        std::memcpy(half[i], o.pal.colormap[o.pal.halfbright_cmap[i]], 3);
    write_png(out / "halfbright.png", swatches(half));
    write_png(out / "shade.png", shade_image(o));
    write_png(out / "inverse.png", inverse_image(o));
    const std::vector<remap_row> report = remap_report(tree, o);
    write_png(out / "remap.png", remap_image(o, report));
    print_table(o);
    print_report(report);
    std::printf("previews written to %s\n", out.c_str());
    return 0;
}

// Only s is lowered, so tail must be given in lower case: OUT.PPM matches ".ppm". The cast is
// needed because tolower is undefined for negative chars.
bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != tail[i])
            return false;
    return true;
}

// An 8-bit picture of the exact colours of a 24-bit one: its palette holds
// each distinct colour once, in order of first appearance. False, with the
// number of colours, when there are more than 256.
bool exact_palette(const PICTURE *pic, iffw_image *img, size_t *colours)
{
    std::map<uint32_t, uint8_t> index;
    img->w = pic->Width;
    img->h = pic->Height;
    const size_t n = (size_t)pic->Width * pic->Height;
    img->pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *c = pic->Bitmap + 3 * i;
        const uint32_t key = (uint32_t)c[0] << 16 | c[1] << 8 | c[2];
        auto it = index.find(key);
        if (it == index.end()) {
            // Tested only when a new colour turns up, so exactly 256 colours pass and the last
            // gets index 255, the highest a byte holds. On failure img is left partly filled and
            // must not be used.
            if (index.size() == 256) {
                // Count them all for the message.
                std::map<uint32_t, bool> all;
                // The bare subscript is enough: it inserts the colour if absent, and only the
                // map's size is wanted.
                for (size_t j = 0; j < n; ++j)
                    all[(uint32_t)pic->Bitmap[3 * j] << 16 | pic->Bitmap[3 * j + 1] << 8 | pic->Bitmap[3 * j + 2]];
                *colours = all.size();
                return false;
            }
            // The size is taken before the insertion, so indices run 0, 1, 2 in step with the
            // palette: red, blue, red gives pixels 0, 1, 0 and a palette of 6 bytes.
            it = index.emplace(key, (uint8_t)index.size()).first;
            img->palette.insert(img->palette.end(), c, c + 3);
        }
        img->pixels[i] = it->second;
    }
    *colours = index.size();
    return true;
}

// The output's ending alone picks the format, in any letter case; an ending not listed here, or
// none, gives PNG.
int convert(const char *in, const char *out)
{
    pic_ptr pic = pic_open_ptr(in, PICT_24BIT, 0);
    if (!pic)
        fail("`%s' is not a picture this tool reads (IFF ILBM with 8 planes, PBM, PNG, 24-bit TGA)", in);
    const std::string o = out;
    if (ends_with(o, ".ppm")) {
        write_ppm(out, pic->Width, pic->Height, pic->Bitmap);
    } else if (ends_with(o, ".lbm") || ends_with(o, ".iff") || ends_with(o, ".pbm")) {
        // 8 planes (or bytes), ByteRun1, the picture's own colours exactly.
        iffw_image img;
        size_t colours;
        if (!exact_palette(pic.get(), &img, &colours))
            fail("`%s' has %zu colours; an IFF picture of 8 planes holds at most 256", in, colours);
        const iffw_bytes file = iffw_write(img, {.pbm = ends_with(o, ".pbm"), .compress = true});
        write_file(out, file.data(), file.size());
    } else {
        image img(pic->Width, pic->Height);
        // Both sides are packed RGB of the same width and height, so one copy of w * h * 3 bytes
        // moves the whole picture.
        std::memcpy(img.rgb.data(), pic->Bitmap, img.rgb.size());
        write_png(out, img);
    }
    return 0;
}

} // namespace

// Returns 2 for wrong usage, while fail exits with 1, so scripts can tell the two apart.
int main(int argc, char **argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The word is taken as the command even if a directory has that name; such a tree can be given
    // as ./convert.
    if (first == "convert") {
        if (argc != 4) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return convert(argv[2], argv[3]);
    }
    // An unknown option is refused here rather than taken for a directory name.
    if (argc > 2 || (!first.empty() && first[0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return previews(first.empty() ? fs::path(".") : fs::path(first));
}
