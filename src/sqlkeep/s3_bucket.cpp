// The library's S3 requests: libcurl loaded with dlopen once (the one loader
// of the library), each request signed by libcurl's AWS Signature Version 4
// with x-amz-content-sha256 (S3 wants the payload's hash signed); queries
// come already encoded and sorted, as the canonical request needs them.
// Digests through OpenSSL's EVP. The XML is s3_xml.cpp's; only this file
// talks HTTP.
#include "sqlkeep/s3_bucket.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_trace.h"

namespace {

// The few libcurl calls the library needs, resolved once.
struct curl_api {
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
    bool ok;
};

curl_api g_curl;
pthread_once_t g_curl_once = PTHREAD_ONCE_INIT;

void load_curl() {
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    auto sym = [h](const char *name) { return dlsym(h, name); };
    g_curl.global_init = reinterpret_cast<CURLcode (*)(long)>(sym("curl_global_init"));
    g_curl.easy_init = reinterpret_cast<CURL *(*)()>(sym("curl_easy_init"));
    g_curl.easy_setopt =
        reinterpret_cast<CURLcode (*)(CURL *, CURLoption, ...)>(sym("curl_easy_setopt"));
    g_curl.easy_perform = reinterpret_cast<CURLcode (*)(CURL *)>(sym("curl_easy_perform"));
    g_curl.easy_getinfo =
        reinterpret_cast<CURLcode (*)(CURL *, CURLINFO, ...)>(sym("curl_easy_getinfo"));
    g_curl.easy_cleanup = reinterpret_cast<void (*)(CURL *)>(sym("curl_easy_cleanup"));
    g_curl.easy_strerror = reinterpret_cast<const char *(*)(CURLcode)>(sym("curl_easy_strerror"));
    g_curl.slist_append =
        reinterpret_cast<curl_slist *(*)(curl_slist *, const char *)>(sym("curl_slist_append"));
    g_curl.slist_free_all = reinterpret_cast<void (*)(curl_slist *)>(sym("curl_slist_free_all"));
    g_curl.ok = g_curl.global_init && g_curl.easy_init && g_curl.easy_setopt &&
                g_curl.easy_perform && g_curl.easy_getinfo && g_curl.easy_cleanup &&
                g_curl.easy_strerror && g_curl.slist_append && g_curl.slist_free_all &&
                g_curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // The handle stays open: libcurl keeps process-wide state.
}

constexpr size_t ANSWER_MAX = size_t{16} << 20;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// RFC 3986 percent-encoding of everything but the unreserved characters
// (and '/' when keep_slash), as the canonical request encodes a key's path
// and a query's values. False when out is too small.
bool encode(const char *s, bool keep_slash, char *out, size_t cap) {
    static const char hex[] = "0123456789ABCDEF";
    size_t len = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c; c++) {
        if (unreserved(*c) || (keep_slash && *c == '/')) {
            if (len + 1 >= cap) return false;
            out[len++] = static_cast<char>(*c);
        } else {
            if (len + 3 >= cap) return false;
            out[len++] = '%';
            out[len++] = hex[*c >> 4];
            out[len++] = hex[*c & 15];
        }
    }
    out[len] = '\0';
    return true;
}

void hex_of(const unsigned char *md, unsigned n, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; i++) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    out[2 * n] = '\0';
}

size_t on_body(char *p, size_t size, size_t n, void *ud) {
    auto *a = static_cast<s3_answer *>(ud);
    const size_t len = size * n;
    size_t take = len;
    if (a->len + take > ANSWER_MAX) take = ANSWER_MAX - a->len;
    if (take == 0) return len;
    if (a->len + take + 1 > a->cap) {
        size_t want = a->cap ? a->cap : 16384;
        while (want < a->len + take + 1) want *= 2;
        void *grown = realloc(a->body, want);
        if (grown == nullptr) return 0;  // libcurl ends the transfer (CURLE_WRITE_ERROR)
        a->body = static_cast<char *>(grown);
        a->cap = want;
    }
    memcpy(a->body + a->len, p, take);
    a->len += take;
    a->body[a->len] = '\0';
    return len;
}

size_t on_header(char *p, size_t size, size_t n, void *ud) {
    auto *a = static_cast<s3_answer *>(ud);
    const size_t len = size * n;
    if (len > 5 && strncasecmp(p, "etag:", 5) == 0) {
        size_t i = 5, end = len;
        while (i < end && (p[i] == ' ' || p[i] == '\t' || p[i] == '"')) i++;
        while (end > i &&
               (p[end - 1] == '\r' || p[end - 1] == '\n' || p[end - 1] == ' ' || p[end - 1] == '"'))
            end--;
        snprintf(a->etag, sizeof a->etag, "%.*s", static_cast<int>(end - i), p + i);
    }
    return len;
}

