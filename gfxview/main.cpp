// gfxview: see what a procgfx build made.
//
//   gfxview [TREE]           previews of TREE's outputs in TREE/preview/, and
//                            the remap report: what mapping each texture to
//                            the master palette cost it
//   gfxview convert [--palette PAL] IN OUT
//                            any picture pic reads, as PNG, PPM (OUT.ppm),
//                            ILBM (OUT.lbm, OUT.iff) or PBM (OUT.pbm); with
//                            PAL, mapped to PAL's colour map as procgfx maps
//                            textures
//
// It reads the three output files whole, checks their sizes and every record
// against the heap before drawing anything, and stops with a message naming
// the file on the first problem.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <filesystem>
#include <string>

#include "gfxview.h"
#include "live.h"
#include "support/cmdline.h"
#include "support/pathname.h"
#include "support/verbose.h"

namespace {

constexpr const char *kUsage =
    "usage: gfxview [TREE]          write previews of TREE's procgfx outputs to TREE/preview/\n"
    "                               and report what remapping cost each texture\n"
    "       gfxview convert IN OUT  convert any common picture to PNG, or by OUT's ending\n"
    "                               to PPM (.ppm), ILBM (.lbm, .iff) or PBM (.pbm)\n"
    "       gfxview convert IN PALETTE\n"
    "                               IN's colour map as a palette file by PALETTE's ending:\n"
    "                               GIMP (.gpl), JASC (.pal), Adobe (.act), hex (.hex); each\n"
    "                               is also taken as --palette PAL\n"
    "       gfxview convert --palette PAL [OPTIONS] IN OUT\n"
    "                               the same with every pixel mapped to its nearest entry of\n"
    "                               PAL's colour map, as procgfx maps textures; written with\n"
    "                               that map (indexed PNG, ILBM, PBM; PPM gets the colours)\n"
    "         --dither MODE         none, floyd-steinberg, sierra, sierra-lite, atkinson, jjn,\n"
    "                               bayer2, bayer4, bayer8, blue-noise (default none)\n"
    "         --dither-strength S   0 to 1 (default 1)\n"    "         --metric M            rgb (default, as procgfx), oklab, ciede2000: the distance\n"
    "                               each nearest entry is chosen by\n"
    "         --transparent N       entry N for pixels whose alpha is below the threshold\n"
    "         --alpha-threshold A   0 to 255 (default 128)\n"
    "         --exclude LIST        entries never chosen, as 0,224-255\n"    "         --compare PAGE        also every dithering mode side by side on one page, with\n"
    "                               each one's CIEDE2000 figures\n"
    "         --threads N           cores to use, 0 for all (default 0); the output is the same\n"    "         --size WxH            fit IN to W x H first (with or without --palette):\n"
    "         --fit FIT             contain (default; padded), cover (cropped), stretch\n"
    "         --gravity G           center (default), north, south, east, west, northeast, ...\n"
    "         --pad RRGGBB          contain's padding (default clear, or the --transparent entry)\n"
    "         --filter F            nearest, box, triangle, catmull-rom, mitchell, lanczos (default)\n"
    "         --slot N              slot N's size: 128x128 for 0 to 14, else at most 256 wide\n"
    "       gfxview import [TREE] SLOT PICTURE [--name NAME] [OPTIONS]\n"
    "                               PICTURE fitted to slot SLOT's size and mapped to the master\n"
    "                               palette (convert's options apply) as the slot's texture,\n"
    "                               dataorig/gfx/heap/NAME.SLOT.png, replacing the slot's file\n"
    "       gfxview extract [TREE] SLOT OUT\n"
    "                               slot SLOT (0 to 60 or its TMAP_ name) of TREE's heap as a\n"
    "                               picture in the master palette, and beside it the descriptor\n"
    "                               (NAME.nfo) of its display size and anchor; SLOT palette:\n"
    "                               the master palette, also as a palette file\n"
    "       gfxview --check [TREE] [--junit FILE]\n"
    "                               exit 1, each reason on a line, when TREE's outputs are\n"
    "                               missing, stale or were built with warnings; 0 when current\n"
    "       gfxview diff OLD NEW [--out DIR]\n"
    "                               what NEW's outputs changed against OLD's, slot by slot and\n"
    "                               table by table; as text, and in DIR (default gfxview-diff)\n"
    "                               as diff.json and a page; exit 0 identical, 1 different\n"
    "       gfxview watch [TREE] [--serve] [--port N] [--settle MS] [--poll] [--builds N]\n"
    "                               run procgfx and write the previews on every save under\n"
    "                               TREE/dataorig, a line for each build; with --serve the\n"
    "                               previews on http://127.0.0.1:N/, following each build\n"
    "       gfxview serve [TREE] [--port N]\n"
    "                               the previews on http://127.0.0.1:N/ (N 0: any free port)\n"
    "       gfxview --build-log FILE TREE\n"
    "                               the previews with the build FILE records (watch runs it)\n"
    "       gfxview -h | --help     this text\n"
    "       gfxview -V | --version  the version\n";

// What tells a folder's name from a command's.
#ifdef _WIN32
constexpr const char *kPathSeparators = "/\\:";
#else
constexpr const char *kPathSeparators = "/";
#endif

} // namespace

