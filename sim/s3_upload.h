// The simulated server's S3 writer: BACKUP ... TO URL = 's3://HOST:PORT/
// BUCKET/KEY' becomes a real multipart upload over https through libcurl,
// signed with AWS Signature Version 4 by libcurl itself. The bytes are the
// simulated backup's, made from a seed so the same backup gives the same
// object. No T-SQL here; sim.cpp turns the outcomes into server errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct curl_slist;  // libcurl's header list

namespace tsrv::s3 {

// s3://HOST:PORT/BUCKET/KEY split into its parts (path style, as a server
// addresses an S3-compatible endpoint that is named by host and port).
struct location {
    std::string host_port, bucket, key;
};
// False when url is not s3:// with a host, a bucket and a non-empty key.
bool parse_url(const std::string &url, location &out);

// What an upload met, as the server sorts it into its operating-system errors.
enum class outcome {
    ok,
    access_denied,  // 403: wrong secret, unknown access key, clock skew
    no_bucket,      // 404 NoSuchBucket
    no_object,      // 404 NoSuchKey (a read of an object that is not there)
    untrusted,      // the endpoint's certificate does not verify against the trusted CAs
    unreachable,    // no connection (refused, unresolvable, timed out)
    failed,         // any other HTTP or transfer failure
    cancelled,      // stopped because cancelled() answered true
};

struct upload_request {
    location where;
    std::string access_key, secret_key;  // never logged
    std::string region = "us-east-1";
    std::string ca_file;                 // empty: the system's trusted CAs
    int64_t bytes = 0;                   // the object's size
    int64_t part_bytes = 10485760;       // every part but the last
    uint64_t seed = 0;                   // the content's seed
    std::string head;                    // written over the content's first bytes (its media header)
};

// What every request to the endpoint shares, set on a curl easy handle h
// (a CURL *): the object's https URL with the query (already encoded, in
// sorted order, as the canonical request needs it), AWS Signature Version 4
// with the keys, trust in ca_file, the time-outs, https only. The returned
// list (x-amz-content-sha256 of the payload, which S3 wants signed, and any
// extra header lines) must stay alive until the transfer ends; the caller
// frees it with curl_slist_free_all.
curl_slist *sign_request(void *h, const upload_request &r, const std::string &query, const uint8_t *body,
                                size_t len, const std::vector<std::string> &extra_headers);
// How the server sorts a finished transfer (curl's result code, its error
// buffer, the HTTP status, the body's start): ok for a 2xx without an
// <Error> body; detail says what went wrong otherwise.
outcome outcome_of(int curl_code, const char *curl_err, long status, const std::string &body,
                   std::string &detail);

// An upload begun (CreateMultipartUpload) and its parts put; when complete()
// is not reached, the upload is left unfinished in the bucket, as a failed
// or cancelled backup of a server leaves it.
struct upload {
    upload_request req;
    std::string url;              // as the statement wrote it
    bool too_many_parts = false;  // the reported size needs more than 10 000 parts
    std::string upload_id, etag;  // etag: the completed object's
    std::string detail;           // what went wrong, for the simulator's log
    // CreateMultipartUpload. The outcome; on ok upload_id is set.
    outcome begin();
    // Every part, then CompleteMultipartUpload. cancelled() is asked before
    // each part and while a part is being sent (libcurl's progress callback,
    // several times a second); when it answers true the part's transfer is
    // abandoned at once and put_all returns cancelled: no request of this
    // upload is under way any more, and the upload stays unfinished.
    outcome put_all(const std::function<bool()> &cancelled);
};

// The deterministic content of the object at [offset, offset + len): a
// header line naming the seed at offset 0, then pseudo-random bytes. An
// upload with a head writes the head over the first bytes instead.
void fill(uint64_t seed, int64_t offset, uint8_t *out, size_t len);

}  // namespace tsrv::s3
