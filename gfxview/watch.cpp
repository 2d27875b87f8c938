// `gfxview watch [TREE]`: on every save under TREE/dataorig, after a short
// settle time, procgfx is run in TREE and the previews are written again,
// with a line saying what changed, how long it took, and the warnings or the
// error.
//
// Both steps run as child processes: procgfx itself (so that the outputs
// are its own bytes, committed by its own code, taking turns with any other
// procgfx run), then this program again for the previews. Either may stop
// on a broken source; the watch reads their results and goes on, and a
// failed build leaves the last good outputs where they were.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "gfxview.h"
#include "live.h"
#include "support/pathname.h"
#include "tree/datatree.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace fs = std::filesystem;

namespace {

// -- Child processes ---------------------------------------------------------

#ifdef _WIN32
std::wstring quoted(const std::wstring &arg)
{
    // The quoting CommandLineToArgvW and the C runtime undo.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    // Backslashes are literal to those parsers except in a run that ends at a quote, so each run
    // is counted before it is written. One backslash before a quote inside the argument becomes
    // three and then the quote; one at the very end becomes two, so that it does not escape the
    // closing quote; elsewhere the run is copied as it is.
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"')
            out.append(slashes * 2 + 1, L'\\');
        else
            out.append(slashes, L'\\');
        out += arg[i];
    }
    return out + L"\"";
}

// A handle to a fresh temporary file that child output goes to.
HANDLE temp_output(fs::path *where)
{
    // GetTempFileNameW with 0 picks a unique name and creates the file, so the CREATE_ALWAYS below
    // opens and truncates a file that is already there.
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"gfv", 0, name))
        return INVALID_HANDLE_VALUE;
    *where = name;
    // TRUE makes the handle inheritable; without it the child could not write through the handle
    // that STARTUPINFO gives it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

// Reads a capture file whole and deletes it. Called once the child has ended and this process has
// closed its own handles. A file that does not open gives an empty string.
std::string read_back(const fs::path &p)
{
    std::string s;
    if (std::FILE *f = _wfopen(p.c_str(), L"rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            s.append(buf, n);
        // Closed before the removal below, since an open file could keep its name on Windows.
        std::fclose(f);
    }
    std::error_code ec;
    fs::remove(p, ec);
    return s;
}
#endif

// What a child left behind. A child that ran and exited with an error has its code in `status` and
// an empty `failure`, so callers test `status == 0` for success and use `failure` only to explain
// a child that was not started or was cut short.
struct child_result {
    int status = -1; // exit status; -1 when it could not be started or was killed
    std::string out, err;
    std::string failure; // why it did not run to its end
};

// Run argv[0] (a path) with its arguments in `cwd`, its output and errors
// captured.
child_result run_child(const std::vector<fs::path> &argv, const fs::path &cwd)
{
    child_result r;
#ifdef _WIN32
    // CreateProcessW takes one command line, not a list, so the arguments are quoted and joined
    // with spaces. It may write into that buffer, which is why it gets `line.data()` and not a
    // constant string.
    std::wstring line;
    for (const fs::path &a : argv)
        line += (line.empty() ? L"" : L" ") + quoted(a.wstring());
    fs::path out_path, err_path;
    HANDLE out = temp_output(&out_path), err = temp_output(&err_path);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        r.failure = "couldn't make a temporary file for its output";
        return r;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, cwd.c_str(), &si, &pi);
    // The child has its own inherited copies by now, or was never started; either way this process
    // is done with these handles before the files are read back.
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        r.failure = "couldn't start it (error " + std::to_string(GetLastError()) + ")";
    } else {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        r.status = (int)code;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    // Done also when the child did not start, because reading back is what deletes the two
    // temporary files.
    r.out = read_back(out_path);
    r.err = read_back(err_path);
#else
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        r.failure = std::string("couldn't make a pipe: ") + std::strerror(errno);
        return r;
    }
    // Everything the child needs is built before the fork, so that between fork and exec it only
    // makes system calls and allocates nothing. `args` is filled completely before pointers into
    // its strings are taken, as a growing vector could move them.
    std::vector<std::string> args;
    for (const fs::path &a : argv)
        args.push_back(a.string());
    std::vector<char *> cargs;
    for (std::string &a : args)
        cargs.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    cargs.push_back(nullptr);
    const std::string dir = cwd.string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Once standard output and error are the pipes' write ends, the four original descriptors
        // are closed, so that the program started here holds no spare ends of them.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // On success execv does not return. The exit codes 126 and 127 tell the parent which step
        // failed, and _exit leaves without flushing a second copy of the parent's buffered output.
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    // The parent must drop its write ends: while it held them, the reads below would never see end
    // of file and the loop would not finish.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        r.failure = std::string("couldn't start it: ") + std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return r;
    }
    // Both pipes are watched together. Reading one to its end first could hang: the child would
    // block on the other once it was full, and so never close the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            // POLLHUP can come while data is still in the pipe, so the end is taken from a read
            // that returns 0, not from the event. An interrupted read leaves the descriptor open
            // for the next round.
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                to[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe stays in the array without
                // waking the loop again.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    // Collects the child, so that no zombie is left after each build, and starts again when a
    // signal interrupts the wait.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
        if (r.status == 126)
            r.failure = "couldn't enter `" + dir + "'";
        else if (r.status == 127)
            r.failure = "couldn't start it";
    } else {
        r.failure = "killed by signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
#endif
    return r;
}

