// S3's XML answers read, and the DeleteObjects body written. The answers are
// flat enough for a finder of named elements: <Name>text</Name> or <Name/>,
// attributes allowed on the opening tag, elements of one name never nested
// in themselves. No I/O here; every search stops before end.
#include "sqlkeep/s3_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first occurrence of the n bytes of s in [p, end), or null.
const char *find(const char *p, const char *end, const char *s, size_t n) {
    if (n == 0) return p;
    for (; p < end && static_cast<size_t>(end - p) >= n; p++) {
        const void *hit = memchr(p, s[0], static_cast<size_t>(end - p) - n + 1);
        if (hit == nullptr) return nullptr;
        p = static_cast<const char *>(hit);
        if (memcmp(p, s, n) == 0) return p;
    }
    return nullptr;
}

// The next element <name ...>inner</name> or <name/> in [p, end): its inner
// text in [*a, *b) and the position after it, or null when there is none
// (or it is not closed before end).
const char *element(const char *p, const char *end, const char *name, const char **a,
                    const char **b) {
    const size_t n = strlen(name);
    for (;;) {
        const char *lt = find(p, end, "<", 1);
        if (lt == nullptr || static_cast<size_t>(end - lt) < n + 2) return nullptr;
        const char *after = lt + 1 + n;
        if (memcmp(lt + 1, name, n) != 0 || (*after != '>' && *after != '/' && *after != ' ' &&
                                             *after != '\t' && *after != '\r' && *after != '\n')) {
            p = lt + 1;
            continue;
        }
        const char *gt = find(after, end, ">", 1);
        if (gt == nullptr) return nullptr;
        if (gt[-1] == '/') {
            *a = *b = gt;
            return gt + 1;
        }
        char close[80];
        const int cn = snprintf(close, sizeof close, "</%s>", name);
        const char *c = find(gt + 1, end, close, static_cast<size_t>(cn));
        if (c == nullptr) return nullptr;
        *a = gt + 1;
        *b = c;
        return c + cn;
    }
}

// One UTF-8 character for code point cp at out[*len]; false when it does not fit or is no
// character.
bool put_utf8(uint32_t cp, char *out, size_t cap, size_t *len) {
    char u[4];
    size_t k;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        u[0] = static_cast<char>(cp);
        k = 1;
    } else if (cp < 0x800) {
        u[0] = static_cast<char>(0xC0 | (cp >> 6));
        u[1] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 2;
    } else if (cp < 0x10000) {
        u[0] = static_cast<char>(0xE0 | (cp >> 12));
        u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 3;
    } else {
        u[0] = static_cast<char>(0xF0 | (cp >> 18));
        u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[3] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 4;
    }
    if (*len + k >= cap) return false;
    memcpy(out + *len, u, k);
    *len += k;
    return true;
}

// The text [a, b) unescaped into out (terminated): its length, or -1 when
// it does not fit or holds an unknown or malformed entity.
long unescape(const char *a, const char *b, char *out, size_t cap) {
    if (cap == 0) return -1;
    size_t len = 0;
    while (a < b) {
        if (*a != '&') {
            if (len + 1 >= cap) return -1;
            out[len++] = *a++;
            continue;
        }
        const char *semi = find(a, b, ";", 1);
        if (semi == nullptr || semi - a > 12) return -1;
        const size_t n = static_cast<size_t>(semi - a - 1);
        const char *ent = a + 1;
        static const struct {
            const char *name;
            char c;
        } named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto &e : named)
            if (strlen(e.name) == n && memcmp(ent, e.name, n) == 0) {
                if (len + 1 >= cap) return -1;
                out[len++] = e.c;
                done = true;
            }
        if (!done) {
            if (n < 2 || ent[0] != '#') return -1;
            const bool hex = ent[1] == 'x' || ent[1] == 'X';
            const char *d = ent + (hex ? 2 : 1);
            if (d >= semi) return -1;
            uint32_t cp = 0;
            for (; d < semi; d++) {
                int v = *d >= '0' && *d <= '9'          ? *d - '0'
                        : hex && *d >= 'a' && *d <= 'f' ? *d - 'a' + 10
                        : hex && *d >= 'A' && *d <= 'F' ? *d - 'A' + 10
                                                        : -1;
                if (v < 0) return -1;
                cp = cp * (hex ? 16u : 10u) + static_cast<uint32_t>(v);
                if (cp > 0x10FFFF) return -1;
            }
            if (!put_utf8(cp, out, cap, &len)) return -1;
        }
        a = semi + 1;
    }
    out[len] = '\0';
    return static_cast<long>(len);
}

