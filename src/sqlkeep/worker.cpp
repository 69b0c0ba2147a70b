// The backup worker: the body of a session's thread, its message callback
// and the statements it sends. It touches only its own slot, following the
// sharing rules of sessions.h, and never ends with the slot in state 1 or 2.
#include <fcntl.h>
#include <link.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/retention.h"
#include "sqlkeep/s3_bucket.h"
#include "sqlkeep/s3_session.h"
#include "sqlkeep/sessions.h"
#include "sqlkeep/statements.h"
#include "sqlkeep/tracing.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

namespace {

// The database name and the first stripe as string literals, every
// character doubled at worst.
constexpr size_t NAME_SQL_CAP = 2 * SYSNAME_CAP + 2;
constexpr size_t PATH_SQL_CAP = 2 * PATH_CAP;

constexpr int32_t MSG_PERCENT = 3211;
constexpr int32_t MSG_FILE_PAGES = 4035;
constexpr int32_t MSG_BACKUP_DONE = 3014;
constexpr int32_t MSG_VERIFY_DONE = 3262;

// Raises a progress word to v; a lower value is ignored, so a percent never
// goes backwards whatever order the server's messages take.
void raise_to(std::atomic<int32_t> *word, int32_t v) {
    // Relaxed: only the worker thread stores it; polls read the single word.
    if (v > word->load(std::memory_order_relaxed)) word->store(v, std::memory_order_relaxed);
}

void begin_phase(backup_session *s, int32_t phase) {
    // Relaxed: single words; the phase start is stored first so that a poll
    // that sees the new phase never pairs it with an older phase's start.
    s->phase_start_ms.store(now_ms(), std::memory_order_relaxed);
    s->phase.store(phase, std::memory_order_relaxed);
}

// Copies a cell that must be 1 to `cap - 1` decimal digits; false otherwise.
bool take_digits(const char *cell, char *out, size_t cap) {
    size_t n = strlen(cell);
    if (n == 0 || n >= cap) return false;
    for (size_t i = 0; i < n; i++)
        if (cell[i] < '0' || cell[i] > '9') return false;
    memcpy(out, cell, n + 1);
    return true;
}

// An ISO 8601 time as CONVERT(..., 126) writes it: yyyy-mm-ddThh:mi:ss,
// optionally with .mmm.
bool take_time(const char *cell, char *out, size_t cap) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    size_t n = strlen(cell);
    if ((n != 19 && n != 23) || n >= cap) return false;
    for (size_t i = 0; i < n; i++) {
        bool digit = cell[i] >= '0' && cell[i] <= '9';
        if (shape[i] == 'd' ? !digit : cell[i] != shape[i]) return false;
    }
    memcpy(out, cell, n + 1);
    return true;
}

void record_elapsed(backup_session *s) {
    // Relaxed: published by the release store of the final state, or read
    // on its own as a single word while the session runs.
    s->elapsed_ms.store(now_ms() - s->start_ms.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
}

}  // namespace

int32_t backup_set_position(const char *text) {
    const char *tail = strrchr(text, '\'');
    if (tail == nullptr) return 0;
    int32_t last = 0;
    for (const char *p = tail; *p != '\0';) {
        if (*p >= '0' && *p <= '9') {
            int64_t v = 0;
            for (; *p >= '0' && *p <= '9'; p++) {
                if (v < INT32_MAX) v = v * 10 + (*p - '0');
            }
            last = v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
        } else {
            p++;
        }
    }
    return last;
}

const char *phase_name(int32_t phase) {
    switch (phase) {
        case PHASE_BACKUP: return "backup";
        case PHASE_HISTORY: return "history";
        case PHASE_VERIFY: return "verify";
        case PHASE_PLAN: return "plan";
        case PHASE_RESTORE: return "restore";
        case PHASE_CHECKDB: return "checkdb";
        case PHASE_DROP: return "drop";
        default: return "login";
    }
}

int64_t eta_ms(int32_t phase, int32_t percent, int64_t phase_elapsed_ms) {
    if (phase != PHASE_BACKUP && phase != PHASE_VERIFY && phase != PHASE_RESTORE) return -1;
    if (percent <= 0 || percent > 100 || phase_elapsed_ms < 0) return -1;
    return phase_elapsed_ms * (100 - percent) / percent;
}

// Columns of the history query, in its order.
enum history_col {
    H_SET_ID, H_POSITION, H_TYPE, H_FIRST_LSN, H_LAST_LSN, H_CHECKPOINT_LSN, H_DB_BACKUP_LSN,
    H_SIZE, H_COMPRESSED_SIZE, H_STARTED, H_FINISHED, H_CHECKSUMS, H_COPY_ONLY, H_DATABASE, H_DEVICE, H_COLS
};

