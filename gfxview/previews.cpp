// The preview pictures of a build, drawn from its outputs (and, for the
// remap strip, from the sources), and `gfxview [TREE]` itself.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gfxview.h"
#include "support/outfile.h"
#include "support/parallel.h"
#include "support/verbose.h"

namespace fs = std::filesystem;

void view_image::put(int x, int y, const uint8_t *c)
{
    if (x >= 0 && y >= y0 && x < w && y < y0 + h)
        std::memcpy(&rgb[((size_t)(y - y0) * w + x) * 3], c, 3);
}

void view_image::fill(int fx, int fy, int fw, int fh, const uint8_t *c)
{
    const int ya = std::max(fy, y0), yb = std::min<int64_t>((int64_t)fy + fh, (int64_t)y0 + h);
    const int xa = std::max(fx, 0), xb = (int)std::min<int64_t>((int64_t)fx + fw, w);
    for (int y = ya; y < yb; ++y)
        for (int x = xa; x < xb; ++x)
            std::memcpy(&rgb[((size_t)(y - y0) * w + x) * 3], c, 3);
}

namespace {

// 3 x 5 digits, one row of three bits per line, for slot numbers.
const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 3, 1, 7},
                                {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 2, 2},
                                {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

} // namespace

void view_draw_number(view_image &img, int x, int y, int n, const uint8_t *fg, const uint8_t *bg)
{
    const std::string s = std::to_string(n);
    img.fill(x, y, 4 * (int)s.size() + 1, 7, bg);
    for (size_t i = 0; i < s.size(); ++i)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c)
                if (kDigits[s[i] - '0'][r] >> (2 - c) & 1)
                    img.put(x + 1 + 4 * (int)i + c, y + 1 + r, fg);
}

namespace {

// The rows of the band [b.y0, b.y0 + b.h) that a slot of `rows` rows from
// picture row `top` covers, as rows of the slot: [*first, *end).
bool slot_rows(const view_image &b, int top, int rows, int *first, int *end)
{
    *first = std::max(0, b.y0 - top);
    *end = std::min(rows, b.y0 + b.h - top);
    return *first < *end;
}

void heap_rows(const view_outputs &o, view_image &b)
{
    for (int y = b.y0; y < b.y0 + b.h; ++y)
        for (int x = 0; x < 256; ++x)
            std::memcpy(&b.rgb[3 * ((size_t)(y - b.y0) * 256 + x)], o.pal.colormap[o.heap[(size_t)256 * y + x]], 3);
}

// The heap at twice its size, each slot outlined, numbered and its anchor
// marked.
void heap_slots_rows(const view_outputs &o, view_image &b)
{
    for (int y = b.y0; y < b.y0 + b.h; ++y) {
        uint8_t *row = &b.rgb[3 * (size_t)(y - b.y0) * 512];
        if (y % 2 == 1 && y > b.y0) { // the same as the row above
            std::memcpy(row, row - 3 * 512, 3 * 512);
            continue;
        }
        for (int x = 0; x < 256; ++x) {
            const uint8_t *c = o.pal.colormap[o.heap[(size_t)256 * (y / 2) + x]];
            std::memcpy(row + 6 * x, c, 3);
            std::memcpy(row + 6 * x + 3, c, 3);
        }
    }
    const uint8_t outline[3] = {255, 255, 0}, anchor[3] = {255, 0, 255}, ink[3] = {255, 255, 255},
                  paper[3] = {0, 0, 0};
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        const int x0 = 2 * (m.pixmap % 256), y0 = 2 * (m.pixmap / 256), w = 2 * m.width, h = 2 * m.height;
        int first, end;
        // The anchor's cross reaches 3 rows out, the number 8 rows down.
        if (!slot_rows(b, y0 - 3, std::max(h, 8) + 6, &first, &end))
            continue;
        b.fill(x0, y0, w, 1, outline);
        b.fill(x0, y0 + h - 1, w, 1, outline);
        b.fill(x0, y0, 1, h, outline);
        b.fill(x0 + w - 1, y0, 1, h, outline);
        view_draw_number(b, x0 + 1, y0 + 1, s, ink, paper);
        // The anchor is given in display size; scale it to the texture.
        if (m.dim_x != 0 && m.dim_y != 0) {
            const int64_t ax = (int64_t)m.offset_x * w / m.dim_x, ay = (int64_t)m.offset_y * h / m.dim_y;
            const int cx = x0 + (int)std::clamp<int64_t>(ax, 0, w - 1), cy = y0 + (int)std::clamp<int64_t>(ay, 0, h - 1);
            b.fill(cx - 3, cy, 7, 1, anchor);
            b.fill(cx, cy - 3, 1, 7, anchor);
        }
    }
}

