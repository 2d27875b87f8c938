// The loading call: every source gives the picture the loads by its rule
// give, a ceiling refuses a picture by its header, a map applied as the file
// is read gives what mapping the read picture gives, and the header call
// tells size, format, colour map and opacity without decoding.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "synthetic.h"
#include "testutil.h"

namespace {

// The source only points at the bytes of b, so b must outlive every call that uses the source. The
// fields not set here are zero.
pic_source from_memory(const picwrite_bytes &b)
{
    pic_source s{};
    s.kind = PIC_SOURCE_MEMORY;
    s.data = b.data();
    s.size = b.size();
    return s;
}

// Two null pointers count as equal, so a load that fails matches a reference read that failed too;
// a null against a picture is a difference.
bool same_picture(const PICTURE *a, const PICTURE *b)
{
    if (!a || !b)
        return a == b;
    // The size is taken from a alone. A planar row is rounded up to 16-pixel words in each plane:
    // a width of 41 gives 3 words, so 6 bytes per plane. Chunky rows count one byte a pixel and
    // 24-bit rows three, without padding.
    const size_t n = a->Type == PICT_PLANAR_INTERLEAVED ? (size_t)((a->Width + 15) >> 4) * 2 * a->Depth * a->Height
                     : (size_t)a->Width * a->Height * (a->Type == PICT_24BIT ? 3 : 1);
    // The order matters: type, size, depth and entry count are compared first, so that n, measured
    // on a, also fits the bitmap of b when memcmp reads it.
    return a->Type == b->Type && a->Width == b->Width && a->Height == b->Height && a->Depth == b->Depth &&
           a->PaletteEntries == b->PaletteEntries && std::memcmp(a->Bitmap, b->Bitmap, n) == 0 &&
           (!a->Palette || std::memcmp(a->Palette, b->Palette, 3 * (size_t)a->PaletteEntries) == 0);
}

// Files of the kinds the rules differ on.
struct sample {
    const char *name;
    picwrite_bytes bytes;
};
// A width of 40 is no multiple of 16, so planar rows carry padding (6 bytes a plane where 5 hold
// the pixels), and the PBM's 41 is odd.
std::vector<sample> samples()
{
    const std::vector<uint8_t> rgb = synth_photo_rgb(40, 30, 2);
    return {
        {"ILBM", picwrite_write(random_image(40, 30, 256, 1), {.compress = true})},
        {"PBM of odd width", picwrite_write(random_image(41, 30, 200, 2), {.pbm = true})},
        {"PNG", picwrite_png_rgb(40, 30, rgb.data())},
        {"TGA", picwrite_tga(40, 30, rgb, false)},
        {"ILBM of 5 planes", picwrite_write(random_image(40, 30, 32, 3), {.planes = 5})},
    };
}

TEST(Load, EverySourceGivesWhatItsRuleReads)
{
    temp_dir dir;
    for (const sample &s : samples()) {
        SCOPED_TRACE(s.name);
        const fs::path path = dir / "in";
        write_file(path, s.bytes);
        // Each row pairs a rule and layout with the picture the matching direct read call gives.
        // Where that call refuses the sample the pointer is null, and the load is then expected to
        // refuse it as well.
        struct want {
            int rule, layout;
            pic_ptr picture;
        } wants[] = {
            {PIC_RULE_STRICT, PICT_8BIT_CHUNKY, pic_ptr(pic_read_memory(s.bytes.data(), s.bytes.size(), 0, 0))},
            {PIC_RULE_STRICT, PICT_24BIT, pic_ptr(pic_read_memory(s.bytes.data(), s.bytes.size(), PICT_24BIT, 0))},
            {PIC_RULE_STRICT, PIC_LAYOUT_NATIVE, pic_ptr(pic_read_memory_native(s.bytes.data(), s.bytes.size(), 0))},
            {PIC_RULE_LENIENT, PIC_LAYOUT_NATIVE, pic_ptr(pic_read_any_memory(s.bytes.data(), s.bytes.size(), 0))},
        };
        for (const want &w : wants) {
            SCOPED_TRACE(std::to_string(w.rule) + " " + std::to_string(w.layout));
            pic_load_options o;
            pic_load_defaults(&o);
            o.rule = w.rule;
            o.layout = w.layout;
            // Held in a named string because the source keeps only a pointer to its characters; a
            // temporary would be gone before the load.
            const std::string path_text = path.string();
            pic_source by_path{};
            by_path.kind = PIC_SOURCE_PATH;
            by_path.path = path_text.c_str();
            // Opened anew for each row of the table, so no load starts where an earlier one left
            // the stream.
            stream_ptr f = temp_stream(s.bytes);
            pic_source by_stream{};
            by_stream.kind = PIC_SOURCE_STREAM;
            by_stream.stream = f.get();
            pic_source memory = from_memory(s.bytes);
            for (const pic_source *src : {&by_path, &by_stream, &memory}) {
                SCOPED_TRACE(src->kind);
                pic_ptr got(pic_load(src, &o));
                EXPECT_TRUE(same_picture(got.get(), w.picture.get()));
                // Checks both directions: a null result must come with an error code, and a
                // picture must leave none, even if an earlier call had failed.
                EXPECT_EQ(!got, pic_last_error() != PIC_ERR_NONE) << pic_last_reason();
            }
        }
    }
}

TEST(Load, CeilingRefusesByTheHeader)
{
    const std::vector<uint8_t> rgb = synth_noise_rgb(300, 200, 1);
    const picwrite_bytes png = picwrite_png_rgb(300, 200, rgb.data());
    const pic_source src = from_memory(png);
    pic_load_options o;
    pic_load_defaults(&o);
    o.rule = PIC_RULE_LENIENT;
    o.layout = PIC_LAYOUT_NATIVE;
    // One below the picture's 60000 pixels, so the ceiling is passed by the smallest possible
    // amount.
    o.max_pixels = 300 * 200 - 1;
    EXPECT_EQ(pic_load(&src, &o), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_TOO_LARGE);
    EXPECT_NE(std::string(pic_last_reason()).find("300x200"), std::string::npos) << pic_last_reason();
    // The format is known even though the picture was refused.
    EXPECT_STREQ(pic_last_format(), "PNG");
    // Exactly the pixel count is still accepted: the ceiling is inclusive.
    o.max_pixels = 300 * 200;
    pic_ptr fits(pic_load(&src, &o));
    EXPECT_TRUE(fits);

    // Options outside their bounds.
    const pic_map_ptr map = test_map(reinterpret_cast<const pic_rgb_t *>(rgb.data()), 16);
    // Each row breaks one thing: an unknown rule, a layout past the last, a negative ceiling, and
    // a map together with a 24-bit layout, which mapped pixels cannot have.
    const struct {
        int rule, layout;
        int64_t max;
        const pic_map *map;
    } bad[] = {{2, 0, 0, nullptr}, {0, PICT_NROF, 0, nullptr}, {0, 0, -1, nullptr}, {1, PICT_24BIT, 0, map.get()}};
    for (const auto &b : bad) {
        // All four fields are set on every pass, so nothing from the earlier loads or the previous
        // row can cause the refusal.
        o.rule = b.rule, o.layout = b.layout, o.max_pixels = b.max, o.map = b.map;
        EXPECT_EQ(pic_load(&src, &o), nullptr);
        EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT) << pic_last_reason();
    }
    EXPECT_EQ(pic_load(nullptr, nullptr), nullptr);
    EXPECT_EQ(pic_last_error(), PIC_ERR_ARGUMENT);
}

