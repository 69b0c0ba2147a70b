// Text conversion between the library's UTF-8 and the wire's UCS-2LE
// (MS-TDS 2.2.5.1.2: UCS-2 with surrogate pairs). Pure functions: no state,
// no allocation, never a write past the capacity. Malformed input is not
// rejected but replaced by U+FFFD, so that text crossing the library in
// either direction is always well formed and can never swallow a quote or a
// bracket of the statement it is embedded in.
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;

// Narrows the run of units below 0x80 at the start of src (at most max
// units) into dst, one byte each. Returns the units taken; stops before the
// first unit that is not ASCII. Whole blocks of 16 units go through SSE2,
// then blocks of 4 through a 64-bit word, each checked for any bit above
// 0x7F at once.
uint64_t narrow_ascii(const uint8_t *src, uint64_t max, char *dst) {
    uint64_t i = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 16 <= max; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
        __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) break;
        // Every unit is below 0x80, so the saturating pack keeps it as it is.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    // Then four units at a time in a 64-bit word (on little-endian hosts,
    // where unit k lies in bits 16k to 16k + 15).
    for (; std::endian::native == std::endian::little && i + 4 <= max; i += 4) {
        uint64_t w;
        memcpy(&w, src + 2 * i, 8);
        if (w & 0xFF80FF80FF80FF80ull) break;
        auto four = static_cast<uint32_t>((w & 0xFF) | (w >> 8 & 0xFF00) | (w >> 16 & 0xFF0000) |
                                          (w >> 24 & 0xFF000000));
        memcpy(dst + i, &four, 4);
    }
    while (i < max && src[2 * i + 1] == 0 && src[2 * i] < 0x80) {
        dst[i] = static_cast<char>(src[2 * i]);
        i++;
    }
    return i;
}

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
        // A run of ASCII units: one byte each, as many as the room before
        // the terminator takes; the character after it goes the long way.
        uint64_t room = cap > written ? cap - written - 1 : 0;
        uint64_t units = (count - pos) / 2;
        uint64_t ascii = narrow_ascii(src + pos, units < room ? units : room, dst + written);
        pos += 2 * ascii;
        written += ascii;
        if (pos + 1 >= count) break;

        uint32_t u = src[pos] | static_cast<uint32_t>(src[pos + 1]) << 8;
        uint64_t pair = 1;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && pos + 3 < count) {
            uint32_t next = src[pos + 2] | static_cast<uint32_t>(src[pos + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                pair = 2;
            }
        }
        if (pair == 1 && u >= 0xD800 && u <= 0xDFFF) cp = REPLACEMENT;  // lone surrogate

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
        pos += 2 * pair;
    }
    if (cap > 0) dst[written] = '\0';
    return written;
}

