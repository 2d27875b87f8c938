// The library's threads: the count pic_set_threads puts in effect, and the
// parallel loop covering its range once, in parts of at least the grain,
// for any count, nested or not.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pic/picthreads.h"
#include "testutil.h"

TEST(Threads, CountInEffect)
{
    EXPECT_EQ(pic_set_threads(-1), 1); // the default, which starts no thread
    {
        threads_guard g(3);
        EXPECT_EQ(pic_set_threads(-1), 3);
        EXPECT_EQ(pic_threads(), 3);
        EXPECT_EQ(pic_set_threads(100000), 256);
        const int all = pic_set_threads(0);
        EXPECT_GE(all, 1);
        EXPECT_LE(all, 256);
    }
    EXPECT_EQ(pic_threads(), 1);
}

// Every item once, parts no shorter than the grain (but the last), for
// counts of threads below, at and above the parts there are.
TEST(Threads, LoopCoversTheRangeOnce)
{
    for (const int threads : {1, 2, 3, 0, 64}) {
        threads_guard g(threads);
        for (const size_t n : {0, 1, 7, 1000, 4099}) {
            for (const size_t grain : {1, 16, 5000}) {
                std::vector<std::atomic<int>> hits(n);
                std::atomic<bool> short_part{false};
                pic_parallel_for(n, grain, [&](size_t first, size_t last) {
                    if (last - first < grain && last != n)
                        short_part = true;
                    for (size_t i = first; i < last; ++i)
                        ++hits[i];
                });
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(hits[i], 1) << "item " << i << " of " << n << ", grain " << grain << ", " << threads
                                          << " threads";
                EXPECT_FALSE(short_part);
            }
        }
    }
}

// A loop inside a loop's body runs on that body's thread, and loops started
// from several threads at once all finish.
TEST(Threads, NestedAndConcurrentLoops)
{
    threads_guard g(4);
    std::atomic<long> sum{0};
    pic_parallel_for(64, 1, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const std::thread::id outer = std::this_thread::get_id();
            pic_parallel_for(100, 1, [&](size_t a, size_t b) {
                EXPECT_EQ(std::this_thread::get_id(), outer);
                sum += (long)(b - a);
            });
        }
    });
    EXPECT_EQ(sum, 6400);
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                pic_parallel_for(1000, 10, [&](size_t a, size_t b) { total += (long)(b - a); });
        });
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(total, 4 * 50 * 1000);
}

// A loop returns only once every part has ended, also right after the count
// changed and fresh workers started: parts that sleep a little give a worker
// that mistook an old job for a new one time to still be inside a part.
TEST(Threads, LoopEndsAfterItsPartsAcrossCountChanges)
{
    for (int round = 0; round < 400; ++round)
        for (const int threads : {3, 2, 4}) {
            threads_guard g(threads);
            for (int k = 0; k < 3; ++k) {
                std::atomic<int> inside{0}, parts{0};
                pic_parallel_for(48, 1, [&](size_t first, size_t last) {
                    ++inside;
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    parts += (int)(last - first);
                    --inside;
                });
                ASSERT_EQ(inside.load(), 0) << "a part still running, " << threads << " threads, round " << round;
                ASSERT_EQ(parts.load(), 48);
            }
        }
}
