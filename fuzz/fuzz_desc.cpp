// Fuzz target: descriptor text applied to a texture record.
//
// Input: bytes 0 to 3 give the texture's width and height (16 bits each,
// little-endian, as signed values); the rest is the descriptor.
#include <cstdint>
#include <cstring>

#include "tree/txtr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    tmap_t t = {};
    t.width = (int16_t)(data[0] | data[1] << 8);
    t.height = (int16_t)(data[2] | data[3] << 8);
    txtr_desc_defaults(&t);
    txtr_apply_desc(&t, reinterpret_cast<const char *>(data + 4), size - 4, "fuzz.nfo");
    return 0;
}