TEST(Load, MappedAsReadIsTheReadPictureMapped)
{
    // Through a map as the file is read, or read and then mapped: the same
    // picture, in every mode, for the PNG that is mapped band by band and
    // for the rest, the PBM whose rows keep their padding included.
    std::vector<uint8_t> pal = synth_noise_rgb(16, 16, 9);
    // Floyd-Steinberg carries its error into the next row, so a band that lost this state would
    // differ from the whole picture; the Bayer pattern depends on the pixel's position instead.
    for (int mode : {PIC_DITHER_NONE, PIC_DITHER_FLOYD_STEINBERG, PIC_DITHER_BAYER8}) {
        pic_map_options mo;
        pic_map_defaults(&mo);
        mo.dither = mode;
        mo.excluded[3] = 1;
        // The 16 x 16 noise pixels, 768 bytes, serve as the 256 palette entries. One map serves
        // all samples of a mode.
        const pic_map_ptr map = test_map(reinterpret_cast<const pic_rgb_t *>(pal.data()), 256, &mo);
        for (const sample &s : samples()) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(mode));
            pic_ptr want(pic_read_any_memory(s.bytes.data(), s.bytes.size(), 0));
            ASSERT_TRUE(want);
            // Maps in place, so want now holds the expected result.
            ASSERT_EQ(pic_map_picture(map.get(), want.get()), 0) << pic_last_reason();
            pic_load_options o;
            pic_load_defaults(&o);
            // The lenient rule is the one that matches pic_read_any_memory, which made the
            // reference. The layout stays at its default.
            o.rule = PIC_RULE_LENIENT;
            o.map = map.get();
            const pic_source src = from_memory(s.bytes);
            pic_ptr got(pic_load(&src, &o));
            ASSERT_TRUE(got) << pic_last_reason();
            EXPECT_TRUE(same_picture(got.get(), want.get()));
        }
    }
}

