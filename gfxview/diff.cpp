// `gfxview diff OLD NEW`: what one build's outputs changed against
// another's. Per slot: its pixels (as colours: an index into a changed
// palette counts), the CIEDE2000 difference of the changed ones, a move in
// the heap and every other record field; the palette tables' changed bytes
// table by table. Printed, and written as diff.json and as a page of each
// changed slot before, after and their difference.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gfxview.h"
#include "json.h"
#include "live.h"
#include "support/pathname.h"
#include "support/verbose.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

namespace {

// Indexed in step with the array in field_of: a number in slot_change::fields picks its name here
// and its values there, so both lists must keep one order. The names are also the keys of the
// "fields" objects in diff.json.
const char *const kFieldNames[9] = {"wbits", "hbits", "width", "height", "dim_x", "dim_y", "offset_x", "offset_y", "pixmap"};

// Puts a record's fields in one array by number, so that a single loop can compare and print them.
// f must be 0 to 8; it isn't checked.
int32_t field_of(const tmap_t &t, int f)
{
    const int32_t v[9] = {t.wbits, t.hbits, t.width, t.height, t.dim_x, t.dim_y, t.offset_x, t.offset_y, t.pixmap};
    return v[f];
}

// The palette tables, as palette.dat lays them out.
struct table_span {
    // Printed, used as the table's key in diff.json and shown in the page's table list.
    const char *name;
    size_t offset, size;
};
// The spans follow one another without gaps: 65536 + 768 = 66304, + 256 = 66560, and so on up to
// 132096 + 3 = 132099 bytes. compare applies these offsets to the palette structure in memory, so
// a change to that structure's layout has to be made here too.
const table_span kTables[] = {
    {"shade_map", 0, 65536},          {"colormap", 65536, 768},        {"halfbright_cmap", 66304, 256},
    {"inverse_cmap", 66560, 32768},   {"inverse_cmap_gouraud", 99328, 32768}, {"colors", 132096, 3},
};

// Where a folder holds procgfx's outputs: a tree (data/gfx/...), a copy of
// its data folder (gfx/...), or the three files side by side.
bool find_outputs(const fs::path &dir, view_output_paths *at)
{
    // With an error code, fs::exists doesn't throw: a path that can't be examined counts as absent
    // and the next layout is tried.
    std::error_code ec;
    const view_output_paths tree = view_tree_outputs(dir);
    const view_output_paths data = {dir / "gfx/misc/palette.dat", dir / "gfx/heap/tmaps.dat", dir / "gfx/heap/tmaps.tab"};
    const view_output_paths flat = {dir / "palette.dat", dir / "tmaps.dat", dir / "tmaps.tab"};
    // The first layout whose palette.dat exists wins, so a tree is preferred to files lying loose
    // in the same folder. The heap and its table aren't looked for here; reading them is left to
    // view_read_outputs.
    for (const view_output_paths *p : {&tree, &data, &flat})
        if (fs::exists(p->pal, ec)) {
            *at = *p;
            return true;
        }
    return false;
}

// What compare found out about one slot. pixels - compared is the number of pixels counted as
// changed for want of a counterpart, so pixels_changed above that number means that at least one
// shared pixel differs, and just then de_mean and de_max have something to tell. The text and the
// JSON both use this test.
struct slot_change {
    int slot = 0;
    bool changed = false;
    size_t pixels = 0, pixels_changed = 0; // over the larger of the two pictures
    size_t compared = 0;                   // pixels both pictures have, of them
    double de_mean = 0, de_max = 0;        // over the changed pixels both have
    bool moved = false;
    std::vector<int> fields; // the record fields other than pixmap that differ
};

// The whole comparison, filled by compare and read by the three writers. table_bytes runs parallel
// to kTables and palette_bytes is its sum. identical() decides the exit status; it goes by slots,
// palette tables and the number of heap rows, so heap bytes that no slot covers don't enter into
// it.
struct diff_result {
    size_t table_bytes[std::size(kTables)] = {};
    size_t palette_bytes = 0;
    int rows_old = 0, rows_new = 0;
    slot_change slots[TMAP_NROF];
    int changed_slots = 0;
    bool identical() const { return changed_slots == 0 && palette_bytes == 0 && rows_old == rows_new; }
};

// A slot's colours as its outputs show them: w x h, 3 bytes a pixel.
std::vector<uint8_t> slot_rgb(const view_outputs &o, int s)
{
    const tmap_t &m = o.tmaps[s];
    std::vector<uint8_t> rgb((size_t)m.width * m.height * 3);
    // pixmap is an offset into a heap 256 bytes wide, so the remainder is the column and the
    // quotient the row: 1290 = 5 * 256 + 10 starts at column 10 of row 5.
    const int x0 = m.pixmap % 256, y0 = m.pixmap / 256;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            std::memcpy(&rgb[3 * ((size_t)y * m.width + x)], o.pal.colormap[o.heap[(size_t)256 * (y0 + y) + x0 + x]], 3);
    return rgb;
}
// The heap's palette index at x, y of slot s, found as in slot_rgb but without the colour. Nothing
// is checked here: callers keep x and y inside this slot's own width and height.
uint8_t slot_index(const view_outputs &o, int s, int x, int y)
{
    const tmap_t &m = o.tmaps[s];
    return o.heap[(size_t)256 * (m.pixmap / 256 + y) + m.pixmap % 256 + x];
}

// The CIEDE2000 difference of an old entry's colour from a new entry's,
// each pair worked out once.
struct pair_de {
    // References, not copies: both outputs must outlive this object, and their colormaps must not
    // change after construction, since the L*a*b* tables and the memo are derived from them.
    const view_outputs &a, &b;
    // -1 marks a pair not worked out yet; a real difference is never negative, so the two can't be
    // confused.
    std::vector<float> memo = std::vector<float>(65536, -1.0f);
    cie_lab la[256], lb[256];
    pair_de(const view_outputs &a_, const view_outputs &b_) : a(a_), b(b_)
    {
        for (int i = 0; i < 256; ++i) {
            la[i] = cie_lab_from_srgb(a.pal.colormap[i][0], a.pal.colormap[i][1], a.pal.colormap[i][2]);
            lb[i] = cie_lab_from_srgb(b.pal.colormap[i][0], b.pal.colormap[i][1], b.pal.colormap[i][2]);
        }
    }
    float operator()(uint8_t i, uint8_t j)
    {
        // The old entry is the high byte and the new one the low byte, so old 2 against new 3 is
        // cell 515. The arguments can't be swapped, because each side has a palette of its own.
        float &v = memo[(size_t)i << 8 | j];
        if (v < 0)
            v = (float)cie_de2000(la[i], lb[j]);
        return v;
    }
};

// Compares the palettes byte by byte, then each slot's record and pixels. Differences go through
// de, which keeps what it worked out, so write_pages gets the same pairs without computing them
// again.
diff_result compare(const view_outputs &a, const view_outputs &b, pair_de &de)
{
    diff_result d;
    // Seen as plain bytes so that the offsets in kTables apply whatever the type of each table.
    const auto *pa = reinterpret_cast<const uint8_t *>(&a.pal), *pb = reinterpret_cast<const uint8_t *>(&b.pal);
    for (size_t t = 0; t < std::size(kTables); ++t) {
        for (size_t i = kTables[t].offset; i < kTables[t].offset + kTables[t].size; ++i)
            d.table_bytes[t] += pa[i] != pb[i];
        d.palette_bytes += d.table_bytes[t];
    }
    d.rows_old = a.heap_rows();
    d.rows_new = b.heap_rows();
    for (int s = 0; s < TMAP_NROF; ++s) {
        slot_change &c = d.slots[s];
        // The writers find the slot's records and name through this number, so it is set for
        // unchanged slots too.
        c.slot = s;
        const tmap_t &ma = a.tmaps[s], &mb = b.tmaps[s];
        // Stops before field 8, pixmap: a different place in the heap is reported as a move, not
        // as a changed field.
        for (int f = 0; f < 8; ++f)
            if (field_of(ma, f) != field_of(mb, f))
                c.fields.push_back(f);
        c.moved = ma.pixmap != mb.pixmap;
        // The two pictures are laid over each other at their top left corners, and just the part
        // both cover is compared pixel by pixel.
        const int w = std::min(ma.width, mb.width), h = std::min(ma.height, mb.height);
        // The larger area is the total. With 64 x 64 before and 64 x 32 after, pixels is 4096 and
        // compared 2048, so the count of changed pixels starts at 2048 before any colour is looked
        // at. If either picture is empty, nothing is compared.
        c.pixels = std::max((size_t)ma.width * ma.height, (size_t)mb.width * mb.height);
        c.compared = (size_t)w * h;
        // Pixels only one of the two pictures has are changed.
        c.pixels_changed = c.pixels - c.compared;
        double sum = 0;
        size_t changed_both = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t i = slot_index(a, s, x, y), j = slot_index(b, s, x, y);
                // Unchanged means the same index and the same colour. An equal index whose palette
                // entry was altered counts as changed, and so does a different index showing the
                // same colour, which adds a difference of 0 and lowers the mean.
                if (i == j && std::memcmp(a.pal.colormap[i], b.pal.colormap[j], 3) == 0)
                    continue;
                const double e = de(i, j);
                sum += e;
                c.de_max = std::max(c.de_max, e);
                ++changed_both;
            }
        c.pixels_changed += changed_both;
        // The mean is taken over the changed pixels both pictures have, not over all pixels; the
        // test avoids a division by zero when there are none.
        c.de_mean = changed_both ? sum / (double)changed_both : 0;
        // A slot that merely moved counts as changed even if its pixels are all the same.
        c.changed = c.moved || !c.fields.empty() || c.pixels_changed > 0;
        d.changed_slots += c.changed;
    }
    return d;
}