// why = "WHAT: HTTP STATUS CODE: MESSAGE" from an answer that is no success.
void http_failure(const char *what, const s3_answer *a, char *why, size_t why_cap) {
    char code[64], message[256];
    if (a->body != nullptr)
        s3_xml_error(a->body, a->body + a->len, code, sizeof code, message, sizeof message);
    else
        code[0] = message[0] = '\0';
    snprintf(why, why_cap, "%s: HTTP %ld%s%s%s%s", what, a->status, code[0] ? " " : "", code,
             message[0] ? ": " : "", message);
}

bool success(const s3_answer *a) { return a->status >= 200 && a->status < 300; }

}  // namespace

bool s3_http_available() {
    pthread_once(&g_curl_once, load_curl);
    return g_curl.ok;
}

void s3_answer_free(s3_answer *a) {
    free(a->body);
    *a = s3_answer{};
}

int s3_request(const s3_target *t, const char *secret, const char *method, const char *key,
               const char *query, const uint8_t *body, size_t len, int content_md5, s3_answer *a,
               char *why, size_t why_cap) {
    *a = s3_answer{};
    a->content_length = -1;
    why[0] = '\0';
    if (!s3_http_available()) return 1;
    // https://HOST[:PORT]/BUCKET/KEY?QUERY, path style.
    char ekey[3 * S3_OBJECT_KEY_MAX + 1];
    if (!encode(key, true, ekey, sizeof ekey)) {
        snprintf(why, why_cap, "S3 request: key too long");
        return -1;
    }
    const size_t url_cap =
        strlen(t->endpoint) + strlen(t->bucket) + strlen(ekey) + strlen(query) + 8;
    char *url = static_cast<char *>(malloc(url_cap));
    if (url == nullptr) {
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    snprintf(url, url_cap, "%s/%s/%s%s%s", t->endpoint, t->bucket, ekey, query[0] ? "?" : "",
             query);
    char sigv4[96], sha_header[2 * EVP_MAX_MD_SIZE + 32], md5_header[64], err[CURL_ERROR_SIZE] = "";
    snprintf(sigv4, sizeof sigv4, "aws:amz:%s:s3", t->region[0] ? t->region : "us-east-1");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdn = 0;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    EVP_Digest(body != nullptr ? body : reinterpret_cast<const uint8_t *>(""), len, md, &mdn,
               EVP_sha256(), nullptr);
    hex_of(md, mdn, hex);
    snprintf(sha_header, sizeof sha_header, "x-amz-content-sha256: %s", hex);
    CURL *h = g_curl.easy_init();
    if (h == nullptr) {
        free(url);
        snprintf(why, why_cap, "S3 request: libcurl could not start");
        return -1;
    }
    curl_slist *headers = g_curl.slist_append(nullptr, sha_header);
    if (content_md5) {
        unsigned char b64[32];
        EVP_Digest(body != nullptr ? body : reinterpret_cast<const uint8_t *>(""), len, md, &mdn,
                   EVP_md5(), nullptr);
        EVP_EncodeBlock(b64, md, static_cast<int>(mdn));
        snprintf(md5_header, sizeof md5_header, "Content-MD5: %s", reinterpret_cast<char *>(b64));
        headers = g_curl.slist_append(headers, md5_header);
    }
    if (body != nullptr) headers = g_curl.slist_append(headers, "Content-Type: application/xml");
    g_curl.easy_setopt(h, CURLOPT_URL, url);
    if (strcmp(method, "HEAD") == 0) {
        g_curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (strcmp(method, "GET") != 0) {
        g_curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
        if (body != nullptr || strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0) {
            g_curl.easy_setopt(h, CURLOPT_POST, 1L);
            g_curl.easy_setopt(h, CURLOPT_POSTFIELDS,
                               body != nullptr ? reinterpret_cast<const char *>(body) : "");
            g_curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        }
    }
    g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    g_curl.easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4);
    g_curl.easy_setopt(h, CURLOPT_USERNAME, t->access_key);
    g_curl.easy_setopt(h, CURLOPT_PASSWORD, secret);
    if (t->ca_file[0] != '\0') g_curl.easy_setopt(h, CURLOPT_CAINFO, t->ca_file);
    g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    g_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    g_curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    g_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    g_curl.easy_setopt(h, CURLOPT_WRITEDATA, a);
    g_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    g_curl.easy_setopt(h, CURLOPT_HEADERDATA, a);
    g_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    const CURLcode rc = g_curl.easy_perform(h);
    curl_off_t length = -1;
    g_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a->status);
    g_curl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    a->content_length = length;
    if (tds_trace_on()) {
        // The request's line and its times (the secret signs it, it is no
        // part of it): the gateway's share of the time shows beside ours.
        curl_off_t tls_us = 0, first_us = 0, total_us = 0;
        g_curl.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
        g_curl.easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &first_us);
        g_curl.easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us);
        tds_trace(
            "s3 %s /%s/%s%s%s: HTTP %ld, TLS after %.3f ms, first byte after %.3f ms, done after "
            "%.3f ms",
            method, t->bucket, ekey, query[0] ? "?" : "", query, a->status,
            static_cast<double>(tls_us) / 1000, static_cast<double>(first_us) / 1000,
            static_cast<double>(total_us) / 1000);
    }
    g_curl.easy_cleanup(h);
    g_curl.slist_free_all(headers);
    free(url);
    if (rc != CURLE_OK) {
        snprintf(why, why_cap, "S3 request failed: %s", err[0] ? err : g_curl.easy_strerror(rc));
        s3_answer_free(a);
        return -1;
    }
    return 0;
}

