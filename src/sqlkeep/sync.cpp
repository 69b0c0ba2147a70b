// The calls that answer at once on the caller's thread: version, last error,
// connection test and database listing. Each server call parses, logs in,
// runs its queries, formats its answer into the calling thread's answer
// buffer and closes. Any number of threads may call them at once: the last
// error and the answers are per thread, the rows of a call are its own.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"
#include "sqlkeep/config.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/shutdown.h"
#include "sqlkeep/thread_state.h"
#include "sqlkeep/tracing.h"
#include "sqlkeep_version.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

namespace {

constexpr int LIST_ROWS = 256;
constexpr const char *OUT_OF_MEMORY_ANSWER =
    "{\"ok\":false,\"error\":\"out of memory\",\"error_code\":\"out_of_memory\",\"error_kind\":\"resource\"}";

constexpr const char *VERSION_SQL =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))";
// The login as the server names it (DOMAIN\user for a Windows login).
constexpr const char *LOGIN_NAME_SQL = "SELECT SUSER_SNAME()";
constexpr const char *LIST_SQL =
    "SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM "
    "sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE "
    "d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name";

// The members of a listing entry beyond name, size and recovery come from
// questions of their own, each allowed to fail: a server without
// availability groups (before 2012) has no fn_hadr_* function, and a login
// may not read msdb. The entry's member is then null; the listing stands.
constexpr const char *LIST_STATE_SQL =
    "SELECT d.name, d.state_desc, d.is_read_only FROM sys.databases d WHERE d.database_id > 4 AND "
    "d.state = 0";
// The newest finish time of each kind, COPY_ONLY sets left out: they are
// outside the chain a plan continues. The names are compared in the
// server's collation, whatever msdb's own is.
constexpr const char *LIST_HISTORY_SQL =
    "SELECT bs.database_name, "
    "CONVERT(NVARCHAR(23), MAX(CASE WHEN bs.type = 'D' THEN bs.backup_finish_date END), 126), "
    "CONVERT(NVARCHAR(23), MAX(CASE WHEN bs.type = 'I' THEN bs.backup_finish_date END), 126), "
    "CONVERT(NVARCHAR(23), MAX(CASE WHEN bs.type = 'L' THEN bs.backup_finish_date END), 126) "
    "FROM msdb.dbo.backupset bs WHERE bs.is_copy_only = 0 AND bs.database_name IN (SELECT d.name "
    "COLLATE DATABASE_DEFAULT FROM sys.databases d WHERE d.database_id > 4 AND d.state = 0) "
    "GROUP BY bs.database_name";
constexpr const char *LIST_REPLICA_SQL =
    "SELECT d.name, sys.fn_hadr_backup_is_preferred_replica(d.name) FROM sys.databases d WHERE "
    "d.database_id > 4 AND d.state = 0";

// Every database but tempdb, for what a selection of databases needs: the
// system ones and the user ones that are not online (neither in the
// listing), and for each whether it belongs to an availability group or is
// a snapshot, neither of which can be backed up here as an ordinary one.
constexpr const char *LIST_OTHERS_SQL =
    "SELECT d.name, d.state_desc, d.is_read_only, d.recovery_model_desc, CAST(CASE WHEN d.replica_id IS "
    "NULL THEN 0 ELSE 1 END AS BIT), CAST(CASE WHEN d.source_database_id IS NULL THEN 0 ELSE 1 END AS BIT), "
    "CAST(CASE WHEN d.database_id <= 4 THEN 1 ELSE 0 END AS BIT) FROM sys.databases d WHERE d.database_id <> 2 "
    "ORDER BY d.name";
constexpr int OTHER_ROWS = 64;  // system and unavailable databases the answer names

constexpr size_t LIST_NAME_CAP = 512;  // a sysname takes at most 384 bytes of UTF-8

// One database of the listing while its answer is put together. Texts are
// JSON values, escaped; an empty one is written as null.
struct list_entry {
    char name[LIST_NAME_CAP];  // the cell as it came, for matching
    char name_json[256];
    char size[24];
    char recovery[64];
    char state[128];
    int32_t read_only;        // -1 unknown
    char last_full[32];
    char last_differential[32];
    char last_log[32];
    int32_t preferred;        // -1 unknown
    int32_t in_group;         // a member of an availability group; -1 unknown
    int32_t snapshot;         // a database snapshot; -1 unknown
};

