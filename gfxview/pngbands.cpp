// PNGs made band by band on every core. Each band of rows is filtered and
// deflated on its own (its dictionary the 32 KiB before it, which the worker
// filters too, as a single stream would have it), ending in a sync flush (an
// empty stored block, so that the next band starts on a byte), and the
// bands' streams, one after the other with one Adler-32 combined from
// theirs, form the file's zlib stream. The bands are cut by rows alone, so a
// file is the same bytes however many threads make it.
//
// A preview's bands are drawn as they are compressed (256 KiB of rows, the
// Sub filter, level 1), so that no picture is ever held whole; a picture
// held whole (convert's outputs) is compressed in bands of the same size at
// level 6 with each row's filter chosen as the one whose bytes, taken as
// signed, sum smallest (none for indexed pictures), or fast as the previews;
// small bands keep each thread's buffers small, and cost the file about 0.01%.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <zlib.h>

#include "gfxview.h"
#include "support/parallel.h"

namespace {

struct band_out {
    std::vector<uint8_t> z;
    uLong adler = 1;
    size_t raw = 0;
    bool ok = false;
};

void put_be32(picwrite_bytes &v, uint32_t x)
{
    const uint8_t b[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    v.insert(v.end(), b, b + 4);
}

void put_chunk(picwrite_bytes &png, const char *type, const uint8_t *a, size_t na, const uint8_t *b = nullptr,
               size_t nb = 0)
{
    put_be32(png, (uint32_t)(na + nb));
    const size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), a, a + na);
    if (nb)
        png.insert(png.end(), b, b + nb);
    put_be32(png, (uint32_t)crc32(0, png.data() + at, (uInt)(4 + na + nb)));
}

// Each worker's buffers, kept from band to band.
struct scratch {
    view_image band{0, 0, 0, 3};
    std::vector<uint8_t> filtered, z;
};

// How a band's rows are filtered and compressed.
struct band_style {
    int level = 1;
    int strategy = Z_DEFAULT_STRATEGY;
    int filter = 1; // a PNG filter type for every row, or -1 to choose each row's
};

