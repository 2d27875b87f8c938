// `gfxview extract [TREE] SLOT OUT`: a slot of a built heap back out as an
// editable picture in the master palette, and the descriptor that gives its
// record's display size and anchor, so that a tree rebuilt from extracted
// pictures gives procgfx's outputs again. The heap's pixels are already the
// lowest entry of their colour (procgfx's remap makes them so), which a
// remap to the same palette keeps.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gfxview.h"
#include "palfile.h"
#include "support/infile.h"
#include "support/pathname.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

namespace {

// "0" to "60" or a TMAP_ name (any case); -1 for anything else.
int slot_of(const char *text)
{
    char *end = nullptr;
    if (*text >= '0' && *text <= '9') {
        const long n = std::strtol(text, &end, 10);
        return *end == 0 && n < TMAP_NROF && std::strlen(text) <= 2 ? (int)n : -1;
    }
    for (int s = 0; s < TMAP_NROF; ++s) {
        const char *a = tmap_names[s], *b = text;
        while (*a && std::toupper((unsigned char)*b) == *a)
            ++a, ++b;
        if (*a == 0 && *b == 0)
            return s;
    }
    return -1;
}

// The descriptor lines that set a record's display size and anchor,
// whatever the texture's size: "w" sets the width and the anchor's x, "h"
// the height and the anchor's y, then "o" the anchor itself.
std::string descriptor_text(const tmap_t &m)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "w %d\nh %d\no %d %d\n", (int)m.dim_x, (int)m.dim_y, (int)m.offset_x,
                  (int)m.offset_y);
    return buf;
}

// The descriptor's lines joined with "; " for a message.
std::string one_line(const std::string &text)
{
    std::string s;
    for (char c : text)
        s += c == '\n' ? std::string("; ") : std::string(1, c);
    while (!s.empty() && (s.back() == ' ' || s.back() == ';'))
        s.pop_back();
    return s;
}

} // namespace

int view_extract(const fs::path &tree, const char *slot_text, const char *out)
{
    const bool palette = std::strcmp(slot_text, "palette") == 0;
    const int slot = palette ? -1 : slot_of(slot_text);
    if (!palette && slot < 0)
        view_fail("`%s': not a slot (0 to %d, a TMAP_ name, or palette); nothing written", slot_text, TMAP_NROF - 1);
    const palfile_kind palkind = palfile_kind_of(out);
    if (!view_writes(out) && (!palette || palkind == PALFILE_NONE))
        view_fail("`%s': not an ending gfxview writes (.png, .ppm, .lbm, .iff, .pbm, .tga, .bmp, .qoi%s); nothing written", out,
                  palette ? "; palettes .gpl, .pal, .act, .hex" : "");
    const view_outputs o = view_load_outputs(tree);
    const picwrite_bytes master(&o.pal.colormap[0][0], &o.pal.colormap[0][0] + 3 * 256);
    if (palette) {
        if (palkind != PALFILE_NONE) {
            std::string why;
            const std::string name = path_utf8(path_from_utf8(out).stem());
            const std::string file = palfile_write(palkind, master.data(), 256, name, &why);
            view_write_file(out, file.data(), file.size());
        } else {
            // 16 x 16 swatches, entry i at pixel i: a palette picture procgfx takes.
            uint8_t swatches[256];
            for (int i = 0; i < 256; ++i)
                swatches[i] = (uint8_t)i;
            view_write_indexed(out, 16, 16, swatches, master, -1, PICWRITE_PNG_SMALL);
        }
        view_commit();
        std::printf("%s: the master palette\n", out);
        return 0;
    }
    // view_load_outputs checked the record against the heap.
    const tmap_t &m = o.tmaps[slot];
    const std::string o_name = out;
    if (m.width % 2 != 0 && o_name.size() >= 4 && (o_name.substr(o_name.size() - 4) == ".pbm" ||
                                                   o_name.substr(o_name.size() - 4) == ".PBM"))
        view_fail("`%s': slot %d is %d pixels wide, and a PBM of odd width reads back a column wider; write .png or "
                  ".lbm; nothing written",
                  out, slot, (int)m.width);
    std::vector<uint8_t> pixels((size_t)m.width * m.height);
    for (int y = 0; y < m.height; ++y)
        std::memcpy(&pixels[(size_t)y * m.width], &o.heap[(size_t)m.pixmap + 256 * (size_t)y], m.width);
    view_write_indexed(out, m.width, m.height, pixels.data(), master, -1, PICWRITE_PNG_SMALL);
    // Beside it, named as procgfx finds a texture's descriptor.
    const fs::path out_path = path_from_utf8(out);
    const std::string desc_name = tree_descriptor_for(path_utf8(out_path.filename()));
    std::string desc_shown;
    if (!desc_name.empty()) {
        const fs::path desc = out_path.parent_path() / path_from_utf8(desc_name);
        const std::string text = descriptor_text(m);
        // A descriptor already there serves every texture of its name (aim.nfo
        // gives slots 51 to 55 theirs): one that says something else is kept,
        // not replaced by this slot's lines, which are printed instead.
        in_bytes old;
        in_error why;
        const std::string desc_text = path_utf8(desc);
        const bool there = in_read(desc_text.c_str(), &old, &why);
        if (there && std::string((const char *)old.data.get(), old.size) != text) {
            std::fprintf(stderr,
                         "gfxview: extract: `%s' is kept as it is: it serves every texture named %s; slot %d's "
                         "lines would be: %s\n",
                         view_shown(desc).c_str(), desc_name.substr(0, desc_name.size() - 4).c_str(), slot,
                         one_line(text).c_str());
        } else {
            view_write_file(desc, text.data(), text.size());
            desc_shown = view_shown(desc);
        }
    }
    view_commit();
    std::printf("%s: slot %d (%s), %dx%d; display size %dx%d, anchor %d,%d%s%s\n", out, slot, tmap_names[slot],
                (int)m.width, (int)m.height, (int)m.dim_x, (int)m.dim_y, (int)m.offset_x, (int)m.offset_y,
                desc_shown.empty() ? "" : " in ", desc_shown.c_str());
    return 0;
}
