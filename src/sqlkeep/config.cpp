// Configuration parsing: a well-formedness check of the whole text, then
// jsmn tokens (no parent links, 256 tokens in the frame of parse_config)
// walked for the members of the outer object, each known key read by its
// typed getter. No heap memory; the text is copied only into the record's
// fields.
#include "sqlkeep/config.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "sqlkeep/codes.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/options.h"
#include "common/utf8.h"
#include "sqlkeep/json_tokens.h"
#include "sqlkeep/restore.h"
#include "tds_client/tds_bounded.h"

namespace {

using json_tokens::MAX_TOKENS;
using json_tokens::tok_is;
using json_tokens::tok_len;
using json_tokens::tok_skip;

// 1 when t is a string whose text is exactly key (case-sensitive), else 0.
int tok_eq(const char *js, const jsmntok_t *t, const char *key) {
    size_t n = strlen(key);
    return t->type == JSMN_STRING && tok_len(t) == n && memcmp(js + t->start, key, n) == 0;
}

// RFC 8259 well-formedness of the whole text: one value with white space
// around it, nesting at most MAX_DEPTH deep. Only the grammar is checked
// here (strings by their escapes and control bytes, numbers by their form);
// jsmn then tokenizes a text that is known to be JSON.
constexpr int MAX_DEPTH = MAX_TOKENS;

struct json_reader {
    const char *p;
    const char *end;
};

void skip_ws(json_reader *r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) r->p++;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool read_string(json_reader *r) {
    r->p++;  // the opening quote
    while (r->p < r->end) {
        unsigned char c = static_cast<unsigned char>(*r->p);
        if (c == '"') {
            r->p++;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (r->end - r->p < 2) return false;
            char e = r->p[1];
            if (e == 'u') {
                if (r->end - r->p < 6) return false;
                for (int i = 2; i < 6; i++)
                    if (!is_hex(r->p[i])) return false;
                r->p += 6;
                continue;
            }
            if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
            r->p += 2;
            continue;
        }
        r->p++;
    }
    return false;
}

bool read_number(json_reader *r) {
    if (r->p < r->end && *r->p == '-') r->p++;
    if (r->p >= r->end || !is_digit(*r->p)) return false;
    if (*r->p == '0') r->p++;
    else
        while (r->p < r->end && is_digit(*r->p)) r->p++;
    if (r->p < r->end && *r->p == '.') {
        r->p++;
        if (r->p >= r->end || !is_digit(*r->p)) return false;
        while (r->p < r->end && is_digit(*r->p)) r->p++;
    }
    if (r->p < r->end && (*r->p == 'e' || *r->p == 'E')) {
        r->p++;
        if (r->p < r->end && (*r->p == '+' || *r->p == '-')) r->p++;
        if (r->p >= r->end || !is_digit(*r->p)) return false;
        while (r->p < r->end && is_digit(*r->p)) r->p++;
    }
    return true;
}

bool read_word(json_reader *r, const char *word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(r->end - r->p) < n || memcmp(r->p, word, n) != 0) return false;
    r->p += n;
    return true;
}

bool read_value(json_reader *r, int depth) {
    skip_ws(r);
    if (r->p >= r->end) return false;
    char c = *r->p;
    if (c == '"') return read_string(r);
    if (c == 't') return read_word(r, "true");
    if (c == 'f') return read_word(r, "false");
    if (c == 'n') return read_word(r, "null");
    if (c != '{' && c != '[') return read_number(r);
    if (depth >= MAX_DEPTH) return false;
    char close = c == '{' ? '}' : ']';
    r->p++;
    skip_ws(r);
    if (r->p < r->end && *r->p == close) {
        r->p++;
        return true;
    }
    for (;;) {
        if (c == '{') {
            skip_ws(r);
            if (r->p >= r->end || *r->p != '"' || !read_string(r)) return false;
            skip_ws(r);
            if (r->p >= r->end || *r->p != ':') return false;
            r->p++;
        }
        if (!read_value(r, depth + 1)) return false;
        skip_ws(r);
        if (r->p >= r->end) return false;
        if (*r->p == close) {
            r->p++;
            return true;
        }
        if (*r->p != ',') return false;
        r->p++;
    }
}

