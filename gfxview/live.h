// gfxview's commands for a team's loop around procgfx: --check (are the
// outputs current, for CI), diff (what one build changed against another),
// watch (rebuild and redraw on every save) and serve (the previews over
// HTTP on the loopback address, the page told of every rebuild).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

