// decodetree DIR [libspng]: loads every .png under DIR as its file holds it
// (pic_read_memory_native), through the library's own inflate and
// unfiltering, or with `libspng' through libspng's row-by-row decoding
// alone, the reference; prints the pixels and a checksum of them, which
// the two ways must share.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "pic/pic.h"
#include "pic/pichooks.h"

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "libspng") == 0))
        return 2;
    pic_png_select_direct(argc == 2);
    uint64_t pixels = 0, sum = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!e.is_regular_file() || e.path().extension() != ".png")
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        PICTURE *pic = pic_read_memory_native(file.data(), file.size(), 0);
        if (!pic) {
            std::fprintf(stderr, "%s: %s\n", e.path().string().c_str(), pic_last_reason());
            return 1;
        }
        const size_t n = (size_t)pic->Width * pic->Height * (pic->Type == PICT_24BIT ? 3 : 1);
        for (size_t i = 0; i < n; ++i)
            sum = sum * 31 + pic->Bitmap[i];
        pixels += (size_t)pic->Width * pic->Height;
        pic_free(pic);
    }
    std::printf("%llu pixels, checksum %016llx\n", (unsigned long long)pixels, (unsigned long long)sum);
    return 0;
}