// 1 when the n bytes are exactly one JSON value with white space around it.
bool json_well_formed(const char *text, size_t n) {
    json_reader r{text, text + n};
    if (!read_value(&r, 0)) return false;
    skip_ws(&r);
    return r.p == r.end;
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
                    k = utf8_put(cp, unit);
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

bool is_container(const jsmntok_t *t) { return t->type == JSMN_OBJECT || t->type == JSMN_ARRAY; }

// The typed getters of the known keys. Each returns -1 for a value that
// makes the document invalid (an object or array where a single value is
// expected, a string with a bad escape) and 0 otherwise; a value of the
// right shape that means nothing stores the getter's fallback.

// A text: the unescaped string, or the text of a number, true, false or
// null as written; a cut is recorded in *mask.
int get_text(const char *js, const jsmntok_t *t, char *dst, size_t cap, uint32_t bit, uint32_t *mask) {
    if (is_container(t)) return -1;
    int cut = 0;
    if (tok_copy(js, t, dst, cap, &cut) < 0) return -1;
    if (cut) *mask |= bit;
    return 0;
}

// The value of a primitive of 1 to max_digits decimal digits and nothing
// else (no sign, fraction, exponent or quotes) in *v; false for any other
// token.
bool plain_digits(const char *js, const jsmntok_t *t, size_t max_digits, int32_t *v) {
    size_t n = tok_len(t);
    if (t->type != JSMN_PRIMITIVE || n == 0 || n > max_digits) return false;
    int32_t value = 0;
    for (size_t i = 0; i < n; i++) {
        char c = js[t->start + static_cast<int>(i)];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    *v = value;
    return true;
}

// A TCP port: a JSON integer from 1 to 65535; anything else stores 0, which
// the callers refuse as "invalid port", so a value is never wrapped or cut
// into another port.
int get_port(const char *js, const jsmntok_t *t, int32_t *out) {
    if (is_container(t)) return -1;
    int32_t v;
    *out = plain_digits(js, t, 5, &v) && v <= 65535 ? v : 0;
    return 0;
}

// A time-out in whole seconds: a plain integer of at most MAX_TIMEOUT_S;
// anything else stores def, so a typo never removes the limit.
int get_seconds(const char *js, const jsmntok_t *t, int32_t *out, int32_t def) {
    if (is_container(t)) return -1;
    int32_t v;
    *out = plain_digits(js, t, 7, &v) && v <= MAX_TIMEOUT_S ? v : def;
    return 0;
}

// The result of take_value for a known key whose getter answered rc.
int known(int rc) { return rc < 0 ? -1 : 1; }

int32_t *option_int(backup_config *cfg, const backup_option *o) {
    return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(cfg) + o->offset);
}

char *option_text(backup_config *cfg, const backup_option *o) {
    return reinterpret_cast<char *>(cfg) + o->offset;
}

// Records why the document's backup options are refused; the first reason stays.
void refuse(backup_config *cfg, int32_t code, const char *why, const char *key = nullptr) {
    if (cfg->refused[0] != '\0') return;
    cfg->refused_code = code;
    if (key != nullptr)
        snprintf(cfg->refused, sizeof cfg->refused, "%s%s", why, key);
    else
        snprintf(cfg->refused, sizeof cfg->refused, "%s", why);
}

int url_path(const char *p) {
    return strncasecmp(p, "https://", 8) == 0 || strncasecmp(p, "s3://", 5) == 0;
}

// out_path as a string (one file, as any single value's text) or an array
// of strings (the stripes). -1 for an escape that makes the document invalid.
int take_paths(const char *js, const jsmntok_t *toks, int v, int count, backup_config *cfg) {
    const backup_option *o = backup_option_named("out_path");
    memset(cfg->paths, 0, sizeof cfg->paths);
    cfg->stripe_count = 0;
    cfg->cut &= ~CUT_OUT_PATH;
    cfg->out_path[0] = '\0';
    int first = v, n = 1;
    if (toks[v].type == JSMN_ARRAY) {
        first = v + 1;
        n = tok_skip(toks, v, count) - first;
        if (toks[v].size < o->lo || toks[v].size > o->hi || n != toks[v].size) {
            // Empty, too many stripes, or an element that is not a plain string.
            refuse(cfg, SK_E_INVALID_VALUE, "invalid out_path");
            n = 0;
        }
    }
    size_t used = 0;
    for (int k = 0; k < n; k++) {
        const jsmntok_t *t = &toks[first + k];
        if (toks[v].type == JSMN_ARRAY && t->type != JSMN_STRING) {
            refuse(cfg, SK_E_INVALID_VALUE, "invalid out_path");
            break;
        }
        char path[PATH_CAP];
        int cut = 0;
        if (tok_copy(js, t, path, sizeof path, &cut) < 0) return -1;
        if (toks[v].type == JSMN_ARRAY && path[0] == '\0') refuse(cfg, SK_E_INVALID_VALUE, "invalid out_path");
        size_t len = strlen(path);
        if (k == 0) memcpy(cfg->out_path, path, len + 1);
        if (cut || used + len + 1 > sizeof cfg->paths) {
            cfg->cut |= CUT_OUT_PATH;
            break;
        }
        memcpy(cfg->paths + used, path, len + 1);
        used += len + 1;
        cfg->stripe_count++;
    }
    return 0;
}

// Stores the value at toks[v] of backup option o, or refuses it: a value of
// the wrong kind or out of range leaves the default and sets cfg->refused.
// null leaves the default. -1 for an escape that makes the document invalid.
int take_option(const char *js, const jsmntok_t *toks, int v, int count, const backup_option *o,
                backup_config *cfg) {
    const jsmntok_t *t = &toks[v];
    if (o->kind == OPT_PATHS) return take_paths(js, toks, v, count, cfg);
    if (t->type == JSMN_PRIMITIVE && tok_is(js, t, "null")) return 0;
    switch (o->kind) {
        case OPT_SWITCH:
            if (tok_is(js, t, "true")) *option_int(cfg, o) = 1;
            else if (tok_is(js, t, "false")) *option_int(cfg, o) = 0;
            else refuse(cfg, SK_E_INVALID_VALUE, "invalid ", o->key);
            return 0;
        case OPT_CHOICE:
            for (int k = 0; k < OPT_WORDS; k++) {
                if (o->words[k] != nullptr && tok_is(js, t, o->words[k])) {
                    *option_int(cfg, o) = k;
                    return 0;
                }
            }
            refuse(cfg, SK_E_INVALID_VALUE, "invalid ", o->key);
            return 0;
        case OPT_COUNT: {
            size_t n = tok_len(t);
            int64_t val = 0;
            int ok = t->type == JSMN_PRIMITIVE && n >= 1 && n <= 10;
            for (size_t k = 0; ok && k < n; k++) {
                char c = js[t->start + static_cast<int>(k)];
                if (c < '0' || c > '9') ok = 0;
                else val = val * 10 + (c - '0');
            }
            if (ok && val >= o->lo && val <= o->hi && val % o->step == 0)
                *option_int(cfg, o) = static_cast<int32_t>(val);
            else
                refuse(cfg, SK_E_INVALID_VALUE, "invalid ", o->key);
            return 0;
        }
        case OPT_TEXT:
        case OPT_NAME: {
            char *dst = option_text(cfg, o);
            int cut = 0;
            if (tok_copy(js, t, dst, o->cap, &cut) < 0) return -1;
            if (t->type != JSMN_STRING || cut || utf8_utf16_units(dst) > static_cast<size_t>(o->hi)) {
                dst[0] = '\0';
                refuse(cfg, SK_E_INVALID_VALUE, "invalid ", o->key);
            }
            return 0;
        }
        case OPT_PATHS: break;
    }
    return 0;
}

// The s3 object at toks[v]: its members stored, the first bad one recorded
// in cfg->s3.refused (so the document is refused, never half-read). -1 for
// an escape that makes the document invalid.
int take_s3(const char *js, const jsmntok_t *toks, int v, int count, backup_config *cfg) {
    s3_target *t = &cfg->s3;
    memset(t, 0, sizeof *t);
    t->given = 1;
    if (toks[v].type != JSMN_OBJECT) {
        snprintf(t->refused, sizeof t->refused, "invalid s3");
        return 0;
    }
    const int end = tok_skip(toks, v, count);
    for (int i = v + 1; i + 1 < end; i = tok_skip(toks, i + 1, count)) {
        char key[64], value[S3_FILE_CAP];
        int kcut = 0, vcut = 0;
        const jsmntok_t *vt = &toks[i + 1];
        if (tok_copy(js, &toks[i], key, sizeof key, &kcut) < 0) return -1;
        if (vt->type == JSMN_PRIMITIVE && tok_is(js, vt, "null")) continue;
        const char *why = nullptr;
        if (is_container(vt)) {
            why = "invalid s3 member";
        } else {
            if (tok_copy(js, vt, value, sizeof value, &vcut) < 0) return -1;
            if (kcut || s3_take_member(t, key, value, vt->type == JSMN_STRING, vcut, &why) < 0) {
                if (why == nullptr) why = "unknown s3 member";
            } else {
                why = nullptr;
            }
            explicit_bzero(value, sizeof value);
        }
        if (why != nullptr && t->refused[0] == '\0') snprintf(t->refused, sizeof t->refused, "%s", why);
    }
    return 0;
}

// The rules between options, once every key is read.
void check_options(backup_config *cfg) {
    int32_t s3_code = 0;
    if (const char *why = s3_refusal(cfg, &s3_code)) refuse(cfg, s3_code, why);
    int urls = 0;
    const char *p = cfg->paths;
    for (int k = 0; k < cfg->stripe_count; k++, p += strlen(p) + 1) urls += url_path(p);
    cfg->url = urls > 0;
    const int certificate = cfg->encryption_certificate[0] != '\0';
    const int key = cfg->encryption_asymmetric_key[0] != '\0';
    if (urls > 0 && urls < cfg->stripe_count) refuse(cfg, SK_E_OPTIONS_CONFLICT, "out_path mixes URLs and disk paths");
    if (cfg->encryption_algorithm != 0 && !certificate && !key)
        refuse(cfg, SK_E_OPTIONS_CONFLICT, "encryption_algorithm needs encryption_certificate or encryption_asymmetric_key");
    if (cfg->encryption_algorithm == 0 && (certificate || key))
        refuse(cfg, SK_E_OPTIONS_CONFLICT, certificate ? "encryption_certificate needs encryption_algorithm"
                                : "encryption_asymmetric_key needs encryption_algorithm");
    if (certificate && key)
        refuse(cfg, SK_E_OPTIONS_CONFLICT, "encryption_certificate and encryption_asymmetric_key exclude each other");
    if (cfg->credential[0] != '\0' && cfg->stripe_count > 0 && !cfg->url)
        refuse(cfg, SK_E_OPTIONS_CONFLICT, "credential needs a URL out_path");
    // The server would ignore COPY_ONLY here: refused rather than dropped.
    if (cfg->copy_only && cfg->backup_type == BACKUP_DIFFERENTIAL)
        refuse(cfg, SK_E_OPTIONS_CONFLICT, "copy_only cannot be combined with a differential backup");
}

void set_defaults(backup_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    strcpy(cfg->host, "127.0.0.1");
    cfg->port = DEFAULT_PORT;
    for (const backup_option &o : BACKUP_OPTIONS)
        if (o.kind == OPT_SWITCH || o.kind == OPT_CHOICE || o.kind == OPT_COUNT) *option_int(cfg, &o) = o.def;
    cfg->login_timeout = DEFAULT_LOGIN_TIMEOUT_S;
    cfg->query_timeout = DEFAULT_QUERY_TIMEOUT_S;
    cfg->encrypt = TDS_ENCRYPT_OPTIONAL;
    cfg->trust_server_certificate = 0;
    cfg->cancel_timeout = DEFAULT_CANCEL_TIMEOUT_S;
}

// The string "optional", "mandatory" or "strict" as a tds_encrypt_mode; -1
// for any other value (refused by config_refusal: a weaker mode is never
// guessed).
int get_encrypt(const char *js, const jsmntok_t *t, int32_t *out) {
    if (is_container(t)) return -1;
    static constexpr const char *names[] = {"optional", "mandatory", "strict"};
    *out = -1;
    for (int32_t i = 0; i < 3; i++)
        if (tok_eq(js, t, names[i])) *out = i;
    return 0;
}

// "sql", "windows", "kerberos", "ntlm" or "access_token" as a
// tds_auth_kind; -1 for any other value (refused by config_refusal).
int get_authentication(const char *js, const jsmntok_t *t, int32_t *out) {
    if (is_container(t)) return -1;
    static constexpr const char *names[] = {"sql", "windows", "kerberos", "ntlm", "access_token"};
    *out = -1;
    for (int32_t i = 0; i < 5; i++)
        if (tok_eq(js, t, names[i])) *out = i;
    return 0;
}

// true or false; -1 for any other value (refused by config_refusal).
int get_trust(const char *js, const jsmntok_t *t, int32_t *out) {
    if (is_container(t)) return -1;
    *out = tok_is(js, t, "true") ? 1 : tok_is(js, t, "false") ? 0 : -1;
    return 0;
}

// A known key whose value is null: as if it were absent, the key's default
// (also over an earlier member of the same key). 1 when the key is known, 0
// when not.
int take_null(const char *js, const jsmntok_t *k, backup_config *cfg) {
    for (const backup_option &o : BACKUP_OPTIONS) {
        if (!tok_eq(js, k, o.key)) continue;
        switch (o.kind) {
            case OPT_SWITCH:
            case OPT_CHOICE:
            case OPT_COUNT: *option_int(cfg, &o) = o.def; break;
            case OPT_TEXT:
            case OPT_NAME: option_text(cfg, &o)[0] = '\0'; break;
            case OPT_PATHS:
                memset(cfg->paths, 0, sizeof cfg->paths);
                cfg->stripe_count = 0;
                cfg->out_path[0] = '\0';
                cfg->cut &= ~CUT_OUT_PATH;
                break;
        }
        return 1;
    }
    const struct {
        const char *key;
        char *text;
        uint32_t cut;
    } texts[] = {
        {"host", cfg->host, CUT_HOST},
        {"user", cfg->user, CUT_USER},
        {"password", cfg->password, CUT_PASSWORD},
        {"database", cfg->database, CUT_DATABASE},
        {"ca_file", cfg->ca_file, CUT_CA_FILE},
        {"host_name_in_certificate", cfg->host_name_in_certificate, CUT_CERT_NAME},
        {"trace", cfg->trace, CUT_TRACE},
        {"spn", cfg->spn, CUT_SPN},
        {"realm", cfg->realm, CUT_REALM},
        {"access_token", cfg->access_token, CUT_ACCESS_TOKEN},
    };
    for (const auto &t : texts) {
        if (!tok_eq(js, k, t.key)) continue;
        strcpy(t.text, t.text == cfg->host ? "127.0.0.1" : "");
        cfg->cut &= ~t.cut;
        return 1;
    }
    const struct {
        const char *key;
        int32_t *value;
        int32_t def;
    } numbers[] = {
        {"port", &cfg->port, DEFAULT_PORT},
        {"login_timeout", &cfg->login_timeout, DEFAULT_LOGIN_TIMEOUT_S},
        {"query_timeout", &cfg->query_timeout, DEFAULT_QUERY_TIMEOUT_S},
        {"cancel_timeout", &cfg->cancel_timeout, DEFAULT_CANCEL_TIMEOUT_S},
        {"encrypt", &cfg->encrypt, TDS_ENCRYPT_OPTIONAL},
        {"trust_server_certificate", &cfg->trust_server_certificate, 0},
        {"authentication", &cfg->authentication, TDS_AUTH_SQL},
    };
    for (const auto &n : numbers) {
        if (!tok_eq(js, k, n.key)) continue;
        *n.value = n.def;
        if (n.value == &cfg->port) cfg->port_given = 0;
        return 1;
    }
    return 0;
}

// Adds the key toks[i] to cfg's list of ignored keys: escaped, once, as
// long as it fits (else ignored_cut).
void note_ignored(const char *js, const jsmntok_t *k, backup_config *cfg) {
    char key[256];
    int cut = 0;
    if (tok_copy(js, k, key, sizeof key, &cut) < 0) return;  // decodes: the document was checked
    char item[6 * sizeof key + 4];
    item[0] = '"';
    json_escape(key, item + 1, sizeof item - 3);
    strcat(item, "\"");
    size_t len = strlen(cfg->ignored_keys), n = strlen(item);
    // Already listed: the same text between quotes, at the start or after a comma.
    for (const char *at = strstr(cfg->ignored_keys, item); at != nullptr; at = strstr(at + 1, item))
        if (at == cfg->ignored_keys || at[-1] == ',') {
            if (at[n] == '\0' || at[n] == ',') return;
        }
    if (cut || len + n + 2 > sizeof cfg->ignored_keys) {
        cfg->ignored_cut = 1;
        return;
    }
    if (len > 0) cfg->ignored_keys[len++] = ',';
    memcpy(cfg->ignored_keys + len, item, n + 1);
}

// Stores the value toks[i + 1] of the known key toks[i]. 1 when the key is
// known, 0 when not, -1 when the value makes the document invalid.
int take_value(const char *js, const jsmntok_t *toks, int i, int count, backup_config *cfg) {
    const jsmntok_t *k = &toks[i], *v = &toks[i + 1];
    uint32_t *m = &cfg->cut;
    if (tok_eq(js, k, "s3")) {
        if (v->type == JSMN_PRIMITIVE && tok_is(js, v, "null")) {
            memset(&cfg->s3, 0, sizeof cfg->s3);
            return 1;
        }
        return known(take_s3(js, toks, i + 1, count, cfg));
    }
    // null is the key's absence, never the text "null".
    if (v->type == JSMN_PRIMITIVE && tok_is(js, v, "null")) return take_null(js, k, cfg);
    for (const backup_option &o : BACKUP_OPTIONS) {
        if (!tok_eq(js, k, o.key)) continue;
        // Only out_path takes an array (its stripes); no option an object.
        if (is_container(v) && !(o.kind == OPT_PATHS && v->type == JSMN_ARRAY)) return -1;
        return known(take_option(js, toks, i + 1, count, &o, cfg));
    }
    if (tok_eq(js, k, "host")) return known(get_text(js, v, cfg->host, sizeof cfg->host, CUT_HOST, m));
    if (tok_eq(js, k, "user")) return known(get_text(js, v, cfg->user, sizeof cfg->user, CUT_USER, m));
    if (tok_eq(js, k, "password"))
        return known(get_text(js, v, cfg->password, sizeof cfg->password, CUT_PASSWORD, m));
    if (tok_eq(js, k, "database"))
        return known(get_text(js, v, cfg->database, sizeof cfg->database, CUT_DATABASE, m));
    if (tok_eq(js, k, "port")) {
        cfg->port_given = 1;
        return known(get_port(js, v, &cfg->port));
    }
    if (tok_eq(js, k, "login_timeout"))
        return known(get_seconds(js, v, &cfg->login_timeout, DEFAULT_LOGIN_TIMEOUT_S));
    if (tok_eq(js, k, "query_timeout"))
        return known(get_seconds(js, v, &cfg->query_timeout, DEFAULT_QUERY_TIMEOUT_S));
    if (tok_eq(js, k, "cancel_timeout"))
        return known(get_seconds(js, v, &cfg->cancel_timeout, DEFAULT_CANCEL_TIMEOUT_S));
    if (tok_eq(js, k, "encrypt")) return known(get_encrypt(js, v, &cfg->encrypt));
    if (tok_eq(js, k, "trust_server_certificate"))
        return known(get_trust(js, v, &cfg->trust_server_certificate));
    if (tok_eq(js, k, "ca_file"))
        return known(get_text(js, v, cfg->ca_file, sizeof cfg->ca_file, CUT_CA_FILE, m));
    if (tok_eq(js, k, "authentication")) return known(get_authentication(js, v, &cfg->authentication));
    if (tok_eq(js, k, "spn")) return known(get_text(js, v, cfg->spn, sizeof cfg->spn, CUT_SPN, m));
    if (tok_eq(js, k, "realm")) return known(get_text(js, v, cfg->realm, sizeof cfg->realm, CUT_REALM, m));
    if (tok_eq(js, k, "access_token"))
        return known(get_text(js, v, cfg->access_token, sizeof cfg->access_token, CUT_ACCESS_TOKEN, m));
    if (tok_eq(js, k, "host_name_in_certificate"))
        return known(get_text(js, v, cfg->host_name_in_certificate, sizeof cfg->host_name_in_certificate,
                              CUT_CERT_NAME, m));
    if (tok_eq(js, k, "trace")) return known(get_text(js, v, cfg->trace, sizeof cfg->trace, CUT_TRACE, m));
    return 0;
}

}  // namespace

