// The restore and drill worker: plans from msdb history or from the media's
// headers, restores the plan step by step, reads the state the server left,
// and for a drill checks the scratch database and always drops it. It
// touches only its own slot, following the sharing rules of sessions.h.
// The row readers, the placing of files and the statements are pure and
// declared in restore.h.
#include <strings.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/s3_bucket.h"
#include "sqlkeep/s3_region.h"
#include "sqlkeep/s3_restore_source.h"
#include "sqlkeep/s3_session.h"
#include "sqlkeep/sessions.h"
#include "sqlkeep/statements.h"
#include "tds_client/tds_bounded.h"

namespace {

constexpr size_t STEP_SQL_CAP = 512u << 10;  // 64 stripes of escaped paths and every MOVE fit

// ---- small text helpers ------------------------------------------------------

// A growing text within a fixed capacity; `full` once something did not fit.
struct text_buf {
    char *p;
    size_t len, cap;
    bool full;
};

void put(text_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(text_buf *b, const char *fmt, ...) {
    if (b->full) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->p + b->len, b->cap - b->len, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= b->cap - b->len) {
        b->full = true;
        b->p[b->len] = '\0';
        return;
    }
    b->len += static_cast<size_t>(n);
}

// The text escaped for a JSON string (whole: json_escape needs six bytes a character at most).
void put_json(text_buf *b, const char *text) {
    size_t need = 6 * strlen(text) + 8;
    if (b->full || b->cap - b->len < need) {
        b->full = true;
        return;
    }
    json_escape(text, b->p + b->len, b->cap - b->len);
    b->len += strlen(b->p + b->len);
}

// The text inside N'...' or [...]: escaped whole, or full.
void put_quoted(text_buf *b, const char *text, bool bracket) {
    size_t need = 2 * strlen(text) + 4;
    if (b->full || b->cap - b->len < need) {
        b->full = true;
        return;
    }
    if (bracket) escape_bracket(text, b->p + b->len, b->cap - b->len);
    else escape_quote(text, b->p + b->len, b->cap - b->len);
    b->len += strlen(b->p + b->len);
}

bool same_ascii_ci(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

int col_named(const tds_meta *meta, const char *name) {
    for (int i = 0; i < meta->ncols; i++)
        if (same_ascii_ci(meta->cols[i].name, name)) return i;
    return -1;
}

// A cell as LSN digits (empty for NULL); false when it is neither.
bool take_lsn(const tds_row *r, int col, char *out) {
    if (col < 0 || r->is_null[col]) {
        out[0] = '\0';
        return true;
    }
    if (!lsn_valid(r->cells[col])) return false;
    snprintf(out, LSN_CAP, "%s", r->cells[col]);
    return true;
}

bool take_flag(const tds_row *r, int col, int32_t *out) {
    *out = 0;
    if (col < 0 || r->is_null[col]) return true;
    if (strcmp(r->cells[col], "1") == 0) *out = 1;
    else if (strcmp(r->cells[col], "0") != 0) return false;
    return true;
}

bool take_int(const tds_row *r, int col, long lo, long hi, long *out) {
    if (col < 0 || r->is_null[col]) return false;
    char *end = nullptr;
    long v = strtol(r->cells[col], &end, 10);
    if (end == r->cells[col] || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

const char *kind_word(char kind) { return kind == 'L' ? "log" : kind == 'I' ? "differential" : "full"; }

}  // namespace

// ---- the pure pieces -------------------------------------------------------------

void build_restore_history_sql(const char *source, char *out, size_t cap) {
    char name[2 * SYSNAME_CAP + 2];
    escape_quote(source, name, sizeof name);
    // Every set of the database with its devices, oldest first: the planner
    // needs the whole chain. The times come back exact (ISO 8601), as the
    // connection of a restore reads every value.
    snprintf(out, cap,
             "SELECT bs.backup_set_id, bs.position, bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, "
             "bs.database_backup_lsn, bs.backup_start_date, bs.backup_finish_date, bs.is_copy_only, "
             "bs.has_backup_checksums, bs.last_recovery_fork_guid, bs.backup_set_uuid, mf.family_sequence_number, "
             "mf.physical_device_name FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON "
             "mf.media_set_id = bs.media_set_id WHERE bs.database_name = N'%s' ORDER BY bs.backup_set_id",
             name);
}

namespace {

enum restore_history_col {
    R_SET_ID, R_POSITION, R_TYPE, R_FIRST, R_LAST, R_CHECKPOINT, R_BASE, R_STARTED, R_FINISHED, R_COPY_ONLY,
    R_CHECKSUMS, R_FORK, R_SET_GUID, R_FAMILY, R_DEVICE, R_COLS
};

// The fields every source gives the same way; false when one is malformed.
bool fill_set(backup_set_info *s, const tds_row *r, int first, int last, int checkpoint, int base, int started,
              int finished, int copy_only, int checksums, int fork) {
    if (!take_lsn(r, first, s->first_lsn) || !take_lsn(r, last, s->last_lsn) ||
        !take_lsn(r, checkpoint, s->checkpoint_lsn) || !take_lsn(r, base, s->database_backup_lsn))
        return false;
    if (s->first_lsn[0] == '\0' || s->last_lsn[0] == '\0') return false;
    if (started >= 0 && !r->is_null[started] && time_normalize(r->cells[started], s->started_at) < 0) return false;
    if (finished < 0 || r->is_null[finished] || time_normalize(r->cells[finished], s->finished_at) < 0) return false;
    if (!take_flag(r, copy_only, &s->copy_only) || !take_flag(r, checksums, &s->has_checksums)) return false;
    if (fork >= 0 && !r->is_null[fork]) snprintf(s->fork, sizeof s->fork, "%s", r->cells[fork]);
    return true;
}

}  // namespace

int add_history_rows(backup_catalog *c, const tds_row *rows, int ncols, int n, char *why, size_t why_cap) {
    if (ncols < R_COLS) {
        snprintf(why, why_cap, "msdb's history answered %d columns, not %d", ncols, static_cast<int>(R_COLS));
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const tds_row *r = &rows[i];
        const char *type = r->cells[R_TYPE];
        if (r->is_null[R_TYPE] || strlen(type) != 1 || strchr("DIL", type[0]) == nullptr) continue;  // file backups
        backup_set_info s{};
        s.kind = type[0];
        long position = 0, family = 0, id = 0;
        if (!take_int(r, R_SET_ID, 1, INT32_MAX, &id) || !take_int(r, R_POSITION, 1, INT32_MAX, &position) ||
            !take_int(r, R_FAMILY, 1, PLAN_MAX_FILES, &family) || r->is_null[R_DEVICE] ||
            !fill_set(&s, r, R_FIRST, R_LAST, R_CHECKPOINT, R_BASE, R_STARTED, R_FINISHED, R_COPY_ONLY, R_CHECKSUMS,
                      R_FORK)) {
            snprintf(why, why_cap, "msdb's history has a malformed row (backup_set_id %s)", r->cells[R_SET_ID]);
            return -1;
        }
        s.position = static_cast<int32_t>(position);
        if (!r->is_null[R_SET_GUID]) snprintf(s.key, sizeof s.key, "%s", r->cells[R_SET_GUID]);
        else snprintf(s.key, sizeof s.key, "set %ld", id);
        if (catalog_add(c, &s, r->cells[R_DEVICE], static_cast<int>(family)) < 0) {
            snprintf(why, why_cap, "out of memory");
            return -1;
        }
    }
    return 0;
}

int add_header_rows(backup_catalog *c, const tds_meta *meta, const tds_row *rows, int n, const char *path, int family,
                    const char *source_database, char *why, size_t why_cap) {
    const int type = col_named(meta, "BackupType"), position = col_named(meta, "Position"),
              database = col_named(meta, "DatabaseName"), first = col_named(meta, "FirstLSN"),
              last = col_named(meta, "LastLSN"), checkpoint = col_named(meta, "CheckpointLSN"),
              base = col_named(meta, "DatabaseBackupLSN"), started = col_named(meta, "BackupStartDate"),
              finished = col_named(meta, "BackupFinishDate"), copy_only = col_named(meta, "IsCopyOnly"),
              checksums = col_named(meta, "HasBackupChecksums"), fork = col_named(meta, "RecoveryForkID"),
              set_guid = col_named(meta, "BackupSetGUID");
    if (type < 0 || position < 0 || database < 0 || first < 0 || last < 0 || finished < 0) {
        snprintf(why, why_cap, "RESTORE HEADERONLY of %s lacks the columns a plan needs", path);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const tds_row *r = &rows[i];
        if (source_database[0] != '\0' && (r->is_null[database] || !same_ascii_ci(r->cells[database], source_database)))
            continue;
        long t = 0, pos = 0;
        if (!take_int(r, type, 0, 255, &t) || !take_int(r, position, 1, 32767, &pos)) {
            snprintf(why, why_cap, "RESTORE HEADERONLY of %s has a malformed row", path);
            return -1;
        }
        backup_set_info s{};
        s.kind = t == 1 ? 'D' : t == 2 ? 'L' : t == 5 ? 'I' : '\0';
        if (s.kind == '\0') continue;  // file, partial and their differentials
        if (!fill_set(&s, r, first, last, checkpoint, base, started, finished, copy_only, checksums, fork)) {
            snprintf(why, why_cap, "RESTORE HEADERONLY of %s has a malformed row", path);
            return -1;
        }
        s.position = static_cast<int32_t>(pos);
        if (set_guid >= 0 && !r->is_null[set_guid]) snprintf(s.key, sizeof s.key, "%s", r->cells[set_guid]);
        else snprintf(s.key, sizeof s.key, "%.40s:%ld", s.first_lsn, pos);
        if (catalog_add(c, &s, path, family) < 0) {
            snprintf(why, why_cap, "out of memory");
            return -1;
        }
    }
    return 0;
}

namespace {

// FOLDER/NAME with the folder's own separator.
void join_path(const char *folder, const char *name, char *out, size_t cap) {
    size_t n = strlen(folder);
    bool ends = n > 0 && (folder[n - 1] == '/' || folder[n - 1] == '\\');
    char sep = strchr(folder, '\\') != nullptr && strchr(folder, '/') == nullptr ? '\\' : '/';
    snprintf(out, cap, "%s%s%s", folder, ends ? "" : (sep == '\\' ? "\\" : "/"), name);
}

}  // namespace

int place_files(const tds_meta *meta, const tds_row *rows, int n, const char *database, const restore_config *rc,
                const char *data_folder, const char *log_folder, restore_file *files, int *nfiles, char *why,
                size_t why_cap) {
    *nfiles = 0;
    const int logical = col_named(meta, "LogicalName"), physical = col_named(meta, "PhysicalName"),
              type = col_named(meta, "Type");
    if (logical < 0 || physical < 0 || type < 0) {
        snprintf(why, why_cap, "RESTORE FILELISTONLY lacks LogicalName, PhysicalName or Type");
        return -1;
    }
    if (n > RESTORE_MAX_FILES) {
        snprintf(why, why_cap, "the backup has %d files; a restore places at most %d", n, RESTORE_MAX_FILES);
        return -1;
    }
    int data_n = 0, log_n = 0;
    for (int i = 0; i < n; i++) {
        const tds_row *r = &rows[i];
        restore_file *f = &files[(*nfiles)++];
        snprintf(f->logical, sizeof f->logical, "%s", r->cells[logical]);
        snprintf(f->physical, sizeof f->physical, "%s", r->cells[physical]);
        f->type = strcmp(r->cells[type], "L") == 0 ? 'L' : 'D';
        const restore_move *m = nullptr;
        for (int k = 0; k < rc->nmoves; k++)
            if (same_ascii_ci(rc->moves[k].logical, f->logical)) m = &rc->moves[k];
        char name[SYSNAME_CAP + 32];
        if (m != nullptr) {
            snprintf(f->path, sizeof f->path, "%s", m->path);
        } else if (f->type == 'L' && log_folder[0] != '\0') {
            log_n++;
            if (log_n == 1) snprintf(name, sizeof name, "%s_log.ldf", database);
            else snprintf(name, sizeof name, "%s_log_%d.ldf", database, log_n);
            join_path(log_folder, name, f->path, sizeof f->path);
        } else if (f->type == 'D' && data_folder[0] != '\0') {
            data_n++;
            if (data_n == 1) snprintf(name, sizeof name, "%s.mdf", database);
            else snprintf(name, sizeof name, "%s_%d.ndf", database, data_n);
            join_path(data_folder, name, f->path, sizeof f->path);
        } else {
            snprintf(f->path, sizeof f->path, "%s", f->physical);
        }
    }
    // Two files to one place: refused here, before anything is sent.
    for (int i = 0; i < *nfiles; i++)
        for (int j = i + 1; j < *nfiles; j++)
            if (same_ascii_ci(files[i].path, files[j].path)) {
                snprintf(why, why_cap, "files %s and %s would both be restored to %s", files[i].logical,
                         files[j].logical, files[i].path);
                return -1;
            }
    return 0;
}

int build_restore_step_sql(const backup_catalog *c, const restore_plan *p, size_t i, const char *database,
                           const restore_config *rc, const restore_file *files, int nfiles, int checksum,
                           const char *credential, char *out, size_t cap) {
    const backup_set_info &s = c->sets[p->steps[i]];
    const bool last = i + 1 == p->nsteps;
    text_buf b{out, 0, cap, false};
    put(&b, "RESTORE %s [", s.kind == 'L' ? "LOG" : "DATABASE");
    put_quoted(&b, database, true);
    put(&b, "] FROM ");
    for (int f = 0; f < s.nfiles; f++) {
        const char *path = catalog_file(c, &s, f);
        if (path == nullptr) return -1;  // a family no source named
        put(&b, "%s%s = N'", f > 0 ? ", " : "", rc->url ? "URL" : "DISK");
        put_quoted(&b, path, false);
        put(&b, "'");
    }
    put(&b, " WITH FILE = %d", s.position);
    if (s.kind != 'L') {
        for (int f = 0; f < nfiles; f++) {
            if (strcmp(files[f].path, files[f].physical) == 0) continue;
            put(&b, ", MOVE N'");
            put_quoted(&b, files[f].logical, false);
            put(&b, "' TO N'");
            put_quoted(&b, files[f].path, false);
            put(&b, "'");
        }
        // A move naming no file of the backup goes to the server as written:
        // its 3234 is the answer.
        for (int m = 0; m < rc->nmoves; m++) {
            bool placed = false;
            for (int f = 0; f < nfiles && !placed; f++) placed = same_ascii_ci(files[f].logical, rc->moves[m].logical);
            if (placed) continue;
            put(&b, ", MOVE N'");
            put_quoted(&b, rc->moves[m].logical, false);
            put(&b, "' TO N'");
            put_quoted(&b, rc->moves[m].path, false);
            put(&b, "'");
        }
    }
    if (i == 0 && rc->replace) put(&b, ", REPLACE");
    if (!last || rc->finish == FINISH_NORECOVERY) {
        put(&b, ", NORECOVERY");
    } else if (rc->finish == FINISH_STANDBY) {
        put(&b, ", STANDBY = N'");
        put_quoted(&b, rc->standby_file, false);
        put(&b, "'");
    } else {
        put(&b, ", RECOVERY");
    }
    put(&b, ", STATS = 5");
    if (checksum && s.has_checksums) put(&b, ", CHECKSUM");
    if (p->stop_step == static_cast<int>(i)) {
        if (rc->stop.kind == plan_stop::AT_TIME) put(&b, ", STOPAT = '%s'", rc->stop.value);
        else if (rc->stop.kind == plan_stop::AT_LSN) put(&b, ", STOPATMARK = 'lsn:%s'", rc->stop.value);
    }
    if (credential != nullptr && credential[0] != '\0') {
        put(&b, ", CREDENTIAL = N'");
        put_quoted(&b, credential, false);
        put(&b, "'");
    }
    return b.full ? -1 : 0;
}

namespace {

// ---- the worker --------------------------------------------------------------

struct job {
    backup_session *s;
    tds_conn *conn;
    const backup_config *cfg;
    const restore_config *rc;
    int32_t *cancel;
    char database[SYSNAME_CAP];  // the one restored to (a drill's scratch database)
    char source[SYSNAME_CAP];
    backup_catalog cat;
    restore_plan plan;
    bool planned;
    restore_file files[RESTORE_MAX_FILES];
    int nfiles;
    size_t steps_done;
    char state[16];    // as the server reported it at the end, empty when unknown
    char why[1024];    // a failure's text
    failure_info info;
    bool failed;
    // Drill.
    bool restored, dropped, drop_tried;
    char drop_error[512];
    int64_t restore_ms, checkdb_ms, drop_ms;
    char sql[SQL_CAP];
    tds_meta meta;
    // An s3 target.
    const char *s3_secret;
    char s3_server[SYSNAME_CAP];  // @@SERVERNAME: the bucket folder of this server's backups
    const char *plan_source;      // "history", "bucket" or "files"
    char bucket_folder[S3_URL_MAX + 1];
    size_t objects_listed, objects_read;
};

void fail_with(job *j, const char *text, failure_info info) {
    if (j->failed) return;
    j->failed = true;
    copy_cut(j->why, sizeof j->why, text);
    j->info = info;
}

bool cancelled(const job *j) { return j->s->cancel.load(std::memory_order_acquire) != 0; }

void fail_from_client(job *j, const char *prefix) {
    char text[sizeof j->why];
    failure_info info = client_failure(j->conn);
    if (cancelled(j) || prefix == nullptr) snprintf(text, sizeof text, "%s", j->conn->err);
    else snprintf(text, sizeof text, "%s: %s", prefix, j->conn->err);
    fail_with(j, text, info);
}

// The rows of one answer handed to a reader, one at a time.
struct header_ctx {
    job *j;
    const char *path;
    int family;
    int failed;
    char why[256];
};

void on_header_row(void *ctx, const tds_meta *meta, const tds_row *row) {
    auto *h = static_cast<header_ctx *>(ctx);
    if (h->failed) return;
    if (add_header_rows(&h->j->cat, meta, row, 1, h->path, h->family, h->j->source, h->why, sizeof h->why) < 0)
        h->failed = 1;
}

void on_history_row(void *ctx, const tds_meta *meta, const tds_row *row) {
    auto *h = static_cast<header_ctx *>(ctx);
    if (h->failed) return;
    // From a bucket: only the sets written into it below the prefix.
    const backup_config *cfg = h->j->cfg;
    if (cfg->s3.given && meta->ncols > R_DEVICE &&
        (row->is_null[R_DEVICE] || s3_key_in_target(&cfg->s3, row->cells[R_DEVICE]) == nullptr))
        return;
    if (add_history_rows(&h->j->cat, row, meta->ncols, 1, h->why, sizeof h->why) < 0) h->failed = 1;
}

int query_timeout_ms(const job *j) { return j->cfg->query_timeout * 1000; }
int cancel_ms(const job *j) { return j->cfg->cancel_timeout * 1000; }

// The catalogue from msdb.
// 0, -1 once failed; 1 (not failed) when the server refused the question
// itself (msdb not readable: an error of its own, the connection kept) and
// refused_ok is set.
int read_history(job *j, bool refused_ok = false) {
    build_restore_history_sql(j->source, j->sql, sizeof j->sql);
    header_ctx h{j, nullptr, 0, 0, ""};
    if (tds_exec_rows(j->conn, j->sql, &j->meta, on_history_row, &h, query_timeout_ms(j), cancel_ms(j)) < 0) {
        int32_t number = 0, cls = 0;
        tds_last_server_error(&number, &cls);
        if (refused_ok && number != 0 && j->conn->sock > 0 && !cancelled(j)) return 1;
        fail_from_client(j, "history question failed");
        return -1;
    }
    if (h.failed) {
        fail_with(j, h.why, own_failure(SK_E_BACKUP_METADATA));
        return -1;
    }
    return 0;
}

// One file's family number from its LABELONLY, then its sets from HEADERONLY.
int read_file_headers(job *j, const char *path, bool url) {
    char esc[2 * PATH_CAP + 2];
    escape_quote(path, esc, sizeof esc);
    const char *dev = url ? "URL" : "DISK";
    const char *cred_open = j->cfg->credential[0] != '\0' ? " WITH CREDENTIAL = N'" : "";
    char cred[2 * SYSNAME_CAP + 2] = "";
    if (cred_open[0] != '\0') escape_quote(j->cfg->credential, cred, sizeof cred);
    const char *cred_close = cred_open[0] != '\0' ? "'" : "";
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) {
        fail_with(j, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return -1;
    }
    snprintf(j->sql, sizeof j->sql, "RESTORE LABELONLY FROM %s = N'%s'%s%s%s", dev, esc, cred_open, cred, cred_close);
    if (url && s3_add_restore_option(&j->cfg->s3, cred_open[0] != '\0', j->sql, sizeof j->sql) < 0) {
        free(row);
        fail_with(j, "statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
        return -1;
    }
    int n = tds_exec_ex(j->conn, j->sql, &j->meta, row, 1, query_timeout_ms(j), nullptr, nullptr, cancel_ms(j));
    long family = 1;
    int seq = n == 1 ? col_named(&j->meta, "FamilySequenceNumber") : -1;
    if (n < 0) {
        free(row);
        fail_from_client(j, nullptr);
        return -1;
    }
    if (seq >= 0 && !take_int(row, seq, 1, PLAN_MAX_FILES, &family)) family = 1;
    free(row);
    snprintf(j->sql, sizeof j->sql, "RESTORE HEADERONLY FROM %s = N'%s'%s%s%s", dev, esc, cred_open, cred, cred_close);
    if (url && s3_add_restore_option(&j->cfg->s3, cred_open[0] != '\0', j->sql, sizeof j->sql) < 0) {
        fail_with(j, "statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
        return -1;
    }
    header_ctx h{j, path, static_cast<int>(family), 0, ""};
    if (tds_exec_rows(j->conn, j->sql, &j->meta, on_header_row, &h, query_timeout_ms(j), cancel_ms(j)) < 0) {
        fail_from_client(j, nullptr);
        return -1;
    }
    if (h.failed) {
        fail_with(j, h.why, own_failure(SK_E_BACKUP_METADATA));
        return -1;
    }
    return 0;
}

// FILELISTONLY of the plan's full backup: the files the database gets, and where.
int read_files(job *j, const char *data_folder, const char *log_folder) {
    const backup_set_info &full = j->cat.sets[j->plan.steps[0]];
    text_buf b{j->sql, 0, sizeof j->sql, false};
    put(&b, "RESTORE FILELISTONLY FROM ");
    for (int f = 0; f < full.nfiles; f++) {
        const char *path = catalog_file(&j->cat, &full, f);
        if (path == nullptr) {
            char why[PATH_CAP + 128];
            snprintf(why, sizeof why, "family %d of the full backup's media was not named", f + 1);
            fail_with(j, why, own_failure(SK_E_FILE_PLACES));
            return -1;
        }
        put(&b, "%s%s = N'", f > 0 ? ", " : "", j->rc->url ? "URL" : "DISK");
        put_quoted(&b, path, false);
        put(&b, "'");
    }
    put(&b, " WITH FILE = %d", full.position);
    if (j->cfg->credential[0] != '\0') {
        put(&b, ", CREDENTIAL = N'");
        put_quoted(&b, j->cfg->credential, false);
        put(&b, "'");
    }
    if (b.full || (j->rc->url && s3_add_restore_option(&j->cfg->s3, 1, j->sql, sizeof j->sql) < 0)) {
        fail_with(j, "statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
        return -1;
    }
    auto *rows = static_cast<tds_row *>(malloc(RESTORE_MAX_FILES * sizeof(tds_row)));
    if (rows == nullptr) {
        fail_with(j, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return -1;
    }
    int64_t decoded = 0;
    int n = tds_exec_ex(j->conn, j->sql, &j->meta, rows, RESTORE_MAX_FILES, query_timeout_ms(j), &decoded, nullptr,
                        cancel_ms(j));
    int rc = -1;
    if (n < 0) {
        fail_from_client(j, nullptr);
    } else if (decoded > RESTORE_MAX_FILES) {
        fail_with(j, "the backup has more files than a restore places", own_failure(SK_E_FILE_PLACES));
    } else if (place_files(&j->meta, rows, n, j->database, j->rc, data_folder, log_folder, j->files, &j->nfiles,
                           j->why, sizeof j->why) < 0) {
        char why[sizeof j->why];
        snprintf(why, sizeof why, "%s", j->why);
        fail_with(j, why, own_failure(SK_E_FILE_PLACES));
    } else {
        rc = 0;
    }
    free(rows);
    return rc;
}

// Runs a statement after a cancel or failure (the state, a drill's drop):
// watched only by a free, bounded by the query time-out (60 s when none).
int run_cleanup(job *j, const char *sql, tds_meta *meta, tds_row *rows, int capacity) {
    int32_t *was = j->conn->cancel;
    j->conn->cancel = reinterpret_cast<int32_t *>(&j->s->hard_cancel);
    int timeout = j->cfg->query_timeout > 0 ? query_timeout_ms(j) : 60000;
    int n = j->conn->sock > 0 ? tds_exec_ex(j->conn, sql, meta, rows, capacity, timeout, nullptr, nullptr, cancel_ms(j))
                              : -1;
    j->conn->cancel = was;
    return n;
}

// The database's state as the server reports it: "online", "restoring",
// "standby", or empty when it cannot tell (no such database, no answer).
void read_state(job *j) {
    j->state[0] = '\0';
    char name[2 * SYSNAME_CAP + 2];
    escape_quote(j->database, name, sizeof name);
    char sql[1024];
    snprintf(sql, sizeof sql, "SELECT d.state_desc, d.is_in_standby FROM sys.databases d WHERE d.name = N'%s'", name);
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) return;
    tds_meta meta;
    if (run_cleanup(j, sql, &meta, row, 1) == 1 && meta.ncols >= 2 && !row->is_null[0]) {
        bool standby = !row->is_null[1] && strcmp(row->cells[1], "1") == 0;
        if (strcmp(row->cells[0], "RESTORING") == 0) snprintf(j->state, sizeof j->state, "restoring");
        else if (strcmp(row->cells[0], "ONLINE") == 0) snprintf(j->state, sizeof j->state, standby ? "standby" : "online");
        else {
            // OFFLINE, RECOVERY_PENDING, SUSPECT, EMERGENCY...: as the server words it.
            size_t k = 0;
            for (; row->cells[0][k] != '\0' && k + 1 < sizeof j->state; k++) {
                char c = row->cells[0][k];
                j->state[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            j->state[k] = '\0';
        }
    }
    free(row);
}

void begin_phase(backup_session *s, int32_t phase) {
    s->phase_start_ms.store(now_ms(), std::memory_order_relaxed);  // relaxed: single words, start first
    s->phase.store(phase, std::memory_order_relaxed);
}

// The plan's steps, one statement each, each confirmed by 3014.
void run_steps(job *j) {
    backup_session *s = j->s;
    char *sql = static_cast<char *>(malloc(STEP_SQL_CAP));
    if (sql == nullptr) {
        fail_with(j, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return;
    }
    begin_phase(s, PHASE_RESTORE);
    int64_t started = now_ms();
    for (size_t i = 0; i < j->plan.nsteps && !j->failed; i++) {
        if (cancelled(j)) {
            fail_with(j, "cancelled", own_failure(TDS_E_CANCELLED));
            break;
        }
        if (build_restore_step_sql(&j->cat, &j->plan, i, j->database, j->rc, j->files, j->nfiles, j->cfg->checksum,
                                   j->cfg->credential, sql, STEP_SQL_CAP) < 0 ||
            (j->rc->url && s3_add_restore_option(&j->cfg->s3, 1, sql, STEP_SQL_CAP) < 0)) {
            fail_with(j, "restore statement too long", own_failure(SK_E_STATEMENT_TOO_LONG));
            break;
        }
        s->rs.step.store(static_cast<int32_t>(i + 1), std::memory_order_relaxed);  // relaxed: a single word for polls
        s->saw_backup = 0;  // 3014 confirms a restore as it confirms a backup
        if (tds_exec_ex(j->conn, sql, nullptr, nullptr, 0, 0, nullptr, nullptr, cancel_ms(j)) < 0) {
            fail_from_client(j, nullptr);
            break;
        }
        if (!s->saw_backup) {
            fail_with(j, "restore not confirmed by the server", own_failure(SK_E_RESTORE_UNCONFIRMED));
            break;
        }
        j->steps_done = i + 1;
        int32_t pct = static_cast<int32_t>((i + 1) * 100 / j->plan.nsteps);
        if (pct > s->percent.load(std::memory_order_relaxed)) s->percent.store(pct, std::memory_order_relaxed);
    }
    j->restore_ms = now_ms() - started;
    free(sql);
}

// ---- the answer ----------------------------------------------------------------

void put_lsn_member(text_buf *b, const char *key, const char *v) {
    if (v[0] == '\0') put(b, ",\"%s\":null", key);
    else put(b, ",\"%s\":\"%s\"", key, v);
}

void put_plan(text_buf *b, const job *j) {
    if (!j->planned) return;
    put(b, ",\"steps\":[");
    for (size_t i = 0; i < j->plan.nsteps; i++) {
        const backup_set_info &st = j->cat.sets[j->plan.steps[i]];
        put(b, "%s{\"kind\":\"%s\",\"files\":[", i > 0 ? "," : "", kind_word(st.kind));
        for (int f = 0; f < st.nfiles; f++) {
            const char *path = catalog_file(&j->cat, &st, f);
            put(b, "%s\"", f > 0 ? "," : "");
            put_json(b, path != nullptr ? path : "");
            put(b, "\"");
        }
        put(b, "],\"position\":%d", st.position);
        put_lsn_member(b, "first_lsn", st.first_lsn);
        put_lsn_member(b, "last_lsn", st.last_lsn);
        put_lsn_member(b, "checkpoint_lsn", st.checkpoint_lsn);
        put_lsn_member(b, "database_backup_lsn", st.database_backup_lsn);
        put(b, ",\"finished_at\":\"%s\",\"done\":%s}", st.finished_at, i < j->steps_done ? "true" : "false");
    }
    put(b, "]");
    if (j->nfiles > 0) {
        put(b, ",\"data_files\":[");
        for (int f = 0; f < j->nfiles; f++) {
            put(b, "%s{\"logical\":\"", f > 0 ? "," : "");
            put_json(b, j->files[f].logical);
            put(b, "\",\"type\":\"%c\",\"path\":\"", j->files[f].type);
            put_json(b, j->files[f].path);
            put(b, "\"}");
        }
        put(b, "]");
    }
    put(b, ",\"reaches\":{");
    if (j->plan.reaches_lsn[0] != '\0') put(b, "\"lsn\":\"%s\"", j->plan.reaches_lsn);
    else put(b, "\"lsn\":null");
    if (j->plan.reaches_time[0] != '\0') put(b, ",\"time\":\"%s\"}", j->plan.reaches_time);
    else put(b, ",\"time\":null}");
}

// Writes the answer into the slot and stores the final state after it.
void finish(job *j) {
    backup_session *s = j->s;
    const bool drill = j->rc->operation == OP_DRILL;
    char *out = static_cast<char *>(malloc(RESULT_JSON_CAP));
    if (out != nullptr) {
        text_buf b{out, 0, RESULT_JSON_CAP, false};
        if (j->failed) {
            format_failure(out, RESULT_JSON_CAP, j->why, j->info);
            b.len = strlen(out) - 1;  // members follow before the closing brace
            out[b.len] = '\0';
        } else {
            put(&b, "{\"ok\":true");
        }
        put(&b, ",\"operation\":\"%s\",\"database\":\"", drill ? "drill" : "restore");
        put_json(&b, j->cfg->database);
        put(&b, "\"");
        if (!drill) {
            put(&b, ",\"source_database\":\"");
            put_json(&b, j->source);
            put(&b, "\",\"plan_only\":%s", j->rc->plan_only ? "true" : "false");
        } else {
            put(&b, ",\"scratch_database\":\"");
            put_json(&b, j->database);
            put(&b, "\"");
        }
        if (j->cfg->s3.given) {
            put(&b, ",\"plan_source\":\"%s\"", j->plan_source);
            if (j->bucket_folder[0] != '\0') {
                put(&b, ",\"bucket_folder\":\"");
                put_json(&b, j->bucket_folder);
                put(&b, "\",\"objects_listed\":%zu,\"objects_read\":%zu", j->objects_listed, j->objects_read);
            }
        }
        put_plan(&b, j);
        put(&b, ",\"steps_done\":%zu", j->steps_done);
        if (!j->rc->plan_only && !drill) {
            if (j->state[0] != '\0') put(&b, ",\"state\":\"%s\"", j->state);
            else put(&b, ",\"state\":null");
        }
        if (drill) {
            put(&b, ",\"restored\":%s,\"checkdb_errors\":%d,\"checkdb_messages\":[", j->restored ? "true" : "false",
                s->rs.checkdb_errors);
            int kept = s->rs.checkdb_seen < CHECKDB_KEPT ? s->rs.checkdb_seen : CHECKDB_KEPT;
            for (int k = 0; k < kept; k++) {
                put(&b, "%s{\"number\":%d,\"text\":\"", k > 0 ? "," : "", s->rs.checkdb[k].number);
                put_json(&b, s->rs.checkdb[k].text);
                put(&b, "\"}");
            }
            put(&b, "],\"dropped\":%s", j->dropped ? "true" : "false");
            if (!j->dropped) {
                put(&b, ",\"drop_error\":\"");
                put_json(&b, j->drop_error);
                put(&b, "\"");
            }
            put(&b, ",\"restore_ms\":%" PRId64 ",\"checkdb_ms\":%" PRId64 ",\"drop_ms\":%" PRId64, j->restore_ms,
                j->checkdb_ms, j->drop_ms);
        }
        put(&b, ",\"elapsed_ms\":%" PRId64 ",\"encryption\":\"%s\"",
            now_ms() - s->start_ms.load(std::memory_order_relaxed),
            tds_encryption_name(s->encryption.load(std::memory_order_relaxed)));
        char routed[2 * ROUTED_TO_CAP];
        routed_member(s->routed_to, routed, sizeof routed);
        put(&b, "%s}", routed);
        if (b.full) format_failure(out, RESULT_JSON_CAP, "answer too large", own_failure(SK_E_RESULT_TOO_LARGE));
    }
    pthread_mutex_lock(&s->lock);
    free(s->rs.answer);
    s->rs.answer = out;  // null: out of memory, then the failure below answers
    if (j->failed) {
        copy_cut(s->error, sizeof s->error, out != nullptr ? j->why : "out of memory");
        s->error_info = out != nullptr ? j->info : own_failure(TDS_E_OUT_OF_MEMORY);
    }
    pthread_mutex_unlock(&s->lock);
    s->elapsed_ms.store(now_ms() - s->start_ms.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (!j->failed) s->percent.store(100, std::memory_order_relaxed);
    s->state.store(j->failed ? STATE_FAILED : STATE_DONE, std::memory_order_release);  // after the answer
}

// ---- CHECKDB ---------------------------------------------------------------------

void on_checkdb_error(void *ctx, int32_t number, const char *text) {
    auto *s = static_cast<backup_session *>(ctx);
    restore_state &r = s->rs;
    if (r.checkdb_seen < CHECKDB_KEPT) {
        r.checkdb[r.checkdb_seen].number = number;
        copy_cut(r.checkdb[r.checkdb_seen].text, sizeof r.checkdb[r.checkdb_seen].text, text);
    }
    r.checkdb_seen++;
    if (number == 8989) {
        // "CHECKDB found A allocation errors and B consistency errors in database 'DB'."
        long a = 0, b = 0;
        if (sscanf(text, "CHECKDB found %ld allocation errors and %ld consistency errors", &a, &b) == 2)
            r.checkdb_errors = static_cast<int32_t>(a + b);
    }
}

void run_checkdb(job *j) {
    backup_session *s = j->s;
    begin_phase(s, PHASE_CHECKDB);
    int64_t started = now_ms();
    char name[2 * SYSNAME_CAP + 2];
    escape_bracket(j->database, name, sizeof name);
    snprintf(j->sql, sizeof j->sql, "DBCC CHECKDB ([%s]) WITH NO_INFOMSGS, ALL_ERRORMSGS", name);
    s->rs.checkdb_seen = 0;
    s->rs.checkdb_errors = 0;
    tds_set_error_cb(j->conn, on_checkdb_error);
    int n = tds_exec_ex(j->conn, j->sql, nullptr, nullptr, 0, 0, nullptr, nullptr, cancel_ms(j));
    tds_set_error_cb(j->conn, nullptr);
    j->checkdb_ms = now_ms() - started;
    int32_t number = 0, cls = 0;
    tds_last_server_error(&number, &cls);
    if (n < 0 && (cancelled(j) || number == 0)) {
        fail_from_client(j, "CHECKDB failed");  // cancelled, timed out, the connection lost
        return;
    }
    bool findings = false;
    for (int k = 0; k < s->rs.checkdb_seen && k < CHECKDB_KEPT; k++) {
        int32_t m = s->rs.checkdb[k].number;
        // Consistency errors (89xx, 8989 the summary) and data purity errors (257x), not
        // the statement's own failures (2520: no such database).
        findings = findings || (m >= 8900 && m <= 8999) || (m >= 2570 && m <= 2579);
    }
    if (n < 0 && !findings) {
        fail_from_client(j, "CHECKDB failed");  // the statement itself failed (no such database...)
        return;
    }
    if (s->rs.checkdb_errors == 0 && n < 0) s->rs.checkdb_errors = s->rs.checkdb_seen;
    if (s->rs.checkdb_errors > 0) {
        char why[128];
        snprintf(why, sizeof why, "CHECKDB found %d consistency errors in the restored database",
                 s->rs.checkdb_errors);
        fail_with(j, why, {SK_E_CHECKDB_ERRORS, number, cls});
    }
}

void run_drop(job *j) {
    backup_session *s = j->s;
    begin_phase(s, PHASE_DROP);
    int64_t started = now_ms();
    read_state(j);
    if (j->state[0] == '\0') {
        snprintf(j->drop_error, sizeof j->drop_error,
                 j->conn->sock > 0 ? "the scratch database does not exist (never created)"
                                   : "the connection was closed before the drop");
    } else {
        char name[2 * SYSNAME_CAP + 2];
        escape_bracket(j->database, name, sizeof name);
        char sql[1024];
        snprintf(sql, sizeof sql, "DROP DATABASE [%s]", name);
        if (run_cleanup(j, sql, nullptr, nullptr, 0) == 0) j->dropped = true;
        else copy_cut(j->drop_error, sizeof j->drop_error, j->conn->err);
    }
    j->drop_ms = now_ms() - started;
}

// {database}_drill_{UTC time}, the database part cut so that the name stays a sysname.
void scratch_name(const char *database, char *out, size_t cap) {
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "_drill_%Y%m%dT%H%M%SZ", &t);
    char base[SYSNAME_CAP];
    copy_cut(base, 128 - strlen(stamp), database);  // 128 characters at most, ASCII stamp
    snprintf(out, cap, "%s%s", base, stamp);
}

// The server's default folders for new databases' files.
void default_folders(job *j, char *data, char *log) {
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) return;
    int n = tds_exec_ex(j->conn,
                        "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS NVARCHAR(260)), "
                        "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS NVARCHAR(260))",
                        &j->meta, row, 1, query_timeout_ms(j), nullptr, nullptr, cancel_ms(j));
    if (n == 1 && j->meta.ncols >= 2) {
        if (!row->is_null[0]) copy_cut(data, PATH_CAP, row->cells[0]);
        if (!row->is_null[1]) copy_cut(log, PATH_CAP, row->cells[1]);
    }
    free(row);
}

// An s3 target: refused before anything S3 is sent on a server before 2022
// or a session not wholly inside TLS; then this server's name and the
// credential the server reads the bucket with, made or updated as a backup
// makes it (also for a plan only: the server reads the objects' headers).
// Every statement of the restore names its objects by URL.
int prepare_s3(job *j) {
    backup_session *s = j->s;
    server_edition ed;
    auto *row = static_cast<tds_row *>(malloc(sizeof(tds_row)));
    if (row == nullptr) {
        fail_with(j, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return -1;
    }
    int n = tds_exec_ex(j->conn, EDITION_SQL, &j->meta, row, 1, query_timeout_ms(j), nullptr, nullptr, cancel_ms(j));
    if (n >= 0) read_edition(row, n, &ed);
    free(row);
    if (n < 0) {
        fail_from_client(j, "edition check failed");
        return -1;
    }
    char why[SLOT_ERROR_CAP];
    failure_info info{};
    int64_t bytes = 0;
    int exists = 0;
    const char *what = j->rc->operation == OP_DRILL ? "S3 drills" : "S3 restores";
    if (s3_session_check(s, &ed, j->s3_secret, what, why, sizeof why, &info) < 0 ||
        s3_server_facts(j->cfg, j->conn, j->s3_server, sizeof j->s3_server, &bytes, &exists, why, sizeof why,
                        &info) < 0 ||
        s3_set_credential(j->cfg, j->conn, j->s3_secret, exists, why, sizeof why, &info) < 0) {
        fail_with(j, why, info);
        return -1;
    }
    s->rcfg.url = 1;  // the worker's own copy of the keys; no other thread reads it
    return 0;
}

// The keys of a bucket folder's objects.
struct key_list {
    s3_object_list objects;
    const char **keys;  // malloc'd, into objects
    size_t n;
};

void key_list_free(key_list *l) {
    free(l->keys);
    s3_object_list_free(&l->objects);
    *l = key_list{};
}

// Every key under folder, from the bucket's own listing (s3_list_objects:
// at most S3_LIST_MAX of them). 0, or -1 with why.
int list_folder(job *j, const char *folder, key_list *out, char *why, size_t why_cap) {
    *out = key_list{};
    const int rc = s3_list_objects(&j->cfg->s3, j->s3_secret, folder, &out->objects, why, why_cap);
    if (rc == 1) snprintf(why, why_cap, "libcurl (libcurl.so.4) cannot be loaded: the bucket cannot be listed");
    if (rc != 0) return -1;
    out->keys = static_cast<const char **>(malloc((out->objects.n > 0 ? out->objects.n : 1) * sizeof(const char *)));
    if (out->keys == nullptr) {
        snprintf(why, why_cap, "out of memory");
        return -1;
    }
    for (size_t i = 0; i < out->objects.n; i++) out->keys[i] = out->objects.items[i].key;
    out->n = out->objects.n;
    return 0;
}

// The catalogue from the bucket's listing of the source's folder: the
// headers of the newest full backup's objects and of every one after it,
// then of older full backups' one at a time while no plan reaches the stop
// point; at most S3_PLAN_MAX_BACKUPS backups read.
int read_bucket(job *j, const plan_stop *stop) {
    const s3_target *t = &j->cfg->s3;
    j->plan_source = "bucket";
    const char *server = j->rc->source_server[0] != '\0' ? j->rc->source_server : j->s3_server;
    char folder[S3_URL_MAX + 1];
    if (s3_database_folder(t, server, j->source, folder, sizeof folder) < 0 ||
        s3_object_url(t, folder, j->bucket_folder, sizeof j->bucket_folder) < 0) {
        fail_with(j, "the bucket folder's URL would pass 259 characters", own_failure(SK_E_STATEMENT_TOO_LONG));
        return -1;
    }
    key_list list{};
    char why[1024];
    if (list_folder(j, folder, &list, why, sizeof why) < 0) {
        fail_with(j, why, own_failure(SK_E_BACKUP_METADATA));
        return -1;
    }
    j->objects_listed = list.n;
    auto *picked = static_cast<size_t *>(malloc((list.n > 0 ? list.n : 1) * sizeof(size_t)));
    auto *done = static_cast<bool *>(calloc(list.n > 0 ? list.n : 1, sizeof(bool)));
    if (picked == nullptr || done == nullptr) {
        free(picked);
        free(done);
        key_list_free(&list);
        fail_with(j, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return -1;
    }
    size_t read = 0;
    for (int depth = 1; !j->failed; depth++) {
        size_t npicked = 0;
        int older = 0;
        if (s3_pick_keys(folder, list.keys, list.n, depth, S3_PLAN_MAX_BACKUPS, picked, &npicked, &older, why,
                         sizeof why) < 0) {
            // No full backup, or too many backups to read (a deeper try
            // is made only while an older full backup exists).
            char text[sizeof why + SYSNAME_CAP + 32];
            snprintf(text, sizeof text, "no restore plan for %s: %s", j->source, why);
            fail_with(j, text, own_failure(SK_E_NO_RESTORE_PLAN));
            break;
        }
        char url[S3_URL_MAX + 1];
        for (size_t k = 0; k < npicked && !j->failed; k++) {
            if (done[picked[k]]) continue;
            done[picked[k]] = true;
            if (s3_object_url(t, list.keys[picked[k]], url, sizeof url) < 0) continue;  // no statement could name it
            read_file_headers(j, url, true);
            read++;
        }
        restore_plan trial{};
        const bool planned = !j->failed && plan_restore(&j->cat, stop, &trial) == 0;
        plan_free(&trial);
        if (planned || !older) break;
    }
    j->objects_read = read;
    free(picked);
    free(done);
    key_list_free(&list);
    return j->failed ? -1 : 0;
}

}  // namespace

void run_restore(backup_session *s, tds_conn *conn, const char *s3_secret) {
    auto *j = static_cast<job *>(calloc(1, sizeof(job)));
    if (j == nullptr) {
        worker_fail(s, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
        return;
    }
    j->s = s;
    j->conn = conn;
    j->cfg = &s->cfg;
    j->rc = &s->rcfg;
    const restore_config *rc = j->rc;
    const bool drill = rc->operation == OP_DRILL;
    snprintf(j->source, sizeof j->source, "%s", rc->source_database[0] != '\0' ? rc->source_database : s->cfg.database);
    if (drill) {
        if (rc->scratch_database[0] != '\0') snprintf(j->database, sizeof j->database, "%s", rc->scratch_database);
        else scratch_name(s->cfg.database, j->database, sizeof j->database);
    } else {
        snprintf(j->database, sizeof j->database, "%s", s->cfg.database);
    }
    j->s3_secret = s3_secret;
    j->plan_source = rc->from_history || drill ? "history" : rc->from_bucket ? "bucket" : "files";
    // Restores read LSNs, GUIDs and times from their answers: every value exact.
    tds_set_exact_values(conn, 1);
    begin_phase(s, PHASE_PLAN);
    if (s->cfg.s3.given) prepare_s3(j);

    // The catalogue: msdb, or the files' headers (a drill of a named set: its file).
    plan_stop stop = rc->stop;
    if (j->failed) {
        // the s3 target's refusal or credential failure: nothing planned
    } else if (drill && rc->position > 0) {
        const char *p = s->cfg.paths;
        for (int32_t i = 0; i < s->cfg.stripe_count && !j->failed; i++) {
            read_file_headers(j, p, s->cfg.url != 0);
            p += strlen(p) + 1;
        }
        // The named set is the stop point: the chain up to its end.
        bool found = false;
        for (size_t i = 0; i < j->cat.nsets && !j->failed; i++) {
            const backup_set_info &st = j->cat.sets[i];
            if (st.position == rc->position && st.nfiles > 0 &&
                strcmp(catalog_file(&j->cat, &st, 0) != nullptr ? catalog_file(&j->cat, &st, 0) : "", s->cfg.paths) == 0) {
                stop.kind = plan_stop::AT_LSN;
                snprintf(stop.value, sizeof stop.value, "%s", st.last_lsn);
                found = true;
            }
        }
        if (!found && !j->failed) {
            char why[2048];
            snprintf(why, sizeof why, "no backup of %s at position %d in %s", j->source, rc->position, s->cfg.out_path);
            fail_with(j, why, own_failure(SK_E_INVALID_VALUE));
        }
    } else if (rc->from_bucket) {
        read_bucket(j, &stop);
    } else if (rc->from_history || drill) {
        // From a bucket whose sets this server's history does not hold (or
        // a history it may not read): its listing.
        const int h = read_history(j, s->cfg.s3.given);
        if (h > 0 || (h == 0 && s->cfg.s3.given && j->cat.nsets == 0)) read_bucket(j, &stop);
    } else {
        const char *p = rc->from;
        for (int32_t i = 0; i < rc->nfrom && !j->failed; i++) {
            read_file_headers(j, p, rc->url != 0);
            p += strlen(p) + 1;
        }
    }
    if (!j->failed) {
        if (plan_restore(&j->cat, &stop, &j->plan) < 0) {
            char why[1024];
            snprintf(why, sizeof why, "no restore plan for %s: %s", j->source, j->plan.why);
            fail_with(j, why, own_failure(SK_E_NO_RESTORE_PLAN));
        } else if (j->plan.nsteps > RESTORE_MAX_STEPS) {
            char why[128];
            snprintf(why, sizeof why, "the plan has %zu steps; a restore runs at most %zu", j->plan.nsteps,
                     RESTORE_MAX_STEPS);
            fail_with(j, why, own_failure(SK_E_NO_RESTORE_PLAN));
        } else {
            j->planned = true;
            s->rs.steps.store(static_cast<int32_t>(j->plan.nsteps), std::memory_order_relaxed);  // relaxed: polls
        }
    }
    if (j->planned) {
        char data[PATH_CAP], log[PATH_CAP];
        snprintf(data, sizeof data, "%s", rc->data_folder);
        snprintf(log, sizeof log, "%s", rc->log_folder[0] != '\0' ? rc->log_folder : rc->data_folder);
        // A drill's files never go where the source database's are.
        if (drill && data[0] == '\0' && rc->nmoves == 0) default_folders(j, data, log);
        if (drill && log[0] == '\0') snprintf(log, sizeof log, "%s", data);
        read_files(j, data, log);
    }
    if (!j->failed && cancelled(j)) fail_with(j, "cancelled", own_failure(TDS_E_CANCELLED));
    if (!j->failed && !rc->plan_only) {
        if (rc->single_user && !drill) {
            // Only when asked: others' sessions are ended, their work rolled back.
            read_state(j);
            if (j->state[0] != '\0') {
                char name[2 * SYSNAME_CAP + 2];
                escape_bracket(j->database, name, sizeof name);
                snprintf(j->sql, sizeof j->sql, "ALTER DATABASE [%s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", name);
                if (tds_exec_ex(conn, j->sql, nullptr, nullptr, 0, query_timeout_ms(j), nullptr, nullptr,
                                cancel_ms(j)) < 0)
                    fail_from_client(j, "single_user failed");
            }
        }
        if (!j->failed) run_steps(j);
        j->restored = !j->failed && j->steps_done == j->plan.nsteps;
        if (s->rs.step.load(std::memory_order_relaxed) > 0) read_state(j);  // a step was sent
        if (drill && j->restored && !cancelled(j)) run_checkdb(j);
        if (drill) run_drop(j);
    }
    finish(j);
    plan_free(&j->plan);
    catalog_free(&j->cat);
    free(j);
}

void format_restore_result(const backup_session *s, char *out) {
    if (s->rs.answer != nullptr) {
        copy_cut(out, RESULT_JSON_CAP, s->rs.answer);
        return;
    }
    format_failure(out, RESULT_JSON_CAP, s->error, s->error_info);
}
