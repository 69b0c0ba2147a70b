// Column values (MS-TDS 2.2.5.5) to text cells. read_value_ex decodes one
// value in place from [p, end) and never reads at or past end. Numbers
// become decimal text, Unicode strings and XML UTF-8, single-byte strings
// UTF-8 from their collation's code page, binary and CLR values 0x and hex
// digits, a sql_variant the text of the value it holds. GUID, money and
// date/time values are written exactly (ISO 8601, the canonical GUID, the
// decimal amount) or, for tds_exec, as the fixed placeholders it has always
// given.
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
// The exact form has enough digits to read the same number back.
bool render_float(const uint8_t *v, size_t n, bool exact, char *cell, size_t cap) {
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
    if (cap > 0) snprintf(cell, cap, !exact ? "%g" : n == 4 ? "%.9g" : "%.17g", d);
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

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

constexpr int64_t DAYS_0001_TO_1970 = 719162;
constexpr int64_t DAYS_1900_TO_1970 = 25567;

// "yyyy-mm-dd" of days since 1970-01-01 at text; its length.
size_t put_date(char *text, int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    return static_cast<size_t>(snprintf(text, 16, "%04lld-%02u-%02u", static_cast<long long>(y), m, d));
}

// "hh:mm:ss" and, for a scale above 0, the fraction of `scale` digits, of
// units of 10^-scale seconds since midnight; its length.
size_t put_time(char *text, uint64_t units, uint8_t scale) {
    uint64_t per_s = pow10(scale);
    uint64_t secs = units / per_s, frac = units % per_s;
    int n = snprintf(text, 40, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
                     static_cast<unsigned long long>(secs / 60 % 60), static_cast<unsigned long long>(secs % 60));
    if (scale > 0) n += snprintf(text + n, 16, ".%0*llu", scale, static_cast<unsigned long long>(frac));
    return static_cast<size_t>(n);
}

constexpr uint64_t UNITS_PER_DAY_S = 86400;

// MS-TDS 2.2.5.5.1.8 (DATETIME: days since 1900-01-01 as a signed 4-byte
// number, then 1/300 seconds since midnight; SMALLDATETIME: days and
// minutes, 2 bytes each, unsigned) and the TDS 7.3 types of 2.2.5.5.1.11
// (time of 3 to 5 bytes in units of the scale, date of 3 bytes in days since
// 0001-01-01, offset of 2 bytes in minutes; the time of DATETIMEOFFSET is
// UTC and is shown at its offset), all little-endian, in ISO 8601.
bool render_time_exact(uint8_t type, const uint8_t *v, size_t n, uint8_t scale, char *cell, size_t cap) {
    char text[80];
    size_t t = 0;
    bool small = (type == tds::TYPE_DATETIMN && n == 4) || type == tds::TYPE_DATETIM4;
    if (type == tds::TYPE_DATETIME || type == tds::TYPE_DATETIM4 || type == tds::TYPE_DATETIMN) {
        if (n != (small ? 4u : 8u)) return false;
        if (small) {
            t = put_date(text, static_cast<int64_t>(get_le(v, 2)) - DAYS_1900_TO_1970);
            uint64_t minutes = get_le(v + 2, 2);
            text[t++] = 'T';
            t += put_time(text + t, minutes * 60, 0);
        } else {
            t = put_date(text, static_cast<int32_t>(get_le(v, 4)) - DAYS_1900_TO_1970);
            uint64_t ms = (get_le(v + 4, 4) * 10 + 1) / 3;  // 1/300 s rounded to the millisecond
            text[t++] = 'T';
            t += put_time(text + t, ms, 3);
        }
        put_bytes(cell, cap, text, t);
        return true;
    }
    if (type == tds::TYPE_DATEN) {
        if (n != 3) return false;
        t = put_date(text, static_cast<int64_t>(get_le(v, 3)) - DAYS_0001_TO_1970);
        put_bytes(cell, cap, text, t);
        return true;
    }
    if (scale > 7 || n != static_cast<size_t>(time_value_size(type, scale))) return false;
    size_t tn = static_cast<size_t>(time_value_size(tds::TYPE_TIMEN, scale));
    uint64_t units = get_le(v, tn);
    if (type == tds::TYPE_TIMEN) {
        t = put_time(text, units, scale);
        put_bytes(cell, cap, text, t);
        return true;
    }
    auto days = static_cast<int64_t>(get_le(v + tn, 3)) - DAYS_0001_TO_1970;
    int offset = 0;
    if (type == tds::TYPE_DATETIMEOFFSETN) {
        offset = static_cast<int16_t>(get_le(v + tn + 3, 2));
        // Local time: the UTC time moved by the offset, across midnight when it must.
        const auto per_day = static_cast<int64_t>(UNITS_PER_DAY_S * pow10(scale));
        int64_t local = static_cast<int64_t>(units) + offset * 60 * static_cast<int64_t>(pow10(scale));
        while (local < 0) {
            local += per_day;
            days--;
        }
        while (local >= per_day) {
            local -= per_day;
            days++;
        }
        units = static_cast<uint64_t>(local);
    }
    t = put_date(text, days);
    text[t++] = 'T';
    t += put_time(text + t, units, scale);
    if (type == tds::TYPE_DATETIMEOFFSETN) {
        int a = offset < 0 ? -offset : offset;
        t += static_cast<size_t>(snprintf(text + t, 8, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60));
    }
    put_bytes(cell, cap, text, t);
    return true;
}

// MS-TDS 2.2.5.5.1.4: MONEY is 8 bytes, the high 4 then the low 4, each
// little-endian; SMALLMONEY 4 bytes; both in ten-thousandths.
bool render_money_exact(const uint8_t *v, size_t n, char *cell, size_t cap) {
    int64_t value;
    if (n == 8) value = static_cast<int64_t>(get_le(v, 4) << 32 | get_le(v + 4, 4));
    else if (n == 4) value = static_cast<int32_t>(get_le(v, 4));
    else return false;
    uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char text[32];
    int t = snprintf(text, sizeof text, "%s%llu.%04llu", value < 0 ? "-" : "",
                     static_cast<unsigned long long>(mag / 10000), static_cast<unsigned long long>(mag % 10000));
    put_bytes(cell, cap, text, static_cast<size_t>(t));
    return true;
}

// MS-TDS 2.2.5.5.1.7: the first three groups little-endian, the last two as
// they are; upper-case hex as the server prints it.
void render_guid_exact(const uint8_t *v, char *cell, size_t cap) {
    char text[40];
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", v[3], v[2],
             v[1], v[0], v[5], v[4], v[7], v[6], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
    put_text(cell, cap, text);
}

// "0x" and two upper-case hex digits a byte, cut on a whole byte to the cell.
void render_hex(const uint8_t *v, size_t n, char *cell, size_t cap) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (cap < 3) {
        if (cap > 0) cell[0] = '\0';
        return;
    }
    size_t fit = (cap - 3) / 2;
    if (n > fit) n = fit;
    cell[0] = '0';
    cell[1] = 'x';
    for (size_t i = 0; i < n; i++) {
        cell[2 + 2 * i] = digits[v[i] >> 4];
        cell[3 + 2 * i] = digits[v[i] & 15];
    }
    cell[2 + 2 * n] = '\0';
}