// Rounded to a millionth, as report.json's differences are, so that every
// platform writes the same text.
double rounded(double v) { return std::round(v * 1e6) / 1e6; }

// One wording for the terminal and the page.
std::string pixels_text(const slot_change &c)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu of %zu pixels changed", c.pixels_changed, c.pixels);
    std::string s = buf;
    // True once a shared pixel differs. With 4096 pixels of which 2048 were compared, 2048 changed
    // are all unmatched ones and no difference is given; from 2049 on it is.
    if (c.pixels_changed > c.pixels - c.compared) {
        // The two bytes are the UTF-8 form of the Greek capital delta. The literal is split before
        // the E because E is a hexadecimal digit and would otherwise be read as part of the
        // escape.
        std::snprintf(buf, sizeof buf, ", \xce\x94" "E mean %.2f, max %.2f", c.de_mean, c.de_max);
        s += buf;
    }
    return s;
}

void print_result(const diff_result &d, const view_outputs &a, const view_outputs &b, const std::string &old_shown,
                  const std::string &new_shown)
{
    std::printf("diff: `%s' -> `%s'\n", old_shown.c_str(), new_shown.c_str());
    if (d.palette_bytes) {
        std::printf("palette.dat: %zu bytes changed:", d.palette_bytes);
        // A space before the first table, a comma before the later ones.
        const char *sep = " ";
        for (size_t t = 0; t < std::size(kTables); ++t)
            if (d.table_bytes[t]) {
                std::printf("%s%s %zu", sep, kTables[t].name, d.table_bytes[t]);
                sep = ", ";
            }
        std::printf("\n");
    }
    if (d.rows_old != d.rows_new)
        std::printf("heap: 256 x %d -> 256 x %d\n", d.rows_old, d.rows_new);
    for (const slot_change &c : d.slots) {
        if (!c.changed)
            continue;
        std::string what;
        // Joins the parts with "; ". At least one is added for every slot that gets here, since
        // changed is set by just the pixels, the move or the fields.
        const auto add = [&what](const std::string &s) { what += (what.empty() ? "" : "; ") + s; };
        if (c.pixels_changed)
            add(pixels_text(c));
        const tmap_t &ma = a.tmaps[c.slot], &mb = b.tmaps[c.slot];
        if (c.moved)
            add("moved from " + std::to_string(ma.pixmap % 256) + "," + std::to_string(ma.pixmap / 256) + " to " +
                std::to_string(mb.pixmap % 256) + "," + std::to_string(mb.pixmap / 256));
        for (int f : c.fields)
            add(std::string(kFieldNames[f]) + " " + std::to_string(field_of(ma, f)) + " -> " +
                std::to_string(field_of(mb, f)));
        std::printf("slot %d (%s): %s\n", c.slot, tmap_names[c.slot], what.c_str());
    }
    // When the heap's height is the sole difference this takes the second branch and reports 0
    // slots and 0 bytes; the heap line above then tells what differs.
    if (d.identical())
        std::printf("identical: no slot, table or heap row differs\n");
    else
        std::printf("%d of %d slots changed, %zu palette table bytes\n", d.changed_slots, TMAP_NROF, d.palette_bytes);
}

