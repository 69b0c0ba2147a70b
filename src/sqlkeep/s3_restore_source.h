// A restore plan from a bucket's own listing: which of the objects under a
// database's folder ([PREFIX/]SERVER/DATABASE/, the names s3_urls writes)
// the restore reads the headers of. Pure functions over the object keys:
// no I/O. The worker lists the folder, reads the picked objects' headers
// (RESTORE LABELONLY and HEADERONLY FROM URL) and plans from them.
#pragma once

#include <cstddef>
#include <cstdint>

// Backups (their stripes counted once) whose headers one plan reads at most.
constexpr size_t S3_PLAN_MAX_BACKUPS = 600;

constexpr size_t S3_STAMP_CAP = 16;  // yyyymmdd_hhmmss

// One object's name: TYPE/NAME_TYPE_yyyymmdd_hhmmss[_KofN].bak below the
// folder, TYPE FULL, DIFF or LOG.
struct s3_backup_name {
    char kind;  // 'D' full, 'I' differential, 'L' log
    char stamp[S3_STAMP_CAP];
    int32_t stripe, stripes;  // 1 of 1 without _KofN
};

// Reads key, which must begin with folder: 0 with *out, -1 for a key of
// any other shape (another folder, another file).
int s3_parse_backup_key(const char *folder, const char *key, s3_backup_name *out);

// The keys (n of them, under folder) whose headers a plan reaching `depth`
// full backups back reads: every object of the depth-th newest full backup
// and of every backup started at or after it, with the newest log backup
// started before it (a log backup may run beside a full one). Their
// indices, newest backup first and each backup's stripes in order, into
// picked (room for n); *older is 1 when an older full backup exists (a
// deeper plan can be tried). Keys of other shapes are left out. 0, or -1
// with why: no full backup at that depth ("no full backup under FOLDER"),
// more than max_backups backups to read, out of memory.
int s3_pick_keys(const char *folder, const char *const *keys, size_t n, int depth,
                 size_t max_backups, size_t *picked, size_t *npicked, int *older, char *why,
                 size_t why_cap);
