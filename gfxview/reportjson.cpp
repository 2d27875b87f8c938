// report.json: everything the page shows, as numbers and texts. The page
// carries the same text inside it, so that it needs no file read from disk
// (browsers refuse those to file:// pages).

#include "gfxview.h"
#include "json.h"
#include "tree/txtr.h"

namespace {

// Writes a key and its value in one call, so that no key is left without a value. The 64-bit
// parameter takes every `int` passed to it and the `int64_t` pixel totals unchanged.
void key_int(json_writer &w, const char *k, int64_t v)
{
    json_key(w, k);
    json_int(w, v);
}

// An empty string becomes null, so a reader tests one thing for "nothing to tell". The stale
// reasons, the problem and the build error all rely on this.
void key_text(json_writer &w, const char *k, const std::string &v)
{
    json_key(w, k);
    if (v.empty())
        json_null(w);
    else
        json_string(w, v);
}

// With `have` false the key is still written, with null, and `v` is ignored. Each slot thus has
// the same keys whether or not its figures exist, and a missing figure can't be taken for a zero.
void key_figure(json_writer &w, const char *k, bool have, double v)
{
    json_key(w, k);
    if (have)
        json_number(w, v);
    else
        json_null(w);
}

} // namespace

// Tallies the palette use of all slots first, because the palette section near the end needs
// totals over every texture, then writes the sections in order into one `json_writer`. Each begin
// call must meet its end call, since the nesting of the text follows the order of calls alone.
// `build` may be null, `rows` may come in any order.
std::string view_report_json(const view_outputs &o, const view_sources &sources, const std::vector<view_remap_row> &rows,
                             const view_build *build)
{
    // Per master entry: the texture pixels of the heap that hold it, and
    // the slots they belong to (a bit each; the 61 fit in 64).
    size_t pixels[256] = {};
    uint64_t slots_of[256] = {};
    // `slots_of` has one bit for each slot, and a shift by 64 or more would be undefined.
    static_assert(TMAP_NROF <= 64);
    for (int s = 0; s < TMAP_NROF; ++s) {
        const tmap_t &m = o.tmaps[s];
        size_t counts[256] = {};
        for (int y = 0; y < m.height; ++y) {
            // The heap is 256 pixels wide, so the next row of a texture lies 256 bytes on,
            // whatever the texture's own width.
            const uint8_t *row = &o.heap[(size_t)m.pixmap + (size_t)256 * y];
            for (int x = 0; x < m.width; ++x)
                ++counts[row[x]];
        }
        // `counts` starts at zero for each slot, so an entry used there sets that slot's bit once
        // while its pixels add to the total. A heap pixel inside two textures would count once for
        // each.
        for (int i = 0; i < 256; ++i)
            if (counts[i]) {
                pixels[i] += counts[i];
                // The cast comes before the shift: a plain `int` 1 could not reach the bits of the
                // higher slots.
                slots_of[i] |= (uint64_t)1 << s;
            }
    }

    json_writer w;
    json_begin_object(w);
    json_key(w, "version");
    json_string(w, PROCGFX_VERSION);
    key_int(w, "heap_width", 256);
    key_int(w, "heap_height", o.heap_rows());
    json_key(w, "covered");
    json_number(w, o.covered_share());
    json_key(w, "units");
    json_begin_object(w);
    key_text(w, "rgb", "Euclidean distance of 8-bit red, green and blue, 0 to 441.67");
    key_text(w, "de", "CIEDE2000 colour difference, sRGB with the D65 white; about 1 is the smallest visible");
    key_text(w, "de_over_jnd", "percent of the pixels whose CIEDE2000 difference exceeds 2.3");
    key_text(w, "covered", "percent of the heap's pixels that textures cover");
    json_end_object(w);
    json_key(w, "warnings");
    json_begin_array(w);
    for (const std::string &t : sources.warnings)
        json_string(w, t);
    json_end_array(w);
    // Without a build the key is left out altogether, not written as null. The "warnings" inside
    // it are the build's own and don't clash with the ones of the sources above.
    if (build) {
        json_key(w, "build");
        json_begin_object(w);
        key_int(w, "number", build->number);
        json_key(w, "ok");
        json_bool(w, build->ok);
        key_text(w, "time", build->time);
        json_key(w, "changed");
        json_begin_array(w, true);
        for (const std::string &c : build->changed)
            json_string(w, c);
        json_end_array(w);
        key_text(w, "error", build->error);
        json_key(w, "warnings");
        json_begin_array(w);
        for (const std::string &t : build->warnings)
            json_string(w, t);
        json_end_array(w);
        json_end_object(w);
    }
    json_key(w, "stale");
    json_bool(w, sources.stale());
    key_text(w, "stale_palette", sources.palette_stale);

    json_key(w, "slots");
    json_begin_array(w);
    // The rows come in the order `view_worst_first` gives, so the position in the array is not the
    // slot number. Textures and sources are looked up by `r->slot`, which must be a valid index
    // into both.
    for (const view_remap_row *r : view_worst_first(rows)) {
        const tmap_t &m = o.tmaps[r->slot];
        const view_source &src = sources.slots[r->slot];
        // A row with a problem has no valid comparison: its eight figures become null, while its
        // size, place and reason are still written.
        const bool have = r->problem.empty();
        json_begin_object(w, true);
        key_int(w, "slot", r->slot);
        key_text(w, "name", tmap_names[r->slot]);
        key_text(w, "source", src.file);
        key_int(w, "width", m.width);
        key_int(w, "height", m.height);
        key_int(w, "wbits", m.wbits);
        key_int(w, "hbits", m.hbits);
        key_int(w, "dim_x", m.dim_x);
        key_int(w, "dim_y", m.dim_y);
        key_int(w, "offset_x", m.offset_x);
        key_int(w, "offset_y", m.offset_y);
        // `pixmap` is an offset into the heap, row after row: 1300 gives x 20 and y 5, as 5 * 256
        // + 20 = 1300.
        key_int(w, "x", m.pixmap % 256);
        key_int(w, "y", m.pixmap / 256);
        key_figure(w, "colours", have, (double)r->colours);
        key_figure(w, "exact", have, (double)r->exact);
        key_figure(w, "rgb_mean", have, r->mean);
        key_figure(w, "rgb_worst", have, r->worst);
        key_figure(w, "de_mean", have, r->de.mean);
        key_figure(w, "de_p95", have, r->de.p95);
        key_figure(w, "de_max", have, r->de.max);
        key_figure(w, "de_over_jnd", have, r->de.over_jnd);
        json_key(w, "stale");
        json_bool(w, !src.stale.empty());
        key_text(w, "stale_reason", src.stale);
        key_text(w, "problem", r->problem);
        json_end_object(w);
    }
    json_end_array(w);

    json_key(w, "palette");
    json_begin_array(w);
    // All 256 entries are written in index order, also those no texture uses; these get 0 pixels
    // and an empty slot list.
    for (int i = 0; i < 256; ++i) {
        json_begin_object(w, true);
        key_int(w, "index", i);
        json_key(w, "rgb");
        json_begin_array(w, true);
        for (int c = 0; c < 3; ++c)
            json_int(w, o.pal.colormap[i][c]);
        json_end_array(w);
        key_int(w, "pixels", (int64_t)pixels[i]);
        json_key(w, "slots");
        json_begin_array(w, true);
        // Unpacks the bits set above, lowest slot first: a value of 5 gives slots 0 and 2.
        for (int s = 0; s < TMAP_NROF; ++s)
            if (slots_of[i] >> s & 1)
                json_int(w, s);
        json_end_array(w);
        key_int(w, "halfbright", o.pal.halfbright_cmap[i]);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "diff_ramp");
    json_begin_array(w);
    for (const view_ramp_stop &r : view_diff_ramp) {
        json_begin_object(w, true);
        json_key(w, "de");
        json_number(w, r.de);
        json_key(w, "rgb");
        json_begin_array(w, true);
        for (int c = 0; c < 3; ++c)
            json_int(w, r.rgb[c]);
        json_end_array(w);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "colors");
    json_begin_object(w, true);
    key_int(w, "white", o.pal.colors[COLOR_WHITE]);
    key_int(w, "black", o.pal.colors[COLOR_BLACK]);
    key_int(w, "shade", o.pal.colors[COLOR_SHADE]);
    json_end_object(w);
    json_end_object(w);
    // The outermost object is closed by now, so the newline ends the text without being part of
    // the JSON value.
    w.text += '\n';
    return w.text;
}