// This program's own file, and procgfx's: beside it (as installed and as
// built), else the first on PATH.
} // namespace

// Outside the unnamed namespace because the server launch looks for its program beside this one
// too. An empty path means that the file could not be found out, and callers test for that.
fs::path view_own_program()
{
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
    // `n` is the length without the terminator, or 0 on failure, which leaves an empty path.
    buf.resize(n);
    return fs::path(buf);
#else
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
#endif
}

namespace {

fs::path find_procgfx(const fs::path &self)
{
#ifdef _WIN32
    const char *name = "procgfx.exe";
    const char sep = ';';
#else
    const char *name = "procgfx";
    const char sep = ':';
#endif
    std::error_code ec;
    if (!self.empty() && fs::is_regular_file(self.parent_path() / name, ec))
        return self.parent_path() / name;
    if (const char *path = std::getenv("PATH")) {
        std::string p = path;
        // `<=` lets the text after the last separator be looked at, also when it is empty. In
        // "a::b" the pieces are "a", "" and "b"; the empty one is skipped below and not taken as
        // the current folder.
        for (size_t at = 0; at <= p.size();) {
            size_t end = p.find(sep, at);
            if (end == std::string::npos)
                end = p.size();
            const fs::path dir = p.substr(at, end - at);
            // Absolute: procgfx runs in the tree, not here.
            if (!dir.empty() && fs::is_regular_file(dir / name, ec))
                return fs::absolute(dir / name, ec);
            at = end + 1;
        }
    }
    return {};
}

// -- Change notification -----------------------------------------------------

// Waits for changes below a folder, and names the files that changed
// (relative to it, '/'-separated).
struct watcher {
    // One way of watching is in use at a time, and watch_changes picks it by the state watch_open
    // leaves: a valid `fd`, a non-empty `folders`, or else polling against `seen`.
    fs::path root;
    std::string how; // "inotify", "ReadDirectoryChangesW", "polling"
#ifdef __linux__
    int fd = -1;
    // The root is entered as the empty string, so names directly in it get no leading '/'.
    std::map<int, std::string> dirs; // watch descriptor -> folder, relative to root
#endif
#ifdef _WIN32
    // A handle per folder, each read without its subtree (Wine reports no
    // changes in subfolders to a subtree read), each read pending from the
    // start so that no change between two waits is lost.
    struct folder {
        // The folder's path relative to the root, put before the bare names its reads report.
        std::string rel;
        HANDLE dir = INVALID_HANDLE_VALUE, event = nullptr;
        // The system writes to `ov` and `buf` while a read is pending, so neither may move or be
        // freed until the read has ended.
        OVERLAPPED ov{};
        // DWORDs and not bytes, since ReadDirectoryChangesW needs a buffer aligned for them; 16384
        // of 4 bytes make 64 KB.
        std::vector<DWORD> buf = std::vector<DWORD>(16384);
    };
    // Held by pointer so that a growing vector moves the pointers and not the folders, whose
    // addresses the pending reads hold.
    std::vector<std::unique_ptr<folder>> folders;
#endif
    // Polling: every file's size and time as last seen.
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> seen;
};

// The state that polling compares. Errors on a single file go to `e2` and do not end the walk,
// while an error of the walk itself in `ec` does, and what was gathered up to then is returned.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path &root)
{
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2))
            continue;
        const uintmax_t size = it->file_size(e2);
        const fs::file_time_type t = it->last_write_time(e2);
        files[path_generic_utf8(fs::relative(it->path(), root, e2))] = {size, t};
    }
    return files;
}

