// The library's look at an S3 backup's objects after the server wrote them:
// a signed HEAD per object through libcurl, loaded at run time (s3_head.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/s3_target.h"

// Room for the answer's objects member: 64 URLs of 259 characters escaped,
// their sizes and ETags.
constexpr size_t S3_OBJECTS_CAP = 28672;

// HEADs every URL of paths (stripes of them, each terminated) with the
// target's keys: 0 with members = ,"objects":[{"url":...,"bytes":n,"etag":...}]
// when every object exists and together they hold at least reported_bytes
// (0: not known); 1 with members = ,"objects_checked":false when libcurl
// (libcurl.so.4) cannot be loaded; -1 with why ("S3 object URL not found
// after the backup (HTTP 404)", "S3 objects hold N bytes, less than the M
// the server reported", a transfer failure) and members empty.
int s3_check_objects(const s3_target *t, const char *secret, const char *paths, int32_t stripes,
                     int64_t reported_bytes, char *members, size_t cap, char *why, size_t why_cap);

// Whether the object url names exists (a signed HEAD): 1 yes (HTTP 200),
// 0 no (404), -1 when the gateway's answer says neither or libcurl is
// missing.
int s3_object_exists(const s3_target *t, const char *secret, const char *url);

// After an S3 backup that failed or was cancelled, whose server may have
// left its multipart uploads behind: lists the unfinished uploads under
// the stripes' common key prefix and aborts those of the stripes' keys
// (paths: stripes URLs, each terminated), listing again until none is left
// (at most three rounds: a server may begin an upload late). members =
// ,"aborted_uploads":[{"url":...,"upload_id":...}] (empty when none was
// left), with ,"abort_warnings":["..."] for a listing or an abort that
// failed; ,"uploads_checked":false when libcurl cannot be loaded.
void s3_abort_unfinished(const s3_target *t, const char *secret, const char *paths, int32_t stripes, char *members,
                         size_t cap);
