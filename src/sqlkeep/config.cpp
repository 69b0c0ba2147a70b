// Configuration parsing: jsmn tokens (non-strict, no parent links, 256 tokens
// in the frame of parse_config) walked for the known keys. No heap memory;
// the text is copied only into the record's fields.
#include "sqlkeep/config.h"

#include <cstdlib>
#include <cstring>

#include "sqlkeep/escape.h"

#define JSMN_STATIC
#include <jsmn.h>

namespace {

constexpr int MAX_TOKENS = 256;

size_t tok_len(const jsmntok_t *t) { return static_cast<size_t>(t->end - t->start); }

// 1 when t is a string whose text is exactly key (case-sensitive), else 0.
int tok_eq(const char *js, const jsmntok_t *t, const char *key) {
    size_t n = strlen(key);
    return t->type == JSMN_STRING && tok_len(t) == n && memcmp(js + t->start, key, n) == 0;
}

int hex4(const char *s, size_t avail, uint32_t *out) {
    if (avail < 4) return -1;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return -1;
        v = v * 16 + d;
    }
    *out = v;
    return 0;
}

size_t put_utf8(uint32_t cp, char *out) {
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

// Writes the unescaped token text into dst (capacity cap > 0), cut before
// the first character that does not fit, always terminated; *cut becomes 1
// when something was left out. Escapes: \n \r \t \b \f as control bytes,
// \uXXXX as UTF-8 (a surrogate pair as one character), any other escaped
// byte as itself; a backslash ending the text stays. The whole text is
// checked even after a cut: -1 for a lone surrogate escape, \u0000 or a \u
// without four hex digits, else 0. dst may be null (check only).
int tok_copy(const char *js, const jsmntok_t *t, char *dst, size_t cap, int *cut) {
    const char *s = js + t->start;
    size_t n = tok_len(t);
    size_t w = 0;
    int full = 0;  // a character did not fit: write nothing more
    size_t i = 0;
    while (i < n) {
        char unit[4];
        size_t k;
        if (s[i] == '\\' && i + 1 < n) {
            char e = s[i + 1];
            i += 2;
            switch (e) {
                case 'n': unit[0] = '\n'; k = 1; break;
                case 'r': unit[0] = '\r'; k = 1; break;
                case 't': unit[0] = '\t'; k = 1; break;
                case 'b': unit[0] = '\b'; k = 1; break;
                case 'f': unit[0] = '\f'; k = 1; break;
                case 'u': {
                    uint32_t cp;
                    if (hex4(s + i, n - i, &cp) < 0) return -1;
                    i += 4;
                    if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return -1;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        if (n - i < 6 || s[i] != '\\' || s[i + 1] != 'u' ||
                            hex4(s + i + 2, n - i - 2, &lo) < 0 || lo < 0xDC00 || lo > 0xDFFF)
                            return -1;
                        i += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    k = put_utf8(cp, unit);
                    break;
                }
                default: unit[0] = e; k = 1; break;
            }
        } else {
            // The document is well-formed UTF-8: take the character whole.
            k = utf8_seq_len(reinterpret_cast<const unsigned char *>(s + i), n - i);
            if (k == 0) k = 1;  // not reached for a checked document
            memcpy(unit, s + i, k);
            i += k;
        }
        if (dst == nullptr || full) continue;
        if (w + k > cap - 1) {
            full = 1;
            if (cut != nullptr) *cut = 1;
            continue;
        }
        memcpy(dst + w, unit, k);
        w += k;
    }
    if (dst != nullptr) dst[w] = '\0';
    return 0;
}

// Copies a recognised text value into its field and records a cut in *mask.
int take_text(const char *js, const jsmntok_t *t, char *dst, size_t cap, uint32_t bit,
              uint32_t *mask) {
    int cut = 0;
    if (tok_copy(js, t, dst, cap, &cut) < 0) return -1;
    if (cut) *mask |= bit;
    return 0;
}

// The leading-number rule of atoi over the token text; def for a text of 32
// bytes or more.
int32_t tok_int(const char *js, const jsmntok_t *t, int32_t def) {
    size_t n = tok_len(t);
    if (n >= 32) return def;
    char scratch[32];
    memcpy(scratch, js + t->start, n);
    scratch[n] = '\0';
    return atoi(scratch);
}

// A time-out in whole seconds: a primitive of decimal digits only, at most
// MAX_TIMEOUT_S; anything else keeps def, so a typo never removes the limit.
int32_t tok_seconds(const char *js, const jsmntok_t *t, int32_t def) {
    if (t->type != JSMN_PRIMITIVE) return def;
    size_t n = tok_len(t);
    if (n == 0 || n > 7) return def;
    int32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = js[t->start + static_cast<int>(i)];
        if (c < '0' || c > '9') return def;
        v = v * 10 + (c - '0');
    }
    return v <= MAX_TIMEOUT_S ? v : def;
}