#ifdef _WIN32
// Starts the next read of one folder and returns at once; the event is signalled when changes have
// come. The read overwrites `buf`, so the results of the one before must have been taken out
// first. FALSE leaves subfolders out.
bool arm(watcher::folder &f)
{
    ResetEvent(f.event);
    f.ov = OVERLAPPED{};
    f.ov.hEvent = f.event;
    return ReadDirectoryChangesW(f.dir, f.buf.data(), (DWORD)(f.buf.size() * sizeof(DWORD)), FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                     FILE_NOTIFY_CHANGE_LAST_WRITE,
                                 nullptr, &f.ov, nullptr);
}

void add_folders(watcher &w, const fs::path &dir, const std::string &rel)
{
    // WaitForMultipleObjects takes at most this many handles (64), and each folder brings one
    // event.
    if (w.folders.size() >= MAXIMUM_WAIT_OBJECTS)
        return;
    auto f = std::make_unique<watcher::folder>();
    f->rel = rel;
    f->dir = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    // A manual-reset event: it stays signalled after the wait that saw it, so watch_changes can
    // ask each folder again which of them ended. Only arm() resets it.
    f->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (f->dir == INVALID_HANDLE_VALUE || !f->event || !arm(*f)) {
        if (f->dir != INVALID_HANDLE_VALUE)
            CloseHandle(f->dir);
        if (f->event)
            CloseHandle(f->event);
        return;
    }
    w.folders.push_back(std::move(f));
    std::error_code ec;
    // The read is already pending when the subfolders are listed, so one made during the listing
    // is still reported. Links to folders are not followed, which could otherwise lead round in a
    // circle.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2))
            add_folders(w, it->path(), (rel.empty() ? "" : rel + "/") + path_generic_utf8(it->path().filename()));
    }
}
#endif

#ifdef __linux__
// inotify watches single folders, so each subfolder gets its own watch. For a folder already
// watched the kernel returns the same descriptor, and the entry in `dirs` is overwritten: after a
// rename from "a" to "b" this call, made for "b", puts the new path in place, and the recursion
// does the same below it.
void add_watches(watcher &w, const fs::path &dir, const std::string &rel)
{
    // IN_ATTRIB brings in a file whose times alone were set, and IN_ONLYDIR makes the call fail if
    // the path is no longer a folder.
    const int wd = inotify_add_watch(w.fd, dir.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                         IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd < 0)
        return;
    w.dirs[wd] = rel;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2))
            add_watches(w, it->path(), (rel.empty() ? "" : rel + "/") + path_generic_utf8(it->path().filename()));
    }
}
#endif

// Recording starts here and not at the first wait: the kernel queues events, the folder reads are
// pending, or the snapshot is taken. So a save made while the first build runs is found by the
// wait before the second.
void watch_open(watcher &w, const fs::path &root, bool polling)
{
    w.root = root;
    if (!polling) {
#ifdef __linux__
        // Non-blocking, because watch_changes reads until the queue is empty and would otherwise
        // hang on the last read. Close-on-exec keeps the descriptor out of the child processes.
        w.fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (w.fd >= 0) {
            add_watches(w, root, "");
            if (!w.dirs.empty()) {
                w.how = "inotify";
                return;
            }
            close(w.fd);
            // Back to -1, so that watch_changes does not take the closed descriptor for a live one
            // and goes on to polling.
            w.fd = -1;
        }
#endif
#ifdef _WIN32
        add_folders(w, root, "");
        if (!w.folders.empty()) {
            w.how = "ReadDirectoryChangesW";
            return;
        }
#endif
    }
    w.how = "polling";
    w.seen = snapshot(root);
}