// Builds the text of diff.json. Unlike the terminal and the page it lists every slot, changed or
// not, so a reader can go by position as well as by number.
std::string result_json(const diff_result &d, const view_outputs &a, const view_outputs &b, const std::string &old_shown,
                        const std::string &new_shown)
{
    json_writer w;
    json_begin_object(w);
    json_key(w, "old");
    json_string(w, old_shown);
    json_key(w, "new");
    json_string(w, new_shown);
    json_key(w, "identical");
    json_bool(w, d.identical());
    json_key(w, "changed_slots");
    json_int(w, d.changed_slots);
    json_key(w, "palette");
    json_begin_object(w, true);
    json_key(w, "bytes_changed");
    json_int(w, (int64_t)d.palette_bytes);
    for (size_t t = 0; t < std::size(kTables); ++t) {
        json_key(w, kTables[t].name);
        json_int(w, (int64_t)d.table_bytes[t]);
    }
    json_end_object(w);
    json_key(w, "heap");
    json_begin_object(w, true);
    json_key(w, "rows_old");
    json_int(w, d.rows_old);
    json_key(w, "rows_new");
    json_int(w, d.rows_new);
    json_end_object(w);
    json_key(w, "slots");
    json_begin_array(w);
    for (const slot_change &c : d.slots) {
        const tmap_t &ma = a.tmaps[c.slot], &mb = b.tmaps[c.slot];
        json_begin_object(w, true);
        json_key(w, "slot");
        json_int(w, c.slot);
        json_key(w, "name");
        json_string(w, tmap_names[c.slot]);
        json_key(w, "changed");
        json_bool(w, c.changed);
        json_key(w, "pixels");
        json_int(w, (int64_t)c.pixels);
        json_key(w, "pixels_changed");
        json_int(w, (int64_t)c.pixels_changed);
        // null means that no shared pixel changed, whereas 0 means that some did without a
        // difference in colour. Writing the stored 0 in both cases would lose that.
        const bool have_de = c.pixels_changed > c.pixels - c.compared;
        json_key(w, "de_mean");
        have_de ? json_number(w, rounded(c.de_mean)) : json_null(w);
        json_key(w, "de_max");
        have_de ? json_number(w, rounded(c.de_max)) : json_null(w);
        json_key(w, "moved");
        json_bool(w, c.moved);
        // Column and row in the heap, split as in slot_rgb; written for unmoved slots too, where
        // both pairs are equal.
        json_key(w, "heap_old");
        json_begin_array(w, true);
        json_int(w, ma.pixmap % 256);
        json_int(w, ma.pixmap / 256);
        json_end_array(w);
        json_key(w, "heap_new");
        json_begin_array(w, true);
        json_int(w, mb.pixmap % 256);
        json_int(w, mb.pixmap / 256);
        json_end_array(w);
        json_key(w, "fields");
        // Holds just the fields that differ, each as old value, then new value; empty when none
        // do.
        json_begin_object(w, true);
        for (int f : c.fields) {
            json_key(w, kFieldNames[f]);
            json_begin_array(w, true);
            json_int(w, field_of(ma, f));
            json_int(w, field_of(mb, f));
            json_end_array(w);
        }
        json_end_object(w);
        json_end_object(w);
    }
    json_end_array(w);
    json_end_object(w);
    w.text += "\n";
    return w.text;
}

