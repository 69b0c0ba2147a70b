// Windows logins over the system's GSSAPI (MIT Kerberos, loaded at run time
// with its SPNEGO, and gss-ntlmssp for NTLM): the security context of one
// login, stepped with the server's tokens. No socket calls here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tds_client/tds_bounded.h"

struct gss_login_params {
    int kind;              // TDS_AUTH_WINDOWS, _KERBEROS or _NTLM
    const char *user;      // empty or null: the process's own credentials
    const char *password;  // with user: acquired from it, no ticket cache written
    const char *spn;       // empty or null: MSSQLSvc/<host>:<port>
    const char *realm;     // appended to a derived SPN, and the realm of a DOMAIN\name user
    const char *host;      // the server's host name for a derived SPN
    int port;
    // The TLS channel's tls-unique bytes (the first Finished message), or
    // null: bound into the context when given.
    const uint8_t *tls_unique;
    size_t tls_unique_len;
};

struct gss_login;

// The service principal name a login asks a ticket for: spn when given,
// else "MSSQLSvc/HOST:PORT", with "@REALM" when realm is given. 0, or -1
// when it does not fit cap.
int derive_spn(const char *spn, const char *host, int port, const char *realm, char *out, size_t cap);

// The Kerberos principal of a user given as "DOMAIN\name" (name in realm,
// or the default realm when realm is empty) or "name@REALM" (as it is).
int kerberos_user(const char *user, const char *realm, char *out, size_t cap);

// Loads the GSSAPI library (once per process), acquires the credentials
// and makes the first token. 0 with *ctx set and the token in tok/tok_len
// (valid until the next call on ctx); -1 with the reason in err (cap bytes)
// and its tds_code in *code: the library or gss-ntlmssp missing, no
// ticket, an expired ticket, the KDC unreachable, an unknown service
// principal or user, a refused password, clock skew, Kerberos required
// where only NTLM could go on, or GSSAPI's own words.
int gss_login_begin(const gss_login_params *p, gss_login **ctx, const uint8_t **tok, size_t *tok_len,
                    char *err, size_t cap, int32_t *code);

// Takes the server's token. 1 when the context is complete, 0 when tok
// holds the next token to send, -1 with err and *code set.
int gss_login_step(gss_login *ctx, const uint8_t *in, size_t in_len, const uint8_t **tok,
                   size_t *tok_len, char *err, size_t cap, int32_t *code);

// Whether the context is complete (the server's last token, if any, taken).
int gss_login_complete(const gss_login *ctx);

// SCHEME_KERBEROS or SCHEME_NTLM: the mechanism the context completed
// with (for SPNEGO the one negotiated), not the one asked for.
int gss_login_scheme(const gss_login *ctx);

// Releases the context, its credentials and its token buffer; null is fine.
void gss_login_free(gss_login *ctx);