int parse_config(const char *text, backup_config *cfg) {
    set_defaults(cfg);
    size_t len = strlen(text);
    if (!utf8_valid(text, len) || !json_well_formed(text, len)) return -1;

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

    // The text is one well-formed object, so the members of the outer object
    // are key, value, key, value...: each value is stepped over whole, and
    // nothing nested is ever taken for a key.
    int i = 1;
    while (i + 1 < count) {
        int taken = take_value(text, toks, i, count, cfg);
        if (taken < 0) {
            set_defaults(cfg);
            return -1;
        }
        bool restore_key = false;  // read by parse_restore_config
        for (const char *k : RESTORE_KEYS) restore_key = restore_key || tok_eq(text, &toks[i], k);
        if (taken == 0 && !restore_key) note_ignored(text, &toks[i], cfg);
        i = tok_skip(toks, i + 1, count);
    }
    check_options(cfg);
    return 0;
}

const char *config_refusal(const backup_config *cfg, int32_t *code) {
    int32_t unused;
    if (code == nullptr) code = &unused;
    *code = SK_E_INVALID_VALUE;
    if (cfg->port < 1 || cfg->port > 65535) return "invalid port";
    *code = SK_E_TOO_LONG;
    // A cut host names another server, which would receive the login.
    if (cfg->cut & (CUT_HOST | CUT_USER | CUT_PASSWORD)) return "host, user or password too long";
    *code = SK_E_INVALID_VALUE;
    if (cfg->encrypt < 0) return "invalid encrypt";
    if (cfg->trust_server_certificate < 0) return "invalid trust_server_certificate";
    // A cut path or name would name another file or server.
    *code = SK_E_TOO_LONG;
    if (cfg->cut & CUT_CA_FILE) return "ca_file too long";
    if (cfg->cut & CUT_CERT_NAME) return "host_name_in_certificate too long";
    if (cfg->cut & CUT_TRACE) return "trace too long";
    *code = SK_E_INVALID_VALUE;
    if (cfg->authentication < 0) return "invalid authentication";
    *code = SK_E_TOO_LONG;
    if (cfg->cut & CUT_SPN) return "spn too long";
    if (cfg->cut & CUT_REALM) return "realm too long";
    if (cfg->cut & CUT_ACCESS_TOKEN) return "access_token too long";
    *code = SK_E_REQUIRED;
    if (cfg->authentication == TDS_AUTH_TOKEN && cfg->access_token[0] == '\0') return "access_token required";
    *code = SK_E_OPTIONS_CONFLICT;
    if (cfg->authentication != TDS_AUTH_TOKEN && cfg->access_token[0] != '\0')
        return "access_token needs authentication \"access_token\"";
    *code = 0;
    return nullptr;
}