// A database the listing does not show (a system one, or one not online),
// as the answer's other_databases names it. Texts are JSON-escaped.
struct other_entry {
    char name_json[256];
    char state[128];
    char recovery[64];
    int32_t read_only, in_group, system;
};

// What one listing call works in, on the heap: a tds_row is 256 KiB and the
// caller's stack may be small. Zeroed pages never written (a short listing,
// the cells past the last column) cost no memory.
struct listing_work {
    tds_row rows[LIST_ROWS];
    list_entry entries[LIST_ROWS];
    other_entry others[OTHER_ROWS];
    int nothers;
};

// Sets the last error and answers the failure in out; always -1.
int sync_fail(char *out, const char *text, failure_info info, const char *extra = nullptr) {
    set_g_err(text);
    format_failure(out, SYNC_ANSWER_CAP, text, info, extra);
    return -1;
}

// Room for the members every answer of a call that took a document ends
// with: ignored_keys, and trace_error when the trace could not be opened.
constexpr size_t MEMBERS_CAP = IGNORED_KEYS_CAP + 64 + 2 * 6 * ERR_CAP;

// Ends the calling thread's trace when a synchronous call returns.
struct call_trace {
    call_trace() = default;
    call_trace(const call_trace &) = delete;
    call_trace &operator=(const call_trace &) = delete;
    ~call_trace() { trace_call_end(); }
};

// Parses the document and logs in without a database, bounded by the
// configured login time-out; the password is wiped from cfg either way.
// 0 when logged in, with the encryption used in sec; -1 with the last error
// set to "invalid config json", a refusal of config_refusal ("invalid port",
// "invalid encrypt", ...), "user required" or the client's login failure
// text, the failure answer (with the members) in out, and nothing left
// open. members receives what every answer of the call ends with
// (ignored_keys, trace_error); the call's trace (tag, call) begins once the
// document is read. routed receives
// the answer member ,"routed_to":"..." after a routed login, else the empty
// text.
int sync_connect(const char *doc, tds_conn *conn, backup_config *cfg, tds_security *sec, char *out, char *routed,
                 size_t routed_cap, char *members, const char *tag) {
    library_ready();
    tds_login_extra login{};
    memset(sec, 0, sizeof *sec);
    const char *failure = nullptr;
    failure_info info = own_failure(SK_E_INVALID_JSON);
    int32_t refusal = 0;
    // A null document is read as an empty text: refused, with the defaults in cfg.
    int parsed = parse_config(doc != nullptr ? doc : "", cfg) == 0;
    char why[ERR_CAP];
    trace_call_begin(cfg, tag, tag, why, sizeof why);
    ignored_member(cfg, members, MEMBERS_CAP);
    size_t used = strlen(members);
    trace_error_member(why, members + used, MEMBERS_CAP - used);
    if (!parsed) {
        failure = "invalid config json";
    } else if (config_refusal(cfg, &refusal) != nullptr) {
        failure = config_refusal(cfg);
        info = own_failure(refusal);
    } else if (config_needs_user(cfg) && cfg->user[0] == '\0') {
        failure = "user required";
        info = own_failure(SK_E_REQUIRED);
    }
    if (failure == nullptr) {
        security_of(cfg, sec);
        if (tds_connect_ex(conn, cfg->host, config_port(cfg), cfg->user, cfg->password, nullptr,
                           cfg->login_timeout * 1000, nullptr, &login, sec) < 0) {
            failure = conn->err;
            info = client_failure(conn);
        }
    }
    wipe_secrets(cfg);
    routed_member(login.routed_to, routed, routed_cap);
    if (failure == nullptr) return 0;
    if (tds_trace_on()) tds_trace("answer: %s", failure);
    return sync_fail(out, failure, info, members);
}

// A zeroed heap block of size bytes for a call on the logged-in conn; null
// after closing conn and answering "out of memory" in out.
void *call_block(tds_conn *conn, char *out, size_t size) {
    void *p = calloc(1, size);
    if (p == nullptr) {
        tds_close(conn);
        sync_fail(out, "out of memory", own_failure(TDS_E_OUT_OF_MEMORY));
    }
    return p;
}

// Appends text to out (SYNC_ANSWER_CAP bytes) at *len, bounded by the room left.
void append(char *out, size_t *len, const char *text) {
    if (*len >= SYNC_ANSWER_CAP - 1) return;
    int n = snprintf(out + *len, SYNC_ANSWER_CAP - *len, "%s", text);
    if (n < 0) return;
    size_t stored = static_cast<size_t>(n);
    if (stored > SYNC_ANSWER_CAP - 1 - *len) stored = SYNC_ANSWER_CAP - 1 - *len;
    *len += stored;
}

