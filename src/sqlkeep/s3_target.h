// The s3 target of a backup document: an S3-compatible bucket the server
// writes into itself (BACKUP ... TO URL = 's3://...'). The members as the
// parser stores them, the rules between them, the object names, the stripes
// and MAXTRANSFERSIZE for a database's size, and the credential statement.
// Pure functions: no I/O (the worker reads secret_key_file).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t S3_ENDPOINT_CAP = 256;
constexpr size_t S3_BUCKET_CAP = 64;   // S3 bucket names: 3 to 63 characters
constexpr size_t S3_PREFIX_CAP = 256;
constexpr size_t S3_KEY_CAP = 256;
constexpr size_t S3_FILE_CAP = 1024;
constexpr size_t S3_REGION_CAP = 64;
// A server takes URLs of at most 259 characters.
constexpr size_t S3_URL_MAX = 259;
// S3 multipart uploads: at most 10 000 parts, each MAXTRANSFERSIZE of 5 to 20 MiB.
constexpr int64_t S3_MAX_PARTS = 10000;
constexpr int32_t S3_MIN_TRANSFER = 5242880;
constexpr int32_t S3_DEFAULT_TRANSFER = 10485760;
constexpr int32_t S3_MAX_TRANSFER = 20971520;

struct s3_target {
    int32_t given;  // 1: the document had an s3 object
    char endpoint[S3_ENDPOINT_CAP];  // https://HOST[:PORT]
    char bucket[S3_BUCKET_CAP];
    char prefix[S3_PREFIX_CAP];
    char access_key[S3_KEY_CAP];
    char secret_key[S3_KEY_CAP];  // a secret: wiped with the password
    char secret_key_file[S3_FILE_CAP];
    char region[S3_REGION_CAP];
    char ca_file[S3_FILE_CAP];
    // The first member that was refused while parsing ("invalid s3 bucket"), or empty.
    char refused[128];
};

// Stores the member key = value (value: the unescaped text; is_string 0
// for a number, true, false) of the s3 object. 0, or -1 with *why set
// ("unknown s3 member", "invalid s3 KEY", "s3 KEY too long") for a member
// it refuses; cut is 1 when the value did not fit the parser's buffer.
int s3_take_member(s3_target *t, const char *key, const char *value, int is_string, int cut, const char **why);

// The rules once the document is read, for a given s3 object: endpoint,
// bucket, access_key required, exactly one of secret_key and
// secret_key_file, the endpoint https://HOST[:PORT] without a path, a
// bucket of S3's names, a prefix of safe characters; and against the rest
// of the document (out_path and credential exclude it; encrypt must be
// mandatory or strict, as the secret travels in a batch). The refusal and
// its code (codes.h) in *code, or null.
struct backup_config;
const char *s3_refusal(const backup_config *cfg, int32_t *code);

// Stripes and MAXTRANSFERSIZE for a database of data_bytes, with a tenth of
// room: the default 10 MiB parts while one URL holds it, else parts up to
// 20 MiB, then more URLs (at most max_stripes). 0, or -1 when even
// max_stripes URLs of 20 MiB parts cannot hold it.
int s3_layout(int64_t data_bytes, int32_t max_stripes, int32_t *stripes, int32_t *max_transfer);

// The URLs of the backup's stripes, each terminated, one after the other,
// into paths (capacity cap): s3://HOST[:PORT]/BUCKET/[PREFIX/]SERVER/
// DATABASE/TYPE/DATABASE_TYPE_STAMP[_NofM].bak, TYPE FULL, DIFF or LOG,
// STAMP yyyymmdd_hhmmss (UTC). Characters of the server's and database's
// names outside [A-Za-z0-9._-] become '_'. 0, or -1 when a URL passes 259
// characters or paths is too small.
int s3_urls(const s3_target *t, const char *server, const char *database, int32_t backup_type,
            const char *utc_stamp, int32_t stripes, char *paths, size_t cap);

// The object key of a database's folder, as s3_urls names it:
// [PREFIX/]SERVER/DATABASE/ (the names' characters mapped the same way).
// 0, or -1 when it does not fit cap.
int s3_database_folder(const s3_target *t, const char *server, const char *database, char *out, size_t cap);

// The URL of the bucket's object key: s3://HOST[:PORT]/BUCKET/KEY. 0, or -1
// when it passes 259 characters or cap.
int s3_object_url(const s3_target *t, const char *key, char *out, size_t cap);

// The credential's name: s3://HOST[:PORT]/BUCKET.
void s3_credential_name(const s3_target *t, char *out, size_t cap);

// CREATE CREDENTIAL (exists 0) or ALTER CREDENTIAL (exists 1) [name] WITH
// IDENTITY = 'S3 Access Key', SECRET = N'ACCESS:SECRET', every text through
// escape_bracket and escape_quote. 0, or -1 when out was too small.
int s3_credential_sql(const s3_target *t, const char *secret, int exists, char *out, size_t cap);
