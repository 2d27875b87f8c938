// A non-interlaced PNG decoded as it is read: the chunks walked in order,
// the image's zlib stream inflated band by band into a ring of a few bands,
// each unfiltered by the consumer in order.
//
// The decoding (reading, CRCs, inflate) runs on a thread of its own when a
// second is allowed, at most kRing bands ahead of the consumer, so that the
// inflate, which only one thread can do, never waits for what is done with
// the rows; with one thread each band is decoded when it is asked for. The
// bands are the same either way: the same rows, from the same bytes.
//
// Each band's slot holds the last 32 KiB the inflate wrote before it (the
// inflate copies matches from there, pnginflate.h), then the band's
// filtered rows, then a little room the end-of-stream check writes into.
#include "formats/pngstream.h"
#include "formats/pnginflate.h"
#include "formats/pngdirect.h"
#include "pic.h"
#include "picreason.h"
#include "picstream.h"
#include "picthreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <sys/stat.h>

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kMaxDimension = 32767;
constexpr size_t kPiece = (size_t)1 << 20; // a stream's reads
constexpr int kRing = 4;                   // bands decoded ahead, at most
constexpr size_t kSlack = 64;              // room after a band's rows


// The file's bytes in order: in place from memory, else through a buffer
// of kPiece reused for every read. While `keep` is set nothing read is
// dropped, so that a file this path declines can be read whole after it.
struct byte_source {
    pic_png_input in;
    std::vector<uint8_t> buf;
    size_t at = 0, have = 0, mem_pos = 0;
    bool keep = true;
    bool read_failed = false;
    uint64_t file_bytes = 0; // read from the stream so far, the first bytes given included
    long start = -1;         // the stream's position at its first byte, when it can tell

    bool memory() const { return in.file == nullptr; }
    // The next bytes, at most max of them, in place: their count, 0 at the
    // end of the data (or when reading failed, the reason recorded).
    size_t piece(const uint8_t **p, size_t max)
    {
        if (memory()) {
            const size_t n = std::min(max, in.size - mem_pos);
            *p = in.data + mem_pos;
            mem_pos += n;
            return n;
        }
        *p = nullptr;
        if (at == have && !refill())
            return 0;
        const size_t n = std::min(max, have - at);
        *p = buf.data() + at;
        at += n;
        return n;
    }
    bool refill()
    {
        if (read_failed)
            return false;
        if (!keep)
            at = have = 0;
        if (buf.size() < have + kPiece)
            buf.resize(have + kPiece);
        const size_t got = pic_fread(buf.data() + have, kPiece, in.file);
        if (got == 0 && std::ferror(in.file)) {
            read_failed = true;
            pic_fail(PIC_ERR_READ, "%s", std::strerror(errno));
            return false;
        }
        have += got;
        file_bytes += got;
        return got > 0;
    }
    // Exactly n bytes to dst (null: skipped); false when the data ends first.
    bool take(uint8_t *dst, size_t n)
    {
        while (n > 0) {
            const uint8_t *p;
            const size_t k = piece(&p, n);
            if (k == 0)
                return false;
            if (dst) {
                std::memcpy(dst, p, k);
                dst += k;
            }
            n -= k;
        }
        return true;
    }
};

} // namespace

namespace {

// The check that zlib takes the stream (pngzcheck.cpp), where the inflate
// takes more than zlib: fed the image data as it is read, in place from
// memory, else copies (at most kCheckQueue bytes waiting when it runs
// beside the decoding). With one thread it runs once the data is all read.
constexpr size_t kCheckQueue = (size_t)8 << 20;
struct check_feed final : pic_zfeed {
    struct piece {
        const uint8_t *p = nullptr;
        size_t n = 0;
        std::vector<uint8_t> copy;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<piece> queue;
    piece current;
    size_t queued = 0;
    bool bounded = false, closed = false, done = false, verdict = false, starved = false;
    std::thread thread;

