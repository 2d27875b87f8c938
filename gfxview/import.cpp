// `gfxview import [TREE] SLOT PICTURE [--name NAME] [OPTIONS]`: a picture
// fitted to slot SLOT's size, mapped to the tree's master palette (or
// --palette PAL) as convert maps, and written as the slot's texture,
// dataorig/gfx/heap/NAME.SLOT.png. The slot keeps one file: the new one
// goes in place whole and synced (written aside, renamed, the directory
// synced), and only then are the slot's other files removed and the
// directory synced again. A failure before that leaves the tree as it was.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gfxview.h"
#include "support/outfs.h"
#include "support/pathname.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

namespace {

// The heap's entries that give `slot`, by procgfx's rule, in byte-wise order.
std::vector<std::string> slot_files(const fs::path &heap, int slot)
{
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(heap, ec);
    if (ec)
        view_fail("couldn't list `%s': %s", view_shown(heap).c_str(), ec.message().c_str());
    for (const fs::directory_entry &e : it) {
        const std::string name = path_utf8(e.path().filename());
        int s = -1;
        if (!tree_is_descriptor(name) && tree_entry_slot(name.c_str(), &s) == TREE_SLOT_OK && s == slot)
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The slot's default name: its TMAP_ name in lower case, without "tmap_".
std::string default_name(int slot)
{
    std::string n = tmap_names[slot] + 5;
    for (char &c : n)
        c = (char)std::tolower((unsigned char)c);
    return n;
}

} // namespace

int view_import(int argc, char **argv)
{
    // [TREE] SLOT PICTURE among the options, each of which takes a value.
    std::vector<char *> positional, options;
    const char *name = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            positional.push_back(argv[i]);
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "gfxview: import: `%s' needs a value (gfxview --help lists the options)\n", argv[i]);
            return 2;
        } else if (std::strcmp(argv[i], "--name") == 0) {
            name = argv[++i];
        } else if (std::strcmp(argv[i], "--slot") == 0) {
            std::fputs("gfxview: import: the slot is SLOT, not --slot (gfxview --help lists the options)\n", stderr);
            return 2;
        } else {
            options.push_back(argv[i]);
            options.push_back(argv[++i]);
        }
    }
    if (positional.size() != 2 && positional.size() != 3) {
        std::fputs("gfxview: import: give [TREE] SLOT PICTURE (gfxview --help lists the commands)\n", stderr);
        return 2;
    }
    const char *tree_text = positional.size() == 3 ? positional[0] : ".";
    const char *slot_text = positional[positional.size() - 2];
    const char *picture = positional.back();
    view_path_style(tree_text);
    const fs::path tree = path_from_utf8(tree_text);
    int slot = -1;
    {
        char *end = nullptr;
        const long n = std::strtol(slot_text, &end, 10);
        if (*slot_text >= '0' && *slot_text <= '9' && *end == 0 && n < TMAP_NROF && std::strlen(slot_text) <= 2)
            slot = (int)n;
    }
    if (slot < 0)
        view_fail("`%s': not a slot (0 to %d); nothing written", slot_text, TMAP_NROF - 1);
    const fs::path heap = tree / tree_heap_dir;
    std::error_code ec;
    if (!fs::is_directory(heap, ec))
        view_fail("`%s' is no data tree: it has no %s", view_shown(tree).c_str(), tree_heap_dir);
    const std::vector<std::string> old = slot_files(heap, slot);
    // The name: given, else the slot's present file's (so that its
    // descriptor still serves it), else the slot's own.
    std::string base = name ? name : !old.empty() ? old.back().substr(0, old.back().find('.')) : default_name(slot);
    if (base.empty() || base.find_first_of("./\\:") != std::string::npos)
        view_fail("--name `%s': a name without dots or slashes is needed; nothing written", base.c_str());
    const std::string file = base + "." + std::to_string(slot) + ".png";
    int check = -1;
    if (tree_entry_slot(file.c_str(), &check) != TREE_SLOT_OK || check != slot)
        view_fail("`%s' would not be slot %d's name; nothing written", file.c_str(), slot);
    const fs::path out = heap / path_from_utf8(file);
    const std::string out_text = view_shown(out); // as the messages show it

    // The conversion, with convert's options and the slot's size rules;
    // mapped to the master palette unless --palette names another.
    std::vector<char *> conv(options);
    std::string palette_text;
    const std::string slot_arg = std::to_string(slot);
    const bool has_palette = std::find_if(options.begin(), options.end(), [](const char *o) {
                                 return std::strcmp(o, "--palette") == 0;
                             }) != options.end();
    if (!has_palette) {
        const fs::path lbm = tree / tree_palette_lbm, png = tree / tree_palette_png;
        palette_text = path_utf8(fs::exists(lbm, ec) || !fs::exists(png, ec) ? lbm : png);
        conv.push_back(const_cast<char *>("--palette"));
        conv.push_back(palette_text.data());
    }
    conv.push_back(const_cast<char *>("--slot"));
    conv.push_back(const_cast<char *>(slot_arg.c_str()));
    conv.push_back(const_cast<char *>(picture));
    conv.push_back(const_cast<char *>(out_text.c_str()));
    view_convert_args args;
    if (!view_parse_convert((int)conv.size(), conv.data(), &args)) {
        std::fprintf(stderr, "gfxview: import: %s (gfxview --help lists the options)\n",
                     args.error.empty() ? "wrong arguments" : args.error.c_str());
        return 2;
    }
    view_convert(args); // written aside, synced and renamed into place, the directory synced
    // The slot's other files go only now that its new one is whole.
    std::string replaced;
    for (const std::string &o : old) {
        if (o == file)
            continue;
        const std::string path = path_utf8(heap / path_from_utf8(o));
        if (ofs_remove(path) != 0)
            view_fail("`%s' is in place, but couldn't remove slot %d's previous `%s': %s", view_shown(out).c_str(),
                      slot, o.c_str(), std::strerror(errno));
        replaced += (replaced.empty() ? "" : ", ") + o;
    }
    if (!replaced.empty() && !ofs_sync_dir(path_utf8(heap)))
        view_fail("couldn't sync `%s': %s", view_shown(heap).c_str(), std::strerror(errno));
    const bool same = std::find(old.begin(), old.end(), file) != old.end();
    if (same && !replaced.empty())
        replaced = file + ", " + replaced;
    else if (same)
        replaced = file;
    std::printf("%s: slot %d (%s)%s%s\n", view_shown(out).c_str(), slot, tmap_names[slot],
                replaced.empty() ? ", new" : "; replaced ", replaced.c_str());
    // A descriptor serves the names before its first dot: a new name
    // leaves the old one's behind.
    for (const std::string &o : old) {
        const std::string desc = tree_descriptor_for(o), mine = tree_descriptor_for(file);
        if (desc != mine && fs::exists(heap / path_from_utf8(desc), ec) && !fs::exists(heap / path_from_utf8(mine), ec)) {
            std::printf("%s no longer serves slot %d: %s takes its size as it is (%s would give another)\n",
                        desc.c_str(), slot, file.c_str(), mine.c_str());
            break;
        }
    }
    return 0;
}
