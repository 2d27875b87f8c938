// The data tree's rules for names: descriptors and slots.
#include "datatree.h"

#include <cstring>

#include "gfxdata.h"
#include "txtr.h"

bool tree_is_descriptor(const std::string &name)
{
    // The length test rules out a bare `.nfo' and keeps size() - 4 from wrapping.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".nfo") == 0;
}

std::string tree_descriptor_for(const std::string &texture)
{
    // Cut at the first dot: `wall.12.png' gives `wall.nfo'.
    const size_t dot = texture.find('.');
    return dot == std::string::npos ? std::string() : texture.substr(0, dot) + ".nfo";
}

tree_slot_status tree_entry_slot(const char *name, int *slot)
{
    const char *dot = std::strchr(name, '.');
    if (!dot)
        return TREE_SLOT_NONE;
    const char *end;
    int n;
    // Text after the number is not checked here, since end goes unread.
    switch (scan_int(dot + 1, &n, &end)) {
    case SCAN_NONE:
        return TREE_SLOT_NONE;
    case SCAN_RANGE:
        return TREE_SLOT_RANGE;
    case SCAN_OK:
        break;
    }
    // *slot is written only past this test; other statuses leave it untouched.
    if (n < 0 || n >= TMAP_NROF)
        return TREE_SLOT_RANGE;
    *slot = n;
    return TREE_SLOT_OK;
}
