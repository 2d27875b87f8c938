// The row sources' input, read in pieces through one buffer (a file in
// memory in place), and the choice of a format's source by its signature,
// as the loading call's dispatch makes it.
#include "formats/rowsource.h"

#include "pic.h"
#include "picreason.h"
#include "picstream.h"
#include "formats/extra.h"
#include "formats/formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A piece of the file read at a time (the buffer grows for a longer want).
constexpr size_t kPiece = (size_t)1 << 20;

} // namespace

pic_row_input::pic_row_input(const uint8_t *data, size_t size)
    : mem_(data ? data : reinterpret_cast<const uint8_t *>("")), end_(size), total_((int64_t)size)
{
}

pic_row_input::pic_row_input(std::FILE *file, std::vector<uint8_t> before) : file_(file), buf_(std::move(before))
{
    end_ = buf_.size();
    // The size, where the stream can seek: what is left of it and what was
    // read before.
    const long at = std::ftell(file);
    if (at >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        const long last = std::ftell(file);
        if (std::fseek(file, at, SEEK_SET) == 0 && last >= at)
            total_ = (int64_t)(last - at) + (int64_t)end_;
        else
            std::clearerr(file);
    }
}

bool pic_row_input::want(size_t n)
{
    if (mem_ || eof_ || end_ - pos_ >= n)
        return true;
    // What is still in view moves to the buffer's start; the rest is read
    // after it.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        base_ += pos_;
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < n && !eof_) {
        // The buffer grows as data arrives: a want that the file cannot
        // fill costs no more than twice what it holds.
        if (end_ == buf_.size())
            buf_.resize(std::min(std::max(n, kPiece), std::max(2 * buf_.size(), kPiece)));
        const size_t ask = buf_.size() - end_;
        const size_t got = pic_fread(buf_.data() + end_, ask, file_);
        end_ += got;
        if (got < ask) {
            if (std::ferror(file_))
                return pic_fail(PIC_ERR_READ, "%s", std::strerror(errno));
            eof_ = true;
        }
    }
    return true;
}

std::vector<uint8_t> pic_row_input::read_so_far()
{
    buf_.resize(end_);
    pos_ = end_ = 0;
    return std::move(buf_);
}

int pic_row_source_open(pic_row_input &in, const pic_load_options &o, pic_info *info,
                        std::unique_ptr<pic_row_source> &out)
{
    // Enough for any header these formats have.
    if (!in.want(kPiece))
        return PIC_ROWS_FAILED;
    const uint8_t *b = in.data();
    const size_t n = in.size();
    const pic_format *f = pic_format_of(b, n, o.rule == PIC_RULE_STRICT);
    // TGA, which has no signature, is what no row claims; the strict rule's
    // own form of it when 24-bit pixels are asked for, as the band reader's
    // whole read loads it (the colours first, then the map).
    const bool tga = !f && pic_tga_plausible(b, n);
    const char *name = tga                                                ? "TGA"
                       : f && f->size_memory == pic_pnm_size_memory       ? "PNM"
                       : f && f->size_memory == pic_qoi_size_memory       ? "QOI"
                       : f && f->size_memory == pic_bmp_size_memory       ? "BMP"
                                                                          : nullptr;
    if (!name)
        return PIC_ROWS_WHOLE;
    pic_set_format(name);
    const int got = tga ? pic_tga_rows_open(in, o.rule == PIC_RULE_STRICT && o.layout == PICT_24BIT, out)
                    : name[0] == 'P' ? pic_pnm_rows_open(in, out)
                    : name[0] == 'Q' ? pic_qoi_rows_open(in, out)
                                     : pic_bmp_rows_open(in, out);
    if (got != PIC_ROWS_OPEN)
        return got;
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->format = name;
        pic_header_colours(b, n, info);
    }
    return got;
}