namespace {

// The pages of one listing (what: "S3 listing of PREFIX"): query(text, cap)
// writes the next page's query from the markers the page before left (false
// when they do not fit), read(answer, end, &truncated) appends the page's
// items and the next markers; *count is the items so far. Every page is
// read until one is not truncated, past S3_LIST_MAX items the listing
// fails, and a truncated page that added nothing ends it too: the walk
// always ends.
template <typename Query, typename Read>
int walk_pages(const s3_target *t, const char *secret, const char *what, const char *items, const size_t *count,
               char *query, size_t query_cap, Query next_query, Read read, char *why, size_t why_cap) {
    for (;;) {
        if (!next_query(query, query_cap)) {
            snprintf(why, why_cap, "%s: marker too long", what);
            return -1;
        }
        s3_answer a;
        const int rc = s3_request(t, secret, "GET", "", query, nullptr, 0, 0, &a, why, why_cap);
        if (rc != 0) return rc;
        if (!success(&a) || a.body == nullptr) {
            http_failure(what, &a, why, why_cap);
            s3_answer_free(&a);
            return -1;
        }
        const size_t before = *count;
        int truncated = 0;
        const int parsed = read(a.body, a.body + a.len, &truncated);
        s3_answer_free(&a);
        if (parsed < 0) return -1;
        if (*count > S3_LIST_MAX) {
            snprintf(why, why_cap, "%s: more than %zu %s", what, S3_LIST_MAX, items);
            return -1;
        }
        if (!truncated) return 0;
        if (*count == before) {
            snprintf(why, why_cap, "%s: a truncated page without %s", what, items);
            return -1;
        }
    }
}

}  // namespace

int s3_list_objects(const s3_target *t, const char *secret, const char *prefix, s3_object_list *out,
                    char *why, size_t why_cap) {
    *out = s3_object_list{};
    char eprefix[3 * S3_OBJECT_KEY_MAX + 1], token[S3_TOKEN_CAP], etoken[3 * S3_TOKEN_CAP + 1];
    char query[sizeof eprefix + sizeof etoken + 64];
    if (!encode(prefix, false, eprefix, sizeof eprefix)) {
        snprintf(why, why_cap, "S3 listing: prefix too long");
        return -1;
    }
    token[0] = '\0';
    char what[S3_OBJECT_KEY_MAX + 32];
    snprintf(what, sizeof what, "S3 listing of %s", prefix);
    // Sorted: continuation-token, list-type, prefix.
    auto next_query = [&](char *q, size_t cap) {
        if (!encode(token, false, etoken, sizeof etoken)) return false;
        snprintf(q, cap, "%s%s%slist-type=2&prefix=%s", token[0] ? "continuation-token=" : "", etoken,
                 token[0] ? "&" : "", eprefix);
        return true;
    };
    auto read = [&](const char *p, const char *end, int *truncated) {
        return s3_xml_list_page(p, end, out, truncated, token, sizeof token, why, why_cap);
    };
    return walk_pages(t, secret, what, "objects", &out->n, query, sizeof query, next_query, read, why, why_cap);
}