// Renders a value of `type` from its n value bytes; false when malformed.
bool render(uint8_t type, const uint8_t *v, size_t n, uint8_t scale, bool exact, char *cell, size_t cap) {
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
            return render_float(v, n, exact, cell, cap);
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN:
            render_decimal(v, n, scale, cell, cap);
            return true;
        case tds::TYPE_GUID:
            if (!exact) put_text(cell, cap, "(guid)");
            else if (n == 16) render_guid_exact(v, cell, cap);
            else return false;
            return true;
        case tds::TYPE_MONEYN: case tds::TYPE_MONEY: case tds::TYPE_MONEY4:
            if (exact) return render_money_exact(v, n, cell, cap);
            put_text(cell, cap, "(money)");
            return true;
        default:  // the date and time types
            if (exact) return render_time_exact(type, v, n, scale, cell, cap);
            put_text(cell, cap, "(datetime)");
            return true;
    }
}

// Whether a type of the fixed-length or 1-byte-length families (those
// render takes) can be held by a sql_variant with no properties.
bool variant_plain(uint8_t type) {
    switch (type) {
        case tds::TYPE_INT1: case tds::TYPE_INT2: case tds::TYPE_INT4: case tds::TYPE_INT8:
        case tds::TYPE_BIT: case tds::TYPE_FLT4: case tds::TYPE_FLT8: case tds::TYPE_MONEY:
        case tds::TYPE_MONEY4: case tds::TYPE_DATETIME: case tds::TYPE_DATETIM4: case tds::TYPE_GUID:
        case tds::TYPE_DATEN:
            return true;
        default: return false;
    }
}

