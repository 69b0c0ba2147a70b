// The calls that answer at once on the caller's thread: version, last error,
// connection test and database listing. Each server call parses, logs in,
// runs one query, formats its answer into g_sync_buf and closes. Not
// reentrant: g_err, g_sync_buf and the listing's rows are process-wide.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "common/utf8.h"
#include "sqlkeep/api.h"
#include "sqlkeep/config.h"
#include "sqlkeep/escape.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

char g_err[ERR_CAP];

namespace {

// Room for 256 entries of the listing with every member at its longest.
constexpr size_t SYNC_BUF_CAP = 262144;
constexpr int LIST_ROWS = 256;

char g_sync_buf[SYNC_BUF_CAP];
// Static because a tds_row is 256 KiB and a host may call from a thread with
// a small stack; the synchronous calls are not reentrant anyway.
tds_row rows[LIST_ROWS];
tds_row version_row;

constexpr const char *VERSION_SQL =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))";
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
};
list_entry entries[LIST_ROWS];

// Sets g_err and answers the failure in g_sync_buf; always -1.
int sync_fail(const char *text) {
    set_g_err(text);
    format_failure(g_sync_buf, sizeof g_sync_buf, g_err);
    return -1;
}

// Parses the document and logs in without a database, bounded by the
// configured login time-out; the password is wiped from cfg either way.
// 0 when logged in; -1 with g_err set to "invalid config json", "invalid
// port", "host, user or password too long", "user required" or the
// client's login failure text, the failure
// answer in g_sync_buf, and nothing left open. routed receives the answer
// member ,"routed_to":"..." after a routed login, else the empty text.
int sync_connect(const char *doc, tds_conn *conn, backup_config *cfg, char *routed, size_t routed_cap) {
    tds_login_extra login{};
    const char *failure = nullptr;
    if (doc == nullptr || parse_config(doc, cfg) < 0) {
        failure = "invalid config json";
    } else if (config_refusal(cfg) != nullptr) {
        failure = config_refusal(cfg);
    } else if (cfg->user[0] == '\0') {
        failure = "user required";
    } else if (tds_connect_ex(conn, cfg->host, config_port(cfg), cfg->user, cfg->password, nullptr,
                              cfg->login_timeout * 1000, nullptr, &login) < 0) {
        failure = conn->err;
    }
    explicit_bzero(cfg->password, sizeof cfg->password);
    routed_member(login.routed_to, routed, routed_cap);
    return failure != nullptr ? sync_fail(failure) : 0;
}