void build_history_sql(const backup_config *cfg, char *out, size_t cap) {
    char name[NAME_SQL_CAP];
    char path[PATH_SQL_CAP];
    // Both are string literals here: the quote escape, not the bracket one.
    escape_quote(cfg->database, name, sizeof name);
    escape_quote(cfg->out_path, path, sizeof path);
    // The newest set of this database on this device; a striped set has a
    // row per device in backupmediafamily, and any one of them finds it.
    // The times go out as ISO 8601 text (style 126): the client renders no
    // DATETIME value.
    snprintf(out, cap,
             "SELECT TOP (1) bs.backup_set_id, bs.position, bs.type, bs.first_lsn, bs.last_lsn, "
             "bs.checkpoint_lsn, bs.database_backup_lsn, bs.backup_size, bs.compressed_backup_size, "
             "CONVERT(NVARCHAR(23), bs.backup_start_date, 126), "
             "CONVERT(NVARCHAR(23), bs.backup_finish_date, 126), bs.has_backup_checksums, "
             "bs.is_copy_only, bs.database_name, mf.physical_device_name FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON "
             "mf.media_set_id = bs.media_set_id WHERE bs.database_name = N'%s' AND "
             "mf.physical_device_name = N'%s' ORDER BY bs.backup_set_id DESC",
             name, path);
}

int read_history_row(const tds_row *row, int ncols, backup_history *h) {
    memset(h, 0, sizeof *h);
    if (ncols < H_COLS) return -1;
    const auto &c = row->cells;
    const auto &null = row->is_null;
    char num[24];
    bool ok = !null[H_SET_ID] && take_digits(c[H_SET_ID], num, 11) && !null[H_POSITION] &&
              take_digits(c[H_POSITION], num, 11) && !null[H_TYPE] && strlen(c[H_TYPE]) == 1 &&
              strchr("DIL", c[H_TYPE][0]) != nullptr && !null[H_FIRST_LSN] &&
              take_digits(c[H_FIRST_LSN], h->first_lsn, sizeof h->first_lsn) && !null[H_LAST_LSN] &&
              take_digits(c[H_LAST_LSN], h->last_lsn, sizeof h->last_lsn) &&
              (null[H_CHECKPOINT_LSN] ||
               take_digits(c[H_CHECKPOINT_LSN], h->checkpoint_lsn, sizeof h->checkpoint_lsn)) &&
              (null[H_DB_BACKUP_LSN] ||
               take_digits(c[H_DB_BACKUP_LSN], h->database_backup_lsn, sizeof h->database_backup_lsn)) &&
              !null[H_SIZE] && take_digits(c[H_SIZE], h->backup_size, sizeof h->backup_size) &&
              (null[H_COMPRESSED_SIZE] ||
               take_digits(c[H_COMPRESSED_SIZE], h->compressed_backup_size,
                           sizeof h->compressed_backup_size)) &&
              (null[H_STARTED] || take_time(c[H_STARTED], h->started_at, sizeof h->started_at)) &&
              (null[H_FINISHED] || take_time(c[H_FINISHED], h->finished_at, sizeof h->finished_at)) &&
              (null[H_CHECKSUMS] || strcmp(c[H_CHECKSUMS], "0") == 0 || strcmp(c[H_CHECKSUMS], "1") == 0) &&
              (null[H_COPY_ONLY] || strcmp(c[H_COPY_ONLY], "0") == 0 || strcmp(c[H_COPY_ONLY], "1") == 0) &&
              !null[H_DATABASE] && strlen(c[H_DATABASE]) < sizeof h->database_name && !null[H_DEVICE] &&
              strlen(c[H_DEVICE]) < sizeof h->device;
    if (!ok) {
        memset(h, 0, sizeof *h);
        return -1;
    }
    h->backup_set_id = atoll(c[H_SET_ID]);
    long long pos = atoll(c[H_POSITION]);
    if (pos < 1 || pos > INT32_MAX || h->backup_set_id < 1 || h->backup_set_id > INT32_MAX) {
        memset(h, 0, sizeof *h);
        return -1;
    }
    h->position = static_cast<int32_t>(pos);
    h->type = c[H_TYPE][0];
    h->has_checksums = !null[H_CHECKSUMS] && c[H_CHECKSUMS][0] == '1';
    h->is_copy_only = !null[H_COPY_ONLY] && c[H_COPY_ONLY][0] == '1';
    memcpy(h->database_name, c[H_DATABASE], strlen(c[H_DATABASE]) + 1);
    memcpy(h->device, c[H_DEVICE], strlen(c[H_DEVICE]) + 1);
    h->found = 1;
    return 0;
}

