// Backup sessions: the slot record, the table of four slots and the worker
// that runs in a slot. Sharing rules: the words below are std::atomic; the
// worker stores the final state with release ordering after the values that
// go with it and readers load the state with acquire ordering; the texts
// `message` and `error` are copied under the slot's `lock`, and the host's
// calls read a slot under that lock, so that a free clearing the slot is
// seen whole or not at all. Which slot a start claims, and joining a slot's
// thread, are decided under one table-wide lock (sessions.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "sqlkeep/api.h"
#include "sqlkeep/config.h"
#include "sqlkeep/s3_head.h"
#include "sqlkeep/restore.h"
#include "tds_client.h"
#include "sqlkeep/statements.h"

constexpr int32_t STATE_FREE = 0;
constexpr int32_t STATE_STARTING = 1;
constexpr int32_t STATE_RUNNING = 2;
constexpr int32_t STATE_DONE = 3;
constexpr int32_t STATE_CANCELLED = 4;  // never stored; answered like 5 with "cancelled"
constexpr int32_t STATE_FAILED = 5;

// What a running session is doing, in the order the worker does it; the
// progress answer names them.
constexpr int32_t PHASE_LOGIN = 0;
constexpr int32_t PHASE_BACKUP = 1;
constexpr int32_t PHASE_HISTORY = 2;  // reading the set just written from msdb
constexpr int32_t PHASE_VERIFY = 3;
// Restores and drills (restore_worker.cpp).
constexpr int32_t PHASE_PLAN = 4;     // reading history or the media's headers, planning
constexpr int32_t PHASE_RESTORE = 5;  // the plan's steps
constexpr int32_t PHASE_CHECKDB = 6;
constexpr int32_t PHASE_DROP = 7;

constexpr int SESSION_COUNT = 4;
constexpr size_t MESSAGE_CAP = 256;
constexpr size_t SLOT_ERROR_CAP = 512;
constexpr size_t PROGRESS_JSON_CAP = 1024;
// Room for the out_path (1023 bytes) escaped without a cut, each byte at
// most six, and the fixed members: a result answer is never cut.
constexpr size_t OUT_PATH_JSON_CAP = 6144;
// A dry run's answer also carries both statements, escaped without a cut.
constexpr size_t EDITION_JSON_CAP = 6 * sizeof(server_edition::edition);
// Beside them the catalogue members: every stripe escaped, and the set.
constexpr size_t RESULT_JSON_CAP =
    OUT_PATH_JSON_CAP + EDITION_JSON_CAP + 2 * 6 * SQL_CAP + 256 + 6 * PATHS_CAP + 2048 + 2 * ROUTED_TO_CAP +
    IGNORED_KEYS_CAP + 64 + 6 * SLOT_ERROR_CAP + 32;


// The backup set a successful backup wrote, as msdb records it. Texts are
// the server's, checked before they are stored: LSNs and sizes decimal
// digits only (NUMERIC(25,0) and NUMERIC(20,0) do not fit a JSON number
// exactly), times ISO 8601 (style 126 of CONVERT).
struct backup_history {
    int32_t found;           // 1 when the row was read
    int32_t position;        // of the set in its media set
    int64_t backup_set_id;
    char type;               // 'D' full, 'I' differential, 'L' log
    char first_lsn[40];
    char last_lsn[40];
    char checkpoint_lsn[40];  // empty when the server has none (NULL)
    char database_backup_lsn[40];
    char backup_size[24];
    char compressed_backup_size[24];
    char started_at[32];
    char finished_at[32];
    int32_t has_checksums;
    int32_t is_copy_only;
    // What the row names, to hold against the backup just made; never
    // part of an answer.
    char database_name[SYSNAME_CAP];
    char device[PATH_CAP];
};

// Room for why a history row was not taken (history_disagreement), or why
// none was read.
constexpr size_t HISTORY_REASON_CAP = 256;
constexpr size_t CLEANUP_MEMBERS_CAP = 65536;  // the deleted files and warnings of a cleanup

// The client watches the slot's cancel word through a plain int32_t pointer
// with __atomic_load_n: the atomic must be exactly that word.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
static_assert(alignof(std::atomic<int32_t>) == alignof(int32_t));
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

