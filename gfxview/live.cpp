// The command lines of --check, diff, watch and serve, and --check's run.
#include <cstdio>
#include <cstring>
#include <string>

#include "gfxview.h"
#include "live.h"
#include "support/pathname.h"

namespace fs = std::filesystem;

namespace {

// Options of the form --name VALUE and at most `max_words` other words;
// false (with a message) for anything else.
struct parsed_args {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
    const char *get(const char *name) const
    {
        for (const auto &[k, v] : options)
            if (k == name)
                return v.c_str();
        return nullptr;
    }
};
bool parse_args(const char *command, int argc, char **argv, const std::vector<std::string> &valued,
                const std::vector<std::string> &flags, size_t max_words, parsed_args *out)
{
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-') {
            bool known = false;
            for (const std::string &v : valued)
                if (a == v) {
                    if (i + 1 >= argc) {
                        std::fprintf(stderr, "gfxview: %s: %s needs a value\n", command, a.c_str());
                        return false;
                    }
                    out->options.emplace_back(a, argv[++i]);
                    known = true;
                }
            for (const std::string &f : flags)
                if (a == f) {
                    out->options.emplace_back(a, "");
                    known = true;
                }
            if (!known) {
                std::fprintf(stderr, "gfxview: %s: unknown option `%s' (gfxview --help lists them)\n", command,
                             a.c_str());
                return false;
            }
            continue;
        }
        out->words.push_back(a);
    }
    if (out->words.size() > max_words) {
        std::fprintf(stderr, "gfxview: %s: unexpected `%s' (gfxview --help says what it takes)\n", command,
                     out->words[max_words].c_str());
        return false;
    }
    return true;
}

int run_check(int argc, char **argv)
{
    parsed_args args;
    if (!parse_args("--check", argc, argv, {"--junit"}, {}, 1, &args))
        return 2;
    const std::string given = args.words.empty() ? "." : args.words[0];
    view_path_style(given.c_str());
    const fs::path tree = path_from_utf8(given);
    std::error_code ec;
    if (!fs::is_directory(tree, ec))
        view_fail("--check: `%s' is not a folder", given.c_str());
    const std::vector<view_check_item> items = view_check_tree(tree);
    size_t problems = 0;
    for (const view_check_item &i : items)
        for (const std::string &f : i.failures) {
            std::printf("%s\n", f.c_str());
            ++problems;
        }
    if (const char *junit = args.get("--junit")) {
        const std::string xml = view_check_junit(given, items);
        view_write_file(view_file(junit), xml.data(), xml.size());
        view_commit();
    }
    if (problems)
        std::printf("check: `%s': %zu problem%s; the outputs are not current\n", given.c_str(), problems,
                    problems == 1 ? "" : "s");
    else
        std::printf("check: `%s': the outputs are current\n", given.c_str());
    return problems ? 1 : 0;
}

int run_diff(int argc, char **argv)
{
    parsed_args args;
    if (!parse_args("diff", argc, argv, {"--out"}, {}, 2, &args))
        return 2;
    if (args.words.size() != 2) {
        std::fprintf(stderr, "gfxview: diff: two folders are needed, OLD and NEW\n");
        return 2;
    }
    const char *out = args.get("--out");
    return view_diff(args.words[0].c_str(), args.words[1].c_str(), out ? out : "gfxview-diff");
}

} // namespace

int view_live_command(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    const std::string first = argv[1];
    if (first == "--check")
        return run_check(argc - 2, argv + 2);
    if (first == "diff")
        return run_diff(argc - 2, argv + 2);
    return -1;
}