// 16 x 16 swatches of 16 x 16 pixels, colour i at column i % 16, row i / 16.
view_image swatches(const uint8_t (*colors)[3])
{
    view_image img(256, 256);
    for (int i = 0; i < 256; ++i)
        img.fill(16 * (i % 16), 16 * (i / 16), 16, 16, colors[i]);
    return img;
}

view_image shade_image(const view_outputs &o)
{
    view_image img(256, 256);
    for (int level = 0; level < 256; ++level)
        for (int k = 0; k < 256; ++k)
            img.put(k, level, o.pal.colormap[o.pal.shade_map[level][k]]);
    return img;
}

// Both inverse maps, each as 32 tiles of 32 x 32 (one per blue level, 8 to a
// row): inverse_cmap on top, inverse_cmap_gouraud below.
view_image inverse_image(const view_outputs &o)
{
    view_image img(256, 256);
    for (int map = 0; map < 2; ++map) {
        const uint8_t *inv = map ? o.pal.inverse_cmap_gouraud : o.pal.inverse_cmap;
        for (int i = 0; i < 32768; ++i) {
            const int r5 = i & 31, g5 = (i >> 5) & 31, b5 = i >> 10;
            img.put(32 * (b5 % 8) + r5, 128 * map + 32 * (b5 / 8) + g5, o.pal.colormap[inv[i]]);
        }
    }
    return img;
}

// Each texture's source colours (left) beside its remapped pixels (right),
// slot by slot from the top, each row numbered.
constexpr int kRemapMargin = 16, kRemapGap = 4;
int remap_height(const view_outputs &o)
{
    int height = 0;
    for (const tmap_t &m : o.tmaps)
        height += m.height + kRemapGap;
    return height;
}
void remap_rows(const view_outputs &o, const std::vector<view_remap_row> &rows, const view_sources &src,
                view_image &b)
{
    const uint8_t ink[3] = {255, 255, 255}, paper[3] = {0, 0, 0};
    int y0 = 0;
    for (int s = 0; s < TMAP_NROF; y0 += o.tmaps[s].height + kRemapGap, ++s) {
        const tmap_t &m = o.tmaps[s];
        int first, end;
        if (!slot_rows(b, y0, std::max(m.height, 7), &first, &end))
            continue;
        const bool source = rows[s].problem.empty();
        view_draw_number(b, 0, y0, s, ink, paper);
        const int hx = m.pixmap % 256, hy = m.pixmap / 256;
        for (int y = first; y < std::min(end, (int)m.height); ++y) {
            uint8_t *row = &b.rgb[3 * (size_t)(y0 + y - b.y0) * b.w];
            if (source)
                std::memcpy(row + 3 * kRemapMargin, &src.slots[s].rgb[3 * (size_t)y * m.width], 3 * (size_t)m.width);
            uint8_t *result = row + 3 * (kRemapMargin + 256 + kRemapGap);
            const uint8_t *heap = &o.heap[(size_t)256 * (hy + y) + hx];
            for (int x = 0; x < m.width; ++x)
                std::memcpy(result + 3 * x, o.pal.colormap[heap[x]], 3);
        }
    }
}

