/*
 * Gives the tests scratch files, child processes and independently computed answers to compare the
 * library with. Setup that cannot be done throws, while the picture, map and PNM helpers record a
 * failed expectation and still return a value, so their callers must cope with a null or short
 * result. Running a program goes through files, not pipes: the child writes its two streams there,
 * the parent waits for its end, then reads them back. The Windows and POSIX halves each define
 * run_program with the same signature, and the Windows half can hand over to a host shell under
 * Wine.
 */
#include "testutil.h"

#include "pic/picreason.h"
#include "records.h"
#include "support/pathname.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <jpeglib.h>

temp_dir::temp_dir()
{
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if it was not there.
    std::random_device rd;
    // create_directory returns false for a directory that is already there, so a name another test
    // holds is passed over and a new number drawn. Other errors throw from the call itself.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = fs::temp_directory_path() / ("procgfx-test-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
#else
    // mkdtemp overwrites the six X's in place, so the template must be a modifiable string; the
    // finished name is read back from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "procgfx-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
#endif
}

temp_dir::~temp_dir()
{
    // The error_code overload does not report failures by throwing; an exception leaving a
    // destructor would end the whole test run. What cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(path, ec);
}

picwrite_bytes read_file(const fs::path &p)
{
    // A file that cannot be opened gives an empty result, the same as an empty file, so a test
    // that cares must check for existence itself.
    std::ifstream in(p, std::ios::binary);
    return picwrite_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &p, const picwrite_bytes &data)
{
    if (!picwrite_save(p.string(), data))
        throw std::runtime_error("cannot write " + p.string());
}

void write_text(const fs::path &p, const std::string &text)
{
    // Copies by length, not up to a zero byte, so UTF-16 text with its many zero bytes arrives
    // whole.
    write_file(p, picwrite_bytes(text.begin(), text.end()));
}

#ifdef _WIN32

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// UTF-8 text as UTF-16, as it stands (path_from_utf8 would take a verbatim
// path's prefix off).
std::wstring wide(const std::string &s)
{
    // UTF-16 never needs more units than UTF-8 has bytes (a four-byte character becomes two
    // units), so the first size is an upper bound. The second resize cuts the string to the units
    // written.
    std::wstring w(s.size(), L'\0');
    w.resize((size_t)MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), (int)w.size()));
    return w;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring &a)
{
    std::wstring q = L"\"";
    // Counts the backslashes seen but not yet written: what they must become depends on the
    // character after the run.
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // the run is written as it was.
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q.push_back(c);
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

#ifdef PROCGFX_TESTS_EMULATED
// Under Wine a host program named by its POSIX path (/bin/sh, and netpbm
// through it) starts as a Unix process, which Wine neither waits for nor
// reports the status of. It runs instead inside a shell that leaves its
// output and status in files of a scratch directory; the status file comes
// last, by a rename, and ends the wait.
std::string unix_name(const fs::path &p)
{
    using to_unix = char *(CDECL *)(const wchar_t *);
    // Looked up at run time and kept for later calls. When kernel32 does not export it, the name
    // comes back empty, which run_host_program turns into status 127.
    static const auto get =
        (to_unix)(void *)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
    char *u = get ? get(fs::absolute(p).c_str()) : nullptr;
    const std::string name = u ? u : "";
    HeapFree(GetProcessHeap(), 0, u);
    return name;
}

run_result run_host_program(const std::vector<std::string> &argv, const fs::path &cwd)
{
    run_result r;
    temp_dir io;
    const std::string dir = unix_name(io.path), where = unix_name(cwd);
    if (dir.empty() || where.empty()) {
        r.status = 127;
        return r;
    }
    // The words after the script are the shell's parameters: "sh" is $0, the working directory $1
    // and the scratch directory $2. After the shift "$@" is exactly argv, so arguments with blanks
    // or quotes are never parsed as script text.
    std::vector<std::string> words = {"Z:/bin/sh", "-c",
                                      "cd \"$1\" || exit; io=$2; shift 2; \"$@\" > \"$io/out\" 2> \"$io/err\"; "
                                      "echo $? > \"$io/st\"; mv \"$io/st\" \"$io/status\"",
                                      "sh", where, dir};
    words.insert(words.end(), argv.begin(), argv.end());
    std::wstring line;
    for (const std::string &a : words)
        line += (line.empty() ? L"" : L" ") + quoted(wide(a));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, hence the mutable buffer. No handles are
    // inherited, since the shell itself redirects the output into the scratch files.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        r.status = 127;
        return r;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Polls every 5 ms and gives up once the counted sleeps pass 120000 ms. The program has ended
    // before its status is written, so out and err are ready to read when the status file appears.
    for (int waited = 0; !fs::exists(io / "status"); waited += 5) {
        if (waited > 120000)
            throw std::runtime_error("no status from " + argv[0]);
        Sleep(5);
    }
    r.status = std::atoi(slurp(io / "status").c_str());
    r.out = slurp(io / "out");
    r.err = slurp(io / "err");
    return r;
}
#endif

} // namespace

