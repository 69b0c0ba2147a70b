// Bounded escaping of foreign text for JSON string values and for the two
// kinds of T-SQL quoting (the UTF-8 checks they use are in common/utf8.h).
// Every function writes within its capacity and always terminates its
// result; a text that does not fit is cut, silently.
#pragma once

#include <cstddef>

#include "common/utf8.h"

// Copies src into dst (capacity cap) as the inside of a JSON string. Before
// each source character it stops when fewer than 7 bytes of room remain, so
// neither an escape nor a UTF-8 character is ever split and plain text is cut
// at cap - 6 bytes. Quote, backslash, CR, LF and tab get their two-character
// escapes, other bytes below 0x20 "\u00XX"; each byte that does not begin a
// well-formed UTF-8 sequence becomes "\ufffd". Nothing is written when cap is 0.
void json_escape(const char *src, char *dst, size_t cap);

// Copies src into dst for use inside [ ]: a closing bracket is doubled. Stops
// when the output reaches cap - 2 bytes, so a doubled character is never split.
void escape_bracket(const char *src, char *dst, size_t cap);

// Copies src into dst for use inside N'...': a single quote is doubled, with
// the bound of escape_bracket.
void escape_quote(const char *src, char *dst, size_t cap);
