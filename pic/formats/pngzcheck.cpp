// The PNG reader's own path takes an image's zlib stream only where zlib
// (under libspng) takes it: libdeflate inflates some streams zlib refuses (a
// code-length repeat that runs past the lengths or has none before it, more
// than 286 literal/length or 30 distance codes, an incomplete or
// over-subscribed code, literal/length symbols 286 and 287 or distance
// symbols 30 and 31 in fixed-code blocks, a stored block's length whose
// complement is wrong). This walks the deflate blocks as zlib's inflate does, decoding each
// symbol without writing the output, and says whether zlib would refuse what
// libdeflate may not. What libdeflate itself refuses (a distance before the
// output's start, an output of another length, data ending inside a block)
// it leaves to libdeflate.
#include "formats/pngdirect.h"

#include <algorithm>

#include <cstring>
#include <memory>
#include <new>

namespace {

// The stream's bits, least significant first; zeros past its end, counted.
// The bytes come in pieces: [p, end), then what the feed gives next.
struct bit_reader {
    const uint8_t *p, *end;
    pic_zfeed *feed = nullptr;
    uint64_t buf = 0;
    int count = 0;
    size_t past = 0; // zero bytes read past the end

    // The next piece; false (and no feed any more) at the end.
    bool pull()
    {
        size_t n = 0;
        if (!feed || !feed->next(&p, &n)) {
            feed = nullptr;
            p = end;
            return false;
        }
        end = p + n;
        return true;
    }
    // At least 56 bits in the buffer.
    void refill()
    {
        if (end - p >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            v = __builtin_bswap64(v); // the stream is little-endian
#endif
            buf |= v << count;
            p += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            if (p == end && feed)
                pull();
            uint64_t b = 0;
            if (p < end)
                b = *p++;
            else
                ++past;
            buf |= b << count;
            count += 8;
        }
    }
    uint32_t take(int k)
    {
        if (count < k)
            refill();
        const uint32_t v = (uint32_t)(buf & ((1ull << k) - 1));
        buf >>= k;
        count -= k;
        return v;
    }
    // Bits read past the end of the stream.
    bool overrun() const { return past * 8 > (size_t)count; }
    // Skip n whole bytes (at a byte boundary); false when the stream ends
    // first.
    bool skip(size_t n)
    {
        const size_t held = (size_t)count / 8, real = held > past ? held - past : 0;
        if (n <= real) {
            if (n == 8)
                buf = 0;
            else if (n > 0)
                buf >>= 8 * n;
            count -= 8 * (int)n;
            return true;
        }
        if (past > 0)
            return false;
        n -= real;
        buf = 0;
        count = 0;
        while (n > 0) {
            if (p == end && !pull())
                return false;
            const size_t k = std::min(n, (size_t)(end - p));
            p += k;
            n -= k;
        }
        return true;
    }
};

// A canonical code as zlib builds it (inflate_table), for decoding: a table
// of the codewords of up to kFast bits (entries of the symbol << 8, the
// extra bits after it << 4, its length; 0 for a longer codeword or none),
// and the symbols in code order with the count of each length for the rest.
constexpr int kFast = 12;
struct code_table {
    uint32_t fast[1 << kFast];
    uint16_t count[16];
    uint16_t sorted[320];
};

enum code_kind { kLengths, kLitLen, kDistances };

// Extra bits of length symbols 257 to 285, and of distance symbols.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
int extra_of(int sym, code_kind kind)
{
    if (kind == kLitLen)
        return sym > 256 && sym < 286 ? kLengthExtra[sym - 257] : 0;
    if (kind == kDistances)
        return sym >= 4 && sym < 30 ? sym / 2 - 1 : 0;
    return 0;
}

bool build(code_table &t, const uint8_t *lens, int n, code_kind kind)
{
    std::memset(t.count, 0, sizeof t.count);
    for (int i = 0; i < n; ++i)
        ++t.count[lens[i]];
    std::memset(t.fast, 0, sizeof t.fast);
    int max = 15;
    while (max > 0 && t.count[max] == 0)
        --max;
    t.count[0] = 0;
    if (max == 0) {
        // No codes at all: zlib builds a table where every code is invalid
        // (its code-length table's gives length 0, which then leaves the
        // end-of-block code without a length).
        return kind != kLengths;
    }
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
        left = 2 * left - t.count[len];
        if (left < 0)
            return false; // over-subscribed
    }
    // Incomplete: only a lone code of one bit, and not for the lengths'
    // code; its other codeword is invalid.
    if (left > 0 && (kind == kLengths || max != 1))
        return false;
    int offs[16], next[16];
    offs[1] = 0;
    next[1] = 0;
    for (int len = 1; len < 15; ++len) {
        offs[len + 1] = offs[len] + t.count[len];
        next[len + 1] = (next[len] + t.count[len]) << 1;
    }
    for (int sym = 0; sym < n; ++sym) {
        const int len = lens[sym];
        if (!len)
            continue;
        t.sorted[offs[len]++] = (uint16_t)sym;
        const unsigned code = (unsigned)next[len]++;
        if (len > kFast)
            continue;
        unsigned rev = 0;
        for (int i = 0; i < len; ++i)
            rev |= (code >> i & 1) << (len - 1 - i);
        const uint32_t e = (uint32_t)sym << 8 | (uint32_t)extra_of(sym, kind) << 4 | (uint32_t)len;
        for (unsigned at = rev; at < (1u << kFast); at += 1u << len)
            t.fast[at] = e;
    }
    return true;
}