void wipe_secrets(backup_config *cfg) {
    explicit_bzero(cfg->password, sizeof cfg->password);
    explicit_bzero(cfg->access_token, sizeof cfg->access_token);
    explicit_bzero(cfg->s3.secret_key, sizeof cfg->s3.secret_key);
}

void ignored_member(const backup_config *cfg, char *out, size_t cap) {
    snprintf(out, cap, ",\"ignored_keys\":[%s]%s", cfg->ignored_keys,
             cfg->ignored_cut ? ",\"ignored_keys_truncated\":true" : "");
}

void security_of(const backup_config *cfg, tds_security *sec) {
    memset(sec, 0, sizeof *sec);
    sec->encrypt = cfg->encrypt;
    sec->trust_server_certificate = cfg->trust_server_certificate;
    sec->ca_file = cfg->ca_file;
    sec->host_name_in_certificate = cfg->host_name_in_certificate;
    sec->authentication = cfg->authentication;
    sec->spn = cfg->spn;
    sec->realm = cfg->realm;
    sec->access_token = cfg->access_token;
}

int json_string_copy(const char *js, int start, int end, char *dst, size_t cap, int *cut) {
    jsmntok_t t{};
    t.type = JSMN_STRING;
    t.start = start;
    t.end = end;
    return tok_copy(js, &t, dst, cap, cut);
}
