// Shared pieces of the JSON layer: the export macro, the clock, the
// calling thread's last error and the one builder of failure answers.
#pragma once

#include <cstddef>
#include <cstdint>

#define SQLKEEP_API extern "C" __attribute__((visibility("default")))

constexpr size_t ERR_CAP = 512;

// Milliseconds of the monotonic clock; elapsed times are differences of it.
int64_t now_ms();

// Makes text the calling thread's last error (sqlkeep_last_error), cut to
// 511 bytes on a character boundary. Nothing is kept when the thread's
// state cannot be allocated.
void set_g_err(const char *text);

// Copies text into dst (capacity cap > 0), cut to cap - 1 bytes on a
// character boundary.
void copy_cut(char *dst, size_t cap, const char *text);

// The kinds of failure a host can branch on (the answer's "error_kind").
constexpr const char *KIND_CONFIG = "config";        // the document or its values
constexpr const char *KIND_CONNECT = "connect";      // resolving, connecting, the socket
constexpr const char *KIND_TLS = "tls";              // encryption the server demands or TLS failed
constexpr const char *KIND_LOGIN = "login";          // the server refused the login
constexpr const char *KIND_SERVER = "server";        // the server failed a statement
constexpr const char *KIND_PROTOCOL = "protocol";    // an answer the client cannot read
constexpr const char *KIND_TIMEOUT = "timeout";      // a login or query time-out
constexpr const char *KIND_CANCELLED = "cancelled";  // the host cancelled
constexpr const char *KIND_RESOURCE = "resource";    // memory, threads, sessions

// What a failure answer tells beside its text: its kind and, when a server
// error caused it, the number and class of the server's first error (0 when
// none).
struct failure_info {
    const char *kind;  // one of KIND_*; null: the answer has no kind (a state, not a failure)
    int32_t number;
    int32_t cls;
};

// A failure of the JSON layer itself, of the given kind.
inline failure_info own_failure(const char *kind) { return {kind, 0, 0}; }

// The failure the client has just reported on the calling thread with the
// text err, from a login (login 1) or from a batch (login 0): the server's
// error number and class when it sent one, and the kind the text names.
failure_info client_failure(const char *err, int login);

struct tds_security;
// The failure of a login: of kind config or login when its authentication
// failed before the server judged it (sec->auth_failure), else as
// client_failure(err, 1) says.
failure_info auth_failure_info(const tds_security *sec, const char *err);

// Writes {"ok":false,"error":"..."} into out (capacity cap) with text
// escaped into 1024 bytes, followed by "error_number" and "error_class"
// when info has a number and "error_kind" when it has a kind.
void format_failure(char *out, size_t cap, const char *text, failure_info info = {nullptr, 0, 0});

constexpr size_t ROUTED_TO_CAP = 300;  // "host:port" of a routed login, NUL included

// Writes the answer member ,"routed_to":"HOST:PORT" (escaped) into out
// (capacity cap, at least 2 * ROUTED_TO_CAP), or the empty text when
// routed_to is empty: answers gain the member only after a routed login.
void routed_member(const char *routed_to, char *out, size_t cap);
