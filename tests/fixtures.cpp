// Files the shipped writer does not make, laid out byte for byte for the
// tests and the fuzz seeds: ILBM bodies of any depth, TGA headers of any type
// and its run-length coding, BMP, PCX and GIF files, and PNG chunks.
#include "fixtures.h"

#include <algorithm>
#include <cstdint>

picwrite_bytes picwrite_planes(const std::vector<uint32_t> &values, int w, int h, int planes)
{
    const size_t row = ((size_t)(w + 15) >> 4) * 2;
    picwrite_bytes out(row * planes * h, 0);
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < planes; ++p)
            for (int x = 0; x < w; ++x)
                if (values[(size_t)y * w + x] >> p & 1)
                    out[((size_t)y * planes + p) * row + (x >> 3)] |= (uint8_t)(0x80 >> (x & 7));
    return out;
}

// Little-endian numbers appended to out.
static void put_le16(picwrite_bytes &out, unsigned v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

static void put_le32(picwrite_bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(v >> 8 * i));
}

picwrite_bytes picwrite_tga_header(const picwrite_tga_form &f)
{
    picwrite_bytes out = {0, (uint8_t)(f.map_length > 0), (uint8_t)f.type};
    put_le16(out, (unsigned)f.map_origin);
    put_le16(out, f.map_length);
    out.push_back((uint8_t)(f.map_length > 0 ? f.map_bits : 0));
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, f.w);
    put_le16(out, f.h);
    out.push_back((uint8_t)f.bits);
    out.push_back((uint8_t)f.descriptor);
    return out;
}

picwrite_bytes picwrite_tga_rle(const uint8_t *pixels, int n, int bytes)
{
    picwrite_bytes out;
    const auto same = [&](int a, int b) {
        return std::equal(pixels + (size_t)a * bytes, pixels + (size_t)(a + 1) * bytes, pixels + (size_t)b * bytes);
    };
    for (int i = 0; i < n;) {
        int run = 1;
        while (i + run < n && run < 128 && same(i, i + run))
            ++run;
        if (run >= 2) {
            out.push_back((uint8_t)(0x80 | (run - 1)));
            out.insert(out.end(), pixels + (size_t)i * bytes, pixels + (size_t)(i + 1) * bytes);
            i += run;
            continue;
        }
        int lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && same(i + lit, i + lit + 1)))
            ++lit;
        out.push_back((uint8_t)(lit - 1));
        out.insert(out.end(), pixels + (size_t)i * bytes, pixels + (size_t)(i + lit) * bytes);
        i += lit;
    }
    return out;
}


// A BMP of a 40-byte info header (or `header` bytes, the fields past 40
// zero but for the masks) with the bit masks (in the header when it has
// room, else after it), colour table and pixels given.
picwrite_bytes picwrite_bmp(int w, int h, int bits, int compression, const picwrite_bytes &table, const picwrite_bytes &pixels,
                    uint32_t header, const picwrite_bytes &masks)
{
    picwrite_bytes info;
    put_le32(info, header);
    put_le32(info, (uint32_t)w);
    put_le32(info, (uint32_t)h);
    put_le16(info, 1);
    put_le16(info, (unsigned)bits);
    put_le32(info, (uint32_t)compression);
    put_le32(info, (uint32_t)pixels.size());
    put_le32(info, 0), put_le32(info, 0);
    put_le32(info, (uint32_t)table.size() / 4), put_le32(info, 0);
    info.resize(header);
    if (header >= 40 + masks.size())
        std::copy(masks.begin(), masks.end(), info.begin() + 40);
    else
        picwrite_append(info, masks);
    picwrite_bytes file = {'B', 'M'};
    const uint32_t offset = 14 + (uint32_t)info.size() + (uint32_t)table.size();
    put_le32(file, offset + (uint32_t)pixels.size());
    put_le32(file, 0);
    put_le32(file, offset);
    picwrite_append(file, info);
    picwrite_append(file, table);
    picwrite_append(file, pixels);
    return file;
}

// A PCX header for w x h pixels of `planes` planes of `bits`, rows of
// `row_bytes` a plane, run-length coded, with a 16-entry map of entries
// (i * 10, i * 20, i * 30), then the data.
picwrite_bytes picwrite_pcx(int w, int h, int bits, int planes, int row_bytes, const picwrite_bytes &data)
{
    picwrite_bytes file(128, 0);
    file[0] = 0x0a, file[1] = 5, file[2] = 1, file[3] = (uint8_t)bits;
    file[8] = (uint8_t)(w - 1), file[9] = (uint8_t)((w - 1) >> 8);
    file[10] = (uint8_t)(h - 1), file[11] = (uint8_t)((h - 1) >> 8);
    for (int i = 0; i < 16; ++i)
        file[16 + 3 * i] = (uint8_t)(i * 10), file[17 + 3 * i] = (uint8_t)(i * 20), file[18 + 3 * i] = (uint8_t)(i * 30);
    file[65] = (uint8_t)planes;
    file[66] = (uint8_t)row_bytes, file[67] = (uint8_t)(row_bytes >> 8);
    picwrite_append(file, data);
    return file;
}

