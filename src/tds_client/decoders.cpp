// Per-column value decoders for the row walk, chosen once per column when
// COLMETADATA arrives, so that reading a row calls through the column with
// no type switch per value. Each gives exactly the text, NULL flag, length
// and failure that the generic path (the length check, then read_value)
// gives for the same bytes; types without one here take the generic path.
// Pure: bytes in, text out, never a read at or past end.
#include <array>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tds_client/tds_internal.h"

namespace {

// "00" "01" ... "99": two digits per step of the conversions below.
constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v, written ending just before *end (moved to the
// first digit). At least one digit.
inline char *digits_before(uint64_t v, char *end) {
    char *p = end;
    while (v >= 100) {
        unsigned k = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        p -= 2;
        memcpy(p, DIGIT_PAIRS + k, 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, DIGIT_PAIRS + v * 2, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// 10^0 ... 10^19.
constexpr uint64_t POW10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                1000000000000ull, 10000000000000ull, 100000000000000ull,
                                1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
                                1000000000000000000ull, 10000000000000000000ull};

// How many decimal digits v has (1 to 20): log10 from the bit length
// (1233 / 4096 is just above log10 2), then one comparison.
inline unsigned digit_count(uint64_t v) {
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
    unsigned t = bits * 1233 >> 12;
    return t + (v >= POW10[t]) + (v == 0);
}

// The digits of v written forward at o (exactly digit_count(v) bytes, so no
// copy through a temporary); o moved behind them.
inline char *put_digits(uint64_t v, char *o) {
    char *end = o + digit_count(v);
    digits_before(v, end);
    return end;
}

// The decimal text of a magnitude (with a minus before it when negative)
// at cell, NUL-terminated. The cell holds any 64-bit number.
inline void put_number(char *cell, uint64_t magnitude, bool negative) {
    char *o = cell;
    if (negative) *o++ = '-';
    o = put_digits(magnitude, o);
    *o = '\0';
}

inline uint64_t load_le(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    memcpy(&v, p, n);  // little-endian hosts only (checked below)
    return v;
}

// A magnitude of n bytes (at most 8): the common widths as one load, the
// others byte by byte (a copy of variable length would be a call).
inline uint64_t load_magnitude(const uint8_t *p, size_t n) {
    if (n == 8) return load_le(p, 8);
    if (n == 4) return load_le(p, 4);
    uint64_t v = 0;
    for (size_t i = n; i > 0; i--) v = v << 8 | p[i - 1];
    return v;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the decoders read little-endian words");

// INTN (MS-TDS 2.2.5.5.1.1): a length of 0 (NULL), 1, 2, 4 or 8 no wider
// than the column; tinyint (1 byte) is unsigned.
int decode_intn(const tds_column *col, const value_ctx *, const uint8_t *p, const uint8_t *end, char *cell, int32_t *is_null) {
    // A length that cannot belong to the column leaves the cell alone.
    if (p < end) {
        unsigned k = p[0];
        if (k != 0 && ((k != 1 && k != 2 && k != 4 && k != 8) || k > static_cast<unsigned>(col->size)))
            return VALUE_MALFORMED;
    }
    *is_null = 0;
    cell[0] = '\0';
    if (p >= end) return -1;
    unsigned n = p[0];
    if (n == 0) {
        *is_null = 1;
        return 1;
    }
    if (n > static_cast<size_t>(end - p) - 1) return -1;
    int64_t v;
    switch (n) {
        case 1: v = p[1]; break;
        case 2: v = static_cast<int16_t>(load_le(p + 1, 2)); break;
        case 4: v = static_cast<int32_t>(load_le(p + 1, 4)); break;
        default: v = static_cast<int64_t>(load_le(p + 1, 8)); break;
    }
    put_number(cell, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
    return static_cast<int>(1 + n);
}

// INT4 (fixed, four bytes).
int decode_int4(const tds_column *, const value_ctx *, const uint8_t *p, const uint8_t *end, char *cell, int32_t *is_null) {
    *is_null = 0;
    cell[0] = '\0';
    if (end - p < 4) return -1;
    int32_t v = static_cast<int32_t>(load_le(p, 4));
    put_number(cell, v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v), v < 0);
    return 4;
}

// DECIMALN/NUMERICN (MS-TDS 2.2.5.5.1.3) whose magnitude fits 8 bytes, with
// the column's scale S as a constant (the split into the integer part and
// the fraction is a multiplication): the length (0 for NULL, at least 2,
// no wider than the column), the sign byte (0 negative), the magnitude.
// Wider magnitudes go the generic way.
constexpr uint64_t pow10(unsigned s) { return s == 0 ? 1 : 10 * pow10(s - 1); }

template <unsigned S>
int decode_decimal(const tds_column *col, const value_ctx *, const uint8_t *p, const uint8_t *end, char *cell, int32_t *is_null) {
    if (p < end && p[0] != 0 && (p[0] < 2 || p[0] > static_cast<unsigned>(col->size))) return VALUE_MALFORMED;
    *is_null = 0;
    cell[0] = '\0';
    if (p >= end) return -1;
    unsigned n = p[0];
    if (n == 0) {
        *is_null = 1;
        return 1;
    }
    if (n > static_cast<size_t>(end - p) - 1) return -1;
    const uint8_t *v = p + 1;
    size_t m = n - 1;
    while (m > 8 && v[m] == 0) m--;  // high zero bytes of a wide magnitude
    if (m > 8) return read_value(p, end, col, cell, TDS_CELL_CAP, is_null);  // no context in decimals
    uint64_t mag = load_magnitude(v + 1, m);
    char *o = cell;
    if (v[0] == 0) *o++ = '-';
    if constexpr (S > 0) {
        uint64_t frac = mag % pow10(S);
        o = put_digits(mag / pow10(S), o);
        *o++ = '.';
        // The fraction: exactly S digits, zero-padded, a pair at a time.
        char *f = o + S;
        for (unsigned i = 0; i + 2 <= S; i += 2) {
            f -= 2;
            memcpy(f, DIGIT_PAIRS + frac % 100 * 2, 2);
            frac /= 100;
        }
        if constexpr (S % 2 != 0) *--f = static_cast<char>('0' + frac);
        o += S;
    } else {
        o = put_digits(mag, o);
    }
    *o = '\0';
    return static_cast<int>(1 + n);
}

template <unsigned... S>
constexpr auto decimal_table(std::integer_sequence<unsigned, S...>) {
    return std::array<value_decoder, sizeof...(S)>{decode_decimal<S>...};
}

// Scales 0 to 19: every decimal whose magnitude fits 8 bytes has them.
constexpr auto DECIMAL_DECODERS = decimal_table(std::make_integer_sequence<unsigned, 20>{});

// UCS-2LE (count bytes, even) to UTF-8 at dst for a value that fits the
// cell whatever its characters (3 bytes per unit at most): ASCII and the
// other characters of the Basic Multilingual Plane are written here, four
// ASCII units per word; at the first surrogate the rest goes to the general
// converter, which pairs or replaces it. Eight ASCII units go at once
// through SSE2 where the machine has it.
constexpr uint64_t NON_ASCII_UNITS = 0xFF80FF80FF80FF80ull;

// Four ASCII units of w (little-endian) as four bytes at o.
inline void put_four(char *o, uint64_t w) {
    o[0] = static_cast<char>(w);
    o[1] = static_cast<char>(w >> 16);
    o[2] = static_cast<char>(w >> 32);
    o[3] = static_cast<char>(w >> 48);
}

inline void ucs2_fitting(const uint8_t *src, size_t count, char *dst) {
    // An ASCII value of 4 to 8 units, as most short texts are: two words
    // that overlap in the middle, both inside the value.
    if (count >= 8 && count <= 16) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + count - 8, 8);
        if (((a | b) & NON_ASCII_UNITS) == 0) {
            put_four(dst, a);
            put_four(dst + (count - 8) / 2, b);
            dst[count / 2] = '\0';
            return;
        }
    }
    size_t pos = 0;
    char *o = dst;
    while (pos < count) {
#if defined(__SSE2__)
        // Eight ASCII units at a time while they last; once fewer than
        // eight are left after ASCII only, the last eight units of the value
        // again (those already written are rewritten the same).
        const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
        while (count - pos >= 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + pos));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high_bits), _mm_setzero_si128())) != 0xFFFF)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_packus_epi16(a, a));
            o += 8;
            pos += 16;
        }
        if (pos >= count) break;
        if (count >= 16 && count - pos < 16 && static_cast<size_t>(o - dst) * 2 == pos) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + count - 16));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high_bits), _mm_setzero_si128())) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (count - 16) / 2), _mm_packus_epi16(a, a));
                o = dst + count / 2;
                break;
            }
        }
