// The library's threads: pic_set_threads and the pool behind
// pic_parallel_for.
//
// The pool holds pic_threads() - 1 workers, started by the first loop after
// the caller allowed more than one thread, and joined when the count changes.
// A loop cuts its range into parts (a few per thread, so that a slow thread
// does not hold the others up), publishes them as one job, and takes parts
// itself beside the workers, each taking the next part from one counter
// until none is left. One job runs at a time: a loop that finds the pool
// taken (another thread's loop, or its own, nested) runs alone instead.
//
// The pool lives as long as the process: it is never destroyed, so that no
// static destructor has to join threads while the process ends (on Windows
// its workers are ended at exit; see end_workers_at_exit).
#include "pic.h"
#include "picthreads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// More threads than this are never started, whatever is asked.
constexpr int kMaxThreads = 256;
// Parts per thread of one loop.
constexpr size_t kPartsPerThread = 4;

// The processors this process may run on (its affinity on Linux, so that a
// run held to two cores uses two), at least 1.
int machine_threads()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : (int)std::min<unsigned>(n, kMaxThreads);
}

// One loop's work: parts of `part` items over [0, n), each taken once from
// `next`. It lives on the stack of the thread that runs the loop, which
// returns only once no worker is inside it any more.
struct job {
    pic_range_body body;
    void *ctx;
    size_t n, part, parts;
    std::atomic<size_t> next;
    int inside = 0; // workers that joined it and have not left; guarded by pool::m

    bool open() const { return next.load(std::memory_order_relaxed) < parts; }
    void work()
    {
        for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < parts;)
            body(ctx, p * part, std::min(n, (p + 1) * part));
    }
};

struct pool {
    std::mutex busy;     // held by the loop that owns the pool, and while the count changes
    std::mutex m;        // guards what follows
    std::condition_variable wake, done;
    std::vector<std::thread> workers;
    std::atomic<int> threads{1}; // the count in effect, changed while busy is held
    bool stop = false;
    job *current = nullptr; // the job being published, while it has parts left to take

    // A worker joins the current job while it has parts left, counted in
    // the job's `inside` under the lock, so that the loop that owns the job
    // cannot return while the worker may still touch it. Whether a worker
    // has work is decided by the job itself, never by what the worker saw
    // before, so a worker started at any moment takes part only in a job
    // that is there.
    void worker()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            wake.wait(lock, [&] { return stop || (current && current->open()); });
            if (stop)
                return;
            job *j = current;
            ++j->inside;
            lock.unlock();
            in_loop() = true;
            j->work();
            in_loop() = false;
            lock.lock();
            if (--j->inside == 0)
                done.notify_all();
        }
    }

    // Join the workers (busy held by the caller, so no job is running).
    void join()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        wake.notify_all();
        for (std::thread &t : workers)
            t.join();
        workers.clear();
        stop = false;
    }

    static bool &in_loop()
    {
        thread_local bool inside = false;
        return inside;
    }
};

pool &the_pool()
{
    static pool *p = new pool; // never destroyed (see the top of the file)
    return *p;
}

#ifdef _WIN32
// Windows ends a process by killing its other threads wherever they are,
// with whatever locks they hold, before the runtime's own teardown, which
// may then wait on one of those locks. The workers are therefore ended at
// exit, while the process can still wait for them; a pool that another
// thread is using at that moment is left as it is.
void end_workers_at_exit()
{
    pool &p = the_pool();
    std::unique_lock<std::mutex> hold(p.busy, std::try_to_lock);
    if (hold.owns_lock())
        p.join();
}
#endif

} // namespace

int pic_set_threads(int n)
{
    pool &p = the_pool();
    std::lock_guard<std::mutex> hold(p.busy);
    if (n < 0)
        return p.threads.load();
    const int want = n == 0 ? machine_threads() : std::min(n, kMaxThreads);
    if (want != p.threads.load()) {
        p.join();
        p.threads = want;
    }
    return want;
}

int pic_threads()
{
    return the_pool().threads.load(std::memory_order_relaxed);
}

namespace {

// Runs parts of `part` items over [0, n) on the calling thread and the
// workers (busy held by the caller; the workers started); with
// `first_here`, the first part on the calling thread. Returns once every
// part has ended and no worker is inside the job.
void run_job(pool &p, size_t n, size_t part, pic_range_body body, void *ctx, bool first_here = false)
{
    job j{body, ctx, n, part, (n + part - 1) / part, {first_here ? size_t{1} : size_t{0}}};
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.current = &j;
    }
    p.wake.notify_all();
    pool::in_loop() = true;
    if (first_here)
        body(ctx, 0, std::min(n, part));
    j.work();
    pool::in_loop() = false;
    // Every part is taken; those workers took are done once they have left.
    std::unique_lock<std::mutex> lock(p.m);
    p.current = nullptr;
    p.done.wait(lock, [&] { return j.inside == 0; });
}

// The pool for a job of this thread, held through `hold`: its count of
// threads, its workers started (as many as could be); 1 when the pool is
// another thread's or this thread is inside a job already.
int take_pool(pool &p, std::unique_lock<std::mutex> &hold)
{
    // Nested in a loop this thread runs, the pool is this thread's already.
    if (!pool::in_loop())
        hold = std::unique_lock<std::mutex>(p.busy, std::try_to_lock);
    if (!hold.owns_lock())
        return 1;
    const int threads = p.threads.load();
#ifdef _WIN32
    static const bool ended_at_exit = std::atexit(end_workers_at_exit) == 0;
    (void)ended_at_exit;
#endif
    try {
        while ((int)p.workers.size() < threads - 1)
            p.workers.emplace_back(&pool::worker, &p);
    } catch (...) { // no more threads could be started: those there are do the work
    }
    return threads;
}

} // namespace

void pic_parallel_for(size_t n, size_t grain, pic_range_body body, void *ctx)
{
    if (n == 0)
        return;
    grain = std::max<size_t>(grain, 1);
    if (n <= grain || pic_threads() <= 1) {
        body(ctx, 0, n);
        return;
    }
    pool &p = the_pool();
    std::unique_lock<std::mutex> hold;
    const int threads = take_pool(p, hold);
    const size_t most = (n + grain - 1) / grain; // parts of at least grain items
    const size_t parts = std::min(most, (size_t)threads * kPartsPerThread);
    if (threads <= 1 || parts <= 1 || p.workers.empty()) {
        body(ctx, 0, n);
        return;
    }
    const size_t part = (n + parts - 1) / parts;
    run_job(p, n, part, body, ctx);
}

int pic_run_team(int most, pic_range_body body, void *ctx)
{
    if (most < 2 || pic_threads() <= 1)
        return 0;
    pool &p = the_pool();
    std::unique_lock<std::mutex> hold;
    const int threads = take_pool(p, hold);
    if (threads <= 1 || p.workers.empty())
        return 0;
    const int k = std::min(most, (int)p.workers.size() + 1);
    run_job(p, (size_t)k, 1, body, ctx, true);
    return k;
}