// Changes seen within `ms` milliseconds (none: an empty set). Every change
// noticed is in the set; a name appears once.
std::set<std::string> watch_changes(watcher &w, int ms)
{
    std::set<std::string> changed;
#ifdef __linux__
    if (w.fd >= 0) {
        pollfd p{w.fd, POLLIN, 0};
        // A timeout and an interrupted wait both give the empty set.
        if (poll(&p, 1, ms) <= 0)
            return changed;
        // Aligned because the event records are read in place through a cast pointer.
        alignas(inotify_event) char buf[65536];
        for (;;) {
            const ssize_t n = read(w.fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                // Moved on before anything can skip the event. Records vary in size: the fixed
                // part is 16 bytes and `len` counts the name with its padding, so with a `len` of
                // 16 the next record starts 32 bytes on.
                at += (ssize_t)sizeof(inotify_event) + e->len;
                const auto d = w.dirs.find(e->wd);
                if (d == w.dirs.end())
                    continue;
                // An event about the watched folder itself has no name. In folder "x", the name
                // "a.png" gives "x/a.png" and no name gives "x"; for the root without a name the
                // result is empty and is not reported.
                const std::string name = e->len ? e->name : "";
                const std::string rel = d->second.empty() ? name : name.empty() ? d->second : d->second + "/" + name;
                // A folder made or moved in has to be watched from now on, with those inside it.
                if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)))
                    add_watches(w, w.root / rel, rel);
                // The kernel has dropped this watch, as it does when the folder is deleted, so its
                // descriptor stands for nothing any more.
                if (e->mask & IN_IGNORED)
                    w.dirs.erase(d);
                else if (!rel.empty() && !(e->mask & IN_ISDIR))
                    changed.insert(rel);
            }
        }
        return changed;
    }
#endif
#ifdef _WIN32
    if (!w.folders.empty()) {
        std::vector<HANDLE> events;
        for (const auto &f : w.folders)
            events.push_back(f->event);
        const DWORD r = WaitForMultipleObjects((DWORD)events.size(), events.data(), FALSE, (DWORD)ms);
        // Timeout and failure codes both lie above the range of the handles, so this one test
        // covers them.
        if (r >= WAIT_OBJECT_0 + events.size())
            return changed;
        // Every folder whose read ended, each read again at once.
        const size_t count = w.folders.size();
        // The wait names only one folder although several may have ended, so all are asked. The
        // count is fixed beforehand because add_folders below appends to the list, and those
        // folders have only just been armed.
        for (size_t i = 0; i < count; ++i) {
            watcher::folder &f = *w.folders[i];
            if (WaitForSingleObject(f.event, 0) != WAIT_OBJECT_0)
                continue;
            DWORD n = 0;
            const bool got = GetOverlappedResult(f.dir, &f.ov, &n, FALSE);
            std::vector<std::string> added;
            if (got && n == 0)
                changed.insert(""); // more than the buffer held: something changed
            for (DWORD at = 0; got && n > 0;) {
                const auto *e = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(
                    reinterpret_cast<const char *>(f.buf.data()) + at);
                // The name has no terminator and its length is in bytes: 10 bytes are the 5
                // characters of "a.png".
                const std::string name = path_generic_utf8(fs::path(std::wstring(e->FileName, e->FileNameLength / sizeof(wchar_t))));
                const std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
                std::error_code ec;
                if (fs::is_directory(w.root / rel, ec)) {
                    if (e->Action == FILE_ACTION_ADDED || e->Action == FILE_ACTION_RENAMED_NEW_NAME)
                        added.push_back(rel);
                } else {
                    changed.insert(rel);
                }
                if (!e->NextEntryOffset)
                    break;
                at += e->NextEntryOffset;
            }
            // Only now that the buffer has been read through may the next read fill it. New
            // folders are added after that, so this folder is without a pending read for as short
            // a time as possible.
            arm(f);
            for (const std::string &rel : added)
                add_folders(w, w.root / rel, rel);
        }
        return changed;
    }