// MS-TDS 2.2.5.5.4: the value of a sql_variant of L bytes: its base type,
// the count of property bytes, the properties (scale; precision and scale;
// a maximum length; a collation and a maximum length), the value without a
// length prefix. False when the parts do not fit L or the base type cannot
// be held.
bool render_variant(const uint8_t *v, size_t len, bool exact, char *cell, size_t cap) {
    if (len < 2) return false;
    uint8_t type = v[0];
    size_t props = v[1];
    if (2 + props > len) return false;
    const uint8_t *pr = v + 2;
    const uint8_t *data = v + 2 + props;
    size_t n = len - 2 - props;
    switch (type) {
        case tds::TYPE_TIMEN: case tds::TYPE_DATETIME2N: case tds::TYPE_DATETIMEOFFSETN:
            if (props != 1 || pr[0] > 7 || n != static_cast<size_t>(time_value_size(type, pr[0]))) return false;
            return render(type, data, n, pr[0], exact, cell, cap);
        case tds::TYPE_DECIMALN: case tds::TYPE_NUMERICN:
            if (props != 2 || n < 2 || n > 17) return false;
            return render(type, data, n, pr[1], exact, cell, cap);
        case tds::TYPE_BIGVARBIN: case tds::TYPE_BIGBINARY:
            if (props != 2) return false;
            render_hex(data, n, cell, cap);
            return true;
        case tds::TYPE_BIGVARCHR: case tds::TYPE_BIGCHAR:
            if (props != 7) return false;
            codepage_to_utf8(data, n, collation_codepage(pr), cell, cap);
            return true;
        case tds::TYPE_NVARCHAR: case tds::TYPE_NCHAR:
            if (props != 7 || n % 2 != 0) return false;
            ucs2_to_utf8(data, n, cell, cap);
            return true;
        default:
            if (props != 0 || !variant_plain(type)) return false;
            if (n != (type == tds::TYPE_GUID ? 16 : type == tds::TYPE_DATEN ? 3 : fixed_width(type))) return false;
            return render(type, data, n, 0, exact, cell, cap);
    }
}

// A PLP value whole in [p, end): the streamed reader fed once.
int read_plp(const uint8_t *p, const uint8_t *end, const tds_column *col, const value_ctx *ctx, char *cell,
             size_t cap, int32_t *is_null) {
    plp_stream s;
    plp_begin(&s, col, ctx, cap);
    uint64_t used = plp_feed(&s, p, end);
    if (s.stage != plp_stream::DONE || used > INT32_MAX) return -1;
    plp_end(&s, cell, cap, is_null);
    return static_cast<int>(used);
}

// MS-TDS 2.2.5.5.2 (TEXTPTR forms): a text pointer as B_VARBYTE (length 0:
// NULL, nothing follows), an 8-byte timestamp, a 4-byte data length, the
// data.
int read_textptr(const uint8_t *p, size_t left, const tds_column *col, const value_ctx *ctx, char *cell,
                 size_t cap, int32_t *is_null) {
    if (left < 1) return -1;
    size_t ptr = p[0];
    if (ptr == 0) {
        *is_null = 1;
        return 1;
    }
    if (left < 1 + ptr + 8 + 4) return -1;
    uint64_t n = get_le(p + 1 + ptr + 8, 4);
    size_t head = 1 + ptr + 8 + 4;
    if (n > left - head || head + n > INT32_MAX) return -1;
    const uint8_t *data = p + head;
    if (col->type == tds::TYPE_NTEXT) {
        if (cap > 0) ucs2_to_utf8(data, n & ~static_cast<uint64_t>(1), cell, cap);
    } else if (col->type == tds::TYPE_TEXT) {
        codepage_to_utf8(data, n, ctx->codepage, cell, cap);
    } else {
        render_hex(data, n, cell, cap);
    }
    return static_cast<int>(head + n);
}

constexpr value_ctx PLACEHOLDERS = {0, false};

}  // namespace

