// Fuzz target: both loading entry points on any bytes, pic_read for every
// requested layout and pic_read_any, with both flag values, then every
// conversion and the remap on what loads. Each entry point reads the bytes
// twice, as a stream and as a whole file in memory (the way pic_open reads
// regular files), and both must give the same record. Under
// AddressSanitizer every block allocated while loading is held to the
// readers' bound: 64 times the file plus 1 MiB for IFF and TGA (512 times
// through pic_read_any, whose chunky pixels come 8 from a planar byte, and
// for its BMP, PCX, GIF and JPEG, libjpeg's own blocks included, and for
// WebP besides, libwebp's row caches of up to 160 bytes a column), 8
// times 1032 times the file plus a row for PNG (the packed rows may inflate
// to 1032 times the file, and 1-bit pixels unpack 8 from a byte), three times
// that when 24-bit was asked for.
//
// Every failure has a reason that names what is wrong (none of the
// guards' texts for a reader that gave none).
//
// Last, the same bytes straight to a palette's nearest entries must equal
// pic_read_any_memory's picture widened to 24-bit and remapped.
//
// Input: byte 0 picks the layout (0 to 5, 5 being out of range), byte 1 bits 0-1
// the flags (PIC_NO_PALETTE, PIC_KEEP_ALPHA); the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pic/pic.h"
#include "tests/records.h"

#ifdef _WIN32
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ALLOCATION_BOUND 1
#endif
#endif

#ifdef FUZZ_ALLOCATION_BOUND
#include <sanitizer/allocator_interface.h>

static size_t g_bound; // 0 while nothing is being loaded
static void on_malloc(const volatile void *, size_t n)
{
    if (g_bound != 0 && n > g_bound)
        __builtin_trap();
}
static void on_free(const volatile void *) {}
static const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

// The bound of a load; `any` for pic_read_any, whose type is its own.
static size_t load_bound(const uint8_t *file, size_t len, int type, bool any = false)
{
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool is_png = len >= 8 && std::memcmp(file, png, 8) == 0;
    size_t reader = is_png ? 8 * 1032 * len + 8 * 32767 : (any ? 512 : 64) * len + ((size_t)1 << 20);
    // libwebp's lossy decoder holds caches of a few macroblock rows, about
    // 125 bytes a column whatever the file's size: 160 for the widest WebP.
    if (any && len >= 12 && std::memcmp(file, "RIFF", 4) == 0 && std::memcmp(file + 8, "WEBP", 4) == 0)
        reader += (size_t)160 * 16383;
    return type == PICT_24BIT ? 3 * reader : reader;
}
#endif


// A failure's reason names what is wrong: not empty, and none of the
// front end's guards for a reader that gave none, nor a library's own
// "no reason".
static bool says_why(const char *reason)
{
    return reason[0] && !std::strstr(reason, "unreadable picture data") && !std::strstr(reason, "unreadable TGA data") &&
           !std::strstr(reason, "no reason given") && !std::strstr(reason, "unknown error");
}

// Where the byte sum goes: a volatile store the compiler must keep, so the
// loop that reads every byte the record claims is never optimized away.
static volatile unsigned g_sink;

// Read every byte the record claims, then remap and convert it every way,
// and free it. Null is ignored.
static void exercise(PICTURE *pic)
{
    if (!pic)
        return;
    // Touch every byte the record claims, so a wrong size shows at once.
    unsigned sum = 0;
    const size_t bytes = bitmap_bytes(pic);
    for (size_t i = 0; i < bytes; ++i)
        sum += pic->Bitmap[i];
    for (int32_t i = 0; i < pic->PaletteEntries; ++i)
        sum += pic->Palette[i][0] + pic->Palette[i][2];

    static pic_rgb_t target[256];
    for (int i = 0; i < 256; ++i)
        target[i][0] = target[i][1] = target[i][2] = (uint8_t)(i * 37);
    (void)pic_remap(pic, target);
    (void)pic_convert(pic, PICT_8BIT_CHUNKY_X);
    (void)pic_remap(pic, target);
    (void)pic_convert(pic, PICT_24BIT);
    pic_free(pic);
    g_sink = sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int type = data[0] % 6;
    const int flags = data[1] & 3; // PIC_NO_PALETTE, PIC_KEEP_ALPHA
#ifdef _WIN32
    // No memory streams there: a temporary file of a name of our own (tmpfile
    // names collide between processes running side by side).
    static unsigned serial;
    const std::string name = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\procgfx-fuzz-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
    const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    std::FILE *f = fd >= 0 ? _fdopen(fd, "w+b") : nullptr;
    if (!f)
        return 0;
    std::fwrite(data + 2, 1, size - 2, f);
    std::rewind(f);
#else
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data + 2), size - 2, "rb");
    if (!f)
        return 0;
#endif
#ifdef FUZZ_ALLOCATION_BOUND
    (void)g_hooks;
    g_bound = load_bound(data + 2, size - 2, type);
