// One object of a type per thread, made on the thread's first use and
// destroyed when the thread ends: the library's per-thread caches (the last
// palette's matcher and true-colour table, the PNG decompressor and its
// gathered stream).
//
// MinGW-w64 destroys a thread_local object only after the storage that holds
// it has been released, so a destructor there runs on freed memory and
// faults as a worker thread ends. On Windows the object lives on the heap
// instead, behind a thread key whose destructor is handed the object itself.
// Elsewhere it is a plain thread_local.
#pragma once

#include <new>

#ifdef _WIN32
#include <pthread.h>
#endif

// This thread's object, or null when it could not be made (out of memory;
// only on Windows, where it is allocated).
template <class T> T *pic_per_thread()
{
#ifndef _WIN32
    thread_local T object;
    return &object;
#else
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void *p) { delete static_cast<T *>(p); });
        return k;
    }();
    void *p = pthread_getspecific(key);
    if (!p) {
        p = new (std::nothrow) T();
        if (p && pthread_setspecific(key, p) != 0) {
            delete static_cast<T *>(p);
            p = nullptr;
        }
    }
    return static_cast<T *>(p);
#endif
}
