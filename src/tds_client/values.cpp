// Column values (MS-TDS 2.2.5.5) to text cells. read_value decodes one value
// in place from [p, end) and never reads at or past end. Numbers become
// decimal text, Unicode strings UTF-8, single-byte strings their bytes, and
// GUID, money and date/time values a fixed placeholder.
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

uint64_t get_le(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Copies the n bytes of text into the cell, cut to its capacity.
void put_bytes(char *cell, size_t cap, const char *text, size_t n) {
    if (cap == 0) return;
    if (n > cap - 1) n = cap - 1;
    memcpy(cell, text, n);
    cell[n] = '\0';
}

// Copies the NUL-terminated text into the cell, cut to its capacity.
void put_text(char *cell, size_t cap, const char *text) { put_bytes(cell, cap, text, strlen(text)); }

// Writes the decimal text of value, cut to the cell like any text.
void put_integer(char *cell, size_t cap, long long value) {
    if (cap == 0) return;
    if (cap > 20) {  // room for any 64-bit number and the terminator
        *std::to_chars(cell, cell + cap - 1, value).ptr = '\0';
        return;
    }
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, value);
    put_bytes(cell, cap, text, static_cast<size_t>(r.ptr - text));
}

// Signed integer of 1, 2, 4 or 8 little-endian bytes; tinyint is unsigned.
bool render_int(const uint8_t *v, size_t n, char *cell, size_t cap) {
    long long value;
    switch (n) {
        case 1: value = v[0]; break;
        case 2: value = static_cast<int16_t>(get_le(v, 2)); break;
        case 4: value = static_cast<int32_t>(get_le(v, 4)); break;
        case 8: value = static_cast<int64_t>(get_le(v, 8)); break;
        default: return false;
    }
    put_integer(cell, cap, value);
    return true;
}

// IEEE 754 single (n 4, widened) or double (n 8) with "%g": six significant
// digits, the exponent form for large and small magnitudes. The one float
// renderer outside libc that gives that text is libstdc++'s, which would
// make the library depend on libstdc++ and libgcc_s; the system's own
// statements return no float column.
bool render_float(const uint8_t *v, size_t n, char *cell, size_t cap) {
    double d;
    if (n == 4) {
        auto bits = static_cast<uint32_t>(get_le(v, 4));
        float f;
        memcpy(&f, &bits, sizeof f);
        d = f;
    } else if (n == 8) {
        uint64_t bits = get_le(v, 8);
        memcpy(&d, &bits, sizeof d);
    } else {
        return false;
    }
    if (cap > 0) snprintf(cell, cap, "%g", d);
    return true;
}