// 1 for the decimal text of an integer (optional minus, 1 to 20 digits):
// the size cell goes into the answer unescaped, so anything else would break
// the JSON and counts as NULL.
int plain_integer(const char *s) {
    if (*s == '-') s++;
    size_t n = 0;
    while (s[n] >= '0' && s[n] <= '9') n++;
    return n >= 1 && n <= 20 && s[n] == '\0' && (s[0] != '0' || n == 1);
}

// 1 for an ISO 8601 time as CONVERT(..., 126) writes it.
int iso_time(const char *s) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    size_t n = strlen(s);
    if (n != 19 && n != 23) return 0;
    for (size_t i = 0; i < n; i++) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return 0;
    }
    return 1;
}

void take_time(const tds_row *r, int col, char *out, size_t cap) {
    out[0] = '\0';
    if (!r->is_null[col] && iso_time(r->cells[col])) snprintf(out, cap, "%s", r->cells[col]);
}

list_entry *find_entry(listing_work *w, int count, const char *name) {
    for (int i = 0; i < count; i++)
        if (strcmp(w->entries[i].name, name) == 0) return &w->entries[i];
    return nullptr;
}

// After a failed query: whether the answer was read to its end, so that the
// connection can take the next one. A server's error is, and a time-out
// the server acknowledged (one it did not closed the socket); a transport
// failure leaves the rest unread.
int still_in_step(const tds_conn *conn) {
    static constexpr int32_t broken[] = {TDS_E_READ, TDS_E_WRITE, TDS_E_CANCELLED, TDS_E_BAD_PACKET,
                                         TDS_E_OUT_OF_MEMORY};
    int32_t code = tds_last_failure(conn).code;
    for (int32_t b : broken)
        if (code == b) return 0;
    return conn->sock > 0;
}

// Runs one of the listing's optional questions into rows; the row count, or
// -1 when it failed (and *in_step 0 when no further query may follow).
int optional_query(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, const backup_config *cfg,
                   int *in_step) {
    if (!*in_step) return -1;
    int n = tds_exec_ex(conn, sql, meta, rows, LIST_ROWS, cfg->query_timeout * 1000, nullptr, nullptr,
                        cfg->cancel_timeout * 1000);
    if (n < 0) *in_step = still_in_step(conn);
    return n;
}

// 1 when column i of meta has one of the two type codes. The optional
// questions take an answer only in the shape they asked for, so an answer
// meant for another question never fills a member.
int col_is(const tds_meta *meta, int i, uint8_t a, uint8_t b) {
    return i < meta->ncols && (meta->cols[i].type == a || meta->cols[i].type == b);
}

// MS-TDS 2.2.5.4.1 and 2.2.5.4.2: the type codes tds_column::type carries.
constexpr uint8_t TYPE_BIT = 0x32, TYPE_BITN = 0x68, TYPE_NVARCHAR = 0xE7, TYPE_NCHAR = 0xEF;

int unicode_text(const tds_meta *meta, int i) { return col_is(meta, i, TYPE_NVARCHAR, TYPE_NCHAR); }
int bit(const tds_meta *meta, int i) { return col_is(meta, i, TYPE_BITN, TYPE_BIT); }

// A state_desc: upper-case letters and underscores (ONLINE, RESTORING ...).
int state_word(const char *s) {
    if (*s == '\0') return 0;
    for (; *s != '\0'; s++)
        if (!((*s >= 'A' && *s <= 'Z') || *s == '_')) return 0;
    return 1;
}