namespace {

int run(int argc, char **argv);

} // namespace

// Every failure ends as a message and status 1, memory running out included:
// nothing escapes as an abort.
int main(int argc, char **argv)
{
    // What the run works on, for the message: the picture converted, or the tree.
    const char *subject = argc > 3 && std::string(argv[1]) == "convert" ? argv[argc - 2] : argc > 1 ? argv[1] : ".";
    // The output module and the tool's other steps stop through fatal; their
    // messages then start as gfxview's own do.
    verbose_set_fatal_prefix("gfxview: ");
    try {
        const int status = run(argc, argv);
        // What it printed is its output too: lost, the run failed.
        if (!verbose_stdout_ok())
            view_fail("couldn't write standard output: %s", std::strerror(errno));
        return status;
    } catch (const std::bad_alloc &) {
        view_fail("`%s': out of memory", subject);
    } catch (const std::exception &e) {
        view_fail("`%s': %s", subject, e.what());
    }
}

namespace {

int run(int argc, char **argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc > 1 && cmdline_is_help(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && cmdline_is_version(argv[1])) {
        std::printf("gfxview (procgfx) %s\n", PROCGFX_VERSION);
        return 0;
    }
    if (const int status = view_live_command(argc, argv); status >= 0)
        return status;
    if (first == "convert") {
        // Options in any order, then IN and OUT.
        view_convert_args args;
        if (!view_parse_convert(argc - 2, argv + 2, &args)) {
            if (args.error.empty())
                std::fputs(kUsage, stderr);
            else
                std::fprintf(stderr, "gfxview: convert: %s (gfxview --help lists the options)\n", args.error.c_str());
            return 2;
        }
        return view_convert(args);
    }
    if (first == "import")
        return view_import(argc - 2, argv + 2);
    if (first == "extract") {
        // [TREE] SLOT OUT
        if (argc != 4 && argc != 5) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        view_path_style(argc == 5 ? argv[2] : ".");
        return view_extract(path_from_utf8(argc == 5 ? argv[2] : "."), argv[argc - 2], argv[argc - 1]);
    }
    // Anything else names a tree: one word, not an option. A word that is
    // neither a command nor a folder is most likely a mistyped command.
    if (first.size() > 1 && first[0] == '-') {
        std::fprintf(stderr, "gfxview: unknown option `%s' (gfxview --help lists them)\n", argv[1]);
        return 2;
    }
    std::error_code ec;
    const bool folder = !first.empty() && std::filesystem::is_directory(path_from_utf8(first), ec);
    if (argc > 2 && folder) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (argc > 2 || (!first.empty() && !folder && first.find_first_of(kPathSeparators) == std::string::npos)) {
        std::fprintf(stderr, "gfxview: unknown command `%s'%s (gfxview --help lists the commands)\n", argv[1],
                     argc > 2 ? "" : ", and no folder of that name");
        return 2;
    }
    view_path_style(first.c_str());
    return view_previews(path_from_utf8(first.empty() ? "." : first));
}

} // namespace
