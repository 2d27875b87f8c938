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

// Two tasks at once, for work where one feeds the other (a decoder and what
// consumes its rows): body(ctx, 0, 1) on the calling thread (so that what it
// keeps per thread, a failure's reason, stays the caller's) and body(ctx, 1,
// 2) on a worker; each may wait for what the other has still to do (the
// second may also run on the calling thread once the first has ended).
// Returns when both have ended; false, nothing run, unless a second thread
// is allowed and free.
bool pic_run_pair(pic_range_body body, void *ctx);

// The same with any callable: f(first, last) for the loop, f(task) for the
// pair.
template <class F>
void pic_parallel_for(size_t n, size_t grain, F &&f)
{
    using fn = std::remove_reference_t<F>;
    pic_parallel_for(
        n, grain, [](void *ctx, size_t first, size_t last) { (*static_cast<fn *>(ctx))(first, last); },
        const_cast<void *>(static_cast<const void *>(&f)));
}
template <class F>
bool pic_run_pair(F &&f)
{
    using fn = std::remove_reference_t<F>;
    return pic_run_pair([](void *ctx, size_t first, size_t) { (*static_cast<fn *>(ctx))(first); },
                        const_cast<void *>(static_cast<const void *>(&f)));
}