// MS-TDS 2.2.5.2.3: a PLP value is an 8-byte total length (all ones for
// NULL; the unknown length is read like any other), then chunks of a 4-byte
// length and data, closed by a zero length. As much of the data as the cell
// can show is gathered, the rest is stepped over. A cell of 4096 bytes shows
// at most 4095 UTF-8 bytes, which take at most twice as many UCS-2 bytes,
// plus one unit to complete a surrogate pair; as many bytes of a code page;
// and (4096 - 3) / 2 bytes of binary as hex.
void plp_begin(plp_stream *s, const tds_column *col, const value_ctx *ctx, size_t cap) {
    s->stage = plp_stream::LENGTH;
    bool unicode = col->type == tds::TYPE_NVARCHAR || col->type == tds::TYPE_NCHAR || col->type == tds::TYPE_XML;
    bool binary = col->type == tds::TYPE_BIGVARBIN || col->type == tds::TYPE_UDT;
    s->kind = unicode ? plp_stream::UCS2 : binary ? plp_stream::BINARY : plp_stream::CODEPAGE;
    s->codepage = ctx != nullptr ? ctx->codepage : 0;
    s->is_null = false;
    s->chunk_left = 0;
    s->have = 0;
    if (cap == 0) s->want = 0;
    else if (unicode) s->want = 2 * cap + 2;
    else if (binary) s->want = cap < 3 ? 0 : (cap - 3) / 2;
    else s->want = cap - 1;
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
    if (cap == 0) return;
    if (s->is_null) {
        cell[0] = '\0';
    } else if (s->kind == plp_stream::UCS2) {
        ucs2_to_utf8(s->gathered, s->have, cell, cap);
    } else if (s->kind == plp_stream::BINARY) {
        render_hex(s->gathered, s->have, cell, cap);
    } else {
        codepage_to_utf8(s->gathered, s->have, s->codepage, cell, cap);
    }
}

int read_value(const uint8_t *p, const uint8_t *end, const tds_column *col, char *cell,
               size_t cell_cap, int32_t *is_null) {
    return read_value_ex(p, end, col, &PLACEHOLDERS, cell, cell_cap, is_null);
}

int read_value_ex(const uint8_t *p, const uint8_t *end, const tds_column *col, const value_ctx *ctx,
                  char *cell, size_t cell_cap, int32_t *is_null) {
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
            if (!render(col->type, p + 1, n, col->scale, ctx->exact, cell, cell_cap)) {
                if (cell_cap > 0) cell[0] = '\0';
                return -1;
            }
            return static_cast<int>(1 + n);
        }
        case tds::TYPE_BIGVARCHR: case tds::TYPE_BIGCHAR: case tds::TYPE_NVARCHAR:
        case tds::TYPE_NCHAR: case tds::TYPE_BIGVARBIN: case tds::TYPE_BIGBINARY: {
            if (plp_column(col)) return read_plp(p, end, col, ctx, cell, cell_cap, is_null);
            if (left < 2) return -1;
            size_t n = p[0] | static_cast<size_t>(p[1]) << 8;
            if (n == 0xFFFF) {
                *is_null = 1;
                return 2;
            }
            if (n > left - 2) return -1;
            if (col->type == tds::TYPE_NVARCHAR || col->type == tds::TYPE_NCHAR) {
                if (cell_cap > 0) ucs2_to_utf8(p + 2, n, cell, cell_cap);
            } else if (col->type == tds::TYPE_BIGVARBIN || col->type == tds::TYPE_BIGBINARY) {
                render_hex(p + 2, n, cell, cell_cap);
            } else {
                codepage_to_utf8(p + 2, n, ctx->codepage, cell, cell_cap);
            }
            return static_cast<int>(2 + n);
        }
        case tds::TYPE_XML: case tds::TYPE_UDT:
            return read_plp(p, end, col, ctx, cell, cell_cap, is_null);
        case tds::TYPE_TEXT: case tds::TYPE_NTEXT: case tds::TYPE_IMAGE:
            return read_textptr(p, left, col, ctx, cell, cell_cap, is_null);
        case tds::TYPE_SSVARIANT: {
            // MS-TDS 2.2.5.5.4: a 4-byte length, 0 for NULL.
            if (left < 4) return -1;
            uint64_t n = get_le(p, 4);
            if (n == 0) {
                *is_null = 1;
                return 4;
            }
            if (n > left - 4 || n > INT32_MAX - 4) return -1;
            if (!render_variant(p + 4, n, ctx->exact, cell, cell_cap)) {
                if (cell_cap > 0) cell[0] = '\0';
                return -1;
            }
            return static_cast<int>(4 + n);
        }
        default: {
            size_t n = fixed_width(col->type);
            if (n == 0 || left < n) return -1;
            if (!render(col->type, p, n, col->scale, ctx->exact, cell, cell_cap)) {
                if (cell_cap > 0) cell[0] = '\0';
                return -1;
            }
            return static_cast<int>(n);
        }
    }
}
