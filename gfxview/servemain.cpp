// gfxview-serve FOLDER PORT [--told]: what `gfxview serve` and `watch
// --serve` run (see serve.h). Serves FOLDER until stopped. A new index.html
// in it, which gfxview writes last of the previews, is told to the pages;
// with --told, instead, each line on standard input names new previews
// (the watch writes one after each build), and its end ends the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serve.h"
#include "support/pathname.h"
#include "support/verbose.h"

int main(int argc, char **argv)
{
    verbose_set_fatal_prefix("gfxview: ");
    const bool told = argc == 4 && std::strcmp(argv[3], "--told") == 0;
    if (argc != 3 && !told)
        fatal("usage: gfxview-serve FOLDER PORT [--told] (gfxview serve and gfxview watch --serve run it)");
    char *end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (!*argv[2] || *end || port < 0 || port > 65535)
        fatal("serve: `%s' is not a port number", argv[2]);
    const std::filesystem::path folder = path_from_utf8(argv[1]);
    static serve_state live; // the server's threads use it until the process ends
    serve_start(folder, (int)port, &live);
    if (!told)
        serve_follow(folder / "index.html", &live);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\n")] = '\0';
        serve_publish(&live, line);
    }
    std::exit(0);
}
