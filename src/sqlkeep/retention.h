// Retention: after a verified backup, which of the database's older backup
// files may go, and deleting them through the server. Choosing is a pure
// function of msdb's backup sets (retention_choose); the worker's part asks
// the server and sends one xp_delete_file per file.
#pragma once

#include <cstddef>

#include "sqlkeep/restore_plan.h"

struct backup_session;
struct tds_conn;

constexpr int RETENTION_MAX_FILES = 128;  // files one cleanup deletes at most
// Objects one cleanup of an S3 target deletes at most: ten DeleteObjects
// requests, and an answer that lists each one (about 2 MB). Past it the
// oldest go and a warning says that more remain.
constexpr int RETENTION_MAX_OBJECTS = 10000;

struct retention_file {
    const char *path;                // in the catalogue's pool
    char finished_at[TIME_CAP];      // the newest set the file holds
};

// The files of sets of `kind` ('D', 'I' or 'L') that finished before
// cutoff (a time_normalize text) and lie in one of the folders (a path up
// to and with its last separator; letters compared without case), where
// every set the file holds is such a set and none of them is one the
// newest restorable chain needs (plan_restore to the latest point; and
// whatever finished since that chain's full: its differentials and every
// log after it, the ones a differential covers too). URLs are never
// chosen. 0 with up to cap files in out (*n of them, oldest first); -1 with
// why ("no restorable chain: ...") when no chain can be made, so that
// nothing it might need is chosen.
int retention_choose(const backup_catalog *c, char kind, const char *cutoff, const char *const *folders,
                     int nfolders, retention_file *out, int cap, int *n, char *why, size_t why_cap);

// The same choice among the objects of an S3 target: the URLs of t's
// bucket at t's endpoint below t's prefix (s3_key_in_target; keys compared
// exactly), in place of files in folders.
struct s3_target;
int retention_choose_s3(const backup_catalog *c, char kind, const char *cutoff, const s3_target *t,
                        retention_file *out, int cap, int *n, char *why, size_t why_cap);

// The folder of a path: up to and with its last '/' or '\'; empty when it
// has none.
void retention_folder(const char *path, char *out, size_t cap);

// The cleanup after s's backup, verified on conn: reads the server's time
// and msdb's history of the database, deletes the chosen files (or lists
// them for a cleanup dry run) and writes the result's members into
// s->cleanup. With an s3 target the chosen objects that still exist are
// deleted through the bucket (s3_secret signs the requests) instead.
// Never fails the backup: each problem is a warning there.
void run_retention(backup_session *s, tds_conn *conn, const char *s3_secret);
