// System calls retried when a signal interrupts them (EINTR), for every
// call that can be interrupted: an interrupted call is no failure of the
// file it was given.
#pragma once

#include <cerrno>

// Calls `call` until it returns anything but -1 with errno EINTR, and gives
// that result. Not for close(), which on an EINTR has closed the descriptor.
template <class F> auto eintr_retry(F call)
{
    for (;;) {
        const auto r = call();
        if (!(r == -1 && errno == EINTR))
            return r;
    }
}

// The same for calls that return their error instead of setting errno
// (posix_fallocate).
template <class F> int eintr_retry_status(F call)
{
    for (;;) {
        const int r = call();
        if (r != EINTR)
            return r;
    }
}