// Decimal digits of a magnitude of up to 128 bits, given as four 32-bit
// limbs, most significant first (consumed), lowest digit first: nine digits
// per division of the limbs by 10^9, each step in 64-bit arithmetic with a
// constant divisor. No digit for 0. Returns the count.
size_t digits_native(uint32_t limbs[4], char *digits) {
    constexpr uint64_t BILLION = 1000000000;
    size_t nd = 0;
    int top = 0;
    for (;;) {
        while (top < 4 && limbs[top] == 0) top++;
        if (top == 4) break;
        uint64_t rem = 0;
        for (int i = top; i < 4; i++) {
            uint64_t cur = rem << 32 | limbs[i];  // below 10^9 * 2^32: fits
            limbs[i] = static_cast<uint32_t>(cur / BILLION);
            rem = cur % BILLION;
        }
        bool more = false;
        for (int i = top; i < 4; i++) more = more || limbs[i] != 0;
        // All but the last chunk keep their leading zeros.
        auto chunk = static_cast<uint32_t>(rem);
        size_t k = 0;
        for (; chunk != 0; k++) {
            digits[nd + k] = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        if (more) {
            for (; k < 9; k++) digits[nd + k] = '0';
        }
        nd += k;
    }
    return nd;
}

// Decimal digits of a magnitude of any width, lowest first, by long division
// of the bytes by 10; mag is consumed. No digit for 0. Returns the count.
size_t digits_long(uint8_t *mag, size_t m, char *digits) {
    size_t nd = 0;
    for (;;) {
        while (m > 0 && mag[m - 1] == 0) m--;
        if (m == 0) break;
        unsigned rem = 0;
        for (size_t i = m; i-- > 0;) {
            unsigned cur = rem << 8 | mag[i];
            mag[i] = static_cast<uint8_t>(cur / 10);
            rem = cur % 10;
        }
        digits[nd++] = static_cast<char>('0' + rem);
    }
    return nd;
}

// MS-TDS 2.2.5.5.1.3: sign byte (0 negative), then an unsigned little-endian
// magnitude of any width, rendered exactly with `scale` fraction digits.
// Magnitudes below 2^64 with a scale up to 19 (every decimal of precision up
// to 19) are an integer part and a zero-padded fraction, each by to_chars;
// the rest that fits 128 bits (precision up to 38) takes native 64-bit
// division nine digits at a time, and wider ones the long division.
constexpr uint64_t pow10(unsigned s) { return s == 0 ? 1 : 10 * pow10(s - 1); }

// Integer part and fraction of mag for a scale of S: a division by a
// constant, which the compiler turns into a multiplication.
template <unsigned S>
void split_scaled(uint64_t mag, uint64_t *whole, uint64_t *frac) {
    *whole = mag / pow10(S);
    *frac = mag % pow10(S);
}

using split_fn = void (*)(uint64_t, uint64_t *, uint64_t *);

template <unsigned... S>
constexpr std::array<split_fn, sizeof...(S)> split_table(std::integer_sequence<unsigned, S...>) {
    return {split_scaled<S>...};
}

constexpr auto SPLIT = split_table(std::make_integer_sequence<unsigned, 20>{});

void render_decimal(const uint8_t *v, size_t n, uint8_t scale, char *cell, size_t cap) {
    size_t m = n - 1;
    while (m > 0 && v[m] == 0) m--;  // v[1..m] holds the significant bytes
    char text[720];
    size_t t = 0;
    if (v[0] == 0) text[t++] = '-';
    if (m <= 8 && scale <= 19) {
        // At most 41 bytes: sign, 20 digits, point, 19 digits. Straight into
        // a cell that holds them.
        char *out = cap > 41 ? cell : text;
        t = 0;
        if (v[0] == 0) out[t++] = '-';
        uint64_t mag = get_le(v + 1, m);
        uint64_t whole, frac;
        SPLIT[scale](mag, &whole, &frac);
        t = static_cast<size_t>(std::to_chars(out + t, out + 41, whole).ptr - out);
        if (scale > 0) {
            out[t++] = '.';
            char f[20];
            auto len = static_cast<size_t>(std::to_chars(f, f + sizeof f, frac).ptr - f);
            memset(out + t, '0', scale - len);
            memcpy(out + t + (scale - len), f, len);
            t += scale;
        }
        if (out == cell)
            cell[t] = '\0';
        else
            put_bytes(cell, cap, text, t);
        return;
    }
    char digits[700];
    size_t nd;
    if (m <= 16) {
        // Byte i of the magnitude (v[1 + i]) goes to limb 3 - i / 4.
        uint32_t limbs[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < m; i++) limbs[3 - i / 4] |= static_cast<uint32_t>(v[1 + i]) << (8 * (i % 4));
        nd = digits_native(limbs, digits);
    } else {
        uint8_t mag[255];
        memcpy(mag, v + 1, m);
        nd = digits_long(mag, m, digits);
    }
    // At least one integer digit, and `scale` fraction digits.
    while (nd < static_cast<size_t>(scale) + 1) digits[nd++] = '0';
    for (size_t i = nd; i-- > 0;) {
        if (scale > 0 && i + 1 == scale) text[t++] = '.';
        text[t++] = digits[i];
    }
    put_bytes(cell, cap, text, t);
}

// A PLP value whole in [p, end): the streamed reader fed once.
int read_plp(const uint8_t *p, const uint8_t *end, bool unicode, char *cell, size_t cap,
             int32_t *is_null) {
    plp_stream s;
    plp_begin(&s, unicode, cap);
    uint64_t used = plp_feed(&s, p, end);
    if (s.stage != plp_stream::DONE || used > INT32_MAX) return -1;
    plp_end(&s, cell, cap, is_null);
    return static_cast<int>(used);
}

// Width of the fixed-length types (no length prefix), 0 for the others.
size_t fixed_width(uint8_t type) {
    switch (type) {
        case tds::TYPE_INT1: case tds::TYPE_BIT: return 1;
        case tds::TYPE_INT2: return 2;
        case tds::TYPE_INT4: case tds::TYPE_FLT4: case tds::TYPE_DATETIM4: case tds::TYPE_MONEY4: return 4;
        case tds::TYPE_INT8: case tds::TYPE_FLT8: case tds::TYPE_DATETIME: case tds::TYPE_MONEY: return 8;
        default: return 0;
    }
}

// Renders a value of `type` from its n value bytes; false when malformed.
bool render(uint8_t type, const uint8_t *v, size_t n, uint8_t scale, char *cell, size_t cap) {
    switch (type) {
        case tds::TYPE_INTN: case tds::TYPE_INT1: case tds::TYPE_INT2: case tds::TYPE_INT8:
            return render_int(v, n, cell, cap);
        case tds::TYPE_INT4:
            put_integer(cell, cap, static_cast<int32_t>(get_le(v, 4)));
            return true;
        case tds::TYPE_BITN: case tds::TYPE_BIT:
            put_integer(cell, cap, v[0] != 0 ? 1 : 0);
            return true;
        case tds::TYPE_FLTN: case tds::TYPE_FLT4: case tds::TYPE_FLT8:
            return render_float(v, n, cell, cap);
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN:
            render_decimal(v, n, scale, cell, cap);
            return true;
        case tds::TYPE_GUID:
            put_text(cell, cap, "(guid)");
            return true;
        case tds::TYPE_MONEYN: case tds::TYPE_MONEY: case tds::TYPE_MONEY4:
            put_text(cell, cap, "(money)");
            return true;
        default:  // the date and time types
            put_text(cell, cap, "(datetime)");
            return true;
    }
}

}  // namespace

