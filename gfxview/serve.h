// gfxview-serve: the preview folder over HTTP on the loopback address, and
// the event stream that tells the page when the previews were written
// again. A program of its own, so that gfxview itself does not load the
// HTTP library and what it needs (TLS, compression) on every run.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

// The previews now in the folder, by a name that changes whenever they are
// written again: the event stream sends it, and a page loaded for another
// name loads itself again.
struct serve_state {
    std::mutex m;
    std::condition_variable changed;
    std::string name; // empty: not known yet
};
void serve_publish(serve_state *live, const std::string &name);
// Serve `folder` on http://127.0.0.1:PORT/ (port 0: one the system chooses)
// from threads of their own; prints the address once it listens, and
// returns. Stops the run when it cannot listen.
void serve_start(const std::filesystem::path &folder, int port, serve_state *live);
// Publish a new name whenever `file` changes (its time or size, looked at
// every 100 ms); never returns.
[[noreturn]] void serve_follow(const std::filesystem::path &file, serve_state *live);