int s3_list_uploads(const s3_target *t, const char *secret, const char *prefix, s3_upload_list *out,
                    char *why, size_t why_cap) {
    *out = s3_upload_list{};
    char eprefix[3 * S3_OBJECT_KEY_MAX + 1], km[S3_TOKEN_CAP], ekm[3 * S3_TOKEN_CAP + 1];
    char im[S3_UPLOAD_ID_CAP], eim[3 * S3_UPLOAD_ID_CAP + 1];
    char query[sizeof eprefix + sizeof ekm + sizeof eim + 64];
    if (!encode(prefix, false, eprefix, sizeof eprefix)) {
        snprintf(why, why_cap, "S3 upload listing: prefix too long");
        return -1;
    }
    km[0] = im[0] = '\0';
    char what[S3_OBJECT_KEY_MAX + 40];
    snprintf(what, sizeof what, "S3 upload listing of %s", prefix);
    // Sorted: key-marker, prefix, upload-id-marker, uploads.
    auto next_query = [&](char *q, size_t cap) {
        if (!encode(km, false, ekm, sizeof ekm) || !encode(im, false, eim, sizeof eim)) return false;
        int n = 0;
        if (km[0]) n = snprintf(q, cap, "key-marker=%s&", ekm);
        n += snprintf(q + n, cap - static_cast<size_t>(n), "prefix=%s&", eprefix);
        if (im[0]) n += snprintf(q + n, cap - static_cast<size_t>(n), "upload-id-marker=%s&", eim);
        snprintf(q + n, cap - static_cast<size_t>(n), "uploads=");
        return true;
    };
    auto read = [&](const char *p, const char *end, int *truncated) {
        return s3_xml_uploads_page(p, end, out, truncated, km, sizeof km, im, sizeof im, why, why_cap);
    };
    return walk_pages(t, secret, what, "uploads", &out->n, query, sizeof query, next_query, read, why, why_cap);
}

int s3_abort_upload(const s3_target *t, const char *secret, const char *key, const char *upload_id,
                    char *why, size_t why_cap) {
    char eid[3 * S3_UPLOAD_ID_CAP + 1], query[sizeof eid + 16];
    if (!encode(upload_id, false, eid, sizeof eid)) {
        snprintf(why, why_cap, "S3 abort: upload id too long");
        return -1;
    }
    snprintf(query, sizeof query, "uploadId=%s", eid);
    s3_answer a;
    const int rc = s3_request(t, secret, "DELETE", key, query, nullptr, 0, 0, &a, why, why_cap);
    if (rc != 0) return rc;
    int out = 0;
    if (!success(&a) && a.status != 404) {
        char what[S3_OBJECT_KEY_MAX + 32];
        snprintf(what, sizeof what, "S3 abort of the upload of %s", key);
        http_failure(what, &a, why, why_cap);
        out = -1;
    }
    s3_answer_free(&a);
    return out;
}

int s3_delete_objects(const s3_target *t, const char *secret, const char *const *keys, size_t n,
                      s3_key_error *errors, int errors_cap, int *nerrors, size_t *done, char *why,
                      size_t why_cap) {
    *nerrors = 0;
    *done = 0;
    // The largest body: every key at 1024 bytes, each byte escaped as &quot;.
    const size_t cap = 64 + S3_DELETE_BATCH * (6 * S3_OBJECT_KEY_MAX + 32);
    char *body = static_cast<char *>(malloc(cap));
    if (body == nullptr) {
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    int out = 0;
    for (size_t first = 0; first < n; first += S3_DELETE_BATCH) {
        const size_t count = n - first < S3_DELETE_BATCH ? n - first : S3_DELETE_BATCH;
        const long len = s3_xml_delete_body(keys + first, count, body, cap);
        if (len < 0) {
            snprintf(why, why_cap, "S3 delete: a key XML cannot carry");
            out = -1;
            break;
        }
        s3_answer a;
        const int rc =
            s3_request(t, secret, "POST", "", "delete=", reinterpret_cast<const uint8_t *>(body),
                       static_cast<size_t>(len), 1, &a, why, why_cap);
        if (rc != 0) {
            out = rc;
            break;
        }
        int deleted = 0, failed = 0;
        if (!success(&a) || a.body == nullptr) {
            http_failure("S3 delete", &a, why, why_cap);
            out = -1;
        } else if (s3_xml_delete_result(a.body, a.body + a.len, &deleted,
                                        *nerrors < errors_cap ? errors + *nerrors : errors,
                                        *nerrors < errors_cap ? errors_cap - *nerrors : 0, &failed,
                                        why, why_cap) < 0) {
            out = -1;
        }
        s3_answer_free(&a);
        if (out != 0) break;
        *nerrors += failed;
        *done += count;
    }
    free(body);
    return out;
}

const char *s3_key_in_target(const s3_target *t, const char *url) {
    char base[S3_ENDPOINT_CAP + S3_BUCKET_CAP + 8];
    s3_credential_name(t, base, sizeof base);
    const size_t n = strlen(base);
    // The host without case, the bucket (lower case by its rules) exactly.
    const char *slash = strchr(base + 5, '/');
    const size_t host_len = slash != nullptr ? static_cast<size_t>(slash - base) : n;
    if (strncasecmp(url, base, host_len) != 0 ||
        strncmp(url + host_len, base + host_len, n - host_len) != 0 || url[n] != '/')
        return nullptr;
    const char *key = url + n + 1;
    const size_t plen = strlen(t->prefix);
    if (plen > 0 && (strncmp(key, t->prefix, plen) != 0 || key[plen] != '/')) return nullptr;
    return key[plen > 0 ? plen + 1 : 0] != '\0' ? key : nullptr;
}
