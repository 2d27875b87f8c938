// Work spread over threads, inside the library: the count the caller allowed
// with pic_set_threads, and a parallel loop over a range of items (rows,
// mostly) on a pool of threads started only once a caller has allowed more
// than one. Private to the library.
//
// The loop hands out parts of the range in no fixed order and to no fixed
// thread, so a body must give the same bytes whatever the split: each part
// writes only its own items' results, from inputs no other part writes.
#pragma once

#include <cstddef>
#include <type_traits>

// The threads pic_set_threads allows now: 1 (the default) when none.
int pic_threads();

// body(ctx, first, last) for parts [first, last) that together cover
// [0, n) once, each at least `grain` items long but the last; on the
// calling thread alone when one thread is allowed, when the range is one
// part, from inside another such loop, or while another thread's loop holds
// the pool. Returns once every part is done. Bodies must not throw.
using pic_range_body = void (*)(void *ctx, size_t first, size_t last);
void pic_parallel_for(size_t n, size_t grain, pic_range_body body, void *ctx);

// A team of tasks at once, for work where one feeds the others (a decoder
// and what consumes its rows): k of them, body(ctx, i, i + 1) for i from 0
// to k - 1, task 0 on the calling thread (so that what it keeps per thread,
// a failure's reason, stays the caller's), the others on workers, at least
// one of them beside task 0. Task 0 may wait for what the others have still
// to do, and they for it; a task other than 0 may start late, even after
// task 0 has ended, so those must take work from what is left and end when
// none is. k is at most `most` and the threads free; returns k once all
// have ended, or 0, nothing run, when no second thread is allowed and free.
int pic_run_team(int most, pic_range_body body, void *ctx);

// The same with any callable: f(first, last) for the loop, f(task) for the
// team.
template <class F>
void pic_parallel_for(size_t n, size_t grain, F &&f)
{
    using fn = std::remove_reference_t<F>;
    pic_parallel_for(
        n, grain, [](void *ctx, size_t first, size_t last) { (*static_cast<fn *>(ctx))(first, last); },
        const_cast<void *>(static_cast<const void *>(&f)));
}
template <class F>
int pic_run_team(int most, F &&f)
{
    using fn = std::remove_reference_t<F>;
    return pic_run_team(
        most, [](void *ctx, size_t first, size_t) { (*static_cast<fn *>(ctx))(first); },
        const_cast<void *>(static_cast<const void *>(&f)));
}