namespace {

// Equal but for the case of ASCII letters, as the default collation
// compares names; other bytes must be equal.
bool same_name(const char *a, const char *b) {
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

}  // namespace

const char *history_disagreement(const backup_config *cfg, const backup_history *h, int32_t messages_position,
                                 char *why, size_t cap) {
    const char type = cfg->backup_type == BACKUP_LOG ? 'L' : cfg->backup_type == BACKUP_DIFFERENTIAL ? 'I' : 'D';
    if (h->type != type)
        snprintf(why, cap, "msdb's newest set is of type %c, the backup was of type %c", h->type, type);
    else if ((h->is_copy_only != 0) != (cfg->copy_only != 0))
        snprintf(why, cap, "msdb's newest set is %scopy-only, the backup was %s", h->is_copy_only ? "" : "not ",
                 cfg->copy_only ? "copy-only" : "not");
    else if (!same_name(h->database_name, cfg->database))
        snprintf(why, cap, "msdb's newest set is of another database");
    else if (!same_name(h->device, cfg->out_path))
        snprintf(why, cap, "msdb's newest set is on another device");
    else if (messages_position > 0 && h->position != messages_position)
        snprintf(why, cap, "msdb's newest set is at position %d, the server's messages said %d", h->position,
                 messages_position);
    else
        return nullptr;
    return why;
}

void build_preferred_sql(const backup_config *cfg, char *out, size_t cap) {
    char name[NAME_SQL_CAP];
    escape_quote(cfg->database, name, sizeof name);
    snprintf(out, cap, "SELECT sys.fn_hadr_backup_is_preferred_replica(N'%s')", name);
}

void on_info_cb(void *ctx, int32_t number, const char *text) {
    auto *s = static_cast<backup_session *>(ctx);
    // Relaxed: only this thread stores the phase.
    const int32_t phase = s->phase.load(std::memory_order_relaxed);
    // Under the slot's lock, as a poll reads them: a percent comes with its
    // own message, never with the one before.
    pthread_mutex_lock(&s->lock);
    if (number == MSG_PERCENT) {
        int v = atoi(text);
        if (v >= 1 && v <= 100 && phase == PHASE_RESTORE) {
            // A restore's percent is that of the whole plan: the steps done and this one's part.
            int32_t step = s->rs.step.load(std::memory_order_relaxed), steps = s->rs.steps.load(std::memory_order_relaxed);
            if (steps > 0 && step >= 1) raise_to(&s->percent, ((step - 1) * 100 + v) / steps);
        } else if (v >= 1 && v <= 100) {
            raise_to(phase == PHASE_VERIFY ? &s->verify_percent : &s->percent, v);
        }
    } else if ((number == MSG_FILE_PAGES || number == MSG_BACKUP_DONE) && phase != PHASE_VERIFY) {
        const char *d = text;
        while (*d != '\0' && (*d < '0' || *d > '9')) d++;
        long long pages = *d != '\0' ? atoll(d) : 0;
        if (pages > 0) s->pages.store(pages, std::memory_order_relaxed);  // relaxed: as percent
        if (number == MSG_FILE_PAGES) {
            // Every file of one backup is in the same set: lines naming
            // different positions are of a wording that puts the page
            // count last, and then no position is known from them.
            int32_t pos = backup_set_position(text);
            if (pos > 0 && !s->positions_differ) {
                if (s->backup_set == 0) {
                    s->backup_set = pos;
                } else if (s->backup_set != pos) {
                    s->backup_set = 0;
                    s->positions_differ = 1;
                }
            }
        } else {
            s->saw_backup = 1;
        }
    } else if (number == MSG_VERIFY_DONE) {
        s->saw_verify = 1;
    } else if (number == 4322 || number == 4329) {
        s->rs.short_of_stop = 1;  // the restore stopped short of its point: RESTORING
    }
    copy_cut(s->message, sizeof s->message, text);
    pthread_mutex_unlock(&s->lock);
    record_elapsed(s);
}

void worker_fail(backup_session *s, const char *text, failure_info info) {
    if (tds_trace_on()) tds_trace("session fails: %s", text);
    pthread_mutex_lock(&s->lock);
    copy_cut(s->error, sizeof s->error, text);
    s->error_info = info;
    pthread_mutex_unlock(&s->lock);
    record_elapsed(s);
    s->state.store(STATE_FAILED, std::memory_order_release);  // after the error and the values
}

void wake_open(backup_session *s) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == 0) {
        // Descriptor 0 is free only when the host closed its stdin; keep the
        // descriptor above it so that 0 can mean "none".
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    s->wake_fd = fd > 0 ? fd : 0;
}