// The sources where the heap holds their results, with their opacity
// (transparent elsewhere): the page shows each beside its result. Four
// channels a pixel.
void sources_rows(const view_outputs &o, const std::vector<view_remap_row> &rows, const view_sources &src,
                  view_image &b)
{
    for (int s = 0; s < TMAP_NROF; ++s) {
        if (!rows[s].problem.empty())
            continue;
        const tmap_t &m = o.tmaps[s];
        int first, end;
        if (!slot_rows(b, m.pixmap / 256, m.height, &first, &end))
            continue;
        const view_source &v = src.slots[s];
        for (int y = first; y < end; ++y)
            for (int x = 0; x < m.width; ++x) {
                const size_t i = (size_t)y * m.width + x;
                uint8_t *d = &b.rgb[4 * ((size_t)(m.pixmap / 256 + y - b.y0) * 256 + m.pixmap % 256 + x)];
                std::memcpy(d, &v.rgb[3 * i], 3);
                d[3] = v.alpha.empty() ? 255 : v.alpha[i];
            }
    }
}

// Each slot's differences in the ramp's colours, three bytes a pair of
// source colour and entry (view_remap_row's de_values), on every core.
std::vector<std::vector<uint8_t>> ramp_colours(const std::vector<view_remap_row> &rows)
{
    std::vector<std::vector<uint8_t>> colours(rows.size());
    std::atomic<size_t> next{0};
    par_team(std::max(1, std::min(par_cores(), (int)rows.size())), [&](int) {
        for (size_t s; (s = next.fetch_add(1)) < rows.size();) {
            const std::vector<float> &de = rows[s].de_values;
            colours[s].resize(3 * de.size());
            for (size_t k = 0; k < de.size(); ++k)
                view_diff_colour(de[k], &colours[s][3 * k]);
        }
    });
    return colours;
}

// Each pixel's CIEDE2000 difference in the ramp's colours (ramp_colours),
// where the heap holds it.
void diff_rows(const view_outputs &o, const std::vector<view_remap_row> &rows,
               const std::vector<std::vector<uint8_t>> &colours, view_image &b)
{
    for (int s = 0; s < TMAP_NROF; ++s) {
        const view_remap_row &r = rows[s];
        if (!r.problem.empty())
            continue;
        const tmap_t &m = o.tmaps[s];
        int first, end;
        if (!slot_rows(b, m.pixmap / 256, m.height, &first, &end))
            continue;
        for (int y = first; y < end; ++y) {
            uint8_t *row = &b.rgb[3 * ((size_t)(m.pixmap / 256 + y - b.y0) * 256 + m.pixmap % 256)];
            for (int x = 0; x < m.width; ++x)
                std::memcpy(row + 3 * x, &colours[s][3 * r.de_pair((size_t)y * m.width + x)], 3);
        }
    }
}

// A picture drawn whole, as bands of itself.
view_rows_fn whole(const view_image &img)
{
    return [&img](view_image &b) {
        std::memcpy(b.rgb.data(), &img.rgb[(size_t)b.y0 * img.w * 3], b.rgb.size());
    };
}

} // namespace

