// The XML of S3's answers the library reads (ListObjectsV2, ListMultipartUploads,
// DeleteObjects, an <Error>) and the one body it sends (DeleteObjects). Pure
// functions over byte ranges [p, end): no I/O, never a read at or past end.
// Element text is unescaped (&amp; &lt; &gt; &quot; &apos; &#N; &#xN;).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t S3_OBJECT_KEY_MAX = 1024;  // S3 keys: at most 1024 bytes of UTF-8
constexpr size_t S3_ETAG_CAP = 72;          // an MD5 in hex, a multipart suffix "-10000"
constexpr size_t S3_TIME_CAP = 32;          // 2027-01-02T03:04:05.678Z
constexpr size_t S3_UPLOAD_ID_CAP = 256;
constexpr size_t S3_TOKEN_CAP = 1100;  // continuation tokens and key markers

// One object of a listing. key is malloc'd (freed with its list); etag is
// without its quotes.
struct s3_object {
    char *key;
    int64_t size;
    char etag[S3_ETAG_CAP];
    char last_modified[S3_TIME_CAP];
};

struct s3_object_list {
    s3_object *items;
    size_t n, cap;
};
void s3_object_list_free(s3_object_list *l);

// One unfinished multipart upload of a listing; key is malloc'd.
struct s3_upload {
    char *key;
    char upload_id[S3_UPLOAD_ID_CAP];
};

struct s3_upload_list {
    s3_upload *items;
    size_t n, cap;
};
void s3_upload_list_free(s3_upload_list *l);

// One page of a ListObjectsV2 answer (<ListBucketResult>): appends every
// <Contents> to out, sets *truncated from <IsTruncated> and token to
// <NextContinuationToken> (empty when none). 0, or -1 with why ("S3 listing:
// not a ListBucketResult", "S3 listing: malformed Contents", "out of
// memory"); out keeps what was appended before a failure.
int s3_xml_list_page(const char *p, const char *end, s3_object_list *out, int *truncated,
                     char *token, size_t token_cap, char *why, size_t why_cap);

// One page of a ListMultipartUploads answer (<ListMultipartUploadsResult>):
// appends every <Upload> (Key, UploadId), sets *truncated and the next
// page's key and upload-id markers (empty when none). 0, or -1 with why as
// for s3_xml_list_page ("S3 upload listing: ...").
int s3_xml_uploads_page(const char *p, const char *end, s3_upload_list *out, int *truncated,
                        char *key_marker, size_t key_marker_cap, char *id_marker,
                        size_t id_marker_cap, char *why, size_t why_cap);

// A key DeleteObjects did not delete, with the gateway's code and text.
struct s3_key_error {
    char key[S3_OBJECT_KEY_MAX + 1];
    char code[64];
    char message[256];
};

// A DeleteObjects answer (<DeleteResult>): *deleted counts its <Deleted>
// elements; each <Error> goes into errors (up to errors_cap of them; *nerrors
// counts all). 0, or -1 with why ("S3 delete: not a DeleteResult").
int s3_xml_delete_result(const char *p, const char *end, int *deleted, s3_key_error *errors,
                         int errors_cap, int *nerrors, char *why, size_t why_cap);

// The Code and Message of an <Error> answer: 0, or -1 when the body holds no
// <Error> (code and message empty then).
int s3_xml_error(const char *p, const char *end, char *code, size_t code_cap, char *message,
                 size_t message_cap);

// The DeleteObjects body for n keys in quiet mode (only failures answered):
// <Delete><Quiet>true</Quiet><Object><Key>K</Key></Object>...</Delete>, keys
// escaped. Bytes written (terminated), or -1 when out is too small or a key
// holds a control character XML cannot carry (other than tab, LF, CR).
long s3_xml_delete_body(const char *const *keys, size_t n, char *out, size_t cap);
