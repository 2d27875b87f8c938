// Which paths the library may take: the x86 test, made once for every module,
// and the choice between the portable, the AVX2 and the plain paths, made in
// one place (picsimd.cpp) for all of them. Private to the library.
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

// The path in use, as pic_match_select last resolved it: PIC_MATCH_PORTABLE,
// PIC_MATCH_AVX2 or PIC_MATCH_PLAIN (never AUTO).
int pic_match_path();
// Whether the AVX2 paths are in use: the processor has AVX2 and
// pic_match_select has asked for no other path.
bool pic_use_avx2();
