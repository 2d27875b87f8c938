// A small IFF (ILBM / PBM) and TGA writer: fixtures for the tests, seeds for
// the fuzzers and the sample data tree. It writes well-formed files by
// default; the pieces are exposed so that tests can assemble broken ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using iffw_bytes = std::vector<uint8_t>;

// An 8-bit picture: w * h palette indices, top row first, and its palette as
// red, green, blue triples (any number of entries).
struct iffw_image {
    int w = 0, h = 0;
    iffw_bytes pixels;
    iffw_bytes palette;
};

struct iffw_options {
    bool pbm = false;       // "PBM " instead of "ILBM"
    bool compress = false;  // ByteRun1
    int planes = 8;         // ILBM planes (pixels use the low bits)
    bool palette = true;    // write a CMAP
    bool cmap_first = false; // CMAP before BMHD
};

void iffw_be16(iffw_bytes &out, uint32_t v);
void iffw_be32(iffw_bytes &out, uint32_t v);
void iffw_append(iffw_bytes &out, const iffw_bytes &more);

// ByteRun1, each row on its own as encoders do (ILBM: each plane row).
iffw_bytes iffw_byterun1(const uint8_t *rows, int rowbytes, int nrows);
// A chunk: id, size, data, pad byte when the size is odd.
iffw_bytes iffw_chunk(const char *id, const iffw_bytes &data);
// A 20-byte BMHD.
iffw_bytes iffw_bmhd(int w, int h, int planes, int masking, int compression);
// Uncompressed body rows: interleaved planes, or even-padded bytes for PBM.
iffw_bytes iffw_ilbm_rows(const iffw_image &img, int planes);
iffw_bytes iffw_pbm_rows(const iffw_image &img);
// "FORM", the length of what follows, the type and the chunks.
iffw_bytes iffw_form(const char *type, const iffw_bytes &chunks);

iffw_bytes iffw_write(const iffw_image &img, const iffw_options &opt);

// An uncompressed TGA of w * h pixels given as red, green, blue.
iffw_bytes iffw_tga(int w, int h, const iffw_bytes &rgb, bool top_first, int bits = 24,
                    const iffw_bytes &id = {});

bool iffw_save(const std::string &path, const iffw_bytes &data);