// The Paeth predictor of a pixel byte from its left, upper and upper-left
// neighbours.
inline uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}
// The filtered row (filter byte first) of `stride` bytes s with the row above
// it `up` (null for the first), `bpp` bytes a pixel.
void filter_row(int type, const uint8_t *s, const uint8_t *up, size_t stride, size_t bpp, uint8_t *d)
{
    static const std::vector<uint8_t> none(1 << 16, 0);
    std::vector<uint8_t> zeros;
    if (!up && type >= 2) { // the row above the first is zeros
        if (stride <= none.size()) {
            up = none.data();
        } else {
            zeros.assign(stride, 0);
            up = zeros.data();
        }
    }
    d[0] = (uint8_t)type;
    ++d;
    const size_t lead = std::min(bpp, stride);
    switch (type) {
    case 0:
        std::memcpy(d, s, stride);
        break;
    case 1:
        std::memcpy(d, s, lead);
        for (size_t i = bpp; i < stride; ++i)
            d[i] = (uint8_t)(s[i] - s[i - bpp]);
        break;
    case 2:
        for (size_t i = 0; i < stride; ++i)
            d[i] = (uint8_t)(s[i] - up[i]);
        break;
    case 3:
        for (size_t i = 0; i < lead; ++i)
            d[i] = (uint8_t)(s[i] - (up[i] >> 1));
        for (size_t i = bpp; i < stride; ++i)
            d[i] = (uint8_t)(s[i] - ((s[i - bpp] + up[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < lead; ++i)
            d[i] = (uint8_t)(s[i] - up[i]);
        for (size_t i = bpp; i < stride; ++i)
            d[i] = (uint8_t)(s[i] - paeth(s[i - bpp], up[i], up[i - bpp]));
        break;
    }
}
// The row s (with the row above it `up`, null for the first) filtered as
// `style` says into d (stride + 1 bytes).
void filter_picture_row(const band_style &style, const uint8_t *s, const uint8_t *up, size_t stride, size_t bpp,
                        uint8_t *d, std::vector<uint8_t> &trial)
{
    if (style.filter >= 0)
        return filter_row(style.filter, s, up, stride, bpp, d);
    trial.resize(stride + 1);
    uint64_t best = UINT64_MAX;
    for (int type = 0; type < 5; ++type) {
        filter_row(type, s, up, stride, bpp, trial.data());
        uint64_t sum = 0;
        for (size_t i = 1; i <= stride; ++i)
            sum += (uint64_t)std::abs((int)(int8_t)trial[i]);
        if (sum < best) {
            best = sum;
            std::memcpy(d, trial.data(), stride + 1);
        }
    }
}

// `own` filtered bytes after `dict` bytes that come before them in the
// stream, deflated into out.
void deflate_band(const band_style &style, const uint8_t *filtered, size_t dict, size_t own, bool last,
                  std::vector<uint8_t> &z, band_out &out)
{
    const size_t dict_from = dict > 32768 ? dict - 32768 : 0;
    out.raw = own;
    out.adler = adler32(1, filtered + dict, (uInt)own);
    z_stream zs = {};
    if (deflateInit2(&zs, style.level, Z_DEFLATED, -15, 8, style.strategy) != Z_OK)
        return;
    if (dict && deflateSetDictionary(&zs, filtered + dict_from, (uInt)(dict - dict_from)) != Z_OK) {
        deflateEnd(&zs);
        return;
    }
    z.resize(deflateBound(&zs, (uLong)own) + 16);
    zs.next_in = const_cast<uint8_t *>(filtered + dict);
    zs.avail_in = (uInt)own;
    zs.next_out = z.data();
    zs.avail_out = (uInt)z.size();
    const int status = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.ok = (last ? status == Z_STREAM_END : status == Z_OK) && zs.avail_in == 0;
    out.z.assign(z.begin(), z.begin() + (long)zs.total_out);
    deflateEnd(&zs);
}

// Rows [y0, y0 + rows) drawn, filtered and deflated.
void make_band(int w, int channels, int y0, int rows, bool last, const view_rows_fn &draw, scratch &k,
               band_out &out)
{
    const size_t stride = (size_t)w * channels;
    const int before = std::min(y0, (int)((32768 + stride) / (stride + 1)));
    view_image &band = k.band;
    band.w = w;
    band.h = before + rows;
    band.y0 = y0 - before;
    band.rgb.assign(stride * band.h, 0);
    draw(band);
    const std::vector<uint8_t> &px = band.rgb;
    std::vector<uint8_t> &filtered = k.filtered;
    filtered.resize((stride + 1) * band.h);
    const size_t lead = std::min(stride, (size_t)channels);
    for (int y = 0; y < band.h; ++y) {
        const uint8_t *s = &px[stride * y];
        uint8_t *d = &filtered[(stride + 1) * y];
        d[0] = 1; // Sub
        std::memcpy(d + 1, s, lead);
        for (size_t i = lead; i < stride; ++i)
            d[1 + i] = (uint8_t)(s[i] - s[i - lead]);
    }
    const size_t dict = (stride + 1) * before;
    deflate_band(band_style{}, filtered.data(), dict, filtered.size() - dict, last, k.z, out);
}

// The style of a picture held whole: small, level 6 and each row's filter
// chosen (none for indices); fast, level 1 and Sub (none and runs for
// indices).
band_style style_of(picwrite_png_speed speed, int channels)
{
    band_style style;
    if (speed == PICWRITE_PNG_FAST) {
        style.filter = channels == 1 ? 0 : 1;
        style.strategy = channels == 1 ? Z_RLE : Z_DEFAULT_STRATEGY;
    } else {
        style.level = 6;
        style.filter = channels == 1 ? 0 : -1;
        style.strategy = channels == 1 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    }
    return style;
}
constexpr size_t kBandBytes = (size_t)256 << 10;

// How a picture held whole or fed row by row is cut: the same bands in
// either case, so that the files are the same bytes.
struct band_plan {
    size_t stride = 0, bpp = 0;
    int h = 0, band_rows = 1, bands = 0;
    int first(int b) const { return b * band_rows; }
    int rows(int b) const { return std::min(band_rows, h - first(b)); }
    // The rows before band b whose filtered bytes are its dictionary.
    int before(int b) const { return std::min(first(b), (int)((32768 + stride) / (stride + 1))); }
    // The first row band b reads: the one above its dictionary's, which
    // its first row is filtered against.
    int reads_from(int b) const { return std::max(0, first(b) - before(b) - 1); }
};

band_plan plan_of(int w, int h, int channels)
{
    band_plan p;
    p.stride = (size_t)w * channels;
    p.bpp = (size_t)channels;
    p.h = h;
    p.band_rows = (int)std::clamp<size_t>(kBandBytes / (p.stride + 1), 1, (size_t)std::max(h, 1));
    p.bands = (h + p.band_rows - 1) / p.band_rows;
    return p;
}

// Each worker's buffers, kept from band to band.
struct band_buffers {
    std::vector<uint8_t> filtered, z, trial;
};

// Band b, with the rows before it that give its dictionary, filtered and
// deflated into out: row y of the picture is at base + stride * (y -
// base_y), from row plan.reads_from(b) to the band's last.
void encode_band(const band_plan &plan, const band_style &style, int b, const uint8_t *base, int base_y,
                 band_buffers &k, band_out &out)
{
    const size_t stride = plan.stride;
    const int y0 = plan.first(b), rows = plan.rows(b), before = plan.before(b);
    k.filtered.resize((stride + 1) * (size_t)(before + rows));
    for (int i = 0; i < before + rows; ++i) {
        const int y = y0 - before + i;
        const uint8_t *s = base + stride * (size_t)(y - base_y);
        filter_picture_row(style, s, y > 0 ? s - stride : nullptr, stride, plan.bpp, &k.filtered[(stride + 1) * (size_t)i],
                           k.trial);
    }
    const size_t dict = (stride + 1) * (size_t)before;
    deflate_band(style, k.filtered.data(), dict, k.filtered.size() - dict, b == plan.bands - 1, k.z, out);
}

// The signature and the chunks before the image data.
picwrite_bytes head_piece(int w, int h, int color_type, const picwrite_bytes &palette, const picwrite_bytes &trns)
{
    picwrite_bytes head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    picwrite_bytes ihdr;
    put_be32(ihdr, (uint32_t)w);
    put_be32(ihdr, (uint32_t)h);
    ihdr.insert(ihdr.end(), {8, (uint8_t)color_type, 0, 0, 0});
    put_chunk(head, "IHDR", ihdr.data(), ihdr.size());
    if (!palette.empty())
        put_chunk(head, "PLTE", palette.data(), palette.size());
    if (!trns.empty())
        put_chunk(head, "tRNS", trns.data(), trns.size());
    return head;
}

// A band's IDAT chunk, made in the band's own vector z: the zlib header
// before the first band, the checksum of the whole stream (`adler`) after
// the last.
picwrite_bytes idat_piece(picwrite_bytes &z, bool first, bool last, uLong adler)
{
    picwrite_bytes front;
    put_be32(front, (uint32_t)(z.size() + (first ? 2 : 0) + (last ? 4 : 0)));
    front.insert(front.end(), {'I', 'D', 'A', 'T'});
    if (first)
        front.insert(front.end(), {0x78, 0x01});
    if (last)
        put_be32(z, (uint32_t)adler);
    z.insert(z.begin(), front.begin(), front.end());
    put_be32(z, (uint32_t)crc32(0, z.data() + 4, (uInt)(z.size() - 4)));
    return std::move(z);
}

// The file from its header's colour type, palette and tRNS, and the bands,
// in pieces: the signature and the chunks before the image data, one IDAT
// chunk a band (each made in its band's own vector), and IEND. None when a
// band failed.
std::vector<picwrite_bytes> join_bands(int w, int h, int color_type, const picwrite_bytes &palette,
                                       const picwrite_bytes &trns, std::vector<band_out> &out)
{
    uLong adler = 1;
    for (size_t b = 0; b < out.size(); ++b) {
        if (!out[b].ok)
            return {};
        adler = b == 0 ? out[b].adler : adler32_combine(adler, out[b].adler, (z_off_t)out[b].raw);
    }
    std::vector<picwrite_bytes> pieces;
    pieces.reserve(out.size() + 2);
    pieces.push_back(head_piece(w, h, color_type, palette, trns));
    for (size_t b = 0; b < out.size(); ++b)
        pieces.push_back(idat_piece(out[b].z, b == 0, b + 1 == out.size(), adler));
    put_chunk(pieces.emplace_back(), "IEND", nullptr, 0);
    return pieces;
}

// The pieces one after the other.
picwrite_bytes joined(const std::vector<picwrite_bytes> &pieces)
{
    size_t n = 0;
    for (const picwrite_bytes &p : pieces)
        n += p.size();
    picwrite_bytes file;
    file.reserve(n);
    for (const picwrite_bytes &p : pieces)
        file.insert(file.end(), p.begin(), p.end());
    return file;
}

// Bands 0 to bands - 1 made by `make` on up to `team` threads (the calling
// thread's included), each thread with its scratch, taken in order at most
// two a thread ahead of the next to be put; each band's IDAT chunk given to
// `put` on the calling thread as soon as it and those before it are done,
// the checksum of the whole stream after the last. False when a band failed.
template <class Scratch>
bool put_bands(int bands, int team, const std::function<void(int band, Scratch &k, band_out &out)> &make,
               const std::function<void(const picwrite_bytes &piece)> &put)
{
    const int window = 2 * team;
    std::vector<band_out> out((size_t)bands);
    std::vector<char> done((size_t)bands, 0);
    std::mutex m;
    // The calling thread waits for the next band to be done, the others
    // for room in the window.
    std::condition_variable ready, room;
    int taken = 0, written = 0;
    bool failed = false;
    uLong adler = 1;
    // A task that throws (out of memory) stops the others, which would
    // otherwise wait for its band or its writing; it is thrown again here.
    std::exception_ptr thrown;
    par_team(team, [&](int task) {
        try {
            Scratch k;
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                if (failed || written == bands)
                    return;
                if (task == 0 && done[(size_t)written]) {
                    band_out b = std::move(out[(size_t)written]);
                    const int at = written;
                    lock.unlock();
                    adler = at == 0 ? b.adler : adler32_combine(adler, b.adler, (z_off_t)b.raw);
                    put(idat_piece(b.z, at == 0, at == bands - 1, adler));
                    lock.lock();
                    ++written;
                    room.notify_one();
                    continue;
                }
                if (taken < bands && taken < written + window) {
                    const int b = taken++;
                    if (taken == bands)
                        room.notify_all(); // none left to take: the others end
                    lock.unlock();
                    band_out o;
                    make(b, k, o);
                    lock.lock();
                    failed = failed || !o.ok;
                    out[(size_t)b] = std::move(o);
                    done[(size_t)b] = 1;
                    if (failed)
                        room.notify_all();
                    ready.notify_one();
                    continue;
                }
                if (task != 0 && taken == bands)
                    return;
                (task == 0 ? ready : room).wait(lock);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(m);
            if (!thrown)
                thrown = std::current_exception();
            failed = true;
            ready.notify_all();
            room.notify_all();
        }
    });
    if (thrown)
        std::rethrow_exception(thrown);
    return !failed;
}

} // namespace

bool view_png_bands_stream(int w, int h, int channels, const view_rows_fn &draw,
                           const std::function<void(const picwrite_bytes &piece)> &put)
{
    const size_t stride = (size_t)w * channels;
    const int band_rows = (int)std::clamp<size_t>(kBandBytes / (stride + 1), 1, (size_t)std::max(h, 1));
    const int bands = (h + band_rows - 1) / band_rows;
    put(head_piece(w, h, channels == 4 ? 6 : 2, {}, {}));
    const bool made = put_bands<scratch>(bands, std::max(1, std::min(bands, par_cores())),
                                [&](int b, scratch &k, band_out &out) {
                                    const int y0 = b * band_rows;
                                    make_band(w, channels, y0, std::min(band_rows, h - y0), b == bands - 1, draw,
                                              k, out);
                                },
                                put);
    if (!made)
        return false;
    put(picwrite_bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
    return true;
}

picwrite_bytes view_png_bands(int w, int h, int channels, const view_rows_fn &draw)
{
    picwrite_bytes file;
    if (!view_png_bands_stream(w, h, channels, draw,
                               [&](const picwrite_bytes &piece) { file.insert(file.end(), piece.begin(), piece.end()); }))
        return {};
    return file;
}

std::vector<picwrite_bytes> view_png_pieces(const view_png_picture &pic, picwrite_png_speed speed, int threads)
{
    const int channels = pic.channels;
    const band_style style = style_of(speed, channels);
    const band_plan plan = plan_of(pic.w, pic.h, channels);
    const int bands = plan.bands;
    std::vector<band_out> out((size_t)bands);
    std::atomic<int> next{0};
    par_team(std::max(1, std::min(bands, threads)), [&](int) {
        band_buffers k;
        for (int b; (b = next.fetch_add(1)) < bands;)
            encode_band(plan, style, b, pic.pixels, 0, k, out[(size_t)b]);
    });
    const int color_type = channels == 1 ? 3 : channels == 3 ? 2 : 6;
    return join_bands(pic.w, pic.h, color_type, channels == 1 ? pic.palette : picwrite_bytes{}, pic.trns, out);
}

picwrite_bytes view_png_encode(const view_png_picture &pic, picwrite_png_speed speed, int threads)
{
    return joined(view_png_pieces(pic, speed, threads));
}

bool view_png_stream(const view_png_picture &pic, picwrite_png_speed speed, int threads,
                     const std::function<void(const picwrite_bytes &piece)> &put)
{
    const int channels = pic.channels;
    const band_style style = style_of(speed, channels);
    const band_plan plan = plan_of(pic.w, pic.h, channels);
    put(head_piece(pic.w, pic.h, channels == 1 ? 3 : channels == 3 ? 2 : 6,
                   channels == 1 ? pic.palette : picwrite_bytes{}, pic.trns));
    const bool made = put_bands<band_buffers>(
        plan.bands, std::max(1, std::min(plan.bands, threads)),
        [&](int b, band_buffers &k, band_out &o) {
            try {
                encode_band(plan, style, b, pic.pixels, 0, k, o);
            } catch (const std::bad_alloc &) {
                o = band_out{}; // a failed band: the file is left unfinished
            }
        },
        put);
    if (!made)
        return false;
    put(picwrite_bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
    return true;
}

// ---- Rows fed in order ---------------------------------------------------------
//
// The caller's rows are copied into the band they belong to, after the rows
// before it that its dictionary and first filter need (at most 32 KiB and a
// row); a band whose rows are all there becomes a job for the workers. The
// caller writes the finished bands in order whenever it feeds rows, and
// compresses a waiting band itself when `window` bands are out (so that a
// slow team holds the reader back, and a team that could not be started
// leaves all the work to the caller).

namespace {

struct feed_job {
    int band = 0;
    int base_y = 0; // the picture's row at rows[0]
    std::vector<uint8_t> rows;
};

} // namespace

struct view_png_feed {
    band_plan plan;
    band_style style;
    std::function<void(const picwrite_bytes &)> put;
    // Bands out at most before the caller compresses one itself: 1 when no
    // other thread compresses them.
    int window = 1;
    // The caller's: rows given so far, the band being filled (its rows from
    // current.base_y up to `fed`), bands handed out and written, the
    // checksum so far.
    int fed = 0;
    feed_job current;
    int submitted = 0, written = 0;
    uLong adler = 1;
    band_buffers own; // for the bands the caller compresses itself
    // Shared with the workers, under m.
    std::mutex m;
    std::condition_variable work, finished;
    std::deque<feed_job> queue;
    std::vector<band_out> out;
    std::vector<char> done;
    std::vector<std::vector<uint8_t>> spare; // row buffers to reuse
    std::vector<std::unique_ptr<band_buffers>> helper_buffers; // view_png_feed_help's, to reuse
    bool failed = false, stop = false;
    std::vector<std::thread> workers;
};

namespace {

// Compress job j (on any thread) and hand its result back.
void run_job(view_png_feed *f, feed_job &j, band_buffers &k)
{
    band_out o;
    try {
        encode_band(f->plan, f->style, j.band, j.rows.data(), j.base_y, k, o);
    } catch (const std::bad_alloc &) {
        o.ok = false;
    }
    std::lock_guard<std::mutex> lock(f->m);
    f->failed = f->failed || !o.ok;
    f->out[(size_t)j.band] = std::move(o);
    f->done[(size_t)j.band] = 1;
    try {
        f->spare.push_back(std::move(j.rows));
    } catch (const std::bad_alloc &) {
        // Not kept for reuse: the band is done all the same.
    }
    f->finished.notify_all();
}

void worker(view_png_feed *f)
{
    band_buffers k;
    std::unique_lock<std::mutex> lock(f->m);
    for (;;) {
        f->work.wait(lock, [&] { return f->stop || !f->queue.empty(); });
        if (f->queue.empty())
            return;
        feed_job j = std::move(f->queue.front());
        f->queue.pop_front();
        lock.unlock();
        run_job(f, j, k);
        lock.lock();
    }
}

// Write every finished band that is next in order; then, while `limit`
// bands or more are out, compress a waiting one here or wait for one to
// finish. False once a band has failed.
bool drain(view_png_feed *f, int limit)
{
    std::unique_lock<std::mutex> lock(f->m);
    for (;;) {
        if (f->failed)
            return false;
        if (f->written < f->submitted && f->done[(size_t)f->written]) {
            band_out b = std::move(f->out[(size_t)f->written]);
            const int at = f->written++;
            lock.unlock();
            const int bands = f->plan.bands;
            f->adler = at == 0 ? b.adler : adler32_combine(f->adler, b.adler, (z_off_t)b.raw);
            f->put(idat_piece(b.z, at == 0, at == bands - 1, f->adler));
            lock.lock();
            continue;
        }
        if (f->submitted - f->written < limit || f->submitted == f->written)
            return true;
        if (!f->queue.empty()) {
            feed_job j = std::move(f->queue.front());
            f->queue.pop_front();
            lock.unlock();
            run_job(f, j, f->own);
            lock.lock();
            continue;
        }
        f->finished.wait(lock);
    }
}

// A buffer for the next band's rows, reused when one is free.
std::vector<uint8_t> take_rows(view_png_feed *f)
{
    std::lock_guard<std::mutex> lock(f->m);
    if (f->spare.empty())
        return {};
    std::vector<uint8_t> v = std::move(f->spare.back());
    f->spare.pop_back();
    return v;
}

// The band being filled is complete: out to the workers, and the next one
// begun with the rows before it that it reads.
bool hand_out(view_png_feed *f)
{
    const band_plan &p = f->plan;
    const int b = f->submitted;
    feed_job j = std::move(f->current);
    j.band = b;
    f->current = feed_job{};
    if (b + 1 < p.bands) {
        const int from = p.reads_from(b + 1);
        f->current.base_y = from;
        f->current.rows = take_rows(f);
        f->current.rows.reserve(p.stride * (size_t)(p.first(b + 1) + p.rows(b + 1) - from));
        f->current.rows.assign(j.rows.begin() + (long)(p.stride * (size_t)(from - j.base_y)), j.rows.end());
    }
    {
        std::lock_guard<std::mutex> lock(f->m);
        f->queue.push_back(std::move(j));
        ++f->submitted;
    }
    f->work.notify_one();
    return drain(f, f->window);
}

} // namespace

void view_png_feed_free::operator()(view_png_feed *f) const
{
    if (!f)
        return;
    {
        std::lock_guard<std::mutex> lock(f->m);
        f->stop = true;
        f->queue.clear(); // bands not begun are not made
    }
    f->work.notify_all();
    for (std::thread &t : f->workers)
        t.join();
    delete f;
}

namespace {

// A feed whose bands `helpers` threads besides the caller compress: its own
// (`start`) or the caller's others, through view_png_feed_help.
view_png_feed_ptr new_feed(const view_png_picture &head, picwrite_png_speed speed, int helpers, bool start,
                           std::function<void(const picwrite_bytes &piece)> put)
{
    view_png_feed_ptr f(new view_png_feed);
    f->plan = plan_of(head.w, head.h, head.channels);
    f->style = style_of(speed, head.channels);
    f->put = std::move(put);
    f->out.resize((size_t)f->plan.bands);
    f->current.rows.reserve(f->plan.stride * (size_t)f->plan.rows(0));
    f->done.assign((size_t)f->plan.bands, 0);
    // The caller feeds and writes; the others compress. A thread the
    // system will not start leaves its share to the caller.
    helpers = std::max(0, std::min(f->plan.bands - 1, helpers));
    if (start) {
        for (int t = 0; t < helpers; ++t) {
            try {
                f->workers.emplace_back(worker, f.get());
            } catch (const std::system_error &) {
                break;
            }
        }
        helpers = (int)f->workers.size();
    }
    f->window = helpers > 0 ? 2 * (helpers + 1) : 1;
    const int color_type = head.channels == 1 ? 3 : head.channels == 3 ? 2 : 6;
    f->put(head_piece(head.w, head.h, color_type, head.channels == 1 ? head.palette : picwrite_bytes{}, head.trns));
    return f;
}

} // namespace

view_png_feed_ptr view_png_feed_new(const view_png_picture &head, picwrite_png_speed speed, int threads,
                                    std::function<void(const picwrite_bytes &piece)> put)
{
    return new_feed(head, speed, threads - 1, true, std::move(put));
}

view_png_feed_ptr view_png_feed_shared(const view_png_picture &head, picwrite_png_speed speed, int helpers,
                                       std::function<void(const picwrite_bytes &piece)> put)
{
    return new_feed(head, speed, helpers, false, std::move(put));
}

bool view_png_feed_waiting(view_png_feed *f)
{
    std::lock_guard<std::mutex> lock(f->m);
    return !f->queue.empty();
}

bool view_png_feed_help(view_png_feed *f)
{
    // Buffers kept in the feed from band to band, whichever thread helps;
    // had before a band is taken, so that a band is never taken and lost.
    std::unique_ptr<band_buffers> k;
    {
        std::lock_guard<std::mutex> lock(f->m);
        if (f->queue.empty())
            return false;
        if (!f->helper_buffers.empty()) {
            k = std::move(f->helper_buffers.back());
            f->helper_buffers.pop_back();
        }
    }
    if (!k)
        k.reset(new (std::nothrow) band_buffers);
    if (!k)
        return false;
    std::unique_lock<std::mutex> lock(f->m);
    const bool waiting = !f->queue.empty();
    if (waiting) {
        feed_job j = std::move(f->queue.front());
        f->queue.pop_front();
        lock.unlock();
        run_job(f, j, *k);
        lock.lock();
    }
    f->helper_buffers.push_back(std::move(k));
    return waiting;
}

bool view_png_feed_rows(view_png_feed *f, const uint8_t *rows, int n)
{
    const band_plan &p = f->plan;
    while (n > 0 && f->fed < p.h) {
        const int b = f->submitted, end = p.first(b) + p.rows(b);
        const int take = std::min(n, end - f->fed);
        f->current.rows.insert(f->current.rows.end(), rows, rows + p.stride * (size_t)take);
        rows += p.stride * (size_t)take;
        n -= take;
        f->fed += take;
        if (f->fed == end && !hand_out(f))
            return false;
    }
    return n == 0 && drain(f, f->window);
}

bool view_png_feed_end(view_png_feed *f)
{
    if (f->fed != f->plan.h || !drain(f, 1))
        return false;
    f->put(picwrite_bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
    return true;
}
