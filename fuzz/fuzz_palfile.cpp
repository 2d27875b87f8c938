// Fuzz target: palette files (gfxview/palfile.h) of every kind on any bytes.
// What reads holds whole colours, at least one and at most the bound; the
// colours written back in the same kind (GIMP, JASC, hex; an Adobe table
// when they fit) read back as the same colours.
//
// Input: byte 0 picks the kind (1 GIMP, 2 JASC or RIFF, 3 Adobe, 4 hex, by
// its value mod 4 plus 1); the rest is the file.
#include <cstdint>
#include <string>
#include <vector>

#include "gfxview/palfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const palfile_kind kind = (palfile_kind)(data[0] % 4 + 1);
    std::vector<uint8_t> rgb;
    std::string why;
    if (!palfile_read(kind, data + 1, size - 1, &rgb, &why)) {
        if (why.empty() || !rgb.empty())
            __builtin_trap(); // a refusal says why and gives no colours
        return 0;
    }
    const size_t entries = rgb.size() / 3;
    if (rgb.size() % 3 != 0 || entries == 0 || entries > kPalfileMaxEntries)
        __builtin_trap();
    if (kind == PALFILE_ACT && entries > 256)
        __builtin_trap();
    const std::string file = palfile_write(kind, rgb.data(), entries, "fuzz", &why);
    if (file.empty())
        __builtin_trap();
    std::vector<uint8_t> back;
    if (!palfile_read(kind, reinterpret_cast<const uint8_t *>(file.data()), file.size(), &back, &why) || back != rgb)
        __builtin_trap();
    return 0;
}
