// The client's failures: the record's error text and, per thread, the code
// and server error behind it. The record's layout is fixed, so what it has
// no field for is kept as the values of two thread keys (the record's
// address, and the code, number and class packed in one word): nothing to
// allocate or free, and no thread-local storage in a library that hosts
// load with dlopen (whose dynamic blocks leak checkers misread).
#include <pthread.h>

#include <cstring>

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"

namespace {

struct code_row {
    const char *name;
    const char *kind;
};

constexpr code_row CODES[] = {
#define TDS_CODE_ROW(code, name, kind) {name, kind},
    TDS_CODE_TABLE(TDS_CODE_ROW)
#undef TDS_CODE_ROW
};
static_assert(sizeof CODES / sizeof CODES[0] == TDS_CODE_COUNT);

pthread_key_t g_conn_key, g_failure_key;
int g_keys_ok;
pthread_once_t g_keys_once = PTHREAD_ONCE_INIT;

void make_keys() {
    if (pthread_key_create(&g_conn_key, nullptr) != 0) return;
    if (pthread_key_create(&g_failure_key, nullptr) != 0) {
        pthread_key_delete(g_conn_key);
        return;
    }
    g_keys_ok = 1;
}


// The number in bits 32 to 63, the code in bits 8 to 23, the class in 0 to 7.
static_assert(sizeof(uintptr_t) >= 8);

uintptr_t pack(int32_t code, int32_t number, int32_t cls) {
    return static_cast<uintptr_t>(static_cast<uint32_t>(number)) << 32 |
           static_cast<uintptr_t>(static_cast<uint16_t>(code)) << 8 | static_cast<uint8_t>(cls);
}

void keep(const tds_conn *conn, int32_t code, int32_t number, int32_t cls) {
    pthread_once(&g_keys_once, make_keys);
    if (!g_keys_ok) return;
    pthread_setspecific(g_conn_key, conn);
    pthread_setspecific(g_failure_key, reinterpret_cast<void *>(pack(code, number, cls)));
}

uintptr_t kept(const void **conn) {
    pthread_once(&g_keys_once, make_keys);
    *conn = nullptr;
    if (!g_keys_ok) return 0;
    *conn = pthread_getspecific(g_conn_key);
    return reinterpret_cast<uintptr_t>(pthread_getspecific(g_failure_key));
}

}  // namespace

void tds_client_unload() {
    tds_trace_unload();
    codepage_unload();
    if (!g_keys_ok) return;
    pthread_key_delete(g_conn_key);
    pthread_key_delete(g_failure_key);
    g_keys_ok = 0;
}

void set_err(tds_conn *conn, tds_code code, const char *text) {
    size_t n = utf8_cut(text, strlen(text), TDS_ERR_CAP - 1);
    memmove(conn->err, text, n);
    conn->err[n] = '\0';
    keep(conn, code, 0, 0);
    if (tds_trace_on()) tds_trace("failure %s: %s", tds_code_name(code), conn->err);
}

void set_server_err(tds_conn *conn, tds_code code, const char *text, int32_t number, int32_t cls) {
    set_err(conn, code, text);
    keep(conn, code, number, cls);
}

void restore_failure(tds_conn *conn, const char *text, tds_failure f) {
    set_server_err(conn, static_cast<tds_code>(f.code), text, f.number, f.cls);
}

void tds_last_server_error(int32_t *number, int32_t *cls) {
    const void *conn;
    uintptr_t v = kept(&conn);
    *number = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
    *cls = static_cast<int32_t>(v & 0xFF);
}

tds_failure tds_last_failure(const tds_conn *conn) {
    const void *at;
    uintptr_t v = kept(&at);
    if (conn == nullptr || conn->err[0] == '\0') return {TDS_OK, 0, 0};
    if (at != conn || v == 0) return {TDS_E_MALFORMED, 0, 0};
    return {static_cast<int32_t>((v >> 8) & 0xFFFF), static_cast<int32_t>(static_cast<uint32_t>(v >> 32)),
            static_cast<int32_t>(v & 0xFF)};
}

const char *tds_code_name(int32_t code) {
    return code > TDS_OK && code < TDS_CODE_COUNT ? CODES[code].name : "";
}

const char *tds_code_kind(int32_t code) {
    return code > TDS_OK && code < TDS_CODE_COUNT ? CODES[code].kind : nullptr;
}