void wake_signal(backup_session *s) {
    if (s->wake_fd <= 0) return;
    uint64_t one = 1;
    // Never blocks (non-blocking, and the counter cannot fill from a few
    // cancels); a failure leaves the worker's sliced wait to see the flag.
    ssize_t r = write(s->wake_fd, &one, sizeof one);
    (void)r;
}

void wake_close(backup_session *s) {
    if (s->wake_fd > 0) close(s->wake_fd);
    s->wake_fd = 0;
}

namespace {

// Bytes of the static TLS blocks of the loaded modules (each PT_TLS segment
// with its alignment), which a new thread's stack also holds.
int add_tls(dl_phdr_info *info, size_t, void *total) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_TLS) *static_cast<size_t *>(total) += ph.p_memsz + ph.p_align;
    }
    return 0;
}

}  // namespace

int start_worker(pthread_t *thread, backup_session *s) {
    size_t tls = 0;
    dl_iterate_phdr(add_tls, &tls);
    size_t page = 4096;
    size_t size = (WORKER_STACK_SIZE + tls + page - 1) / page * page;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_attr_setstacksize(&attr, size);
    if (rc == 0) rc = pthread_create(thread, &attr, backup_worker, s);
    pthread_attr_destroy(&attr);
    return rc;
}

// Reads the set the backup just wrote from msdb into s->hist. A server
// error (a login that may not read msdb, a server without the tables), no
// row, a malformed row or one that is not of this backup (the newest row
// can be another session's, written into the same file meanwhile) leaves
// hist.found 0 with why in s->history_reason: the caller then falls back
// on what 4035 said. Only the answer's metadata and first row are kept.
void read_history(backup_session *s, tds_conn *conn) {
    memset(&s->hist, 0, sizeof s->hist);
    memset(s->history_reason, 0, sizeof s->history_reason);
    char sql[SQL_CAP];
    build_history_sql(&s->cfg, sql, sizeof sql);
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    auto *meta = static_cast<tds_meta *>(malloc(sizeof(tds_meta)));
    int n = row != nullptr && meta != nullptr ? tds_exec_ex(conn, sql, meta, row, 1, s->cfg.query_timeout * 1000,
                                                            nullptr, nullptr, s->cfg.cancel_timeout * 1000)
                                              : -2;
    if (n == 1) read_history_row(row, meta->ncols, &s->hist);
    if (n == -2) {
        copy_cut(s->history_reason, sizeof s->history_reason, "out of memory");
    } else if (n < 0) {
        char why[sizeof conn->err + 32];  // whole, then cut on a character by copy_cut
        snprintf(why, sizeof why, "history question failed: %s", conn->err);
        copy_cut(s->history_reason, sizeof s->history_reason, why);
    } else if (n == 0) {
        copy_cut(s->history_reason, sizeof s->history_reason, "msdb has no row for the set");
    } else if (!s->hist.found) {
        copy_cut(s->history_reason, sizeof s->history_reason, "msdb's row is malformed");
    } else if (history_disagreement(&s->cfg, &s->hist, s->backup_set, s->history_reason,
                                    sizeof s->history_reason) != nullptr) {
        memset(&s->hist, 0, sizeof s->hist);
    }
    free(row);
    free(meta);
}

// 0 when the server says this replica is not the preferred one for backups
// of the database; 1 when it is, and when it cannot tell (a server without
// availability groups has no such function, a NULL for an unknown name):
// a backup plan must never lose its only backup to a failed question,
// also one that timed out and was acknowledged. -1 when the question cost
// the connection (a time-out the server did not acknowledge closes it),
// with the failure in conn's err.
int preferred_replica(backup_session *s, tds_conn *conn) {
    char sql[SQL_CAP];
    build_preferred_sql(&s->cfg, sql, sizeof sql);
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    int preferred = 1;
    if (row != nullptr &&
        tds_exec_ex(conn, sql, nullptr, row, 1, s->cfg.query_timeout * 1000, nullptr, nullptr,
                    s->cfg.cancel_timeout * 1000) == 1 &&
        !row->is_null[0] && strcmp(row->cells[0], "0") == 0)
        preferred = 0;
    free(row);
    return conn->sock > 0 ? preferred : -1;
}

namespace {

// The S3 secret: secret_key, or the first line of secret_key_file (without
// its line end); empty when the file cannot be read.
void read_s3_secret(const s3_target *t, char *out, size_t cap) {
    out[0] = '\0';
    if (t->secret_key[0] != '\0') {
        snprintf(out, cap, "%s", t->secret_key);
        return;
    }
    FILE *f = fopen(t->secret_key_file, "re");
    if (f == nullptr) return;
    if (fgets(out, static_cast<int>(cap), f) == nullptr) out[0] = '\0';
    fclose(f);
    size_t n = strlen(out);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) out[--n] = '\0';
}

