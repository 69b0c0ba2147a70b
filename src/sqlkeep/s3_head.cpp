// The library's own look at the objects of an S3 backup: a HEAD per object
// through the library's S3 requests (s3_bucket.cpp), whose libcurl is
// loaded on the first S3 backup.
#include "sqlkeep/s3_head.h"

#include <cstdio>
#include <cstring>

#include "sqlkeep/escape.h"
#include "sqlkeep/s3_bucket.h"

namespace {

constexpr int32_t MAX_S3_STRIPES = 64;  // a server writes at most 64 URLs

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

int s3_object_exists(const s3_target *t, const char *secret, const char *url) {
    const char *key = s3_key_in_target(t, url);
    s3_answer a;
    char why[512];
    if (key == nullptr || s3_request(t, secret, "HEAD", key, "", nullptr, 0, 0, &a, why, sizeof why) != 0) return -1;
    const long status = a.status;
    s3_answer_free(&a);
    return status == 200 ? 1 : status == 404 ? 0 : -1;
}

void s3_abort_unfinished(const s3_target *t, const char *secret, const char *paths, int32_t stripes, char *members,
                         size_t cap) {
    members[0] = '\0';
    if (!s3_http_available()) {
        snprintf(members, cap, ",\"uploads_checked\":false");
        return;
    }
    // The stripes' keys and the longest prefix they share.
    const char *keys[MAX_S3_STRIPES];
    const char *urls[MAX_S3_STRIPES];
    int32_t n = 0;
    size_t common = 0;
    const char *p = paths;
    for (int32_t k = 0; k < stripes && n < MAX_S3_STRIPES; k++, p += strlen(p) + 1) {
        const char *key = s3_key_in_target(t, p);
        if (key == nullptr) continue;
        if (n == 0) {
            common = strlen(key);
        } else {
            size_t i = 0;
            while (i < common && key[i] == keys[0][i]) i++;
            common = i;
        }
        urls[n] = p;
        keys[n++] = key;
    }
    if (n == 0) return;
    char prefix[S3_OBJECT_KEY_MAX + 1];
    snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(common), keys[0]);
    // Both lists together fit the member's room, so neither is ever cut mid-text.
    char warned[4096] = "", aborted[S3_OBJECTS_CAP - sizeof warned - 64] = "";
    size_t alen = 0, wlen = 0;
    auto warn = [&](const char *text) {
        char esc[1200];
        json_escape(text, esc, sizeof esc);
        int k = snprintf(warned + wlen, sizeof warned - wlen, "%s\"%s\"", wlen ? "," : "", esc);
        if (k > 0 && static_cast<size_t>(k) < sizeof warned - wlen) wlen += static_cast<size_t>(k);
    };
    for (int round = 0; round < 3; round++) {
        s3_upload_list ups{};
        char why[1024];
        if (s3_list_uploads(t, secret, prefix, &ups, why, sizeof why) != 0) {
            warn(why);
            s3_upload_list_free(&ups);
            break;
        }
        int found = 0;
        for (size_t i = 0; i < ups.n; i++) {
            int32_t k = 0;
            while (k < n && strcmp(keys[k], ups.items[i].key) != 0) k++;
            if (k == n) continue;  // another backup's upload under the same prefix
            found++;
            if (s3_abort_upload(t, secret, ups.items[i].key, ups.items[i].upload_id, why, sizeof why) != 0) {
                warn(why);
                continue;
            }
            char url[6 * 260], id[6 * S3_UPLOAD_ID_CAP];
            json_escape(urls[k], url, sizeof url);
            json_escape(ups.items[i].upload_id, id, sizeof id);
            int w = snprintf(aborted + alen, sizeof aborted - alen, "%s{\"url\":\"%s\",\"upload_id\":\"%s\"}",
                             alen ? "," : "", url, id);
            if (w > 0 && static_cast<size_t>(w) < sizeof aborted - alen) alen += static_cast<size_t>(w);
        }
        s3_upload_list_free(&ups);
        if (found == 0) break;
    }
    int w = snprintf(members, cap, ",\"aborted_uploads\":[%s]", aborted);
    if (wlen > 0 && w > 0 && static_cast<size_t>(w) < cap)
        snprintf(members + w, cap - static_cast<size_t>(w), ",\"abort_warnings\":[%s]", warned);
}