#endif
        if (count - pos >= 8) {
            uint64_t w;
            memcpy(&w, src + pos, 8);
            if ((w & NON_ASCII_UNITS) == 0) {
                put_four(o, w);
                o += 4;
                pos += 8;
                continue;
            }
        }
        unsigned u = src[pos] | static_cast<unsigned>(src[pos + 1]) << 8;
        if (u < 0x80) {
            *o++ = static_cast<char>(u);
        } else if (u < 0x800) {
            o[0] = static_cast<char>(0xC0 | u >> 6);
            o[1] = static_cast<char>(0x80 | (u & 0x3F));
            o += 2;
        } else if (u < 0xD800 || u > 0xDFFF) {
            o[0] = static_cast<char>(0xE0 | u >> 12);
            o[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            o[2] = static_cast<char>(0x80 | (u & 0x3F));
            o += 3;
        } else {
            size_t written = static_cast<size_t>(o - dst);
            ucs2_to_utf8(src + pos, count - pos, o, TDS_CELL_CAP - written);
            return;
        }
        pos += 2;
    }
    *o = '\0';
}

// NVARCHAR/NCHAR (not MAX): a 2-byte length (0xFFFF for NULL), even and no
// longer than the column, then UCS-2LE.
int decode_nvarchar(const tds_column *col, const value_ctx *, const uint8_t *p, const uint8_t *end, char *cell, int32_t *is_null) {
    if (end - p >= 2) {
        size_t k = p[0] | static_cast<size_t>(p[1]) << 8;
        if (k != 0xFFFF && (k > static_cast<size_t>(col->size) || k % 2 != 0)) return VALUE_MALFORMED;
    }
    *is_null = 0;
    cell[0] = '\0';
    if (end - p < 2) return -1;
    size_t n = p[0] | static_cast<size_t>(p[1]) << 8;
    if (n == 0xFFFF) {
        *is_null = 1;
        return 2;
    }
    if (n > static_cast<size_t>(end - p) - 2) return -1;
    // Half the bytes as units, at most three UTF-8 bytes each: a value of
    // at most 2728 bytes fits the cell without a cut.
    if (n / 2 * 3 < TDS_CELL_CAP)
        ucs2_fitting(p + 2, n, cell);
    else
        ucs2_to_utf8(p + 2, n, cell, TDS_CELL_CAP);
    return static_cast<int>(2 + n);
}

}  // namespace

value_decoder choose_decoder(const tds_column *col) {
    switch (col->type) {
        case tds::TYPE_INTN:
            return decode_intn;
        case tds::TYPE_INT4:
            return decode_int4;
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN:
            return col->scale < DECIMAL_DECODERS.size() ? DECIMAL_DECODERS[col->scale] : nullptr;
        case tds::TYPE_NVARCHAR: case tds::TYPE_NCHAR:
            return col->size == tds::MAX_KIND ? nullptr : decode_nvarchar;
        default:
            return nullptr;  // the generic path
    }
}
