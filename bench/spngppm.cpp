// spngppm IN.png OUT.ppm: a plain program on libspng, the floor that PNG
// decoding is measured against: the file read whole, decoded to 8-bit RGB
// (16-bit samples by their high bytes, alpha dropped) in one call, and
// written as a binary PPM.
#include <cstdio>
#include <vector>

#include <spng.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in)
        return 1;
    std::vector<unsigned char> file;
    unsigned char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        file.insert(file.end(), buf, buf + n);
    std::fclose(in);
    spng_ctx *ctx = spng_ctx_new(0);
    spng_ihdr ihdr;
    size_t len;
    if (!ctx || spng_set_png_buffer(ctx, file.data(), file.size()) || spng_get_ihdr(ctx, &ihdr) ||
        spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &len))
        return 1;
    std::vector<unsigned char> rgb(len);
    if (spng_decode_image(ctx, rgb.data(), len, SPNG_FMT_RGB8, 0))
        return 1;
    spng_ctx_free(ctx);
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P6\n%u %u\n255\n", ihdr.width, ihdr.height);
    const bool ok = std::fwrite(rgb.data(), 1, len, out) == len;
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
