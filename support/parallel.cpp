// The programs' threads: the cores count and the team of tasks (parallel.h).
#include "support/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

int par_cores()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return (int)std::max(1u, std::thread::hardware_concurrency());
}

void par_team(int k, const std::function<void(int task)> &work)
{
    std::mutex m;
    std::exception_ptr failed;
    const auto run = [&](int t) {
        try {
            work(t);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            if (!failed)
                failed = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    int started = 1;
    try {
        threads.reserve((size_t)std::max(k - 1, 0));
        for (; started < k; ++started)
            threads.emplace_back(run, started);
    } catch (...) {
        // No more threads to be had: this one takes the tasks left over.
    }
    run(0);
    for (int t = started; t < k; ++t)
        run(t);
    for (std::thread &t : threads)
        t.join();
    if (failed)
        std::rethrow_exception(failed);
}
