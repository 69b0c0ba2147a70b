// The calls that answer at once on the caller's thread: version, last error,
// connection test and database listing. Each server call parses, logs in,
// runs one query, formats its answer into the calling thread's answer
// buffer and closes. Any number of threads may call them at once: the last
// error and the answers are per thread, the rows of a call are its own.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "sqlkeep/api.h"
#include "sqlkeep/config.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/thread_state.h"
#include "sqlkeep_version.h"
#include "tds_client.h"
#include "tds_client/tds_bounded.h"

namespace {

constexpr int LIST_ROWS = 256;
constexpr const char *OUT_OF_MEMORY_ANSWER = "{\"ok\":false,\"error\":\"out of memory\",\"error_kind\":\"resource\"}";

constexpr const char *VERSION_SQL =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))";
constexpr const char *LIST_SQL =
    "SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM "
    "sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE "
    "d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name";

// Sets the last error and answers the failure in out; always -1.
int sync_fail(char *out, const char *text, failure_info info) {
    set_g_err(text);
    format_failure(out, SYNC_ANSWER_CAP, text, info);
    return -1;
}

// Parses the document and logs in without a database, bounded by the
// configured login time-out; the password is wiped from cfg either way.
// 0 when logged in; -1 with the last error set to "invalid config json", "invalid
// port", "host, user or password too long", "user required" or the
// client's login failure text, the failure
// answer in out, and nothing left open.
int sync_connect(const char *doc, tds_conn *conn, backup_config *cfg, char *out) {
    const char *failure = nullptr;
    failure_info info = own_failure(KIND_CONFIG);
    if (doc == nullptr || parse_config(doc, cfg) < 0) {
        failure = "invalid config json";
    } else if (config_refusal(cfg) != nullptr) {
        failure = config_refusal(cfg);
    } else if (cfg->user[0] == '\0') {
        failure = "user required";
    } else if (tds_connect_ex(conn, cfg->host, cfg->port, cfg->user, cfg->password, nullptr,
                              cfg->login_timeout * 1000, nullptr) < 0) {
        failure = conn->err;
        info = client_failure(conn->err, 1);
    }
    explicit_bzero(cfg->password, sizeof cfg->password);
    return failure != nullptr ? sync_fail(out, failure, info) : 0;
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

void format_failure(char *out, size_t cap, const char *text, failure_info info) {
    char esc[1024];
    json_escape(text, esc, sizeof esc);
    char number[64] = "";
    if (info.number != 0)
        snprintf(number, sizeof number, ",\"error_number\":%d,\"error_class\":%d", info.number, info.cls);
    char kind[40] = "";
    if (info.kind != nullptr) snprintf(kind, sizeof kind, ",\"error_kind\":\"%s\"", info.kind);
    snprintf(out, cap, "{\"ok\":false,\"error\":\"%s\"%s%s}", esc, number, kind);
}

failure_info client_failure(const char *err, int login) {
    failure_info f{KIND_PROTOCOL, 0, 0};
    tds_last_server_error(&f.number, &f.cls);
    // The client's own texts, by what they name; anything else it reports
    // is an answer it could not read.
    static const struct {
        const char *text;
        const char *kind;
    } OWN[] = {
        {"cancelled", KIND_CANCELLED},
        {"login timed out", KIND_TIMEOUT},
        {"query timed out", KIND_TIMEOUT},
        {"out of memory", KIND_RESOURCE},
        {"cannot resolve host", KIND_CONNECT},
        {"connect failed", KIND_CONNECT},
        {"socket() failed", KIND_CONNECT},
        {"socket read failed", KIND_CONNECT},
        {"socket write failed", KIND_CONNECT},
        {"not connected", KIND_CONNECT},
        {"login failed", KIND_LOGIN},
        {"login failed (no LOGINACK)", KIND_LOGIN},
    };
    if (f.number != 0) {
        f.kind = login ? KIND_LOGIN : KIND_SERVER;
        return f;
    }
    for (const auto &o : OWN)
        if (strcmp(err, o.text) == 0) f.kind = o.kind;
    if (strstr(err, "TLS") != nullptr || strstr(err, "encryption") != nullptr) f.kind = KIND_TLS;
    return f;
}

SQLKEEP_API const char *sqlkeep_version(void) { return "quorvex-sqlkeep " SQLKEEP_VERSION; }

// The calling thread's last failure text, valid until its next call that
// fails; empty before its first.
SQLKEEP_API const char *sqlkeep_last_error(void) {
    thread_state *t = this_thread_state();
    return t != nullptr ? t->err : "out of memory";
}

// {"ok":true,"server_version":"..."}, with "unknown" when the version query
// failed, gave no row or a NULL; the failure answer when the login failed.
// The answer lives in the calling thread's buffer until its next
// synchronous call.
SQLKEEP_API const char *sqlkeep_test_connection(const char *config_json) {
    char *out = this_thread_sync_answer();
    if (out == nullptr) return OUT_OF_MEMORY_ANSWER;
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    if (sync_connect(config_json, &conn, &cfg, out) < 0) return out;
    // On the heap: a row is 256 KiB, and the caller's stack may be small.
    auto *row = static_cast<tds_row *>(calloc(1, sizeof(tds_row)));
    if (row == nullptr) {
        tds_close(&conn);
        sync_fail(out, "out of memory", own_failure(KIND_RESOURCE));
        return out;
    }
    int n = tds_exec_ex(&conn, VERSION_SQL, &meta, row, 1, cfg.query_timeout * 1000, nullptr);
    if (n <= 0 || row->is_null[0]) {
        snprintf(out, SYNC_ANSWER_CAP, "{\"ok\":true,\"server_version\":\"unknown\"}");
    } else {
        char esc[256];
        json_escape(row->cells[0], esc, sizeof esc);
        snprintf(out, SYNC_ANSWER_CAP, "{\"ok\":true,\"server_version\":\"%s\"}", esc);
    }
    free(row);
    tds_close(&conn);
    return out;
}

// {"ok":true,"databases":[...]} with at most 256 entries in name order,
// ending ],"truncated":true} when the server sent more rows; the failure
// answer with the login's or the query's error text otherwise. The answer
// lives in the calling thread's buffer until its next synchronous call.
SQLKEEP_API const char *sqlkeep_list_databases(const char *config_json) {
    char *out = this_thread_sync_answer();
    if (out == nullptr) return OUT_OF_MEMORY_ANSWER;
    tds_conn conn;
    backup_config cfg;
    tds_meta meta;
    if (sync_connect(config_json, &conn, &cfg, out) < 0) return out;
    // The rows of this call only. Zeroed pages that are never written (a
    // short listing, the cells past the third) cost no memory.
    auto *rows = static_cast<tds_row *>(calloc(LIST_ROWS, sizeof(tds_row)));
    if (rows == nullptr) {
        tds_close(&conn);
        sync_fail(out, "out of memory", own_failure(KIND_RESOURCE));
        return out;
    }
    int64_t decoded = 0;
    int n = tds_exec_ex(&conn, LIST_SQL, &meta, rows, LIST_ROWS, cfg.query_timeout * 1000, &decoded);
    if (n < 0) {
        format_failure(out, SYNC_ANSWER_CAP, conn.err, client_failure(conn.err, 0));
    } else {
        size_t len = 0;
        out[0] = '\0';
        append(out, &len, "{\"ok\":true,\"databases\":[");
        int written = 0;
        for (int i = 0; i < n && i < LIST_ROWS; i++) {
            char name[256];
            char recovery[64];
            char entry[512];
            json_escape(rows[i].cells[0], name, sizeof name);
            json_escape(rows[i].cells[2], recovery, sizeof recovery);
            const char *size = rows[i].is_null[1] || !plain_integer(rows[i].cells[1]) ? "0" : rows[i].cells[1];
            if (strlen(name) + len + 96 > SYNC_ANSWER_CAP - 1) continue;
            if (written > 0) append(out, &len, ",");
            snprintf(entry, sizeof entry, "{\"name\":\"%s\",\"size_mb\":%.21s,\"recovery\":\"%s\"}", name, size,
                     recovery);
            append(out, &len, entry);
            written++;
        }
        append(out, &len, decoded > LIST_ROWS ? "],\"truncated\":true}" : "]}");
    }
    free(rows);
    tds_close(&conn);
    return out;
}