    void push(const uint8_t *p, size_t n, bool copy)
    {
        std::unique_lock<std::mutex> lock(m);
        if (done)
            return;
        piece x;
        x.n = n;
        try {
            if (copy) {
                cv.wait(lock, [&] { return done || !bounded || queued < kCheckQueue; });
                if (done)
                    return;
                x.copy.assign(p, p + n);
                x.p = x.copy.data();
                queued += n;
            } else {
                x.p = p;
            }
            queue.push_back(std::move(x));
        } catch (const std::bad_alloc &) {
            // No room to hold the data for the check: it fails so.
            starved = true;
            closed = true;
        }
        cv.notify_all();
    }
    bool next(const uint8_t **p, size_t *n) override
    {
        std::unique_lock<std::mutex> lock(m);
        queued -= current.copy.size();
        current = piece();
        cv.notify_all();
        cv.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty())
            return false;
        current = std::move(queue.front());
        queue.pop_front();
        *p = current.p;
        *n = current.n;
        return true;
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m);
        closed = true;
        cv.notify_all();
    }
    void run()
    {
        const bool v = pic_png_deflate_ok_fed(*this);
        std::lock_guard<std::mutex> lock(m);
        verdict = v;
        done = true;
        queue.clear();
        current = piece();
        queued = 0;
        cv.notify_all();
    }
    ~check_feed()
    {
        close();
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

struct pic_png_stream {
    pic_png_form form;
    byte_source src;
    bool judge = false;
    int band_rows = 1;
    // The chunks before the image (signature and IHDR first) and those after
    // it up to IEND, for libspng's judgement.
    std::vector<uint8_t> head, tail;
    std::vector<uint8_t> taken; // PIC_PNG_WHOLE on a stream: what was read

    // ---- The decoding side ----
    pic_inflater *z = nullptr;
    uint32_t chunk_left = 0; // data bytes left in the IDAT chunk being read
    uint32_t crc = 0;        // its CRC so far
    const uint8_t *pending = nullptr; // read (and counted in the CRC), not yet inflated
    size_t pending_n = 0;
    bool stream_bad = false, stream_end = false;
    bool bad_after = false; // the inflate failed just past the bytes it gave
    std::atomic<bool> unended{false}; // every row, but no end of the stream
    uint32_t rows_made = 0;
    std::unique_ptr<uint8_t[]> history; // the last output, history_n bytes of up to 32 KiB
    size_t history_n = 0;
    std::unique_ptr<check_feed> check;

    // The check's verdict, once the image data is all read.
    bool stream_checked()
    {
        if (!check)
            return true;
        check->close();
        if (check->thread.joinable())
            check->thread.join();
        else
            check->run();
        const bool ok = check->verdict, starved = check->starved;
        check.reset();
        if (starved)
            return pic_fail(PIC_ERR_MEMORY, "out of memory");
        return ok || pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (IDAT stream error)");
    }
    char last_type[5] = "IDAT";
    // Where the chunks stand: bytes to the next chunk header, the chunk being
    // read and the last whole one (for the reasons a cut file gives).
    uint64_t skip_next = 0;
    uint32_t cur_len = 0;
    pic_fourcc cur_name = {"IDAT"}, last_whole = {"IHDR"};

    // ---- The ring ----
    struct slot {
        std::unique_ptr<uint8_t[]> mem; // history, rows, slack
        int rows = 0;
        size_t partial = 0; // bytes of the row after them, when the decoding failed inside it
        int status = PIC_PNG_BAND_MORE;
        int error = PIC_ERR_NONE;
        char reason[200] = "";
    };
    slot slots[kRing];
    size_t slot_bytes = 0; // the rows' part
    std::mutex m;
    std::condition_variable changed;
    uint64_t made = 0, used = 0; // bands decoded, and bands the consumer is done with
    bool stopping = false;
    std::thread worker;

    // ---- The consumer side ----
    uint64_t next_band = 0;
    bool holding = false; // the band last handed out is still the consumer's
    std::unique_ptr<uint8_t[]> prev; // the row above the band's first, unfiltered (zeros at first)
    int error = PIC_ERR_NONE;
    char reason[200] = ""; // fixed: nothing allocated for a failure
    bool ended = false;

    ~pic_png_stream()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
            changed.notify_all();
        }
        if (worker.joinable())
            worker.join();
        check.reset();
        pic_inflater_free(z);
    }

