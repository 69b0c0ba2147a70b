// The LOGIN7 exchange of every kind of login: SQL (user and password),
// Windows (a security context whose tokens travel in LOGIN7, SSPI tokens
// 0xED and packets 0x11) and access tokens (the FEDAUTH feature, with the
// PRELOGIN options it needs). The security context itself is auth_gss.cpp's.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tds_client/auth_gss.h"
#include "tds_client/tds_codes.h"
#include "tds_client/tds_internal.h"

namespace {

unsigned get_u16be(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

constexpr size_t SSPI_CAP = 0xFFFF;  // a 0xED token's longest body (2-byte length)
constexpr int MAX_SSPI_ROUNDS = 16;  // Kerberos takes one, NTLM two, SPNEGO one more

// The host's canonical name as the resolver gives it (a service principal
// names the host by it); an address, or a name it cannot resolve, as given.
void canonical_host(const char *host, char *out, size_t cap) {
    snprintf(out, cap, "%s", host);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return;
    if (res != nullptr && res->ai_canonname != nullptr && res->ai_canonname[0] != '\0')
        snprintf(out, cap, "%s", res->ai_canonname);
    freeaddrinfo(res);
}

}  // namespace

size_t build_prelogin_fedauth(uint8_t out[tds::PRELOGIN_FEDAUTH_LEN], uint8_t encryption) {
    // MS-TDS 2.2.6.5: VERSION, ENCRYPTION and FEDAUTHREQUIRED (1: the
    // client can log in with a federated token), the terminator, the data.
    static constexpr uint8_t bytes[tds::PRELOGIN_FEDAUTH_LEN] = {
        tds::PRELOGIN_VERSION,    0x00, 0x10, 0x00, 0x06,  // VERSION at 16, 6 bytes
        tds::PRELOGIN_ENCRYPTION, 0x00, 0x16, 0x00, 0x01,  // ENCRYPTION at 22
        tds::PRELOGIN_FEDAUTHREQUIRED, 0x00, 0x17, 0x00, 0x01,  // FEDAUTHREQUIRED at 23
        tds::PRELOGIN_TERMINATOR,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // UL_VERSION, US_SUBBUILD
        tds::ENCRYPT_NOT_SUP, 0x01};
    memcpy(out, bytes, sizeof bytes);
    out[tds::PRELOGIN_FEDAUTH_LEN - 2] = encryption;
    return sizeof bytes;
}

int prelogin_option(const uint8_t *p, const uint8_t *end, uint8_t token, const uint8_t **data) {
    size_t len = static_cast<size_t>(end - p);
    for (size_t at = 0; at + 5 <= len && p[at] != tds::PRELOGIN_TERMINATOR; at += 5) {
        unsigned offset = get_u16be(p + at + 1);  // MS-TDS 2.2.6.5: big-endian
        unsigned length = get_u16be(p + at + 3);
        if (p[at] != token) continue;
        if (offset > len || length > len - offset) return -1;
        *data = p + offset;
        return static_cast<int>(length);
    }
    return -1;
}

int login_exchange(tds_conn *conn, const login7_fields &base, tds_security *sec, const char *host, int port,
                   const uint8_t *prelogin_answer, size_t prelogin_len, const tds_deadline *dl, token_walk *w) {
    login7_fields f = base;
    gss_login *ctx = nullptr;
    uint8_t nonce[32];
    const int kind = sec->authentication;
    sec->auth_scheme = SCHEME_SQL;
    if (kind == TDS_AUTH_TOKEN) {
        // A token is a secret: it goes only inside TLS, which then carries
        // the LOGIN7 whatever the encryption mode.
        if (sec->used == TDS_USED_NONE) {
            set_err(conn, TDS_E_TOKEN_NEEDS_TLS, "an access token is sent only inside TLS, and the server offered none: "
                          "refused before sending it");
            return -1;
        }
        f.access_token = sec->access_token != nullptr ? sec->access_token : "";
        const uint8_t *d = nullptr;
        const uint8_t *end = prelogin_answer + prelogin_len;
        f.fedauth_echo = prelogin_option(prelogin_answer, end, tds::PRELOGIN_FEDAUTHREQUIRED, &d) >= 1 && d[0] == 1;
        if (prelogin_option(prelogin_answer, end, tds::PRELOGIN_NONCEOPT, &d) == 32) {
            memcpy(nonce, d, sizeof nonce);
            f.nonce = nonce;
        }
    } else if (kind != TDS_AUTH_SQL) {
        uint8_t binding[64];
        size_t binding_len = tls_unique_of(conn, binding, sizeof binding);
        char canonical[256];
        canonical_host(host, canonical, sizeof canonical);
        gss_login_params gp{kind, base.user, base.password, sec->spn, sec->realm, canonical, port,
                            binding_len > 0 ? binding : nullptr, binding_len};
        char err[512];
        const uint8_t *tok = nullptr;
        size_t tok_len = 0;
        int32_t code = TDS_OK;
        if (gss_login_begin(&gp, &ctx, &tok, &tok_len, err, sizeof err, &code) < 0) {
            set_err(conn, static_cast<tds_code>(code), err);
            return -1;
        }
        f.sspi = tok;
        f.sspi_len = tok_len;
    }

    size_t cap = login7_cap(f);
    auto *request = static_cast<uint8_t *>(malloc(cap));
    auto *sspi_in = ctx != nullptr ? static_cast<uint8_t *>(malloc(SSPI_CAP)) : nullptr;
    if (request == nullptr || (ctx != nullptr && sspi_in == nullptr)) {
        free(request);
        free(sspi_in);
        gss_login_free(ctx);
        set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    size_t n = build_login7(f, request, cap);
    if (tds_trace_on()) {
        // Lengths only: the password, the token and the security token
        // are never traced.
        tds_trace("login7 sent: %zu bytes, server %s, user <%zu bytes>, password <%zu bytes>, database %s, "
                  "security token <%zu bytes>, access token <%zu bytes>",
                  n, base.host != nullptr ? base.host : "", f.sspi != nullptr || base.user == nullptr ? 0 : strlen(base.user),
                  f.sspi != nullptr || f.access_token != nullptr || base.password == nullptr ? 0 : strlen(base.password),
                  base.database != nullptr && base.database[0] != '\0' ? base.database : "(the login's default)",
                  f.sspi_len, f.access_token != nullptr ? strlen(f.access_token) : 0);
    }
    int sent = tds_send_until(conn, tds::PKT_LOGIN7, request, n, dl);
    explicit_bzero(request, cap);  // the encoded password or the token
    free(request);
    int rc = sent;
    // Login only: the LOGIN7 was the last thing inside TLS; the answer and
    // the rest of the session (also the security tokens after the first)
    // are clear.
    if (rc == 0 && sec->used == TDS_USED_LOGIN) stream_detach(conn);
    for (int round = 0; rc == 0; round++) {
        token_walk_init_login(w);
        w->sspi = sspi_in;
        w->sspi_cap = sspi_in != nullptr ? SSPI_CAP : 0;
        if (recv_walk(conn, w, dl, 0, -1) < 0) {  // a cancel closes
            if (ctx != nullptr && strcmp(conn->err, "socket read failed") == 0) {
                set_err(conn, TDS_E_WINDOWS_LOGIN, "the server closed the connection during the Windows login: it refused "
                              "the security context");
            }
            rc = -1;
            break;
        }
        if (w->sspi_seen) {
            // The server's token; with LOGINACK in the same answer it is the
            // last one (mutual authentication), taken before the login counts.
            char err[512];
            const uint8_t *tok = nullptr;
            size_t tok_len = 0;
            int32_t code = TDS_OK;
            int step = ctx != nullptr && !w->failed ? gss_login_step(ctx, sspi_in, w->sspi_len, &tok, &tok_len,
                                                                     err, sizeof err, &code)
                                                    : 0;
            if (ctx == nullptr && !w->failed) {
                set_err(conn, TDS_E_UNEXPECTED_TOKEN, "the server asked for a Windows login's security token");
                rc = -1;
                break;
            }
            if (step < 0) {
                set_err(conn, static_cast<tds_code>(code), err);
                rc = -1;
                break;
            }
            if (!w->acknowledged && !w->failed) {
                if (round + 1 == MAX_SSPI_ROUNDS) {
                    set_err(conn, TDS_E_WINDOWS_LOGIN, "the Windows login took too many security token rounds");
                    rc = -1;
                    break;
                }
                if (tds_trace_on()) tds_trace("sspi token received: %zu bytes; sent: %zu bytes", w->sspi_len, tok_len);
                rc = tds_send_until(conn, tds::PKT_SSPI, tok, tok_len, dl);
                continue;
            }
        }
        rc = token_walk_finish_login(w, conn);
        break;
    }
    if (rc == 0 && ctx != nullptr && !gss_login_complete(ctx)) {
        set_err(conn, TDS_E_WINDOWS_LOGIN, "the server did not complete the Windows login's mutual authentication");
        rc = -1;
    }
    if (rc == 0 && kind == TDS_AUTH_TOKEN && !w->fedauth_acked) {
        set_err(conn, TDS_E_WINDOWS_LOGIN, "the server did not acknowledge the access token (no FEDAUTH in its answer)");
        rc = -1;
    }
    if (rc == 0) {
        sec->auth_scheme = ctx != nullptr ? gss_login_scheme(ctx) : kind == TDS_AUTH_TOKEN ? SCHEME_TOKEN
                                                                                           : SCHEME_SQL;
    }
    explicit_bzero(nonce, sizeof nonce);
    free(sspi_in);
    gss_login_free(ctx);
    return rc;
}
