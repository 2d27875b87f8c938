// Benchmarks: the palette tables by the plain search and by the batch search
// (portable and AVX2), true-colour remapping through the table and through
// the batch matcher, a map's dithering modes against its nearest entry, and
// loading a 4096 x 4096 8-plane ByteRun1 ILBM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "pic/pic.h"
#include "tree/paltab.h"
#include "bench/bigpicture.h"
#include "tests/synthetic.h"
#include "pic/pichooks.h"

namespace {

// A palette like the game's: assorted colours, then smooth ramps from 128.
palette_info make_palette()
{
    palette_info pi = {};
    std::mt19937 rng(7);
    for (int i = 0; i < 128; ++i)
        for (int c = 0; c < 3; ++c)
            pi.colormap[i][c] = (uint8_t)rng();
    for (int i = 128; i < 256; ++i) {
        const int ramp = (i - 128) / 16, s = i % 16;
        pi.colormap[i][0] = (uint8_t)(s * 16 * (ramp & 1) + 10);
        pi.colormap[i][1] = (uint8_t)(s * 15 * ((ramp >> 1) & 1) + 20);
        pi.colormap[i][2] = (uint8_t)(s * 14 * ((ramp >> 2) & 1) + 5);
    }
    return pi;
}

// Every table of palette_info with the plain single search, query by query,
// exactly as the tables are defined.
void tables_plain(palette_info *pi)
{
    const pic_rgb_t *pal = pi->colormap;
    for (int i = 0; i < 32768; ++i) {
        const int r = 8 * (i & 31), g = 8 * ((i >> 5) & 31), b = 8 * ((i >> 10) & 31);
        pi->inverse_cmap[i] = (uint8_t)pic_find_closest_color(r, g, b, pal, 256);
        pi->inverse_cmap_gouraud[i] = (uint8_t)(128 + pic_find_closest_color(r, g, b, pal + 128, 128));
    }
    for (int j = 0; j < 256; ++j)
        for (int k = 0; k < 256; ++k) {
            const int r = pal[k][0], g = pal[k][1], b = pal[k][2];
            pi->shade_map[j][k] = (uint8_t)pic_find_closest_color(r + (-r * j) / 256, g + ((170 - g) * j) / 256,
                                                                  b + ((255 - b) * j) / 256, pal, 256);
        }
    for (int k = 0; k < 256; ++k)
        pi->halfbright_cmap[k] = (uint8_t)pic_find_closest_color(pal[k][0] >> 1, pal[k][1] >> 1, pal[k][2] >> 1, pal, 256);
    pi->colors[0] = (uint8_t)pic_find_closest_color(255, 255, 255, pal, 256);
    pi->colors[1] = (uint8_t)pic_find_closest_color(0, 0, 0, pal, 256);
    pi->colors[2] = (uint8_t)pic_find_closest_color(0, 170, 255, pal, 256);
}

// The same tables through the tool's stages.
void tables_fast(palette_info *pi)
{
    pal_search s;
    pal_search_init(&s, pi);
    pal_inverse(pi, &s, 0, 32768);
    for (int j = 0; j < 256; ++j)
        pal_shade_column(pi, &s, j);
    pal_halfbright(pi, &s);
    pal_reference_colors(pi, &s);
    pal_search_free(&s);
}

void BM_TablesPlain(benchmark::State &state)
{
    palette_info pi = make_palette();
    for (auto _ : state) {
        tables_plain(&pi);
        benchmark::DoNotOptimize(pi.shade_map[255][255]);
    }
}
BENCHMARK(BM_TablesPlain)->Unit(benchmark::kMillisecond);

void BM_TablesFast(benchmark::State &state)
{
    const int want = (int)state.range(0);
    if (pic_simd_select(want) != want) {
        state.SkipWithError("AVX2 not available on this processor");
        return;
    }
    palette_info pi = make_palette(), check = make_palette();
    tables_plain(&check);
    for (auto _ : state) {
        tables_fast(&pi);
        benchmark::DoNotOptimize(pi.shade_map[255][255]);
    }
    if (std::memcmp(&pi, &check, sizeof pi) != 0)
        state.SkipWithError("tables differ from the plain search");
    state.SetLabel(want == PIC_SIMD_AVX2 ? "avx2" : "portable");
    pic_simd_select(PIC_SIMD_AUTO);
}
BENCHMARK(BM_TablesFast)->Arg(PIC_SIMD_PORTABLE)->Arg(PIC_SIMD_AVX2)->Unit(benchmark::kMillisecond);

void BM_MatcherBuild(benchmark::State &state)
{
    const palette_info pi = make_palette();
    for (auto _ : state) {
        pic_matcher *m = pic_matcher_new(pi.colormap, 256);
        benchmark::DoNotOptimize(m);
        pic_matcher_free(m);
    }
}
BENCHMARK(BM_MatcherBuild)->Unit(benchmark::kMicrosecond);

// 256 queries, as pic_remap makes: the plain search against the batch call
// on a palette it has seen (the matcher is kept).
void BM_Remap256(benchmark::State &state)
{
    const palette_info pi = make_palette();
    pic_rgb_t q[256];
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            q[i][c] = (uint8_t)(pi.colormap[i][c] ^ 5);
    uint8_t out[256];
    for (auto _ : state) {
        if (state.range(0))
            pic_find_closest_colors(q, 256, pi.colormap, 256, out);
        else
            for (int i = 0; i < 256; ++i)
                out[i] = (uint8_t)pic_find_closest_color(q[i][0], q[i][1], q[i][2], pi.colormap, 256);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetLabel(state.range(0) ? "batch" : "plain");
}
BENCHMARK(BM_Remap256)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// True-colour remapping of a 4096 x 4096 picture (0: the photograph-like
// scene, 1: noise) on one path: range(1) 0 through a fresh table each time
// (filling included), 1 through the batch matcher. Items are pixels, so the
// rate is pixels a second; results are checked against the batch matcher.
void BM_RemapTrueColour(benchmark::State &state)
{
    const bool noise = state.range(0) == 1, batch = state.range(1) == 1;
    const int want = (int)state.range(2);
    if (pic_simd_select(want) != want) {
        state.SkipWithError("AVX2 not available on this processor");
        return;
    }
    static const std::vector<uint8_t> pictures[2] = {synth_photo_rgb(4096, 4096, 1), synth_noise_rgb(4096, 4096, 1)};
    const std::vector<uint8_t> &rgb = pictures[noise];
    const size_t n = rgb.size() / 3;
    const palette_info pi = make_palette();
    std::vector<uint8_t> out(n), check(n);
    pic_matcher_ptr m(pic_matcher_new(pi.colormap, 256));
    pic_matcher_find(m.get(), reinterpret_cast<const pic_rgb_t *>(rgb.data()), (int)n, check.data());
    for (auto _ : state) {
        if (batch) {
            pic_matcher_find(m.get(), reinterpret_cast<const pic_rgb_t *>(rgb.data()), (int)n, out.data());
        } else {
            pic_rgb_table_ptr t(pic_rgb_table_new(pi.colormap, 256));
            pic_rgb_table_find(t.get(), rgb.data(), n, out.data());
        }
        benchmark::DoNotOptimize(out[0]);
    }
    if (out != check)
        state.SkipWithError("results differ from the batch matcher");
    state.SetLabel(std::string(noise ? "noise " : "photo ") + (batch ? "batch " : "table ") +
                   (want == PIC_SIMD_AVX2 ? "avx2" : "portable"));
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
    pic_simd_select(PIC_SIMD_AUTO);
}
BENCHMARK(BM_RemapTrueColour)
    ->ArgsProduct({{0, 1}, {0, 1}, {PIC_SIMD_PORTABLE, PIC_SIMD_AVX2}})
    ->Unit(benchmark::kMillisecond);

// Floyd-Steinberg of a 4096 x 4096 picture (0: the photograph-like scene,
// 1: noise) to the game-like palette on one thread, its table made afresh
// each time: the serial lookups that each wait on the pixel before.
void BM_DitherFloydSteinberg(benchmark::State &state)
{
    const bool noise = state.range(0) == 1;
    static const std::vector<uint8_t> pictures[2] = {synth_photo_rgb(4096, 4096, 1), synth_noise_rgb(4096, 4096, 1)};
    const std::vector<uint8_t> &rgb = pictures[noise];
    const palette_info pi = make_palette();
    pic_dither_options opt;
    pic_dither_defaults(&opt);
    opt.mode = PIC_DITHER_FLOYD_STEINBERG;
    std::vector<uint8_t> out(rgb.size() / 3);
    for (auto _ : state) {
        if (pic_dither_pixels(rgb.data(), nullptr, 4096, 4096, pi.colormap, 256, &opt, out.data()) != 0)
            state.SkipWithError(pic_last_reason());
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetLabel(noise ? "noise" : "photo");
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_DitherFloydSteinberg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 4096 x 4096 picture (0: the photograph-like scene, 1: noise) mapped
// through a fresh map of the game-like palette on one thread, by mode
// (range(1): PIC_DITHER_NONE, FLOYD_STEINBERG, SIERRA, BAYER8, BLUE_NOISE),
// as one band: ordered and diffused modes against the plain nearest entry
// in one run.
void BM_MapModes(benchmark::State &state)
{
    const bool noise = state.range(0) == 1;
    const int mode = (int)state.range(1);
    static const std::vector<uint8_t> pictures[2] = {synth_photo_rgb(4096, 4096, 1), synth_noise_rgb(4096, 4096, 1)};
    const std::vector<uint8_t> &rgb = pictures[noise];
    const palette_info pi = make_palette();
    pic_map_options opt;
    pic_map_defaults(&opt);
    opt.dither = mode;
    std::vector<uint8_t> out(rgb.size() / 3);
    for (auto _ : state) {
        pic_map_ptr map(pic_map_new(pi.colormap, 256, &opt));
        pic_map_rows_ptr rows(map ? pic_map_rows_new(map.get(), 4096) : nullptr);
        if (!rows || pic_map_rows_put(rows.get(), rgb.data(), nullptr, 4096, out.data()) != 0)
            state.SkipWithError(pic_last_reason());
        benchmark::DoNotOptimize(out[0]);
    }
    static const char *const names[] = {"none", "floyd-steinberg", "sierra", "sierra-lite", "atkinson", "jjn",
                                        "bayer2", "bayer4", "bayer8", "blue-noise"};
    state.SetLabel(std::string(noise ? "noise " : "photo ") + names[mode]);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_MapModes)
    ->ArgsProduct({{0, 1},
                   {PIC_DITHER_NONE, PIC_DITHER_FLOYD_STEINBERG, PIC_DITHER_SIERRA, PIC_DITHER_BAYER8,
                    PIC_DITHER_BLUE_NOISE}})
    ->Unit(benchmark::kMillisecond);

// The big picture, written once.
const std::string &big_ilbm()
{
    static std::string path;
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() / "procgfx-bench-4096.lbm").string();
        picwrite_save(path, picwrite_write(bench_big_picture(), {.compress = true}));
    }
    return path;
}

void BM_Load4096(benchmark::State &state)
{
    const int type = (int)state.range(0);
    const std::string &path = big_ilbm();
    for (auto _ : state) {
        PICTURE *pic = pic_open(path.c_str(), type, 0);
        if (!pic) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(pic->Bitmap[0]);
        pic_free(pic);
    }
    state.SetLabel(type == PICT_24BIT ? "24-bit" : "chunky");
    state.SetBytesProcessed((int64_t)state.iterations() * 4096 * 4096);
}
BENCHMARK(BM_Load4096)->Arg(PICT_8BIT_CHUNKY)->Arg(PICT_24BIT)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
