// The docs show what the programs do. Blocks of a document marked
// `<!-- checked: messages -->` hold lines the programs print: each must be a
// line that one of the runs below prints (standard output or error, line
// numbers in fatal messages as NNN). Blocks marked `<!-- checked: example in
// the sample tree -->` are commands run one after another by sh in a fresh
// sample tree that holds a photo (photo.png), with the programs on PATH: each
// must succeed, and procgfx must then build the tree, its heap changed by
// them; `<!-- checked: example in an empty folder -->` ones run in an empty
// folder and must succeed.
#include <fstream>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

#include "testutil.h"

namespace {

const char *const kDocs[] = {"README.md", "doc/data-tree.md", "doc/formats.md"};

// The blocks of `doc` under the marker, each as its lines (the four spaces
// of indentation removed).
std::vector<std::vector<std::string>> marked_blocks(const std::string &doc, const std::string &marker)
{
    std::ifstream in(fs::path(SOURCE_DIR) / doc);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::vector<std::string>> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "<!-- checked: " + marker + " -->")
            continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j].empty())
            ++j;
        std::vector<std::string> block;
        for (; j < lines.size() && (lines[j].rfind("    ", 0) == 0 || lines[j].empty()); ++j)
            if (!lines[j].empty())
                block.push_back(lines[j].substr(4));
        EXPECT_FALSE(block.empty()) << doc << ": line " << i + 1 << ": a marker without a block";
        blocks.push_back(block);
    }
    return blocks;
}

// A fresh sample tree in `dir`.
void sample_tree(const fs::path &dir)
{
    ASSERT_EQ(run_program({MKSAMPLE_BIN, dir.string()}, ".").status, 0);
}

struct doc_run {
    const char *what;
    std::function<void(const fs::path &tree)> change; // on a fresh sample tree
    std::vector<std::string> command;                 // "procgfx", "gfxview" or "mksample", then its arguments
};

// What the runs print, line by line, with the line numbers of fatal
// messages as NNN.
std::set<std::string> printed_lines(const std::vector<doc_run> &runs)
{
    std::set<std::string> lines;
    const std::regex line_number(R"((\.cpp: )[0-9]+:)");
    for (const doc_run &r : runs) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        const fs::path tree = dir / "tree";
        sample_tree(tree);
        if (r.change)
            r.change(tree);
        std::vector<std::string> argv = r.command;
        argv[0] = argv[0] == "procgfx" ? PROCGFX_BIN : argv[0] == "gfxview" ? GFXVIEW_BIN : MKSAMPLE_BIN;
        const run_result res = run_program(argv, tree);
        for (const std::string *stream : {&res.out, &res.err}) {
            std::istringstream text(*stream);
            for (std::string line; std::getline(text, line);) {
                if (!line.empty() && line.back() == '\r') // Windows' console lines
                    line.pop_back();
                lines.insert(std::regex_replace(line, line_number, "$1NNN:"));
            }
        }
    }
    return lines;
}

void copy(const fs::path &tree, const char *from, const char *to)
{
    fs::copy_file(tree / from, tree / to, fs::copy_options::overwrite_existing);
}

} // namespace