TEST(LoadInfo, HeaderTellsSizeFormatColoursAndOpacity)
{
    picwrite_png_image indexed;
    indexed.w = 5, indexed.h = 3, indexed.color_type = 3, indexed.depth = 8;
    // 5 x 3 samples, each index 1, inside the two-entry palette.
    indexed.samples.assign(15, 1);
    indexed.palette = {10, 20, 30, 40, 50, 60};
    picwrite_png_image rgba = indexed;
    rgba.color_type = 6, rgba.palette.clear();
    // Four channels for each of the 15 pixels.
    rgba.samples.assign(60, 7);
    picwrite_image ilbm = random_image(9, 4, 32, 1);
    picwrite_tga_form tga32;
    // The low four bits of a TGA descriptor count the alpha bits, so 8 declares a full alpha byte.
    tga32.w = 6, tga32.h = 2, tga32.bits = 32, tga32.descriptor = 8;
    const struct {
        const char *name;
        picwrite_bytes bytes;
        int w, h;
        const char *format;
        // The GIF row expects -1 in both, which is distinct from 0 entries and from 0 for no
        // opacity.
        int entries, alpha;
        std::vector<uint8_t> first; // the first entries' colours
    } cases[] = {
        {"indexed PNG", picwrite_png(indexed), 5, 3, "PNG", 2, 0, {10, 20, 30, 40, 50, 60}},
        {"RGBA PNG", picwrite_png(rgba), 5, 3, "PNG", 0, 1, {}},
        {"ILBM", picwrite_write(ilbm, {.planes = 5}), 9, 4, "ILBM", 32, 0,
         std::vector<uint8_t>(ilbm.palette.begin(), ilbm.palette.begin() + 6)},
        {"ILBM with a transparent colour", picwrite_write(ilbm, {.transparent = 2}), 9, 4, "ILBM", 32, 1, {}},
        {"32-bit TGA", picwrite_tga_header(tga32), 6, 2, "TGA", 0, 1, {}},
        {"GIF", picwrite_gif(7, 5, true, 0, 0, 7, 5, -1, picwrite_bytes(35, 1)), 7, 5, "GIF", -1, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pic_info info;
        const pic_source src = from_memory(c.bytes);
        ASSERT_EQ(pic_load_info(&src, &info), 0) << pic_last_reason();
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_STREQ(info.format, c.format);
        EXPECT_EQ(info.palette_entries, c.entries);
        EXPECT_EQ(info.alpha, c.alpha);
        // Compares only as many bytes as the row lists, six for two colours; rows with an empty
        // list skip this.
        if (!c.first.empty()) {
            EXPECT_EQ(std::memcmp(info.palette, c.first.data(), c.first.size()), 0);
        }
        // From a stream, which is put back where it stood.
        stream_ptr f = temp_stream(c.bytes);
        pic_source by_stream{};
        by_stream.kind = PIC_SOURCE_STREAM;
        by_stream.stream = f.get();
        pic_info again;
        ASSERT_EQ(pic_load_info(&by_stream, &again), 0);
        EXPECT_EQ(again.width, c.w);
        EXPECT_EQ(std::ftell(f.get()), 0);
    }
    // Twenty bytes, more than the 18 of a TGA header, so the text is not refused merely for being
    // shorter than that.
    const picwrite_bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', 'x', 'x', 'x', 'x', 'x',
                                 'x', 'x', 'x'};
    pic_info info;
    const pic_source src = from_memory(text);
    EXPECT_EQ(pic_load_info(&src, &info), -1);
    EXPECT_NE(pic_last_error(), PIC_ERR_NONE);
}

} // namespace
