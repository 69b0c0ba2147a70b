// The bucket's region in the server's own statements. A server signs its S3
// requests for us-east-1 unless the statement names another region: WITH
// BACKUP_OPTIONS = '{"s3": {"region":"R"}}' on a backup, RESTORE_OPTIONS on
// a restore and on its HEADERONLY, FILELISTONLY, LABELONLY and VERIFYONLY.
// A bucket elsewhere refuses requests signed for the wrong region. Pure
// functions: no I/O.
#pragma once

#include <cstddef>

struct s3_target;

// The option for a target whose region is given: "BACKUP_OPTIONS = '...'"
// (restore 0) or "RESTORE_OPTIONS = '...'" (restore 1). out is empty when
// the target has no s3 object or no region. 0, or -1 (out empty) when the
// region holds a character outside a-z 0-9 - (it would stand inside a JSON
// text inside a T-SQL literal) or out (capacity cap) is too small.
int s3_region_option(const s3_target *t, int restore, char *out, size_t cap);

// Appends RESTORE_OPTIONS to the restore statement in sql (capacity cap):
// " WITH RESTORE_OPTIONS = '...'" when the statement has no WITH yet
// (has_with 0), else ", RESTORE_OPTIONS = '...'"; nothing when the target
// names no region. 0, or -1 (sql unchanged) as for s3_region_option or
// when the statement would not fit.
int s3_add_restore_option(const s3_target *t, int has_with, char *sql, size_t cap);