// A slot's picture at its own size: `rgb`, w x h.
void write_slot_png(const fs::path &p, int w, int h, const std::vector<uint8_t> &rgb)
{
    view_image img(w, h);
    // Replaces the image's whole pixel buffer, so rgb must hold exactly w * h * 3 bytes.
    img.rgb = rgb;
    view_write_png(p, img, PICWRITE_PNG_FAST);
}

std::string html_text(const std::string &s)
{
    return view_xml_text(s);
}

// Each changed slot: before, after, and where they differ (the larger of
// the two sizes; a pixel only one of them has in the ramp's last colour,
// one both have in the difference map's colours, unchanged ones black).
std::string write_pages(const fs::path &out, const diff_result &d, const view_outputs &a, const view_outputs &b,
                        pair_de &de, const std::string &old_shown, const std::string &new_shown)
{
    // Writes three pictures for each changed slot as it goes and returns the page's text, which
    // the caller writes. The sections are gathered here and put in after the summary and the
    // palette tables.
    std::string rows;
    for (const slot_change &c : d.slots) {
        if (!c.changed)
            continue;
        const tmap_t &ma = a.tmaps[c.slot], &mb = b.tmaps[c.slot];
        // view_diff recognises leftover pictures by this pattern of slot number and kind; a change
        // to these names needs the same change in its sscanf format.
        const std::string stem = "slot-" + std::to_string(c.slot);
        write_slot_png(out / (stem + "-before.png"), ma.width, ma.height, slot_rgb(a, c.slot));
        write_slot_png(out / (stem + "-after.png"), mb.width, mb.height, slot_rgb(b, c.slot));
        const int w = std::max(ma.width, mb.width), h = std::max(ma.height, mb.height);
        // Starts out black, so the loop can simply skip unchanged pixels.
        std::vector<uint8_t> diff((size_t)w * h * 3, 0);
        const view_ramp_stop &last = view_diff_ramp[std::size(view_diff_ramp) - 1];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t *px = &diff[3 * ((size_t)y * w + x)];
                // Must be settled before slot_index is called: past a picture's own edge, the heap
                // holds other data or ends.
                const bool in_a = x < ma.width && y < ma.height, in_b = x < mb.width && y < mb.height;
                if (!in_a || !in_b) {
                    std::memcpy(px, last.rgb, 3);
                    continue;
                }
                const uint8_t i = slot_index(a, c.slot, x, y), j = slot_index(b, c.slot, x, y);
                // The same test as in compare, so the pixels coloured here are the ones counted
                // there.
                if (i == j && std::memcmp(a.pal.colormap[i], b.pal.colormap[j], 3) == 0)
                    continue;
                // A change too small to see still shows, in the ramp's colour for one JND.
                view_diff_colour(std::max((float)kCieJnd, de(i, j)), px);
            }
        write_slot_png(out / (stem + "-diff.png"), w, h, diff);
        std::string what;
        if (c.pixels_changed)
            what += "<li>" + html_text(pixels_text(c)) + "</li>";
        if (c.moved)
            what += "<li>moved from " + std::to_string(ma.pixmap % 256) + "," + std::to_string(ma.pixmap / 256) +
                    " to " + std::to_string(mb.pixmap % 256) + "," + std::to_string(mb.pixmap / 256) + "</li>";
        for (int f : c.fields)
            what += "<li>" + std::string(kFieldNames[f]) + " " + std::to_string(field_of(ma, f)) + " &rarr; " +
                    std::to_string(field_of(mb, f)) + "</li>";
        rows += "<section class=\"slot\" id=\"slot-" + std::to_string(c.slot) + "\"><h2>Slot " +
                std::to_string(c.slot) + " " + tmap_names[c.slot] + "</h2><ul>" + what + "</ul><div class=\"views\">";
        for (const char *kind : {"before", "after", "diff"})
            rows += "<figure><img class=\"px\" src=\"" + stem + "-" + kind + ".png\" alt=\"slot " +
                    std::to_string(c.slot) + " " + kind + "\"><figcaption>" +
                    (std::strcmp(kind, "diff") == 0 ? "difference" : kind) + "</figcaption></figure>";
        rows += "</div></section>\n";
    }
    std::string tables;
    for (size_t t = 0; t < std::size(kTables); ++t)
        tables += "<tr><td>" + std::string(kTables[t].name) + "</td><td>" + std::to_string(d.table_bytes[t]) +
                  "</td><td>" + std::to_string(kTables[t].size) + "</td></tr>";
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>procgfx build diff</title>\n"
           "<style>\nbody { font: 14px/1.45 system-ui, sans-serif; margin: 16px 24px; color: #1d232b; background: #f6f5f1; }\n"
           ".views { display: flex; gap: 14px; flex-wrap: wrap; }\nfigure { margin: 0; }\n"
           "figcaption { font-size: 12px; color: #555; }\n"
           "img.px { image-rendering: pixelated; image-rendering: crisp-edges; border: 1px solid #c9c6bd; zoom: 2; }\n"
           "table { border-collapse: collapse; background: #fff; }\ntd, th { padding: 2px 8px; border-bottom: 1px solid #e4e2dc; }\n"
           "</style>\n</head>\n<body>\n<h1>procgfx build diff</h1>\n<p id=\"summary\">" +
           html_text(old_shown) + " &rarr; " + html_text(new_shown) + ": " +
           (d.identical() ? std::string("identical")
                          : std::to_string(d.changed_slots) + " of " + std::to_string(TMAP_NROF) + " slots changed, " +
                                std::to_string(d.palette_bytes) + " palette table bytes") +
           (d.rows_old != d.rows_new ? "; heap " + std::to_string(d.rows_old) + " &rarr; " + std::to_string(d.rows_new) + " rows"
                                     : std::string()) +
           "</p>\n<h2>Palette tables</h2>\n<table><tr><th>table</th><th>bytes changed</th><th>of</th></tr>" + tables +
           "</table>\n<p>Difference: black where a pixel is unchanged; a changed one in gfxview's difference map "
           "colours by its CIEDE2000 difference (dark blue-grey up to one just-noticeable difference, then yellow, red, "
           "magenta); magenta where only one of the two pictures has the pixel.</p>\n" +
           rows + "</body>\n</html>\n";
}

