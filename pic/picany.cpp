// The second loading entry point: every common picture, in the layout
// nearest to what its file holds. The whole file is read into memory and
// parsed there: IFF by iffany.cpp, PNG by the PNG reader, anything else by
// tgaany.cpp.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The reader the bytes call for, without clearing the reason.
PICTURE *read_any(const uint8_t *data, size_t size, int flags)
{
    pic_note_format(data, size);
    PICTURE *pic = pic_new_record();
    if (!pic)
        return nullptr;
    int status;
    if (pic_iff_signature(data, size)) {
        status = pic_iff_any_read_memory(pic, data, size, flags);
    } else if (pic_png_signature(data, size)) {
        status = pic_png_read_memory(pic, data, size);
    } else {
        status = pic_tga_any_read_memory(pic, data, size);
        // What does not even look like TGA is named for what it is.
        if (status != 0 && !pic_tga_plausible(data, size))
            pic_fail_unreadable(data, size);
        else if (status == 0)
            pic_set_format("TGA");
    }
    return pic_finish(pic, status, -1);
}

// The rest of a stream, then its picture.
PICTURE *read_any_stream(std::FILE *stream, int flags)
{
    pic_bytes data;
    if (!pic_read_to_end(stream, data)) {
        if (std::ferror(stream))
            pic_fail(PIC_ERR_READ, "%s", std::strerror(errno));
        else
            pic_fail(PIC_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    return read_any(data.data, data.size, flags);
}

} // namespace

PICTURE *pic_read_any_memory(const uint8_t *data, size_t size, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    return read_any(data, size, flags);
}

PICTURE *pic_read_any(std::FILE *stream, int flags)
{
    pic_reason_clear();
    pic_set_format("");
    return read_any_stream(stream, flags);
}

PICTURE *pic_open_any(const char *path, int flags)
{
    std::FILE *f = pic_open_file(path);
    if (!f)
        return nullptr;
    PICTURE *pic = read_any_stream(f, flags);
    std::fclose(f);
    return pic;
}
