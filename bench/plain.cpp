// procgfx_plain: procgfx's own run with every nearest-colour search made by
// the plain single search. The choice is made while the program starts,
// before main, so the run is procgfx's object code unchanged; bench/run.sh
// checks that both write the same bytes and times one against the other.
#include "pic/pic.h"
#include "pic/pichooks.h"

namespace {

struct plain_search {
    plain_search() { pic_simd_select(PIC_SIMD_PLAIN); }
} const select_plain;

} // namespace