#endif
    // Polling: look again every 100 ms within the time given.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The folder is looked at before the time is checked, so even a wait of 0 ms compares once.
    for (;;) {
        auto now = snapshot(w.root);
        for (const auto &[name, v] : now) {
            const auto was = w.seen.find(name);
            if (was == w.seen.end() || was->second != v)
                changed.insert(name);
        }
        // The pass above finds new and altered files; this one finds those that are gone.
        for (const auto &[name, v] : w.seen)
            if (!now.count(name))
                changed.insert(name);
        // The new snapshot becomes the base at once, so a change is reported by one call and not
        // again by the next.
        w.seen.swap(now);
        if (!changed.empty() || std::chrono::steady_clock::now() >= end)
            return changed;
        // Sleeps for what is left of the time, kept between 1 and 100 ms: with 250 ms left it
        // sleeps 100, with 30 left 30, and with less than one left 1, so that the loop does not
        // spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(
            100, std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()))));
    }
}

// -- The loop ----------------------------------------------------------------

std::string clock_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Splits at newlines, dropping a carriage return at a line's end and then empty lines: "a\r\n\nb"
// gives "a" and "b". A last line without a newline counts too.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
        at = nl + 1;
    }
    return out;
}

// procgfx's standard error as warnings and the error: a warning may follow
// progress text on its line.
void read_messages(const std::string &err, view_build *b)
{
    for (const std::string &line : lines(err)) {
        // 9 is the length of "warning: ", so "50% warning: x" is kept as "x". Any line without it
        // goes to the error text, whether or not the build succeeded.
        const size_t w = line.find("warning: ");
        if (w != std::string::npos)
            b->warnings.push_back(line.substr(w + 9));
        else
            b->error += (b->error.empty() ? "" : "\n") + line;
    }
}

// The build's record, in the file the previews step reads (--build-log).
std::string build_log_text(const view_build &b)
{
    // One "key value" line for each item, which view_parse_build_log reads back. The error text
    // may span lines, so each gets its own key: "a\nb" is written as "error a" and "error b", and
    // the parser joins them with a newline again.
    std::string s = "number " + std::to_string(b.number) + "\nok " + (b.ok ? "1" : "0") + "\ntime " + b.time + "\n";
    for (const std::string &c : b.changed)
        s += "changed " + c + "\n";
    for (const std::string &w : b.warnings)
        s += "warning " + w + "\n";
    for (const std::string &e : lines(b.error))
        s += "error " + e + "\n";
    return s;
}

} // namespace

// Lists and the error text are appended to, so `b` should come in fresh. An unknown key returns
// false at once, with `b` filled as far as the reading got; text without a "number" line is
// refused as well.
bool view_parse_build_log(const std::string &text, view_build *b)
{
    bool numbered = false;
    for (const std::string &line : lines(text)) {
        // Only the first space divides, so a file name with spaces stays whole in the value.
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "number") {
            b->number = std::atoi(value.c_str());
            numbered = true;
        } else if (key == "ok") {
            b->ok = value == "1";
        } else if (key == "time") {
            b->time = value;
        } else if (key == "changed") {
            b->changed.push_back(value);
        } else if (key == "warning") {
            b->warnings.push_back(value);
        } else if (key == "error") {
            b->error += (b->error.empty() ? "" : "\n") + value;
        } else {
            return false;
        }
    }
    return numbered;
}

