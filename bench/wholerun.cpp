// wholerun RUNS DIR A [ARG...] -- B [ARG...]: times two commands as whole
// processes, run in turn (A B A B ...) in DIR with their output discarded,
// and prints each one's median, minimum and maximum wall time and the median
// of the pairwise ratios A / B, and each one's peak resident memory (the
// largest over its runs). Pairing keeps the ratio meaningful when the
// machine's speed drifts during the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The run's wall time in milliseconds; its peak resident memory in KiB goes
// into *peak when larger.
double run_ms(const std::vector<char *> &argv, const char *dir, long *peak)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    *peak = std::max(*peak, (long)usage.ru_maxrss);
    const auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "wholerun: %s failed\n", argv[0]);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char *name, const std::vector<double> &t, long peak)
{
    std::printf("%-8s median %7.2f ms   min %7.2f   max %7.2f   peak %7.1f MiB\n", name, median(t),
                *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), (double)peak / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    const int runs = std::atoi(argv[1]);
    const char *dir = argv[2];
    std::vector<char *> a, b;
    std::vector<char *> *cur = &a;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && cur == &a)
            cur = &b;
        else
            cur->push_back(argv[i]);
    }
    if (a.empty() || b.empty() || runs < 1)
        return 2;
    a.push_back(nullptr);
    b.push_back(nullptr);
    long peak_a = 0, peak_b = 0;
    run_ms(a, dir, &peak_a); // warm the caches for both
    run_ms(b, dir, &peak_b);
    std::vector<double> ta, tb, ratio;
    for (int i = 0; i < runs; ++i) {
        ta.push_back(run_ms(a, dir, &peak_a));
        tb.push_back(run_ms(b, dir, &peak_b));
        ratio.push_back(ta.back() / tb.back());
    }
    report("A", ta, peak_a);
    report("B", tb, peak_b);
    std::printf("A / B    median %7.2f      min %7.2f   max %7.2f   (%d pairs)\n", median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()), runs);
    return 0;
}
