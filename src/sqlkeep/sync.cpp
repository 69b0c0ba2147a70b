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

constexpr size_t SYNC_BUF_CAP = 131072;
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
// answer in g_sync_buf, and nothing left open.
int sync_connect(const char *doc, tds_conn *conn, backup_config *cfg) {
    const char *failure = nullptr;
    if (doc == nullptr || parse_config(doc, cfg) < 0) {
        failure = "invalid config json";
    } else if (config_refusal(cfg) != nullptr) {
        failure = config_refusal(cfg);
    } else if (cfg->user[0] == '\0') {
        failure = "user required";
    } else if (tds_connect_ex(conn, cfg->host, cfg->port, cfg->user, cfg->password, nullptr,
                              cfg->login_timeout * 1000, nullptr) < 0) {
        failure = conn->err;
    }
    explicit_bzero(cfg->password, sizeof cfg->password);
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
    if (sync_connect(config_json, &conn, &cfg) < 0) return g_sync_buf;
    int malformed = 0;
    int n = tds_exec_ex(&conn, VERSION_SQL, &meta, &version_row, 1, cfg.query_timeout * 1000,
                        nullptr, &malformed);
    if (malformed) {
        format_failure(g_sync_buf, sizeof g_sync_buf, conn.err);
    } else if (n <= 0 || version_row.is_null[0]) {
        snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":true,\"server_version\":\"unknown\"}");
    } else {
        char esc[256];
        json_escape(version_row.cells[0], esc, sizeof esc);
        snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":true,\"server_version\":\"%s\"}", esc);
    }
    tds_close(&conn);
    return g_sync_buf;
}

// {"ok":true,"databases":[...]} with at most 256 entries in name order,
// ending ],"truncated":true} when the server sent more rows; the failure
// answer with the login's or the query's error text otherwise.
SQLKEEP_API const char *sqlkeep_list_databases(const char *config_json) {
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    if (sync_connect(config_json, &conn, &cfg) < 0) return g_sync_buf;
    int64_t decoded = 0;
    int n = tds_exec_ex(&conn, LIST_SQL, &meta, rows, LIST_ROWS, cfg.query_timeout * 1000, &decoded);
    if (n < 0) {
        format_failure(g_sync_buf, sizeof g_sync_buf, conn.err);
        tds_close(&conn);
        return g_sync_buf;
    }
    size_t len = 0;
    g_sync_buf[0] = '\0';
    append(&len, "{\"ok\":true,\"databases\":[");
    int written = 0;
    for (int i = 0; i < n && i < LIST_ROWS; i++) {
        char name[256];
        char recovery[64];
        char entry[512];
        json_escape(rows[i].cells[0], name, sizeof name);
        json_escape(rows[i].cells[2], recovery, sizeof recovery);
        const char *size = rows[i].is_null[1] || !plain_integer(rows[i].cells[1]) ? "0" : rows[i].cells[1];
        if (strlen(name) + len + 96 > SYNC_BUF_CAP - 1) continue;
        if (written > 0) append(&len, ",");
        snprintf(entry, sizeof entry, "{\"name\":\"%s\",\"size_mb\":%.21s,\"recovery\":\"%s\"}", name,
                 size, recovery);
        append(&len, entry);
        written++;
    }
    append(&len, decoded > LIST_ROWS ? "],\"truncated\":true}" : "]}");
    tds_close(&conn);
    return g_sync_buf;
}
