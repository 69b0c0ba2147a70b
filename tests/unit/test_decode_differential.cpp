// The decoders' fast paths against plain reference renderings: UCS-2 to
// UTF-8 unit by unit, integers and floats through snprintf, decimals by long
// division of the magnitude's bytes. Every case and every random input must
// give the same bytes and the same result, for every capacity.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "tds_client/tds_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- reference renderings ---------------------------------------------------

// One unit (or surrogate pair) at a time; a lone surrogate is U+FFFD; a
// character that does not fit before the terminator ends the text.
std::string ref_ucs2_to_utf8(const uint8_t *src, uint64_t count, uint64_t cap) {
    std::string out;
    // count is in bytes. Asking for pos + 1 < count drops an odd last byte and ends at once on
    // empty input.
    for (uint64_t pos = 0; pos + 1 < count;) {
        uint32_t u = src[pos] | static_cast<uint32_t>(src[pos + 1]) << 8, cp = u;
        uint64_t step = 2;
        // A high surrogate is only joined when a whole second unit follows; with half a unit left
        // it counts as lone.
        if (u >= 0xD800 && u <= 0xDBFF && pos + 3 < count) {
            uint32_t next = src[pos + 2] | static_cast<uint32_t>(src[pos + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // For example 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                step = 4;
            }
        }
        // u still holds the high half of a joined pair, so step tells the two apart. A lone
        // surrogate uses up only its own two bytes, and the unit behind it is decoded afresh.
        if (step == 2 && u >= 0xD800 && u <= 0xDFFF) cp = 0xFFFD;
        char seq[4];
        size_t len;
        if (cp < 0x80) {
            seq[0] = static_cast<char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: the top bits 0x03 go into the lead byte, the low six bits 0x29
            // into the second.
            seq[0] = static_cast<char>(0xC0 | cp >> 6);
            seq[1] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC.
            seq[0] = static_cast<char>(0xE0 | cp >> 12);
            seq[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            seq[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            // U+1F600 becomes F0 9F 98 80.
            seq[0] = static_cast<char>(0xF0 | cp >> 18);
            seq[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            seq[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            seq[3] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        // The >= keeps one byte for the terminator: a three-byte character needs a capacity of 4.
        // It breaks and does not skip, so a shorter character further on is not let in, and
        // capacity 0 yields nothing.
        if (out.size() + len >= cap) break;
        out.append(seq, len);
        pos += step;
    }
    return out;
}

// Number text is cut at any byte to leave room for the terminator. Capacity 0 is handled apart
// because cap - 1 would wrap around.
std::string cut(std::string s, size_t cap) { return cap == 0 ? "" : s.substr(0, cap - 1); }

// Declared separately because GCC does not accept the attribute on a definition; it lets the
// compiler check arguments against the format.
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...) {
    // Ample for the formats used here: the longest %lld text is 20 characters. Decimals, which can
    // be far longer, do not come through here.
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// Reads n little-endian bytes. n may be 8 at most, since a wider shift of a 64-bit value is
// undefined.
uint64_t le(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Sign byte, then the magnitude: its digits by dividing the bytes by 10.
std::string ref_decimal(const uint8_t *v, size_t n, unsigned scale) {
    // n counts the sign byte too, so it must be at least 1; with exactly 1 the magnitude is empty
    // and the value is zero.
    std::vector<uint8_t> mag(v + 1, v + n);
    std::string digits;  // lowest first
    for (;;) {
        while (!mag.empty() && mag.back() == 0) mag.pop_back();
        if (mag.empty()) break;
        unsigned rem = 0;
        // One pass divides the whole number by 10 from the top byte down, and the final rem is the
        // next decimal digit. rem stays below 10, so cur is at most 2559 and the quotient fits a
        // byte. For 300, stored as 2C 01, the top byte gives 0 remainder 1, then 0x12C gives 30
        // remainder 0: digit 0, with 30 left for the next pass.
        for (size_t i = mag.size(); i-- > 0;) {
            unsigned cur = rem << 8 | mag[i];
            mag[i] = static_cast<uint8_t>(cur / 10);
            rem = cur % 10;
        }
        digits += static_cast<char>('0' + rem);
    }
    while (digits.size() < scale + 1) digits += '0';
    // Only a sign byte of 0 is negative, and zero keeps its minus: sign 0, magnitude 0 and scale 2
    // give "-0.00".
    std::string text = v[0] == 0 ? "-" : "";
    for (size_t i = digits.size(); i-- > 0;) {
        // Digits are stored lowest first, so the point goes in front of index scale - 1. For 12345
        // with scale 2 it is written at i = 1, before the 4, giving 123.45. The padding to scale +
        // 1 digits guarantees one in front of the point.
        if (scale > 0 && i + 1 == scale) text += '.';
        text += digits[i];
    }
    return text;
}

// The text of one value in the reference rendering: the wire form is that of
// the 1-byte-length types (or the fixed INT4), as read_value takes it.
std::string ref_value(uint8_t type, const bytes &wire, unsigned scale) {
    // Handled first because this type has no length byte: below, wire[0] would be taken for a
    // length.
    if (type == tds::TYPE_INT4) return printed("%d", static_cast<int32_t>(le(wire.data(), 4)));
    const uint8_t *v = wire.data() + 1;
    size_t n = wire[0];
    switch (type) {
        case tds::TYPE_INTN:
            // The one-byte integer is unsigned, so 0xFF is 255; the wider ones go through a signed
            // type of their own width, so 00 80 is -32768.
            if (n == 1) return printed("%lld", static_cast<long long>(v[0]));
            if (n == 2) return printed("%lld", static_cast<long long>(static_cast<int16_t>(le(v, 2))));
            if (n == 4) return printed("%lld", static_cast<long long>(static_cast<int32_t>(le(v, 4))));
            return printed("%lld", static_cast<long long>(le(v, 8)));
        case tds::TYPE_BITN:
            // Any set bit counts as 1, so 0x80 prints as 1.
            return printed("%d", v[0] != 0 ? 1 : 0);
        case tds::TYPE_FLTN: {
            double d;
            if (n == 4) {
                auto bits = static_cast<uint32_t>(le(v, 4));
                float f;
                memcpy(&f, &bits, 4);
                // A four-byte value is widened before printing, so both widths go through the same
                // %g.
                d = f;
            } else {
                uint64_t bits = le(v, 8);
                memcpy(&d, &bits, 8);
            }
            // %g keeps six significant digits: 999999.5 prints as 1e+06. Negative zero, infinities
            // and NaNs appear just as the C library writes them, and the decoder has to match
            // that.
            return printed("%g", d);
        }
        default:
            return ref_decimal(v, n, scale);
    }
}

// ---- helpers ------------------------------------------------------------------

// The fast conversion into a buffer with a guard behind the capacity.
std::string fast_utf8(const bytes &src, uint64_t cap, uint64_t *result) {
    // Sixteen filler bytes behind the capacity; a changed one shows that the converter wrote too
    // far.
    std::vector<char> out(cap + 16, '\x7E');
    guarded_bytes g(src);
    *result = ucs2_to_utf8(g.begin(), src.size(), out.data(), cap);
    for (size_t i = cap; i < out.size(); i++) {
        if (out[i] != '\x7E') return "<wrote past the capacity>";
    }
    // There is no room even for a terminator, so the buffer is not looked at; the callers still
    // check that the result is 0.
    if (cap == 0) return "";
    // The bound is tested first so that a bad result is not used as an index. The message is
    // returned as the text, so the caller's comparison fails and prints it.
    if (*result >= cap || out[*result] != '\0') return "<not terminated at its result>";
    return std::string(out.data(), *result);
}

// Low byte first, as the wire has it; bits above the low 16 of u are dropped.
void push_unit(bytes &b, uint32_t u) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
}

bytes units(std::initializer_list<uint32_t> list) {
    bytes b;
    for (uint32_t u : list) push_unit(b, u);
    return b;
}

// ASCII run of n units, then the given units.
bytes ascii_then(size_t n, std::initializer_list<uint32_t> tail) {
    bytes b;
    // The alphabet repeats every 26 units, not every 16, so neighbouring blocks differ and a block
    // that is repeated or shifted shows up.
    for (size_t i = 0; i < n; i++) push_unit(b, 'a' + static_cast<uint32_t>(i % 26));
    for (uint32_t u : tail) push_unit(b, u);
    return b;
}

void expect_same_utf8(const bytes &src, const std::string &name) {
    // Every capacity up to the whole text and a little beyond it.
    for (uint64_t cap = 0; cap <= src.size() * 3 / 2 + 2; cap++) {
        // The returned length is compared as well as the text, because the two could disagree
        // about where a cut text ends.
        uint64_t got_n = 0;
        std::string got = fast_utf8(src, cap, &got_n);
        std::string want = ref_ucs2_to_utf8(src.data(), src.size(), cap);
        ASSERT_EQ(got, want) << name << ", capacity " << cap;
        ASSERT_EQ(got_n, want.size()) << name << ", capacity " << cap;
    }
}

// ---- tests --------------------------------------------------------------------

TEST(DecodeDifferential, Ucs2ToUtf8CasesAtBlockEdges) {
    // Non-ASCII units placed before, at and after the edges of the 16-unit
    // blocks; units whose low byte is ASCII but whose high byte is not zero.
    for (size_t run : {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 64}) {
        const std::string at = "run " + std::to_string(run);
        expect_same_utf8(ascii_then(run, {}), at);
        expect_same_utf8(ascii_then(run, {0x00E9}), at + " then e acute");
        expect_same_utf8(ascii_then(run, {0x0141, 'x'}), at + " then U+0141 (low byte ASCII)");
        expect_same_utf8(ascii_then(run, {0x0080, 'x'}), at + " then U+0080");
        // U+0000 is an ordinary character here and leaves a zero byte inside the text, so lengths
        // must come from the result and not from a search for the terminator.
        expect_same_utf8(ascii_then(run, {0x007F, 0x0000, 'x'}), at + " then U+007F and U+0000");
        expect_same_utf8(ascii_then(run, {0x20AC, 'y', 'z'}), at + " then euro");
        expect_same_utf8(ascii_then(run, {0xD83D, 0xDE00, 'q'}), at + " then a pair");
        expect_same_utf8(ascii_then(run, {0xD83D}), at + " then a lone high surrogate at the end");
        // The letter must survive: a converter that swallows the unit after an unpaired high
        // surrogate would lose it.
        expect_same_utf8(ascii_then(run, {0xD83D, 'q'}), at + " then a high surrogate before ASCII");
        expect_same_utf8(ascii_then(run, {0xDE00, 'q'}), at + " then a lone low surrogate");
        expect_same_utf8(ascii_then(run, {0xFFFD, 0xFFFF}), at + " then U+FFFD and U+FFFF");
        bytes odd = ascii_then(run, {'k'});
        odd.push_back(0x41);  // an odd last byte is ignored
        expect_same_utf8(odd, at + " with an odd last byte");
        bytes cut_pair = ascii_then(run, {0xD83D});
        cut_pair.push_back(0x00);  // a high surrogate and half a unit
        expect_same_utf8(cut_pair, at + " with a high surrogate before half a unit");
    }
    expect_same_utf8(units({0x00E9, 0x00E9, 0x00E9}), "only two-byte characters");
    // The first unit has no partner and becomes U+FFFD; the second joins the third. Skipping two
    // units after the failed match would miss that pair.
    expect_same_utf8(units({0xD83D, 0xD83D, 0xDE00}), "high, high, low");
}

TEST(DecodeDifferential, Ucs2ToUtf8RandomText) {
    // A fixed seed repeats the same sequence on each run, so the round number in a failure message
    // is enough to find the input again.
    std::mt19937_64 rng(20261223);
    for (int round = 0; round < 3000; round++) {
        bytes src;
        size_t n = rng() % 120;
        // Mostly long ASCII runs, as real text is, with every other class mixed in.
        for (size_t i = 0; i < n; i++) {
            uint64_t kind = rng() % 16;
            if (kind < 9) push_unit(src, static_cast<uint32_t>(rng() % 0x80));
            else if (kind == 9) push_unit(src, static_cast<uint32_t>(0x80 + rng() % 0x780));
            else if (kind == 10) push_unit(src, static_cast<uint32_t>(0x800 + rng() % 0xD000));
            else if (kind == 11) push_unit(src, static_cast<uint32_t>(0xD800 + rng() % 0x400));
            else if (kind == 12) push_unit(src, static_cast<uint32_t>(0xDC00 + rng() % 0x400));
            else if (kind == 13) push_unit(src, static_cast<uint32_t>(0xE000 + rng() % 0x2000));
            else if (kind == 14) push_unit(src, static_cast<uint32_t>((rng() % 0x7F) | (1 + rng() % 0xFF) << 8));
            else {
                // Adding and then subtracting 0x10000 leaves the 20-bit offset that a pair
                // encodes, 0 to 0xFFFFF; its upper and lower ten bits go into the two units.
                uint32_t cp = static_cast<uint32_t>(0x10000 + rng() % 0x100000) - 0x10000;
                push_unit(src, 0xD800 | cp >> 10);
                push_unit(src, 0xDC00 | (cp & 0x3FF));
            }
        }
        if (rng() % 4 == 0) src.push_back(static_cast<uint8_t>(rng()));
        // One round in three cuts at a random capacity, which may be 0. The others have room for
        // the whole text, as two source bytes give at most three bytes of UTF-8, plus the
        // terminator.
        uint64_t cap = rng() % 3 == 0 ? rng() % (src.size() + 4) : src.size() * 3 / 2 + 1;
        uint64_t got_n = 0;
        std::string got = fast_utf8(src, cap, &got_n);
        std::string want = ref_ucs2_to_utf8(src.data(), src.size(), cap);
        ASSERT_EQ(got, want) << "round " << round << ", capacity " << cap;
        ASSERT_EQ(got_n, want.size()) << "round " << round;
    }
}

struct value_case {
    const char *name;
    uint8_t type;
    unsigned scale;
    // The complete wire form: the length byte is included for every type but the fixed INT4, which
    // has none.
    bytes wire;
};

// read_value's text and result for each wire form against the reference,
// in the full cell and in cells too small for the text.
void expect_same_value(const value_case &c) {
    tds_column col{};
    col.type = c.type;
    col.scale = static_cast<uint8_t>(c.scale);
    const std::string want = ref_value(c.type, c.wire, c.scale);
    const int want_used = static_cast<int>(c.type == tds::TYPE_INT4 ? 4 : c.wire.size());
    guarded_bytes g(c.wire);
    // The full cell, an exact fit with the terminator, one byte short of it, then room for one
    // character and for the terminator alone.
    for (size_t cap : {static_cast<size_t>(TDS_CELL_CAP), want.size() + 1, want.size(), size_t{2}, size_t{1}}) {
        // No number, infinity or NaN is written with a Q, so a stray write behind the cell cannot
        // pass for the filler.
        std::vector<char> cell(cap + 8, 'Q');
        // Starts at a value that is neither 0 nor 1, so a decoder that forgets to set the flag
        // fails.
        int32_t is_null = 7;
        int used = read_value(g.begin(), g.end(), &col, cell.data(), cap, &is_null);
        // The consumed length must not depend on the cell size: if a cut text consumed less, the
        // next column would be read from the wrong place.
        ASSERT_EQ(used, want_used) << c.name << ", cell of " << cap;
        ASSERT_EQ(std::string(cell.data()), cut(want, cap)) << c.name << ", cell of " << cap;
        ASSERT_EQ(is_null, 0) << c.name;
        for (size_t i = cap; i < cell.size(); i++) ASSERT_EQ(cell[i], 'Q') << c.name << ": wrote past the cell";
    }
}

bytes prefixed(std::initializer_list<uint8_t> value) {
    // The size goes into one byte, so a value may have 255 bytes at most.
    bytes b(value.size() + 1);
    b[0] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), b.begin() + 1);
    return b;
}

bytes le_bytes(uint64_t v, size_t n) {
    bytes b;
    // Bytes past the eighth are zero, since a shift by 64 or more is undefined.
    for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0));
    return b;
}

// A decimal of magnitude lo + hi * 2^64 in a value of `width` magnitude bytes.
bytes decimal(uint8_t sign, uint64_t lo, uint64_t hi, size_t width) {
    // The length byte counts the sign byte as well, hence width + 1.
    bytes b = {static_cast<uint8_t>(width + 1), sign};
    bytes m = le_bytes(lo, 8), h = le_bytes(hi, 8);
    m.insert(m.end(), h.begin(), h.end());
    // Padded to at least 16 bytes so that taking width bytes stays in range. A width of 17 gets a
    // zero top byte; a width below 16 drops the upper bytes, so the caller's value must fit.
    m.resize(std::max<size_t>(width, 16), 0);
    b.insert(b.end(), m.begin(), m.begin() + static_cast<long>(width));
    return b;
}

TEST(DecodeDifferential, NumbersAsTable) {
    // The largest power of ten that fits 64 bits, hence the edge of a 19-digit chunk.
    const uint64_t TEN19 = 10000000000000000000ull;
    // 2^64 - 1 has 20 digits, so its scales 19 and 20 put the point after the first digit
    // (1.8446744073709551615) and before it (0.18446744073709551615). 10^19 - 1 with sign 0 and
    // scale 3 reads -9999999999999999.999, and 10^38 - 1 with scale 38 is a zero, the point and 38
    // nines.
    const value_case cases[] = {
        {"tinyint 0", tds::TYPE_INTN, 0, prefixed({0})},
        {"tinyint 255", tds::TYPE_INTN, 0, prefixed({0xFF})},
        {"smallint min", tds::TYPE_INTN, 0, prefixed({0x00, 0x80})},
        {"int min", tds::TYPE_INTN, 0, prefixed({0, 0, 0, 0x80})},
        {"int max", tds::TYPE_INTN, 0, prefixed({0xFF, 0xFF, 0xFF, 0x7F})},
        {"bigint min", tds::TYPE_INTN, 0, prefixed({0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"bigint max", tds::TYPE_INTN, 0, prefixed({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"int4 min", tds::TYPE_INT4, 0, {0, 0, 0, 0x80}},
        {"int4 -1", tds::TYPE_INT4, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"bit 0", tds::TYPE_BITN, 0, prefixed({0})},
        {"bit 0x80", tds::TYPE_BITN, 0, prefixed({0x80})},
        {"decimal zero", tds::TYPE_DECIMALN, 0, decimal(1, 0, 0, 4)},
        {"decimal negative zero with scale", tds::TYPE_DECIMALN, 2, decimal(0, 0, 0, 8)},
        {"decimal 2^64 - 1", tds::TYPE_DECIMALN, 0, decimal(1, UINT64_MAX, 0, 8)},
        {"decimal 2^64 - 1, scale 19", tds::TYPE_DECIMALN, 19, decimal(1, UINT64_MAX, 0, 8)},
        {"decimal 2^64 - 1, scale 20", tds::TYPE_DECIMALN, 20, decimal(1, UINT64_MAX, 0, 8)},
        {"decimal 2^64", tds::TYPE_DECIMALN, 0, decimal(1, 0, 1, 12)},
        {"decimal 10^19", tds::TYPE_NUMERICN, 0, decimal(1, TEN19, 0, 12)},
        {"decimal 10^19 - 1", tds::TYPE_NUMERICN, 3, decimal(0, TEN19 - 1, 0, 12)},
        {"decimal 10^38 - 1", tds::TYPE_DECIMALN, 38, decimal(1, 0x098A223FFFFFFFFFull, 0x4B3B4CA85A86C47Aull, 16)},
        {"decimal 2^128 - 1", tds::TYPE_DECIMALN, 5, decimal(1, UINT64_MAX, UINT64_MAX, 16)},
        {"decimal with a zero middle chunk", tds::TYPE_DECIMALN, 0, decimal(1, 7, 0x36, 16)},
        {"decimal of 17 bytes (long division)", tds::TYPE_DECIMALN, 4, decimal(1, 12345, 0, 17)},
        {"decimal 2^128 in 17 bytes", tds::TYPE_DECIMALN, 0,
         {18, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"decimal scale 255", tds::TYPE_DECIMALN, 255, decimal(0, 42, 0, 8)},
        {"decimal of one magnitude byte", tds::TYPE_DECIMALN, 1, {2, 1, 9}},
        {"decimal of no magnitude byte", tds::TYPE_DECIMALN, 3, {1, 0}},
        {"float 0.1", tds::TYPE_FLTN, 0, prefixed({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F})},
        {"float -0", tds::TYPE_FLTN, 0, prefixed({0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"float inf", tds::TYPE_FLTN, 0, prefixed({0, 0, 0, 0, 0, 0, 0xF0, 0x7F})},
        {"float -inf", tds::TYPE_FLTN, 0, prefixed({0, 0, 0, 0, 0, 0, 0xF0, 0xFF})},
        {"float nan", tds::TYPE_FLTN, 0, prefixed({1, 0, 0, 0, 0, 0, 0xF8, 0x7F})},
        {"float -nan", tds::TYPE_FLTN, 0, prefixed({1, 0, 0, 0, 0, 0, 0xF8, 0xFF})},
        {"float smallest denormal", tds::TYPE_FLTN, 0, prefixed({1, 0, 0, 0, 0, 0, 0, 0})},
        {"float max", tds::TYPE_FLTN, 0, prefixed({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F})},
        {"float 999999.5 rounds up", tds::TYPE_FLTN, 0, prefixed({0, 0, 0, 0, 0xF8, 0x7E, 0x2E, 0x41})},
        {"real 1e-5", tds::TYPE_FLTN, 0, prefixed({0xAC, 0xC5, 0x27, 0x37})},
        {"real nan", tds::TYPE_FLTN, 0, prefixed({1, 0, 0xC0, 0x7F})},
    };
    // A failed ASSERT leaves only the helper, so the remaining rows still run.
    for (const auto &c : cases) expect_same_value(c);
}

TEST(DecodeDifferential, RandomNumbers) {
    std::mt19937_64 rng(1223);
    auto random_bytes = [&](size_t n) {
        bytes b(n);
        // Runs of zero bytes and of 0xFF, as well as noise: magnitudes near
        // the edges of 64 and 128 bits and of the 19-digit chunks.
        for (auto &x : b) x = rng() % 5 == 0 ? 0 : rng() % 7 == 0 ? 0xFF : static_cast<uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 20000; round++) {
        value_case c{"random", 0, 0, {}};
        // Cases 3 and 4 both fall to the default, so two rounds in five on average are decimals,
        // the type with the most paths.
        switch (rng() % 5) {
            case 0: {
                static const size_t widths[] = {1, 2, 4, 8};
                size_t n = widths[rng() % 4];
                c.type = tds::TYPE_INTN;
                c.wire = {static_cast<uint8_t>(n)};
                bytes v = random_bytes(n);
                c.wire.insert(c.wire.end(), v.begin(), v.end());
                break;
            }
            case 1:
                c.type = tds::TYPE_INT4;
                c.wire = random_bytes(4);
                break;
            case 2: {
                // The bytes are arbitrary bit patterns, so NaNs, infinities and denormals can turn
                // up as well as ordinary numbers.
                size_t n = rng() % 2 ? 4 : 8;
                c.type = tds::TYPE_FLTN;
                c.wire = {static_cast<uint8_t>(n)};
                bytes v = random_bytes(n);
                c.wire.insert(c.wire.end(), v.begin(), v.end());
                break;
            }
            default: {
                static const size_t widths[] = {4, 8, 12, 16};
                // Three rounds in four use one of the listed widths; the rest take 1 to 40 bytes,
                // which also reaches magnitudes wider than 128 bits.
                size_t n = rng() % 4 ? widths[rng() % 4] : 1 + rng() % 40;
                c.type = rng() % 2 ? tds::TYPE_DECIMALN : tds::TYPE_NUMERICN;
                // Two rounds in three keep the scale at 0 to 38; the others use the whole range of
                // a byte, so the scale can far exceed the number of digits.
                c.scale = static_cast<unsigned>(rng() % 3 ? rng() % 39 : rng() % 256);
                // The sign byte may also be 2, which must read as positive like 1.
                c.wire = {static_cast<uint8_t>(n + 1), static_cast<uint8_t>(rng() % 3)};
                bytes v = random_bytes(n);
                c.wire.insert(c.wire.end(), v.begin(), v.end());
                break;
            }
        }
        expect_same_value(c);
        // The helper's ASSERT returns only from the helper; without this check the remaining
        // rounds would run on and bury the first failure.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