#endif
    PICTURE *pic = pic_read(f, type, flags);
    // Every failure says why.
    const int error = pic_last_error();
    const std::string reason = pic_last_reason();
    if (!pic && (error == PIC_ERR_NONE || !says_why(reason.c_str())))
        __builtin_trap();
    PICTURE *whole = pic_read_memory(data + 2, size - 2, type, flags);
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = 0;
#endif
    std::fclose(f);
    if (!same_record(pic, whole))
        __builtin_trap();
    // The whole-file read fails for the same reason.
    if (!pic && (pic_last_error() != error || reason != pic_last_reason()))
        __builtin_trap();
    pic_free(whole);
    exercise(pic);

    // The second entry point, on the same bytes, as a stream and whole.
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = load_bound(data + 2, size - 2, -1, true);
#endif
    PICTURE *any = pic_read_any_memory(data + 2, size - 2, flags);
    if (!any && (pic_last_error() == PIC_ERR_NONE || !says_why(pic_last_reason())))
        __builtin_trap();
    // Alpha only when asked for and some pixel is translucent, and a byte
    // for every pixel (the sanitizer catches a shorter block).
    if (any && any->Alpha) {
        if (!(flags & PIC_KEEP_ALPHA) || any->TranslucentPixels <= 0)
            __builtin_trap();
        uint64_t sum = 0;
        for (size_t i = 0; i < (size_t)any->Width * any->Height; ++i)
            sum += any->Alpha[i];
        if (sum == 255u * (uint64_t)any->Width * (uint64_t)any->Height)
            __builtin_trap(); // translucent pixels, yet every one opaque
    }
#ifndef _WIN32
    if (std::FILE *g = fmemopen(const_cast<uint8_t *>(data + 2), size - 2, "rb")) {
        PICTURE *again = pic_read_any(g, flags);
        std::fclose(g);
        if (!same_record(any, again))
            __builtin_trap();
        pic_free(again);
    }
#endif
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = 0;
#endif
    // Its result is one of two layouts.
    if (any && any->Type != PICT_8BIT_CHUNKY && any->Type != PICT_24BIT)
        __builtin_trap();
    exercise(any);

    // The header call: a size, or a failure that says why; colour map and
    // opacity within their ranges.
    pic_source src{};
    src.kind = PIC_SOURCE_MEMORY;
    src.data = data + 2;
    src.size = size - 2;
    pic_info info;
    if (pic_load_info(&src, &info) == 0) {
        if (info.palette_entries < -1 || info.palette_entries > 256 || info.alpha < -1 || info.alpha > 1 ||
            !info.format)
            __builtin_trap();
    } else if (!says_why(pic_last_reason())) {
        __builtin_trap();
    }
    // The loading call with a map that diffuses errors and keeps an entry
    // for transparent pixels, mapped as the file is read.
    static pic_map *const map = [] {
        static pic_rgb_t ramp[16];
        for (int i = 0; i < 16; ++i)
            ramp[i][0] = ramp[i][1] = ramp[i][2] = (uint8_t)(17 * i);
        pic_map_options o;
        pic_map_defaults(&o);
        o.dither = PIC_DITHER_FLOYD_STEINBERG;
        o.transparent = 0;
        pic_map *m = pic_map_new(ramp, 16, &o);
        // Its table, made at its first true-colour picture, is made here,
        // outside the loads' bound.
        uint8_t rgb[3] = {1, 2, 3}, out;
        if (pic_map_rows *r = pic_map_rows_new(m, 1)) {
            (void)pic_map_rows_put(r, rgb, nullptr, 1, &out);
            pic_map_rows_free(r);
        }
        return m;
    }();
    pic_load_options lo;
    pic_load_defaults(&lo);
    lo.rule = PIC_RULE_LENIENT;
    lo.layout = PIC_LAYOUT_NATIVE;
    lo.map = map;
    lo.max_pixels = (int64_t)1 << 22;
#ifdef FUZZ_ALLOCATION_BOUND
    // The reader's bound tripled, since a picture read as chunky pixels is
    // widened to 24-bit for its map, and the error rows of the widest
    // picture (three rows of 3 errors a pixel, 4 bytes each, and their
    // margins).
    g_bound = load_bound(data + 2, size - 2, PICT_24BIT, true) + (size_t)40 * 32767;
#endif
    PICTURE *as_read = pic_load(&src, &lo);
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = 0;
#endif
    if (as_read && (as_read->Type != PICT_8BIT_CHUNKY || as_read->PaletteEntries != 16))
        __builtin_trap();
    if (!as_read && !says_why(pic_last_reason()))
        __builtin_trap();
    exercise(as_read);

    // Straight to a palette's nearest entries: what reading whole, widening
    // to 24-bit and remapping give, or a failure exactly when those fail.
    static pic_rgb_t palette[256];
    static pic_rgb_table *const table = [] {
        for (int i = 0; i < 256; ++i) {
            palette[i][0] = (uint8_t)(i * 37);
            palette[i][1] = (uint8_t)(i * 101 + 7);
            palette[i][2] = (uint8_t)(255 - i);
        }
        return pic_rgb_table_new(palette, 256);
    }();
    if (!table)
        return 0;
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = load_bound(data + 2, size - 2, PICT_24BIT, true);
#endif
    PICTURE *nearest = pic_read_nearest_memory(data + 2, size - 2, table);
#ifdef FUZZ_ALLOCATION_BOUND
    g_bound = 0;
#endif
    if (!nearest && (pic_last_error() == PIC_ERR_NONE || !says_why(pic_last_reason())))
        __builtin_trap();
    PICTURE *ref = pic_read_any_memory(data + 2, size - 2, 0);
    const bool mapped = ref && pic_convert(ref, PICT_24BIT) == 0 && pic_remap_24bit(ref, palette) == 0;
    if (mapped != (nearest != nullptr))
        __builtin_trap();
    if (mapped && (nearest->Width != ref->Width || nearest->Height != ref->Height ||
                   std::memcmp(nearest->Bitmap, ref->Bitmap, (size_t)ref->Width * ref->Height) != 0))
        __builtin_trap();
    pic_free(ref);
    exercise(nearest);
    return 0;
}