// Fills the optional members of the first count entries of w.
void read_listing_extras(tds_conn *conn, listing_work *w, int count, const backup_config *cfg) {
    tds_row *rows = w->rows;
    tds_meta meta;
    int in_step = 1;
    int n = optional_query(conn, LIST_STATE_SQL, &meta, rows, cfg, &in_step);
    if (!(unicode_text(&meta, 0) && unicode_text(&meta, 1) && bit(&meta, 2))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(w, count, rows[i].cells[0]);
        if (e == nullptr) continue;
        if (!rows[i].is_null[1] && state_word(rows[i].cells[1]))
            snprintf(e->state, sizeof e->state, "%s", rows[i].cells[1]);
        if (!rows[i].is_null[2] && (strcmp(rows[i].cells[2], "0") == 0 || strcmp(rows[i].cells[2], "1") == 0))
            e->read_only = rows[i].cells[2][0] == '1';
    }
    n = optional_query(conn, LIST_HISTORY_SQL, &meta, rows, cfg, &in_step);
    if (!(unicode_text(&meta, 0) && unicode_text(&meta, 1) && unicode_text(&meta, 2) && unicode_text(&meta, 3))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(w, count, rows[i].cells[0]);
        if (e == nullptr) continue;
        take_time(&rows[i], 1, e->last_full, sizeof e->last_full);
        take_time(&rows[i], 2, e->last_differential, sizeof e->last_differential);
        take_time(&rows[i], 3, e->last_log, sizeof e->last_log);
    }
    n = optional_query(conn, LIST_REPLICA_SQL, &meta, rows, cfg, &in_step);
    if (!(unicode_text(&meta, 0) && bit(&meta, 1))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(w, count, rows[i].cells[0]);
        if (e == nullptr || rows[i].is_null[1]) continue;
        if (strcmp(rows[i].cells[1], "0") == 0 || strcmp(rows[i].cells[1], "1") == 0)
            e->preferred = rows[i].cells[1][0] == '1';
    }
    n = optional_query(conn, LIST_OTHERS_SQL, &meta, rows, cfg, &in_step);
    if (!(unicode_text(&meta, 0) && unicode_text(&meta, 1) && bit(&meta, 2) && unicode_text(&meta, 3) &&
          bit(&meta, 4) && bit(&meta, 5) && bit(&meta, 6)))
        n = 0;
    auto flag = [](const tds_row &r, int col) {
        return r.is_null[col] ? -1 : strcmp(r.cells[col], "1") == 0 ? 1 : strcmp(r.cells[col], "0") == 0 ? 0 : -1;
    };
    for (int i = 0; i < n; i++) {
        if (list_entry *e = find_entry(w, count, rows[i].cells[0]); e != nullptr) {
            e->in_group = flag(rows[i], 4);
            e->snapshot = flag(rows[i], 5);
            continue;
        }
        if (w->nothers >= OTHER_ROWS) continue;
        other_entry *o = &w->others[w->nothers++];
        json_escape(rows[i].cells[0], o->name_json, sizeof o->name_json);
        if (!rows[i].is_null[1] && state_word(rows[i].cells[1]))
            copy_cut(o->state, sizeof o->state, rows[i].cells[1]);
        if (!rows[i].is_null[3] && state_word(rows[i].cells[3]))
            copy_cut(o->recovery, sizeof o->recovery, rows[i].cells[3]);
        o->read_only = flag(rows[i], 2);
        o->in_group = flag(rows[i], 4);
        o->system = flag(rows[i], 6);
    }
}

// "text" or null.
void json_text_or_null(char *out, size_t cap, const char *text) {
    if (text[0] == '\0')
        snprintf(out, cap, "null");
    else
        snprintf(out, cap, "\"%s\"", text);
}

const char *json_flag(int32_t v) { return v < 0 ? "null" : v ? "true" : "false"; }

}  // namespace

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void copy_cut(char *dst, size_t cap, const char *text) {
    size_t n = utf8_cut(text, strlen(text), cap - 1);
    memmove(dst, text, n);
    dst[n] = '\0';
}

void set_g_err(const char *text) {
    thread_state *t = this_thread_state();
    if (t != nullptr) copy_cut(t->err, sizeof t->err, text);
}

void routed_member(const char *routed_to, char *out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (routed_to[0] == '\0') return;
    char esc[2 * ROUTED_TO_CAP - 16];
    json_escape(routed_to, esc, sizeof esc);
    snprintf(out, cap, ",\"routed_to\":\"%s\"", esc);
}

void format_failure(char *out, size_t cap, const char *text, failure_info info, const char *extra) {
    char esc[1024];
    json_escape(text, esc, sizeof esc);
    char number[64] = "";
    if (info.number != 0 && code_has_server_number(info.code))
        snprintf(number, sizeof number, ",\"error_number\":%d,\"error_class\":%d", info.number, info.cls);
    // Names and kinds are words of the tables: no escaping needed.
    char kind[96] = "";
    if (code_kind(info.code) != nullptr)
        snprintf(kind, sizeof kind, ",\"error_code\":\"%s\",\"error_kind\":\"%s\"", code_name(info.code),
                 code_kind(info.code));
    snprintf(out, cap, "{\"ok\":false,\"error\":\"%s\"%s%s%s}", esc, number, kind, extra != nullptr ? extra : "");
}

