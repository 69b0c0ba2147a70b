// Answers in the token forms of TDS 7.1, for clients that log in with it:
// the server's answers are built in the 7.2+ forms and rewritten here token
// by token. What changes (MS-TDS 2.2.7): DONE, DONEPROC and DONEINPROC carry
// a 4-byte row count, INFO and ERROR a 2-byte line number, COLMETADATA a
// 2-byte user type, and NBCROW (7.3) becomes ROW with each NULL written in
// its type's own form. Types that came after 7.1 go out as a real server
// sends them to older clients: NVARCHAR(MAX), VARCHAR(MAX) and
// VARBINARY(MAX) (7.2, values in PLP chunks) as NTEXT, TEXT and IMAGE; DATE,
// TIME, DATETIME2 and DATETIMEOFFSET (7.3) as NVARCHAR text. Pure byte
// rewriting, no sockets.
#include "tds71.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tsrv {

namespace {

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Whether the last of wire's whole packets ends its message.
bool last_packet_eom(const std::vector<uint8_t> &wire) {
    bool eom = false;
    for (size_t at = 0; wire.size() - at >= 8;) {
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8 || len > wire.size() - at) break;
        eom = (wire[at + 1] & 0x01) != 0;
        at += len;
    }
    return eom;
}

void put16(std::vector<uint8_t> &o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v));
    o.push_back(static_cast<uint8_t>(v >> 8));
}

// How a column's values are framed in a ROW (MS-TDS 2.2.4.2.1).
// date_text: a DATE (TDS 7.3) sent to a 7.1 client as NVARCHAR(10) text,
// time_text: TIME, DATETIME2 or DATETIMEOFFSET as NVARCHAR text, as a real
// server sends the newer date types to down-level clients; plp_text: a
// (MAX) type as NTEXT, TEXT or IMAGE.
enum framing : int { unsupported, fixed, byte_len, ushort_len, ulong_len, date_text, time_text, plp_text };

struct type_shape {
    framing f = unsupported;
    size_t fixed_len = 0;  // fixed: the value's size
    size_t info_len = 0;   // TYPE_INFO bytes after the type code
};

// The shape of type code t whose TYPE_INFO starts at p (within end). The
// types the simulation sends; a (MAX) type (max length 0xFFFF, PLP) and the
// TDS 7.3 date and time types have no 7.1 form here: unsupported.
type_shape shape_of(uint8_t t, const uint8_t *p, const uint8_t *end) {
    switch (t) {
        case 0x30: case 0x32: return {fixed, 1, 0};              // INT1, BIT
        case 0x34: return {fixed, 2, 0};                         // INT2
        case 0x38: case 0x3A: case 0x3B: case 0x7A: return {fixed, 4, 0};
        case 0x3C: case 0x3D: case 0x3E: case 0x7F: return {fixed, 8, 0};
        case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24:  // INTN ... GUID
            return {byte_len, 0, 1};
        case 0x6A: case 0x6C: return {byte_len, 0, 3};           // DECIMALN, NUMERICN
        case 0xA5: case 0xAD:                                             // BIGVARBINARY, BIGBINARY
            if (end - p < 2) return {};
            if (rd16(p) == 0xFFFF) return t == 0xA5 ? type_shape{plp_text, 0, 2} : type_shape{};
            return {ushort_len, 0, 2};
        case 0xE7: case 0xEF: case 0xA7: case 0xAF:                       // N/VAR/CHAR: + collation
            if (end - p < 2) return {};
            if (rd16(p) == 0xFFFF) return t == 0xE7 || t == 0xA7 ? type_shape{plp_text, 0, 7} : type_shape{};
            return {ushort_len, 0, 7};
        case 0x62: return {ulong_len, 0, 4};                              // SQL_VARIANT
        case 0x28: return {date_text, 0, 0};                              // DATE
        case 0x29: case 0x2A: case 0x2B:                                  // TIME, DATETIME2, DATETIMEOFFSET
            if (end - p < 1 || p[0] > 7) return {};
            return {time_text, 0, 1};
        default: return {};
    }
}

// ASCII text as an NVARCHAR value: its 2-byte length, then UCS-2.
void put_text(std::vector<uint8_t> &o, const std::string &text) {
    put16(o, static_cast<uint16_t>(2 * text.size()));
    for (char ch : text) o.push_back(static_cast<uint8_t>(ch)), o.push_back(0);
}