run_result run_program(const std::vector<std::string> &argv, const fs::path &cwd, long fsize_limit,
                       const std::string &as_user, const std::vector<std::string> &env)
{
    run_result r;
    // The result goes back with its initial status of -1 and no output.
    if (fsize_limit > 0 || !as_user.empty() || !env.empty())
        return r; // not on Windows; callers skip first
#ifdef PROCGFX_TESTS_EMULATED
    if (!argv.empty() && argv[0].starts_with('/'))
        return run_host_program(argv, cwd);
#endif
    temp_dir io;
    const fs::path out = io / "out", err = io / "err";
    // The TRUE makes both file handles inheritable; the child gets them only because
    // CreateProcessW below is also told to inherit.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hout = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE herr = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring line;
    for (const std::string &a : argv)
        line += (line.empty() ? L"" : L" ") + quoted(wide(a));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hout;
    si.hStdError = herr;
    PROCESS_INFORMATION pi = {};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.wstring().c_str(), &si, &pi);
    // Read before the handles are closed, because a later system call may replace the thread's
    // last error.
    const DWORD start_error = started ? 0 : GetLastError();
    CloseHandle(hout);
    CloseHandle(herr);
    if (!started) {
        r.status = 127;
        r.err = "CreateProcess failed with error " + std::to_string(start_error) + "\n";
        return r;
    }
    // Output lies in files, so the child cannot block on a full pipe while the parent waits here.
    // The files are read only after this returns.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    r.status = (int)code;
    // Console text ends its lines with CR LF there; the tests read LF.
    auto lf = [](std::string t) {
        std::string u;
        // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc", so a lone CR still
        // shows in a comparison.
        for (size_t i = 0; i < t.size(); ++i)
            if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n'))
                u.push_back(t[i]);
        return u;
    };
    r.out = lf(slurp(out));
    r.err = lf(slurp(err));
    return r;
}

#else

namespace {

std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    // The child wrote through a duplicate of this descriptor, and duplicates share one file
    // offset. It stands at the end of the output by now, so reading needs it set back.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

} // namespace