TEST(Docs, MessagesShownAreWhatTheProgramsPrint)
{
    const std::vector<doc_run> runs = {
        {"a good build", nullptr, {"procgfx"}},
        {"a JPEG texture",
         [](const fs::path &t) {
             fs::remove(t / "dataorig/gfx/heap/soldier.23.pbm");
             write_file(t / "dataorig/gfx/heap/photo.23.jpg", jpeg_file(24, 16));
         },
         {"procgfx"}},
        {"a PNG cut short",
         [](const fs::path &t) {
             picwrite_bytes png = read_file(t / "dataorig/gfx/heap/explo.17.png");
             png.resize(png.size() / 2);
             fs::remove(t / "dataorig/gfx/heap/explo.17.png");
             write_file(t / "dataorig/gfx/heap/cut.17.png", png);
         },
         {"procgfx"}},
        {"ILBM of 5 planes",
         [](const fs::path &t) {
             fs::remove(t / "dataorig/gfx/heap/soldier.21.lbm");
             write_file(t / "dataorig/gfx/heap/five.21.lbm", picwrite_write(random_image(16, 8, 32, 4), {.planes = 5}));
         },
         {"procgfx"}},
        {"ILBM of 5 planes, another",
         [](const fs::path &t) {
             fs::remove(t / "dataorig/gfx/heap/soldier.30.pbm");
             write_file(t / "dataorig/gfx/heap/old.30.lbm", picwrite_write(random_image(16, 8, 32, 4), {.planes = 5}));
         },
         {"procgfx"}},
        {"an empty file",
         [](const fs::path &t) {
             fs::remove(t / "dataorig/gfx/heap/soldier.22.pbm");
             write_file(t / "dataorig/gfx/heap/empty.22.lbm", {});
         },
         {"procgfx"}},
        {"a terrain texture of another size", [](const fs::path &t) { copy(t, "dataorig/gfx/heap/soldier.20.lbm", "dataorig/gfx/heap/terra.3.lbm"); },
         {"procgfx"}},
        {"a true-colour palette.png",
         [](const fs::path &t) {
             fs::remove(t / "dataorig/gfx/misc/palette.lbm");
             copy(t, "dataorig/gfx/heap/sky.15.png", "dataorig/gfx/misc/palette.png");
         },
         {"procgfx"}},
        {"no palette", [](const fs::path &t) { fs::remove(t / "dataorig/gfx/misc/palette.lbm"); }, {"procgfx"}},
        {"no output folder", [](const fs::path &t) { fs::remove_all(t / "data/gfx/misc"); }, {"procgfx"}},
        {"descriptor warnings",
         [](const fs::path &t) {
             std::ofstream(t / "dataorig/gfx/heap/tree.nfo") << "w 48\nh 120\n  s 2\nw -10\n";
             std::ofstream(t / "dataorig/gfx/heap/soldeir.nfo") << "w 20\n";
         },
         {"procgfx"}},
        {"convert: not a picture", [](const fs::path &t) { std::ofstream(t / "notes.txt") << "notes\n"; },
         {"gfxview", "convert", "notes.txt", "x.png"}},
        {"convert: no such file", nullptr, {"gfxview", "convert", "nope.png", "x.png"}},
        {"convert: an ending it does not write", nullptr,
         {"gfxview", "convert", "dataorig/gfx/heap/tree.16.png", "x.txt"}},
        {"convert: alpha to PPM",
         [](const fs::path &t) {
             picwrite_bytes tga = picwrite_tga_header({.w = 4, .h = 2, .bits = 32, .descriptor = 0x28});
             for (int i = 0; i < 8; ++i)
                 tga.insert(tga.end(), {10, 20, 30, (uint8_t)(i % 3 ? 255 : 0)});
             write_file(t / "sprite.tga", tga);
         },
         {"gfxview", "convert", "sprite.tga", "sprite.ppm"}},
    };
    const std::set<std::string> printed = printed_lines(runs);
    int checked = 0;
    for (const char *doc : kDocs)
        for (const auto &block : marked_blocks(doc, "messages"))
            for (const std::string &line : block) {
                ++checked;
                EXPECT_TRUE(printed.count(line)) << doc << " shows a line no run prints:\n  " << line;
            }
    EXPECT_GE(checked, 10); // the markers are still there
    if (HasFailure()) {
        std::string all;
        for (const std::string &l : printed)
            all += "  " + l + "\n";
        ADD_FAILURE() << "the runs print:\n" << all;
    }
}

TEST(Docs, ExamplesRunAsShown)
{
#if defined(_WIN32) || defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "the examples run in the host's shell";
#endif
    const std::string path = "PATH=" + fs::path(PROCGFX_BIN).parent_path().string() + ":/usr/bin:/bin";
    int examples = 0;
    for (const char *doc : kDocs) {
        for (const char *where : {"example in the sample tree", "example in an empty folder"}) {
            for (const auto &block : marked_blocks(doc, where)) {
                ++examples;
                SCOPED_TRACE(std::string(doc) + ": " + block[0]);
                temp_dir dir;
                const bool sample = std::string(where) == "example in the sample tree";
                fs::path at = dir.path;
                picwrite_bytes heap_before;
                if (sample) {
                    at = dir / "tree";
                    sample_tree(at);
                    copy(at, "dataorig/gfx/heap/sky.15.png", "photo.png");
                    ASSERT_EQ(run_program({PROCGFX_BIN}, at).status, 0);
                    heap_before = read_file(at / "data/gfx/heap/tmaps.dat");
                }
                for (const std::string &command : block) {
                    const run_result r = run_program({"/bin/sh", "-c", command}, at, 0, "", {path});
                    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
                }
                if (sample) {
                    const run_result r = run_program({PROCGFX_BIN}, at);
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_FALSE(read_file(at / "data/gfx/heap/tmaps.dat") == heap_before)
                        << "the example changes nothing procgfx builds";
                }
            }
        }
    }
    EXPECT_GE(examples, 2); // the markers are still there
}

TEST(Docs, LayoutNamesEveryFileOfTheLibraryAndTheCore)
{
    // doc/design.md's layout table names every file of these folders (by its
    // name without the ending) in the folder's own row.
    std::ifstream in(fs::path(SOURCE_DIR) / "doc/design.md");
    std::map<std::string, std::string> rows;
    const std::regex row(R"(^\| `([^`]+)/` \| (.*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, row))
            rows[m[1]] = m[2];
    for (const char *folder : {"support", "pic", "pic/formats", "pic/colour", "tree", "tool"}) {
        ASSERT_TRUE(rows.count(folder)) << "doc/design.md has no row for " << folder << "/";
        for (const auto &e : fs::directory_iterator(fs::path(SOURCE_DIR) / folder)) {
            if (!e.is_regular_file())
                continue;
            const std::string stem = e.path().stem().string();
            EXPECT_NE(rows[folder].find(stem), std::string::npos)
                << "doc/design.md's row for " << folder << "/ does not name " << e.path().filename().string();
        }
    }
}
