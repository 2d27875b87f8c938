// The command lines of --check, diff, watch and serve, and --check's run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gfxview.h"
#include "live.h"
#include "support/infile.h"
#include "support/pathname.h"

namespace fs = std::filesystem;

namespace {

// Options of the form --name VALUE and at most `max_words` other words;
// false (with a message) for anything else.
struct parsed_args {
    // Arguments that are not options, in the order given; an option's value does not land here.
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
    // The value of the first option called `name`, or null when it was not given. When an option
    // is repeated, the first one counts: `--port 1 --port 2` gives "1". The pointer leads into
    // `options`, so it holds only while this object lives and its options stay unchanged.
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
        // A lone "-" and an empty argument count as words; anything longer that starts with a dash
        // has to be a listed option.
        if (a.size() > 1 && a[0] == '-') {
            bool known = false;
            for (const std::string &v : valued)
                if (a == v) {
                    // The next argument is taken as the value whatever it looks like, so `--junit
                    // --x` names a file `--x`; only the end of the line leaves an option without
                    // one.
                    if (i + 1 >= argc) {
                        std::fprintf(stderr, "gfxview: %s: %s needs a value\n", command, a.c_str());
                        return false;
                    }
                    out->options.emplace_back(a, argv[++i]);
                    known = true;
                }
            for (const std::string &f : flags)
                if (a == f) {
                    // A flag is stored with an empty value, so get() returns a non-null pointer
                    // for it and callers test only for null.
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
    // Counted after the whole line is read, so an unknown option is reported before a surplus
    // word. The index is that of the first word too many: with max_words 1, `a b` names `b`.
    if (out->words.size() > max_words) {
        std::fprintf(stderr, "gfxview: %s: unexpected `%s' (gfxview --help says what it takes)\n", command,
                     out->words[max_words].c_str());
        return false;
    }
    return true;
}

// Returns 2 for a wrong command line, 1 when there is at least one failure and 0 when there are
// none.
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
    // Counts failures, not items: one item with two failures adds 2.
    size_t problems = 0;
    for (const view_check_item &i : items)
        for (const std::string &f : i.failures) {
            std::printf("%s\n", f.c_str());
            ++problems;
        }
    // The report is written on a pass as well, and before the closing line is printed. It gets
    // every item, those without failures included.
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
    // parse_args has already refused a third word, so this catches none or one.
    if (args.words.size() != 2) {
        std::fprintf(stderr, "gfxview: diff: two folders are needed, OLD and NEW\n");
        return 2;
    }
    const char *out = args.get("--out");
    return view_diff(args.words[0].c_str(), args.words[1].c_str(), out ? out : "gfxview-diff");
}

// A port number: 0 (the system chooses) to 65535.
bool port_value(const char *text, int *port)
{
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Refuses an empty text and trailing characters such as `80x`. The range is tested on the
    // long, before it is narrowed; a number too large for strtol comes back as the largest long
    // and fails here too. `*port` keeps its old value on failure.
    if (!*text || *end || v < 0 || v > 65535)
        return false;
    *port = (int)v;
    return true;
}

// An existing folder, named on the command line (default: the current one).
std::string tree_word(const char *command, const parsed_args &args)
{
    const std::string given = args.words.empty() ? "." : args.words[0];
    view_path_style(given.c_str());
    std::error_code ec;
    if (!fs::is_directory(path_from_utf8(given), ec))
        view_fail("%s: `%s' is not a folder", command, given.c_str());
    // The text comes back as it was typed; callers turn it into a path themselves.
    return given;
}

// A malformed command line returns 2 from parse_args, while an unusable value stops through
// view_fail. Options left out keep the defaults of view_watch_args.
int run_watch(int argc, char **argv)
{
    parsed_args args;
    if (!parse_args("watch", argc, argv, {"--port", "--settle", "--builds"}, {"--serve", "--poll"}, 1, &args))
        return 2;
    view_watch_args w;
    w.tree = tree_word("watch", args);
    w.polling = args.get("--poll") != nullptr;
    w.serve = args.get("--serve") != nullptr;
    if (const char *p = args.get("--port"); p && !port_value(p, &w.port))
        view_fail("watch: --port takes a number from 0 to 65535, not `%s'", p);
    // Tested after the number, so `--port x` without --serve is reported as a bad number first.
    if (args.get("--port") && !w.serve)
        view_fail("watch: --port goes with --serve");
    if (const char *b = args.get("--builds")) {
        char *end = nullptr;
        const long v = std::strtol(b, &end, 10);
        // 0 is refused because view_watch_args uses it for "never stop"; leaving --builds out is
        // how to ask for that. The upper bound also keeps the cast to int exact.
        if (!*b || *end || v < 1 || v > 1000000)
            view_fail("watch: --builds takes a count from 1, not `%s'", b);
        w.builds = (int)v;
    }
    if (const char *s = args.get("--settle")) {
        char *end = nullptr;
        const long v = std::strtol(s, &end, 10);
        // Unlike --builds, 0 is accepted here: no quiet time before a build.
        if (!*s || *end || v < 0 || v > 60000)
            view_fail("watch: --settle takes milliseconds from 0 to 60000, not `%s'", s);
        w.settle_ms = (int)v;
    }
    return view_watch(w);
}

int run_serve(int argc, char **argv)
{
    parsed_args args;
    if (!parse_args("serve", argc, argv, {"--port"}, {}, 1, &args))
        return 2;
    // Stays 0 without --port, which leaves the choice of port to the system.
    int port = 0;
    if (const char *p = args.get("--port"); p && !port_value(p, &port))
        view_fail("serve: --port takes a number from 0 to 65535, not `%s'", p);
    view_serve_launch(path_from_utf8(tree_word("serve", args)) / "preview", port, true);
    return 0;
}

// What the watch runs after each build: the previews, with its record.
int run_build_log(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    view_build b;
    in_bytes bytes;
    in_error why;
    if (!in_read(argv[0], &bytes, &why))
        view_fail("couldn't %s `%s': %s", why.call, argv[0], in_reason(why).c_str());
    // The text is built from pointer and size, so the file's bytes need no terminating zero. The
    // record is parsed before the previews are started, so a bad one stops the run with none
    // drawn.
    if (!view_parse_build_log(std::string((const char *)bytes.data.get(), bytes.size), &b))
        view_fail("`%s' is not a build record of gfxview watch", argv[0]);
    view_path_style(argv[1]);
    return view_previews(path_from_utf8(argv[1]), &b);
}

} // namespace

// Main calls this before its own commands and takes a status of 0 or more as final, so the
// handlers here must not return a negative one.
int view_live_command(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    const std::string first = argv[1];
    // The command has to be the first argument, matched exactly; its handler gets only what
    // follows. A folder called `diff` is therefore reached as `./diff`, which matches nothing here
    // and falls through to main.
    if (first == "--check")
        return run_check(argc - 2, argv + 2);
    if (first == "diff")
        return run_diff(argc - 2, argv + 2);
    if (first == "watch")
        return run_watch(argc - 2, argv + 2);
    if (first == "serve")
        return run_serve(argc - 2, argv + 2);
    if (first == "--build-log")
        return run_build_log(argc - 2, argv + 2);
    return -1;
}
