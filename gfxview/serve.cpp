// gfxview-serve: the preview folder over HTTP on the loopback address,
// read-only, and an event stream that tells the page when the previews were
// written again (`gfxview serve` and `watch --serve` start it).
//
// Only the files directly in the folder are served, by GET or HEAD; a
// request naming anything else is refused with its status before a file is
// looked at: 400 for a path that steps out (`..`), is not the origin form
// (`http://...`, `*`), has empty steps or holds a percent escape (none of
// the folder's names needs one, so an escaped dot or slash is refused
// unread); 404 for a name not in the folder; 405 for another method. The
// HTTP library refuses an over-long request line (414) and over-long
// headers (400); a request with a body is of another method (405).
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "serve.h"
#include "support/infile.h"
#include "support/pathname.h"
#include "support/verbose.h"

#include <httplib.h>

namespace fs = std::filesystem;

void serve_publish(serve_state *live, const std::string &name)
{
    {
        std::lock_guard<std::mutex> lock(live->m);
        live->name = name;
    }
    live->changed.notify_all();
}

void serve_follow(const fs::path &file, serve_state *live)
{
    std::pair<uintmax_t, fs::file_time_type> last{};
    for (unsigned n = 1;; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        std::error_code ec;
        const std::pair<uintmax_t, fs::file_time_type> now{fs::file_size(file, ec), fs::last_write_time(file, ec)};
        if (now != last || n == 1) {
            last = now;
            serve_publish(live, "serve-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        }
    }
}

namespace {

// Event streams open at once, at most kStreams.
constexpr int kStreams = 16;
std::atomic<int> streams{0};

// The name a request target gives, or the status that refuses it.
int requested_name(const std::string &target, std::string *name)
{
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/')
        return 400; // the absolute form, "*", or nothing
    if (path.find('%') != std::string::npos)
        return 400;
    path.erase(0, 1);
    if (path.empty()) {
        *name = "index.html";
        return 200;
    }
    // Every step of it, for `..' and empty steps anywhere.
    bool nested = false;
    for (size_t at = 0;;) {
        const size_t end = path.find_first_of("/\\", at);
        const std::string step = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (step.empty() || step == "." || step == "..")
            return 400;
        if (end == std::string::npos)
            break;
        nested = true;
        at = end + 1;
    }
    if (nested)
        return 404; // the folder has no folders to serve
    for (const char c : path)
        if (!(std::isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_'))
            return 404;
    if (path[0] == '.')
        return 404;
    *name = path;
    return 200;
}

const char *content_type(const std::string &name)
{
    const auto ends = [&name](const char *e) {
        const size_t n = std::strlen(e);
        return name.size() >= n && name.compare(name.size() - n, n, e) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".png"))
        return "image/png";
    if (ends(".json"))
        return "application/json";
    return "application/octet-stream";
}

const char *reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
    }
}

void plain(httplib::Response &res, int status)
{
    res.status = status;
    res.set_content(std::to_string(status) + " " + reason(status) + "\n", "text/plain; charset=utf-8");
}

} // namespace

void serve_start(const fs::path &folder, int port, serve_state *live)
{
    // Alive until the process ends, as its threads are.
    auto *srv = new httplib::Server;
    // Each open page holds a thread for its event stream: threads enough for
    // kStreams of them and the files besides, and a page beyond them told to
    // wait (503, which its EventSource tries again after).
    srv->new_task_queue = [] { return new httplib::ThreadPool(kStreams + 8); };
    srv->set_payload_max_length(4096);
    // SO_REUSEADDR alone, for a port just left by an earlier server: the
    // library's SO_REUSEPORT let a second server listen on a port taken
    // and share its connections, each page then getting either's files.
    srv->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.method != "GET" && req.method != "HEAD") {
            plain(res, 405);
            res.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    srv->Get("/events", [live](const httplib::Request &, httplib::Response &res) {
        if (++streams > kStreams) {
            --streams;
            res.set_header("Retry-After", "2");
            return plain(res, 503);
        }
        res.set_header("Cache-Control", "no-store");
        // The current name at once, then each new one; a comment every
        // second finds a page that went away, and frees its thread.
        auto sent = std::make_shared<std::string>("\x01");
        res.set_chunked_content_provider(
            "text/event-stream",
            [live, sent](size_t, httplib::DataSink &sink) {
            std::string name;
            {
                std::unique_lock<std::mutex> lock(live->m);
                live->changed.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return !live->name.empty() && live->name != *sent; });
                name = live->name;
            }
            std::string msg;
            if (!name.empty() && name != *sent) {
                *sent = name;
                msg = "data: " + name + "\n\n";
            } else {
                msg = ": waiting\n\n";
            }
            return sink.write(msg.data(), msg.size());
            },
            [](bool) { --streams; });
    });
    srv->Get(".*", [folder](const httplib::Request &req, httplib::Response &res) {
        std::string name;
        const int status = requested_name(req.target, &name);
        if (status != 200)
            return plain(res, status);
        const fs::path file = folder / name;
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
            return plain(res, 404);
        in_bytes bytes;
        in_error why;
        if (!in_read(path_generic_utf8(file).c_str(), &bytes, &why))
            return plain(res, in_absent(why) ? 404 : 500);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(reinterpret_cast<const char *>(bytes.data.get()), bytes.size, content_type(name));
    });
    srv->set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        plain(res, 500);
    });
    srv->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            plain(res, res.status);
    });
    errno = 0;
    const int bound = port ? (srv->bind_to_port("127.0.0.1", port) ? port : -1) : srv->bind_to_any_port("127.0.0.1");
    if (bound < 0) {
        // The socket calls' errno: a port in use, or one below 1024.
        const int err = errno;
        fatal("serve: couldn't listen on 127.0.0.1:%d: %s", port,
              err == EADDRINUSE ? "another program listens there (give another --port, or 0 for any free one)"
              : err          ? std::strerror(err)
                             : "the port cannot be had");
    }
    std::thread([srv] { srv->listen_after_bind(); }).detach();
    std::printf("serving `%s' on http://127.0.0.1:%d/\n", path_generic_utf8(folder).c_str(), bound);
    std::fflush(stdout);
}
