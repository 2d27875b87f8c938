// gfxview's file input and output: whole files in, PNG and PPM out, and the
// one way it stops on a problem.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <spng.h>

#include "gfxview.h"

namespace fs = std::filesystem;

void view_fail(const char *fmt, ...)
{
    std::fputs("gfxview: ", stderr);
    va_list va;
    va_start(va, fmt);
    std::vfprintf(stderr, fmt, va);
    va_end(va);
    std::fputc('\n', stderr);
    std::exit(1);
}

std::vector<uint8_t> view_read_whole(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        view_fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void view_write_file(const fs::path &p, const void *data, size_t n)
{
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (!f)
        view_fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    if (std::fwrite(data, 1, n, f) != n || std::fclose(f) != 0)
        view_fail("couldn't write `%s': %s", p.c_str(), std::strerror(errno));
}

void view_write_png(const fs::path &p, const view_image &img)
{
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx)
        view_fail("couldn't write `%s': out of memory", p.c_str());
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr = {(uint32_t)img.w, (uint32_t)img.h, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    int err = spng_encode_image(ctx, img.rgb.data(), img.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t len = 0;
    void *buf = err ? nullptr : spng_get_png_buffer(ctx, &len, &err);
    spng_ctx_free(ctx);
    if (!buf)
        view_fail("couldn't write `%s': %s", p.c_str(), spng_strerror(err));
    view_write_file(p, buf, len);
    std::free(buf);
}

void view_write_ppm(const fs::path &p, int w, int h, const uint8_t *rgb)
{
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (!f)
        view_fail("couldn't open `%s': %s", p.c_str(), std::strerror(errno));
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    const size_t n = (size_t)w * h * 3;
    if (std::fwrite(rgb, 1, n, f) != n || std::fclose(f) != 0)
        view_fail("couldn't write `%s': %s", p.c_str(), std::strerror(errno));
}
