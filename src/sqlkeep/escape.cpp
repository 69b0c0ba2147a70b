// Escaping for JSON answers and T-SQL quoting.
// Pure functions over caller buffers: no allocation, no I/O.
#include "sqlkeep/escape.h"

#include <cstdio>

void json_escape(const char *src, char *dst, size_t cap) {
    if (cap == 0) return;
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    size_t avail = 0;  // bytes of src not yet taken, counted lazily up to 4
    size_t pos = 0;
    size_t i = 0;
    while (p[i] != 0) {
        // The room test before every character: 6 bytes for the longest
        // output of one character plus the NUL.
        if (pos + 6 >= cap) break;
        unsigned char b = p[i];
        if (b >= 0x80) {
            // Look at no more bytes than exist: stop at the NUL.
            avail = 1;
            while (avail < 4 && p[i + avail] != 0) avail++;
            size_t k = utf8_seq_len(p + i, avail);
            if (k == 0) {
                // Code-page bytes (a VARCHAR cell) or a cut character.
                for (const char *r = "\\ufffd"; *r; r++) dst[pos++] = *r;
                i++;
            } else {
                for (size_t j = 0; j < k; j++) dst[pos++] = static_cast<char>(p[i + j]);
                i += k;
            }
            continue;
        }
        switch (b) {
            case '\\': dst[pos++] = '\\'; dst[pos++] = '\\'; break;
            case '"': dst[pos++] = '\\'; dst[pos++] = '"'; break;
            case '\r': dst[pos++] = '\\'; dst[pos++] = 'r'; break;
            case '\t': dst[pos++] = '\\'; dst[pos++] = 't'; break;
            case '\n': dst[pos++] = '\\'; dst[pos++] = 'n'; break;
            default:
                if (b < 0x20) {
                    snprintf(dst + pos, cap - pos, "\\u%04x", b);
                    pos += 6;
                } else {
                    dst[pos++] = static_cast<char>(b);  // 0x7F passes too: JSON allows it
                }
        }
        i++;
    }
    dst[pos] = '\0';
}

namespace {

// The shared body of the two T-SQL escapes: `twice` is written doubled.
void escape_doubling(const char *src, char *dst, size_t cap, char twice) {
    if (cap == 0) return;
    size_t pos = 0;
    // Room for two bytes and the NUL before every source byte.
    for (size_t i = 0; src[i] != '\0' && pos + 2 < cap; i++) {
        if (src[i] == twice) dst[pos++] = twice;
        dst[pos++] = src[i];
    }
    dst[pos] = '\0';
}

}  // namespace

void escape_bracket(const char *src, char *dst, size_t cap) { escape_doubling(src, dst, cap, ']'); }

void escape_quote(const char *src, char *dst, size_t cap) { escape_doubling(src, dst, cap, '\''); }
