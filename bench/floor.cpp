// floor HEAPBYTES: the input and output procgfx cannot avoid, and nothing
// else. Run at the root of a data tree, it reads the palette picture and every
// texture and descriptor in the heap directory whole, then writes outputs of
// procgfx's sizes (palette.dat, a heap of HEAPBYTES, tmaps.tab) the way
// procgfx writes them. Timed against procgfx, it is the cost no change to the
// tool's own work can remove.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "support/outfile.h"
#include "support/verbose.h"
#include "tree/datatree.h"
#include "tree/gfxdata.h"

namespace {

size_t read_whole(const std::string &path, std::vector<unsigned char> &buf)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        fatal("floor: couldn't open `%s'", path.c_str());
    size_t total = 0, got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        total += got;
    std::fclose(f);
    return total;
}

void write_zeros(const char *path, size_t n)
{
    static const unsigned char zeros[65536] = {};
    out_file *f = out_xopen(path);
    for (size_t left = n; left > 0;) {
        const size_t k = left < sizeof zeros ? left : sizeof zeros;
        out_write(f, zeros, k);
        left -= k;
    }
    out_close(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const size_t heap_bytes = std::strtoul(argv[1], nullptr, 10);
    std::vector<unsigned char> buf(1 << 16);
    size_t total = read_whole(tree_palette_lbm, buf);
    DIR *dir = opendir(tree_heap_dir);
    if (!dir)
        fatal("floor: couldn't list %s", tree_heap_dir);
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            total += read_whole(std::string(tree_heap_dir) + "/" + e->d_name, buf);
    closedir(dir);
    write_zeros(tree_palette_dat, PALETTE_INFO_SIZE);
    write_zeros(tree_tmaps_dat, heap_bytes);
    write_zeros(tree_tmaps_tab, (size_t)TMAP_NROF * TMAP_RECORD_SIZE);
    out_commit();
    std::printf("read %zu bytes\n", total);
    return 0;
}