// Runs one statement whose success the server confirms with a message that
// sets *seen (3014, 3262). 0, or -1 once the failure is in the slot. With
// s3_secret (a backup into S3), a statement that failed or was cancelled
// may have left multipart uploads behind: they are aborted first, and the
// answer lists them (s->s3_objects).
int run_confirmed(backup_session *s, tds_conn *conn, const char *sql, int32_t *seen, const char *unconfirmed,
                  sk_code unconfirmed_code, const char *s3_secret = nullptr) {
    *seen = 0;
    const bool failed =
        tds_exec_ex(conn, sql, nullptr, nullptr, 0, 0, nullptr, nullptr, s->cfg.cancel_timeout * 1000) < 0;
    if ((failed || !*seen) && s3_secret != nullptr)
        s3_abort_unfinished(&s->cfg.s3, s3_secret, s->cfg.paths, s->cfg.stripe_count, s->s3_objects,
                            sizeof s->s3_objects);
    if (failed) {
        worker_fail(s, conn->err, client_failure(conn));
        return -1;
    }
    if (!*seen) {
        worker_fail(s, unconfirmed, own_failure(unconfirmed_code));
        return -1;
    }
    return 0;
}

}  // namespace

int s3_session_check(const backup_session *s, const server_edition *ed, const char *secret, const char *what,
                     char *why, size_t why_cap, failure_info *info) {
    *info = own_failure(SK_E_NOT_FOR_SERVER);
    if (ed->major < 16) {
        snprintf(why, why_cap, "%s need SQL Server 2022 (version 16) or later; this server is version %d", what,
                 static_cast<int>(ed->major));
        return -1;
    }
    if (s->encryption.load(std::memory_order_relaxed) < TDS_USED_SESSION) {
        snprintf(why, why_cap, "the session is not wholly inside TLS: the S3 secret is not sent");
        return -1;
    }
    if (secret[0] == '\0') {
        snprintf(why, why_cap, "s3 secret_key_file cannot be read or is empty");
        *info = own_failure(SK_E_INVALID_VALUE);
        return -1;
    }
    return 0;
}

int s3_server_facts(const backup_config *cfg, tds_conn *conn, char *server, size_t server_cap, int64_t *bytes,
                    int *exists, char *why, size_t why_cap, failure_info *info) {
    char cred[S3_ENDPOINT_CAP + S3_BUCKET_CAP + 8], qcred[2 * sizeof cred], qdb[2 * SYSNAME_CAP];
    s3_credential_name(&cfg->s3, cred, sizeof cred);
    escape_quote(cred, qcred, sizeof qcred);
    escape_quote(cfg->database, qdb, sizeof qdb);
    snprintf(server, server_cap, "%s", cfg->host);
    *bytes = 0;
    *exists = 0;
    char q[SQL_CAP];
    snprintf(q, sizeof q,
             "SELECT CAST(@@SERVERNAME AS NVARCHAR(128)), CAST(SUM(CAST(mf.size AS BIGINT)) * 8192 AS BIGINT), "
             "(SELECT COUNT(*) FROM sys.credentials c WHERE c.name = N'%s') FROM sys.master_files mf "
             "WHERE mf.database_id = DB_ID(N'%s')",
             qcred, qdb);
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    int n = row != nullptr ? tds_exec_ex(conn, q, nullptr, row, 1, cfg->query_timeout * 1000, nullptr, nullptr,
                                         cfg->cancel_timeout * 1000)
                           : -2;
    if (n == 1) {
        if (!row->is_null[0] && row->cells[0][0] != '\0') copy_cut(server, server_cap, row->cells[0]);
        if (!row->is_null[1]) *bytes = strtoll(row->cells[1], nullptr, 10);
        *exists = !row->is_null[2] && atoi(row->cells[2]) > 0;
    }
    free(row);
    if (n < 0) {
        copy_cut(why, why_cap, n == -2 ? "out of memory" : conn->err);
        *info = n == -2 ? own_failure(TDS_E_OUT_OF_MEMORY) : client_failure(conn);
        return -1;
    }
    return 0;
}