    bool fail_truncated(const char *where)
    {
        return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside %s", where);
    }
    // The chunk header after the last whole chunk; false, the reason
    // recorded, when the data ends first.
    bool chunk_header(uint32_t *len, uint8_t type[4])
    {
        uint8_t h[8];
        const uint8_t *p;
        const size_t k = src.piece(&p, 8);
        if (k == 0)
            return !src.read_failed && pic_fail(PIC_ERR_TRUNCATED, "PNG data ends after %s, before IEND", last_whole.s);
        std::memcpy(h, p, k);
        if (k < 8 && !src.take(h + k, 8 - k))
            return !src.read_failed &&
                   pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside a chunk header after %s", last_whole.s);
        *len = pic_png_be32(h);
        std::memcpy(type, h + 4, 4);
        skip_next = (uint64_t)*len + 4;
        cur_len = *len;
        cur_name = pic_fourcc_text(type);
        return true;
    }
    // The end of the IDAT chunk being read: its CRC checked.
    bool end_idat()
    {
        uint8_t c[4];
        if (!src.take(c, 4))
            return !src.read_failed && fail_truncated("IDAT");
        skip_next = 0;
        last_whole = cur_name;
        if (pic_png_be32(c) != crc)
            return pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (IDAT CRC mismatch)");
        return true;
    }
    // The stream's failure, where the inflate meets it (as libspng's does,
    // before the CRC at the end of the chunk it lies in).
    bool stream_failure()
    {
        if (stream_bad)
            return pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (IDAT stream error)");
        return fail_truncated("IDAT");
    }
    // Inflate into [out, out + room): false, the reason recorded, on a
    // failure; *room is 0 once the rows are there.
    bool inflate_into(uint8_t *&out, size_t &room)
    {
        while (room > 0) {
            // What the inflate holds already comes first, then more input.
            const size_t before_in = pending_n, before_room = room;
            const int st = bad_after ? PIC_INFLATE_BAD : pic_inflate(z, &pending, &pending_n, &out, &room);
            // A fault the inflate met past the bytes asked for (it reads
            // ahead) counts only when those bytes are wanted: libspng's
            // inflate, which stops at the last row, may never reach it.
            if (st == PIC_INFLATE_BAD && room == 0)
                bad_after = true;
            else if (st == PIC_INFLATE_BAD || (pending_n == before_in && room == before_room && pending_n > 0))
                stream_bad = true;
            else if (st == PIC_INFLATE_END && room > 0)
                stream_end = true;
            if (stream_bad || stream_end)
                return stream_failure();
            if (room == 0 || pending_n > 0)
                continue;
            if (!more_input())
                return false;
        }
        return true;
    }
    // The next piece of the image data into `pending`, from the IDAT chunk
    // being read or the next one; false, the reason recorded, when there is
    // none (the data ends, or the chunks after the image begin).
    bool more_input()
    {
        while (chunk_left == 0) {
            if (!end_idat())
                return false;
            uint32_t len = 0;
            uint8_t type[4] = {};
            if (!chunk_header(&len, type))
                return false;
            if (std::memcmp(type, "IDAT", 4) != 0) {
                // The image data ends before its last row, inside the stream
                // (which zlib refuses, whatever it gave).
                unended = true;
                return fail_truncated("IDAT");
            }
            if (len > INT32_MAX)
                return pic_fail(PIC_ERR_CORRUPT, "PNG chunk of %u bytes", len);
            chunk_left = len;
            crc = pic_crc32(0, type, 4);
        }
        pending_n = idat_piece(&pending);
        return pending_n > 0 || (!src.read_failed && fail_truncated("IDAT"));
    }
    // The next piece of the IDAT chunk being read, counted in its CRC and
    // given to the check: its size, 0 when the data ends.
    size_t idat_piece(const uint8_t **p)
    {
        const size_t k = src.piece(p, chunk_left);
        if (k == 0)
            return 0;
        crc = pic_crc32(crc, *p, k);
        chunk_left -= (uint32_t)k;
        skip_next -= k;
        if (check)
            check->push(*p, k, !src.memory());
        return k;
    }
    // After the last row: whether zlib, given the rest of the chunk the rows
    // ended in, might go on (more output, or a fault it would find), then
    // the rest of the chunks to IEND. LAST or DOUBTFUL, or FAILED.
    int finish(uint8_t *after)
    {
        // The rest of the image data (the run of IDAT chunks, their CRCs
        // checked) given to the inflate with room for one byte more: the
        // stream must end there. One that goes on (more output, or a fault
        // libspng's inflate may or may not reach) is doubtful; one that does
        // not end within the data is refused, as zlib refuses it.
        bool doubtful = bad_after, ended = stream_end;
        uint32_t len = 0;
        uint8_t type[4] = {};
        for (;;) {
            if (!ended && !doubtful) {
                uint8_t *out = after;
                size_t room = 1;
                const size_t before_in = pending_n;
                const int st = pic_inflate(z, &pending, &pending_n, &out, &room);
                if (st == PIC_INFLATE_END)
                    ended = true;
                else if (st == PIC_INFLATE_BAD || room == 0 || (pending_n > 0 && pending_n == before_in))
                    doubtful = true;
                else if (pending_n > 0)
                    continue;
            }
            pending_n = 0;
            if (chunk_left > 0) {
                if ((pending_n = idat_piece(&pending)) == 0)
                    return !src.read_failed && fail_truncated("IDAT"), PIC_PNG_BAND_FAILED;
                continue;
            }
            if (!end_idat() || !chunk_header(&len, type))
                return PIC_PNG_BAND_FAILED;
            std::memcpy(last_type, type, 4);
            if (std::memcmp(type, "IDAT", 4) != 0)
                break;
            if (len > INT32_MAX)
                return pic_fail(PIC_ERR_CORRUPT, "PNG chunk of %u bytes", len), PIC_PNG_BAND_FAILED;
            crc = pic_crc32(0, type, 4);
            chunk_left = len;
        }
        if (!ended && !doubtful) {
            unended = true;
            return pic_fail(PIC_ERR_TRUNCATED, "PNG image data ends before its zlib stream does"), PIC_PNG_BAND_FAILED;
        }
        if (!doubtful && !stream_checked())
            return PIC_PNG_BAND_FAILED;
        // The chunks after, kept for the judgement, to IEND.
        for (;;) {
            const pic_fourcc name = pic_fourcc_text(type);
            // IEND holds nothing, as a load finds before it decodes.
            if (std::memcmp(type, "IEND", 4) == 0 && len != 0) {
                uint8_t c[4];
                if (!src.take(c, 4))
                    return !src.read_failed && pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside a chunk header after %s",
                                                        last_whole.s),
                           PIC_PNG_BAND_FAILED;
                at_iend = true;
                return pic_fail(PIC_ERR_CORRUPT, "PNG IEND chunk of %u bytes", len), PIC_PNG_BAND_FAILED;
            }
            pic_png_put_be32(tail, len);
            tail.insert(tail.end(), type, type + 4);
            // Grown as the data arrives: a length that lies costs no more
            // than the file holds.
            for (uint64_t left = (uint64_t)len + 4; left > 0;) {
                const uint8_t *p;
                const size_t k = src.piece(&p, (size_t)std::min<uint64_t>(left, kPiece));
                if (k == 0)
                    return !src.read_failed && pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside %s", name.s),
                           PIC_PNG_BAND_FAILED;
                tail.insert(tail.end(), p, p + k);
                left -= k;
                skip_next -= k;
            }
            last_whole = cur_name;
            if (std::memcmp(type, "IEND", 4) == 0)
                break;
            if (!chunk_header(&len, type))
                return PIC_PNG_BAND_FAILED;
            std::memcpy(last_type, type, 4);
        }
        at_iend = true;
        // Judged on a form of its own: the consumer reads this one meanwhile.
        pic_png_form scratch;
        if (judge && !judge_now(scratch))
            return PIC_PNG_BAND_FAILED;
        return doubtful ? PIC_PNG_BAND_DOUBTFUL : PIC_PNG_BAND_LAST;
    }
    // libspng's verdict on the chunks read so far, around a one-pixel image.
    bool judge_now(pic_png_form &into);

    // After a failure: whether the rest of the chunks reach a whole IEND.
    // A load refuses a file cut short (or of an IEND with data) before it
    // decodes a pixel, so that is the failure then, with its reason.
    bool reaches_iend()
    {
        if (src.read_failed)
            return true; // the read error is the reason
        if (std::strcmp(cur_name.s, "IEND") == 0 && skip_next == (uint64_t)cur_len + 4) {
            // Its header just read.
            if (!src.take(nullptr, 4))
                return src.read_failed ||
                       pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside a chunk header after %s", last_whole.s);
            return cur_len == 0 || pic_fail(PIC_ERR_CORRUPT, "PNG IEND chunk of %u bytes", cur_len);
        }
        if (skip_next > 0 && !src.take(nullptr, (size_t)skip_next))
            return src.read_failed || pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside %s", cur_name.s);
        skip_next = 0;
        last_whole = cur_name;
        for (;;) {
            uint8_t h[12];
            size_t got = 0;
            while (got < sizeof h) {
                const uint8_t *p;
                const size_t k = src.piece(&p, sizeof h - got);
                if (k == 0)
                    break;
                std::memcpy(h + got, p, k);
                got += k;
            }
            if (src.read_failed)
                return true;
            if (got == 0)
                return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends after %s, before IEND", last_whole.s);
            if (got < sizeof h)
                return pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside a chunk header after %s", last_whole.s);
            const uint32_t len = pic_png_be32(h);
            const pic_fourcc name = pic_fourcc_text(h + 4);
            if (std::memcmp(h + 4, "IEND", 4) == 0)
                return len == 0 || pic_fail(PIC_ERR_CORRUPT, "PNG IEND chunk of %u bytes", len);
            if (!src.take(nullptr, len))
                return src.read_failed || pic_fail(PIC_ERR_TRUNCATED, "PNG data ends inside %s", name.s);
            last_whole = name;
        }
    }
    // Whether the file is too small to hold the rows its header claims
    // (deflate expands at most 1032 times), which a load finds next: the
    // reason recorded. The whole of a stream counts, to its end.
    bool too_small()
    {
        uint64_t size = src.in.size;
        if (!src.memory()) {
            while (src.take(nullptr, kPiece)) {
            }
            if (src.read_failed)
                return false;
            size = src.file_bytes;
        }
        const uint64_t packed = (uint64_t)form.height * form.stride;
        return packed > 1032 * size &&
               !pic_fail(PIC_ERR_TOO_LARGE, "PNG of %ux%u pixels, more than its %llu bytes can hold", form.width,
                         form.height, (unsigned long long)size);
    }
    // A failure recorded, or the cut it lies before.
    void settle_failure(int &error, char *reason, size_t size)
    {
        const int code = pic_last_error();
        if (code != PIC_ERR_READ && code != PIC_ERR_MEMORY) {
            char was[200];
            std::snprintf(was, sizeof was, "%s", pic_last_reason());
            if ((at_iend || reaches_iend()) && !too_small()) {
                pic_fail(code, "%s", was);
            } else {
                cut = true;
                cut_error = pic_last_error();
                std::snprintf(cut_reason, sizeof cut_reason, "%s", pic_last_reason());
            }
        }
        error = pic_last_error();
        std::snprintf(reason, size, "%s", pic_last_reason());
    }
    int cut_error = PIC_ERR_NONE;
    char cut_reason[200] = "";
    bool cut = false;     // the decoding found the file cut short (its failure says so)
    bool at_iend = false; // the decoding read the chunks to IEND

    // One band's filtered rows into slot s, after the history.
    void decode_band(slot &s)
    {
        uint8_t *rows = s.mem.get() + kPicInflateHistory;
        if (history_n > 0)
            std::memcpy(rows - history_n, history.get(), history_n);
        const uint32_t want = std::min<uint32_t>((uint32_t)band_rows, form.height - rows_made);
        uint8_t *out = rows;
        size_t room = (size_t)want * form.stride;
        const bool ok = inflate_into(out, room);
        const size_t wrote = (size_t)(out - rows);
        s.rows = (int)(wrote / form.stride);
        s.partial = wrote % form.stride;
        rows_made += (uint32_t)s.rows;
        if (!ok) {
            s.status = PIC_PNG_BAND_FAILED;
        } else if (rows_made == form.height) {
            s.status = finish(out);
        } else {
            s.status = PIC_PNG_BAND_MORE;
        }
        if (s.status == PIC_PNG_BAND_FAILED)
            settle_failure(s.error, s.reason, sizeof s.reason);
        // The history for the next band: the last 32 KiB written, in place
        // (nothing allocated on the decoding thread).
        const size_t keep = std::min(kPicInflateHistory, history_n + wrote);
        const size_t from_rows = std::min(keep, wrote), from_before = keep - from_rows;
        if (from_before > 0)
            std::memmove(history.get(), history.get() + history_n - from_before, from_before);
        if (from_rows > 0)
            std::memcpy(history.get() + from_before, out - from_rows, from_rows);
        history_n = keep;
    }

    // The same, out of memory a failure of the band: nothing thrown leaves
    // the library.
    void decode_band_safely(slot &s)
    {
        try {
            decode_band(s);
        } catch (const std::bad_alloc &) {
            s.status = PIC_PNG_BAND_FAILED;
            s.error = PIC_ERR_MEMORY;
            s.reason[0] = 0; // given as "out of memory" by the consumer
        }
    }

    void run_worker()
    {
        for (uint64_t k = 0;; ++k) {
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return stopping || k - used < (uint64_t)kRing; });
                if (stopping)
                    return;
            }
            slot &s = slots[k % kRing];
            decode_band_safely(s);
            std::lock_guard<std::mutex> lock(m);
            ++made;
            changed.notify_all();
            if (s.status != PIC_PNG_BAND_MORE)
                return;
        }
    }
};

