// Bounded forms of tds_connect and tds_exec for the JSON layer: the only
// client entry points it uses beside the public header. Not exported.
#pragma once

#include <cstdint>

#include "tds_client.h"
#include "tds_client/tds_codes.h"
#include "tds_client/tds_trace.h"

// What a login learnt beside the connection.
struct tds_login_extra {
    // "host:port" ("[v6]:port") of the server that a gateway routed the
    // login to (ENVCHANGE type 20), empty when it was not routed.
    char routed_to[300];
};

struct tds_security;

// tds_connect with a login time-out (0: none; "login timed out") and a cancel
// flag watched from the first read (null: none; "cancelled"). A routed login
// (at most two hops) reconnects within the same time-out and flag; extra
// (may be null) receives where it went. sec (null: optional, no certificate
// check) says how to encrypt and receives what each hop used.
int tds_connect_ex(tds_conn *conn, const char *host, int port, const char *user,
                   const char *password, const char *database, int timeout_ms,
                   int32_t *cancel, tds_login_extra *extra = nullptr, tds_security *sec = nullptr);

// tds_exec with a time-out for the whole answer (0: none; "query timed out");
// *decoded (may be null) receives the number of rows decoded, stored or not;
// *malformed (may be null) becomes 1 when the answer's bytes did not decode
// as tokens (out of step with the protocol), 0 otherwise. A raised cancel
// flag sends an ATTENTION and waits up to cancel_timeout_ms for the server's
// acknowledgement: "cancelled" with the connection usable, or "cancelled;
// the server did not acknowledge" with the socket closed. A flag of 2 closes
// without waiting. A passed time-out is a cancel too: the same ATTENTION and
// wait, then "query timed out" either way, with the connection usable when
// the server acknowledged and closed when it did not. A cancel_timeout_ms
// below 0 sends no ATTENTION: the call fails at once and the rest of the
// answer is left unread (for a caller that closes next).
int tds_exec_ex(tds_conn *conn, const char *sql, tds_meta *meta, tds_row *rows, int capacity,
                int timeout_ms, int64_t *decoded, int *malformed = nullptr,
                int cancel_timeout_ms = 5000);

// Receives each row of a result as soon as it is decoded, with its result's
// metadata; both are valid only during the call.
typedef void (*tds_row_cb)(void *ctx, const tds_meta *meta, const tds_row *row);

// tds_exec_ex that stores no rows but hands each to on_row (with ctx), so an
// answer of any number of rows takes one row's memory. The rows decoded, or
// -1 with err set as tds_exec_ex; "out of memory" before anything is sent
// when the row cannot be allocated.
int tds_exec_rows(tds_conn *conn, const char *sql, tds_meta *meta, tds_row_cb on_row, void *ctx, int timeout_ms,
                  int cancel_timeout_ms = 5000);

// Hands every server error of class above 10 of the connection's batches to
// cb (with the record's msg_ctx) as it is walked, beside the error chain in
// err: for statements whose errors are the answer (DBCC CHECKDB). 0, or -1
// for a connection that never logged in.
int tds_set_error_cb(tds_conn *conn, tds_msg_cb cb);

// Makes the batches of a logged-in connection render values exactly: dates
// and times in ISO 8601 (2024-05-01T13:45:10.123, a DATETIMEOFFSET with its
// +hh:mm), GUIDs in their canonical upper-case form, money as its decimal
// amount, floats with every digit, where tds_exec gives its placeholders.
// 0, or -1 for a connection that never logged in.
int tds_set_exact_values(tds_conn *conn, int on);

// How a connection encrypts: the configuration's "encrypt".
enum tds_encrypt_mode {
    TDS_ENCRYPT_OPTIONAL = 0,   // offer ENCRYPT_OFF; TLS whenever the server can, unchecked
    TDS_ENCRYPT_MANDATORY = 1,  // offer ENCRYPT_ON; refuse a server without TLS; checked
    TDS_ENCRYPT_STRICT = 2,     // TDS 8.0: TLS before the pre-login; checked
};

// What a connection used.
enum tds_encryption_used {
    TDS_USED_NONE = 0,     // clear text
    TDS_USED_LOGIN = 1,    // TLS for the LOGIN7 only (the server answered ENCRYPT_OFF)
    TDS_USED_SESSION = 2,  // TLS for the whole session after the pre-login
    TDS_USED_STRICT = 3,   // TLS from the first byte
};

// "none", "login", "session" or "strict".
const char *tds_encryption_name(int used);

// How a login authenticates: the configuration's "authentication".
enum tds_auth_kind {
    TDS_AUTH_SQL = 0,       // user name and password in LOGIN7
    TDS_AUTH_WINDOWS = 1,   // SPNEGO: Kerberos, else NTLM when Kerberos cannot be had
    TDS_AUTH_KERBEROS = 2,  // Kerberos only
    TDS_AUTH_NTLM = 3,      // NTLM only
    TDS_AUTH_TOKEN = 4,     // an Entra ID access token (FEDAUTH)
};

// "SQL", "KERBEROS", "NTLM" or "ACCESS_TOKEN" for what a login used, by
// the scheme codes below.
enum tds_auth_scheme { SCHEME_SQL = 0, SCHEME_KERBEROS = 1, SCHEME_NTLM = 2, SCHEME_TOKEN = 3 };
const char *tds_auth_scheme_name(int scheme);

struct tds_security {
    int encrypt;                           // tds_encrypt_mode
    int trust_server_certificate;          // 1: no certificate check in mandatory/strict
    const char *ca_file;                   // PEM roots; null or empty: the system's store
    const char *host_name_in_certificate;  // null or empty: the host
    // How the login authenticates (auth_gss.h): tds_auth_kind, and for
    // Windows logins the service principal name and realm (null or empty:
    // derived), for TDS_AUTH_TOKEN the access token (UTF-8).
    int authentication;
    const char *spn;
    const char *realm;
    const char *access_token;
    // Filled by the connect, also when it fails:
    int used;                              // tds_encryption_used
    char tls_version[16];                  // "TLSv1.2"; empty without TLS
    int auth_scheme;                       // tds_auth_scheme of the login
};

// Number and class of the first server error behind the last failure that
// the client reported on the calling thread; both 0 when that failure was
// the client's own (a socket, decoding, time-out or cancel failure).
void tds_last_server_error(int32_t *number, int32_t *cls);

// Gives a logged-in connection a wake-up descriptor (above 0) that becomes
// readable once its cancel flag is raised: reads then wait on the socket and
// on it with no time slice (no wake-ups while the server is silent, a cancel
// seen at once), instead of looking at the flag every 100 ms. The caller
// keeps the descriptor open until tds_close. 0 on success, -1 ("out of
// memory") when the connection has no buffer and none can be made; reads
// then go on in slices.
int tds_set_wake_fd(tds_conn *conn, int fd);

// The client's process-wide state, for the library's ordered shutdown.
// tds_client_init initialises OpenSSL (once; harmless again), so that exit
// handlers registered after it run before OpenSSL's own clean-up.
// tds_client_release_tls frees the shared TLS state (the contexts, the BIO
// method); no TLS connection may be open then, and a handshake asked for
// afterwards fails with "TLS setup failed: the client is shut down".
// tds_client_unload, at unload after it, frees the client's thread key.
void tds_client_init();
void tds_client_release_tls();
void tds_client_unload();
