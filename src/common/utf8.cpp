// UTF-8 decoding, checking, encoding and cutting; see utf8.h.
#include "common/utf8.h"

bool utf8_decode(const uint8_t *s, size_t n, uint32_t *cp, size_t *used) {
    *cp = 0xFFFD;
    *used = n > 0 ? 1 : 0;
    if (n == 0) return false;
    uint8_t b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return true;
    }
    size_t need;
    uint32_t v;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        v = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        v = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        v = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return false;  // stray continuation byte, C0/C1, F5..FF
    }
    for (size_t i = 1; i <= need; i++) {
        uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (i >= n || s[i] < min || s[i] > max) {
            *used = i;  // the lead byte and the continuation bytes valid so far
            return false;
        }
        v = v << 6 | (s[i] & 0x3Fu);
    }
    *cp = v;
    *used = need + 1;
    return true;
}

size_t utf8_seq_len(const unsigned char *s, size_t n) {
    uint32_t cp;
    size_t used;
    return utf8_decode(s, n, &cp, &used) ? used : 0;
}

int utf8_valid(const char *s, size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < n) {
        size_t k = utf8_seq_len(p + i, n - i);
        if (k == 0) return 0;
        i += k;
    }
    return 1;
}

size_t utf8_put(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

size_t utf8_cut(const char *s, size_t len, size_t max) {
    if (len <= max) return len;
    // s[max] is the first byte left out: while it continues a character,
    // that character would be split, so leave it out whole (a character has
    // at most three continuation bytes).
    size_t n = max;
    for (int back = 0; back < 3 && n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80; back++) n--;
    if ((static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) return max;  // not UTF-8 here: cut by bytes
    return n;
}

size_t utf8_chars(const char *s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) count++;
    return count;
}

size_t utf8_utf16_units(const char *s) {
    size_t units = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
        if ((*p & 0xC0) != 0x80) units++;
        if (*p >= 0xF0) units++;
    }
    return units;
}