void pic_png_stream_deleter::operator()(pic_png_stream *s) const
{
    delete s;
}

bool pic_png_stream::judge_now(pic_png_form &into)
{
    std::vector<uint8_t> shadow(head.begin(), head.begin() + 8);
    uint8_t ihdr[13];
    std::memcpy(ihdr, head.data() + 16, 13);
    const uint8_t one[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(ihdr, one, 8);
    pic_png_put_chunk(shadow, "IHDR", ihdr, 13);
    shadow.insert(shadow.end(), head.begin() + 33, head.end());
    // A zlib stream of one stored block: the filter byte and the pixel.
    const size_t row = 1 + (form.channels * (size_t)form.depth + 7) / 8;
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, (uint8_t)row, 0, (uint8_t)~row, 0xff};
    z.insert(z.end(), row, 0);
    const uint32_t adler = (uint32_t)row << 16 | 1;
    pic_png_put_be32(z, adler);
    pic_png_put_chunk(shadow, "IDAT", z.data(), z.size());
    if (tail.empty())
        pic_png_put_chunk(shadow, "IEND", nullptr, 0);
    else
        shadow.insert(shadow.end(), tail.begin(), tail.end());
    return pic_png_judge_chunks(shadow.data(), shadow.size(), into);
}

namespace {

// Bits a pixel of a colour type and depth PNG allows; 0 for a pair it does not.
size_t pixel_bits(int colour_type, int depth)
{
    const bool low = depth == 1 || depth == 2 || depth == 4;
    switch (colour_type) {
    case 0:
        return low || depth == 8 || depth == 16 ? (size_t)depth : 0;
    case 3:
        return low || depth == 8 ? (size_t)depth : 0;
    case 2:
        return depth == 8 || depth == 16 ? 3 * (size_t)depth : 0;
    case 4:
        return depth == 8 || depth == 16 ? 2 * (size_t)depth : 0;
    case 6:
        return depth == 8 || depth == 16 ? 4 * (size_t)depth : 0;
    default:
        return 0;
    }
}

} // namespace

