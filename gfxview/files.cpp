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
#include "support/syserr.h"
#include "support/pathname.h"
#include "support/verbose.h"

namespace fs = std::filesystem;

namespace {
bool backslashes = false;
bool verbatim = false; // given as \\?\..., taken in its plain form
} // namespace

void view_path_style(const char *given)
{
#ifdef _WIN32
    backslashes = std::strchr(given, '\\') != nullptr;
    verbatim = path_is_verbatim(std::u8string_view(reinterpret_cast<const char8_t *>(given)));
#else
    (void)given;
#endif
}

std::string view_shown(const fs::path &p)
{
    std::string s = path_generic_utf8(p);
    if (backslashes)
        std::replace(s.begin(), s.end(), '/', '\\');
    // In the verbatim form it was given in: \\?\C:\... or \\?\UNC\server\....
    if (verbatim && s.size() >= 3 && s[1] == ':')
        s = "\\\\?\\" + s;
    else if (verbatim && s.size() >= 2 && s[0] == '\\' && s[1] == '\\')
        s = "\\\\?\\UNC" + s.substr(1);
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

view_file::view_file(const fs::path &p) : path(p), shown(view_shown(p)) {}

view_file::view_file(const char *given) : path(path_from_utf8(given)), shown(given) {}

std::vector<uint8_t> view_read_whole(const view_file &f)
{
    // A regular file only: a FIFO under an output's name would block forever.
    in_bytes bytes;
    in_error why;
    if (!in_read(path_generic_utf8(f.path).c_str(), &bytes, &why)) {
        if (in_absent(why))
            view_fail("`%s' does not exist", f.shown.c_str());
        view_fail("couldn't %s `%s': %s", why.call, f.shown.c_str(), in_reason(why).c_str());
    }
    return std::vector<uint8_t>(bytes.data.get(), bytes.data.get() + bytes.size);
}

// Through procgfx's output module: each file written aside and put in place
// with the others at view_commit, so that a failed run leaves every earlier
// preview, page and conversion as it was.
out_file *view_open_file(const view_file &f)
{
    out_file *out = out_open(path_generic_utf8(f.path).c_str());
    if (!out)
        view_fail("couldn't open `%s': %s", f.shown.c_str(), sys_file_reason(errno, path_generic_utf8(f.path), true).c_str());
    return out;
}

void view_write_file(const view_file &f, const void *data, size_t n)
{
    out_file *out = view_open_file(f);
    out_write(out, data, n);
    out_close(out);
}

void view_commit(const fs::path &anchor)
{
    out_commit(anchor.empty() ? nullptr : path_generic_utf8(anchor).c_str());
}

void view_recover(const fs::path &anchor)
{
    out_recover(path_generic_utf8(anchor).c_str());
}

bool view_interrupted(const fs::path &anchor)
{
    return out_interrupted(path_generic_utf8(anchor).c_str());
}

void view_write_png_pixels(const view_file &f, int w, int h, bool alpha, const uint8_t *pixels, picwrite_png_speed speed)
{
    view_png_picture pic;
    pic.w = w, pic.h = h, pic.channels = alpha ? 4 : 3, pic.pixels = pixels;
    view_write_png_picture(f, pic, speed);
}

void view_write_png_picture(const view_file &f, const view_png_picture &pic, picwrite_png_speed speed)
{
    out_file *out = view_open_file(f);
    // On the threads the library is allowed (gfxview convert --threads),
    // written as the bands come.
    if (!view_png_stream(pic, speed, pic_set_threads(-1),
                         [&](const picwrite_bytes &piece) { out_write(out, piece.data(), piece.size()); }))
        view_fail("couldn't write `%s': out of memory", f.shown.c_str());
    out_close(out);
}

void view_write_png(const view_file &f, const view_image &img, picwrite_png_speed speed)
{
    view_write_png_pixels(f, img.w, img.h, false, img.rgb.data(), speed);
}

namespace {

out_file *open_ppm(const view_file &f, int w, int h)
{
    out_file *out = view_open_file(f);
    const picwrite_bytes head = picwrite_ppm(w, h, nullptr);
    out_write(out, head.data(), head.size());
    return out;
}

} // namespace

// The header, then the pixels as they stand, without a copy of the file.
void view_write_ppm(const view_file &f, int w, int h, const uint8_t *rgb)
{
    out_file *out = open_ppm(f, w, h);
    out_write(out, rgb, (size_t)w * h * 3);
    out_close(out);
}

// Indices as their entries' colours, a few rows at a time.
void view_write_ppm_mapped(const view_file &f, int w, int h, const uint8_t *indices, const uint8_t *map)
{
    out_file *out = open_ppm(f, w, h);
    const size_t n = (size_t)w * h, piece = (size_t)1 << 16;
    std::vector<uint8_t> rgb(3 * std::min(n, piece));
    for (size_t first = 0; first < n; first += piece) {
        const size_t m = std::min(piece, n - first);
        for (size_t i = 0; i < m; ++i)
            std::memcpy(&rgb[3 * i], map + 3 * (size_t)indices[first + i], 3);
        out_write(out, rgb.data(), 3 * m);
    }
    out_close(out);
}