// MS-TDS 2.2.5.2.3: a PLP value is an 8-byte total length (all ones for
// NULL; the unknown length is read like any other), then chunks of a 4-byte
// length and data, closed by a zero length. As much of the data as the cell
// can show is gathered, the rest is stepped over. A cell of 4096 bytes shows
// at most 4095 UTF-8 bytes, which take at most twice as many UCS-2 bytes,
// plus one unit to complete a surrogate pair.
void plp_begin(plp_stream *s, bool unicode, size_t cap) {
    s->stage = plp_stream::LENGTH;
    s->unicode = unicode;
    s->is_null = false;
    s->chunk_left = 0;
    s->have = 0;
    s->want = cap == 0 ? 0 : (unicode ? 2 * cap + 2 : cap - 1);
    if (s->want > sizeof s->gathered) s->want = sizeof s->gathered;
}

uint64_t plp_feed(plp_stream *s, const uint8_t *p, const uint8_t *end) {
    const uint8_t *q = p;
    while (s->stage != plp_stream::DONE) {
        if (s->stage == plp_stream::LENGTH) {
            if (end - q < 8) break;
            s->is_null = get_le(q, 8) == UINT64_MAX;
            s->stage = s->is_null ? plp_stream::DONE : plp_stream::CHUNK;
            q += 8;
        } else if (s->chunk_left == 0) {
            if (end - q < 4) break;
            s->chunk_left = get_le(q, 4);
            q += 4;
            if (s->chunk_left == 0) s->stage = plp_stream::DONE;
        } else {
            if (q >= end) break;
            uint64_t avail = static_cast<uint64_t>(end - q);
            uint64_t take = avail < s->chunk_left ? avail : s->chunk_left;
            size_t room = s->want - s->have;
            size_t keep = take < room ? static_cast<size_t>(take) : room;
            memcpy(s->gathered + s->have, q, keep);
            s->have += keep;
            s->chunk_left -= take;
            q += take;
        }
    }
    return static_cast<uint64_t>(q - p);
}

void plp_end(const plp_stream *s, char *cell, size_t cap, int32_t *is_null) {
    *is_null = s->is_null ? 1 : 0;
    if (s->is_null) {
        if (cap > 0) cell[0] = '\0';
    } else if (s->unicode) {
        ucs2_to_utf8(s->gathered, s->have, cell, cap);
    } else if (cap > 0) {
        memcpy(cell, s->gathered, s->have);
        cell[s->have] = '\0';
    }
}

int read_value(const uint8_t *p, const uint8_t *end, const tds_column *col, char *cell,
               size_t cell_cap, int32_t *is_null) {
    if (cell_cap > 0) cell[0] = '\0';
    *is_null = 0;
    const size_t left = p < end ? static_cast<size_t>(end - p) : 0;
    switch (col->type) {
        case tds::TYPE_GUID: case tds::TYPE_INTN: case tds::TYPE_DATEN: case tds::TYPE_TIMEN:
        case tds::TYPE_DATETIME2N: case tds::TYPE_DATETIMEOFFSETN: case tds::TYPE_BITN:
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN: case tds::TYPE_FLTN:
        case tds::TYPE_MONEYN: case tds::TYPE_DATETIMN: {
            if (left < 1) return -1;
            size_t n = p[0];
            if (n == 0) {
                *is_null = 1;
                return 1;
            }
            if (n > left - 1) return -1;
            if (!render(col->type, p + 1, n, col->scale, cell, cell_cap)) {
                if (cell_cap > 0) cell[0] = '\0';
                return -1;
            }
            return static_cast<int>(1 + n);
        }
        case tds::TYPE_BIGVARCHR: case tds::TYPE_BIGCHAR: case tds::TYPE_NVARCHAR:
        case tds::TYPE_NCHAR: {
            bool unicode = col->type == tds::TYPE_NVARCHAR || col->type == tds::TYPE_NCHAR;
            if (col->size == tds::MAX_KIND) return read_plp(p, end, unicode, cell, cell_cap, is_null);
            if (left < 2) return -1;
            size_t n = p[0] | static_cast<size_t>(p[1]) << 8;
            if (n == 0xFFFF) {
                *is_null = 1;
                return 2;
            }
            if (n > left - 2) return -1;
            if (unicode) {
                if (cell_cap > 0) ucs2_to_utf8(p + 2, n, cell, cell_cap);
            } else if (cell_cap > 0) {
                size_t c = n < cell_cap - 1 ? n : cell_cap - 1;
                memcpy(cell, p + 2, c);
                cell[c] = '\0';
            }
            return static_cast<int>(2 + n);
        }
        default: {
            size_t n = fixed_width(col->type);
            if (n == 0 || left < n) return -1;
            render(col->type, p, n, col->scale, cell, cell_cap);
            return static_cast<int>(n);
        }
    }
}
