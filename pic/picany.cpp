// The second loading entry point: every common picture, in the layout
// nearest to what its file holds. The whole file is read into memory and
// parsed there: IFF by iffany.cpp, PNG by the PNG reader, anything else by
// tgaany.cpp.
#include "pic.h"
#include "pic_private.h"
#include "picstream.h"

#include <cstdlib>

PICTURE *pic_read_any_memory(const uint8_t *data, size_t size, int flags)
{
    PICTURE *pic = static_cast<PICTURE *>(std::calloc(1, sizeof(PICTURE)));
    if (!pic)
        return nullptr;
    int status;
    if (pic_iff_signature(data, size))
        status = pic_iff_any_read_memory(pic, data, size, flags);
    else if (pic_png_signature(data, size))
        status = pic_png_read_memory(pic, data, size);
    else
        status = pic_tga_any_read_memory(pic, data, size);
    if (status != 0) {
        pic_free(pic);
        return nullptr;
    }
    return pic;
}

PICTURE *pic_read_any(std::FILE *stream, int flags)
{
    pic_bytes data;
    if (!pic_read_to_end(stream, data))
        return nullptr;
    return pic_read_any_memory(data.data, data.size, flags);
}

PICTURE *pic_open_any(const char *path, int flags)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    PICTURE *pic = pic_read_any(f, flags);
    std::fclose(f);
    return pic;
}