namespace {

int stream_open(pic_png_input &&in, bool judge, int (*band_rows)(int width), pic_png_stream_ptr &out)
{
    pic_png_stream_ptr s(new (std::nothrow) pic_png_stream);
    if (!s)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), PIC_PNG_FAILED;
    s->judge = judge;
    byte_source &src = s->src;
    src.in = std::move(in);
    if (!src.memory()) {
        src.start = std::ftell(src.in.file);
        if (src.start >= 0)
            src.start -= (long)src.in.prefix.size();
        src.buf.swap(src.in.prefix);
        src.have = src.buf.size();
        src.file_bytes = src.have;
    }
    // Declined: the bytes read so far, for the caller to read the rest after.
    auto whole = [&] {
        if (src.read_failed)
            return PIC_PNG_FAILED;
        if (!src.memory())
            s->taken.assign(src.buf.begin(), src.buf.begin() + (long)src.have);
        out = std::move(s);
        return PIC_PNG_WHOLE;
    };
    std::vector<uint8_t> &head = s->head;
    head.resize(33);
    if (!src.take(head.data(), 33) || std::memcmp(head.data(), kSignature, 8) != 0 ||
        std::memcmp(head.data() + 8, "\0\0\0\15IHDR", 8) != 0 || pic_crc32(0, head.data() + 12, 17) != pic_png_be32(head.data() + 29))
        return whole();
    pic_png_form &f = s->form;
    f.width = pic_png_be32(head.data() + 16);
    f.height = pic_png_be32(head.data() + 20);
    f.depth = head[24];
    f.colour_type = head[25];
    const size_t bits = pixel_bits(f.colour_type, f.depth);
    if (f.width == 0 || f.height == 0 || f.width > kMaxDimension || f.height > kMaxDimension || bits == 0 ||
        head[26] != 0 || head[27] != 0 || head[28] != 0)
        return whole();
    f.channels = bits / (size_t)f.depth;
    f.bpp = bits < 8 ? 1 : bits / 8;
    f.row_bytes = ((size_t)f.width * bits + 7) / 8;
    f.stride = f.row_bytes + 1;
    s->band_rows = std::max(1, band_rows((int)f.width));
    std::memset(f.trns_alpha, 255, sizeof f.trns_alpha);
    // The chunks before the image, whole.
    uint32_t len = 0;
    uint8_t type[4] = {};
    for (;;) {
        if (!s->chunk_header(&len, type)) {
            if (!src.read_failed)
                pic_reason_clear();
            return whole();
        }
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0 || len > INT32_MAX)
            break;
        pic_png_put_be32(head, len);
        head.insert(head.end(), type, type + 4);
        // Grown as the data arrives: a length that lies costs no more than
        // the file holds.
        for (uint64_t left = (uint64_t)len + 4; left > 0;) {
            const uint8_t *p;
            const size_t k = src.piece(&p, (size_t)std::min<uint64_t>(left, kPiece));
            if (k == 0)
                return whole();
            head.insert(head.end(), p, p + k);
            left -= k;
        }
        std::memcpy(s->last_type, type, 4);
        s->last_whole = s->cur_name;
    }
    if (std::memcmp(type, "IDAT", 4) != 0)
        return whole();
    // zlib's header: deflate, no preset dictionary, its check, and a window
    // the rows fit in unless it is 32 KiB (zlib refuses a distance beyond
    // its window, which libspng's calls may meet where this one does not).
    // Its two bytes may lie in IDAT chunks of their own.
    s->crc = pic_crc32(0, type, 4);
    s->chunk_left = len;
    uint8_t zh[2];
    for (size_t got = 0; got < 2;) {
        if (s->chunk_left == 0) {
            if (!s->end_idat() || !s->chunk_header(&len, type) || std::memcmp(type, "IDAT", 4) != 0 || len > INT32_MAX) {
                if (!src.read_failed)
                    pic_reason_clear();
                return whole();
            }
            s->crc = pic_crc32(0, type, 4);
            s->chunk_left = len;
            continue;
        }
        const uint8_t *p;
        const size_t k = src.piece(&p, std::min<size_t>(2 - got, s->chunk_left));
        if (k == 0)
            return whole();
        std::memcpy(zh + got, p, k);
        s->crc = pic_crc32(s->crc, p, k);
        s->chunk_left -= (uint32_t)k;
        s->skip_next -= k;
        got += k;
    }
    const uint64_t packed = (uint64_t)f.height * f.stride;
    if ((zh[0] & 0x0f) != 8 || (zh[0] >> 4) > 7 || (zh[1] & 0x20) != 0 || ((unsigned)zh[0] << 8 | zh[1]) % 31 != 0 ||
        ((zh[0] >> 4) != 7 && packed > ((uint64_t)256 << (zh[0] >> 4))))
        return whole();
    std::memcpy(s->last_type, "IDAT", 5);
    if (judge) {
        if (!s->judge_now(f) || (f.colour_type == 3 && f.palette_entries == 0)) {
            pic_reason_clear();
            return whole();
        }
    }
    // A file too small for the rows its header claims fails now (after a
    // cut, as a load finds them), before any band's block is made: no block
    // exceeds what the file can fill. A stream of a size not known is held
    // to it when it fails.
    {
        uint64_t size = src.in.size;
        bool known = src.memory();
        if (!known) {
            struct stat st;
            const int fd = fileno(src.in.file);
            if (src.start >= 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= src.start) {
                size = (uint64_t)(st.st_size - src.start);
                known = true;
            }
        }
        if (known && (uint64_t)f.height * f.stride > 1032 * size) {
            if (s->reaches_iend())
                s->too_small();
            return PIC_PNG_FAILED;
        }
    }
    // Streaming from here: the buffer is reused for every read.
    if (!src.memory()) {
        src.keep = false;
        std::vector<uint8_t> rest(src.buf.begin() + (long)src.at, src.buf.begin() + (long)src.have);
        src.buf.assign(kPiece, 0);
        if (!rest.empty())
            std::memcpy(src.buf.data(), rest.data(), rest.size());
        src.at = 0;
        src.have = rest.size();
        s->head.shrink_to_fit();
    }
    s->z = pic_inflater_new();
    s->prev.reset(new (std::nothrow) uint8_t[f.row_bytes + 16]());
    s->history.reset(new (std::nothrow) uint8_t[kPicInflateHistory]);
    s->slot_bytes = (size_t)std::min<uint32_t>((uint32_t)s->band_rows, f.height) * f.stride;
    // A thread of its own for a file of 1 MiB or more (or of a size not
    // known): a smaller one inflates in a few milliseconds, and the
    // thread's stack and heap would take address space a tight limit may
    // leave for the picture.
    const bool large = !src.memory() || src.in.size >= ((size_t)1 << 20);
    const int slots = pic_threads() > 1 && large ? kRing : 1;
    bool room = s->z && s->prev && s->history;
    for (int i = 0; room && i < slots; ++i) {
        s->slots[i].mem.reset(new (std::nothrow) uint8_t[kPicInflateHistory + s->slot_bytes + kSlack]);
        room = s->slots[i].mem != nullptr;
    }
    if (!room)
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), PIC_PNG_FAILED;
    if (pic_inflate_needs_check()) {
        s->check.reset(new (std::nothrow) check_feed);
        if (!s->check)
            return pic_fail(PIC_ERR_MEMORY, "out of memory"), PIC_PNG_FAILED;
    }
    if (slots > 1) {
        // The check's thread first: the decoding thread ends it.
        try {
            if (s->check) {
                s->check->bounded = true;
                s->check->thread = std::thread([c = s->check.get()] { c->run(); });
            }
            s->worker = std::thread([p = s.get()] { p->run_worker(); });
        } catch (...) {
            // No thread to be had: each band decoded when asked for, and
            // the check, without a thread, run at the end.
            if (s->check && !s->check->thread.joinable())
                s->check->bounded = false;
        }
    }
    out = std::move(s);
    return PIC_PNG_STREAMING;
}

} // namespace

