// The jsmn token walk shared by the configuration readers (the backup keys in
// config.cpp, the restore keys in restore_config.cpp): a token's length,
// a word test and the skip over a token with everything nested in it. Every
// reader tokenizes into the same bounded frame of MAX_TOKENS tokens.
#pragma once

#include <cstddef>
#include <cstring>

#ifndef JSMN_STATIC
#define JSMN_STATIC
#endif
#include <jsmn.h>

namespace json_tokens {

constexpr int MAX_TOKENS = 256;

inline size_t tok_len(const jsmntok_t *t) { return static_cast<size_t>(t->end - t->start); }

// 1 when t is a string or a primitive whose text is exactly word
// (case-sensitive), else 0.
inline int tok_is(const char *js, const jsmntok_t *t, const char *word) {
    size_t n = strlen(word);
    return (t->type == JSMN_STRING || t->type == JSMN_PRIMITIVE) && tok_len(t) == n &&
           memcmp(js + t->start, word, n) == 0;
}

// Index of the first token after toks[i] and everything nested in it.
inline int tok_skip(const jsmntok_t *toks, int i, int count) {
    int end = toks[i].end;
    i++;
    while (i < count && toks[i].start >= 0 && toks[i].start < end && toks[i].end <= end) i++;
    return i;
}

}  // namespace json_tokens
