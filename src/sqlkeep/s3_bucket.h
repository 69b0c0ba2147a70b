// The library's own view of an S3 bucket: signed requests through libcurl
// (AWS Signature Version 4 by libcurl itself), loaded with dlopen on first
// use so that a host that never uses S3 neither loads nor needs it. Listing
// objects and unfinished multipart uploads, aborting an upload, deleting
// objects in batches. The XML is read by s3_xml.h's pure functions.
//
// Every call returns 0 on success, 1 when libcurl (libcurl.so.4) cannot be
// loaded (nothing was sent), and -1 with why set otherwise: a transfer
// failure ("S3 request failed: SSL certificate problem: ..."), or the
// gateway's answer ("S3 listing of PREFIX: HTTP 403 AccessDenied: ...").
// why never holds the secret. Calls on one target may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/s3_target.h"
#include "sqlkeep/s3_xml.h"

// A listing stops with a failure beyond this many objects (or uploads):
// every page of it is read, and this bounds the pages and the memory.
constexpr size_t S3_LIST_MAX = 250000;
// DeleteObjects takes at most this many keys per request.
constexpr size_t S3_DELETE_BATCH = 1000;

// Whether libcurl could be loaded (it is, on the first call).
bool s3_http_available();

// One signed request's answer. body is malloc'd (terminated; null when
// empty), cut at 16 MiB; free it with s3_answer_free.
struct s3_answer {
    long status;
    char *body;
    size_t len, cap;
    int64_t content_length;  // -1 when the answer gave none
    char etag[128];          // the ETag header, without quotes
};
void s3_answer_free(s3_answer *a);

// One request to key (unencoded: it is percent-encoded here, '/' kept) in
// t's bucket at t's endpoint, path style, over https with t's ca_file and
// region: method "GET", "HEAD", "PUT", "POST" or "DELETE"; query already
// encoded and its parameters sorted by name (the signature's canonical
// query is the text as given); body of len bytes, whose SHA-256 goes into
// x-amz-content-sha256 and, when content_md5 is 1, its MD5 into Content-MD5.
// 0 with a (any HTTP status), 1 without libcurl, -1 with why on a transfer
// failure (a freed and empty).
int s3_request(const s3_target *t, const char *secret, const char *method, const char *key,
               const char *query, const uint8_t *body, size_t len, int content_md5, s3_answer *a,
               char *why, size_t why_cap);

// Every object whose key begins with prefix (empty: the whole bucket), in
// the gateway's order (by key), through ListObjectsV2 and its continuation
// tokens, each page read. out gets key, size, ETag (no quotes) and
// LastModified (as the gateway wrote it, 2027-01-02T03:04:05.678Z); free it
// with s3_object_list_free, also after a failure. Fails past S3_LIST_MAX
// objects ("S3 listing of PREFIX: more than 250000 objects").
int s3_list_objects(const s3_target *t, const char *secret, const char *prefix, s3_object_list *out,
                    char *why, size_t why_cap);

// Every unfinished multipart upload whose key begins with prefix, through
// ListMultipartUploads and its markers. Free out with s3_upload_list_free.
int s3_list_uploads(const s3_target *t, const char *secret, const char *prefix, s3_upload_list *out,
                    char *why, size_t why_cap);

// AbortMultipartUpload of key's upload upload_id: 0 also when the upload
// is already gone (404 NoSuchUpload).
int s3_abort_upload(const s3_target *t, const char *secret, const char *key, const char *upload_id,
                    char *why, size_t why_cap);

// Deletes the n keys through DeleteObjects, S3_DELETE_BATCH per request,
// each with its Content-MD5, in quiet mode. 0 when every request was
// answered: the keys the gateway did not delete are in errors (up to
// errors_cap; *nerrors counts all); a key that did not exist counts as
// deleted, as S3 answers it. -1 when a request failed: the keys of that
// batch and the ones after it are not known to be deleted (*done counts the
// keys of the batches answered before it).
int s3_delete_objects(const s3_target *t, const char *secret, const char *const *keys, size_t n,
                      s3_key_error *errors, int errors_cap, int *nerrors, size_t *done, char *why,
                      size_t why_cap);

// The key of url when it names an object of t's bucket at t's endpoint
// (s3://HOST[:PORT]/BUCKET/KEY, host compared without case) below t's
// prefix (PREFIX/...); else null. A pointer into url.
const char *s3_key_in_target(const s3_target *t, const char *url);
