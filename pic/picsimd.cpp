// The choice between the portable, the AVX2 and the plain paths, for every
// module.
#include "pic.h"
#include "picsimd.h"
#include "pichooks.h"

#include <atomic>

namespace {

// The path in use; set on first use, or by pic_simd_select.
std::atomic<int> g_path{PIC_SIMD_AUTO};

bool cpu_has_avx2()
{
#if PIC_HAVE_X86
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

int resolve(int which)
{
    if (which == PIC_SIMD_PORTABLE || which == PIC_SIMD_PLAIN)
        return which;
    return cpu_has_avx2() ? PIC_SIMD_AVX2 : PIC_SIMD_PORTABLE;
}

} // namespace

int pic_simd_path()
{
    int path = g_path.load(std::memory_order_relaxed);
    if (path == PIC_SIMD_AUTO) {
        path = resolve(PIC_SIMD_AUTO);
        g_path.store(path, std::memory_order_relaxed);
    }
    return path;
}

bool pic_use_avx2()
{
    return pic_simd_path() == PIC_SIMD_AVX2;
}

int pic_simd_select(int which)
{
    const int path = resolve(which);
    g_path.store(path, std::memory_order_relaxed);
    return path;
}

