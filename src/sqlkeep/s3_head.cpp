// The library's own look at the objects of an S3 backup: a HEAD per object
// through libcurl, whose AWS Signature Version 4 signs it. libcurl is loaded
// with dlopen on the first S3 backup, so a host that never backs up into S3
// neither loads it nor needs it installed. Only this file talks HTTP.
#include "sqlkeep/s3_head.h"

#include <curl/curl.h>
#include <strings.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlkeep/escape.h"

namespace {

// The few libcurl calls the check needs, resolved once.
struct curl_api {
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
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
    g_curl.easy_setopt = reinterpret_cast<CURLcode (*)(CURL *, CURLoption, ...)>(sym("curl_easy_setopt"));
    g_curl.easy_perform = reinterpret_cast<CURLcode (*)(CURL *)>(sym("curl_easy_perform"));
    g_curl.easy_getinfo = reinterpret_cast<CURLcode (*)(CURL *, CURLINFO, ...)>(sym("curl_easy_getinfo"));
    g_curl.easy_cleanup = reinterpret_cast<void (*)(CURL *)>(sym("curl_easy_cleanup"));
    g_curl.slist_append = reinterpret_cast<curl_slist *(*)(curl_slist *, const char *)>(sym("curl_slist_append"));
    g_curl.slist_free_all = reinterpret_cast<void (*)(curl_slist *)>(sym("curl_slist_free_all"));
    g_curl.ok = g_curl.global_init && g_curl.easy_init && g_curl.easy_setopt && g_curl.easy_perform &&
                g_curl.easy_getinfo && g_curl.easy_cleanup && g_curl.slist_append && g_curl.slist_free_all &&
                g_curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // The handle stays open: libcurl keeps process-wide state.
}

struct head_answer {
    char etag[128];
};

size_t on_header(char *p, size_t size, size_t n, void *ud) {
    auto *a = static_cast<head_answer *>(ud);
    const size_t len = size * n;
    if (len > 5 && strncasecmp(p, "etag:", 5) == 0) {
        size_t i = 5, end = len;
        while (i < end && (p[i] == ' ' || p[i] == '\t' || p[i] == '"')) i++;
        while (end > i && (p[end - 1] == '\r' || p[end - 1] == '\n' || p[end - 1] == ' ' || p[end - 1] == '"')) end--;
        snprintf(a->etag, sizeof a->etag, "%.*s", static_cast<int>(end - i), p + i);
    }
    return len;
}

// HEAD of one s3:// URL: 0 with its size and ETag, else -1 with why.
int head_object(const s3_target *t, const char *secret, const char *url, int64_t *bytes, head_answer *a,
                char *why, size_t why_cap) {
    char https[1024], sigv4[96], err[CURL_ERROR_SIZE] = "";
    snprintf(https, sizeof https, "https://%s", url + 5);
    snprintf(sigv4, sizeof sigv4, "aws:amz:%s:s3", t->region[0] ? t->region : "us-east-1");
    CURL *h = g_curl.easy_init();
    if (h == nullptr) {
        snprintf(why, why_cap, "S3 object check: libcurl could not start");
        return -1;
    }
    curl_slist *headers = g_curl.slist_append(
        nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    g_curl.easy_setopt(h, CURLOPT_URL, https);
    g_curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    g_curl.easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4);
    g_curl.easy_setopt(h, CURLOPT_USERNAME, t->access_key);
    g_curl.easy_setopt(h, CURLOPT_PASSWORD, secret);
    if (t->ca_file[0] != '\0') g_curl.easy_setopt(h, CURLOPT_CAINFO, t->ca_file);
    g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    g_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    g_curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    g_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    g_curl.easy_setopt(h, CURLOPT_HEADERDATA, a);
    g_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    const CURLcode rc = g_curl.easy_perform(h);
    long status = 0;
    curl_off_t length = -1;
    g_curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    g_curl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    g_curl.easy_cleanup(h);
    g_curl.slist_free_all(headers);
    if (rc != CURLE_OK) {
        snprintf(why, why_cap, "S3 object check of %s failed: %s", url, err[0] ? err : "transfer failed");
        return -1;
    }
    if (status != 200) {
        snprintf(why, why_cap, "S3 object %s not found after the backup (HTTP %ld)", url, status);
        return -1;
    }
    *bytes = length;
    return 0;
}

}  // namespace

int s3_check_objects(const s3_target *t, const char *secret, const char *paths, int32_t stripes,
                     int64_t reported_bytes, char *members, size_t cap, char *why, size_t why_cap) {
    members[0] = '\0';
    why[0] = '\0';
    pthread_once(&g_curl_once, load_curl);
    if (!g_curl.ok) {
        snprintf(members, cap, ",\"objects_checked\":false");
        return 1;
    }
    size_t len = static_cast<size_t>(snprintf(members, cap, ",\"objects\":["));
    int64_t total = 0;
    const char *p = paths;
    for (int32_t k = 0; k < stripes; k++, p += strlen(p) + 1) {
        int64_t bytes = 0;
        head_answer a{};
        if (head_object(t, secret, p, &bytes, &a, why, why_cap) < 0) {
            members[0] = '\0';
            return -1;
        }
        total += bytes;
        char url[6 * 260], etag[6 * sizeof a.etag];
        json_escape(p, url, sizeof url);
        json_escape(a.etag, etag, sizeof etag);
        int n = snprintf(members + len, cap - len, "%s{\"url\":\"%s\",\"bytes\":%lld,\"etag\":\"%s\"}", k ? "," : "",
                         url, static_cast<long long>(bytes), etag);
        if (n < 0 || len + static_cast<size_t>(n) + 2 >= cap) {
            members[0] = '\0';
            snprintf(why, why_cap, "S3 object check: too many objects for the answer");
            return -1;
        }
        len += static_cast<size_t>(n);
    }
    snprintf(members + len, cap - len, "]");
    // A backup writes at least the bytes it reports (its media headers besides).
    if (reported_bytes > 0 && total < reported_bytes) {
        snprintf(why, why_cap, "S3 objects hold %lld bytes, less than the %lld the server reported",
                 static_cast<long long>(total), static_cast<long long>(reported_bytes));
        members[0] = '\0';
        return -1;
    }
    return 0;
}
