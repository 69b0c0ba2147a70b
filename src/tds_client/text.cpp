// Text conversion between the library's UTF-8 and the wire's UCS-2LE
// (MS-TDS 2.2.5.1.2: UCS-2 with surrogate pairs). Pure functions: no state,
// no allocation, never a write past the capacity. Malformed input is not
// rejected but replaced by U+FFFD, so that text crossing the library in
// either direction is always well formed and can never swallow a quote or a
// bracket of the statement it is embedded in.
#include <cstring>

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;

void put_unit(uint8_t *dst, uint32_t unit) {
    dst[0] = static_cast<uint8_t>(unit & 0xFF);
    dst[1] = static_cast<uint8_t>(unit >> 8);
}

}  // namespace

uint64_t utf8_to_ucs2(const char *text, uint8_t *dst, uint64_t cap) {
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *end = s + strlen(text);
    uint64_t written = 0;
    while (s < end && written + 2 <= cap) {
        size_t used;
        uint32_t cp;
        utf8_decode(s, static_cast<size_t>(end - s), &cp, &used);
        if (cp >= 0x10000) {
            if (written + 4 > cap) break;  // a pair that does not fit is not written
            uint32_t v = cp - 0x10000;
            put_unit(dst + written, 0xD800 | (v >> 10));
            put_unit(dst + written + 2, 0xDC00 | (v & 0x3FF));
            written += 4;
        } else {
            put_unit(dst + written, cp);
            written += 2;
        }
        s += used;
    }
    return written;
}

uint64_t ucs2_to_utf8(const uint8_t *src, uint64_t count, char *dst, uint64_t cap) {
    uint64_t pos = 0, written = 0;
    while (pos + 1 < count) {
        uint32_t u = src[pos] | static_cast<uint32_t>(src[pos + 1]) << 8;
        uint64_t units = 1;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && pos + 3 < count) {
            uint32_t next = src[pos + 2] | static_cast<uint32_t>(src[pos + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                units = 2;
            }
        }
        if (units == 1 && u >= 0xD800 && u <= 0xDFFF) cp = REPLACEMENT;  // lone surrogate

        uint8_t seq[4];
        uint64_t n;
        if (cp <= 0x7F) {
            seq[0] = static_cast<uint8_t>(cp);
            n = 1;
        } else if (cp <= 0x7FF) {
            seq[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
            seq[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp <= 0xFFFF) {
            seq[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            seq[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (written + n >= cap) break;  // room for the terminator is always kept
        memcpy(dst + written, seq, n);
        written += n;
        pos += 2 * units;
    }
    if (cap > 0) dst[written] = '\0';
    return written;
}

namespace {
// Per thread: a connection fails on the thread that uses it, and its
// caller asks right after the failing call.
thread_local int32_t t_server_number;
thread_local int32_t t_server_class;
}  // namespace

void set_err(tds_conn *conn, const char *text) {
    size_t n = utf8_cut(text, strlen(text), TDS_ERR_CAP - 1);
    memmove(conn->err, text, n);
    conn->err[n] = '\0';
    t_server_number = 0;
    t_server_class = 0;
}

void set_server_err(tds_conn *conn, const char *text, int32_t number, int32_t cls) {
    set_err(conn, text);
    t_server_number = number;
    t_server_class = cls;
}

void tds_last_server_error(int32_t *number, int32_t *cls) {
    *number = t_server_number;
    *cls = t_server_class;
}