int view_watch(const view_watch_args &args)
{
    const fs::path tree = path_from_utf8(args.tree);
    const fs::path sources = tree / "dataorig";
    std::error_code ec;
    if (!fs::is_directory(sources, ec))
        view_fail("watch: `%s' has no dataorig folder to watch", args.tree.c_str());
    const fs::path self = view_own_program();
    const fs::path procgfx = find_procgfx(self);
    if (self.empty())
        view_fail("watch: couldn't find gfxview's own program file");
    if (procgfx.empty())
        view_fail("watch: couldn't find procgfx beside gfxview or on PATH");
    // The process id in the name keeps two watches running at once from writing each other's
    // record.
    const fs::path log = fs::temp_directory_path(ec) / ("gfxview-build-" + std::to_string(
#ifdef _WIN32
                                                                              GetCurrentProcessId()
#else
                                                                              getpid()
#endif
                                                                                  ) + ".txt");
    watcher w;
    watch_open(w, sources, args.polling);
    std::printf("watching `%s' (%s); previews in `%s'\n", view_shown(sources).c_str(), w.how.c_str(),
                view_shown(tree / "preview").c_str());
    std::fflush(stdout);
    view_server server;
    if (args.serve)
        server = view_serve_launch(tree / "preview", args.port, false);

    // Still empty for the first build, which runs without waiting for a change.
    std::set<std::string> changed;
    for (int number = 1; args.builds == 0 || number <= args.builds; ++number) {
        if (number > 1) {
            // The first change, then quiet for the settle time.
            while ((changed = watch_changes(w, 1000)).empty()) {
            }
            // Each further change starts the settle time anew. With 200 ms, saves at 0, 150 and
            // 300 ms lead to one build at about 500 ms, which names all the files.
            for (std::set<std::string> more; !(more = watch_changes(w, args.settle_ms)).empty();)
                changed.insert(more.begin(), more.end());
        }
        // Taken after the settling, so the time shown covers procgfx and the previews but not the
        // wait.
        const auto t0 = std::chrono::steady_clock::now();
        view_build b;
        b.number = number;
        // An empty name means that something changed but not what. It has started this build but
        // cannot be listed.
        for (const std::string &c : changed)
            if (!c.empty())
                b.changed.push_back("dataorig/" + c);
        const child_result built = run_child({procgfx}, tree);
        b.ok = built.status == 0;
        b.time = clock_now();
        read_messages(built.err, &b);
        if (!built.failure.empty())
            b.error += (b.error.empty() ? "" : "\n") + ("procgfx: " + built.failure);
        // The previews, with the build's record.
        std::string previews_failed;
        {
            // The previews step runs after a failed build too, with "ok 0" and the errors in the
            // record. The record must be closed before that step reads it, and fclose is part of
            // the test because buffered data may fail to be written only then.
            std::string text = build_log_text(b);
            std::FILE *f = std::fopen(path_generic_utf8(log).c_str(), "wb");
            if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
                previews_failed = "couldn't write `" + view_shown(log) + "'";
            else {
                // Run in the current folder, unlike procgfx, because `tree` may be a path relative
                // to it.
                const child_result shown = run_child({self, "--build-log", log, tree}, fs::current_path(ec));
                if (shown.status != 0) {
                    const std::vector<std::string> l = lines(shown.err);
                    // The last line of the errors is shown if there is one, then the reason the
                    // child did not run to its end, then a plain "failed".
                    previews_failed = !l.empty() ? l.back() : shown.failure.empty() ? "failed" : shown.failure;
                }
            }
            fs::remove(log, ec);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string what = b.changed.empty() ? (number == 1 ? "start" : "changes") : "";
        for (size_t i = 0; i < b.changed.size(); ++i)
            what += (i ? ", " : "") + b.changed[i];
        std::string line = b.time + " build " + std::to_string(number) + " (" + what + "): ";
        char took[32];
        std::snprintf(took, sizeof took, "%.2f s", secs);
        if (b.ok) {
            line += "ok in " + std::string(took) + ", " + std::to_string(b.warnings.size()) + " warning" +
                    (b.warnings.size() == 1 ? "" : "s");
            for (const std::string &x : b.warnings)
                line += "; " + x;
        } else {
            std::string err = b.error;
            // Line breaks become spaces so that each build stays one line of output.
            std::replace(err.begin(), err.end(), '\n', ' ');
            line += "FAILED in " + std::string(took) + ": " + err + "; the last good outputs stay";
        }
        if (!previews_failed.empty())
            line += "; no previews: " + previews_failed;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        // The process id makes names differ between runs of the watch: build 3 of a new run is not
        // taken for build 3 of an earlier one by a page that is still open. The name is sent after
        // a failed build as well.
        if (args.serve)
            view_serve_tell(server, std::to_string(
#ifdef _WIN32
                                        GetCurrentProcessId()
#else
                                        getpid()
#endif
                                            ) + "-" + std::to_string(number));
    }
    // Reached only when a number of builds was asked for; with 0 the loop has no end.
    return 0;
}