int view_previews(const fs::path &tree, const view_build *build)
{
    const fs::path out = tree / "preview";
    // A run killed while putting its previews in place left a set that is
    // completed before anything else.
    view_recover(out / "index.html");
    // On the heap: the palette tables are 129 KiB, which a stack held by a
    // limit on the address space (ulimit -v) may not grow to, faulting
    // where an allocation would fail with a message.
    const std::unique_ptr<const view_outputs> held(new view_outputs(view_load_outputs(tree)));
    const view_outputs &o = *held;
    std::error_code ec;
    do // again when a signal interrupts it
        fs::create_directories(out, ec);
    while (ec == std::errc::interrupted);
    if (ec)
        view_fail("couldn't create `%s': %s", view_shown(out).c_str(), ec.message().c_str());
    // The sources read and the figures of the remap report worked out
    // while the pictures of the outputs alone are made; then the pictures
    // of the report and report.json made at once. Each picture is made on
    // every core. Nothing is written before the sources are read (a source
    // that fails stops the run first): the pictures of the outputs are held
    // until then, those of the report written as their bands are made.
    view_sources sources;
    std::vector<view_remap_row> report;
    std::vector<std::vector<uint8_t>> colours; // diff.png's, by slot and pair
    const int rows = o.heap_rows();
    std::vector<std::pair<const char *, picwrite_bytes>> files;
    const auto pictures = [&] {
        files.emplace_back("heap.png", view_png_bands(256, rows, 3, [&](view_image &b) { heap_rows(o, b); }));
        files.emplace_back("heap-slots.png",
                           view_png_bands(512, 2 * rows, 3, [&](view_image &b) { heap_slots_rows(o, b); }));
        const view_image palette = swatches(o.pal.colormap);
        files.emplace_back("palette.png", view_png_bands(256, 256, 3, whole(palette)));
        uint8_t half[256][3];
        for (int i = 0; i < 256; ++i)
            std::memcpy(half[i], o.pal.colormap[o.pal.halfbright_cmap[i]], 3);
        const view_image halfbright = swatches(half);
        files.emplace_back("halfbright.png", view_png_bands(256, 256, 3, whole(halfbright)));
        const view_image shade = shade_image(o);
        files.emplace_back("shade.png", view_png_bands(256, 256, 3, whole(shade)));
        const view_image inverse = inverse_image(o);
        files.emplace_back("inverse.png", view_png_bands(256, 256, 3, whole(inverse)));
    };
    par_team(2, [&](int task) {
        if (task == 1)
            return pictures();
        sources = view_read_sources(tree, o);
        report = view_remap_report(sources, o);
        colours = ramp_colours(report);
    });
    for (auto &[name, bytes] : files) {
        if (bytes.empty())
            view_fail("couldn't compress a preview: out of memory");
        view_write_file(out / name, bytes.data(), bytes.size());
    }
    files.clear();
    // The report's pictures, each made on its own thread and written as it
    // is made (the files opened here, in their order), one write at a time:
    // a write that fails stops the run once.
    struct streamed {
        const char *name;
        int w, h, channels;
        view_rows_fn draw;
        out_file *file = nullptr;
    };
    streamed made[] = {
        {"remap.png", kRemapMargin + 2 * 256 + kRemapGap, remap_height(o), 3,
         [&](view_image &b) { remap_rows(o, report, sources, b); }},
        {"sources.png", 256, rows, 4, [&](view_image &b) { sources_rows(o, report, sources, b); }},
        {"diff.png", 256, rows, 3, [&](view_image &b) { diff_rows(o, report, colours, b); }},
    };
    for (streamed &f : made)
        f.file = view_open_file(out / f.name);
    std::string json;
    bool compressed[std::size(made)] = {};
    std::mutex writing;
    par_team((int)std::size(made) + 1, [&](int task) {
        if (task == (int)std::size(made)) {
            json = view_report_json(o, sources, report, build);
            return;
        }
        streamed &f = made[task];
        compressed[task] = view_png_bands_stream(f.w, f.h, f.channels, f.draw, [&](const picwrite_bytes &piece) {
            const std::lock_guard<std::mutex> lock(writing);
            out_write(f.file, piece.data(), piece.size());
        });
    });
    for (size_t i = 0; i < std::size(made); ++i) {
        if (!compressed[i])
            view_fail("couldn't compress a preview: out of memory");
        out_close(made[i].file);
    }
    view_write_file(out / "report.json", json.data(), json.size());
    const std::string page = view_page_html(json);
    view_write_file(out / "index.html", page.data(), page.size());
    // The printed report first, to its last line, so that one lost on its
    // way out fails the run before the previews change; a commit that then
    // fails says so on standard error, with status 1.
    view_print_table(o);
    view_print_report(report, sources);
    std::printf("previews written to %s; open %s in a browser\n", view_shown(out).c_str(), view_shown(out / "index.html").c_str());
    if (!verbose_stdout_ok())
        view_fail("couldn't write standard output: %s", std::strerror(errno));
    view_commit(out / "index.html");
    return 0;
}
