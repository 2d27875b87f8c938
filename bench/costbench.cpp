// costbench SRC OUT [RUNS [tally]]: the CIEDE2000 figures of a mapped picture OUT
// (an indexed PNG) against its source SRC, timed on one thread against
// the straightforward way (each pair through cie_de2000, the same memo of
// pairs met lately), runs interleaved, medians printed; then the tally on
// every core and on two, and the batched difference alone on each of its
// paths. Both ways' figures are printed, to the millionth.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gfxview/gfxview.h"
#include "support/parallel.h"

namespace {

std::vector<unsigned char> read_all(const char *path)
{
    std::vector<unsigned char> file;
    std::FILE *in = std::fopen(path, "rb");
    if (!in)
        return file;
    unsigned char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        file.insert(file.end(), buf, buf + n);
    std::fclose(in);
    return file;
}

// The straightforward figures: every pair not in the memo through
// cie_lab_from_srgb and cie_de2000, summed in order.
cie_summary plain_cost(const uint8_t *rgb, const uint8_t *indices, size_t n, const picwrite_bytes &map)
{
    const size_t entries = map.size() / 3;
    std::vector<cie_lab> lab(entries);
    for (size_t e = 0; e < entries; ++e)
        lab[e] = cie_lab_from_srgb(map[3 * e], map[3 * e + 1], map[3 * e + 2]);
    struct memo {
        uint64_t key = ~uint64_t(0);
        double de = 0;
    };
    std::vector<memo> memos(size_t(1) << 14);
    std::vector<cie_weighted> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = (uint64_t)view_rgb_key(rgb + 3 * i) << 8 | indices[i];
        memo &m = memos[(uint32_t)(key * 0x9e3779b97f4a7c15u >> 50)];
        if (m.key != key) {
            m.key = key;
            m.de = indices[i] < entries ? cie_de2000(cie_lab_from_srgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]),
                                                     lab[indices[i]])
                                        : 0;
        }
        values.push_back({m.de, 1});
    }
    return cie_summarise(values);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(const char *what, const cie_summary &s)
{
    std::printf("%-8s mean %.6f  p95 %.6f  max %.6f  over %.6f%%\n", what, s.mean, s.p95, s.max, s.over_jnd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const bool only_tally = argc > 4 && std::string(argv[4]) == "tally"; // for a profile of the tally alone
    const std::vector<unsigned char> sf = read_all(argv[1]), of = read_all(argv[2]);
    PICTURE *src = pic_read_memory_native(sf.data(), sf.size(), 0);
    PICTURE *out = pic_read_memory_native(of.data(), of.size(), 0);
    if (!src || !out || pic_convert(src, PICT_24BIT) != 0 || out->Type != PICT_8BIT_CHUNKY ||
        src->Width != out->Width || src->Height != out->Height) {
        std::fprintf(stderr, "costbench: need a picture and its mapping (an indexed picture of its size)\n");
        return 1;
    }
    const size_t n = (size_t)src->Width * src->Height;
    picwrite_bytes map;
    for (int e = 0; e < out->PaletteEntries; ++e)
        map.insert(map.end(), out->Palette[e], out->Palette[e] + 3);
    std::vector<double> plain, tally;
    cie_summary ps, ts;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        if (!only_tally)
            ps = plain_cost(src->Bitmap, out->Bitmap, n, map);
        plain.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        view_cost_tally t;
        view_cost_begin(&t, map, 0, -1);
        view_cost_add(&t, src->Bitmap, nullptr, out->Bitmap, n);
        ts = view_cost_end(&t);
        tally.push_back(seconds_since(t0));
    }
    std::printf("%zu pixels, %d runs, one thread: straightforward %.1f ns/pixel, tally %.2f ns/pixel (%.3fx)\n", n,
                runs, median(plain) * 1e9 / n, median(tally) * 1e9 / n, median(tally) / median(plain));
    print("plain", ps);
    print("tally", ts);
    // The batched difference alone, every pixel in blocks as the tally
    // hands them out, on each path this machine has.
    cie_table tab;
    cie_table_fill(&tab, map.data(), map.size() / 3);
    std::vector<double> found(256);
    for (const auto &[path, name] : {std::pair{CIE_PATH_PORTABLE, "portable"}, std::pair{CIE_PATH_AVX2, "AVX2"},
                                      std::pair{CIE_PATH_AVX512, "AVX-512"}}) {
        if (only_tally || !cie_de2000_batch_on(path, tab, src->Bitmap, out->Bitmap, 1, found.data()))
            continue;
        std::vector<double> took;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t at = 0; at < n; at += 256)
                cie_de2000_batch_on(path, tab, src->Bitmap + 3 * at, out->Bitmap + at, std::min<size_t>(256, n - at),
                                    found.data());
            took.push_back(seconds_since(t0));
        }
        std::printf("batched difference alone, %s path: %.2f ns/pixel\n", name, median(took) * 1e9 / n);
    }
    for (int threads : {par_cores(), 2}) {
        if (only_tally)
            break;
        pic_set_threads(threads);
        std::vector<double> wall;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            ts = view_mapping_cost(src->Bitmap, nullptr, 0, -1, out->Bitmap, n, map);
            wall.push_back(seconds_since(t0));
        }
        std::printf("view_mapping_cost on %d threads: %.2f ms wall\n", threads, median(wall) * 1e3);
    }
    pic_free(src);
    pic_free(out);
    return 0;
}
