// gfxview's file input and output: whole files in; PNG and PPM out, encoded
// by the picture writer and written by view_write_file; and the one way it
// stops on a problem.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gfxview.h"
#include "picwrite/picwrite.h"
#include "support/infile.h"
#include "support/outfile.h"
#include "support/verbose.h"

namespace fs = std::filesystem;

namespace {
bool backslashes = false;
} // namespace

void view_path_style(const char *given)
{
#ifdef _WIN32
    backslashes = std::strchr(given, '\\') != nullptr;
#else
    (void)given;
#endif
}

std::string view_shown(const fs::path &p)
{
    std::string s = p.generic_string();
    if (backslashes)
        std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The tool's own stop, its message starting with "gfxview: " as every other
// stop of this program does.
void view_fail(const char *fmt, ...)
{
    verbose_set_fatal_prefix("gfxview: ");
    va_list va;
    va_start(va, fmt);
    vfatal(fmt, va);
}

std::vector<uint8_t> view_read_whole(const fs::path &p)
{
    // A regular file only: a FIFO under an output's name would block forever.
    in_bytes bytes;
    in_error why;
    if (!in_read(p.generic_string().c_str(), &bytes, &why)) {
        if (in_absent(why))
            view_fail("`%s' does not exist", view_shown(p).c_str());
        view_fail("couldn't %s `%s': %s", why.call, view_shown(p).c_str(), in_reason(why).c_str());
    }
    return std::vector<uint8_t>(bytes.data.get(), bytes.data.get() + bytes.size);
}

// Through procgfx's output module: each file written aside and put in place
// with the others at view_commit, so that a failed run leaves every earlier
// preview, page and conversion as it was.
void view_write_file(const fs::path &p, const void *data, size_t n)
{
    out_file *f = out_open(p.generic_string().c_str());
    if (!f)
        view_fail("couldn't open `%s': %s", view_shown(p).c_str(), std::strerror(errno));
    out_write(f, data, n);
    out_close(f);
}

void view_commit(const fs::path &anchor)
{
    out_commit(anchor.empty() ? nullptr : anchor.generic_string().c_str());
}

void view_recover(const fs::path &anchor)
{
    out_recover(anchor.generic_string().c_str());
}

bool view_interrupted(const fs::path &anchor)
{
    return out_interrupted(anchor.generic_string().c_str());
}

void view_write_png_pixels(const fs::path &p, int w, int h, bool alpha, const uint8_t *pixels, iffw_png_speed speed)
{
    std::string why;
    const iffw_bytes file =
        alpha ? iffw_png_rgba(w, h, pixels, &why, speed) : iffw_png_rgb(w, h, pixels, &why, speed);
    if (file.empty())
        view_fail("couldn't write `%s': %s", view_shown(p).c_str(), why.c_str());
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