int pic_png_stream_open(pic_png_input &&in, bool judge, int (*band_rows)(int width), pic_png_stream_ptr &out)
{
    try {
        return stream_open(std::move(in), judge, band_rows, out);
    } catch (const std::bad_alloc &) {
        out.reset();
        return pic_fail(PIC_ERR_MEMORY, "out of memory"), PIC_PNG_FAILED;
    }
}

const pic_png_form &pic_png_stream_form(const pic_png_stream *s)
{
    return s->form;
}

bool pic_png_stream_unended(const pic_png_stream *s)
{
    return s->unended.load();
}

const std::vector<uint8_t> &pic_png_stream_head(const pic_png_stream *s)
{
    return s->head;
}

std::vector<uint8_t> &pic_png_stream_taken(pic_png_stream *s)
{
    return s->taken;
}

void pic_png_stream_settle(pic_png_stream *s)
{
    char was[200];
    const int code = pic_last_error();
    std::snprintf(was, sizeof was, "%s", pic_last_reason());
    // The decoding stopped where it stands, then the rest of the file
    // looked at as the decoding left it.
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->stopping = true;
        s->changed.notify_all();
    }
    if (s->worker.joinable())
        s->worker.join();
    // A decoding that failed has looked already (and found the cut, or
    // IEND); one that read to IEND has no cut; else look now.
    const bool failed = s->worker.joinable() || s->made > 0
                            ? s->made > 0 && s->slots[(s->made - 1) % kRing].status == PIC_PNG_BAND_FAILED
                            : s->slots[0].status == PIC_PNG_BAND_FAILED;
    bool cut = s->cut;
    if (cut)
        pic_fail(s->cut_error, "%s", s->cut_reason);
    else if (!s->at_iend && !failed)
        cut = !s->reaches_iend();
    if (!cut && (failed || !s->too_small()))
        pic_fail(code, "%s", was);
    s->error = pic_last_error();
    std::snprintf(s->reason, sizeof s->reason, "%s", pic_last_reason());
}