failure_info client_failure(const tds_conn *conn) {
    tds_failure f = tds_last_failure(conn);
    if (!code_has_server_number(f.code)) return {f.code, 0, 0};
    return {f.code, f.number, f.cls};
}

SQLKEEP_API const char *sqlkeep_version(void) { return "quorvex-sqlkeep " SQLKEEP_VERSION; }

// The calling thread's last failure text, valid until its next call that
// fails; empty before its first.
SQLKEEP_API const char *sqlkeep_last_error(void) {
    thread_state *t = this_thread_state();
    return t != nullptr ? t->err : "out of memory";
}

// {"ok":true,"server_version":"...",["routed_to":"...",]"encryption":
// "none|login|session|strict","tls_version":"TLSv1.2"|null}, with "unknown"
// as the version when the version query gave no row or a NULL; the failure
// answer with the client's text when the login failed or the version
// question did (a broken packet, a server error, the time-out, bytes that
// did not decode: a connection that cannot answer it is no working one).
// The answer lives in the calling thread's buffer until its next
// synchronous call.
SQLKEEP_API const char *sqlkeep_test_connection(const char *config_json) {
    char *out = this_thread_sync_answer();
    if (out == nullptr) return OUT_OF_MEMORY_ANSWER;
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    tds_security sec;
    char routed[2 * ROUTED_TO_CAP];
    char ignored[MEMBERS_CAP];
    call_trace trace;
    if (sync_connect(config_json, &conn, &cfg, &sec, out, routed, sizeof routed, ignored, "test") < 0) return out;
    // On the heap: a row is 256 KiB, and the caller's stack may be small.
    auto *row = static_cast<tds_row *>(call_block(&conn, out, sizeof(tds_row)));
    if (row == nullptr) return out;
    // The connection is closed next: a time-out sends no ATTENTION (-1).
    int n = tds_exec_ex(&conn, VERSION_SQL, &meta, row, 1, cfg.query_timeout * 1000, nullptr, nullptr, -1);
    if (n < 0) {
        format_failure(out, SYNC_ANSWER_CAP, conn.err, client_failure(&conn), ignored);
    } else {
        char esc[256] = "unknown";
        if (n > 0 && !row->is_null[0]) json_escape(row->cells[0], esc, sizeof esc);
        // The TLS version is OpenSSL's name of it ("TLSv1.2"): no escaping needed.
        char tls[32] = "null";
        if (sec.tls_version[0] != '\0') snprintf(tls, sizeof tls, "\"%s\"", sec.tls_version);
        // The login name: a SQL login's is its user name; a Windows or
        // token login's is the server's to say (null when the question
        // fails or gives no name).
        char login_name[800] = "null";
        if (sec.auth_scheme == SCHEME_SQL) {
            char name[400];
            json_escape(cfg.user, name, sizeof name);
            snprintf(login_name, sizeof login_name, "\"%s\"", name);
        } else if (tds_exec_ex(&conn, LOGIN_NAME_SQL, &meta, row, 1, cfg.query_timeout * 1000, nullptr) > 0 &&
                   !row->is_null[0]) {
            char name[768];
            json_escape(row->cells[0], name, sizeof name);
            snprintf(login_name, sizeof login_name, "\"%s\"", name);
        }
        snprintf(out, SYNC_ANSWER_CAP,
                 "{\"ok\":true,\"server_version\":\"%s\"%s,\"encryption\":\"%s\",\"tls_version\":%s,"
                 "\"auth_scheme\":\"%s\",\"login_name\":%s%s}",
                 esc, routed, tds_encryption_name(sec.used), tls, tds_auth_scheme_name(sec.auth_scheme), login_name,
                 ignored);
    }
    free(row);
    tds_close(&conn);
    return out;
}

