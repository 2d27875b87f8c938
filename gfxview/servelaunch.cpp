// Starting gfxview-serve for `gfxview serve` and `watch --serve`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gfxview.h"
#include "live.h"
#include "support/pathname.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void no_server(const fs::path &folder, const char *why)
{
    view_fail("serve: %s; open `%s' in a browser as a file", why, view_shown(folder / "index.html").c_str());
}

#ifndef _WIN32
// Beside gfxview (as built), or where it is installed, a path from
// gfxview's folder (../lib/procgfx on Debian).
#ifndef PROCGFX_SERVE_DIR
#define PROCGFX_SERVE_DIR "../libexec/procgfx"
#endif
fs::path find_server()
{
    const fs::path self = view_own_program();
    if (self.empty())
        return {};
    std::error_code ec;
    for (const fs::path &p : {self.parent_path() / "gfxview-serve",
                              self.parent_path() / PROCGFX_SERVE_DIR / "gfxview-serve"})
        if (fs::is_regular_file(p, ec))
            return p;
    return {};
}
#endif

} // namespace

view_server view_serve_launch(const fs::path &folder, int port, bool replace)
{
    view_server result;
#ifdef _WIN32
    (void)port;
    (void)replace;
    no_server(folder, "the Windows gfxview has no server (Debian builds the HTTP library it uses for Linux only)");
#else
    const fs::path server = find_server();
    if (server.empty())
        no_server(folder, "gfxview-serve, which serves the previews, is neither beside gfxview nor in " PROCGFX_SERVE_DIR);
    std::string args[4] = {server.string(), folder.string(), std::to_string(port), "--told"};
    char *argv[5] = {args[0].data(), args[1].data(), args[2].data(), replace ? nullptr : args[3].data(), nullptr};
    std::fflush(stdout);
    if (replace) {
        execv(argv[0], argv);
        view_fail("serve: couldn't start `%s': %s", args[0].c_str(), std::strerror(errno));
    }
    // Beside the watch: its first line (the address, or nothing when it
    // stops with a message) is read here and printed in order with the
    // watch's own.
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0)
        view_fail("serve: couldn't make a pipe: %s", std::strerror(errno));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        view_fail("serve: couldn't start `%s': %s", args[0].c_str(), std::strerror(errno));
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
#ifdef __linux__
        // It ends with the watch, however the watch ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(0);
#endif
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    result.tell = in[1];
    std::string line;
    for (char c; line.empty() || line.back() != '\n';) {
        const ssize_t n = read(out[0], &c, 1);
        if (n == 1)
            line += c;
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (line.empty() || line.back() != '\n')
        view_fail("serve: `%s' did not start", args[0].c_str());
    // The pipe stays open: the server writes nothing more, and a closed one
    // would end it at its next write.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
#endif
    return result;
}

void view_serve_tell(const view_server &server, const std::string &name)
{
#ifndef _WIN32
    // A server that went away leaves the watch as it is, without its pages.
    const std::string line = name + "\n";
    signal(SIGPIPE, SIG_IGN);
    if (server.tell >= 0 && write(server.tell, line.data(), line.size()) < 0) {
    }
#else
    (void)server;
    (void)name;
#endif
}