int pic_png_stream_next(pic_png_stream *s, const uint8_t **pixels, int *rows)
{
    if (s->error != PIC_ERR_NONE)
        return pic_fail(s->error, "%s", s->reason), PIC_PNG_BAND_FAILED;
    if (s->ended)
        return pic_fail(PIC_ERR_ARGUMENT, "no rows after the last"), PIC_PNG_BAND_FAILED;
    const bool threaded = s->worker.joinable();
    pic_png_stream::slot *slot;
    if (threaded) {
        std::unique_lock<std::mutex> lock(s->m);
        if (s->holding) {
            ++s->used;
            s->holding = false;
            s->changed.notify_all();
        }
        s->changed.wait(lock, [&] { return s->made > s->next_band; });
        slot = &s->slots[s->next_band % kRing];
    } else {
        slot = &s->slots[0];
        s->decode_band_safely(*slot);
    }
    ++s->next_band;
    s->holding = true;
    // Unfiltered in order, each row against the one above it.
    const pic_png_form &f = s->form;
    uint8_t *r = slot->mem.get() + kPicInflateHistory;
    const uint8_t *above = s->prev.get();
    for (int y = 0; y < slot->rows; ++y, r += f.stride) {
        if (!pic_png_unfilter_row(r[0], r + 1, above, f.row_bytes, f.bpp)) {
            pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (invalid scanline filter)");
            pic_png_stream_settle(s);
            return PIC_PNG_BAND_FAILED;
        }
        above = r + 1;
    }
    if (slot->rows > 0)
        std::memcpy(s->prev.get(), above, f.row_bytes);
    // libspng takes a row's filter type before the row: a bad one there is
    // the failure, before what stopped the data inside that row.
    if (slot->status == PIC_PNG_BAND_FAILED && slot->partial > 0 && r[0] > 4 && slot->error != PIC_ERR_READ &&
        slot->error != PIC_ERR_MEMORY) {
        pic_fail(PIC_ERR_CORRUPT, "PNG data is damaged (invalid scanline filter)");
        pic_png_stream_settle(s);
        return PIC_PNG_BAND_FAILED;
    }
    if (slot->status == PIC_PNG_BAND_FAILED) {
        s->error = slot->error;
        std::snprintf(s->reason, sizeof s->reason, "%s", slot->reason[0] ? slot->reason : "out of memory");
        return pic_fail(s->error, "%s", s->reason), PIC_PNG_BAND_FAILED;
    }
    s->ended = slot->status != PIC_PNG_BAND_MORE;
    *pixels = slot->mem.get() + kPicInflateHistory + 1;
    *rows = slot->rows;
    return slot->status;
}
