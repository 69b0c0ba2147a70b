// The library's own look at the objects of an S3 backup: a HEAD per object
// through the library's S3 requests (s3_bucket.cpp), whose libcurl is
// loaded on the first S3 backup.
#include "sqlkeep/s3_head.h"

#include <cstdio>
#include <cstring>

#include "sqlkeep/escape.h"
#include "sqlkeep/s3_bucket.h"

namespace {

// HEAD of one s3:// URL of the target: 0 with its size and ETag, else -1 with why.
int head_object(const s3_target *t, const char *secret, const char *url, int64_t *bytes, char *etag,
                size_t etag_cap, char *why, size_t why_cap) {
    const char *key = s3_key_in_target(t, url);
    if (key == nullptr) {
        snprintf(why, why_cap, "S3 object %s is not in the target's bucket", url);
        return -1;
    }
    s3_answer a;
    char err[512];
    if (s3_request(t, secret, "HEAD", key, "", nullptr, 0, 0, &a, err, sizeof err) != 0) {
        snprintf(why, why_cap, "S3 object check of %s failed: %s", url,
                 strncmp(err, "S3 request failed: ", 19) == 0 ? err + 19 : err);
        return -1;
    }
    const long status = a.status;
    *bytes = a.content_length;
    snprintf(etag, etag_cap, "%s", a.etag);
    s3_answer_free(&a);
    if (status != 200) {
        snprintf(why, why_cap, "S3 object %s not found after the backup (HTTP %ld)", url, status);
        return -1;
    }
    return 0;
}

}  // namespace

int s3_check_objects(const s3_target *t, const char *secret, const char *paths, int32_t stripes,
                     int64_t reported_bytes, char *members, size_t cap, char *why, size_t why_cap) {
    members[0] = '\0';
    why[0] = '\0';
    if (!s3_http_available()) {
        snprintf(members, cap, ",\"objects_checked\":false");
        return 1;
    }
    size_t len = static_cast<size_t>(snprintf(members, cap, ",\"objects\":["));
    int64_t total = 0;
    const char *p = paths;
    for (int32_t k = 0; k < stripes; k++, p += strlen(p) + 1) {
        int64_t bytes = 0;
        char etag_text[128] = "";
        if (head_object(t, secret, p, &bytes, etag_text, sizeof etag_text, why, why_cap) < 0) {
            members[0] = '\0';
            return -1;
        }
        total += bytes;
        char url[6 * 260], etag[6 * sizeof etag_text];
        json_escape(p, url, sizeof url);
        json_escape(etag_text, etag, sizeof etag);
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
