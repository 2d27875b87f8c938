#include "testutil.h"

#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

temp_dir::temp_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "procgfx-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

iffw_bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return iffw_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &p, const iffw_bytes &data)
{
    if (!iffw_save(p.string(), data))
        throw std::runtime_error("cannot write " + p.string());
}

void write_text(const fs::path &p, const std::string &text)
{
    write_file(p, iffw_bytes(text.begin(), text.end()));
}

namespace {

std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

} // namespace

run_result run_program(const std::vector<std::string> &argv, const fs::path &cwd, long fsize_limit,
                       const std::string &as_user)
{
    FILE *out = std::tmpfile(), *err = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (!as_user.empty()) {
            const passwd *pw = getpwnam(as_user.c_str());
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(127);
        }
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        if (fsize_limit > 0) {
            // Ignored SIGXFSZ stays ignored across exec: writes fail with EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {(rlim_t)fsize_limit, (rlim_t)fsize_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<std::string> words;
#ifdef TEST_EMULATOR
        // A program built here is the target's: run it through the emulator.
        if (argv[0].rfind(TEST_BUILD_DIR, 0) == 0) {
            std::string e = TEST_EMULATOR;
            for (size_t pos = 0, next; pos <= e.size(); pos = next + 1) {
                next = e.find('\x1f', pos);
                if (next == std::string::npos)
                    next = e.size();
                words.push_back(e.substr(pos, next - pos));
            }
        }
#endif
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char *> args;
        for (const std::string &a : words)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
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

stream_ptr temp_stream(const iffw_bytes &data)
{
    stream_ptr f(std::tmpfile());
    if (!f)
        throw std::runtime_error("tmpfile failed");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        throw std::runtime_error("cannot write a temporary stream");
    std::rewind(f.get());
    return f;
}

int32_t tab_field(const iffw_bytes &tab, int slot, int f)
{
    const size_t at = (size_t)(36 * slot + 4 * f);
    if (at + 4 > tab.size())
        throw std::out_of_range("tmaps.tab field past the end");
    const uint8_t *p = tab.data() + at;
    return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}

pic_ptr read_picture(const iffw_bytes &data, int type, int flags)
{
    return pic_ptr(pic_read(temp_stream(data).get(), type, flags));
}

iffw_image random_image(int w, int h, int colors, unsigned seed)
{
    std::mt19937 rng(seed);
    iffw_image img;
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
    r &= 255, g &= 255, b &= 255;
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < count; ++i) {
        const long dr = pal[3 * i] - r, dg = pal[3 * i + 1] - g, db = pal[3 * i + 2] - b;
        const long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}