// The unescaped text of the first <name> in [p, end) into out; false when
// there is none or it does not fit.
bool text_of(const char *p, const char *end, const char *name, char *out, size_t cap) {
    const char *a, *b;
    if (cap > 0) out[0] = '\0';
    return element(p, end, name, &a, &b) != nullptr && unescape(a, b, out, cap) >= 0;
}

// <IsTruncated>true</IsTruncated> anywhere in [p, end).
bool truncated_flag(const char *p, const char *end) {
    char v[8];
    return text_of(p, end, "IsTruncated", v, sizeof v) && strcmp(v, "true") == 0;
}

// Grows an array of items to hold one more; false when memory is short.
template <typename T>
bool grow(T **items, size_t n, size_t *cap) {
    if (n < *cap) return true;
    const size_t want = *cap ? *cap * 2 : 64;
    void *p = realloc(*items, want * sizeof(T));
    if (p == nullptr) return false;
    *items = static_cast<T *>(p);
    *cap = want;
    return true;
}

// A key's text: malloc'd copy, or null (why set) when malformed or too long.
char *key_copy(const char *a, const char *b, const char **why) {
    char *k = static_cast<char *>(malloc(S3_OBJECT_KEY_MAX + 1));
    if (k == nullptr) {
        *why = "out of memory";
        return nullptr;
    }
    if (unescape(a, b, k, S3_OBJECT_KEY_MAX + 1) <= 0) {
        free(k);
        *why = "malformed";
        return nullptr;
    }
    return k;
}

void strip_quotes(char *s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        memmove(s, s + 1, n - 2);
        s[n - 2] = '\0';
    }
}

}  // namespace

void s3_object_list_free(s3_object_list *l) {
    for (size_t i = 0; i < l->n; i++) free(l->items[i].key);
    free(l->items);
    *l = s3_object_list{};
}

void s3_upload_list_free(s3_upload_list *l) {
    for (size_t i = 0; i < l->n; i++) free(l->items[i].key);
    free(l->items);
    *l = s3_upload_list{};
}

int s3_xml_list_page(const char *p, const char *end, s3_object_list *out, int *truncated,
                     char *token, size_t token_cap, char *why, size_t why_cap) {
    *truncated = 0;
    if (token_cap > 0) token[0] = '\0';
    const char *a, *b;
    if (element(p, end, "ListBucketResult", &a, &b) == nullptr) {
        snprintf(why, why_cap, "S3 listing: not a ListBucketResult");
        return -1;
    }
    const char *body = a, *body_end = b;
    for (const char *at = body; (at = element(at, body_end, "Contents", &a, &b)) != nullptr;) {
        const char *ka, *kb, *problem = "malformed";
        char size[24];
        s3_object o{};
        if (element(a, b, "Key", &ka, &kb) == nullptr ||
            !text_of(a, b, "Size", size, sizeof size) ||
            (o.key = key_copy(ka, kb, &problem)) == nullptr) {
            snprintf(why, why_cap, "S3 listing: %s Contents", problem);
            return -1;
        }
        char *stop = nullptr;
        o.size = strtoll(size, &stop, 10);
        if (stop == size || *stop != '\0' || o.size < 0) {
            free(o.key);
            snprintf(why, why_cap, "S3 listing: malformed Contents");
            return -1;
        }
        // Both are optional for the list: an object without them is still one.
        text_of(a, b, "ETag", o.etag, sizeof o.etag);
        strip_quotes(o.etag);
        text_of(a, b, "LastModified", o.last_modified, sizeof o.last_modified);
        if (!grow(&out->items, out->n, &out->cap)) {
            free(o.key);
            snprintf(why, why_cap, "out of memory");
            return -1;
        }
        out->items[out->n++] = o;
    }
    *truncated = truncated_flag(body, body_end);
    if (*truncated &&
        (!text_of(body, body_end, "NextContinuationToken", token, token_cap) || token[0] == '\0')) {
        snprintf(why, why_cap, "S3 listing: truncated without a continuation token");
        return -1;
    }
    return 0;
}