// {"ok":true,"databases":[...]} with at most 256 entries in name order,
// ending ],"truncated":true} when the server sent more rows; the failure
// answer with the login's or the listing query's error text otherwise.
// Each entry's state, read-only flag, last backup times and preferred
// replica come from further questions; one that fails leaves its members
// null and the listing as it is. The answer lives in the calling thread's
// buffer until its next synchronous call.
SQLKEEP_API const char *sqlkeep_list_databases(const char *config_json) {
    char *out = this_thread_sync_answer();
    if (out == nullptr) return OUT_OF_MEMORY_ANSWER;
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    tds_security sec;
    char routed[2 * ROUTED_TO_CAP];
    char ignored[MEMBERS_CAP];
    call_trace trace;
    if (sync_connect(config_json, &conn, &cfg, &sec, out, routed, sizeof routed, ignored, "list") < 0) return out;
    auto *w = static_cast<listing_work *>(call_block(&conn, out, sizeof(listing_work)));
    if (w == nullptr) return out;
    tds_row *rows = w->rows;
    int64_t decoded = 0;
    // A failure closes the connection: a time-out sends no ATTENTION (-1).
    int n = tds_exec_ex(&conn, LIST_SQL, &meta, rows, LIST_ROWS, cfg.query_timeout * 1000, &decoded, nullptr, -1);
    if (n < 0) {
        format_failure(out, SYNC_ANSWER_CAP, conn.err, client_failure(&conn), ignored);
        free(w);
        tds_close(&conn);
        return out;
    }
    const int count = n < LIST_ROWS ? n : LIST_ROWS;
    for (int i = 0; i < count; i++) {
        list_entry *e = &w->entries[i];
        memset(e, 0, sizeof *e);
        e->read_only = -1;
        e->preferred = -1;
        e->in_group = -1;
        e->snapshot = -1;
        copy_cut(e->name, sizeof e->name, rows[i].cells[0]);
        json_escape(rows[i].cells[0], e->name_json, sizeof e->name_json);
        json_escape(rows[i].cells[2], e->recovery, sizeof e->recovery);
        snprintf(e->size, sizeof e->size, "%.21s",
                 rows[i].is_null[1] || !plain_integer(rows[i].cells[1]) ? "0" : rows[i].cells[1]);
    }
    read_listing_extras(&conn, w, count, &cfg);
    size_t len = 0;
    out[0] = '\0';
    append(out, &len, "{\"ok\":true,\"databases\":[");
    int written = 0;
    for (int i = 0; i < count; i++) {
        const list_entry *e = &w->entries[i];
        char state[140], full[40], diff[40], log[40];
        char entry[1024];
        json_text_or_null(state, sizeof state, e->state);
        json_text_or_null(full, sizeof full, e->last_full);
        json_text_or_null(diff, sizeof diff, e->last_differential);
        json_text_or_null(log, sizeof log, e->last_log);
        snprintf(entry, sizeof entry,
                 "{\"name\":\"%s\",\"size_mb\":%s,\"recovery\":\"%s\",\"state\":%s,\"is_read_only\":%s,"
                 "\"last_full_backup\":%s,\"last_differential_backup\":%s,\"last_log_backup\":%s,"
                 "\"preferred_replica\":%s,\"availability_group\":%s,\"snapshot\":%s}",
                 e->name_json, e->size, e->recovery, state, json_flag(e->read_only), full, diff, log,
                 json_flag(e->preferred), json_flag(e->in_group), json_flag(e->snapshot));
        if (strlen(entry) + strlen(routed) + strlen(ignored) + len + 24 > SYNC_ANSWER_CAP - 1) continue;
        if (written > 0) append(out, &len, ",");
        append(out, &len, entry);
        written++;
    }
    append(out, &len, decoded > LIST_ROWS ? "],\"truncated\":true" : "]");
    // The databases the listing leaves out, when the question was answered.
    if (w->nothers > 0) {
        append(out, &len, ",\"other_databases\":[");
        for (int i = 0; i < w->nothers; i++) {
            const other_entry *o = &w->others[i];
            char state[140], recovery[80], entry[768];
            json_text_or_null(state, sizeof state, o->state);
            json_text_or_null(recovery, sizeof recovery, o->recovery);
            snprintf(entry, sizeof entry,
                     "%s{\"name\":\"%s\",\"state\":%s,\"recovery\":%s,\"is_read_only\":%s,"
                     "\"availability_group\":%s,\"system\":%s}",
                     i ? "," : "", o->name_json, state, recovery, json_flag(o->read_only), json_flag(o->in_group),
                     json_flag(o->system));
            if (strlen(entry) + strlen(routed) + strlen(ignored) + len + 24 > SYNC_ANSWER_CAP - 1) break;
            append(out, &len, entry);
        }
        append(out, &len, "]");
    }
    append(out, &len, ignored);
    append(out, &len, routed);
    append(out, &len, "}");
    free(w);
    tds_close(&conn);
    return out;
}