// Days since 0001-01-01 (MS-TDS 2.2.5.5.1.6, proleptic Gregorian) as "yyyy-mm-dd".
std::string date_text_of(int64_t days) {
    // Civil date from a day count (Gregorian 400-year cycles), from 0000-03-01.
    const int64_t z = days + 306;  // 0001-01-01 is day 306 after 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
             static_cast<long long>(d));
    return text;
}

void put_date_text(std::vector<uint8_t> &o, uint32_t days) { put_text(o, date_text_of(days)); }

// The bytes of a TIME of this scale (MS-TDS 2.2.5.5.1.8).
size_t time_bytes(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Characters of the NVARCHAR a 7.1 client gets for each type, at the
// largest scale: hh:mm:ss.nnnnnnn, yyyy-mm-dd hh:mm:ss.nnnnnnn, and that
// followed by +hh:mm.
uint16_t text_chars(uint8_t type) { return type == 0x29 ? 16 : type == 0x2A ? 27 : 34; }

// A TIME, DATETIME2 or DATETIMEOFFSET value (v: its bytes, n of them) as the
// text a down-level client gets: the fraction with as many digits as the
// scale. A DATETIMEOFFSET holds UTC and its offset in minutes; the text shows
// the local time and the offset. Empty when n does not fit the type.
std::string time_text_of(uint8_t type, uint8_t scale, const uint8_t *v, size_t n) {
    const size_t tb = time_bytes(scale);
    if (n != tb + (type == 0x29 ? 0 : type == 0x2A ? 3 : 5)) return {};
    int64_t per_second = 1;
    for (int i = 0; i < scale; i++) per_second *= 10;
    int64_t units = 0;
    for (size_t i = 0; i < tb; i++) units |= static_cast<int64_t>(v[i]) << (8 * i);
    int64_t days = 0;
    int offset = 0;
    if (type != 0x29) days = v[tb] | v[tb + 1] << 8 | v[tb + 2] << 16;
    if (type == 0x2B) offset = static_cast<int16_t>(v[tb + 3] | v[tb + 4] << 8);
    const int64_t per_day = 86400 * per_second;
    if (units >= per_day || offset < -840 || offset > 840) return {};
    int64_t total = days * per_day + units + static_cast<int64_t>(offset) * 60 * per_second;
    days = (total >= 0 ? total : total - per_day + 1) / per_day;
    units = total - days * per_day;
    const int64_t secs = units / per_second, frac = units % per_second;
    char text[64];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
             static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out = text;
    if (scale > 0) {
        std::string digits(scale, '0');
        for (int64_t rest = frac, i = scale - 1; i >= 0; i--, rest /= 10) digits[static_cast<size_t>(i)] = static_cast<char>('0' + rest % 10);
        out += "." + digits;
    }
    if (type != 0x29) out = date_text_of(days) + " " + out;
    if (type == 0x2B) {
        snprintf(text, sizeof text, " %c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
        out += text;
    }
    return out;
}

}  // namespace

// Rewrites the complete tokens at the front of pending into out, leaving
// an incomplete last token in pending. False when a token cannot be
// rewritten (a type without a 7.1 form, an unknown token): the caller then
// passes the rest on unchanged.
bool tds71_rewriter::rewrite(std::vector<uint8_t> &out) {
    const uint8_t *b = pending_.data(), *end = b + pending_.size(), *p = b;
    bool bad = false;
    while (p < end && !bad) {
        const uint8_t *t = p;
        const uint8_t tok = *p++;
        auto need = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
        if (tok == 0xFD || tok == 0xFE || tok == 0xFF) {  // DONE family: status, curcmd, count
            if (!need(12)) { p = t; break; }
            out.insert(out.end(), t, t + 5);
            out.insert(out.end(), p + 4, p + 8);  // the low 4 bytes of the 8-byte count
            p += 12;
        } else if (tok == 0xAA || tok == 0xAB) {  // ERROR, INFO: the line number shrinks
            if (!need(2) || !need(2u + rd16(p))) { p = t; break; }
            const uint16_t len = rd16(p);
            if (len < 4) { bad = true, p = t; break; }
            out.push_back(tok);
            put16(out, static_cast<uint16_t>(len - 2));
            uint32_t line = 0;
            std::memcpy(&line, p + 2 + len - 4, 4);
            out.insert(out.end(), p + 2, p + 2 + len - 4);
            put16(out, static_cast<uint16_t>(line > 0xFFFF ? 0xFFFF : line));
            p += 2u + len;
        } else if (tok == 0xE3 || tok == 0xAD || tok == 0xA9 || tok == 0xED) {  // copied as they are
            if (!need(2) || !need(2u + rd16(p))) { p = t; break; }
            out.insert(out.end(), t, p + 2 + rd16(p));
            p += 2u + rd16(p);
        } else if (tok == 0x79) {  // RETURNSTATUS
            if (!need(4)) { p = t; break; }
            out.insert(out.end(), t, p + 4);
            p += 4;
        } else if (tok == 0x81) {  // COLMETADATA: count, then per column
            if (!need(2)) { p = t; break; }
            const uint16_t n = rd16(p);
            std::vector<uint8_t> o = {0x81, p[0], p[1]};
            std::vector<column_shape> cols;
            const uint8_t *q = p + 2;
            bool whole = true;
            for (uint16_t k = 0; n != 0xFFFF && k < n && whole; k++) {
                if (end - q < 7) { whole = false; break; }
                const uint8_t type = q[6];
                type_shape s = shape_of(type, q + 7, end);
                if (s.f == unsupported) { bad = true; break; }
                if (end - q < static_cast<ptrdiff_t>(7 + s.info_len + 1)) { whole = false; break; }
                const uint8_t *name = q + 7 + s.info_len;
                if (end - name < 1 + 2 * name[0]) { whole = false; break; }
                o.insert(o.end(), q, q + 2);  // user type: 2 of its 4 bytes
                o.insert(o.end(), q + 4, q + 6);  // flags
                uint8_t scale = 0;
                if (s.f == date_text || s.f == time_text) {
                    // NVARCHAR(10) and so on, the server's default collation.
                    const uint16_t bytes = s.f == date_text ? 20 : static_cast<uint16_t>(2 * text_chars(type));
                    if (s.f == time_text) scale = q[7];
                    const uint8_t nvarchar[] = {0xE7, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8),
                                                0x09, 0x04, 0xD0, 0x00, 0x34};
                    o.insert(o.end(), nvarchar, nvarchar + sizeof nvarchar);
                } else if (s.f == plp_text) {
                    // NTEXT, TEXT or IMAGE: a 4-byte largest size, the
                    // collation of the character types, and the table name
                    // (US_VARCHAR in 7.1; none for a computed column).
                    const bool image = type == 0xA5, wide = type == 0xE7;
                    o.push_back(image ? 0x22 : wide ? 0x63 : 0x23);
                    const uint32_t most = wide ? 0x7FFFFFFE : 0x7FFFFFFF;
                    for (int i = 0; i < 4; i++) o.push_back(static_cast<uint8_t>(most >> (8 * i)));
                    if (!image) o.insert(o.end(), q + 9, q + 14);
                    put16(o, 0);
                } else {
                    o.insert(o.end(), q + 6, name);  // type and its info as they are
                }
                o.insert(o.end(), name, name + 1 + 2 * name[0]);
                cols.push_back({s.f, s.fixed_len, type, scale});
                q = name + 1 + 2 * name[0];
            }
            if (bad || !whole) { p = t; break; }
            out.insert(out.end(), o.begin(), o.end());
            cols_ = std::move(cols);
            p = q;
        } else if (tok == 0xD1 || tok == 0xD2) {  // ROW, NBCROW: values per column
            const uint8_t *q = p;
            std::vector<uint8_t> o = {0xD1};
            const uint8_t *bitmap = nullptr;
            if (tok == 0xD2) {
                const size_t nb = (cols_.size() + 7) / 8;
                if (static_cast<size_t>(end - q) < nb) { p = t; break; }
                bitmap = q;
                q += nb;
            }
            bool whole = true;
            for (size_t k = 0; k < cols_.size() && whole; k++) {
                const column_shape &c = cols_[k];
                const int f = c.framing;
                if (bitmap && (bitmap[k / 8] >> (k % 8) & 1)) {
                    if (f == fixed) { bad = true; break; }  // a fixed type has no NULL
                    if (f == ushort_len || f == date_text || f == time_text) put16(o, 0xFFFF);
                    else if (f == ulong_len) o.insert(o.end(), 4, 0);
                    else o.push_back(0);
                    continue;
                }
                if (f == plp_text) {
                    // PLP (MS-TDS 2.2.5.2.3): the total length (all ones:
                    // NULL), chunks with 4-byte lengths, a zero length.
                    if (static_cast<size_t>(end - q) < 8) { whole = false; break; }
                    const uint8_t *r = q + 8;
                    if (std::all_of(q, r, [](uint8_t x) { return x == 0xFF; })) {
                        o.push_back(0);  // NULL: no text pointer
                        q = r;
                        continue;
                    }
                    std::vector<uint8_t> data;
                    for (;;) {
                        if (static_cast<size_t>(end - r) < 4) { whole = false; break; }
                        const size_t n = r[0] | r[1] << 8 | r[2] << 16 | static_cast<size_t>(r[3]) << 24;
                        r += 4;
                        if (n == 0) break;
                        if (static_cast<size_t>(end - r) < n) { whole = false; break; }
                        data.insert(data.end(), r, r + n);
                        r += n;
                    }
                    if (!whole) break;
                    if (data.size() > 0x7FFFFFFF) { bad = true; break; }
                    // A 16-byte text pointer and an 8-byte timestamp, then the data.
                    o.push_back(16);
                    o.insert(o.end(), 24, 0);
                    for (int i = 0; i < 4; i++) o.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
                    o.insert(o.end(), data.begin(), data.end());
                    q = r;
                    continue;
                }
                const size_t head = f == fixed ? 0 : f == ushort_len ? 2 : f == ulong_len ? 4 : 1;
                if (static_cast<size_t>(end - q) < head) { whole = false; break; }
                size_t len = f == fixed ? c.fixed_len : f == ushort_len ? rd16(q) : q[0];
                if (f == ulong_len) len = q[0] | q[1] << 8 | q[2] << 16 | static_cast<size_t>(q[3]) << 24;
                if (f == ushort_len && len == 0xFFFF) len = 0;  // NULL
                if (static_cast<size_t>(end - q) < head + len) { whole = false; break; }
                if (f == date_text) {
                    if (len == 0) put16(o, 0xFFFF);
                    else if (len == 3) put_date_text(o, static_cast<uint32_t>(q[1] | q[2] << 8 | q[3] << 16));
                    else { bad = true; break; }
                } else if (f == time_text) {
                    if (len == 0) {
                        put16(o, 0xFFFF);
                    } else {
                        const std::string text = time_text_of(c.type, c.scale, q + 1, len);
                        if (text.empty()) { bad = true; break; }
                        put_text(o, text);
                    }
                } else {
                    o.insert(o.end(), q, q + head + len);
                }
                q += head + len;
            }
            if (bad || !whole) { p = t; break; }
            out.insert(out.end(), o.begin(), o.end());
            p = q;
        } else {
            bad = true, p = t;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + (p - b));
    return !bad;
}

std::vector<uint8_t> tds71_rewriter::packets_of(const std::vector<uint8_t> &wire) {
    if (broken_) {
        if (wire.size() >= 8 && last_packet_eom(wire)) broken_ = false, packet_id_ = 0, cols_.clear();
        return wire;
    }
    // The payload of whole packets; anything else goes as it is.
    std::vector<uint8_t> payload;
    bool eom = false;
    uint8_t type = 0x04;
    for (size_t at = 0; at < wire.size();) {
        if (wire.size() - at < 8) return wire;
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8 || len > wire.size() - at) return wire;
        type = wire[at];
        pending_.insert(pending_.end(), wire.begin() + static_cast<long>(at) + 8,
                        wire.begin() + static_cast<long>(at + len));
        eom = (wire[at + 1] & 0x01) != 0;
        at += len;
    }
    if (!rewrite(payload)) {
        // No 7.1 form: what is left goes unchanged from here on.
        broken_ = true;
        payload.insert(payload.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }
    if (eom && !pending_.empty()) {  // a cut token ends the message: send it as it is
        payload.insert(payload.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }
    if (payload.empty() && !eom) return {};
    std::vector<uint8_t> out;
    const size_t room = 4096 - 8;
    size_t at = 0;
    do {
        const size_t n = std::min(room, payload.size() - at);
        const bool last = at + n == payload.size();
        const uint16_t len = static_cast<uint16_t>(n + 8);
        const uint8_t head[8] = {type, static_cast<uint8_t>(last && eom ? 0x01 : 0x00),
                                 static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 51,
                                 ++packet_id_, 0};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < payload.size());
    if (eom) packet_id_ = 0, cols_.clear();
    return out;
}

}  // namespace tsrv
