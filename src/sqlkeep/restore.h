// Restore and drill sessions: their configuration keys (read beside the
// backup keys from the same document), what a running restore keeps in its
// slot, and the pure pieces of the worker (row readers, statements, the
// answer) that tests reach without a server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sqlkeep/config.h"
#include "sqlkeep/restore_keys.h"
#include "sqlkeep/restore_plan.h"
#include "tds_client.h"

constexpr int32_t OP_BACKUP = 0;
constexpr int32_t OP_RESTORE = 1;
constexpr int32_t OP_DRILL = 2;

constexpr int32_t FINISH_RECOVERY = 0;
constexpr int32_t FINISH_NORECOVERY = 1;
constexpr int32_t FINISH_STANDBY = 2;

constexpr int RESTORE_MAX_MOVES = 32;
constexpr int RESTORE_MAX_FROM = 64;
// A plan of more steps does not fit a result answer; it is refused.
constexpr size_t RESTORE_MAX_STEPS = 512;
constexpr int CHECKDB_KEPT = 16;  // CHECKDB messages an answer carries

struct restore_move {
    char logical[SYSNAME_CAP];
    char path[PATH_CAP];
};

// The restore keys of a configuration document.
struct restore_config {
    int32_t operation;  // OP_*
    char source_database[SYSNAME_CAP];  // empty: the database key
    int32_t from_history;  // 1: plan from msdb; 0: from the files in `from`, or the bucket
    int32_t from_bucket;   // 1: plan from the s3 bucket's listing (`"from":"bucket"`)
    char source_server[SYSNAME_CAP];  // the bucket's server folder; empty: this server's @@SERVERNAME
    int32_t nfrom;
    char from[PATHS_CAP];  // each file terminated, in order
    int32_t url;           // the files are URLs
    plan_stop stop;
    int32_t nmoves;
    restore_move moves[RESTORE_MAX_MOVES];
    char data_folder[PATH_CAP];
    char log_folder[PATH_CAP];
    int32_t replace;
    int32_t finish;  // FINISH_*
    char standby_file[PATH_CAP];
    int32_t plan_only;
    int32_t single_user;
    char scratch_database[SYSNAME_CAP];  // drill: empty: {database}_drill_{UTC time}
    int32_t position;                    // drill: the set in out_path, 0: the newest chain from history
    char refused[REFUSAL_CAP];           // why the restore keys are refused, empty when they are not
};

// Reads the restore keys of an accepted document (parse_config took it):
// 0, with rc->refused set for a key of the wrong kind or value ("invalid
// operation", "invalid from", "invalid stop_at", "invalid stop_at_lsn",
// "invalid move", "invalid finish", "standby_file required with finish
// standby", ...); -1 when the text is not a JSON object.
int parse_restore_config(const char *text, restore_config *rc);

// What a restore or drill start refuses beyond the keys themselves (null
// when nothing): "user and database required", "database too long", "stop_at
// and stop_at_lsn exclude each other", "position needs out_path", and with
// the s3 target ("from \"bucket\" needs s3", "source_server needs s3",
// "from URLs must be objects of the s3 bucket below its prefix").
const char *restore_refusal(const backup_config *cfg, const restore_config *rc);

// One file of the database a plan restores, and where it goes.
struct restore_file {
    char logical[SYSNAME_CAP];
    char type;  // 'D' or 'L' (FILELISTONLY's other kinds count as data)
    char physical[PATH_CAP];  // in the backup
    char path[PATH_CAP];      // the restore's target: moved, or the physical name
};

constexpr int RESTORE_MAX_FILES = 64;

// What a restore session keeps beside the backup fields of its slot.
// Written by the worker; the answer text is read by sqlkeep_result after the
// final state (acquire), the step words by polls (relaxed single words).
struct restore_state {
    std::atomic<int32_t> step;   // 1-based step being run, 0 before the first
    std::atomic<int32_t> steps;  // steps of the plan, 0 until it is made
    char *answer;                // the result answer (malloc'd), null until the worker wrote it
    // Worker thread only: what the messages of the current statement told.
    int32_t short_of_stop;       // 4322 or 4329: the database stays RESTORING
    int32_t checkdb_errors;      // errors CHECKDB reported (its 8989 counts, else its messages)
    int32_t checkdb_seen;        // CHECKDB's error messages, kept or not
    struct {
        int32_t number;
        char text[512];
    } checkdb[CHECKDB_KEPT];
};

// Reads HEADERONLY's rows (columns found by name) of one file whose
// LABELONLY gave `family`: each row of source_database (any when empty) of
// a kind the plan knows (database, log, differential) is added to the
// catalogue with the file. 0, -1 ("out of memory" or a malformed row: why).
int add_header_rows(backup_catalog *c, const tds_meta *meta, const tds_row *rows, int n, const char *path,
                    int family, const char *source_database, char *why, size_t why_cap);

// Reads the history query's rows (build_restore_history_sql's columns).
// 0, -1 with why.
int add_history_rows(backup_catalog *c, const tds_row *rows, int ncols, int n, char *why, size_t why_cap);

// The history query for source's sets with their devices, oldest first.
void build_restore_history_sql(const char *source, char *out, size_t cap);

// Where each file of FILELISTONLY's rows goes: the move key that names it,
// else data_folder or log_folder under the database's name ({db}.mdf,
// {db}_2.ndf, {db}_log.ldf, ...), else where it was. 0, or -1 with why
// ("files A and B would both be restored to PATH", "too many files").
int place_files(const tds_meta *meta, const tds_row *rows, int n, const char *database, const restore_config *rc,
                const char *data_folder, const char *log_folder, restore_file *files, int *nfiles, char *why,
                size_t why_cap);

// The statement of plan step i (of nsteps): RESTORE DATABASE or LOG of
// database FROM its files WITH FILE, MOVE (data steps), REPLACE (first
// step, when asked), NORECOVERY before the last step and the finish on it,
// STATS = 5, CHECKSUM (when asked and the set has checksums: has_checksums),
// STOPAT or STOPATMARK on the plan's stop step, CREDENTIAL (when not empty).
// -1 when it does not fit cap.
int build_restore_step_sql(const backup_catalog *c, const restore_plan *p, size_t i, const char *database,
                           const restore_config *rc, const restore_file *files, int nfiles, int checksum,
                           const char *credential, char *out, size_t cap);
