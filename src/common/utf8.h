// UTF-8 helpers shared by the TDS client and the JSON layer: decoding one
// character, checking a whole text, encoding a code point and cutting a text
// on a character boundary. Pure functions over caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the UTF-8 sequence at s[0..n). True for a well-formed character:
// *cp is its code point and *used its length. False otherwise: *cp is
// U+FFFD and *used the length of the malformed part (the lead byte and the
// continuation bytes valid so far; 0 only when n is 0). Overlong forms,
// encoded surrogates and code points above U+10FFFF are malformed.
bool utf8_decode(const uint8_t *s, size_t n, uint32_t *cp, size_t *used);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s, within
// the n bytes available; 0 when the bytes there do not begin one (a stray
// continuation byte, an overlong form, an encoded surrogate, a value above
// U+10FFFF, or a sequence cut by the end of the n bytes).
size_t utf8_seq_len(const unsigned char *s, size_t n);

// 1 when the n bytes are well-formed UTF-8 throughout, else 0.
int utf8_valid(const char *s, size_t n);

// Writes the UTF-8 form of code point cp (at most U+10FFFF, not a
// surrogate) to out, which has room for 4 bytes; its length.
size_t utf8_put(uint32_t cp, char *out);

// Length of the longest prefix of s[0..len) that is at most max bytes and
// does not end inside a UTF-8 character.
size_t utf8_cut(const char *s, size_t len, size_t max);

// Number of characters in the n bytes of well-formed UTF-8 text s.
size_t utf8_chars(const char *s, size_t n);

// UTF-16 units of the well-formed, NUL-terminated UTF-8 text s: characters
// above U+FFFF count two.
size_t utf8_utf16_units(const char *s);
