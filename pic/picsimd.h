// Which vector paths the library may take: the x86 test, made once for every
// module, and the choice between the portable and the AVX2 paths, made in one
// place (picsimd.cpp) for all of them. Private to the library.
//
// A module with AVX2 kernels includes this header, compiles them under
// PIC_HAVE_X86 with __attribute__((target("avx2"))), and calls them only
// while pic_use_avx2() holds; its portable path always exists and gives the
// same results.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PIC_HAVE_X86 1
#else
#define PIC_HAVE_X86 0
#endif

// Whether the AVX2 paths are in use: the processor has AVX2 and
// pic_match_select has not asked for the portable paths.
bool pic_use_avx2();