int s3_xml_uploads_page(const char *p, const char *end, s3_upload_list *out, int *truncated,
                        char *key_marker, size_t key_marker_cap, char *id_marker,
                        size_t id_marker_cap, char *why, size_t why_cap) {
    *truncated = 0;
    if (key_marker_cap > 0) key_marker[0] = '\0';
    if (id_marker_cap > 0) id_marker[0] = '\0';
    const char *a, *b;
    if (element(p, end, "ListMultipartUploadsResult", &a, &b) == nullptr) {
        snprintf(why, why_cap, "S3 upload listing: not a ListMultipartUploadsResult");
        return -1;
    }
    const char *body = a, *body_end = b;
    for (const char *at = body; (at = element(at, body_end, "Upload", &a, &b)) != nullptr;) {
        const char *ka, *kb, *problem = "malformed";
        s3_upload u{};
        if (element(a, b, "Key", &ka, &kb) == nullptr ||
            !text_of(a, b, "UploadId", u.upload_id, sizeof u.upload_id) || u.upload_id[0] == '\0' ||
            (u.key = key_copy(ka, kb, &problem)) == nullptr) {
            snprintf(why, why_cap, "S3 upload listing: %s Upload", problem);
            return -1;
        }
        if (!grow(&out->items, out->n, &out->cap)) {
            free(u.key);
            snprintf(why, why_cap, "out of memory");
            return -1;
        }
        out->items[out->n++] = u;
    }
    *truncated = truncated_flag(body, body_end);
    if (*truncated) {
        text_of(body, body_end, "NextKeyMarker", key_marker, key_marker_cap);
        text_of(body, body_end, "NextUploadIdMarker", id_marker, id_marker_cap);
        if (key_marker[0] == '\0') {
            snprintf(why, why_cap, "S3 upload listing: truncated without a next key marker");
            return -1;
        }
    }
    return 0;
}

int s3_xml_delete_result(const char *p, const char *end, int *deleted, s3_key_error *errors,
                         int errors_cap, int *nerrors, char *why, size_t why_cap) {
    *deleted = 0;
    *nerrors = 0;
    const char *a, *b;
    if (element(p, end, "DeleteResult", &a, &b) == nullptr) {
        snprintf(why, why_cap, "S3 delete: not a DeleteResult");
        return -1;
    }
    const char *body = a, *body_end = b;
    for (const char *at = body; (at = element(at, body_end, "Deleted", &a, &b)) != nullptr;)
        (*deleted)++;
    for (const char *at = body; (at = element(at, body_end, "Error", &a, &b)) != nullptr;) {
        if (*nerrors < errors_cap) {
            s3_key_error &e = errors[*nerrors];
            text_of(a, b, "Key", e.key, sizeof e.key);
            text_of(a, b, "Code", e.code, sizeof e.code);
            text_of(a, b, "Message", e.message, sizeof e.message);
        }
        (*nerrors)++;
    }
    return 0;
}

int s3_xml_error(const char *p, const char *end, char *code, size_t code_cap, char *message,
                 size_t message_cap) {
    if (code_cap > 0) code[0] = '\0';
    if (message_cap > 0) message[0] = '\0';
    const char *a, *b;
    if (element(p, end, "Error", &a, &b) == nullptr) return -1;
    text_of(a, b, "Code", code, code_cap);
    text_of(a, b, "Message", message, message_cap);
    return 0;
}

long s3_xml_delete_body(const char *const *keys, size_t n, char *out, size_t cap) {
    size_t len = 0;
    auto put = [&](const char *s, size_t k) {
        if (len + k >= cap) return false;
        memcpy(out + len, s, k);
        len += k;
        return true;
    };
    static const char head[] = "<Delete><Quiet>true</Quiet>", tail[] = "</Delete>";
    static const char open[] = "<Object><Key>", close[] = "</Key></Object>";
    if (!put(head, sizeof head - 1)) return -1;
    for (size_t i = 0; i < n; i++) {
        if (!put(open, sizeof open - 1)) return -1;
        for (const char *c = keys[i]; *c; c++) {
            const char *e = *c == '&'    ? "&amp;"
                            : *c == '<'  ? "&lt;"
                            : *c == '>'  ? "&gt;"
                            : *c == '"'  ? "&quot;"
                            : *c == '\'' ? "&apos;"
                                         : nullptr;
            // XML 1.0 text holds no control character but tab, LF and CR,
            // which go as references so that no line end is normalised.
            char num[8];
            const unsigned char u = static_cast<unsigned char>(*c);
            if (e == nullptr && u < 0x20) {
                if (u != '\t' && u != '\n' && u != '\r') return -1;
                snprintf(num, sizeof num, "&#%d;", u);
                e = num;
            }
            if (e != nullptr ? !put(e, strlen(e)) : !put(c, 1)) return -1;
        }
        if (!put(close, sizeof close - 1)) return -1;
    }
    if (!put(tail, sizeof tail - 1)) return -1;
    out[len] = '\0';
    return static_cast<long>(len);
}
