// Failure codes of the TDS client. Every failure gets its code where it
// arises, together with its text (set_err): the text is for people, the
// code is what the JSON layer turns into an answer's "error_code" and
// "error_kind", whether the server's error number is shown, and what the
// command line's exit status is. Nothing is ever classified by its text.
//
// To add a failure: one row here (code, its name in answers, its kind) and
// one row in the table of codes in docs/configuration.md; a unit test holds
// the two tables together. Names are stable once released: hosts branch on
// them. Kinds are the answers' error_kind words.
#pragma once

#include <cstdint>

#include "tds_client.h"

#define TDS_CODE_TABLE(X)                                                                              \
    X(TDS_OK, "", nullptr)                                                                             \
    /* the host or the deadline ended the wait */                                                      \
    X(TDS_E_CANCELLED, "cancelled", "cancelled")                       /* "cancelled" */               \
    X(TDS_E_CANCEL_UNACKNOWLEDGED, "cancel_unacknowledged", "cancelled") /* "...did not acknowledge" */ \
    X(TDS_E_LOGIN_TIMEOUT, "login_timeout", "timeout")                 /* "login timed out" */         \
    X(TDS_E_QUERY_TIMEOUT, "query_timeout", "timeout")                 /* "query timed out" */         \
    X(TDS_E_OUT_OF_MEMORY, "out_of_memory", "resource")                                                \
    /* reaching the server */                                                                          \
    X(TDS_E_INVALID_HOST, "invalid_host", "config")                                                    \
    X(TDS_E_RESOLVE, "cannot_resolve_host", "connect")                                                 \
    X(TDS_E_SOCKET, "socket_failed", "connect")                        /* "socket() failed" */         \
    X(TDS_E_CONNECT, "connect_failed", "connect")                                                      \
    X(TDS_E_READ, "socket_read_failed", "connect")                                                     \
    X(TDS_E_WRITE, "socket_write_failed", "connect")                                                   \
    X(TDS_E_NOT_CONNECTED, "not_connected", "connect")                                                 \
    X(TDS_E_BROWSER_SILENT, "browser_no_answer", "connect")            /* UDP 1434 said nothing */     \
    X(TDS_E_INSTANCE_NOT_FOUND, "instance_not_found", "connect")                                       \
    X(TDS_E_ROUTED_TOO_OFTEN, "routed_too_often", "connect")           /* "routed more than twice" */  \
    /* encryption */                                                                                   \
    X(TDS_E_TLS_SETUP, "tls_setup_failed", "tls")                      /* "TLS setup failed: ..." */   \
    X(TDS_E_TLS, "tls_failed", "tls")                     /* "TLS handshake/read/write failed: ..." */ \
    X(TDS_E_CERT_UNTRUSTED, "certificate_not_trusted", "tls")                                          \
    X(TDS_E_CERT_NAME, "certificate_name_mismatch", "tls")                                             \
    X(TDS_E_NO_ENCRYPTION, "encryption_not_supported", "tls")          /* the server offers no TLS */  \
    X(TDS_E_PRELOGIN_ENCRYPTION, "unknown_encryption_value", "tls")                                    \
    X(TDS_E_CLOSED_AFTER_PRELOGIN, "closed_after_prelogin", "tls")     /* may want strict */           \
    /* the login */                                                                                    \
    X(TDS_E_LOGIN_REFUSED, "login_refused", "login")                   /* a server error, numbered */  \
    X(TDS_E_NO_LOGINACK, "no_loginack", "login")                                                       \
    X(TDS_E_OLD_SERVER, "server_too_old", "protocol")                  /* TDS 7.1 or older */          \
    /* a statement */                                                                                  \
    X(TDS_E_SERVER_ERROR, "server_error", "server")                    /* a server error, numbered */  \
    X(TDS_E_DONE_ERROR, "server_reported_error", "server")             /* DONE error bit, no ERROR */  \
    X(TDS_E_SERVER_CANCELLED, "cancelled_by_server", "server")         /* attention bit unasked */     \
    /* answers the client cannot read */                                                               \
    X(TDS_E_BAD_PACKET, "bad_packet", "protocol")                      /* "bad packet length" */       \
    X(TDS_E_UNEXPECTED_TOKEN, "unexpected_token", "protocol")                                          \
    X(TDS_E_CUT_SHORT, "answer_cut_short", "protocol")                                                 \
    X(TDS_E_MALFORMED, "malformed_answer", "protocol")   /* bad colmeta, bad envchange, bad value... */ \
    X(TDS_E_BAD_ROUTING, "bad_routing", "protocol")                                                    \
    X(TDS_E_TOO_LARGE, "answer_too_large", "protocol")                                                 \
    /* Windows logins and access tokens */                                                             \
    X(TDS_E_GSSAPI_MISSING, "gssapi_not_available", "config")          /* libgssapi_krb5.so.2 */       \
    X(TDS_E_NTLM_MISSING, "ntlm_not_available", "config")              /* gss-ntlmssp */               \
    X(TDS_E_WINDOWS_SETUP, "windows_login_setup", "config")            /* ntlm without user, ... */    \
    X(TDS_E_TOKEN_NEEDS_TLS, "access_token_needs_tls", "config")       /* refused before sending */    \
    X(TDS_E_NO_TICKET, "no_kerberos_ticket", "login")                                                  \
    X(TDS_E_TICKET_EXPIRED, "kerberos_ticket_expired", "login")                                        \
    X(TDS_E_KDC_UNREACHABLE, "kdc_unreachable", "login")                                               \
    X(TDS_E_SPN_UNKNOWN, "spn_unknown", "login")                                                       \
    X(TDS_E_KERBEROS_USER_UNKNOWN, "kerberos_user_unknown", "login")                                   \
    X(TDS_E_PASSWORD_REFUSED, "kerberos_password_refused", "login")                                    \
    X(TDS_E_CLOCK_SKEW, "clock_skew", "login")                                                         \
    X(TDS_E_KERBEROS_REQUIRED, "kerberos_required", "login")    /* "kerberos": NTLM would be needed */ \
    X(TDS_E_WINDOWS_LOGIN, "windows_login_failed", "login")            /* the security context */

enum tds_code : int32_t {
#define TDS_CODE_ENUM(code, name, kind) code,
    TDS_CODE_TABLE(TDS_CODE_ENUM)
#undef TDS_CODE_ENUM
    TDS_CODE_COUNT
};

// The code's name in answers ("connect_failed"); "" for TDS_OK and for a
// value outside the table.
const char *tds_code_name(int32_t code);

// The code's kind ("connect", "tls", ...); null for TDS_OK and for a value
// outside the table.
const char *tds_code_kind(int32_t code);

// What the client knows of the last failure of a record: its code and, for
// a failure the server reported (TDS_E_LOGIN_REFUSED, TDS_E_SERVER_ERROR),
// the number and class of the server's first error, else 0.
struct tds_failure {
    int32_t code;
    int32_t number;
    int32_t cls;
};

// The last failure that the client reported for conn on the calling thread
// (the failing call runs on the caller's thread). The record's layout is
// fixed, so the code is kept per thread beside the record's address. A
// record whose err is empty has not failed: TDS_OK. One whose err was set
// on another thread (or whose code the thread no longer holds) reads as
// TDS_E_MALFORMED, the failure with no better name.
tds_failure tds_last_failure(const tds_conn *conn);
