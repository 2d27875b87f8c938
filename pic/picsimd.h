// Which paths the library may take: the x86 test, made once for every module,
// and the choice between the portable, the AVX2 and the plain paths, made in
// one place (picsimd.cpp) for all of them. Private to the library.
//
// The rule for every module's vector kernels: each AVX2 kernel lives in a
// file of its own, <module>_avx2.cpp beside the module's portable code
// (picmatch_avx2.cpp, picproc_avx2.cpp, picrgbtable_avx2.cpp), compiled
// under PIC_HAVE_X86 with __attribute__((target("avx2"))) and declared in the
// module's private header; the module calls a kernel only while
// pic_use_avx2() holds, the choice made here for all of them, and its
// portable path always exists and gives the same bytes.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "pichooks.h"
#define PIC_HAVE_X86 1
#else
#define PIC_HAVE_X86 0
#endif

// The path in use, as pic_simd_select last resolved it: PIC_SIMD_PORTABLE,
// PIC_SIMD_AVX2 or PIC_SIMD_PLAIN (never AUTO).
int pic_simd_path();
// Whether the AVX2 paths are in use: the processor has AVX2 and
// pic_simd_select has asked for no other path.
bool pic_use_avx2();
