// Hooks for the tests and benchmarks of the picture library: which of its
// paths it takes, so that each can be held to the others. Not part of the
// library's contract, and not installed; programs do not call them.
#pragma once

#include "pic.h"

#ifdef __cplusplus
extern "C" {
#endif

// Which implementation every vector path of the library uses (the batch
// searches, the true-colour table, the layout conversions, remapping); for
// tests and benchmarks. PLAIN answers every batch search (the matchers, the
// grid, remapping) by the single search over the whole palette, with the
// portable conversions: the reference, for whole-run comparisons.
enum { PIC_SIMD_AUTO = 0, PIC_SIMD_PORTABLE = 1, PIC_SIMD_AVX2 = 2, PIC_SIMD_PLAIN = 3 };
// Force one (AUTO chooses by the processor). Returns the one now in use; a
// request for AVX2 on a processor without it gives PORTABLE.
int pic_simd_select(int which);
// Whether PNG images are decoded by the library's own path (the image
// inflated in one call by libdeflate, then unfiltered by the library) where
// it takes the file (1, the default) or always by libspng row by row (0),
// the reference: the pixels are the same. Returns 1 when the library's own
// path is now in use (never in a build without libdeflate).
int pic_png_select_direct(int on);

#ifdef __cplusplus
} // extern "C"
#endif