// Finds and reads one side's outputs into *o. On failure it returns false with the reason in *why,
// which the caller prints.
bool outputs_of(const char *given, view_outputs *o, std::string *why)
{
    const fs::path dir = path_from_utf8(given);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *why = std::string("`") + given + "' is not a folder";
        return false;
    }
    view_output_paths at;
    if (!find_outputs(dir, &at)) {
        *why = std::string("`") + given + "' holds no procgfx outputs (data/gfx/misc/palette.dat, gfx/misc/palette.dat or palette.dat)";
        return false;
    }
    // Checked before reading, because an interrupted run may have left files of two different
    // builds side by side.
    if (view_interrupted(at.pal)) {
        *why = "`" + view_shown(at.pal) + "': procgfx was interrupted while putting its outputs in place; rerun procgfx";
        return false;
    }
    *why = view_read_outputs(at, o);
    // view_read_outputs returns its complaint as text, so an empty one means success.
    return why->empty();
}

} // namespace

// Returns 0 when the outputs are identical and 1 when they differ. Both sides are read before the
// output folder is created, so a wrong input folder leaves nothing behind.
int view_diff(const char *old_dir, const char *new_dir, const char *out_dir)
{
    // 1 is the answer "different": a failure stops with 2.
    verbose_set_fatal_status(2);
    view_path_style(new_dir);
    std::string why;
    // On the heap because each is large: the palette tables alone take over 128 KB.
    auto a = std::make_unique<view_outputs>(), b = std::make_unique<view_outputs>();
    if (!outputs_of(old_dir, a.get(), &why) || !outputs_of(new_dir, b.get(), &why))
        view_fail("diff: %s", why.c_str());
    pair_de de(*a, *b);
    const diff_result d = compare(*a, *b, de);
    const fs::path out = path_from_utf8(out_dir);
    std::error_code ec;
    // A folder that is already there is no error, so a diff can be repeated into the same one.
    fs::create_directories(out, ec);
    if (ec)
        view_fail("couldn't create `%s': %s", view_shown(out).c_str(), ec.message().c_str());
    const std::string json = result_json(d, *a, *b, old_dir, new_dir);
    view_write_file(out / "diff.json", json.data(), json.size());
    const std::string page = write_pages(out, d, *a, *b, de, old_dir, new_dir);
    view_write_file(out / "index.html", page.data(), page.size());
    print_result(d, *a, *b, old_dir, new_dir);
    // Output is buffered, so a full disk or closed pipe may show only now; without this check the
    // exit status would claim a report that didn't arrive.
    if (!verbose_stdout_ok())
        view_fail("couldn't write standard output: %s", std::strerror(errno));
    view_commit(out / "index.html");
    // The pictures of slots an earlier diff into the folder showed, and this
    // one does not, go: the folder holds this diff alone.
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_generic_utf8(it->path().filename());
        // used is set by %n, which sscanf doesn't count in its result. It stays 0 unless ".png"
        // matched as well. For "slot-12-diff.png" it is 16, the full length; for
        // "slot-12-diff.png.bak" it is still 16, which isn't the length, so that file is kept.
        int slot = -1, used = 0;
        // Seven letters at most, as the format limits them, and the terminating zero.
        char kind[8] = "";
        if (std::sscanf(name.c_str(), "slot-%d-%7[a-z].png%n", &slot, kind, &used) == 2 && (size_t)used == name.size() &&
            slot >= 0 && slot < TMAP_NROF && !d.slots[slot].changed &&
            (!std::strcmp(kind, "before") || !std::strcmp(kind, "after") || !std::strcmp(kind, "diff"))) {
            // An error code of its own: in ec, a picture that can't be removed would end the loop
            // and leave the remaining ones.
            std::error_code gone;
            fs::remove(it->path(), gone);
        }
    }
    std::printf("written to %s (diff.json, index.html)\n", view_shown(out).c_str());
    return d.identical() ? 0 : 1;
}
