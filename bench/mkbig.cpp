// mkbig FILE: the 4096 x 4096 8-plane ByteRun1 ILBM the loading comparisons use.
#include "bench/bigpicture.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    return iffw_save(argv[1], iffw_write(bench_big_picture(), {.compress = true})) ? 0 : 1;
}