// LZW data for GIF pixels of 2 bits, coded without compression: a clear code
// before every two pixels keeps the codes 3 bits wide. Sub-blocks follow.
static picwrite_bytes gif_lzw(const picwrite_bytes &pixels)
{
    std::vector<int> codes;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % 2 == 0)
            codes.push_back(4);
        codes.push_back(pixels[i]);
    }
    codes.push_back(5);
    picwrite_bytes bytes;
    uint32_t acc = 0;
    int n = 0;
    for (int c : codes) {
        acc |= (uint32_t)c << n;
        n += 3;
        while (n >= 8)
            bytes.push_back((uint8_t)acc), acc >>= 8, n -= 8;
    }
    if (n)
        bytes.push_back((uint8_t)acc);
    picwrite_bytes out = {2}; // the minimum code size
    for (size_t i = 0; i < bytes.size(); i += 255) {
        const size_t k = std::min<size_t>(255, bytes.size() - i);
        out.push_back((uint8_t)k);
        out.insert(out.end(), bytes.begin() + (long)i, bytes.begin() + (long)(i + k));
    }
    out.push_back(0);
    return out;
}

// A GIF: screen sw x sh with a 4-entry global map (or none), background
// index 1, and one frame of fw x fh at (x, y), its transparent index given
// (or -1).
picwrite_bytes picwrite_gif(int sw, int sh, bool map, int x, int y, int fw, int fh, int transparent, const picwrite_bytes &pixels)
{
    picwrite_bytes file = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(file, (unsigned)sw), put_le16(file, (unsigned)sh);
    file.insert(file.end(), {(uint8_t)(map ? 0x81 : 0), 1, 0});
    if (map)
        file.insert(file.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    if (transparent >= 0)
        file.insert(file.end(), {0x21, 0xf9, 4, 1, 0, 0, (uint8_t)transparent, 0});
    file.push_back(0x2c);
    put_le16(file, (unsigned)x), put_le16(file, (unsigned)y), put_le16(file, (unsigned)fw), put_le16(file, (unsigned)fh);
    file.push_back(0);
    picwrite_append(file, gif_lzw(pixels));
    file.push_back(0x3b);
    return file;
}

picwrite_bytes picwrite_gif_image(const picwrite_image &img, int min_size, bool defer_clear)
{
    picwrite_bytes file = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(file, (unsigned)img.w), put_le16(file, (unsigned)img.h);
    file.insert(file.end(), {0xf7, 0, 0}); // a global map of 256 entries
    picwrite_bytes map = img.palette;
    map.resize(768);
    picwrite_append(file, map);
    file.push_back(0x2c);
    put_le16(file, 0), put_le16(file, 0), put_le16(file, (unsigned)img.w), put_le16(file, (unsigned)img.h);
    file.push_back(0);
    file.push_back((uint8_t)min_size);

    // The codes: each string the table holds is found by its prefix's code
    // and its last index. A code is width bits, least significant first;
    // the width grows once the entry just made needs another bit.
    const int clear = 1 << min_size;
    std::vector<uint16_t> child((size_t)4096 * 256);
    int width = min_size + 1, next = clear + 2;
    picwrite_bytes data;
    uint32_t acc = 0;
    int bits = 0;
    const auto put = [&](int code) {
        acc |= (uint32_t)code << bits;
        bits += width;
        while (bits >= 8)
            data.push_back((uint8_t)acc), acc >>= 8, bits -= 8;
    };
    put(clear);
    int cur = -1;
    for (uint8_t v : img.pixels) {
        if (cur < 0) {
            cur = v;
            continue;
        }
        if (const uint16_t c = child[(size_t)cur * 256 + v]) {
            cur = c;
            continue;
        }
        put(cur);
        if (next < 4096) {
            child[(size_t)cur * 256 + v] = (uint16_t)next++;
            if (next - 1 == 1 << width && width < 12)
                ++width;
        } else if (!defer_clear) {
            put(clear);
            std::fill(child.begin(), child.end(), 0);
            width = min_size + 1, next = clear + 2;
        }
        cur = v;
    }
    if (cur >= 0)
        put(cur);
    put(clear + 1);
    if (bits)
        data.push_back((uint8_t)acc);
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t k = std::min<size_t>(255, data.size() - i);
        file.push_back((uint8_t)k);
        file.insert(file.end(), data.begin() + (long)i, data.begin() + (long)(i + k));
    }
    file.push_back(0);
    file.push_back(0x3b);
    return file;
}

picwrite_bytes picwrite_png_chunk(const char *type, const picwrite_bytes &data)
{
    picwrite_bytes c;
    picwrite_be32(c, (uint32_t)data.size());
    c.insert(c.end(), type, type + 4);
    picwrite_append(c, data);
    uint32_t crc = 0xffffffffu;
    for (size_t i = 4; i < c.size(); ++i) {
        crc ^= c[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    picwrite_be32(c, ~crc);
    return c;
}
