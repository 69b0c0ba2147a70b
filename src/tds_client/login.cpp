// Pre-login and login messages (MS-TDS 2.2.6.5 PRELOGIN, 2.2.6.4 LOGIN7) and
// the walk of the login answer. Builders write into caller buffers; walks
// read only [p, end). No socket calls here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tds_client/auth_gss.h"
#include "tds_client/tds_internal.h"

namespace {

void put_u16le(uint8_t *p, size_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void put_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

unsigned get_u16be(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

constexpr const char *APP_NAME = "quorvex-sqlkeep";
// The session language: the texts of the messages the library reads (3211,
// 4035, 3014, 3262) come in this wording whatever the login's default.
constexpr const char *LANGUAGE = "us_english";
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

size_t login7_cap(const login7_fields &f) {
    size_t n = tds::LOGIN7_MAX_LEN + f.sspi_len;
    // FEDAUTH: the extension's offset, id, length, options, token length,
    // the token (at most two UTF-16 bytes per UTF-8 byte), nonce, terminator.
    if (f.access_token != nullptr) n += 4 + 1 + 4 + 1 + 4 + 2 * strlen(f.access_token) + 32 + 1;
    return n;
}

size_t build_login7(const login7_fields &f, uint8_t *out, size_t cap) {
    if (cap < login7_cap(f)) return 0;
    const bool integrated = f.sspi != nullptr;
    const bool fedauth = f.access_token != nullptr;
    // Converted texts, each bounded by its capacity (cut after the last
    // character that fits). A login with a security token or an access
    // token carries no user name or password.
    uint8_t host[64], user[256], password[512], app[64], server[256], database[256], language[20];
    const char *user_text = integrated || fedauth || f.user == nullptr ? "" : f.user;
    const char *pass_text = integrated || fedauth || f.password == nullptr ? "" : f.password;
    size_t host_len = utf8_to_ucs2(CLIENT_HOST, host, sizeof host);
    size_t user_len = utf8_to_ucs2(user_text, user, sizeof user);
    size_t pass_len = utf8_to_ucs2(pass_text, password, sizeof password);
    size_t app_len = utf8_to_ucs2(APP_NAME, app, sizeof app);
    size_t lang_len = utf8_to_ucs2(LANGUAGE, language, sizeof language);
    size_t server_len = utf8_to_ucs2(f.host != nullptr ? f.host : "", server, sizeof server);
    size_t db_len = f.database != nullptr && f.database[0] != '\0'
                        ? utf8_to_ucs2(f.database, database, sizeof database)
                        : 0;
    // MS-TDS 2.2.6.4: each password byte has its nibbles swapped, then XOR 0xA5.
    for (size_t i = 0; i < pass_len; i++) {
        uint8_t b = password[i];
        password[i] = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    // MS-TDS 2.2.6.4 FeatureExt: FEDAUTH (0x02), its length, the options
    // byte (library 0x01 security token << 1 | echo), the token as a 4-byte
    // length and UTF-16LE, the nonce when the server sent one; then 0xFF.
    // The block comes last, so its place is known before the token is
    // converted straight into it.
    memset(out, 0, login7_cap(f));
    size_t feature_at = tds::LOGIN7_FIXED_LEN + host_len + user_len + pass_len + 2 * app_len + server_len +
                        lang_len + db_len + f.sspi_len + 4;
    size_t token_bytes =
        fedauth ? utf8_to_ucs2(f.access_token, out + feature_at + 10, 2 * strlen(f.access_token)) : 0;
    size_t feature_len = fedauth ? 1 + 4 + 1 + 4 + token_bytes + (f.nonce != nullptr ? 32 : 0) + 1 : 0;

    size_t total = tds::LOGIN7_FIXED_LEN + host_len + user_len + pass_len + 2 * app_len +
                   server_len + lang_len + db_len + f.sspi_len + (fedauth ? 4 + feature_len : 0);
    put_u32le(out + 0, static_cast<uint32_t>(total));
    static constexpr uint8_t version[4] = {0x04, 0x00, 0x00, 0x74};  // TDS 7.4, as MS-TDS writes it
    memcpy(out + 4, version, 4);
    put_u32le(out + 8, tds::PACKET_SIZE);
    out[24] = 0xE0;  // OptionFlags1: USE_DB_ON, INIT_DB_FATAL, SET_LANG_ON
    // OptionFlags2: INIT_LANG_FATAL, ODBC_ON; fIntSecurity (0x80) with a
    // security token, else SQL Server authentication.
    out[25] = static_cast<uint8_t>(0x03 | (integrated ? 0x80 : 0x00));
    if (fedauth) out[27] = 0x10;  // OptionFlags3: fExtension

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
    // Extension: with FEDAUTH, 4 bytes holding the offset of the FeatureExt
    // block (cbExtension counts bytes); the block itself comes last.
    size_t extension_at = pos;
    put_u16le(out + 56, pos);
    put_u16le(out + 58, fedauth ? 4 : 0);
    if (fedauth) pos += 4;
    place(60, app, app_len);
    place(64, language, lang_len);
    place(68, database, db_len);
    static constexpr uint8_t client_id[6] = {1, 2, 3, 4, 5, 6};
    memcpy(out + 72, client_id, sizeof client_id);
    // The empty AtchDBFile and ChangePassword point before the token: their
    // 2-byte offsets could not reach past a long one.
    place(82, nullptr, 0);  // AtchDBFile
    place(86, nullptr, 0);  // ChangePassword
    // SSPI, in bytes: cbSSPI is the length below 0xFFFF; from 0xFFFF on it
    // is 0xFFFF and cbSSPILong (at 90, 4 bytes) holds the length.
    put_u16le(out + 78, pos);
    put_u16le(out + 80, f.sspi_len < 0xFFFF ? f.sspi_len : 0xFFFF);
    if (f.sspi_len >= 0xFFFF) put_u32le(out + 90, static_cast<uint32_t>(f.sspi_len));
    if (f.sspi_len > 0) memcpy(out + pos, f.sspi, f.sspi_len);
    pos += f.sspi_len;
    if (fedauth) {
        put_u32le(out + extension_at, static_cast<uint32_t>(pos));
        uint8_t *q = out + pos;
        q[0] = 0x02;
        put_u32le(q + 1, static_cast<uint32_t>(feature_len - 1 - 4 - 1));
        q[5] = static_cast<uint8_t>(0x01 << 1 | (f.fedauth_echo ? 1 : 0));
        put_u32le(q + 6, static_cast<uint32_t>(token_bytes));
        if (f.nonce != nullptr) memcpy(q + 10 + token_bytes, f.nonce, 32);
        q[feature_len - 1] = 0xFF;
        pos += feature_len;
    }
    explicit_bzero(password, sizeof password);
    return total;
}

int walk_login_answer(tds_conn *conn, const uint8_t *p, const uint8_t *end, token_walk *out) {
    token_walk local;
    token_walk *w = out != nullptr ? out : &local;
    token_walk_init_login(w);
    if (walk_tokens(w, conn, p, end, 1) < 0) return -1;
    return token_walk_finish_login(w, conn);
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

constexpr int MAX_ROUTING_HOPS = 2;

// One connection and login at host:port, encrypted as sec asks (sec->used
// and sec->tls_version say what it got). On success *w holds what the login
// answer set (packet size, routing).
int login(tds_conn *conn, const char *host, const char *server, int port, const char *user,
          const char *password, const char *database, const tds_deadline *dl, token_walk *w,
          tds_security *sec) {
    if (tds_trace_on()) tds_trace("connect %s port %d (login name %s)", host, port, server);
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

    uint8_t prelogin[tds::PRELOGIN_FEDAUTH_LEN];
    uint8_t offer = sec->encrypt == TDS_ENCRYPT_OPTIONAL ? tds::ENCRYPT_OFF : tds::ENCRYPT_ON;
    size_t prelogin_len = tds::PRELOGIN_LEN;
    if (sec->authentication == TDS_AUTH_TOKEN)
        prelogin_len = build_prelogin_fedauth(prelogin, offer);
    else
        build_prelogin(prelogin, offer);
    if (tds_trace_on())
        tds_trace("prelogin sent: version 1.0.0.0, encryption 0x%02X%s", offer,
                  sec->authentication == TDS_AUTH_TOKEN ? ", fedauth required 1" : "");
    if (tds_send_until(conn, tds::PKT_PRELOGIN, prelogin, prelogin_len, dl) < 0) return -1;
    if (tds_recv_until(conn, dl) < 0) {
        if (sec->used == TDS_USED_NONE && conn->len == 0 && tds_last_failure(conn).code == TDS_E_READ)
            set_err(conn, TDS_E_CLOSED_AFTER_PRELOGIN, "the server closed the connection after the pre-login; it may accept "
                          "only strict encryption (encrypt \"strict\")");
        return -1;
    }
    // The answer's options, for the login after the handshake (FEDAUTH).
    uint8_t answer_copy[256];
    size_t answer_len = conn->len < sizeof answer_copy ? conn->len : sizeof answer_copy;
    memcpy(answer_copy, conn->buf, answer_len);
    if (sec->used != TDS_USED_STRICT) {
        // The answer's ENCRYPTION value decides; in strict mode it is not
        // looked at, as servers differ in what they put there.
        int answer = prelogin_encryption(conn->buf, conn->buf + conn->len);
        if (tds_trace_on())
            tds_trace(answer >= 0 ? "prelogin answer: %llu bytes, encryption 0x%02X" : "prelogin answer: %llu bytes, no encryption option",
                      static_cast<unsigned long long>(conn->len), answer);
        const char *refusal = nullptr;
        int used = tls_after_prelogin(sec->encrypt, answer, &refusal);
        if (used < 0) {
            char text[80];
            snprintf(text, sizeof text, answer > tds::ENCRYPT_REQ ? "%s 0x%02X" : "%s", refusal, answer);
            // Mandatory mode refuses every answer without TLS; optional mode only
            // a value MS-TDS does not define.
            set_err(conn, sec->encrypt == TDS_ENCRYPT_MANDATORY ? TDS_E_NO_ENCRYPTION : TDS_E_PRELOGIN_ENCRYPTION,
                    text);
            return -1;
        }
        if (used != TDS_USED_NONE) {
            if (tls_start(conn, &tp, dl, sec->tls_version, sizeof sec->tls_version) < 0) return -1;
        }
        sec->used = used;
    }

    login7_fields fields{server, user, password, database};
    if (login_exchange(conn, fields, sec, host, port, answer_copy, answer_len, dl, w) < 0) return -1;
    if (tds_trace_on())
        tds_trace("login acknowledged: TDS 0x%08X, packet size %u%s%s, %s", w->tds_version, w->packet_size,
                  w->route_port != 0 ? ", routed to " : "", w->route_port != 0 ? w->route_host : "",
                  tds_auth_scheme_name(sec->auth_scheme));
    if (w->packet_size != 0 && conn_ext(conn) != nullptr) conn_ext(conn)->packet_size = w->packet_size;
    return 0;
}

void release(tds_conn *conn) {
    tcp_close(conn);
    buf_release(conn);
}

}  // namespace

int tds_connect_ex(tds_conn *conn, const char *host, int port, const char *user,
                   const char *password, const char *database, int timeout_ms, int32_t *cancel,
                   tds_login_extra *extra, tds_security *sec) {
    if (extra != nullptr) extra->routed_to[0] = '\0';
    if (conn == nullptr) return -1;
    memset(conn, 0, sizeof *conn);
    conn->sock = -1;
    tds_security optional{};
    if (sec == nullptr) sec = &optional;
    sec->used = TDS_USED_NONE;
    sec->tls_version[0] = '\0';
    tds_deadline dl{timeout_ms > 0 ? tds_clock_ms() + timeout_ms : 0, "login timed out", TDS_E_LOGIN_TIMEOUT};
    conn->cancel = cancel;  // watched during the login only; the caller sets its own later
    token_walk w;
    char target[sizeof w.route_host];
    // The host key's forms: an explicit port (non-zero) wins over ",PORT",
    // which wins over a named instance's port from the Browser.
    server_name name;
    if (parse_server_name(host, &name) < 0) {
        conn->cancel = nullptr;
        if (host == nullptr || host[0] == '\0')
            set_err(conn, TDS_E_RESOLVE, "cannot resolve host");
        else
            set_err(conn, TDS_E_INVALID_HOST, "invalid host");
        return -1;
    }
    if (port <= 0) port = name.port;
    if (port <= 0 && name.instance[0] != '\0') {
        port = browser_lookup(conn, name.host, name.instance, &dl);
        if (port < 0) {
            conn->cancel = nullptr;
            return -1;
        }
    }
    if (port <= 0) port = tds::DEFAULT_PORT;
    snprintf(target, sizeof target, "%s", name.host);
    const char *at = target;
    // The LOGIN7's server name: the host, with the instance when one was
    // named; after routing the server routed to (a gateway reads the name).
    char login_name[sizeof name.host + sizeof name.instance + 1];
    snprintf(login_name, sizeof login_name, name.instance[0] != '\0' ? "%s\\%s" : "%s%s", name.host,
             name.instance);
    int rc = 0;
    for (int hop = 0;; hop++) {
        sec->used = TDS_USED_NONE;
        sec->tls_version[0] = '\0';
        rc = login(conn, at, hop == 0 ? login_name : at, port, user, password, database, &dl, &w, sec);
        if (rc < 0 || w.route_port == 0) break;
        // A gateway named the server that holds the database (ENVCHANGE
        // type 20): this connection is not it. Log in there instead,
        // within the same time-out and cancel flag.
        release(conn);
        if (hop == MAX_ROUTING_HOPS) {
            set_err(conn, TDS_E_ROUTED_TOO_OFTEN, "routed more than twice");
            rc = -1;
            break;
        }
        snprintf(target, sizeof target, "%s", w.route_host);
        at = target;
        port = w.route_port;
        if (extra != nullptr) {
            bool v6 = strchr(target, ':') != nullptr;
            snprintf(extra->routed_to, sizeof extra->routed_to, v6 ? "[%s]:%d" : "%s:%d", target, port);
        }
    }
    conn->cancel = nullptr;
    if (rc < 0) {
        release(conn);
        if (extra != nullptr) extra->routed_to[0] = '\0';
        return -1;
    }
    return 0;
}

TDS_API int tds_connect(tds_conn *conn, const char *host, int port, const char *user,
                        const char *password, const char *database) {
    return tds_connect_ex(conn, host, port, user, password, database,
                          tds::DEFAULT_LOGIN_TIMEOUT_MS, nullptr);
}

TDS_API void tds_close(tds_conn *conn) {
    if (conn == nullptr) return;
    if (tds_trace_on() && conn->sock > 0) tds_trace("close");
    tcp_close(conn);
    buf_release(conn);
}