int s3_set_credential(const backup_config *cfg, tds_conn *conn, const char *secret, int exists, char *why,
                      size_t why_cap, failure_info *info) {
    char sql[1024];
    const int built = s3_credential_sql(&cfg->s3, secret, exists, sql, sizeof sql);
    int rc = built < 0 ? -1
                       : tds_exec_ex(conn, sql, nullptr, nullptr, 0, cfg->query_timeout * 1000, nullptr, nullptr,
                                     cfg->cancel_timeout * 1000);
    explicit_bzero(sql, sizeof sql);
    if (built < 0) {
        snprintf(why, why_cap, "credential statement too long");
        *info = own_failure(SK_E_STATEMENT_TOO_LONG);
        return -1;
    }
    if (rc < 0) {
        snprintf(why, why_cap, "credential not set: %s", conn->err);
        *info = client_failure(conn);
        return -1;
    }
    return 0;
}

namespace {

// The stripes' URLs on cfg->paths, stamped with the current UTC second. A
// name already taken in the bucket (another backup of the database and type
// in the same second) is never reused: the session waits for the next
// second and names again, a few times at most, so one backup's object is
// never appended to or overwritten by another's. Where the bucket cannot be
// asked (no libcurl, a failed request) the name stands as it is. A cancel
// ends a wait at once. 0, -1 when a URL would pass 259 characters, -2 when
// the name is still taken after three waits (cfg->paths holds it), -3 when
// cancelled.
int s3_name_objects(backup_session *s, const char *server, int32_t stripes, const char *secret) {
    backup_config *cfg = &s->cfg;
    for (int tries = 0;; tries++) {
        char stamp[32];
        const time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
        memset(cfg->paths, 0, sizeof cfg->paths);
        if (s3_urls(&cfg->s3, server, cfg->database, cfg->backup_type, stamp, stripes, cfg->paths, sizeof cfg->paths) < 0)
            return -1;
        if (cfg->dry_run || s3_object_exists(&cfg->s3, secret, cfg->paths) != 1) return 0;
        if (tries == 3) return -2;
        while (time(nullptr) == now && !s->cancel.load(std::memory_order_acquire)) {
            timespec tick{0, 20 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        if (s->cancel.load(std::memory_order_acquire)) return -3;
    }
}

// An s3 target turned into URL stripes on s->cfg: refused before anything
// is sent on a server before 2022 or a session not wholly inside TLS; then
// the server's name, the database's size and whether the credential exists
// (one SELECT), the stripes and MAXTRANSFERSIZE for that size, the object
// names, and (not in a dry run) CREATE or ALTER CREDENTIAL with the secret.
// 0, or -1 once the failure is in the slot.
int prepare_s3(backup_session *s, tds_conn *conn, const server_edition *ed, const char *secret) {
    backup_config *cfg = &s->cfg;
    char why[SLOT_ERROR_CAP];
    failure_info info{};
    if (s3_session_check(s, ed, secret, "S3 backups", why, sizeof why, &info) < 0) {
        worker_fail(s, why, info);
        return -1;
    }
    char server[256];
    snprintf(server, sizeof server, "%s", cfg->host);
    int64_t bytes = 0;
    int exists = 0;
    if (!cfg->dry_run && s3_server_facts(cfg, conn, server, sizeof server, &bytes, &exists, why, sizeof why, &info) < 0) {
        worker_fail(s, why, info);
        return -1;
    }
    int32_t stripes = 1, transfer = S3_DEFAULT_TRANSFER;
    if (s3_layout(bytes, MAX_STRIPES, &stripes, &transfer) < 0) {
        worker_fail(s, "the database is too large for 64 S3 URLs of 10 000 parts", own_failure(SK_E_NOT_FOR_SERVER));
        return -1;
    }
    const int named = s3_name_objects(s, server, stripes, secret);
    if (named == -3) {
        worker_fail(s, "cancelled", own_failure(TDS_E_CANCELLED));
        return -1;
    }
    if (named == -2) {
        char text[SLOT_ERROR_CAP];
        snprintf(text, sizeof text, "S3 object %.300s exists already: a backup does not overwrite it", cfg->paths);
        worker_fail(s, text, own_failure(SK_E_OPTIONS_CONFLICT));
        return -1;
    }
    if (named < 0) {
        worker_fail(s, "an S3 object's URL would pass 259 characters", own_failure(SK_E_STATEMENT_TOO_LONG));
        return -1;
    }
    copy_cut(cfg->out_path, sizeof cfg->out_path, cfg->paths);
    cfg->stripe_count = stripes;
    cfg->url = 1;
    if (cfg->max_transfer_size == 0 || cfg->max_transfer_size < transfer) cfg->max_transfer_size = transfer;
    if (cfg->dry_run) return 0;
    if (s3_set_credential(cfg, conn, secret, exists, why, sizeof why, &info) < 0) {
        worker_fail(s, why, info);
        return -1;
    }
    return 0;
}

// The edition check, the backup and its verification on a logged-in
// connection; ends the slot in state 3 or 5 (a dry run sends nothing after
// the edition check and ends in 3 with the statements it built).
void run_backup(backup_session *s, tds_conn *conn, char *sql, const char *s3_secret) {
    s->cleanup[0] = '\0';
    s->s3_objects[0] = '\0';
    const backup_config *cfg = &s->cfg;
    server_edition ed;
    {
        // On the heap: a row is 256 KiB, half of a worker's stack.
        auto *meta = static_cast<tds_meta *>(malloc(sizeof(tds_meta)));
        auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
        if (meta == nullptr || row == nullptr) {
            free(meta);
            free(row);
            worker_fail(s, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
            return;
        }
        int n = tds_exec_ex(conn, EDITION_SQL, meta, row, 1, cfg->query_timeout * 1000, nullptr, nullptr,
                            cfg->cancel_timeout * 1000);
        if (n >= 0) read_edition(row, n, &ed);
        free(meta);
        free(row);
        if (n < 0) {
            // A cancellation reads "cancelled" in every phase.
            failure_info info = client_failure(conn);
            if (s->cancel.load(std::memory_order_acquire)) {
                worker_fail(s, conn->err, info);
                return;
            }
            char why[SLOT_ERROR_CAP + 32];  // cut to the slot's room by worker_fail
            snprintf(why, sizeof why, "edition check failed: %s", conn->err);
            worker_fail(s, why, info);
            return;
        }
    }
    copy_cut(s->edition, sizeof s->edition, ed.edition);
    if (cfg->s3.given && prepare_s3(s, conn, &ed, s3_secret) < 0) return;
    int compress = -1;
    char why[SLOT_ERROR_CAP];
    if (check_server(cfg, &ed, &compress, why, sizeof why) != nullptr) {
        worker_fail(s, why, own_failure(SK_E_NOT_FOR_SERVER));  // before the backup is sent: not for this server
        return;
    }
    s->compressed = compress == 1;
    if (build_backup_sql(cfg, compress, sql, SQL_CAP) < 0) {
        worker_fail(s, "backup statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
        return;
    }
    if (cfg->dry_run) {
        memcpy(s->statements[0], sql, SQL_CAP);
        // The set's position is not known before the backup: no FILE.
        if (cfg->verify && build_verify_sql(cfg, 0, s->statements[1], SQL_CAP) < 0) {
            worker_fail(s, "verification statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
            return;
        }
        record_elapsed(s);
        s->state.store(STATE_DONE, std::memory_order_release);  // after its values
        return;
    }
    s->backup_set = 0;
    s->positions_differ = 0;
    begin_phase(s, PHASE_BACKUP);
    // 3014 is the server's only success signal: an answer whose walk stopped
    // early may have hidden the errors.
    if (run_confirmed(s, conn, sql, &s->saw_backup, "backup not confirmed by the server",
                      SK_E_BACKUP_UNCONFIRMED, cfg->s3.given ? s3_secret : nullptr) < 0)
        return;
    s->percent.store(100, std::memory_order_relaxed);  // published with the final state
    s->backup_ms = now_ms() - s->phase_start_ms.load(std::memory_order_relaxed);
    begin_phase(s, PHASE_HISTORY);
    read_history(s, conn);
    if (s->cancel.load(std::memory_order_acquire)) {
        worker_fail(s, "cancelled", own_failure(TDS_E_CANCELLED));
        return;
    }
    if (cfg->verify && conn->sock <= 0) {
        // The history question timed out and the server did not acknowledge
        // the ATTENTION: the connection is closed, nothing can be verified.
        worker_fail(s, conn->err, client_failure(conn));
        return;
    }
    if (cfg->verify) {
        // The set to verify is the one msdb recorded when its row is of this
        // backup. Without it: INIT leaves the new set alone in its file, and
        // otherwise the position 4035 gave, whose place among the numbers of
        // that text depends on the server's language.
        int32_t set = s->hist.found ? s->hist.position : cfg->init ? 1 : s->backup_set;
        if (build_verify_sql(cfg, set, sql, SQL_CAP) < 0) {
            worker_fail(s, "verification statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
            return;
        }
        begin_phase(s, PHASE_VERIFY);
        if (run_confirmed(s, conn, sql, &s->saw_verify, "verification not confirmed by the server",
                          SK_E_VERIFY_UNCONFIRMED) < 0)
            return;
        s->verify_percent.store(100, std::memory_order_relaxed);
        s->verified.store(1, std::memory_order_relaxed);  // published with the final state
    }
    if (cfg->s3.given) {
        // Every object exists and holds what the server reported.
        const int64_t reported = s->hist.found ? strtoll(s->hist.compressed_backup_size, nullptr, 10) : 0;
        char missing[SLOT_ERROR_CAP];
        if (s3_check_objects(&cfg->s3, s3_secret, cfg->paths, cfg->stripe_count, reported, s->s3_objects,
                             sizeof s->s3_objects, missing, sizeof missing) < 0) {
            worker_fail(s, missing, own_failure(SK_E_BACKUP_UNCONFIRMED));
            return;
        }
    }
    // Older files go only after a backup that was verified.
    if (cfg->cleanup_hours > 0 && cfg->verify) run_retention(s, conn, cfg->s3.given ? s3_secret : nullptr);
    else if (cfg->cleanup_hours > 0)
        snprintf(s->cleanup, sizeof s->cleanup,
                 ",\"cleanup_warnings\":[\"the backup was not verified: nothing deleted\"]");
    record_elapsed(s);
    s->state.store(STATE_DONE, std::memory_order_release);  // after its values
}

}  // namespace

void *backup_worker(void *arg) {
    auto *s = static_cast<backup_session *>(arg);
    const backup_config *cfg = &s->cfg;
    // The client reads the flag with __atomic_load_n through this pointer;
    // sessions.h asserts that the atomic is exactly one int32_t.
    auto *cancel = reinterpret_cast<int32_t *>(&s->cancel);
    s->start_ms.store(now_ms(), std::memory_order_relaxed);  // relaxed: a single word
    begin_phase(s, PHASE_LOGIN);
    char tag[16];
    snprintf(tag, sizeof tag, "session %d", static_cast<int>(s - g_sessions));
    trace_call_begin(cfg, tag, "backup", s->trace_error, sizeof s->trace_error);
    tds_conn conn;
    char sql[SQL_CAP];

    // The login watches the cancel flag too, so cancel and free are prompt
    // while a silent server holds the login.
    tds_login_extra login{};
    tds_security sec;
    security_of(cfg, &sec);
    int logged_in = tds_connect_ex(&conn, cfg->host, config_port(cfg), cfg->user, cfg->password, nullptr,
                                   cfg->login_timeout * 1000, cancel, &login, &sec);
    s->encryption.store(sec.used, std::memory_order_relaxed);
    s->auth_scheme.store(sec.auth_scheme, std::memory_order_relaxed);
    // Only the login needs the password and the token; no other thread
    // reads these fields. The S3 secret is kept on this stack for the
    // credential statement.
    char s3_secret[S3_KEY_CAP] = "";
    if (cfg->s3.given) read_s3_secret(&cfg->s3, s3_secret, sizeof s3_secret);
    wipe_secrets(&s->cfg);
    if (logged_in < 0) {
        worker_fail(s, conn.err, client_failure(&conn));
    } else {
        copy_cut(s->routed_to, sizeof s->routed_to, login.routed_to);  // published by state 2
        conn.cancel = cancel;
        // From here reads wait on the socket and the wake-up descriptor with
        // no time slice: an idle session costs no wake-ups, a cancel is seen
        // at once.
        if (s->wake_fd > 0) tds_set_wake_fd(&conn, s->wake_fd);
        conn.on_msg = on_info_cb;
        conn.msg_ctx = s;
        s->state.store(STATE_RUNNING, std::memory_order_release);
        if (s->cancel.load(std::memory_order_acquire)) {
            // Raised during the login: send nothing.
            worker_fail(s, "cancelled", own_failure(TDS_E_CANCELLED));
        } else if (s->rcfg.operation != OP_BACKUP) {
            run_restore(s, &conn, s3_secret);
        } else if (int preferred = cfg->only_preferred_replica ? preferred_replica(s, &conn) : 1; preferred <= 0) {
            if (s->cancel.load(std::memory_order_acquire)) {
                worker_fail(s, "cancelled", own_failure(TDS_E_CANCELLED));
            } else if (preferred < 0) {
                worker_fail(s, conn.err, client_failure(&conn));
            } else {
                s->skipped = 1;
                record_elapsed(s);
                s->state.store(STATE_DONE, std::memory_order_release);  // after its values
            }
        } else {
            run_backup(s, &conn, sql, s3_secret);
        }
        explicit_bzero(s3_secret, sizeof s3_secret);
        tds_close(&conn);
    }
    // A final answer never changes: the elapsed time is taken here only for
    // a session that has no final state yet, not rewritten under one a
    // host may already have read.
    int32_t st = s->state.load(std::memory_order_relaxed);  // only this thread stores it now
    if (st == STATE_STARTING || st == STATE_RUNNING) {
        record_elapsed(s);
        s->state.store(STATE_FAILED, std::memory_order_release);
    }
    trace_call_end();
    return nullptr;
}
