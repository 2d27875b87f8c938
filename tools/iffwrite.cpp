/*
 * Builds IFF pictures and TGA images as byte vectors in memory and can put the result in a file.
 * For IFF, the pixels are first laid out as padded rows, then optionally run-length packed,
 * wrapped in chunks and enclosed in a FORM. The layout, the packing and the header must agree on
 * row width and plane count, so the full writer derives these once from the options. TGA output
 * takes a separate path with little-endian fields, whereas IFF numbers are big-endian. Nothing is
 * shared between calls.
 */
#include "tools/iffwrite.h"

#include <cstdio>

void iffw_be16(iffw_bytes &out, uint32_t v)
{
    // Only the low 16 bits are kept, high byte first: 0x1234 gives 0x12, 0x34.
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

void iffw_be32(iffw_bytes &out, uint32_t v)
{
    iffw_be16(out, v >> 16);
    iffw_be16(out, v & 0xffff);
}

void iffw_append(iffw_bytes &out, const iffw_bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

iffw_bytes iffw_byterun1(const uint8_t *rows, int rowbytes, int nrows)
{
    iffw_bytes out;
    for (int y = 0; y < nrows; ++y) {
        const uint8_t *row = rows + (size_t)y * rowbytes;
        int i = 0;
        while (i < rowbytes) {
            int run = 1;
            // A run ends at the row's edge, so no packet spans two rows, and at 128, the longest a
            // control byte can express.
            while (i + run < rowbytes && run < 128 && row[i + run] == row[i])
                ++run;
            if (run >= 2) {
                // Control bytes 129 to 255 mean a repeat: a run of 3 gives 254, one of 128 gives
                // 129. The value 128 is never produced.
                out.push_back((uint8_t)(257 - run));
                out.push_back(row[i]);
                i += run;
                continue;
            }
            // A literal stretch up to the next run of two or more.
            int lit = 1;
            // Stops before a pair so that the next pass packs it: 5 5 5 7 8 8 becomes 254 5, 0 7,
            // 255 8.
            while (i + lit < rowbytes && lit < 128 &&
                   !(i + lit + 1 < rowbytes && row[i + lit] == row[i + lit + 1]))
                ++lit;
            out.push_back((uint8_t)(lit - 1));
            out.insert(out.end(), row + i, row + i + lit);
            i += lit;
        }
    }
    return out;
}

iffw_bytes iffw_chunk(const char *id, const iffw_bytes &data)
{
    iffw_bytes out(id, id + 4);
    // The stored size leaves out the pad byte, which only keeps the next chunk on an even offset.
    iffw_be32(out, (uint32_t)data.size());
    iffw_append(out, data);
    if (data.size() & 1)
        out.push_back(0);
    return out;
}

iffw_bytes iffw_bmhd(int w, int h, int planes, int masking, int compression)
{
    iffw_bytes d;
    iffw_be16(d, (uint32_t)w);
    iffw_be16(d, (uint32_t)h);
    iffw_be16(d, 0);
    iffw_be16(d, 0);
    d.push_back((uint8_t)planes);
    d.push_back((uint8_t)masking);
    d.push_back((uint8_t)compression);
    d.push_back(0);
    iffw_be16(d, 0);
    d.push_back(1);
    d.push_back(1);
    iffw_be16(d, (uint32_t)w);
    iffw_be16(d, (uint32_t)h);
    return d;
}

iffw_bytes iffw_ilbm_rows(const iffw_image &img, int planes)
{
    // Plane rows are padded to whole 16-bit words: width 16 takes 2 bytes, width 17 takes 4.
    const int plane_row = ((img.w + 15) >> 4) * 2;
    iffw_bytes out((size_t)img.h * planes * plane_row, 0);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const uint8_t v = img.pixels[(size_t)y * img.w + x];
            // The leftmost pixel is the top bit: x = 10 sets mask 0x20 in byte 1 of its plane row.
            for (int p = 0; p < planes; ++p)
                if (p < 8 && (v >> p & 1)) // pixels are 8 bits; deeper planes stay 0
                    out[((size_t)y * planes + p) * plane_row + x / 8] |= (uint8_t)(0x80 >> (x & 7));
        }
    return out;
}

iffw_bytes iffw_pbm_rows(const iffw_image &img)
{
    const int row = img.w + (img.w & 1);
    iffw_bytes out((size_t)img.h * row, 0);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            out[(size_t)y * row + x] = img.pixels[(size_t)y * img.w + x];
    return out;
}

iffw_bytes iffw_form(const char *type, const iffw_bytes &chunks)
{
    iffw_bytes out{'F', 'O', 'R', 'M'};
    // The extra 4 counts the type, which lies inside the FORM's length.
    iffw_be32(out, (uint32_t)(chunks.size() + 4));
    out.insert(out.end(), type, type + 4);
    iffw_append(out, chunks);
    return out;
}

iffw_bytes iffw_write(const iffw_image &img, const iffw_options &opt)
{
    const int planes = opt.pbm ? 8 : opt.planes;
    iffw_bytes rows = opt.pbm ? iffw_pbm_rows(img) : iffw_ilbm_rows(img, planes);
    // ILBM runs stop at each plane row, as readers expect.
    const int rowbytes = opt.pbm ? img.w + (img.w & 1) : ((img.w + 15) >> 4) * 2;
    const int nrows = opt.pbm ? img.h : img.h * planes;
    if (opt.compress)
        rows = iffw_byterun1(rows.data(), rowbytes, nrows);

    iffw_bytes chunks;
    const iffw_bytes bmhd = iffw_chunk("BMHD", iffw_bmhd(img.w, img.h, planes, 0, opt.compress));
    const iffw_bytes cmap = iffw_chunk("CMAP", img.palette);
    if (opt.palette && opt.cmap_first)
        iffw_append(chunks, cmap);
    iffw_append(chunks, bmhd);
    if (opt.palette && !opt.cmap_first)
        iffw_append(chunks, cmap);
    iffw_append(chunks, iffw_chunk("BODY", rows));
    return iffw_form(opt.pbm ? "PBM " : "ILBM", chunks);
}

iffw_bytes iffw_tga(int w, int h, const iffw_bytes &rgb, bool top_first, int bits,
                    const iffw_bytes &id)
{
    iffw_bytes out(18, 0);
    out[0] = (uint8_t)id.size();
    out[2] = 2;
    out[12] = (uint8_t)w;
    out[13] = (uint8_t)(w >> 8);
    out[14] = (uint8_t)h;
    out[15] = (uint8_t)(h >> 8);
    out[16] = (uint8_t)bits;
    out[17] = top_first ? 0x20 : 0;
    iffw_append(out, id);
    // Rows in file order: top first, or bottom first. Without a full set of
    // pixels only the header is written.
    if (rgb.size() != (size_t)w * h * 3)
        return out;
    for (int fy = 0; fy < h; ++fy) {
        // Bottom first with h = 3 reads source rows 2, 1, 0.
        const int y = top_first ? fy : h - 1 - fy;
        for (int x = 0; x < w; ++x) {
            const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
        }
    }
    return out;
}

bool iffw_save(const std::string &path, const iffw_bytes &data)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing comes first so that it happens even after a short write, and a failed final flush
    // also gives false.
    return std::fclose(f) == 0 && ok;
}