// Appends text to g_sync_buf at *len, bounded by the room left.
void append(size_t *len, const char *text) {
    if (*len >= SYNC_BUF_CAP - 1) return;
    int n = snprintf(g_sync_buf + *len, SYNC_BUF_CAP - *len, "%s", text);
    if (n < 0) return;
    size_t stored = static_cast<size_t>(n);
    if (stored > SYNC_BUF_CAP - 1 - *len) stored = SYNC_BUF_CAP - 1 - *len;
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

list_entry *find_entry(int count, const char *name) {
    for (int i = 0; i < count; i++)
        if (strcmp(entries[i].name, name) == 0) return &entries[i];
    return nullptr;
}

// After a failed query: whether the answer was read to its end, so that the
// connection can take the next one. A server's error is; a transport
// failure (these are the client's texts for it) leaves the rest unread.
int still_in_step(const tds_conn *conn) {
    static const char *const broken[] = {"query timed out", "socket read failed", "socket write failed",
                                         "cancelled", "bad packet length", "out of memory"};
    for (const char *b : broken)
        if (strcmp(conn->err, b) == 0) return 0;
    return conn->sock > 0;
}

// Runs one of the listing's optional questions into rows; the row count, or
// -1 when it failed (and *in_step 0 when no further query may follow).
int optional_query(tds_conn *conn, const char *sql, tds_meta *meta, int timeout_ms, int *in_step) {
    if (!*in_step) return -1;
    int n = tds_exec_ex(conn, sql, meta, rows, LIST_ROWS, timeout_ms, nullptr);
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

// Fills the optional members of the first count entries.
void read_listing_extras(tds_conn *conn, int count, int timeout_ms) {
    tds_meta meta;
    int in_step = 1;
    int n = optional_query(conn, LIST_STATE_SQL, &meta, timeout_ms, &in_step);
    if (!(unicode_text(&meta, 0) && unicode_text(&meta, 1) && bit(&meta, 2))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(count, rows[i].cells[0]);
        if (e == nullptr) continue;
        if (!rows[i].is_null[1] && state_word(rows[i].cells[1]))
            snprintf(e->state, sizeof e->state, "%s", rows[i].cells[1]);
        if (!rows[i].is_null[2] && (strcmp(rows[i].cells[2], "0") == 0 || strcmp(rows[i].cells[2], "1") == 0))
            e->read_only = rows[i].cells[2][0] == '1';
    }
    n = optional_query(conn, LIST_HISTORY_SQL, &meta, timeout_ms, &in_step);
    if (!(unicode_text(&meta, 0) && unicode_text(&meta, 1) && unicode_text(&meta, 2) && unicode_text(&meta, 3))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(count, rows[i].cells[0]);
        if (e == nullptr) continue;
        take_time(&rows[i], 1, e->last_full, sizeof e->last_full);
        take_time(&rows[i], 2, e->last_differential, sizeof e->last_differential);
        take_time(&rows[i], 3, e->last_log, sizeof e->last_log);
    }
    n = optional_query(conn, LIST_REPLICA_SQL, &meta, timeout_ms, &in_step);
    if (!(unicode_text(&meta, 0) && bit(&meta, 1))) n = 0;
    for (int i = 0; i < n; i++) {
        list_entry *e = find_entry(count, rows[i].cells[0]);
        if (e == nullptr || rows[i].is_null[1]) continue;
        if (strcmp(rows[i].cells[1], "0") == 0 || strcmp(rows[i].cells[1], "1") == 0)
            e->preferred = rows[i].cells[1][0] == '1';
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

void set_g_err(const char *text) { copy_cut(g_err, sizeof g_err, text); }

void routed_member(const char *routed_to, char *out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (routed_to[0] == '\0') return;
    char esc[2 * ROUTED_TO_CAP - 16];
    json_escape(routed_to, esc, sizeof esc);
    snprintf(out, cap, ",\"routed_to\":\"%s\"", esc);
}

void format_failure(char *out, size_t cap, const char *text) {
    char esc[1024];
    json_escape(text, esc, sizeof esc);
    snprintf(out, cap, "{\"ok\":false,\"error\":\"%s\"}", esc);
}

SQLKEEP_API const char *sqlkeep_version(void) { return "quorvex-sqlkeep 1.0.0"; }

SQLKEEP_API const char *sqlkeep_last_error(void) { return g_err; }

// {"ok":true,"server_version":"..."}, with "unknown" when the version query
// failed, gave no row or a NULL; the failure answer when the login failed or
// the answer's bytes did not decode (a server out of step is no working
// connection).
SQLKEEP_API const char *sqlkeep_test_connection(const char *config_json) {
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    char routed[2 * ROUTED_TO_CAP];
    if (sync_connect(config_json, &conn, &cfg, routed, sizeof routed) < 0) return g_sync_buf;
    int malformed = 0;
    int n = tds_exec_ex(&conn, VERSION_SQL, &meta, &version_row, 1, cfg.query_timeout * 1000,
                        nullptr, &malformed);
    if (malformed) {
        format_failure(g_sync_buf, sizeof g_sync_buf, conn.err);
    } else if (n <= 0 || version_row.is_null[0]) {
        snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":true,\"server_version\":\"unknown\"%s}", routed);
    } else {
        char esc[256];
        json_escape(version_row.cells[0], esc, sizeof esc);
        snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":true,\"server_version\":\"%s\"%s}", esc, routed);
    }
    tds_close(&conn);
    return g_sync_buf;
}

// {"ok":true,"databases":[...]} with at most 256 entries in name order,
// ending ],"truncated":true} when the server sent more rows; the failure
// answer with the login's or the listing query's error text otherwise.
// Each entry's state, read-only flag, last backup times and preferred
// replica come from further questions; one that fails leaves its members
// null and the listing as it is.
SQLKEEP_API const char *sqlkeep_list_databases(const char *config_json) {
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    char routed[2 * ROUTED_TO_CAP];
    if (sync_connect(config_json, &conn, &cfg, routed, sizeof routed) < 0) return g_sync_buf;
    int64_t decoded = 0;
    int n = tds_exec_ex(&conn, LIST_SQL, &meta, rows, LIST_ROWS, cfg.query_timeout * 1000, &decoded);
    if (n < 0) {
        format_failure(g_sync_buf, sizeof g_sync_buf, conn.err);
        tds_close(&conn);
        return g_sync_buf;
    }
    const int count = n < LIST_ROWS ? n : LIST_ROWS;
    for (int i = 0; i < count; i++) {
        list_entry *e = &entries[i];
        memset(e, 0, sizeof *e);
        e->read_only = -1;
        e->preferred = -1;
        snprintf(e->name, sizeof e->name, "%s", rows[i].cells[0]);
        json_escape(rows[i].cells[0], e->name_json, sizeof e->name_json);
        json_escape(rows[i].cells[2], e->recovery, sizeof e->recovery);
        snprintf(e->size, sizeof e->size, "%.21s",
                 rows[i].is_null[1] || !plain_integer(rows[i].cells[1]) ? "0" : rows[i].cells[1]);
    }
    read_listing_extras(&conn, count, cfg.query_timeout * 1000);
    size_t len = 0;
    g_sync_buf[0] = '\0';
    append(&len, "{\"ok\":true,\"databases\":[");
    int written = 0;
    for (int i = 0; i < count; i++) {
        const list_entry *e = &entries[i];
        char state[140], full[40], diff[40], log[40];
        char entry[1024];
        json_text_or_null(state, sizeof state, e->state);
        json_text_or_null(full, sizeof full, e->last_full);
        json_text_or_null(diff, sizeof diff, e->last_differential);
        json_text_or_null(log, sizeof log, e->last_log);
        snprintf(entry, sizeof entry,
                 "{\"name\":\"%s\",\"size_mb\":%s,\"recovery\":\"%s\",\"state\":%s,\"is_read_only\":%s,"
                 "\"last_full_backup\":%s,\"last_differential_backup\":%s,\"last_log_backup\":%s,"
                 "\"preferred_replica\":%s}",
                 e->name_json, e->size, e->recovery, state, json_flag(e->read_only), full, diff, log,
                 json_flag(e->preferred));
        if (strlen(entry) + strlen(routed) + len + 24 > SYNC_BUF_CAP - 1) continue;
        if (written > 0) append(&len, ",");
        append(&len, entry);
        written++;
    }
    append(&len, decoded > LIST_ROWS ? "],\"truncated\":true" : "]");
    append(&len, routed);
    append(&len, "}");
    tds_close(&conn);
    return g_sync_buf;
}
