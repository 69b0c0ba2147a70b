// Answers in the token forms of TDS 7.1, for clients that log in with it:
// the server's answers are built in the 7.2+ forms and rewritten here token
// by token. What changes (MS-TDS 2.2.7): DONE, DONEPROC and DONEINPROC carry
// a 4-byte row count, INFO and ERROR a 2-byte line number, COLMETADATA a
// 2-byte user type, and NBCROW (7.3) becomes ROW with each NULL written in
// its type's own form; a DATE column (7.3) becomes NVARCHAR(10) text. Pure
// byte rewriting, no sockets.
#include "tds71.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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
// as a real server sends the newer date types to down-level clients.
enum framing : int { unsupported, fixed, byte_len, ushort_len, ulong_len, date_text };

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
            if (end - p < 2 || rd16(p) == 0xFFFF) return {};
            return {ushort_len, 0, 2};
        case 0xE7: case 0xEF: case 0xA7: case 0xAF:                       // N/VAR/CHAR: + collation
            if (end - p < 2 || rd16(p) == 0xFFFF) return {};
            return {ushort_len, 0, 7};
        case 0x62: return {ulong_len, 0, 4};                              // SQL_VARIANT
        case 0x28: return {date_text, 0, 0};                              // DATE
        default: return {};
    }
}

// Days since 0001-01-01 (MS-TDS 2.2.5.5.1.6, proleptic Gregorian) as the
// text "yyyy-mm-dd" in UCS-2 with its 2-byte length, as an NVARCHAR value.
void put_date_text(std::vector<uint8_t> &o, uint32_t days) {
    // Civil date from a day count (Gregorian 400-year cycles), from 0000-03-01.
    const int64_t z = static_cast<int64_t>(days) + 306;  // 0001-01-01 is day 306 after 0000-03-01
    const int64_t era = z / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
             static_cast<long long>(d));
    put16(o, 20);
    for (int i = 0; i < 10; i++) o.push_back(static_cast<uint8_t>(text[i])), o.push_back(0);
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
                if (s.f == date_text) {
                    // NVARCHAR(10): 20 bytes at most, the server's default collation.
                    static const uint8_t nvarchar10[] = {0xE7, 20, 0, 0x09, 0x04, 0xD0, 0x00, 0x34};
                    o.insert(o.end(), nvarchar10, nvarchar10 + sizeof nvarchar10);
                    o.insert(o.end(), name, name + 1 + 2 * name[0]);
                } else {
                    o.insert(o.end(), q + 6, name + 1 + 2 * name[0]);  // type, info, name
                }
                cols.push_back({s.f, s.fixed_len});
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
                    if (f == ushort_len || f == date_text) put16(o, 0xFFFF);
                    else if (f == ulong_len) o.insert(o.end(), 4, 0);
                    else o.push_back(0);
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
