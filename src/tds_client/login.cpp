// Pre-login and login messages (MS-TDS 2.2.6.5 PRELOGIN, 2.2.6.4 LOGIN7) and
// the walk of the login answer. Builders write into caller buffers; walks
// read only [p, end). No socket calls here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

void put_u16le(uint8_t *p, size_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void put_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

unsigned get_u16le(const uint8_t *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }
unsigned get_u16be(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

constexpr const char *APP_NAME = "quorvex-sqlkeep";
constexpr const char *CLIENT_HOST = "kvcli";

}  // namespace

void build_prelogin(uint8_t out[tds::PRELOGIN_LEN], uint8_t encryption) {
    // MS-TDS 2.2.6.5: option entries (token, offset and length big-endian),
    // the terminator, then the option data.
    static constexpr uint8_t bytes[tds::PRELOGIN_LEN] = {
        tds::PRELOGIN_VERSION,    0x00, 0x0B, 0x00, 0x06,  // VERSION at 11, 6 bytes
        tds::PRELOGIN_ENCRYPTION, 0x00, 0x11, 0x00, 0x01,  // ENCRYPTION at 17, 1 byte
        tds::PRELOGIN_TERMINATOR,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // UL_VERSION, US_SUBBUILD
        tds::ENCRYPT_NOT_SUP};
    memcpy(out, bytes, sizeof bytes);
    out[tds::PRELOGIN_LEN - 1] = encryption;
}

int prelogin_encryption(const uint8_t *p, const uint8_t *end) {
    size_t len = static_cast<size_t>(end - p);
    int setting = -1;
    for (size_t at = 0; at + 5 <= len && p[at] != tds::PRELOGIN_TERMINATOR; at += 5) {
        unsigned offset = get_u16be(p + at + 1);  // MS-TDS 2.2.6.5: big-endian
        unsigned length = get_u16be(p + at + 3);
        if (p[at] == tds::PRELOGIN_ENCRYPTION && length != 0 && offset < len) setting = p[offset];
    }
    return setting;
}

size_t build_login7(const login7_fields &f, uint8_t *out, size_t cap) {
    if (cap < tds::LOGIN7_MAX_LEN) return 0;
    // Converted texts, each bounded by its capacity (cut after the last
    // character that fits).
    uint8_t host[64], user[256], password[512], app[64], server[256], database[256];
    size_t host_len = utf8_to_ucs2(CLIENT_HOST, host, sizeof host);
    size_t user_len = utf8_to_ucs2(f.user != nullptr ? f.user : "", user, sizeof user);
    size_t pass_len = utf8_to_ucs2(f.password != nullptr ? f.password : "", password, sizeof password);
    size_t app_len = utf8_to_ucs2(APP_NAME, app, sizeof app);
    size_t server_len = utf8_to_ucs2(f.host != nullptr ? f.host : "", server, sizeof server);
    size_t db_len = f.database != nullptr && f.database[0] != '\0'
                        ? utf8_to_ucs2(f.database, database, sizeof database)
                        : 0;
    // MS-TDS 2.2.6.4: each password byte has its nibbles swapped, then XOR 0xA5.
    for (size_t i = 0; i < pass_len; i++) {
        uint8_t b = password[i];
        password[i] = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }

    size_t total = tds::LOGIN7_FIXED_LEN + host_len + user_len + pass_len + 2 * app_len +
                   server_len + db_len;
    memset(out, 0, total);
    put_u32le(out + 0, static_cast<uint32_t>(total));
    static constexpr uint8_t version[4] = {0x04, 0x00, 0x00, 0x74};  // TDS 7.4, as MS-TDS writes it
    memcpy(out + 4, version, 4);
    put_u32le(out + 8, tds::PACKET_SIZE);
    out[24] = 0xE0;  // OptionFlags1: USE_DB_ON, INIT_DB_FATAL, SET_LANG_ON
    out[25] = 0x03;  // OptionFlags2: INIT_LANG_FATAL, ODBC_ON; SQL Server authentication

    // Offset/length table: each block at the running position, in order.
    size_t pos = tds::LOGIN7_FIXED_LEN;
    auto place = [&](size_t entry, const uint8_t *data, size_t bytes) {
        put_u16le(out + entry, pos);
        put_u16le(out + entry + 2, bytes / 2);  // length in UCS-2 code units
        if (bytes > 0) memcpy(out + pos, data, bytes);
        pos += bytes;
    };
    place(36, host, host_len);
    place(40, user, user_len);
    place(44, password, pass_len);
    place(48, app, app_len);
    place(52, server, server_len);
    place(56, nullptr, 0);  // Extension
    place(60, app, app_len);
    place(64, nullptr, 0);  // Language
    place(68, database, db_len);
    static constexpr uint8_t client_id[6] = {1, 2, 3, 4, 5, 6};
    memcpy(out + 72, client_id, sizeof client_id);
    place(78, nullptr, 0);  // SSPI
    place(82, nullptr, 0);  // AtchDBFile
    place(86, nullptr, 0);  // ChangePassword
    // cbSSPILong at 90 stays 0.
    explicit_bzero(password, sizeof password);
    return total;
}

int walk_login_answer(tds_conn *conn, const uint8_t *p, const uint8_t *end) {
    bool acknowledged = false;
    while (p < end) {
        uint8_t token = *p++;
        size_t left = static_cast<size_t>(end - p);
        if (token == tds::TOKEN_DONE) {
            p = left < 12 ? end : p + 12;  // MS-TDS 2.2.7.6: 13 bytes with the type
            continue;
        }
        if (token != tds::TOKEN_LOGINACK && token != tds::TOKEN_ERROR &&
            token != tds::TOKEN_INFO && token != tds::TOKEN_ENVCHANGE)
            break;
        if (left < 2) break;
        size_t body_len = get_u16le(p);
        p += 2;
        if (body_len > left - 2) break;  // body not wholly within the answer
        const uint8_t *body = p;
        p += body_len;
        if (token == tds::TOKEN_LOGINACK) {
            acknowledged = true;
        } else if (token == tds::TOKEN_ERROR) {
            // MS-TDS 2.2.7.10: number, state, class, then US_VARCHAR text.
            char text[400] = "";
            if (body_len > 8) {
                size_t units = get_u16le(body + 6);
                if (8 + 2 * units <= body_len) ucs2_to_utf8(body + 8, 2 * units, text, sizeof text);
            }
            set_err(conn, text[0] != '\0' ? text : "login failed");
            if (!acknowledged) return -1;
        }
    }
    if (acknowledged) return 0;
    if (conn->err[0] == '\0') set_err(conn, "login failed (no LOGINACK)");
    return -1;
}

const char *tds_encryption_name(int used) {
    switch (used) {
        case TDS_USED_LOGIN:
            return "login";
        case TDS_USED_SESSION:
            return "session";
        case TDS_USED_STRICT:
            return "strict";
        default:
            return "none";
    }
}

int tls_after_prelogin(int mode, int answer, const char **refusal) {
    *refusal = nullptr;
    if (answer == tds::ENCRYPT_ON || answer == tds::ENCRYPT_REQ) return TDS_USED_SESSION;
    if (mode == TDS_ENCRYPT_MANDATORY) {
        // A NOT_SUP or OFF answer (or none) to ENCRYPT_ON: the server offers
        // no TLS for the session, or someone on the way rewrote its answer.
        *refusal = "server does not support encryption";
        return -1;
    }
    if (answer == tds::ENCRYPT_OFF) return TDS_USED_LOGIN;
    if (answer == tds::ENCRYPT_NOT_SUP || answer < 0) return TDS_USED_NONE;
    *refusal = "unknown pre-login encryption value";
    return -1;
}

namespace {

int login(tds_conn *conn, const char *host, int port, const char *user, const char *password,
          const char *database, const tds_deadline *dl, tds_security *sec) {
    if (tcp_open(conn, host, port, dl) < 0) return -1;

    const char *hnic = sec->host_name_in_certificate;
    tls_params tp{};
    tp.verify = sec->encrypt != TDS_ENCRYPT_OPTIONAL && !sec->trust_server_certificate;
    tp.ca_file = sec->ca_file;
    tp.host = host;
    tp.name = hnic != nullptr && hnic[0] != '\0' ? hnic : host;
    if (sec->encrypt == TDS_ENCRYPT_STRICT) {
        // TDS 8.0: TLS first; PRELOGIN and everything after travel inside it.
        tp.strict = 1;
        if (tls_start(conn, &tp, dl, sec->tls_version, sizeof sec->tls_version) < 0) return -1;
        sec->used = TDS_USED_STRICT;
    }

    uint8_t prelogin[tds::PRELOGIN_LEN];
    build_prelogin(prelogin, sec->encrypt == TDS_ENCRYPT_OPTIONAL ? tds::ENCRYPT_OFF : tds::ENCRYPT_ON);
    if (tds_send_until(conn, tds::PKT_PRELOGIN, prelogin, sizeof prelogin, dl) < 0) return -1;
    if (tds_recv_until(conn, dl) < 0) {
        if (sec->used == TDS_USED_NONE && conn->len == 0 && strcmp(conn->err, "socket read failed") == 0)
            set_err(conn, "the server closed the connection after the pre-login; it may accept "
                          "only strict encryption (encrypt \"strict\")");
        return -1;
    }
    if (sec->used != TDS_USED_STRICT) {
        // The answer's ENCRYPTION value decides; in strict mode it is not
        // looked at, as servers differ in what they put there.
        int answer = prelogin_encryption(conn->buf, conn->buf + conn->len);
        const char *refusal = nullptr;
        int used = tls_after_prelogin(sec->encrypt, answer, &refusal);
        if (used < 0) {
            char text[80];
            snprintf(text, sizeof text, answer > tds::ENCRYPT_REQ ? "%s 0x%02X" : "%s", refusal, answer);
            set_err(conn, text);
            return -1;
        }
        if (used != TDS_USED_NONE) {
            if (tls_start(conn, &tp, dl, sec->tls_version, sizeof sec->tls_version) < 0) return -1;
        }
        sec->used = used;
    }

    uint8_t request[tds::LOGIN7_MAX_LEN];
    login7_fields fields{host, user, password, database};
    size_t n = build_login7(fields, request, sizeof request);
    int sent = tds_send_until(conn, tds::PKT_LOGIN7, request, n, dl);
    explicit_bzero(request, sizeof request);  // the encoded password
    if (sent < 0) return -1;
    // Login only: the LOGIN7 was the last thing inside TLS; the answer and
    // the rest of the session are clear.
    if (sec->used == TDS_USED_LOGIN) stream_detach(conn);
    if (tds_recv_until(conn, dl) < 0) return -1;
    return walk_login_answer(conn, conn->buf, conn->buf + conn->len);
}

}  // namespace

int tds_connect_secure(tds_conn *conn, const char *host, int port, const char *user,
                       const char *password, const char *database, int timeout_ms,
                       int32_t *cancel, tds_security *sec) {
    if (conn == nullptr) return -1;
    memset(conn, 0, sizeof *conn);
    conn->sock = -1;
    tds_security optional{};
    if (sec == nullptr) sec = &optional;
    sec->used = TDS_USED_NONE;
    sec->tls_version[0] = '\0';
    tds_deadline dl{timeout_ms > 0 ? tds_clock_ms() + timeout_ms : 0, "login timed out"};
    conn->cancel = cancel;  // watched during the login only; the caller sets its own later
    int rc = login(conn, host, port, user, password, database, &dl, sec);
    conn->cancel = nullptr;
    if (rc < 0) {
        tcp_close(conn);
        free(conn->buf);
        conn->buf = nullptr;
        conn->cap = conn->len = 0;
        return -1;
    }
    return 0;
}

int tds_connect_ex(tds_conn *conn, const char *host, int port, const char *user,
                   const char *password, const char *database, int timeout_ms, int32_t *cancel) {
    return tds_connect_secure(conn, host, port, user, password, database, timeout_ms, cancel,
                              nullptr);
}

TDS_API int tds_connect(tds_conn *conn, const char *host, int port, const char *user,
                        const char *password, const char *database) {
    return tds_connect_ex(conn, host, port, user, password, database,
                          tds::DEFAULT_LOGIN_TIMEOUT_MS, nullptr);
}

TDS_API void tds_close(tds_conn *conn) {
    if (conn == nullptr) return;
    tcp_close(conn);
    free(conn->buf);
    conn->buf = nullptr;
    conn->cap = conn->len = 0;
}