struct backup_session {
    std::atomic<int32_t> state;   // STATE_*: final 3/5 stored release, loaded acquire
    std::atomic<int32_t> cancel;  // 1 once cancellation was asked for, 2 by sqlkeep_free
    backup_config cfg;            // written by sqlkeep_start before the thread exists
    pthread_t thread;             // guarded by the table lock
    int32_t joinable;             // guarded by the table lock: 1 until the thread is joined
    int32_t freeing;              // guarded by the table lock: 1 while a free joins the thread
    std::atomic<int32_t> percent;
    char message[MESSAGE_CAP];  // guarded by lock
    std::atomic<int64_t> pages;
    std::atomic<int64_t> start_ms;
    std::atomic<int64_t> elapsed_ms;
    std::atomic<int32_t> verified;
    std::atomic<int32_t> encryption;  // tds_encryption_used of the login
    std::atomic<int32_t> auth_scheme;  // tds_auth_scheme of the login
    char error[SLOT_ERROR_CAP];  // guarded by lock
    failure_info error_info;     // guarded by lock: kind, server number and class of error
    // Where a gateway routed the login, empty when it did not: written by the
    // worker before it stores state 2 (release), read after a final state.
    char routed_to[ROUTED_TO_CAP];
    // Wake-up descriptor (an eventfd) that a cancel makes readable, so the
    // worker's reads need no time slice; 0 when none. Opened by start,
    // signalled and closed under `lock`; the worker reads the number once.
    int32_t wake_fd;
    // Worker thread only: what the messages of the current statement told.
    int32_t backup_set;   // position of the set from 4035, 0 when none seen or when they differ
    int32_t positions_differ;  // 1: two 4035 lines named different positions
    int32_t saw_backup;   // 3014 seen
    int32_t saw_verify;   // 3262 seen
    // Progress by phase. Relaxed single words, read on their own by polls.
    std::atomic<int32_t> phase;            // PHASE_*
    std::atomic<int32_t> verify_percent;   // the verification's 3211, never backwards
    std::atomic<int64_t> phase_start_ms;   // now_ms when the phase began
    // Written by the worker before the final state, read after it (acquire).
    backup_history hist;
    char history_reason[HISTORY_REASON_CAP];  // why hist.found is 0 after a backup
    int64_t backup_ms;  // time the backup statement took
    int32_t skipped;    // 1: not the preferred replica, nothing was sent
    // The cleanup's members of the result (",\"deleted\":[...]..."), JSON
    // text; empty when no cleanup was asked. Written by the worker before
    // the final state.
    char cleanup[CLEANUP_MEMBERS_CAP];
    // The same members when they outgrow cleanup (a cleanup of many S3
    // objects lists each): malloc'd, null when they fit; cleanup is then
    // empty. Freed when the slot is cleared.
    char *cleanup_heap;
    // The S3 objects' member of the result (",\"objects\":[...]"), JSON
    // text; empty without an s3 target; after a failed or cancelled S3
    // backup the aborted uploads' members instead. Written by the worker
    // before the final state.
    char s3_objects[S3_OBJECTS_CAP];
    // Written by the worker before the final state, read by sqlkeep_result
    // once it has loaded a final state (acquire): no lock needed.
    int32_t compressed;            // the backup statement asked for COMPRESSION
    char edition[sizeof(server_edition::edition)];  // SERVERPROPERTY('Edition')
    char statements[2][SQL_CAP];   // a dry run's backup and verification statements
    // A restore or drill: its keys, written by sqlkeep_start before the
    // thread exists, and what the worker keeps (restore.h).
    restore_config rcfg;
    restore_state rs;
    // 1 once sqlkeep_free asked the session to end at once (a cancel word of
    // 2): the statements a restore sends after a cancel (reading the state,
    // dropping a drill's database) watch it instead of the cancel word.
    // Release store by the freeing thread, acquire loads by the client.
    std::atomic<int32_t> hard_cancel;
    char trace_error[SLOT_ERROR_CAP];  // why the trace file could not be opened, empty when it could or none was asked
    // Not part of what is cleared.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

extern backup_session g_sessions[SESSION_COUNT];

// The slot of id 0 to 3, null for any other id; the slot's state is not looked at.
backup_session *get_session(int32_t id);

// Cancels every session, joins its worker and frees its slot (the first
// step of the ordered shutdown, shutdown.cpp).
void free_all_sessions();

// Zeroes everything of the slot but its lock and the table lock's fields
// (thread, joinable, freeing); the caller holds the slot's lock.
void clear_session(backup_session *s);

// Stack of a worker thread, in place of the platform's default (8 MiB on
// Linux), not counting thread-local storage (start_worker adds that). A whole
// backup goes about 340 KiB deep (bench_client's BM_WorkerDeepestStack
// measures it: login through the resolver, edition check, backup, history,
// verification), most of it the edition check's one-row result record, of
// which only the first cells are ever written; the rest is margin for the
// resolver's modules and instrumented builds. Untouched pages of the stack
// cost no memory. The backup and verification statements keep no rows:
// whatever they return is decoded into one cell of the token walk.
constexpr size_t WORKER_STACK_SIZE = 512u << 10;

// The slot's wake-up descriptor: wake_open gives it one (none when the
// platform refuses: the worker's reads then look at the flag in slices),
// wake_signal makes it readable after the cancel flag was raised, and
// wake_close closes it once the worker has been joined. The caller holds
// the slot's lock for wake_signal and wake_close.
void wake_open(backup_session *s);
void wake_signal(backup_session *s);
void wake_close(backup_session *s);

// Starts backup_worker(s) on a new joinable thread with a stack of
// WORKER_STACK_SIZE plus the static thread-local storage of every loaded
// module (the C library carves it out of the stack: a host's or a sanitizer
// runtime's large TLS must not eat the worker's room); pthread_create's
// result.
int start_worker(pthread_t *thread, backup_session *s);

// Thread body: logs in, runs the backup and, when asked, the verification
// (or the restore or drill the operation key asks for), and leaves the slot
// in state 3 or 5. arg is the slot. Always returns null.
void *backup_worker(void *arg);

// A restore or drill on a logged-in connection (restore_worker.cpp): ends
// the slot in state 3 or 5 with its answer in rs.answer. s3_secret: the
// secret of an s3 target (empty without one).
void run_restore(backup_session *s, tds_conn *conn, const char *s3_secret);

// The answer of a finished restore or drill into out (RESULT_JSON_CAP
// bytes): the worker's, or the failure when it wrote none. The caller holds
// the slot's lock; the state is final.
void format_restore_result(const backup_session *s, char *out);

// tds_msg_cb of the worker's connection; ctx is the slot. 3211 (1 to 100)
// raises percent during the backup and verify_percent during the
// verification, never lowers either; 4035 and 3014 of the backup set pages
// (above 0), 4035 the backup set position (a 4035 whose position differs
// from an earlier one's leaves none: in that wording another number comes
// last), 3014 and 3262 confirm the statements; every message becomes
// `message` (cut to 255 bytes on a character boundary) and updates
// elapsed_ms.
void on_info_cb(void *ctx, int32_t number, const char *text);

// Records text as the slot's error (cut to 511 bytes on a character boundary)
// with what info tells of it and the elapsed time, then stores state 5 with
// release ordering.
void worker_fail(backup_session *s, const char *text, failure_info info);

// The position P of "... on file P." in a 4035 text. The server puts the
// database and file names in quotes as they are (a quote inside a name is
// not doubled), so quotes cannot be paired; in every wording the position
// follows both names: it is the last number after the last quote. 0 when
// there is none.
int32_t backup_set_position(const char *text);

// Time left in the current phase, from its percent and the time since the
// phase began: -1 until the first percent, and outside the backup and the
// verification.
int64_t eta_ms(int32_t phase, int32_t percent, int64_t phase_elapsed_ms);

// The name of a PHASE_* value.
const char *phase_name(int32_t phase);

// The query for the newest set of cfg's database on its device, as msdb
// records it (backupset joined with backupmediafamily, one row at most).
void build_history_sql(const backup_config *cfg, char *out, size_t cap);

// Fills h from one row of the history query (cells in its column order).
// 0 when every cell has the form its column must have; -1 (h->found 0)
// otherwise, so that a malformed row never reaches the answer.
int read_history_row(const tds_row *row, int ncols, backup_history *h);

// Null when the history row h can be the set the backup of cfg just wrote:
// its type and copy-only flag are the backup's, it names cfg's database and
// first device (compared as the server's default collation does, ignoring
// ASCII case), and it is at messages_position when that is above 0 (the
// position the 4035 messages agreed on). Else why not, written into why.
const char *history_disagreement(const backup_config *cfg, const backup_history *h, int32_t messages_position,
                                 char *why, size_t cap);

// The question whether this replica is the preferred one for backups of
// cfg's database: one BIT row, 1 or 0.
void build_preferred_sql(const backup_config *cfg, char *out, size_t cap);
