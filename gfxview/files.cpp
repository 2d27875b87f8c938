// gfxview's file input and output: whole files in; PNG and PPM out, encoded
// by the picture writer and written by view_write_file; and the one way it
// stops on a problem.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "gfxview.h"
#include "picwrite/picwrite.h"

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
    if (!in) {
        const int err = errno;
        std::error_code ec;
        if (!fs::exists(p, ec) && !ec)
            view_fail("`%s' does not exist", p.generic_string().c_str());
        view_fail("couldn't open `%s': %s", p.generic_string().c_str(), std::strerror(err));
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void view_write_file(const fs::path &p, const void *data, size_t n)
{
    std::FILE *f = std::fopen(p.generic_string().c_str(), "wb");
    if (!f)
        view_fail("couldn't open `%s': %s", p.generic_string().c_str(), std::strerror(errno));
    if (std::fwrite(data, 1, n, f) != n || std::fclose(f) != 0)
        view_fail("couldn't write `%s': %s", p.generic_string().c_str(), std::strerror(errno));
}

void view_write_png_pixels(const fs::path &p, int w, int h, bool alpha, const uint8_t *pixels, iffw_png_speed speed)
{
    std::string why;
    const iffw_bytes file =
        alpha ? iffw_png_rgba(w, h, pixels, &why, speed) : iffw_png_rgb(w, h, pixels, &why, speed);
    if (file.empty())
        view_fail("couldn't write `%s': %s", p.generic_string().c_str(), why.c_str());
    view_write_file(p, file.data(), file.size());
}

void view_write_png(const fs::path &p, const view_image &img, iffw_png_speed speed)
{
    view_write_png_pixels(p, img.w, img.h, false, img.rgb.data(), speed);
}

void view_write_ppm(const fs::path &p, int w, int h, const uint8_t *rgb)
{
    const iffw_bytes file = iffw_ppm(w, h, rgb);
    view_write_file(p, file.data(), file.size());
}