// A codeword longer than kFast bits (or none), bit by bit from the buffer's
// bits: its symbol and its length in `used`, or -1 where no codeword lies.
int decode_slow(uint64_t buf, const code_table &t, int &used)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
        code |= (int)(buf >> (len - 1) & 1);
        const int count = t.count[len];
        if (code - count < first) {
            used = len;
            return t.sorted[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

// The next symbol of t and its extra bits taken, or -1 where no codeword
// lies. The buffer holds at least 15 + 13 bits.
inline int decode(bit_reader &in, const code_table &t, code_kind kind)
{
    const uint32_t e = t.fast[in.buf & ((1u << kFast) - 1)];
    int sym, used;
    if (e) {
        sym = (int)(e >> 8);
        used = (int)(e & 15) + (int)(e >> 4 & 15);
    } else {
        int len = 0;
        sym = decode_slow(in.buf, t, len);
        if (sym < 0)
            return -1;
        used = len + extra_of(sym, kind);
    }
    in.buf >>= used;
    in.count -= used;
    return sym;
}

struct tables {
    code_table litlen, dist, lengths;
    // For each kFast bits, the bits of the literals that lie whole in them,
    // one after another (0 when the first codeword is no literal, or is
    // longer): runs of short literals taken at once. Made only when two
    // literals can fit.
    uint8_t literals[1 << kFast];
    bool runs = false;
};

// The literal runs of t.litlen, when its shortest literal is short enough
// that two fit in kFast bits.
void literal_runs(tables &t, const uint8_t *lens)
{
    int shortest = 16;
    for (int sym = 0; sym < 256; ++sym)
        if (lens[sym] && lens[sym] < shortest)
            shortest = lens[sym];
    t.runs = 2 * shortest <= kFast;
    if (!t.runs)
        return;
    for (unsigned i = 0; i < (1u << kFast); ++i) {
        unsigned used = 0;
        for (;;) {
            const uint32_t e = t.litlen.fast[i >> used];
            const unsigned len = e & 15;
            if (!e || e >> 8 >= 256 || used + len > kFast)
                break;
            used += len;
        }
        t.literals[i] = (uint8_t)used;
    }
}

bool fixed_codes(tables &t)
{
    uint8_t lens[320];
    int i = 0;
    for (; i < 144; ++i)
        lens[i] = 8;
    for (; i < 256; ++i)
        lens[i] = 9;
    for (; i < 280; ++i)
        lens[i] = 7;
    for (; i < 288; ++i)
        lens[i] = 8;
    // Symbols 286, 287 and distances 30, 31 have codewords that zlib's
    // fixed tables mark invalid: built with them, refused when they come.
    for (i = 0; i < 32; ++i)
        lens[288 + i] = 5;
    t.runs = false;
    return build(t.litlen, lens, 288, kLitLen) && build(t.dist, lens + 288, 32, kDistances);
}

bool dynamic_codes(bit_reader &in, tables &t)
{
    const int nlen = 257 + (int)in.take(5), ndist = 1 + (int)in.take(5), ncode = 4 + (int)in.take(4);
    if (nlen > 286 || ndist > 30)
        return false;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t code_lens[19] = {};
    for (int i = 0; i < ncode; ++i)
        code_lens[order[i]] = (uint8_t)in.take(3);
    if (!build(t.lengths, code_lens, 19, kLengths))
        return false;
    uint8_t lens[286 + 30];
    int have = 0;
    while (have < nlen + ndist) {
        in.refill();
        const int sym = decode(in, t.lengths, kLengths);
        if (sym < 0 || in.overrun())
            return false;
        if (sym < 16) {
            lens[have++] = (uint8_t)sym;
            continue;
        }
        uint8_t len = 0;
        int copy;
        if (sym == 16) {
            if (have == 0)
                return false; // a repeat with no length before it
            len = lens[have - 1];
            copy = 3 + (int)in.take(2);
        } else if (sym == 17) {
            copy = 3 + (int)in.take(3);
        } else {
            copy = 11 + (int)in.take(7);
        }
        if (have + copy > nlen + ndist)
            return false; // a repeat past the lengths
        std::memset(lens + have, len, (size_t)copy);
        have += copy;
    }
    if (lens[256] == 0)
        return false; // no end-of-block code
    if (!build(t.litlen, lens, nlen, kLitLen) || !build(t.dist, lens + nlen, ndist, kDistances))
        return false;
    literal_runs(t, lens);
    return true;
}

// A block's symbols to its end: false for a symbol no codeword gives, or
// one zlib refuses (literal/length 286 and 287, distance 30 and 31).
bool symbols(bit_reader &stream, const tables &t)
{
    // A copy the compiler may keep in registers.
    bit_reader in = stream;
    const struct put_back {
        bit_reader &to, &from;
        ~put_back() { to = from; }
    } back{stream, in};
    for (;;) {
        // Room for a literal (15 bits); a refill gives 56, room for
        // several.
        if (in.count < 15) {
            in.refill();
            if (in.past > 8)
                return false; // far past the end: only zeros decoded
        }
        // The run of literals and the codeword at these bits, looked up at
        // once.
        const unsigned at = (unsigned)(in.buf & ((1u << kFast) - 1));
        const uint32_t e = t.litlen.fast[at];
        const unsigned used = t.runs ? t.literals[at] : 0;
        if (used) {
            in.buf >>= used;
            in.count -= (int)used;
            continue;
        }
        if (e && e >> 8 < 256) {
            in.buf >>= e & 15;
            in.count -= (int)(e & 15);
            continue;
        }
        // A length and its distance: 15 + 5 + 15 + 13 bits. A refill keeps
        // the bits there, so the entry stands.
        if (in.count < 48) {
            in.refill();
            if (in.past > 8)
                return false;
        }
        int sym;
        if (e) {
            sym = (int)(e >> 8);
            const int bits = (int)(e & 15) + (int)(e >> 4 & 15);
            in.buf >>= bits;
            in.count -= bits;
        } else {
            sym = decode(in, t.litlen, kLitLen);
        }
        if (sym < 256) {
            if (sym < 0)
                return false;
            continue;
        }
        if (sym == 256)
            return true;
        if (sym > 285)
            return false;
        const int d = decode(in, t.dist, kDistances);
        if (d < 0 || d > 29)
            return false;
    }
}

} // namespace

namespace {

bool deflate_ok(bit_reader &in)
{
    const std::unique_ptr<tables> held(new (std::nothrow) tables);
    if (!held)
        return false;
    tables &t = *held;
    for (;;) {
        const bool last = in.take(1);
        const uint32_t type = in.take(2);
        if (type == 0) {
            // Stored: to the byte boundary, LEN and its complement, LEN bytes.
            in.take(in.count % 8);
            const uint32_t len = in.take(16), nlen = in.take(16);
            if (len != (~nlen & 0xffff) || in.overrun() || !in.skip(len))
                return false;
        } else if (type == 3 || !(type == 1 ? fixed_codes(t) : dynamic_codes(in, t)) || !symbols(in, t)) {
            return false;
        }
        if (in.overrun())
            return false;
        if (last)
            break;
    }
    // The check value after it is not looked at: libspng takes a stream
    // without it.
    return true;
}

} // namespace

bool pic_png_deflate_ok(const uint8_t *z, size_t n)
{
    bit_reader in{z, z + n};
    return deflate_ok(in);
}

bool pic_png_deflate_ok_fed(pic_zfeed &feed)
{
    bit_reader in{nullptr, nullptr, &feed};
    return deflate_ok(in);
}