// 1 for exactly "true", 0 for exactly "false" (quoted or not), else def.
int32_t tok_bool(const char *js, const jsmntok_t *t, int32_t def) {
    size_t n = tok_len(t);
    if (n == 4 && memcmp(js + t->start, "true", 4) == 0) return 1;
    if (n == 5 && memcmp(js + t->start, "false", 5) == 0) return 0;
    return def;
}

// Index of the first token after toks[i] and everything nested in it.
int tok_skip(const jsmntok_t *toks, int i, int count) {
    int end = toks[i].end;
    i++;
    while (i < count && toks[i].start >= 0 && toks[i].start < end && toks[i].end <= end) i++;
    return i;
}

void set_defaults(backup_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    strcpy(cfg->host, "127.0.0.1");
    cfg->port = DEFAULT_PORT;
    cfg->compression = 1;
    cfg->copy_only = 0;
    cfg->verify = 1;
    cfg->login_timeout = DEFAULT_LOGIN_TIMEOUT_S;
    cfg->query_timeout = DEFAULT_QUERY_TIMEOUT_S;
    cfg->cancel_timeout = DEFAULT_CANCEL_TIMEOUT_S;
}

// Stores the value token v of the recognised key k. 1 when k is known,
// 0 when not, -1 when the value holds an escape that makes the document invalid.
int take_value(const char *js, const jsmntok_t *k, const jsmntok_t *v, backup_config *cfg) {
    uint32_t *m = &cfg->cut;
    if (tok_eq(js, k, "host")) return take_text(js, v, cfg->host, sizeof cfg->host, CUT_HOST, m) < 0 ? -1 : 1;
    if (tok_eq(js, k, "user")) return take_text(js, v, cfg->user, sizeof cfg->user, CUT_USER, m) < 0 ? -1 : 1;
    if (tok_eq(js, k, "password"))
        return take_text(js, v, cfg->password, sizeof cfg->password, CUT_PASSWORD, m) < 0 ? -1 : 1;
    if (tok_eq(js, k, "database"))
        return take_text(js, v, cfg->database, sizeof cfg->database, CUT_DATABASE, m) < 0 ? -1 : 1;
    if (tok_eq(js, k, "out_path"))
        return take_text(js, v, cfg->out_path, sizeof cfg->out_path, CUT_OUT_PATH, m) < 0 ? -1 : 1;
    if (tok_eq(js, k, "port")) {
        cfg->port = tok_int(js, v, DEFAULT_PORT);
        cfg->port_given = 1;
        return 1;
    }
    if (tok_eq(js, k, "compression")) {
        cfg->compression = tok_bool(js, v, 1);
        return 1;
    }
    if (tok_eq(js, k, "copy_only")) {
        cfg->copy_only = tok_bool(js, v, 0);
        return 1;
    }
    if (tok_eq(js, k, "verify")) {
        cfg->verify = tok_bool(js, v, 1);
        return 1;
    }
    if (tok_eq(js, k, "login_timeout")) {
        cfg->login_timeout = tok_seconds(js, v, DEFAULT_LOGIN_TIMEOUT_S);
        return 1;
    }
    if (tok_eq(js, k, "query_timeout")) {
        cfg->query_timeout = tok_seconds(js, v, DEFAULT_QUERY_TIMEOUT_S);
        return 1;
    }
    if (tok_eq(js, k, "cancel_timeout")) {
        cfg->cancel_timeout = tok_seconds(js, v, DEFAULT_CANCEL_TIMEOUT_S);
        return 1;
    }
    return 0;
}

}  // namespace

int parse_config(const char *text, backup_config *cfg) {
    set_defaults(cfg);
    size_t len = strlen(text);
    if (!utf8_valid(text, len)) return -1;

    jsmn_parser parser;
    jsmntok_t toks[MAX_TOKENS];
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, len, toks, MAX_TOKENS);
    if (count <= 0 || toks[0].type != JSMN_OBJECT) return -1;

    // Every string, key or value, known or not, must decode: a lone
    // surrogate or a NUL has no place in any text of the document.
    for (int i = 0; i < count; i++) {
        if (toks[i].type == JSMN_STRING && tok_copy(text, &toks[i], nullptr, 0, nullptr) < 0) return -1;
    }

    // The walk does not follow nesting: each string it lands on is a key; a
    // known key takes the next token as its value, whatever its kind.
    int i = 1;
    while (i < count) {
        if (toks[i].type != JSMN_STRING) {
            i++;
            continue;
        }
        if (i + 1 >= count) break;
        int known = take_value(text, &toks[i], &toks[i + 1], cfg);
        if (known < 0) {
            set_defaults(cfg);
            return -1;
        }
        i = known ? i + 2 : tok_skip(toks, i + 1, count);
    }
    return 0;
}
