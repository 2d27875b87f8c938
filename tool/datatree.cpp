// The data tree's rule for slots.
#include "datatree.h"

#include <cstring>

#include "gfxdata.h"
#include "txtr.h"

tree_slot_status tree_entry_slot(const char *name, int *slot)
{
    const char *dot = std::strchr(name, '.');
    if (!dot)
        return TREE_SLOT_NONE;
    const char *end;
    int n;
    switch (scan_int(dot + 1, &n, &end)) {
    case SCAN_NONE:
        return TREE_SLOT_NONE;
    case SCAN_RANGE:
        return TREE_SLOT_RANGE;
    case SCAN_OK:
        break;
    }
    if (n < 0 || n >= TMAP_NROF)
        return TREE_SLOT_RANGE;
    *slot = n;
    return TREE_SLOT_OK;
}
