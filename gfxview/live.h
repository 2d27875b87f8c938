// gfxview's commands for a team's loop around procgfx: --check (are the
// outputs current, for CI), diff (what one build changed against another),
// watch (rebuild and redraw on every save) and serve (the previews over
// HTTP on the loopback address, the page told of every rebuild).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct view_build;

// The command line when argv[1] is one of these commands: its exit status;
// -1 when it is none of them (main goes on with its own).
int view_live_command(int argc, char **argv);

// One thing --check looked at, and what it found wrong (none: it passed).
struct view_check_item {
    std::string name;                  // "outputs", "palette", "slot 3 TMAP_TERRA_3", "warnings"
    std::vector<std::string> failures; // each a line as printed ("stale: ...")
    bool skipped = false;              // not looked at: the outputs could not be read
};
// What --check finds in a tree, item by item; nothing in it is written.
std::vector<view_check_item> view_check_tree(const std::filesystem::path &tree);
// The items as a JUnit XML report of one suite named `suite`.
std::string view_check_junit(const std::string &suite, const std::vector<view_check_item> &items);

// A text made safe for XML 1.0 character data and attribute values: markup
// characters escaped, control characters and bytes that are not UTF-8
// replaced by U+FFFD.
std::string view_xml_text(const std::string &s);


// `gfxview diff OLD NEW`: prints what changed, writes diff.json and
// index.html (with each changed slot's pictures) to out_dir; 0 when the two
// sets are identical, 1 when they differ; a failure stops with 2.
int view_diff(const char *old_dir, const char *new_dir, const char *out_dir);

// `gfxview serve` and `watch --serve`: the preview folder served by the
// program gfxview-serve (beside gfxview as built, in lib/procgfx as
// installed), which alone links the HTTP library. With `replace` this
// process becomes the server, which follows the folder's index.html;
// otherwise the server runs beside it, ending with it, once it printed its
// address (printed here too), and is told of each build through the pipe
// returned. Stops the run with a message where there is no server (the
// Windows build).
struct view_server {
    int tell = -1; // the pipe to the server's standard input
};
view_server view_serve_launch(const std::filesystem::path &folder, int port, bool replace);
// Tell the server beside this process that the previews were written again.
void view_serve_tell(const view_server &server, const std::string &name);
// This program's own file.
std::filesystem::path view_own_program();

// `gfxview watch`: returns after args.builds builds (0: never).
struct view_watch_args {
    std::string tree = ".";
    bool polling = false;  // look for changes every 100 ms instead of being told of them
    int settle_ms = 100;   // quiet time after the last change before a build
    int builds = 0;      // --builds: stop after this many (0: never)
    bool serve = false; // --serve
    int port = 0;
};
int view_watch(const view_watch_args &args);
// The file the watch hands the previews step (`gfxview --build-log FILE
// TREE`): false when it is not one.
bool view_parse_build_log(const std::string &text, view_build *b);