// The child sets itself up between fork and exec, and a failed user switch, chdir or exec ends it
// with status 127. The order matters: streams first, then the user, directory, environment and
// size limit.
run_result run_program(const std::vector<std::string> &argv, const fs::path &cwd, long fsize_limit,
                       const std::string &as_user, const std::vector<std::string> &env)
{
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (!as_user.empty()) {
            const passwd *pw = getpwnam(as_user.c_str());
            // Groups and group id go first, because after setuid the process no longer has the
            // right to change them.
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(127);
            // A program out of the user's reach (a checkout under a mode-0700
            // directory such as /root) is not started, on every target: under
            // a user-mode emulator exec would succeed and the emulator then
            // fail to read it.
            if (argv[0].find('/') != std::string::npos && access(argv[0].c_str(), R_OK | X_OK) != 0)
                _exit(127);
        }
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        // putenv keeps the pointer instead of copying, which holds here because env outlives the
        // exec. Being set before execvp, a PATH given in env also steers the search for the
        // program.
        for (const std::string &setting : env)
            putenv(const_cast<char *>(setting.c_str()));
        if (fsize_limit > 0) {
            // Ignored SIGXFSZ stays ignored across exec: writes fail with EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are equal, so an unprivileged program cannot raise its own. The
            // captured output goes to regular files and counts against the cap too.
            struct rlimit rl = {(rlim_t)fsize_limit, (rlim_t)fsize_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<std::string> words;
#ifdef TEST_EMULATOR
        // A program built here is the target's: run it through the emulator.
        if (argv[0].rfind(TEST_BUILD_DIR, 0) == 0) {
            std::string e = TEST_EMULATOR;
            // The emulator's command is split at the 0x1F character, not at blanks, so an option
            // or path may contain blanks. The last word ends at the string's end, and next + 1
            // then passes the loop's bound.
            for (size_t pos = 0, next; pos <= e.size(); pos = next + 1) {
                next = e.find('\x1f', pos);
                if (next == std::string::npos)
                    next = e.size();
                words.push_back(e.substr(pos, next - pos));
            }
        }
#endif
        words.insert(words.end(), argv.begin(), argv.end());
        // These pointers point into the strings of words, so words must be complete before the
        // first one is taken. execvp needs the null at the end.
        std::vector<char *> args;
        for (const std::string &a : words)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit skips the exit handlers and the flushing of stdio
        // buffers that the child copied from the test process.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp_fd(fileno(out));
    r.err = slurp_fd(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return r;
}

#endif

namespace {

// A fresh temporary file, removed when closed. Windows' tmpfile names its
// files in a sequence that tests running side by side collide in.
std::FILE *fresh_temporary_file()
{
#ifdef _WIN32
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = fs::temp_directory_path() / ("procgfx-stream-" + std::to_string(rd()));
        // _O_EXCL makes the call fail if the name exists, so two tests cannot share a file, and
        // _O_TEMPORARY deletes it when its last descriptor closes.
        const int fd = _wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0)
            return _fdopen(fd, "w+b");
    }
    return nullptr;
#else
    return std::tmpfile();
#endif
}

} // namespace

stream_ptr temp_stream(const picwrite_bytes &data)
{
    stream_ptr f(fresh_temporary_file());
    if (!f)
        throw std::runtime_error("tmpfile failed");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        throw std::runtime_error("cannot write a temporary stream");
    // An update stream needs a positioning call between writing and reading; this also puts the
    // reader at the first byte.
    std::rewind(f.get());
    return f;
}

int32_t tab_field(const picwrite_bytes &tab, int slot, int f)
{
    // A record is 36 bytes, nine little-endian fields of 4: slot 2, field 3 starts at 72 + 12 =
    // 84.
    const size_t at = (size_t)(36 * slot + 4 * f);
    if (at + 4 > tab.size())
        throw std::out_of_range("tmaps.tab field past the end");
    const uint8_t *p = tab.data() + at;
    // The top byte is widened to unsigned before its shift, which keeps it out of an int's sign
    // bit. Four bytes of FF give -1.
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

pic_ptr read_picture(const picwrite_bytes &data, int type, int flags)
{
    // Reads the picture twice, from a stream and from memory, and expects both to agree. The
    // stream closes at the end of this statement. The caller gets the first result, null on
    // failure.
    pic_ptr pic(pic_read(temp_stream(data).get(), type, flags));
    // Every failure says why; a success leaves no reason behind.
    const int error = pic_last_error();
    // Kept as a string of its own because the second read may set a new reason, and the first one
    // is put back at the end.
    const std::string reason = pic_last_reason();
    EXPECT_EQ(!pic, error != PIC_ERR_NONE) << reason;
    EXPECT_EQ(!pic, !reason.empty()) << reason;
    // pic_open reads regular files whole and parses them in place: that path
    // must give the same record, or the same failure for the same reason.
    pic_ptr whole(pic_read_memory(data.data(), data.size(), type, flags));
    EXPECT_TRUE(same_record(pic.get(), whole.get())) << "the stream and the whole-file reads disagree";
    if (!pic && !whole) {
        EXPECT_EQ(reason, pic_last_reason());
        EXPECT_EQ(error, pic_last_error());
    }
    // Left as the stream read left it, for the caller to check.
    if (!pic)
        pic_fail(error, "%s", reason.c_str());
    else
        pic_reason_clear();
    return pic;
}

picwrite_image random_image(int w, int h, int colors, unsigned seed)
{
    // One generator serves pixels first and palette second, so equal arguments give equal
    // pictures, and swapping the two loops would change them all. colors must not be 0, as it is
    // the modulus.
    std::mt19937 rng(seed);
    picwrite_image img;
    img.w = w;
    img.h = h;
    for (int i = 0; i < w * h; ++i)
        img.pixels.push_back((uint8_t)(rng() % (unsigned)colors));
    for (int i = 0; i < 3 * colors; ++i)
        img.palette.push_back((uint8_t)rng());
    return img;
}

int brute_nearest(int r, int g, int b, const uint8_t *pal, int count)
{
    // Only the low 8 bits of each component count: 256 searches as 0 and -1 as 255.
    r &= 255, g &= 255, b &= 255;
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < count; ++i) {
        const long dr = pal[3 * i] - r, dg = pal[3 * i + 1] - g, db = pal[3 * i + 2] - b;
        const long d = dr * dr + dg * dg + db * db;
        // Strictly less, so of equally near entries the lowest index wins: 15 between greys 10 and
        // 20 picks whichever comes first. The -1 stands for no entry yet, and a count of 0 returns
        // 0.
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

std::string find_program(const char *name)
{
#if defined(_WIN32) && defined(PROCGFX_TESTS_EMULATED)
    // Under Wine, the host's program: run_program starts POSIX paths there.
    for (const std::string dir : {"/usr/bin", "/bin"})
        if (fs::exists("Z:" + dir + "/" + name))
            return dir + "/" + name;
    return {};
#endif
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // The error_code forms turn a missing or unreadable directory into "not here", so the search
    // goes on to the next one. Only the owner's execute bit is looked at.
    while (std::getline(dirs, dir, ':'))
        if (std::error_code ec; fs::is_regular_file(fs::path(dir) / name, ec) &&
                                (fs::status(fs::path(dir) / name, ec).permissions() & fs::perms::owner_exec) !=
                                    fs::perms::none)
            return (fs::path(dir) / name).string();
    return {};
}

picwrite_bytes ppm_bytes(const ppm_image &p)
{
    const std::string head = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
    picwrite_bytes out(head.begin(), head.end());
    picwrite_append(out, p.rgb);
    return out;
}

pnm_image read_pnm(const std::string &s)
{
    pnm_image p;
    p.channels = s.compare(0, 2, "P6") == 0 ? 3 : 1;
    const bool bitmap = s.compare(0, 2, "P4") == 0; // 1 bit a pixel, 1 = black
    EXPECT_TRUE(bitmap || s.compare(0, 2, "P6") == 0 || s.compare(0, 2, "P5") == 0) << s.substr(0, 2);
    size_t pos = 2;
    p.maxval = 1;
    int *fields[3] = {&p.w, &p.h, &p.maxval};
    // P4 has no maxval in its header, so only width and height are read for it and the 1 set above
    // stays.
    for (int *f : bitmap ? std::vector<int *>(fields, fields + 2) : std::vector<int *>(fields, fields + 3)) {
        while (pos < s.size() && (std::isspace((unsigned char)s[pos]) || s[pos] == '#')) {
            if (s[pos] == '#')
                pos = s.find('\n', pos);
            ++pos;
        }
        *f = std::atoi(s.c_str() + pos);
        while (pos < s.size() && std::isdigit((unsigned char)s[pos]))
            ++pos;
    }
    // Exactly one blank separates header and samples. Skipping more would eat sample bytes that
    // happen to have a blank's value.
    ++pos;
    if (bitmap) {
        // Each P4 row is padded to whole bytes, leftmost pixel in the top bit: at width 10 a row
        // takes 2 bytes, and pixel 9 is bit 6 of the second.
        const size_t row = ((size_t)p.w + 7) / 8;
        EXPECT_EQ(s.size() - pos, row * p.h);
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x)
                p.samples.push_back(((uint8_t)s[pos + y * row + x / 8] >> (7 - x % 8) & 1) ? 0 : 1);
        return p;
    }
    const size_t bytes = p.maxval > 255 ? 2 : 1, n = (size_t)p.w * p.h * p.channels;
    EXPECT_EQ(s.size() - pos, n * bytes);
    // Stops at the end of short data, so samples may hold fewer than n values; parse_pnm checks
    // for that before using them.
    for (size_t i = 0; i < n && pos + bytes <= s.size(); ++i, pos += bytes)
        p.samples.push_back(bytes == 2 ? (uint8_t)s[pos] << 8 | (uint8_t)s[pos + 1] : (uint8_t)s[pos]);
    return p;
}

ppm_image parse_pnm(const std::string &s)
{
    ppm_image p;
    const bool grey = s.compare(0, 2, "P5") == 0;
    EXPECT_TRUE(grey || s.compare(0, 2, "P6") == 0) << "not a binary PPM or PGM";
    if (!grey && s.compare(0, 2, "P6") != 0)
        return p;
    const pnm_image raw = read_pnm(s);
    EXPECT_TRUE(raw.maxval >= 1 && raw.maxval <= 255) << "maxval " << raw.maxval;
    if (raw.maxval < 1 || raw.maxval > 255 || raw.samples.size() != (size_t)raw.w * raw.h * raw.channels)
        return p;
    p.w = raw.w;
    p.h = raw.h;
    // A grey sample is written three times, to make red, green and blue. With maxval 4 a sample of
    // 3 becomes 765 / 4 = 191.
    for (int v : raw.samples)
        p.rgb.insert(p.rgb.end(), grey ? 3 : 1, (uint8_t)(v * 255 / raw.maxval));
    return p;
}


picwrite_bytes jpeg_file(int w, int h)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    // libjpeg allocates this buffer and may move it as it grows, so out and out_size are good to
    // read only after jpeg_finish_compress. It comes from malloc, hence the free below.
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that must be set before this call.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row((size_t)w * 3);
    while (c.next_scanline < c.image_height) {
        // The sum wraps at 256: byte 60 of row 2 is 300 + 18 = 318, stored as 62.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = (uint8_t)(i * 5 + c.next_scanline * 9);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    picwrite_bytes b(out, out + out_size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return b;
}

pic_map_ptr test_map(const pic_rgb_t *palette, int count, const pic_map_options *opt)
{
    pic_map_options o;
    pic_map_defaults(&o);
    pic_map_ptr m(pic_map_new(palette, count, opt ? opt : &o));
    // An expectation, not an assertion, since the function returns a value: the test is marked
    // failed but goes on with a null map.
    EXPECT_NE(m, nullptr) << pic_last_reason();
    return m;
}
